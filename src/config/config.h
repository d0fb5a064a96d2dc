#pragma once
// The node's configuration record and one peer's record, with the read-only operations
// that render them as WireGuard configuration text and select ICE servers. Plain values:
// whoever shares one between threads guards it.
#include "base/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oxa::config {

// A list that was never given a value (null in JSON) differs from an empty one ([]).
using StringList = std::optional<std::vector<std::string>>;

inline constexpr const char *defaultTunName = "oxa-vpn";

// What the WebRTC stack is told about which candidates it may use.
enum class ICETransportPolicy { All, Relay };

// One ICE server as the WebRTC stack's configuration takes it.
struct ICEServer {
    std::vector<std::string> URLs;
    std::string Username;
    std::string Credential;
    std::string CredentialType; // always "password"
    bool operator==(const ICEServer &) const = default;
};

struct Peer {
    std::string Name;
    std::string Pubkey; // standard Base64, padded: lookups compare this text byte for byte
    std::string PSK;
    StringList Allow;
    std::uint64_t Auto = 0; // persistent keepalive, seconds
    StringList WHIP;        // signalling addresses
    StringList ICE;         // tag names, not server URLs

    // WireGuard configuration-set text of this peer alone.
    std::string String() const;
    // The peer endpoint string; empty when the peer has no signalling address.
    std::string Endpoint() const;
    ICETransportPolicy ICEPolicy() const;
    bool WsTransportDisabled() const;

    bool operator==(const Peer &) const = default;
    OXA_JSON_FIELDS(Peer, Name, Pubkey, PSK, Allow, Auto, WHIP, ICE)
};

// The peer's tags; a missing peer or an empty list stands for "relay" and "direct".
std::vector<std::string> iceTags(const Peer *p);
// True when some member of a is also a member of b.
bool match(const std::vector<std::string> &a, const std::vector<std::string> &b);

using Key = std::array<std::uint8_t, 32>;

struct Config {
    StringList Link;
    std::string Name;
    std::string Key; // private key: Base64 of 32 bytes, or 64 hex digits
    std::uint16_t Port = 0;
    std::string Tun;
    bool VTun = false;
    std::uint16_t Socks5 = 0;
    StringList Route;
    StringList NAT;
    StringList ICE; // server URLs, tags in the fragment
    std::optional<std::vector<config::Peer>> Peer;

    std::string TunName() const;
    std::vector<std::string> NATRoute() const;
    std::vector<std::string> AllRoute() const;
    // The private key, or none when Key yields fewer than 32 bytes.
    std::optional<config::Key> key() const;
    // X25519 public key of key(); 32 zero bytes without a key.
    config::Key Pubkey() const;
    std::string IpcConfig() const;
    // ICE servers for a peer (nullptr: default tags), in the order of ICE.
    std::vector<ICEServer> GetICEs(const config::Peer *p) const;
    // Every tag named by a server, plus the three reserved ones; order not significant.
    std::vector<std::string> GetICETags() const;

    bool operator==(const Config &) const = default;
    OXA_JSON_FIELDS(Config, Link, Name, Key, Port, Tun, VTun, Socks5, Route, NAT, ICE, Peer)
};

} // namespace oxa::config
