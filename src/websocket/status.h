#pragma once
// Close status codes and what a read reports when the peer closed the connection.
#include "base/error.h"
#include "yamux/transport.h"

#include <cstddef>
#include <optional>
#include <string>

namespace oxa::websocket {

// Close status codes (RFC 6455 §7.4.1); 3000-4999 are for applications.
inline constexpr int kStatusNormalClosure = 1000;
inline constexpr int kStatusGoingAway = 1001;
inline constexpr int kStatusProtocolError = 1002;
inline constexpr int kStatusUnsupportedData = 1003;
inline constexpr int kStatusNoStatusRcvd = 1005;
inline constexpr int kStatusInvalidFramePayloadData = 1007;
inline constexpr int kStatusPolicyViolation = 1008;
inline constexpr int kStatusMessageTooBig = 1009;

// Largest message a read accepts; a longer one ends the connection with
// kStatusMessageTooBig. Signalling envelopes and WireGuard packets fit well within it.
inline constexpr std::size_t kReadLimit = 32768;

// A close frame's payload may hold 125 bytes, two of them the code (RFC 6455 §5.5).
inline constexpr std::size_t kMaxCloseReason = 123;

// What a read returns after the peer closed with 1000 or 1001: a plain end of stream,
// the same value the stream multiplexer's transports use.
inline const base::Error &ErrEOF = yamux::ErrEOF;

// Identifies the errors that carry a peer's close status (through base::Is).
extern const base::Error ErrCloseReceived; // "websocket: close received"

struct CloseStatus {
    int code = 0;
    std::string reason;
    bool operator==(const CloseStatus &) const = default;
};

// The error a read returns for the peer's close: ErrEOF for 1000 and 1001, else one whose
// text names the code and the quoted reason and from which CloseStatusOf recovers both.
base::Error CloseError(const CloseStatus &s);

// The peer's close status carried by err or by any error it wraps.
std::optional<CloseStatus> CloseStatusOf(const base::Error &err);

} // namespace oxa::websocket
