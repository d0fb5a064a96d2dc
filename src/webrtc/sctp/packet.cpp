#include "webrtc/sctp/packet.h"

#include "webrtc/sctp/crc32c.h"

namespace oxa::webrtc::sctp {
namespace {

// RFC 4960 §3.2 chunk types that carry user data (DATA, and I-DATA of RFC 8260).
constexpr std::uint8_t kChunkData = 0, kChunkIData = 64;
// RFC 4960 §8.5.1: these may carry our own tag reflected (T bit) instead of the peer's.
constexpr std::uint8_t kChunkAbort = 6, kChunkShutdownComplete = 14;
// RFC 4960 §3.2: type, flags, length.
constexpr std::size_t kChunkHeader = 4;

} // namespace

bool CarriesData(std::span<const std::uint8_t> p) {
    for (std::size_t off = kCommonHeaderSize; off + kChunkHeader <= p.size();) {
        if (p[off] == kChunkData || p[off] == kChunkIData)
            return true;
        std::size_t len = std::size_t(p[off + 2]) << 8 | p[off + 3];
        if (len < kChunkHeader)
            return false;
        off += (len + 3) & ~std::size_t(3);
    }
    return false;
}

std::optional<std::uint32_t> PeerTag(std::span<const std::uint8_t> p) {
    if (p.size() < kCommonHeaderSize + kChunkHeader)
        return std::nullopt;
    std::uint8_t first = p[kCommonHeaderSize], flags = p[kCommonHeaderSize + 1];
    bool reflected = (first == kChunkAbort || first == kChunkShutdownComplete) && (flags & 1);
    std::uint32_t tag =
        std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 | p[7];
    if (!tag || reflected)
        return std::nullopt;
    return tag;
}

} // namespace oxa::webrtc::sctp
