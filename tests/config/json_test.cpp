#include "config/config.h"

#include <gtest/gtest.h>

using namespace oxa;
using base::json::DecodeAs;
using base::json::Encode;

TEST(RecordJSON, OrderNullsAndEscapes) {
    config::Peer p;
    EXPECT_EQ(Encode(p), R"({"Name":"","Pubkey":"","PSK":"","Allow":null,"Auto":0,"WHIP":null,)"
                         R"("ICE":null})");
    p.Name = "<a&b>";
    p.Allow = std::vector<std::string>{};
    p.WHIP = {{"wss://h/"}};
    p.Auto = 18446744073709551615u;
    EXPECT_EQ(Encode(p), R"({"Name":"\u003ca\u0026b\u003e","Pubkey":"","PSK":"","Allow":[],)"
                         R"("Auto":18446744073709551615,"WHIP":["wss://h/"],"ICE":null})");
    config::Config c;
    c.Port = 51820;
    c.Peer = {{config::Peer{}}};
    EXPECT_EQ(
        Encode(c).rfind(
            R"({"Link":null,"Name":"","Key":"","Port":51820,"Tun":"","VTun":false,"Socks5":0,)"
            R"("Route":null,"NAT":null,"ICE":null,"Peer":[{"Name":"")",
            0),
        0u);
}

TEST(RecordJSON, DecodingRules) {
    auto p = DecodeAs<config::Peer>(
        R"({"pubkey":"k1","PUBKEY":"k2","Pubkey":"exact","allow":["a"],"whip":null,"x":{}})");
    ASSERT_TRUE(p.ok()) << p.err().Text();
    EXPECT_EQ(p->Pubkey, "exact");
    EXPECT_EQ(p->Allow, (config::StringList{{"a"}}));
    EXPECT_FALSE(p->WHIP);
    auto lower = DecodeAs<config::Peer>(R"({"pubkey":"k1"})");
    EXPECT_EQ(lower->Pubkey, "k1");

    struct Case {
        const char *body;
    } bad[] = {{R"({"Auto":-1})"},
               {R"({"Auto":1.5})"},
               {R"({"Allow":"x"})"},
               {R"({"Name":1})"},
               {R"([])"},
               {R"({"Name":"a")"},
               {R"({"Auto":18446744073709551616})"},
               {""}};
    for (const auto &c : bad)
        EXPECT_FALSE(DecodeAs<config::Peer>(c.body).ok()) << c.body;
    auto port = DecodeAs<config::Config>(R"({"Port":70000})");
    ASSERT_FALSE(port.ok());
    EXPECT_NE(port.err().Text().find("70000"), std::string::npos);

    // Round trip keeps null apart from [].
    config::Config c;
    c.Route = std::vector<std::string>{};
    c.Peer = {{config::Peer{}}};
    c.Peer->at(0).ICE = {{"relay"}};
    auto back = DecodeAs<config::Config>(Encode(c));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);
}
