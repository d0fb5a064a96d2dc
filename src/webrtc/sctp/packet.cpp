#include "webrtc/sctp/packet.h"

#include "base/bytes.h"

#include <algorithm>

namespace oxa::webrtc::sctp {
namespace {

// RFC 4960 §3.2 chunk types that carry user data (DATA, and I-DATA of RFC 8260).
constexpr std::uint8_t kChunkData = 0, kChunkIData = 64;
// RFC 4960 §8.5.1: these may carry our own tag reflected (T bit) instead of the peer's.
constexpr std::uint8_t kChunkAbort = 6, kChunkShutdownComplete = 14;

} // namespace

std::optional<Chunk> ChunkWalk::Next() {
    if (offset_ > packet_.size() || packet_.size() - offset_ < kChunkHeaderSize)
        return std::nullopt;
    const std::size_t rest = packet_.size() - offset_;
    Chunk c;
    c.offset = offset_;
    c.type = packet_[offset_];
    c.flags = packet_[offset_ + 1];
    c.length = base::LoadBe16(packet_, offset_ + 2);
    c.padded = std::min((c.length + 3) & ~std::size_t(3), rest);
    c.whole = c.length >= kChunkHeaderSize && c.length <= rest;
    offset_ = c.whole ? offset_ + c.padded : packet_.size();
    return c;
}

bool CarriesData(std::span<const std::uint8_t> p) {
    for (ChunkWalk walk(p); auto c = walk.Next();)
        if (c->type == kChunkData || c->type == kChunkIData)
            return true;
    return false;
}

std::optional<std::uint32_t> PeerTag(std::span<const std::uint8_t> p) {
    auto first = ChunkWalk(p).Next();
    if (!first)
        return std::nullopt;
    bool reflected =
        (first->type == kChunkAbort || first->type == kChunkShutdownComplete) && (first->flags & 1);
    std::uint32_t tag = base::LoadBe32(p, 4);
    if (!tag || reflected)
        return std::nullopt;
    return tag;
}

} // namespace oxa::webrtc::sctp
