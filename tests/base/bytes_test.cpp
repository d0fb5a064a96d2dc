/*
 * Tests big- and little-endian loads, stores and appends against a table of eight-byte rows and
 * the integers they spell. One test runs each row through the pointer forms with three byte types.
 * The other builds a packet with the appends, then reads and rebuilds it through the offset forms.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using namespace oxa::base;

namespace {

// Each integer is read from the start of bytes, so 1, 2, 3, 4 gives 0x01020304 as be32 and
// 0x04030201 as le32.
struct Case {
    std::array<std::uint8_t, 8> bytes;
    std::uint16_t be16, le16;
    std::uint32_t be32, le32;
    std::uint64_t be64, le64;
};

// High bits set in every byte of the second case: a load that sign-extends a char, or
// shifts a promoted int too far, shows there.
constexpr Case kCases[] = {
    {{1, 2, 3, 4, 5, 6, 7, 8},
     0x0102,
     0x0201,
     0x01020304,
     0x04030201,
     0x0102030405060708,
     0x0807060504030201},
    {{0xff, 0x80, 0xfe, 0x81, 0x90, 0xa0, 0xb0, 0xc0},
     0xff80,
     0x80ff,
     0xff80fe81,
     0x81fe80ff,
     0xff80fe8190a0b0c0,
     0xc0b0a09081fe80ff},
};

// Fails the build unless LoadBe32 can run at compile time.
static_assert(LoadBe32(kCases[1].bytes.data()) == 0xff80fe81);

template <class B> void checkLoadsAndStores(const Case &c) {
    std::array<B, 8> in;
    std::memcpy(in.data(), c.bytes.data(), 8);
    EXPECT_EQ(LoadBe16(in.data()), c.be16);
    EXPECT_EQ(LoadLe16(in.data()), c.le16);
    EXPECT_EQ(LoadBe32(in.data()), c.be32);
    EXPECT_EQ(LoadLe32(in.data()), c.le32);
    EXPECT_EQ(LoadBe64(in.data()), c.be64);
    EXPECT_EQ(LoadLe64(in.data()), c.le64);

    // Each store writes its own width from the start and leaves the rest untouched.
    auto stored = [&](auto store, std::size_t width) {
        std::array<B, 8> out;
        // 0x5a occurs in neither row, so both a short store and an overrun show: a two-byte store
        // of the second row must give ff 80 followed by six 5a.
        out.fill(B(0x5a));
        store(out.data());
        std::array<std::uint8_t, 8> want;
        want.fill(0x5a);
        std::memcpy(want.data(), c.bytes.data(), width);
        std::array<std::uint8_t, 8> got;
        std::memcpy(got.data(), out.data(), 8);
        return got == want;
    };
    EXPECT_TRUE(stored([&](B *p) { StoreBe16(p, c.be16); }, 2));
    EXPECT_TRUE(stored([&](B *p) { StoreLe16(p, c.le16); }, 2));
    EXPECT_TRUE(stored([&](B *p) { StoreBe32(p, c.be32); }, 4));
    EXPECT_TRUE(stored([&](B *p) { StoreLe32(p, c.le32); }, 4));
    EXPECT_TRUE(stored([&](B *p) { StoreBe64(p, c.be64); }, 8));
    EXPECT_TRUE(stored([&](B *p) { StoreLe64(p, c.le64); }, 8));
}

} // namespace

TEST(Bytes, LoadsAndStoresEveryWidthInBothOrders) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.be64);
        checkLoadsAndStores<std::uint8_t>(c);
        checkLoadsAndStores<std::byte>(c);
        checkLoadsAndStores<char>(c);
    }
}

TEST(Bytes, SpanOffsetsAndAppendsAgreeWithThePointerForms) {
    const Case &c = kCases[1];
    // Two bytes in front keep every field's offset above zero: 2, then 4, then 8.
    std::vector<std::uint8_t> packet(2, 0);
    AppendBe16(packet, c.be16);
    AppendBe32(packet, c.be32);
    AppendBe64(packet, c.be64);
    // A wrong size stops the test here, since the loads below reach the end of 16 bytes.
    ASSERT_EQ(packet.size(), 2u + 2 + 4 + 8);
    EXPECT_EQ(LoadBe16(packet, 2), c.be16);
    EXPECT_EQ(LoadBe32(packet, 4), c.be32);
    EXPECT_EQ(LoadBe64(packet, 8), c.be64);

    std::vector<std::uint8_t> rewritten(packet.size(), 0);
    StoreBe16(rewritten, 2, c.be16);
    StoreBe32(rewritten, 4, c.be32);
    StoreBe64(rewritten, 8, c.be64);
    EXPECT_EQ(rewritten, packet);
}
