#include "config/endpoint.h"

#include "config/keytext.h"

#include <gtest/gtest.h>

using namespace oxa::config;

namespace {
const std::string kPub = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPSK = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

Peer fullPeer() {
    Peer p;
    p.Name = "office / 2 & more";
    p.Pubkey = kPub;
    p.PSK = kPSK;
    p.Allow = {{"10.10.0.2/32", "fd00::2/128"}};
    p.Auto = 25;
    p.WHIP = {{"wss://u:p%40ss@relay.test:443/whip?a=1#x", "ws://192.0.2.1/w"}};
    p.ICE = {{"relay", "work"}};
    return p;
}
} // namespace

TEST(Endpoint, ExactText) {
    Peer p;
    p.Pubkey = kPub;
    p.Allow = {{"10.10.0.2/32", "fd00::2/128"}};
    p.ICE = {{"relay"}};
    p.WHIP = {{"wss://h.test/a b"}};
    EXPECT_EQ(p.Endpoint(), "oxa://" + Base64ToHex(kPub) +
                                "?allow=10.10.0.2%2F32&allow=fd00%3A%3A2%2F128&ice=relay"
                                "&whip=wss%3A%2F%2Fh.test%2Fa+b");
    p.PSK = kPSK;
    p.Auto = 7;
    p.Name = "n~._-";
    EXPECT_EQ(p.Endpoint(), "oxa://" + Base64ToHex(kPub) + "/" + Base64ToHex(kPSK) +
                                "?allow=10.10.0.2%2F32&allow=fd00%3A%3A2%2F128&auto=7&ice=relay"
                                "&name=n~._-&whip=wss%3A%2F%2Fh.test%2Fa+b");
    p.WHIP = std::vector<std::string>{};
    EXPECT_EQ(p.Endpoint(), "");
    p.WHIP.reset();
    EXPECT_EQ(p.Endpoint(), "");
}

TEST(Endpoint, EscapesEveryReservedByte) {
    EXPECT_EQ(formEscape("/:,&=?#@%+ \x01\xff"), "%2F%3A%2C%26%3D%3F%23%40%25%2B+%01%FF");
    EXPECT_EQ(formUnescape("%2F%3a+x"), "/: x");
    for (const char *bad : {"%", "%2", "%zz", "a%2"})
        EXPECT_FALSE(formUnescape(bad)) << bad;
}

TEST(Endpoint, RoundTripGivesTheSamePeer) {
    Peer p = fullPeer();
    auto back = ParseEndpoint(p.Endpoint());
    ASSERT_TRUE(back.ok()) << back.err().Text();
    EXPECT_EQ(*back, p);

    // A key given as hex comes back as Base64.
    Peer h = p;
    h.Pubkey = Base64ToHex(kPub);
    h.PSK.clear();
    auto hb = ParseEndpoint(h.Endpoint());
    ASSERT_TRUE(hb.ok());
    EXPECT_EQ(hb->Pubkey, kPub);
    EXPECT_EQ(hb->PSK, "");
}

TEST(Endpoint, ParseQueryRules) {
    const std::string host = "ws://" + Base64ToHex(kPub);
    struct Case {
        std::string query;
        std::uint64_t autov;
        std::string name;
        StringList allow;
    } cases[] = {
        {"auto=abc&whip=x", 0, "", std::nullopt},
        {"auto=30&auto=60", 30, "", std::nullopt},
        {"auto=-1", 0, "", std::nullopt},
        {"auto=18446744073709551616", 0, "", std::nullopt},
        {"name=a&name=b", 0, "a", std::nullopt},
        {"allow=1&allow=%zz&allow=2;3&&allow&allow=4", 0, "", {{"1", "", "4"}}},
    };
    for (const auto &c : cases) {
        auto p = ParseEndpoint(host + "?" + c.query);
        ASSERT_TRUE(p.ok()) << c.query;
        EXPECT_EQ(p->Pubkey, kPub) << c.query;
        EXPECT_EQ(p->Auto, c.autov) << c.query;
        EXPECT_EQ(p->Name, c.name) << c.query;
        EXPECT_EQ(p->Allow, c.allow) << c.query;
    }
    auto shortKey = ParseEndpoint("oxa://abzz/qq?whip=x");
    ASSERT_TRUE(shortKey.ok());
    EXPECT_EQ(shortKey->Pubkey, "qw==");
    EXPECT_EQ(shortKey->PSK, "");
    EXPECT_FALSE(ParseEndpoint(":nope").ok());
    EXPECT_FALSE(ParseEndpoint("oxa://a b").ok());
}

TEST(Endpoint, SplitAuth) {
    auto plain = SplitAuth("wss://relay.test/x?y#z");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->url, "wss://relay.test/x?y#z");
    EXPECT_FALSE(plain->auth);

    auto both = SplitAuth("wss://alice:s%3Acret@relay.test:8443/link");
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both->url, "wss://relay.test:8443/link");
    ASSERT_TRUE(both->auth);
    EXPECT_EQ(both->auth->user, "alice");
    EXPECT_EQ(both->auth->password, "s:cret");

    auto user = SplitAuth("ws://bob@relay.test/");
    ASSERT_TRUE(user.ok() && user->auth);
    EXPECT_EQ(user->auth->user, "bob");
    EXPECT_EQ(user->auth->password, "");
    EXPECT_FALSE(SplitAuth("ws://[::1").ok());
}
