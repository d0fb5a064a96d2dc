// Cutting the kernel's TCP super-packets into segments and finishing left-over checksums.
#include "wireguard/tun_offload.h"

#include "base/bytes.h"
#include "wireguard/tun.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace oxa::wireguard;

namespace {

using Bytes = std::vector<uint8_t>;

// A TCP packet with `payload` bytes 0,1,2,... and flags PSH|FIN|ACK|CWR.
Bytes tcpPacket(bool v4, std::size_t payload) {
    // Length of an IP header without options or extension headers; the TCP header that follows is
    // 20 bytes as well.
    std::size_t ip = v4 ? 20 : 40;
    // The IP length fields and the checksums stay zero here, so the values the test finds in a
    // segment can only come from the split.
    Bytes p(ip + 20 + payload, 0);
    if (v4) {
        p[0] = 0x45;
        p[4] = 0x12, p[5] = 0x34; // id
        p[8] = 64, p[9] = 6;
        p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
    } else {
        p[0] = 0x60;
        p[6] = 6, p[7] = 64;
        p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
    }
    uint8_t *t = p.data() + ip;
    t[4] = 0xff, t[5] = 0xff, t[6] = 0xff, t[7] = 0xf0; // seq close to wrapping
    // The high four bits give the TCP header length in 32-bit words: 5 * 4 = 20 bytes, no options.
    t[12] = 5 << 4;
    t[13] = 0x80 | 0x10 | 0x08 | 0x01;
    for (std::size_t i = 0; i < payload; ++i)
        p[ip + 20 + i] = static_cast<uint8_t>(i);
    return p;
}

// True when the TCP checksum of segment `s` verifies against its pseudo-header.
bool tcpChecksumOk(const Bytes &s, bool v4) {
    std::size_t ip = v4 ? 20 : 40;
    std::span<const uint8_t> addrs = v4 ? std::span(s).subspan(12, 8) : std::span(s).subspan(8, 32);
    // The pseudo-header is made of both addresses, the protocol number 6 and the TCP length,
    // header included.
    uint64_t sum = ChecksumAdd(addrs) + 6 + (s.size() - ip);
    // The stored checksum is part of the sum, so an intact segment comes to zero after the final
    // complement.
    return ChecksumFinish(ChecksumAdd(std::span(s).subspan(ip), sum)) == 0;
}

// `bufs` holds views into `storage`, so `storage` must not be resized, and a copied Out would
// still point into the old one. The constructor takes at most 8 buffers, the number allocated.
struct Out {
    std::vector<Bytes> storage = std::vector<Bytes>(8, Bytes(2000));
    std::vector<std::span<uint8_t>> bufs;
    std::vector<std::size_t> sizes = std::vector<std::size_t>(8);
    explicit Out(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            bufs.emplace_back(storage[i]);
    }
    Bytes Segment(std::size_t i, std::size_t offset) const {
        return Bytes(storage[i].begin() + offset, storage[i].begin() + offset + sizes[i]);
    }
};

} // namespace

