#pragma once
// Which configured peer sent a handshake initiation: the responder's first half of the
// WireGuard handshake, far enough to decrypt the initiator's static key and timestamp.
// Stateless (unlike the engine, no per-peer "last timestamp"): the same initiation is
// recognised again while it is younger than kIdentifyWindow.
#include "base/error.h"
#include "config/config.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace oxa::config {

// Initiations at least this old are refused; timestamps in the future pass.
inline constexpr std::chrono::seconds kIdentifyWindow{30};

// The initiator's static public key from the first 148 bytes of `msg` (more are
// ignored), decrypted with the private key `priv`. Errors: too short ("unexpected EOF",
// or "EOF" when empty), a zero shared secret ("errInvalidPublicKey"), a field that does
// not authenticate, a timestamp kIdentifyWindow old or older
// ("<key> - ConsumeMessageInitiation: handshake replay @ <time>").
base::Result<Key>
UnpackPubkey(std::span<const std::uint8_t> msg, const Key &priv,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A copy of the first peer in c.Peer whose Pubkey is the Base64 text of the initiator's
// key; none when c has no key, identification fails, or no peer matches. The live
// configuration calls it under its lock.
std::optional<Peer>
GetPeer(const Config &c, std::span<const std::uint8_t> msg,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace oxa::config
