#pragma once
// What the association reads from the packets it passes into and out of usrsctp, which
// keeps the association's state to itself: whether a peer's packet carries user data (the
// stall watchdog), and which verification tag our own packets address the peer with (the
// path MTU probes borrow it).
#include <cstdint>
#include <optional>
#include <span>

namespace oxa::webrtc::sctp {

// True when the chunks walked from the first one include DATA or I-DATA (RFC 4960 §3.2,
// RFC 8260); the walk stops at a chunk whose length is below its own header.
bool CarriesData(std::span<const std::uint8_t> packet);

// The verification tag of an outgoing packet, unless it is zero (an INIT has none) or
// the packet's first chunk is an ABORT or SHUTDOWN COMPLETE that reflects our own tag
// (T bit, RFC 4960 §8.5.1). None too for a packet without a whole chunk header.
std::optional<std::uint32_t> PeerTag(std::span<const std::uint8_t> packet);

} // namespace oxa::webrtc::sctp
