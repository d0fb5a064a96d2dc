/*
 * Finds out which configured peer sent a WireGuard handshake initiation, without creating a
 * session. UnpackPubkey repeats the responder's Noise steps as far as the timestamp, with the hash
 * h and chaining key c carried from step to step, and GetPeer looks the recovered key up in the
 * configuration. The helpers report failure by raising, which base::Catch turns into a returned
 * error.
 */
#include "config/peer_ident.h"

#include "base/b64.h"
#include "crypto/aead.h"
#include "crypto/x25519.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/tai64n.h"

#include <fmt/chrono.h>

namespace oxa::config {
namespace {

using crypto::PrivateKey;
using crypto::Secret;
using wireguard::ChainKey;
using wireguard::HashValue;

const base::Error errInvalidPublicKey = base::Error::New("errInvalidPublicKey");
const base::Error errAuth = base::Error::New("chacha20poly1305: message authentication failed");

crypto::PublicKey publicKey(const PrivateKey &p) {
    return crypto::PublicKeyOf(p);
}

// Raises instead of returning a status, so it has to be called inside base::Catch.
void sharedSecretTry(Secret<32> &out, const PrivateKey &p, const crypto::PublicKey &pub) {
    if (!crypto::X25519(out, p, pub))
        base::Raise(errInvalidPublicKey);
}

// AEAD open with the handshake's fixed nonce: counter 0 is ZeroNonce.
void openTry(const Secret<32> &key, std::span<const std::uint8_t> sealed, const HashValue &ad,
             std::span<std::uint8_t> out) {
    static_assert(wireguard::ZeroNonce.size() == 12);
    if (!crypto::ThreadChaChaPoly().Open(key, 0, sealed, ad, out))
        base::Raise(errAuth);
}

// Go's default rendering of a time: "2006-01-02 15:04:05.999999999 -0700 MST", in UTC.
std::string formatTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Rounding down rather than toward zero keeps the fraction non-negative before 1970: half a
    // second before the epoch is second -1 plus 500000000 ns.
    const auto secs = floor<seconds>(t);
    const auto ns = duration_cast<nanoseconds>(t - secs).count();
    std::string s = fmt::format("{:%Y-%m-%d %H:%M:%S}", secs);
    if (ns) {
        // Padding to nine digits keeps leading zeros before the trailing ones are cut: 5000000 ns
        // becomes "005000000" and then "005".
        std::string frac = fmt::format("{:09d}", ns);
        frac.erase(frac.find_last_not_of('0') + 1);
        s += "." + frac;
    }
    return s + " +0000 UTC";
}

} // namespace

base::Result<Key> UnpackPubkey(std::span<const std::uint8_t> msg, const Key &priv,
                               std::chrono::system_clock::time_point now) {
    // A longer message is accepted, but only its first kSize bytes are decoded.
    if (msg.size() < wireguard::MessageInitiation::kSize)
        return base::Error::New(msg.empty() ? "EOF" : "unexpected EOF");
    const auto m =
        wireguard::MessageInitiation::Decode(msg.first<wireguard::MessageInitiation::kSize>());
    Key out{};
    auto err = base::Catch([&] {
        const PrivateKey p{std::span<const std::uint8_t, 32>(priv)};
        const auto own = publicKey(p);

        HashValue h = wireguard::InitialHash();
        // The transcript must match the sender's exactly: our static public key first, then its
        // ephemeral key. A different order changes h, and the opens below fail.
        wireguard::MixHash(h, own);
        wireguard::MixHash(h, m.ephemeral);
        ChainKey c;
        // Works on a copy, because MixKey and Kdf2 update c in place.
        std::copy(wireguard::InitialChainKey().begin(), wireguard::InitialChainKey().end(),
                  c.bytes().begin());
        wireguard::MixKey(c, m.ephemeral);

        Secret<32> s, k;
        // Our private key with the sender's ephemeral key gives the secret from which Kdf2 derives
        // the next chaining key and k, the key that opens the sender's static key.
        sharedSecretTry(s, p, m.ephemeral);
        wireguard::Kdf2(c.span(), k.span(), c.span(), s.span());
        crypto::PublicKey initiator{};
        openTry(k, m.encryptedStatic, h, initiator);
        // Mixed in only after the open, because the ciphertext was sealed with the hash as it
        // stood before it; the timestamp in turn needs the updated hash.
        wireguard::MixHash(h, m.encryptedStatic);

        // This secret joins the two static keys. The timestamp opens only if the sender could
        // compute it too, which ties the message to the claimed key.
        sharedSecretTry(s, p, initiator);
        wireguard::Kdf2(c.span(), k.span(), c.span(), s.span());
        wireguard::Tai64n ts;
        openTry(k, m.encryptedTimestamp, h, ts.bytes);

        const auto t = ts.ToTime();
        // A timestamp exactly kIdentifyWindow old is already refused.
        if (now - t >= kIdentifyWindow)
            base::Raise(base::Errorf("{} - ConsumeMessageInitiation: handshake replay @ {}",
                                     base::EncodeBase64(initiator), formatTime(t)));
        // Set only once both opens and the age check have passed.
        out = initiator;
    });
    if (err)
        return err;
    return out;
}

std::optional<Peer> GetPeer(const Config &c, std::span<const std::uint8_t> msg,
                            std::chrono::system_clock::time_point now) {
    auto priv = c.key();
    if (!priv)
        return std::nullopt;
    auto pub = UnpackPubkey(msg, *priv, now);
    // Wiped before the result is examined, so that both outcomes are covered.
    crypto::Wipe(priv->data(), priv->size());
    if (!pub)
        return std::nullopt;
    const std::string text = base::EncodeBase64(*pub);
    if (c.Peer)
        for (const auto &p : *c.Peer)
            if (p.Pubkey == text)
                return p;
    return std::nullopt;
}

} // namespace oxa::config
