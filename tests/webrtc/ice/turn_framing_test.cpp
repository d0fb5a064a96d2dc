/*
 * Checks TURN framing in two settings: a datagram that must hold exactly one ChannelData message,
 * and a byte stream in which STUN and ChannelData messages follow each other and must be cut apart
 * by their own length fields. The stream tests push bytes, then call Next until it yields nothing,
 * and read Failed to tell a broken stream from one that merely needs more bytes.
 */
#include "webrtc/ice/turn_framing.h"

#include <gtest/gtest.h>

namespace oxa::webrtc::ice {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fill also covers the cookie and transaction ID, so framing here rests on the type and length
// alone.
Bytes stunMessage(std::uint16_t bodyLen, std::uint8_t fill) {
    Bytes m(kStunHeader + bodyLen, fill);
    m[0] = 0x01;
    m[1] = 0x01;
    m[2] = std::uint8_t(bodyLen >> 8);
    m[3] = std::uint8_t(bodyLen);
    return m;
}

TEST(TurnFraming, ChannelDataParsesOnlyWithinItsBounds) {
    auto padded = EncodeChannelData(0x4001, Bytes{1, 2, 3, 4, 5}, true);
    // The length field stays 5 while 4 + 5 bytes are padded to 12.
    EXPECT_EQ(padded, (Bytes{0x40, 0x01, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}));
    // Trailing bytes are accepted only up to the 4-byte boundary: a payload of 1 may occupy 8
    // bytes, so 9 are refused.
    struct Case {
        const char *name;
        Bytes msg;
        int payload; // -1: refused
    } cases[] = {
        {"unpadded", EncodeChannelData(0x4001, Bytes{1, 2, 3, 4, 5}, false), 5},
        {"padded", padded, 5},
        {"empty payload", Bytes{0x4F, 0xFF, 0, 0}, 0},
        {"length overruns", Bytes{0x40, 0x00, 0, 9, 1, 2, 3}, -1},
        {"more than padding", Bytes{0x40, 0x00, 0, 1, 7, 0, 0, 0, 0}, -1},
        {"reserved channel", Bytes{0x50, 0x00, 0, 0}, -1},
        {"below the range", Bytes{0x3F, 0xFF, 0, 0}, -1},
        {"short header", Bytes{0x40, 0x00, 0}, -1},
    };
    for (auto &c : cases) {
        auto cd = ParseChannelData(c.msg);
        EXPECT_EQ(cd ? int(cd->payload.size()) : -1, c.payload) << c.name;
    }
}

TEST(TurnFraming, StreamSplitsMessagesAcrossAnyCut) {
    Bytes stream;
    auto s1 = stunMessage(8, 0xAA);
    auto c1 = EncodeChannelData(0x4000, Bytes{1, 2, 3}, true);
    auto s2 = stunMessage(0, 0);
    auto c2 = EncodeChannelData(0x4FFF, Bytes(1000, 7), true);
    for (auto *m : {&s1, &c1, &s2, &c2})
        stream.insert(stream.end(), m->begin(), m->end());
    for (std::size_t cut : {std::size_t(1), std::size_t(3), std::size_t(7), stream.size()}) {
        StreamFramer f;
        std::vector<std::pair<StreamFramer::Kind, Bytes>> got;
        for (std::size_t off = 0; off < stream.size(); off += cut) {
            f.Push(std::span(stream).subspan(off, std::min(cut, stream.size() - off)));
            // One push can complete several messages; the largest cut delivers all four at once.
            while (auto fr = f.Next())
                got.emplace_back(fr->kind, Bytes(fr->bytes.begin(), fr->bytes.end()));
        }
        using K = StreamFramer::Kind;
        ASSERT_EQ(got.size(), 4u) << cut;
        EXPECT_EQ(got[0], std::make_pair(K::stun, s1));
        // The frame is 4 + 3 bytes; its padding byte is consumed but not returned, or the next
        // message would start one byte early.
        EXPECT_EQ(got[1], std::make_pair(K::channelData, Bytes(c1.begin(), c1.begin() + 7)));
        EXPECT_EQ(got[2], std::make_pair(K::stun, s2));
        EXPECT_EQ(got[3], std::make_pair(K::channelData, Bytes(c2.begin(), c2.begin() + 1004)));
        EXPECT_EQ(f.Pending(), 0u);
        EXPECT_FALSE(f.Failed());
    }
}

TEST(TurnFraming, StreamThatCannotBeFramedFailsForGood) {
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"dtls byte", Bytes{0x16, 0xFE, 0xFD, 0, 0, 0, 0, 0}},
        {"reserved channel", Bytes{0x50, 0, 0, 0}},
        {"stun length not a multiple of 4", Bytes{0x00, 0x01, 0x00, 0x05}},
    };
    for (auto &c : cases) {
        StreamFramer f;
        // The good message ahead of the bad bytes must still come out; only the second Next fails.
        auto ok = stunMessage(4, 1);
        f.Push(ok);
        f.Push(c.bytes);
        EXPECT_TRUE(f.Next()) << c.name;
        EXPECT_FALSE(f.Next()) << c.name;
        EXPECT_TRUE(f.Failed()) << c.name;
        // Once a boundary is lost, even a well-formed message cannot restart framing.
        f.Push(ok);
        EXPECT_FALSE(f.Next()) << c.name;
    }
}

} // namespace
} // namespace oxa::webrtc::ice
