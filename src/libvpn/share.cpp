/*
 * Seals a peer record into a text code and opens it again, using libsodium. Both ends reach the
 * same key: shareEncode joins its own private key with the recipient's public key, shareDecode its
 * own private key with the sender's public key from the code, and X25519 yields the same 32 bytes.
 * Those bytes key the stream directly. The helpers raise, and the two entry points catch and
 * return the error.
 */
#include "libvpn/share.h"

#include "base/b64.h"
#include "base/json.h"
#include "config/url.h"
#include "libvpn/check.h"

#include <sodium.h>

#include <array>
#include <vector>

namespace oxa::libvpn {

namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = crypto_stream_chacha20_ietf_NONCEBYTES; // 12: RFC 8439
constexpr std::size_t kXNonceLen = crypto_stream_xchacha20_NONCEBYTES;    // 24

using Bytes = std::vector<std::uint8_t>;

// Wipes the secret when it goes out of scope.
struct Secret {
    std::array<std::uint8_t, kKeyLen> b{};
    // Also runs when an error is raised, as unwinding destroys locals. sodium_memzero is used
    // because a plain memset just before the end of a lifetime may be optimised away.
    ~Secret() { sodium_memzero(b.data(), b.size()); }
};

// The decoded key sits in an ordinary vector, so it is wiped by hand on both ways out, and before
// Raise, since nothing after that runs.
void privateKeyTry(std::string_view text, Secret &out) {
    Bytes k = base::DecodeBase64Bytes(text).Try();
    if (k.size() != kKeyLen) {
        sodium_memzero(k.data(), k.size());
        base::Raise(base::Errorf("x25519: invalid private key size {}", k.size()));
    }
    std::copy(k.begin(), k.end(), out.b.begin());
    sodium_memzero(k.data(), k.size());
}

void sharedTry(const Secret &priv, const Bytes &pub, Secret &out) {
    // crypto_scalarmult takes no length and reads 32 bytes, so the size has to be tested first.
    if (pub.size() != kKeyLen)
        base::Raise(base::Error::New("x25519: invalid public key"));
    // libsodium refuses an all-zero result, which a low-order point forces.
    if (crypto_scalarmult(out.b.data(), priv.b.data(), pub.data()) != 0)
        base::Raise(base::Error::New("x25519: input point is of low order"));
}

// Works in place and in both directions: a second XOR with the same key and nonce restores the
// data. The nonce length picks the cipher, 12 bytes for ChaCha20 and 24 for XChaCha20; shareEncode
// makes 12.
void xorStreamTry(Bytes &data, const Bytes &nonce, const Secret &key) {
    if (nonce.size() == kNonceLen) {
        crypto_stream_chacha20_ietf_xor(data.data(), data.data(), data.size(), nonce.data(),
                                        key.b.data());
    } else if (nonce.size() == kXNonceLen) {
        crypto_stream_xchacha20_xor(data.data(), data.data(), data.size(), nonce.data(),
                                    key.b.data());
    } else {
        base::Raise(base::Error::New("chacha20: wrong nonce size"));
    }
}

} // namespace

base::Result<std::string> shareEncode(std::string_view ownKey, std::string_view recipient,
                                      const config::Peer &p) {
    std::string code;
    base::Error err = base::Catch([&] {
        // sodium_init returns 1 when it has already run, so calling it for every code is fine and
        // only a negative result is a failure.
        if (sodium_init() < 0)
            base::Raise(base::Error::New("libsodium: init failed"));
        Secret priv, shared;
        privateKeyTry(ownKey, priv);
        Bytes pub = base::DecodeBase64Bytes(recipient).Try();
        sharedTry(priv, pub, shared);
        std::string json = base::json::Encode(p);
        Bytes data(json.begin(), json.end());
        Bytes nonce(kNonceLen);
        // The same two keys give the same shared secret every time, so a fresh nonce is what keeps
        // two codes from using the same key stream.
        randombytes_buf(nonce.data(), nonce.size());
        xorStreamTry(data, nonce, shared);
        // The recipient needs this public key to compute the shared secret. Its 32 bytes take 43
        // characters in the code, and the 12-byte nonce takes 16.
        std::array<std::uint8_t, kKeyLen> own{};
        crypto_scalarmult_base(own.data(), priv.b.data());
        code = "peer://" + base::EncodeBase64URL(own) + "/" + base::EncodeBase64URL(data) + "#" +
               base::EncodeBase64URL(nonce);
    });
    if (err)
        return err;
    return code;
}

base::Result<config::Peer> shareDecode(std::string_view ownKey, std::string_view code) {
    config::Peer peer;
    base::Error err = base::Catch([&] {
        if (sodium_init() < 0)
            base::Raise(base::Error::New("libsodium: init failed"));
        auto u = config::ParseURL(code).Try();
        Bytes sender = base::DecodeBase64URLBytes(u.host()).Try();
        Secret priv, shared;
        privateKeyTry(ownKey, priv);
        std::string path = u.path();
        // The slash separates host and path and is not part of the Base64 text: "/AbC" becomes
        // "AbC".
        if (!path.empty() && path[0] == '/')
            path.erase(0, 1);
        Bytes data = base::DecodeBase64URLBytes(path).Try();
        Bytes nonce = base::DecodeBase64URLBytes(u.fragment()).Try();
        sharedTry(priv, sender, shared);
        xorStreamTry(data, nonce, shared);
        std::string json(data.begin(), data.end());
        peer = base::json::DecodeAs<config::Peer>(json).Try();
        checkPeerTry(peer);
    });
    if (err)
        return err;
    return peer;
}

} // namespace oxa::libvpn
