#include "webrtc/sctp/probe_packet.h"

#include "base/bytes.h"
#include "webrtc/sctp/packet.h"

#include <algorithm>
#include <cstring>

namespace oxa::webrtc::sctp {
namespace {

// RFC 4960 §3.2 chunk types; RFC 4820 §3 PAD (upper bits 10: a peer that does not know it
// skips it silently).
constexpr std::uint8_t kChunkHeartbeat = 4, kChunkHeartbeatAck = 5, kChunkPad = 0x84;
// RFC 4960 §3.3.5: the one parameter of HEARTBEAT and HEARTBEAT ACK.
constexpr std::uint16_t kParamHeartbeatInfo = 1;
// Our Heartbeat Info: a tag that tells it from usrsctp's own, the nonce, the probe size.
constexpr std::uint8_t kInfoMagic[4] = {'o', 'x', 'P', 'M'};
constexpr std::size_t kInfoSize = 16;

} // namespace

std::vector<std::uint8_t> BuildProbe(const ProbeHeader &h, std::uint64_t nonce, std::size_t size) {
    size = std::max(size, kMinProbeSize) & ~std::size_t(3);
    std::vector<std::uint8_t> p(size, 0);
    base::StoreBe16(&p[0], h.sourcePort);
    base::StoreBe16(&p[2], h.destinationPort);
    base::StoreBe32(&p[4], h.verificationTag);
    auto *hb = &p[kCommonHeaderSize];
    hb[0] = kChunkHeartbeat;
    base::StoreBe16(hb + 2, std::uint16_t(4 + 4 + kInfoSize));
    base::StoreBe16(hb + 4, kParamHeartbeatInfo);
    base::StoreBe16(hb + 6, std::uint16_t(4 + kInfoSize));
    std::memcpy(hb + 8, kInfoMagic, 4);
    base::StoreBe64(hb + 12, nonce);
    base::StoreBe32(hb + 20, std::uint32_t(size));
    auto *pad = hb + 8 + kInfoSize;
    pad[0] = kChunkPad;
    base::StoreBe16(pad + 2, std::uint16_t(p.data() + size - pad)); // the padding bytes are zero
    SealPacket(p);
    return p;
}

std::optional<ProbeAck> FindProbeAck(std::span<const std::uint8_t> p) {
    // Every incoming packet passes here: the checksum is computed only for one that
    // holds an answer.
    for (ChunkWalk walk(p); auto chunk = walk.Next();) {
        if (!chunk->whole)
            return std::nullopt;
        const auto *c = &p[chunk->offset];
        if (chunk->type == kChunkHeartbeatAck && chunk->length == 4 + 4 + kInfoSize &&
            base::LoadBe16(c + 4) == kParamHeartbeatInfo &&
            base::LoadBe16(c + 6) == 4 + kInfoSize && std::memcmp(c + 8, kInfoMagic, 4) == 0) {
            ProbeAck a;
            a.nonce = base::LoadBe64(c + 12);
            a.size = base::LoadBe32(c + 20);
            a.chunkOffset = chunk->offset;
            a.chunkLength = chunk->padded;
            if (!ChecksumValid(p))
                return std::nullopt;
            return a;
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> WithoutChunk(std::span<const std::uint8_t> packet, std::size_t offset,
                                       std::size_t length) {
    if (offset < kCommonHeaderSize || offset > packet.size() || length > packet.size() - offset)
        return {};
    if (packet.size() - length <= kCommonHeaderSize)
        return {};
    std::vector<std::uint8_t> out(packet.begin(), packet.begin() + std::ptrdiff_t(offset));
    out.insert(out.end(), packet.begin() + std::ptrdiff_t(offset + length), packet.end());
    SealPacket(out);
    return out;
}

} // namespace oxa::webrtc::sctp
