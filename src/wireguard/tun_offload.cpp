/*
 * Turns one read from an offloading TUN into complete IP packets. A packet without segmentation
 * gets its transport checksum finished if asked and is copied out whole. A TCP super-packet is cut
 * into segments that each get a copy of its headers, with lengths, sequence number, flags and
 * checksums rewritten. Both paths build their checksums from ChecksumAdd, whose unfolded sums can
 * be chained, and end with ChecksumFinish.
 */
#include "wireguard/tun_offload.h"

#include "base/bytes.h"
#include "wireguard/tun.h"

#include <algorithm>
#include <cstring>

namespace oxa::wireguard {

namespace {

constexpr uint8_t kTCPFlagFIN = 0x01, kTCPFlagPSH = 0x08, kTCPFlagCWR = 0x80;

} // namespace

VirtioNetHdr VirtioNetHdr::Decode(std::span<const uint8_t, kVirtioNetHdrLen> b) {
    auto le = [&](std::size_t i) { return base::LoadLe16(b.data() + i); };
    return {b[0], b[1], le(2), le(4), le(6), le(8)};
}

// Adding 32-bit words gives the same folded result as 16-bit ones, because a carry out of the low
// half counts as 1 again. An odd last byte is taken as the high half of a word, so in a chain of
// calls only the last piece may have odd length.
uint64_t ChecksumAdd(std::span<const uint8_t> b, uint64_t sum) {
    std::size_t i = 0;
    for (; i + 4 <= b.size(); i += 4)
        sum += base::LoadBe32(b.data() + i);
    for (; i + 2 <= b.size(); i += 2)
        sum += base::LoadBe16(b.data() + i);
    if (i < b.size())
        sum += uint32_t(b[i]) << 8;
    return sum;
}

uint16_t ChecksumFinish(uint64_t sum) {
    // One fold can carry again: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

base::Result<int> SplitOffloaded(const VirtioNetHdr &h, std::span<uint8_t> pkt,
                                 std::span<std::span<uint8_t>> out, std::span<std::size_t> sizes,
                                 std::size_t offset) {
    if (out.empty())
        return ErrTooManySegments;
    const uint8_t gso = h.gsoType & ~kVirtioGsoECN;
    if (gso == kVirtioGsoNone) {
        if (pkt.size() > out[0].size() - offset)
            return base::Errorf("packet too large");
        if (h.flags & kVirtioNeedsCsum) {
            // The field holds the pseudo-header sum; the rest is ours to add.
            std::size_t at = std::size_t(h.csumStart) + h.csumOffset;
            if (h.csumStart >= pkt.size() || at + 2 > pkt.size())
                return base::Errorf("bad checksum offsets");
            // The sum must run before the copy below, as it is stored into pkt itself.
            uint16_t c = ChecksumFinish(ChecksumAdd(pkt.subspan(h.csumStart)));
            base::StoreBe16(pkt.data() + at, c);
        }
        std::memcpy(out[0].data() + offset, pkt.data(), pkt.size());
        sizes[0] = pkt.size();
        return 1;
    }
    if (gso != kVirtioGsoTCPv4 && gso != kVirtioGsoTCPv6)
        return base::Errorf("unsupported GSO type {}", gso);

    const bool v4 = gso == kVirtioGsoTCPv4;
    const std::size_t ipLen = h.csumStart;
    // These minimums keep the address and fixed TCP header reads below inside pkt.
    if (ipLen < (v4 ? 20u : 40u) || ipLen + 20 > pkt.size() || h.gsoSize == 0)
        return base::Errorf("bad offloaded TCP packet");
    const std::size_t tcpLen = std::size_t(pkt[ipLen + 12] >> 4) * 4;
    const std::size_t hdrs = ipLen + tcpLen;
    if (tcpLen < 20 || hdrs > pkt.size())
        return base::Errorf("bad offloaded TCP header");
    const std::size_t payload = pkt.size() - hdrs;
    // Rounds up: 3000 payload bytes at a gsoSize of 1400 make 3 segments of 1400, 1400 and 200.
    const std::size_t count = (payload + h.gsoSize - 1) / h.gsoSize;
    if (count > out.size())
        return ErrTooManySegments;

    const uint16_t id = v4 ? base::LoadBe16(pkt.data() + 4) : 0;
    const uint32_t seq = base::LoadBe32(pkt.data() + ipLen + 4);
    const uint8_t flags = pkt[ipLen + 13];
    // Pseudo-header addresses: IPv4 12..20, IPv6 8..40.
    const auto addrs = v4 ? pkt.subspan(12, 8) : pkt.subspan(8, 32);
    const uint64_t addrSum = ChecksumAdd(addrs);

    std::size_t pos = hdrs;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t seg = std::min<std::size_t>(h.gsoSize, pkt.size() - pos);
        const std::size_t total = hdrs + seg;
        if (total > out[i].size() - offset)
            return base::Errorf("segment too large");
        uint8_t *o = out[i].data() + offset;
        std::memcpy(o, pkt.data(), hdrs);
        std::memcpy(o + hdrs, pkt.data() + pos, seg);
        pos += seg;
        if (v4) {
            base::StoreBe16(o + 2, static_cast<uint16_t>(total));
            base::StoreBe16(o + 4, static_cast<uint16_t>(id + i));
            base::StoreBe16(o + 10, 0);
            base::StoreBe16(o + 10, ChecksumFinish(ChecksumAdd({o, ipLen})));
        } else {
            // The IPv6 length field leaves out the fixed 40-byte header but counts extension
            // headers.
            base::StoreBe16(o + 4, static_cast<uint16_t>(total - 40));
        }
        uint8_t *tcp = o + ipLen;
        // Starting at 1000 with a gsoSize of 1400, segments carry 1000, 2400 and 3800; the cast
        // wraps past 2^32 as TCP does.
        base::StoreBe32(tcp + 4, static_cast<uint32_t>(seq + i * h.gsoSize));
        uint8_t f = flags;
        // FIN and PSH belong after the last byte, so only the final segment keeps them; CWR stays
        // on the first alone.
        if (i + 1 < count)
            f &= static_cast<uint8_t>(~(kTCPFlagFIN | kTCPFlagPSH));
        if (i > 0)
            f &= static_cast<uint8_t>(~kTCPFlagCWR);
        tcp[13] = f;
        // The field is part of the summed range and must be zero, or the old value would spoil the
        // result.
        base::StoreBe16(tcp + 16, 0);
        const std::size_t l4 = tcpLen + seg;
        uint64_t sum = addrSum + 6 /* TCP */ + l4;
        base::StoreBe16(tcp + 16, ChecksumFinish(ChecksumAdd({tcp, l4}, sum)));
        sizes[i] = total;
    }
    return static_cast<int>(count);
}

} // namespace oxa::wireguard