TEST(TunOffload, SplitsTcpSuperPacketsIntoValidSegments) {
    for (bool v4 : {true, false}) {
        SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
        // 2500 bytes at 1000 per segment make 1000 + 1000 + 500. `offset` is the room left free in
        // front of each packet; that it equals the 16 in the header below, the place of the
        // checksum within the TCP header, is chance.
        const std::size_t ip = v4 ? 20 : 40, mss = 1000, payload = 2500, offset = 16;
        auto pkt = tcpPacket(v4, payload);
        VirtioNetHdr h{kVirtioNeedsCsum,
                       v4 ? kVirtioGsoTCPv4 : kVirtioGsoTCPv6,
                       static_cast<uint16_t>(ip + 20),
                       mss,
                       static_cast<uint16_t>(ip),
                       16};
        Out out(8);
        auto n = SplitOffloaded(h, pkt, out.bufs, out.sizes, offset);
        ASSERT_TRUE(n.ok()) << n.err().Text();
        ASSERT_EQ(*n, 3);
        Bytes joined;
        for (int i = 0; i < 3; ++i) {
            auto s = out.Segment(i, offset);
            std::size_t seg = i < 2 ? mss : payload - 2 * mss;
            ASSERT_EQ(s.size(), ip + 20 + seg);
            if (v4) {
                EXPECT_EQ(oxa::base::LoadBe16(&s[2]), s.size());
                EXPECT_EQ(oxa::base::LoadBe16(&s[4]), 0x1234 + i);
                EXPECT_EQ(ChecksumFinish(ChecksumAdd(std::span(s).first(20))), 0);
            } else {
                // IPv6 counts only what follows its fixed 40-byte header, while the IPv4 length
                // above includes the header.
                EXPECT_EQ(oxa::base::LoadBe16(&s[4]), s.size() - 40);
            }
            const uint8_t *t = &s[ip];
            // The first segment keeps 0xfffffff0; the second passes 2^32 and gets 1000 - 16 = 984,
            // the third 1984.
            EXPECT_EQ(oxa::base::LoadBe32(t + 4), uint32_t(0xfffffff0u + i * mss)); // wraps
            bool last = i == 2;
            EXPECT_EQ((t[13] & 0x09) != 0, last) << "FIN and PSH only on the last";
            EXPECT_EQ((t[13] & 0x80) != 0, i == 0) << "CWR only on the first";
            EXPECT_TRUE(tcpChecksumOk(s, v4));
            joined.insert(joined.end(), s.begin() + ip + 20, s.end());
        }
        // The payloads put end to end must equal the input, so no byte is lost, doubled or moved
        // at a cut.
        EXPECT_EQ(joined, Bytes(pkt.begin() + ip + 20, pkt.end()));
    }
}

TEST(TunOffload, FinishesPartialChecksumOfPlainPacket) {
    // An odd payload makes the TCP length odd too, 53 bytes, so the sum must also cope with a last
    // byte that has no partner.
    auto pkt = tcpPacket(true, 33);
    // The kernel leaves the pseudo-header sum (not complemented) in the field.
    uint64_t pseudo = ChecksumAdd(std::span(pkt).subspan(12, 8)) + 6 + (pkt.size() - 20);
    // Folds the carries back in until the sum fits the 16-bit field.
    while (pseudo >> 16)
        pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    // Byte 36 is the checksum start 20 plus the checksum offset 16.
    pkt[36] = static_cast<uint8_t>(pseudo >> 8), pkt[37] = static_cast<uint8_t>(pseudo);
    VirtioNetHdr h{kVirtioNeedsCsum, kVirtioGsoNone, 0, 0, 20, 16};
    Out out(1);
    auto n = SplitOffloaded(h, pkt, out.bufs, out.sizes, 16);
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, 1);
    EXPECT_TRUE(tcpChecksumOk(out.Segment(0, 16), true));
}

TEST(TunOffload, RefusesWhatDoesNotFit) {
    auto pkt = tcpPacket(true, 5000);
    VirtioNetHdr h{kVirtioNeedsCsum, kVirtioGsoTCPv4, 40, 1000, 20, 16};
    // 5000 bytes at 1000 per segment need five buffers, one more than given here.
    Out out(4);
    auto n = SplitOffloaded(h, pkt, out.bufs, out.sizes, 16);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(oxa::base::Is(n.err(), ErrTooManySegments));

    h.csumStart = 10; // shorter than an IPv4 header
    EXPECT_FALSE(SplitOffloaded(h, pkt, out.bufs, out.sizes, 16).ok());
    // The field would lie at 20 + 200 = 220, while the packet below is only 20 + 20 + 10 = 50
    // bytes long.
    h = {kVirtioNeedsCsum, kVirtioGsoNone, 0, 0, 20, 200}; // checksum field past the end
    auto small = tcpPacket(true, 10);
    EXPECT_FALSE(SplitOffloaded(h, small, out.bufs, out.sizes, 16).ok());
}
