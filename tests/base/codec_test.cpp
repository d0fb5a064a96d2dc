/*
 * Runs the base64 and hex codecs over tables of known texts, in both directions and for malformed
 * input. Base64 decoding is strict enough that a byte string has one accepted text per alphabet,
 * while hex also accepts upper case. Error texts are compared in full, so the reported position or
 * character is part of what callers can rely on.
 */
#include "base/b64.h"
#include "base/hex.h"

#include <gtest/gtest.h>

using namespace oxa::base;

TEST(Base64, RoundTripsRfc4648Vectors) {
    // The url form drops the padding and uses - and _ in place of + and /. The last row reaches
    // both symbols: the bits of fb ff split into 111110, 111111 and 1111 padded with 00, which are
    // 62, 63 and 60, written +/8 or -_8.
    struct Case {
        const char *plain, *std, *url;
    } cases[] = {{"", "", ""},
                 {"f", "Zg==", "Zg"},
                 {"fo", "Zm8=", "Zm8"},
                 {"foo", "Zm9v", "Zm9v"},
                 {"foob", "Zm9vYg==", "Zm9vYg"},
                 {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                 {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                 {"\xfb\xff", "+/8=", "-_8"}};
    for (const Case &c : cases) {
        EXPECT_EQ(EncodeBase64(std::string_view(c.plain)), c.std);
        EXPECT_EQ(EncodeBase64URL(std::string_view(c.plain)), c.url);
        auto s = DecodeBase64(c.std);
        ASSERT_TRUE(s.ok()) << c.std << ": " << s.err().Text();
        EXPECT_EQ(*s, c.plain);
        auto u = DecodeBase64URL(c.url);
        ASSERT_TRUE(u.ok()) << c.url << ": " << u.err().Text();
        EXPECT_EQ(*u, c.plain);
    }
    std::vector<std::uint8_t> key(32);
    for (int i = 0; i < 32; ++i)
        key[i] = std::uint8_t(i * 37 + 11);
    std::string text = EncodeBase64(key);
    // 32 bytes make ten groups of three and two bytes over, so eleven blocks of four symbols: 44.
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(*DecodeBase64Bytes(text), key);
    EXPECT_EQ(*DecodeBase64URLBytes(EncodeBase64URL(key)), key);
}

TEST(Base64, RefusesCorruptTextAtTheOffendingByte) {
    // The offset is not always that of the wrong symbol. In "Zh==" the h is 33, binary 100001,
    // whose low four bits should be zero, yet byte 2 is reported, just after it. Missing padding
    // in "Zg" is reported at 0, where its block starts.
    struct Case {
        bool url;
        const char *text;
        int at;
    } cases[] = {
        {false, "Zg", 0},       // padding missing
        {false, "Zg=", 3},      // second '=' missing
        {false, "Z===", 1},     // padding too early
        {false, "Zm9v!", 4},    // not in the alphabet
        {false, "Zg==Zg==", 4}, // data after padding
        {false, "Zh==", 2},     // unused bits set: not the one text of "f"
        {false, "Zm9=", 3},     // unused bits set
        {false, "Zm8=\n", 4},   // no whitespace
        {false, "-_8=", 0},     // URL alphabet in standard text
        {true, "Zg==", 2},      // no padding in URL text
        {true, "Z", 0},         // a lone symbol carries no byte
        {true, "+w", 0},        // standard alphabet in URL text
    };
    for (const Case &c : cases) {
        auto r = c.url ? DecodeBase64URL(c.text) : DecodeBase64(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.err().Text(), "illegal base64 data at input byte " + std::to_string(c.at))
            << c.text;
    }
}

TEST(Hex, EncodesLowerAndDecodesStrictly) {
    std::vector<std::uint8_t> b{0x00, 0x7f, 0xab, 0xff};
    EXPECT_EQ(EncodeHex(b), "007fabff");
    EXPECT_EQ(*DecodeHexBytes("007fabff"), b);
    EXPECT_EQ(*DecodeHexBytes("007FABFF"), b);
    EXPECT_EQ(*DecodeHex(""), "");
    // A bad digit outranks an odd length: "abz" has three characters but the z is reported. A
    // control character is shown by its code alone. The byte e9 is reported as the code point
    // U+00E9 and quoted in UTF-8; its literal is split because the 0 would otherwise extend the
    // hex escape.
    struct Case {
        const char *text, *err;
    } bad[] = {{"0G", "encoding/hex: invalid byte: U+0047 'G'"},
               {"abc", "encoding/hex: odd length hex string"},
               {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
               {"a\n", "encoding/hex: invalid byte: U+000A"},
               {"\xe9"
                "0",
                "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"}};
    for (const Case &c : bad) {
        auto r = DecodeHex(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.err().Text(), c.err);
    }
}
