#pragma once
// TURN's two message shapes on one connection to the server: STUN messages and ChannelData
// (RFC 8656 §12.4). Over TCP and TLS they arrive as one byte stream, which StreamFramer
// cuts back into whole messages.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace oxa::webrtc::ice {

// RFC 8656 §12: channel numbers a client may bind.
constexpr std::uint16_t kMinChannel = 0x4000;
constexpr std::uint16_t kMaxChannel = 0x4FFF;
// RFC 8656 §12.4: the ChannelData header (channel number, length).
constexpr std::size_t kChannelDataHeader = 4;
// RFC 8489 §5: the STUN header.
constexpr std::size_t kStunHeader = 20;

struct ChannelData {
    std::uint16_t channel = 0;
    std::span<const std::uint8_t> payload;
};

// True for the first byte of a ChannelData message with a bindable channel (64..79).
inline bool IsChannelData(std::uint8_t first) {
    return first >= 0x40 && first <= 0x4F;
}

// A whole ChannelData datagram, or nothing when the length field overruns it, the channel
// is not a bindable one, or (on streams) the bytes after the payload are not its padding.
std::optional<ChannelData> ParseChannelData(std::span<const std::uint8_t> msg);

// ChannelData header and payload; pad adds the zero bytes to a multiple of 4 that streams
// require (RFC 8656 §12.5); over UDP it is left off.
std::vector<std::uint8_t> EncodeChannelData(std::uint16_t channel,
                                            std::span<const std::uint8_t> payload, bool pad);

// Cuts a TCP/TLS byte stream into whole STUN and ChannelData messages. A message is at
// most 20 + 65535 bytes (both length fields are 16 bits), so the buffer is bounded by that.
class StreamFramer {
  public:
    enum class Kind { stun, channelData };
    struct Frame {
        Kind kind;
        // The message: a STUN message with its header, or a ChannelData message without
        // its stream padding. Valid until the next Push or Next.
        std::span<const std::uint8_t> bytes;
    };

    // Appends received bytes.
    void Push(std::span<const std::uint8_t> bytes);
    // The next whole message, if there is one. After a framing error (a first byte that
    // starts neither shape, a STUN length that is not a multiple of 4) the stream cannot
    // be resynchronised: Failed() turns true and nothing more is returned.
    std::optional<Frame> Next();
    bool Failed() const { return failed_; }
    // Bytes held that do not yet make a whole message.
    std::size_t Pending() const { return buf_.size() - start_; }

  private:
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0; // first byte not yet handed out
    bool failed_ = false;
};

} // namespace oxa::webrtc::ice
