/*
 * Exercises address and prefix parsing, masking, containment and successor arithmetic for IPv4 and
 * IPv6, comparing most results as text. The second test dereferences its parse results unchecked,
 * so its inputs have to be valid literals.
 */
#include "config/prefix.h"

#include <gtest/gtest.h>

using namespace oxa::config;

TEST(Prefix, Parse) {
    struct Case {
        const char *in;
        bool ok;
    } cases[] = {
        {"10.0.0.1/8", true},         {"100.64.0.1/10", true},
        {"0.0.0.0/0", true},          {"fdd9:f800::1/24", true},
        {"::ffff:1.2.3.4/128", true}, {"10.0.0.1/33", false},
        {"10.0.0.1/08", false},       {"10.0.0.1/+8", false},
        {"10.0.0.01/8", false},       {"10.0.0/8", false},
        {"10.0.0.1", false},          {"fe80::1%eth0/64", false},
        {"::1/129", false},           {"/8", false},
        {"10.0.0.1/", false},         {"10.0.0.1/99999999999", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ParsePrefix(c.in).ok(), c.ok) << c.in;
    auto p = ParsePrefix("100.64.0.1/10");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->String(), "100.64.0.1/10"); // host bits kept
    // A /10 keeps the first octet and the top two bits of the second, so 64 stays and the final 1
    // is cleared.
    EXPECT_EQ(p->Masked().String(), "100.64.0.0/10");
}

TEST(Prefix, ContainsAndNext) {
    auto p = *ParsePrefix("100.64.0.1/10");
    EXPECT_TRUE(p.Contains(*ParseAddr("100.127.255.255")));
    EXPECT_FALSE(p.Contains(*ParseAddr("100.128.0.0")));
    // An IPv4-mapped IPv6 address does not count as its IPv4 form.
    EXPECT_FALSE(p.Contains(*ParseAddr("::ffff:100.64.0.1")));
    auto v6 = *ParsePrefix("fdd9:f800::1/24");
    EXPECT_TRUE(v6.Contains(*ParseAddr("fdd9:f8ff::1")));
    EXPECT_FALSE(v6.Contains(*ParseAddr("100.64.0.1")));
    EXPECT_EQ(ParseAddr("10.0.0.255")->Next()->String(), "10.0.1.0");
    EXPECT_EQ(ParseAddr("fdd9:f800::ffff")->Next()->String(), "fdd9:f800::1:0");
    // The highest address has no successor; it must not wrap round to zero.
    EXPECT_FALSE(ParseAddr("255.255.255.255")->Next());
    EXPECT_FALSE(ParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")->Next());
    EXPECT_TRUE(ParseAddr("10.0.0.9")->Less(*ParseAddr("10.0.0.10")));
}
