#pragma once
// Bounds on what a caller's connection may hold and how long it may take.
#include <chrono>
#include <cstddef>

namespace oxa::relay::server {

// Request line and headers, and a node's status line and headers: a signalling upgrade
// needs well under 4 KiB.
inline constexpr std::size_t kMaxHeader = 32u << 10;
// Bodies are read whole before they are forwarded; signalling requests have none, so
// this only bounds what a stray caller can make the relay hold.
inline constexpr std::size_t kMaxBody = 1u << 20;
// From waiting for a request (on a new or a kept-alive connection) to having it whole.
inline constexpr std::chrono::seconds kRequestTimeout{10};
// The TLS handshake of a new connection.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// From opening the node's stream to having written its whole answer to the caller.
inline constexpr std::chrono::seconds kResponseTimeout{30};
// How long an ended TLS connection may take to exchange close_notify.
inline constexpr std::chrono::seconds kTlsShutdownTimeout{2};
// A joined pipe with no bytes either way for this long is ended: it holds one of the
// caller places and one of its link's stream places, and a signalling WebSocket that
// carries nothing for minutes (not even the engine's keepalives) is dead; its session
// dials again when it next has something to send.
inline constexpr std::chrono::minutes kPipeIdleTimeout{5};
// Each direction of a joined pipe reads into a buffer this large.
inline constexpr std::size_t kPipeBuffer = 16u << 10;

} // namespace oxa::relay::server
