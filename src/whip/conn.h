#pragma once
// What signalling needs of its WebSocket: whole messages with their type, read and written
// under a cancellation context, and a close with a status and a reason. The WebSocket
// library's connection is adapted to it; tests use an in-memory pair.
#include "base/context.h"
#include "base/error.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace oxa::whip {

using Bytes = std::vector<std::uint8_t>;

enum class MessageType { text, binary };

struct Message {
    MessageType type = MessageType::binary;
    Bytes data;
};

class MessageConn {
  public:
    virtual ~MessageConn() = default;
    // The next whole message; an error once the connection is closed (by either side) or
    // ctx ends.
    virtual base::Result<Message> Read(const base::Context &ctx) = 0;
    virtual base::Error Write(const base::Context &ctx, MessageType type,
                              std::span<const std::uint8_t> data) = 0;
    // Sends the close frame and ends the connection; later closes do nothing.
    virtual base::Error Close(std::uint16_t code, std::string_view reason) = 0;
};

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
