#include "libvpn/ip.h"

#include "base/error.h"

#include <gtest/gtest.h>

using namespace oxa;

namespace {
config::Config node(config::StringList nat, std::vector<std::vector<std::string>> allows) {
    config::Config c;
    c.NAT = std::move(nat);
    std::vector<config::Peer> peers;
    for (auto &a : allows) {
        config::Peer p;
        p.Allow = std::move(a);
        peers.push_back(std::move(p));
    }
    c.Peer = std::move(peers);
    return c;
}
const config::StringList kDefaultNAT = {{"100.64.0.1/10", "fdd9:f800::1/24"}};
using L = std::vector<std::string>;
} // namespace

TEST(NatNextIPs, Suggestions) {
    struct Case {
        const char *name;
        config::Config c;
        L want;
    } cases[] = {
        {"fresh", node(kDefaultNAT, {}), {"100.64.0.2/32", "fdd9:f800::2/128"}},
        {"highest taken",
         node(kDefaultNAT, {{"100.64.0.9/32"}, {"100.64.0.3/32", "fdd9:f800::ff/128"}}),
         {"100.64.0.10/32", "fdd9:f800::100/128"}},
        {"outside", node(kDefaultNAT, {{"10.1.0.5/32"}}), {"100.64.0.2/32", "fdd9:f800::2/128"}},
        {"below own",
         node(kDefaultNAT, {{"100.64.0.0/10"}}),
         {"100.64.0.2/32", "fdd9:f800::2/128"}},
        {"single address", node({{"10.0.0.255/32"}}, {}), {}},
        {"full", node({{"100.64.255.255/10"}}, {{"100.127.255.255/32"}}), {}},
        {"carry", node({{"10.0.0.0/16"}}, {{"10.0.0.255/32"}}), {"10.0.1.0/32"}},
        {"mapped is v6", node({{"10.0.0.1/8"}}, {{"::ffff:10.0.0.9/128"}}), {"10.0.0.2/32"}},
        {"empty", node(L{}, {{"10.0.0.1/32"}}), {}},
        {"null", node(std::nullopt, {}), {}},
    };
    for (const auto &k : cases) {
        L got;
        base::Error e = base::Catch([&] { got = libvpn::natNextIPsTry(k.c); });
        EXPECT_FALSE(e) << k.name << ": " << e.Text();
        EXPECT_EQ(got, k.want) << k.name;
    }
}

TEST(NatNextIPs, BadPrefixFailsWholeCall) {
    for (const auto &c : {node({{"100.64.0.1"}}, {}), node(kDefaultNAT, {{"100.64.0.9/33"}})})
        EXPECT_TRUE(base::Catch([&] { libvpn::natNextIPsTry(c); }));
}
