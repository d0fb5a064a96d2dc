#include "config/keytext.h"

#include <gtest/gtest.h>

using namespace oxa::config;

namespace {
const std::string kKeyB64 = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kKeyHex = "c809f3e5317e9575c9b5ed78b638b7ce530dabe85ddab614220241801ddf0669";
} // namespace

TEST(KeyText, Base64AndHexRoundTrip) {
    std::string hex = kKeyHex;
    EXPECT_EQ(Base64ToHex(kKeyB64), hex);
    EXPECT_EQ(HexToBase64(hex), kKeyB64);
    // 64 characters are taken as hex already, upper case kept.
    std::string upper = "C809F3E5317E9575C9B5ED78B638B7CE530DABE85DDAB614220241801DDF0669";
    EXPECT_EQ(Base64ToHex(upper), upper);
    EXPECT_EQ(HexToBase64(upper), kKeyB64);
    EXPECT_EQ(Base64ToHex(""), "");
    EXPECT_EQ(HexToBase64(""), "");
}

TEST(KeyText, BadTextKeepsWhatDecodedBefore) {
    struct Case {
        std::string in;
        std::size_t bytes;
    } cases[] = {
        {"AAAA", 3},
        {"AAAAAA==", 4},
        {"AAAA!AAA", 3},
        {"AAA", 0},
        {"AAAAAAA", 3},
        {"", 0},
        {"AAAAAQ==AAAA", 4},
        {std::string(64, 'f'), 32},
        {std::string(62, 'f') + "zz", 31},
        {"ff" + std::string(62, 'g'), 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodeBase64(c.in).size(), c.bytes) << c.in;
    EXPECT_EQ(HexToBase64("ab!cd"), "qw==");
    EXPECT_EQ(HexToBase64("abc"), "qw==");
}
