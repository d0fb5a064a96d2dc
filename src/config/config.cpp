/*
 * Renders the configuration record as WireGuard configuration text and derives route lists and
 * keys from it. IpcConfig writes the interface lines and then appends each peer's String, while
 * Pubkey works from the bytes that key decodes. Key text passes through the tolerant decoders of
 * keytext, so malformed text shortens a key instead of raising an error.
 */
#include "config/config.h"

#include "config/keytext.h"

#include <sodium.h>

#include <algorithm>

namespace oxa::config {

namespace {
const std::vector<std::string> &orEmpty(const StringList &l) {
    // Static, so the returned reference stays valid after the call.
    static const std::vector<std::string> none;
    return l ? *l : none;
}
const std::string kZeroKeyHex(64, '0');
} // namespace

std::string Peer::String() const {
    std::string s;
    s += "public_key=" + Base64ToHex(Pubkey) + "\n";
    // The 64-digit constant passes through Base64ToHex unchanged, so this line is written even
    // when PSK is empty.
    s += "preshared_key=" + Base64ToHex(PSK.empty() ? kZeroKeyHex : PSK) + "\n";
    // Must precede the allowed_ip lines: it clears the peer's earlier list, which they then
    // refill.
    s += "replace_allowed_ips=true\n";
    for (const auto &a : orEmpty(Allow))
        s += "allowed_ip=" + a + "\n";
    std::string ep = Endpoint();
    if (!ep.empty()) {
        s += "endpoint=" + ep + "\n";
        s += "persistent_keepalive_interval=" + std::to_string(Auto) + "\n";
    } else {
        // Keepalive toward a peer we cannot dial would only queue initiations.
        s += "persistent_keepalive_interval=0\n";
    }
    return s;
}

std::string Config::TunName() const {
    return Tun.empty() ? defaultTunName : Tun;
}

std::vector<std::string> Config::NATRoute() const {
    return orEmpty(NAT);
}

std::vector<std::string> Config::AllRoute() const {
    // Route entries come first, then NAT entries; duplicates are kept.
    std::vector<std::string> all = orEmpty(Route);
    const auto &nat = orEmpty(NAT);
    all.insert(all.end(), nat.begin(), nat.end());
    return all;
}

std::optional<config::Key> Config::key() const {
    auto b = decodeBase64(Key);
    // Text that yields a partial key is treated as no key rather than padded with zeros.
    if (b.size() < sizeof(config::Key))
        return std::nullopt;
    config::Key k;
    // Only the first 32 bytes count; longer decoded text is cut here.
    std::copy_n(b.begin(), k.size(), k.begin());
    sodium_memzero(b.data(), b.size());
    return k;
}

config::Key Config::Pubkey() const {
    config::Key pub{};
    auto k = key();
    if (!k)
        return pub;
    // RFC 7748 X25519 with the base point; libsodium clamps the scalar.
    if (crypto_scalarmult_curve25519_base(pub.data(), k->data()) != 0)
        pub.fill(0);
    sodium_memzero(k->data(), k->size());
    return pub;
}

std::string Config::IpcConfig() const {
    // Interface settings have to come before the first public_key line, since that line starts a
    // peer section.
    std::string s = "private_key=" + Base64ToHex(Key) + "\n";
    s += "listen_port=" + std::to_string(Port) + "\n";
    if (Peer)
        for (const auto &p : *Peer)
            s += p.String();
    return s;
}

} // namespace oxa::config
