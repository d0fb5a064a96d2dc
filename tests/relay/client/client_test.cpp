// The relay link client against a stand-in relay on 127.0.0.1, and its address and refusal
// helpers.
#include "relay/client/client.h"

#include "relay/client/stand_in_relay.h"
#include "vpn/linker/fixture.h"
#include "websocket/status.h"

#include <gtest/gtest.h>

using namespace oxa;
using namespace oxa::relaytest;
using relay::client::AsServerRejected;

namespace {

TEST(SplitAuth, CredentialsComeOutOfTheAddressInOrder) {
    struct Case {
        std::string in, url;
        std::vector<std::string> creds;
    } cases[] = {
        {"wss://relay.example/n#ep", "wss://relay.example/n#ep", {}},
        {"wss://alice:s%20cret@relay.example:8443/n",
         "wss://relay.example:8443/n",
         {"alice", "s cret"}},
        {"ws://:secret@relay.example/n", "ws://relay.example/n", {"secret"}},
        {"ws://alice@relay.example/n", "ws://relay.example/n", {"alice"}},
        {"ws://@relay.example/n", "ws://relay.example/n", {}},
    };
    for (const auto &c : cases) {
        auto r = relay::client::SplitAuth(c.in);
        ASSERT_TRUE(r.ok()) << c.in;
        EXPECT_EQ(r->url, c.url) << c.in;
        EXPECT_EQ(r->credentials, c.creds) << c.in;
    }
    EXPECT_FALSE(relay::client::SplitAuth("ws://[::1").ok());
}

TEST(ServerRejected, TextAndRange) {
    struct Case {
        int code;
        std::string reason, text;
    } cases[] = {
        {4401, "bad credentials", R"(status = StatusCode(4401) and reason = "bad credentials")"},
        {3400, "", R"(status = StatusCode(3400) and reason = "")"},
        {4499, "a \"q\" \\ \n\x01 é",
         R"(status = StatusCode(4499) and reason = "a \"q\" \\ \n\x01 é")"},
    };
    for (const auto &c : cases) {
        base::Error e = relay::client::NewServerRejected(c.code, c.reason);
        EXPECT_EQ(e.Text(), c.text);
        auto r = AsServerRejected(base::Wrapf(e, "outer: {}", e.Text()));
        ASSERT_TRUE(r) << c.code;
        EXPECT_EQ(r->Code, c.code);
        EXPECT_EQ(r->Reason, c.reason);
    }
    EXPECT_FALSE(AsServerRejected(websocket::CloseError({4401, "x"})));
    for (auto [code, refusal] : {std::pair{3399, false},
                                 {3400, true},
                                 {3499, true},
                                 {3500, false},
                                 {4399, false},
                                 {4400, true},
                                 {4499, true},
                                 {4500, false},
                                 {1008, false}}) {
        EXPECT_EQ(relay::client::IsRefusal(code), refusal) << code;
    }
}

TEST(Client, ServesRequestsOnTheStreamsTheRelayOpens) {
    StandInRelay relay;
    ASSERT_TRUE(relay.Start());
    auto h = std::make_shared<linkertest::Recorder>();
    relay::client::Client c(h);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto link = c.Connect(ctx, relay.URL("/node/a?x=1"));
    ASSERT_TRUE(link.ok()) << link.err().Text();
    auto offer = relay.offers.Recv(ctx);
    EXPECT_EQ(offer->target, "/node/a?x=1");
    EXPECT_EQ(offer->protocols, "link");
    auto end = relay.links.Recv(ctx);
    ASSERT_TRUE(end.ok());
    // Two callers at once, each on its own stream.
    auto r1 = RequestOver(*(*end)->session, "/one");
    auto r2 = RequestOver(*(*end)->session, "/two");
    EXPECT_EQ(r1.value(), "GET /one");
    EXPECT_EQ(r2.value(), "GET /two");
    // The context bounds the link: its end drops the WebSocket, and both sides see it.
    cancel();
    link->Done.Wait();
    EXPECT_TRUE(link->Session->IsClosed());
    EXPECT_TRUE(relay.linkEnded.Recv(base::Background()).ok());
}

TEST(Client, ClosesOfTheRelayAreClassified) {
    struct Case {
        int code;
        std::string reason;
        bool rejected;
    } cases[] = {
        {4401, "unknown node", true},
        {3499, "", true},
        {4500, "busy", false},
        {1008, "policy", false},
    };
    for (const auto &c : cases) {
        StandInRelay relay([&](int) { return Action{Action::refuse, c.code, c.reason, ""}; });
        ASSERT_TRUE(relay.Start());
        relay::client::Client cl(std::make_shared<linkertest::Recorder>());
        auto link = cl.Connect(base::Background(), relay.URL());
        ASSERT_FALSE(link.ok()) << c.code;
        auto r = AsServerRejected(link.err());
        EXPECT_EQ(bool(r), c.rejected) << c.code << ": " << link.err().Text();
        if (c.rejected) {
            EXPECT_EQ(r->Code, c.code);
            EXPECT_EQ(r->Reason, c.reason);
            EXPECT_EQ(link.err().Text(), relay::client::NewServerRejected(c.code, c.reason).Text());
        } else {
            auto st = websocket::CloseStatusOf(link.err());
            ASSERT_TRUE(st) << link.err().Text();
            EXPECT_EQ(st->code, c.code);
        }
    }
}

// The relay's subprotocol is checked without regard to case: an answer naming "LINK" is a
// link (the relay's close that follows is its refusal); one naming something never offered
// fails the handshake.
TEST(Client, SubprotocolOfTheAnswerIsComparedWithoutCase) {
    struct Case {
        std::string protocol;
        bool linked;
    } cases[] = {{"LINK", true}, {"link", true}, {"Link", true}, {"peer", false}};
    for (const auto &c : cases) {
        StandInRelay relay([&](int) { return Action{Action::answer, 4403, "no", c.protocol}; });
        ASSERT_TRUE(relay.Start());
        relay::client::Client cl(std::make_shared<linkertest::Recorder>());
        auto link = cl.Connect(base::Background(), relay.URL());
        ASSERT_FALSE(link.ok());
        auto r = AsServerRejected(link.err());
        EXPECT_EQ(bool(r), c.linked) << c.protocol << ": " << link.err().Text();
    }
}

// A relay that takes the connection and never answers: the handshake time limit ends the
// attempt, and so does the context before it.
TEST(Client, SilentRelayEndsByTimeLimitOrContext) {
    StandInRelay relay([](int) { return Action{Action::silent, 0, "", ""}; });
    ASSERT_TRUE(relay.Start());
    auto h = std::make_shared<linkertest::Recorder>();
    relay::client::Client limited(h, std::chrono::milliseconds(100));
    auto link = limited.Connect(base::Background(), relay.URL());
    ASSERT_FALSE(link.ok());
    EXPECT_NE(link.err().Text().find("deadline"), std::string::npos) << link.err().Text();

    relay::client::Client unlimited(h, std::chrono::hours(1));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread t([&] {
        (void)relay.offers.Recv(base::Background()); // the first attempt's
        (void)relay.offers.Recv(base::Background()); // this one's: it is waiting now
        cancel();
    });
    auto pending = unlimited.Connect(ctx, relay.URL());
    t.join();
    ASSERT_FALSE(pending.ok());
    EXPECT_TRUE(base::Is(pending.err(), base::Canceled)) << pending.err().Text();
}

TEST(Client, UnreachableRelayFailsWithTheDialError) {
    const auto port = linkertest::FreePort();
    relay::client::Client c(std::make_shared<linkertest::Recorder>());
    auto link = c.Connect(base::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/n");
    ASSERT_FALSE(link.ok());
    EXPECT_NE(link.err().Text().find("refused"), std::string::npos) << link.err().Text();
}

} // namespace
