// The inbound decoder: each message type at its exact length, and at every other one.
#include "wireguard/messages.h"

#include <gtest/gtest.h>

#include <vector>

using namespace oxa::wireguard;

namespace {

// Checks the message decoder by length and type, then checks encoders and decoder against fixed
// byte offsets. The helper writes the type little-endian into the first four bytes and fills the
// rest with 0xab, so a rejection can be put down to type or length. The round trips put marker
// bytes at field edges, look for them in the encoded bytes, then decode and compare.
std::vector<std::uint8_t> ofType(std::uint32_t type, std::size_t len) {
    std::vector<std::uint8_t> b(len, 0xab);
    for (std::size_t i = 0; i < 4 && i < len; ++i)
        b[i] = std::uint8_t(type >> (8 * i));
    return b;
}

} // namespace

TEST(Messages, EveryTypeOnlyAtItsLength) {
    struct Case {
        std::uint32_t type;
        std::size_t minLen, maxLen; // accepted lengths
        std::size_t variant;
    };
    const Case cases[] = {
        {1, 148, 148, 0},
        {2, 92, 92, 1},
        {3, 64, 64, 2},
        {4, 32, 65535, 3},
    };
    for (const auto &c : cases) {
        // Runs past 148, the largest fixed length. For type 4 it covers only the start of the
        // accepted range.
        for (std::size_t len = 0; len <= 300; ++len) {
            // The buffer is a temporary that is gone after this line, so only the presence and
            // variant index of the result may be read; a transport message points into its input.
            auto m = Decode(ofType(c.type, len));
            const bool want = len >= c.minLen && len <= c.maxLen;
            ASSERT_EQ(m.has_value(), want) << "type " << c.type << " len " << len;
            if (want) {
                EXPECT_EQ(m->index(), c.variant);
            }
        }
    }
    // Unknown types, and a known type with a reserved byte set.
    for (std::uint32_t t : {0u, 5u, 0xffu, 0x101u, 0x01000004u})
        EXPECT_FALSE(Decode(ofType(t, 148))) << t;
}

TEST(Messages, FieldsRoundTripAtTheirOffsets) {
    MessageInitiation i;
    i.sender = 0x04030201;
    i.ephemeral[0] = 0xe0;
    i.encryptedStatic[47] = 0x5e;
    i.encryptedTimestamp[27] = 0x7e;
    i.mac1[0] = 0x31;
    i.mac2[15] = 0x32;
    auto b = i.Encode();
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[4], 1);
    // Integers are little-endian: sender 0x04030201 puts 1 in byte 4 and 4 in byte 7.
    EXPECT_EQ(b[7], 4);
    EXPECT_EQ(b[8], 0xe0);
    // Offset 40 is type 4, sender 4 and ephemeral 32; adding the 48 bytes of encryptedStatic gives
    // 88.
    EXPECT_EQ(b[40 + 47], 0x5e);
    EXPECT_EQ(b[88 + 27], 0x7e);
    EXPECT_EQ(b[MessageInitiation::kMac1Offset], 0x31);
    EXPECT_EQ(b[MessageInitiation::kMac2Offset + 15], 0x32);
    auto back = std::get<MessageInitiation>(*Decode(b));
    EXPECT_EQ(back.Encode(), b);

    MessageResponse r;
    r.sender = 7;
    r.receiver = 0x0a0b0c0d;
    r.encryptedNothing[15] = 0x99;
    r.mac1[0] = 0x31;
    auto rb = r.Encode();
    EXPECT_EQ(rb[8], 0x0d);
    EXPECT_EQ(rb[12 + 32 + 15], 0x99);
    EXPECT_EQ(rb[MessageResponse::kMac1Offset], 0x31);
    EXPECT_EQ(std::get<MessageResponse>(*Decode(rb)).Encode(), rb);

    MessageCookieReply c;
    c.receiver = 9;
    c.nonce[23] = 0x24;
    c.encryptedCookie[31] = 0x42;
    auto cb = c.Encode();
    EXPECT_EQ(cb[8 + 23], 0x24);
    // The last byte of the message: 8 + 24 of nonce + 31.
    EXPECT_EQ(cb[63], 0x42);
    EXPECT_EQ(std::get<MessageCookieReply>(*Decode(cb)).Encode(), cb);

    std::vector<std::uint8_t> t(40, 0xcc);
    EncodeTransportHeader(std::span(t).first<16>(), 0x11223344, 0x0102030405060708ull);
    auto tm = std::get<MessageTransport>(*Decode(t));
    EXPECT_EQ(tm.receiver, 0x11223344u);
    EXPECT_EQ(tm.counter, 0x0102030405060708ull);
    EXPECT_EQ(tm.sealed.size(), 24u);
    // The sealed part is a view into the input, not a copy, so the buffer must outlive the decoded
    // message.
    EXPECT_EQ(tm.sealed.data(), t.data() + 16);
}
