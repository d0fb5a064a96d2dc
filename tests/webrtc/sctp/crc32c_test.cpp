/*
 * Checks two CRC32c forms against fixed vectors and then against each other, and finally the
 * packet sealing and checking that use the checksum. The vectors pin the absolute result, which
 * agreement between the two forms could not prove. The comparison then covers the lengths and
 * start offsets that the 32-byte vectors leave out.
 */
#include "webrtc/sctp/crc32c.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace oxa::webrtc::sctp {
namespace {

TEST(Crc32c, BothFormsMatchTheKnownVectors) {
    // RFC 3720 Appendix B.4.
    std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xff), up(32), down(32);
    std::iota(up.begin(), up.end(), 0);
    std::iota(down.rbegin(), down.rend(), 0);
    // The list deduces a single pointer type, so it compiles only while both functions keep the
    // same signature.
    for (auto *f : {&Crc32c, &detail::Crc32cPortable}) {
        EXPECT_EQ(f(zeros), 0x8A9136AAu);
        EXPECT_EQ(f(ones), 0x62A8AB43u);
        EXPECT_EQ(f(up), 0x46DD794Eu);
        EXPECT_EQ(f(down), 0x113FDB5Cu);
    }
}

TEST(Crc32c, FormsAgreeOnEveryLengthAndAlignment) {
    // The instruction takes eight bytes at a time: every tail length and start offset.
    std::vector<std::uint8_t> data(1500);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = std::uint8_t(i * 131 + 7);
    // The furthest slice ends at 7 + 1492 = 1499, inside the 1500 bytes; a subspan past the end
    // would be undefined.
    for (std::size_t off = 0; off < 8; ++off)
        for (std::size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 100, 1163, 1348, 1492})
            EXPECT_EQ(Crc32c(std::span(data).subspan(off, len)),
                      detail::Crc32cPortable(std::span(data).subspan(off, len)))
                << off << " " << len;
}

TEST(Crc32c, SealedPacketsCheckAndAFlippedBitDoesNot) {
    std::vector<std::uint8_t> p(64);
    std::iota(p.begin(), p.end(), 1);
    SealPacket(p);
    EXPECT_TRUE(ChecksumValid(p));
    // Bits 70 and 95 fall in bytes 8 and 11, the ends of the checksum field itself; 511 is the
    // last bit of the packet.
    for (std::size_t bit : {0, 70, 95, 300, 511}) {
        auto q = p;
        q[bit / 8] ^= std::uint8_t(1u << (bit % 8));
        EXPECT_FALSE(ChecksumValid(q)) << bit;
    }
    // Eleven bytes is one short of the common header, so the check has to refuse by length.
    EXPECT_FALSE(ChecksumValid(std::span(p).first(11)));
}

} // namespace
} // namespace oxa::webrtc::sctp
