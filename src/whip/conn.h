#pragma once
// Signalling works against the WebSocket library's message-connection view; tests use an
// in-memory pair.
#include "websocket/message_conn.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace oxa::whip {

using Bytes = std::vector<std::uint8_t>;

using MessageConn = websocket::MessageConn;
using MessageType = websocket::MessageType;
using Message = websocket::Message;

// Close statuses the signalling sides send (RFC 6455 §7.4; 4000-4999 are ours).
constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseInvalidPayload = 1007;
constexpr std::uint16_t kCloseUnknownPeer = 4400;
constexpr std::uint16_t kCloseWireGuardReject = 4406;
constexpr std::uint16_t kCloseClientClosed = 4499;
constexpr std::uint16_t kCloseDeviceDown = 4503;

inline constexpr std::string_view kReasonClearSrc = "clear src";
inline constexpr std::string_view kReasonBadJSON = "failed to unmarshal JSON";
inline constexpr std::string_view kReasonWireGuardReject = "WireGuard reject you";
inline constexpr std::string_view kReasonClientClosed = "Client closed Request";
inline constexpr std::string_view kReasonDeviceDown = "wg device is not up";

} // namespace oxa::whip
