#pragma once
// The Data Channel Establishment Protocol's two messages (RFC 8832 §5), carried on the
// channel's own stream with PPID 50.
#include "base/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace oxa::webrtc::sctp::dcep {

// RFC 8832 §5.1 channel types: the high bit asks for unordered delivery.
enum class ChannelType : std::uint8_t {
    reliable = 0x00,
    reliableUnordered = 0x80,
    partialReliableRexmit = 0x01,
    partialReliableRexmitUnordered = 0x81,
    partialReliableTimed = 0x02,
    partialReliableTimedUnordered = 0x82,
};

struct Open {
    ChannelType type = ChannelType::reliable;
    std::uint16_t priority = 0;
    std::uint32_t reliability = 0; // retransmissions or lifetime in ms, by type
    std::string label, protocol;
    bool operator==(const Open &) const = default;
};

struct Ack {
    bool operator==(const Ack &) const = default;
};

using Message = std::variant<Open, Ack>;

std::vector<std::uint8_t> Encode(const Open &open);
std::vector<std::uint8_t> EncodeAck();
// Refuses unknown message or channel types and lengths that disagree with the message.
base::Result<Message> Decode(std::span<const std::uint8_t> bytes);

} // namespace oxa::webrtc::sctp::dcep
