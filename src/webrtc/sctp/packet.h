#pragma once
// What the association reads from the packets it passes into and out of usrsctp, which
// keeps the association's state to itself: whether a peer's packet carries user data (the
// stall watchdog), and which verification tag our own packets address the peer with (the
// path MTU probes borrow it). The chunk walk is shared with the probe answers' search.
#include "webrtc/sctp/crc32c.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace oxa::webrtc::sctp {

// RFC 4960 §3.2: type, flags, length.
inline constexpr std::size_t kChunkHeaderSize = 4;

// One chunk as its header declares it (RFC 4960 §3.2).
struct Chunk {
    std::size_t offset = 0; // where its header starts in the packet
    std::uint8_t type = 0, flags = 0;
    std::size_t length = 0; // as declared: header and value, without padding
    std::size_t padded = 0; // the length rounded up to 4, clipped to the packet's end
    // The length covers at least the header and stays inside the packet.
    bool whole = false;
};

// The chunks after the common header, in order, for each one whose header is in the
// packet. The walk ends after the first chunk that is not whole: it is still handed out,
// so that its type can be read, but nothing behind it is.
class ChunkWalk {
  public:
    explicit ChunkWalk(std::span<const std::uint8_t> packet) : packet_(packet) {}
    std::optional<Chunk> Next();

  private:
    std::span<const std::uint8_t> packet_;
    std::size_t offset_ = kCommonHeaderSize;
};

// True when the chunks walked from the first one include DATA or I-DATA (RFC 4960 §3.2,
// RFC 8260); the walk stops at a chunk whose length is below its own header.
bool CarriesData(std::span<const std::uint8_t> packet);

// The verification tag of an outgoing packet, unless it is zero (an INIT has none) or
// the packet's first chunk is an ABORT or SHUTDOWN COMPLETE that reflects our own tag
// (T bit, RFC 4960 §8.5.1). None too for a packet without a whole chunk header.
std::optional<std::uint32_t> PeerTag(std::span<const std::uint8_t> packet);

} // namespace oxa::webrtc::sctp
