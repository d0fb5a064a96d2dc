/*
 * Encodes channel-open messages and decodes them again, compares one encoding byte for byte, then
 * damages a good message in several ways and expects each to be refused. The round trip alone
 * would pass if both directions shared a mistake, which is why the fixed byte layout is checked
 * too.
 */
#include "webrtc/sctp/dcep.h"

#include <gtest/gtest.h>

namespace oxa::webrtc::sctp::dcep {
namespace {

TEST(Dcep, OpenRoundTripsForEveryChannelType) {
    using T = ChannelType;
    for (auto t : {T::reliable, T::reliableUnordered, T::partialReliableRexmit,
                   T::partialReliableRexmitUnordered, T::partialReliableTimed,
                   T::partialReliableTimedUnordered}) {
        Open o{t, 256, 0x01020304, "oxa-vpn", "proto"};
        auto b = Encode(o);
        // Twelve fixed bytes, then the 7-byte label and the 5-byte protocol: 24 in all.
        ASSERT_EQ(b.size(), 12u + 7 + 5);
        auto back = Decode(b);
        ASSERT_TRUE(back) << back.err().Text();
        EXPECT_EQ(std::get<Open>(*back), o);
    }
    // RFC 8832 §5.1 layout, byte for byte.
    auto b = Encode({ChannelType::partialReliableRexmitUnordered, 0, 0, "ab", ""});
    // Bytes 8 and 9 hold the label length 2 and bytes 10 and 11 the protocol length 0, both
    // big-endian.
    EXPECT_EQ(b, (std::vector<std::uint8_t>{3, 0x81, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'a', 'b'}));
    EXPECT_TRUE(std::holds_alternative<Ack>(*Decode(EncodeAck())));
}

TEST(Dcep, RefusesUnknownTypesAndLengthsThatDisagree) {
    // This is 12 + 5 + 1 = 18 bytes, with the length fields at offsets 8 to 11 that the edits
    // below target.
    auto good = Encode({ChannelType::reliable, 0, 0, "label", "p"});
    auto with = [&](std::size_t i, std::uint8_t v) {
        auto b = good;
        b[i] = v;
        return b;
    };
    std::vector<std::uint8_t> shorter(good.begin(), good.end() - 1);
    auto longer = good;
    longer.push_back('x');
    // The two lengths must account for the message exactly, so one byte less or more is refused.
    // Setting byte 8 to 1 turns the label length into 256 + 5 = 261, and byte 11 set to 9 claims
    // nine protocol bytes where one is left.
    std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {0x04},
        {0x02, 0x00},
        std::vector<std::uint8_t>(good.begin(), good.begin() + 11),
        shorter,
        longer,
        with(1, 0x03),
        with(1, 0x7f),
        with(9, 0xff),
        with(8, 1),
        with(11, 9),
    };
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_FALSE(Decode(bad[i])) << "case " << i;
}

} // namespace
} // namespace oxa::webrtc::sctp::dcep
