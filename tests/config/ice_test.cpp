#include "config/ice.h"

#include "config/url.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace oxa::config;

namespace {
Config servers() {
    Config c;
    c.ICE = {{
        "stun://192.0.2.1:3478",                              // untagged: relay
        "turn://u:p@192.0.2.2:3478?transport=tcp#relay,work", // relay and work
        "turn://192.0.2.3#direct",
        "turns://192.0.2.4:5349#nowsc",
        ":bad", // skipped
        "stun://192.0.2.5#office",
    }};
    return c;
}
std::vector<std::string> urls(const std::vector<ICEServer> &l) {
    std::vector<std::string> out;
    for (const auto &s : l)
        out.push_back(s.URLs.at(0));
    return out;
}
Peer withTags(std::vector<std::string> t) {
    Peer p;
    p.ICE = std::move(t);
    return p;
}
} // namespace

TEST(ICE, SelectionByTags) {
    Config c = servers();
    struct Case {
        const char *name;
        std::optional<Peer> peer;
        std::vector<std::string> want;
        ICETransportPolicy policy;
        bool nowsc;
    } cases[] = {
        {"default",
         Peer{},
         {"stun:192.0.2.1:3478", "turn:192.0.2.2:3478?transport=tcp", "turn:192.0.2.3"},
         ICETransportPolicy::All,
         false},
        {"relay",
         withTags({"relay"}),
         {"stun:192.0.2.1:3478", "turn:192.0.2.2:3478?transport=tcp"},
         ICETransportPolicy::Relay,
         false},
        {"nowsc", withTags({"nowsc"}), {"turns:192.0.2.4:5349"}, ICETransportPolicy::Relay, true},
        {"work",
         withTags({"work"}),
         {"turn:192.0.2.2:3478?transport=tcp"},
         ICETransportPolicy::Relay,
         false},
        {"case counts", withTags({"Relay"}), {}, ICETransportPolicy::Relay, false},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(urls(c.GetICEs(&*k.peer)), k.want) << k.name;
        EXPECT_EQ(k.peer->ICEPolicy(), k.policy) << k.name;
        EXPECT_EQ(k.peer->WsTransportDisabled(), k.nowsc) << k.name;
    }
    EXPECT_EQ(urls(c.GetICEs(nullptr)), urls(c.GetICEs(&*cases[0].peer)));
    EXPECT_TRUE(Config{}.GetICEs(nullptr).empty());
}

TEST(ICE, ServerEntry) {
    struct Case {
        const char *in;
        ICEServer want;
    } cases[] = {
        {"turn://user:pw@192.0.2.1:3478?transport=tcp",
         {{"turn:192.0.2.1:3478?transport=tcp"}, "user", "pw", "password"}},
        {"turn://192.0.2.1?transport=tls&transport=udp", {{"turn:192.0.2.1"}, "", "", "password"}},
        {"stun://u@h.test:1/path?x=1&transport=udp#t",
         {{"stun:h.test:1?transport=udp"}, "u", "", "password"}},
    };
    for (const auto &k : cases) {
        auto u = ParseURL(k.in);
        ASSERT_TRUE(u.ok()) << k.in;
        EXPECT_EQ(ParseICEServer(*u), k.want) << k.in;
    }
}

TEST(ICE, AllTags) {
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(Config{}.GetICETags()),
              (std::vector<std::string>{"direct", "nowsc", "relay"}));
    Config one;
    one.ICE = {{"stun://192.0.2.1#office"}};
    EXPECT_EQ(sorted(one.GetICETags()),
              (std::vector<std::string>{"direct", "nowsc", "office", "relay"}));
    EXPECT_EQ(sorted(servers().GetICETags()),
              (std::vector<std::string>{"direct", "nowsc", "office", "relay", "work"}));
}
