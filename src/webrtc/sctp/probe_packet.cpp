#include "webrtc/sctp/probe_packet.h"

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

void put16(std::uint8_t *p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
void put32(std::uint8_t *p, std::uint32_t v) {
    put16(p, std::uint16_t(v >> 16));
    put16(p + 2, std::uint16_t(v));
}
std::uint16_t get16(const std::uint8_t *p) {
    return std::uint16_t(p[0] << 8 | p[1]);
}
std::uint32_t get32(const std::uint8_t *p) {
    return std::uint32_t(get16(p)) << 16 | get16(p + 2);
}

} // namespace

std::vector<std::uint8_t> BuildProbe(const ProbeHeader &h, std::uint64_t nonce, std::size_t size) {
    size = std::max(size, kMinProbeSize) & ~std::size_t(3);
    std::vector<std::uint8_t> p(size, 0);
    put16(&p[0], h.sourcePort);
    put16(&p[2], h.destinationPort);
    put32(&p[4], h.verificationTag);
    auto *hb = &p[kCommonHeaderSize];
    hb[0] = kChunkHeartbeat;
    put16(hb + 2, std::uint16_t(4 + 4 + kInfoSize));
    put16(hb + 4, kParamHeartbeatInfo);
    put16(hb + 6, std::uint16_t(4 + kInfoSize));
    std::memcpy(hb + 8, kInfoMagic, 4);
    put32(hb + 12, std::uint32_t(nonce >> 32));
    put32(hb + 16, std::uint32_t(nonce));
    put32(hb + 20, std::uint32_t(size));
    auto *pad = hb + 8 + kInfoSize;
    pad[0] = kChunkPad;
    put16(pad + 2, std::uint16_t(p.data() + size - pad)); // the padding bytes are zero
    SealPacket(p);
    return p;
}

std::optional<ProbeAck> FindProbeAck(std::span<const std::uint8_t> p) {
    // Every incoming packet passes here: the checksum is computed only for one that
    // holds an answer.
    for (std::size_t off = kCommonHeaderSize; off + 4 <= p.size();) {
        std::size_t len = get16(&p[off + 2]);
        if (len < 4 || len > p.size() - off)
            return std::nullopt;
        std::size_t padded = std::min((len + 3) & ~std::size_t(3), p.size() - off);
        const auto *c = &p[off];
        if (c[0] == kChunkHeartbeatAck && len == 4 + 4 + kInfoSize &&
            get16(c + 4) == kParamHeartbeatInfo && get16(c + 6) == 4 + kInfoSize &&
            std::memcmp(c + 8, kInfoMagic, 4) == 0) {
            ProbeAck a;
            a.nonce = std::uint64_t(get32(c + 12)) << 32 | get32(c + 16);
            a.size = get32(c + 20);
            a.chunkOffset = off;
            a.chunkLength = padded;
            if (!ChecksumValid(p))
                return std::nullopt;
            return a;
        }
        off += padded;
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
