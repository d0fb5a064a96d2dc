/*
 * Exercises a table from address prefixes to int peers. Addresses go in as raw bytes whose length,
 * 4 or 16, selects the family. One test checks that the longest matching prefix wins, the other
 * that a prefix has one owner at a time and that removal leaves other peers' prefixes in place.
 */
#include "wireguard/allowedips.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

using namespace oxa::wireguard;

namespace {

// A colon marks IPv6. The buffer is sized beforehand because inet_pton writes a full 4 or 16 bytes
// into it.
std::vector<std::uint8_t> ip(const std::string &s) {
    std::vector<std::uint8_t> b(s.find(':') == std::string::npos ? 4 : 16);
    EXPECT_EQ(inet_pton(b.size() == 4 ? AF_INET : AF_INET6, s.c_str(), b.data()), 1) << s;
    return b;
}

} // namespace

TEST(AllowedIPs, LongestPrefixBothFamilies) {
    AllowedIPs<int> t;
    struct Entry {
        const char *addr;
        int bits, peer;
    };
    const Entry entries[] = {
        {"10.0.0.0", 8, 1},      {"10.1.0.0", 16, 2}, {"10.1.2.3", 32, 3},   {"0.0.0.0", 0, 4},
        {"192.168.7.77", 24, 5}, // host bits masked
        {"fd00::", 8, 6},        {"fd00:1::", 32, 7}, {"fd00:1::1", 128, 8}, {"::", 1, 9},
    };
    for (const auto &e : entries)
        ASSERT_TRUE(t.Insert(ip(e.addr), e.bits, e.peer)) << e.addr;
    struct Query {
        const char *addr;
        int peer; // 0: none
    };
    const Query queries[] = {
        {"10.9.9.9", 1},  {"10.1.9.9", 2},    {"10.1.2.3", 3},    {"10.1.2.4", 2},
        {"11.0.0.1", 4},  {"192.168.7.1", 5}, {"192.168.8.1", 4}, {"fd00:2::1", 6},
        {"fd00:1::2", 7}, {"fd00:1::1", 8},   {"fe80::1", 0},     {"::1", 9},
    };
    for (const auto &q : queries) {
        auto got = t.Lookup(ip(q.addr));
        EXPECT_EQ(got.value_or(0), q.peer) << q.addr;
    }
    EXPECT_FALSE(t.Insert(ip("10.0.0.0"), 33, 1));
    EXPECT_FALSE(t.Insert(ip("fd00::"), 129, 1));
    EXPECT_FALSE(t.Lookup(std::vector<std::uint8_t>(5)));
}

TEST(AllowedIPs, PrefixMovesBetweenPeersAndRemoval) {
    AllowedIPs<int> t;
    t.Insert(ip("10.0.0.0"), 24, 1);
    t.Insert(ip("10.0.1.0"), 24, 1);
    t.Insert(ip("fd00::"), 64, 1);
    t.Insert(ip("10.0.0.99"), 24, 2); // same prefix: now peer 2's
    EXPECT_EQ(t.Lookup(ip("10.0.0.1")), 2);
    auto e1 = t.EntriesForPeer(1);
    ASSERT_EQ(e1.size(), 2u);
    EXPECT_TRUE(e1[0].v4);
    EXPECT_EQ(e1[0].bits, 24);
    EXPECT_EQ(e1[0].addr[2], 1);
    EXPECT_FALSE(e1[1].v4);
    auto e2 = t.EntriesForPeer(2);
    ASSERT_EQ(e2.size(), 1u);
    EXPECT_EQ(e2[0].addr[3], 0); // stored masked
    t.RemoveByPeer(1);
    EXPECT_FALSE(t.Lookup(ip("10.0.1.1")));
    EXPECT_FALSE(t.Lookup(ip("fd00::1")));
    EXPECT_EQ(t.Lookup(ip("10.0.0.1")), 2);
    EXPECT_TRUE(t.Remove(ip("10.0.0.0"), 24));
    EXPECT_FALSE(t.Remove(ip("10.0.0.0"), 24));
    EXPECT_FALSE(t.Lookup(ip("10.0.0.1")));
}
