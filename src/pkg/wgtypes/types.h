#pragma once
// Key and device records read from a WireGuard engine's configuration-get text.
#include "base/error.h"
#include "config/prefix.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::pkg::wgtypes {

constexpr std::size_t KeyLen = 32;

struct Key : std::array<std::uint8_t, KeyLen> {
    // Standard Base64, padded: the form records and the control API use.
    std::string String() const;
    // X25519 of this key with the base point.
    Key PublicKey() const;
};

// Standard padded Base64 of exactly 32 bytes; otherwise
// "wgtypes: failed to parse base64-encoded key: ..." or "wgtypes: incorrect key size: N".
base::Result<Key> ParseKey(std::string_view b64);
// Exactly 32 bytes, else "wgtypes: incorrect key size: N".
base::Result<Key> NewKey(const std::uint8_t *p, std::size_t n);

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Peer {
    Key PublicKey{};
    Key PresharedKey{};
    std::string Endpoint; // exactly as the engine wrote it
    std::chrono::seconds PersistentKeepaliveInterval{0};
    std::optional<Time> LastHandshakeTime; // none: never (the zero time)
    std::int64_t ReceiveBytes = 0;
    std::int64_t TransmitBytes = 0;
    std::vector<config::Prefix> AllowedIPs; // networks, host bits cleared
    int ProtocolVersion = 0;
};

struct Device {
    std::string Name;
    int Type = 0;
    Key PrivateKey{};
    Key PublicKey{};
    int ListenPort = 0;
    int FirewallMark = 0;
    std::vector<Peer> Peers;
};

} // namespace oxa::pkg::wgtypes
