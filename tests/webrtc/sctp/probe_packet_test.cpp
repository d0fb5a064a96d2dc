#include "webrtc/sctp/probe_packet.h"

#include "base/bytes.h"

#include <gtest/gtest.h>

#include <numeric>

namespace oxa::webrtc::sctp {
namespace {

using base::LoadBe16;
using base::LoadBe32;

// The HEARTBEAT ACK a peer returns for a probe (RFC 4960 §8.3): the Heartbeat Info echoed,
// the PAD left behind, under our own tag; optionally after another chunk.
std::vector<std::uint8_t> answer(const std::vector<std::uint8_t> &probe, bool afterSack = false) {
    // A SACK with no gaps: type 3, length 16.
    const std::uint8_t sack[16] = {3, 0, 0, 16, 0, 0, 0, 9, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t hbLen = LoadBe16(probe, 14), at = 12 + (afterSack ? sizeof sack : 0);
    std::vector<std::uint8_t> p(at + hbLen);
    std::copy_n(probe.begin(), 12, p.begin());
    if (afterSack)
        std::copy_n(sack, sizeof sack, p.begin() + 12);
    std::copy_n(probe.begin() + 12, hbLen, p.begin() + std::ptrdiff_t(at));
    p[at] = 5;
    SealPacket(p);
    return p;
}

TEST(ProbePacket, IsAPaddedHeartbeatOfTheExactSizeUnderThePeersTag) {
    auto p = BuildProbe({5000, 5001, 0xA1B2C3D4}, 0x0123456789ABCDEFull, 1360);
    ASSERT_EQ(p.size(), 1360u);
    EXPECT_EQ(LoadBe16(p, 0), 5000);
    EXPECT_EQ(LoadBe16(p, 2), 5001);
    EXPECT_EQ(LoadBe32(p, 4), 0xA1B2C3D4u);
    // HEARTBEAT with one Heartbeat Info parameter, then PAD to the end.
    EXPECT_EQ(p[12], 4);
    std::size_t hbLen = LoadBe16(p, 14);
    EXPECT_EQ(LoadBe16(p, 16), 1);
    EXPECT_EQ(LoadBe16(p, 18), hbLen - 4);
    ASSERT_EQ(hbLen % 4, 0u);
    std::size_t pad = 12 + hbLen;
    EXPECT_EQ(p[pad], 0x84);
    EXPECT_EQ(pad + LoadBe16(p, pad + 2), p.size());
    // The checksum: CRC32c over the packet with the field zeroed, least significant byte
    // first (RFC 4960 Appendix B).
    auto zeroed = p;
    std::fill(zeroed.begin() + 8, zeroed.begin() + 12, 0);
    auto crc = Crc32c(zeroed);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(p[8 + std::size_t(i)], std::uint8_t(crc >> (8 * i)));
    EXPECT_TRUE(ChecksumValid(p));
    // A probe is not its own answer.
    EXPECT_FALSE(FindProbeAck(p));
}

TEST(ProbePacket, RecognisesOnlyAnIntactAnswerToOurProbe) {
    auto probe = BuildProbe({5000, 5000, 7}, 42, 1260);
    for (bool bundled : {false, true}) {
        auto ack = answer(probe, bundled);
        auto found = FindProbeAck(ack);
        ASSERT_TRUE(found) << bundled;
        EXPECT_EQ(found->nonce, 42u);
        EXPECT_EQ(found->size, 1260u);
        auto rest = WithoutChunk(ack, found->chunkOffset, found->chunkLength);
        if (!bundled) {
            EXPECT_TRUE(rest.empty());
            continue;
        }
        // What usrsctp still gets: the SACK alone, checksum right.
        ASSERT_EQ(rest.size(), 12u + 16u);
        EXPECT_EQ(rest[12], 3);
        EXPECT_TRUE(ChecksumValid(rest));
    }
    auto garbled = answer(probe);
    garbled[20] ^= 1; // inside the echoed info
    EXPECT_FALSE(FindProbeAck(garbled));
    // A heartbeat of usrsctp's own: other info, even though well sealed.
    auto foreign = answer(probe);
    foreign[20] = 'X';
    SealPacket(foreign);
    EXPECT_FALSE(FindProbeAck(foreign));
    // A chunk length that runs past the packet.
    auto truncated = answer(probe);
    truncated.resize(truncated.size() - 4);
    SealPacket(truncated);
    EXPECT_FALSE(FindProbeAck(truncated));
}

} // namespace
} // namespace oxa::webrtc::sctp
