#pragma once
// The yamux wire format, version 0: a 12-byte header (all numbers big-endian) optionally
// followed by a data payload. This part does no I/O: FrameParser splits an arbitrary
// chunking of the input byte stream into headers and payload pieces.
#include "base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace oxa::yamux {

constexpr std::uint8_t kProtoVersion = 0;
constexpr std::size_t kHeaderSize = 12;
// Every stream starts with this receive window in both directions; larger windows are
// granted with window updates.
constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : std::uint8_t {
    data = 0,         // length is the payload length
    windowUpdate = 1, // length is the window increment
    ping = 2,         // length is an opaque value echoed back
    goAway = 3,       // length is the reason code
};

enum Flag : std::uint16_t {
    kFlagSYN = 1,
    kFlagACK = 2,
    kFlagFIN = 4,
    kFlagRST = 8,
};

enum GoAwayCode : std::uint32_t {
    kGoAwayNormal = 0,
    kGoAwayProtoErr = 1,
    kGoAwayInternalErr = 2,
};

struct Header {
    std::uint8_t version = kProtoVersion;
    FrameType type = FrameType::data;
    std::uint16_t flags = 0;
    std::uint32_t streamID = 0;
    std::uint32_t length = 0;

    bool Has(Flag f) const { return (flags & f) != 0; }
    bool operator==(const Header &) const = default;
};

using HeaderBytes = std::array<std::byte, kHeaderSize>;

HeaderBytes Encode(const Header &h);
// Decodes any 12 bytes; Validate says whether this side can act on them.
Header Decode(std::span<const std::byte, kHeaderSize> b);
// A version other than 0 or an unknown type: the session cannot go on.
base::Error Validate(const Header &h);

class FrameParser {
  public:
    struct Event {
        Header header;
        // Empty for a header event; otherwise the next piece of header's payload.
        std::span<const std::byte> payload;
        // True for the piece that ends the payload (and for a header without payload).
        bool last = false;
        bool isPayload = false;
    };

    // Takes bytes from the front of `in` and returns the next event, or nothing when `in`
    // holds no complete header and no payload bytes. After an invalid header, returns that
    // error forever.
    std::optional<Event> Next(std::span<const std::byte> &in, base::Error &err);

    // Payload bytes of the current data frame still to come.
    std::uint32_t PayloadLeft() const { return payloadLeft_; }

  private:
    HeaderBytes buf_{};
    std::size_t have_ = 0;
    Header cur_;
    std::uint32_t payloadLeft_ = 0;
    base::Error err_;
};

} // namespace oxa::yamux
