// The WebSocket linker against a stand-in relay on 127.0.0.1. Attempts are paced a few
// milliseconds apart instead of a second, so that long runs of refusals stay quick.
#include "vpn/linker/ws.h"

#include "fixture.h"
#include "relay/client/stand_in_relay.h"

#include <gtest/gtest.h>

#include <thread>

using namespace oxa;
using namespace oxa::linkertest;
using namespace oxa::relaytest;
using vpn::linker::Status;

namespace {

constexpr vpn::linker::WSPacing kFast{std::chrono::milliseconds(5), std::chrono::seconds(5)};

Action refuse(int code, std::string reason = "go away") {
    return Action{Action::refuse, code, std::move(reason), ""};
}

// Waits for n attempts at the relay.
void attempts(StandInRelay &r, int n) {
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(r.offers.Recv(base::Background()).ok());
}

// Attempts the relay has seen and not yet reported.
int unread(StandInRelay &r) {
    int n = 0;
    while (r.offers.TryRecv().ok())
        ++n;
    return n;
}

TEST(WSLinker, LinkServesRequestsUntilDisconnect) {
    StandInRelay relay;
    ASSERT_TRUE(relay.Start());
    auto h = std::make_shared<Recorder>();
    const std::string link = relay.URL("/node#wss://relay.example/node");
    auto l = vpn::linker::NewWS(link, "wss://relay.example/node", h, kFast);
    EXPECT_EQ(l->Status(), (Status{link, "wss://relay.example/node", false, ""}));

    ASSERT_FALSE(l->Connect());
    EXPECT_EQ(l->Status(), (Status{link, "wss://relay.example/node", true, ""}));
    auto end = relay.links.Recv(base::Background());
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(RequestOver(*(*end)->session, "/signal?x=1").value(), "GET /signal?x=1");
    EXPECT_EQ(h->Targets(), std::vector<std::string>{"/signal?x=1"});

    EXPECT_FALSE(l->Disconnect());
    EXPECT_EQ(l->Status(), (Status{link, "wss://relay.example/node", false, ""}));
    EXPECT_TRUE(relay.linkEnded.Recv(base::Background()).ok()) << "the link ends with the run";
}

// Credentials go as subprotocols after "link", in order; neither they nor the fragment are
// part of what is dialled.
TEST(WSLinker, CredentialsAsSubprotocolsAndNoFragment) {
    StandInRelay relay;
    ASSERT_TRUE(relay.Start());
    const std::string hostPort = "127.0.0.1:" + std::to_string(relay.Port());
    struct Case {
        std::string link, protocols;
    } cases[] = {
        {"ws://alice:s%20cret@" + hostPort + "/n/a?k=v#ep", "link,alice,s cret"},
        {"ws://:secret@" + hostPort + "/n/a?k=v#ep", "link,secret"},
        {"ws://" + hostPort + "/n/a?k=v#ep", "link"},
    };
    for (const auto &c : cases) {
        auto l = vpn::linker::NewWS(c.link, "ep", std::make_shared<Recorder>(), kFast);
        ASSERT_FALSE(l->Connect()) << c.link;
        auto offer = relay.offers.Recv(base::Background());
        EXPECT_EQ(offer->protocols, c.protocols) << c.link;
        EXPECT_EQ(offer->target, "/n/a?k=v") << c.link;
        EXPECT_FALSE(l->Disconnect());
        EXPECT_TRUE(relay.linkEnded.Recv(base::Background()).ok());
    }
}

// Refusals are shown and retried; the 61st in a row ends the run, which leaves the linker
// idle. A close outside the refusal ranges is retried without limit.
TEST(WSLinker, RefusalsEndTheRunAfterSixtyRetries) {
    StandInRelay relay([](int) { return refuse(4401, "bad credentials"); });
    ASSERT_TRUE(relay.Start());
    const std::string link = relay.URL();
    auto l = vpn::linker::NewWS(link, "", std::make_shared<Recorder>(), kFast);
    const std::string text = R"(status = StatusCode(4401) and reason = "bad credentials")";
    base::Error err = l->Connect();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), text);
    EXPECT_EQ(l->Status(), (Status{link, "", true, text}));
    ASSERT_TRUE(Eventually([&] {
        return l->Status() == Status{link, "", false, ""};
    })) << l->Status().Error;
    EXPECT_EQ(unread(relay), 61);

    StandInRelay busy([](int) { return refuse(4500, "busy"); });
    ASSERT_TRUE(busy.Start());
    auto b = vpn::linker::NewWS(busy.URL(), "", std::make_shared<Recorder>(), kFast);
    err = b->Connect();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("StatusCode(4500)"), std::string::npos) << err.Text();
    attempts(busy, 80);
    EXPECT_TRUE(b->Status().Running);
    EXPECT_EQ(b->Status().Error, err.Text());
}

// A link that worked resets the count: 50 refusals, a link the relay drops, then the run
// bears another 61 refusals before it ends.
TEST(WSLinker, DroppedLinkIsReplacedAndResetsTheRefusalCount) {
    StandInRelay relay([](int n) { return n == 50 || n == 51 ? Action{} : refuse(4403); });
    ASSERT_TRUE(relay.Start());
    auto h = std::make_shared<Recorder>();
    auto l = vpn::linker::NewWS(relay.URL(), "", h, kFast);
    ASSERT_TRUE(l->Connect());
    auto first = relay.links.Recv(base::Background());
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(Eventually([&] { return l->Status().Error.empty(); }));
    (*first)->drop();
    auto second = relay.links.Recv(base::Background()); // reconnected without a Connect
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(RequestOver(*(*second)->session, "/again").value(), "GET /again");
    (*second)->drop();
    ASSERT_TRUE(Eventually([&] { return !l->Status().Running; }));
    EXPECT_EQ(unread(relay), 52 + 61);
}

// A relay that is down: the dial error comes back from Connect and shows while the loop
// keeps trying; once the relay is up the linker is linked without another Connect.
TEST(WSLinker, RelayDownThenUp) {
    const auto port = FreePort();
    StandInRelay relay;
    const std::string link = "ws://127.0.0.1:" + std::to_string(port) + "/n";
    auto l = vpn::linker::NewWS(link, "", std::make_shared<Recorder>(), kFast);
    base::Error err = l->Connect();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("refused"), std::string::npos) << err.Text();
    EXPECT_TRUE(l->Status().Running);
    ASSERT_TRUE(relay.Start(port));
    auto end = relay.links.Recv(base::Background());
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(RequestOver(*(*end)->session, "/up").value(), "GET /up");
    EXPECT_TRUE(Eventually([&] { return l->Status() == Status{link, "", true, ""}; }));
}

// A relay that takes the connection and never answers: Disconnect ends the pending first
// attempt and Connect returns no error; with a short handshake limit the attempt fails and
// the loop goes on.
TEST(WSLinker, SilentRelay) {
    StandInRelay relay([](int) { return Action{Action::silent, 0, "", ""}; });
    ASSERT_TRUE(relay.Start());
    auto l = vpn::linker::NewWS(relay.URL(), "", std::make_shared<Recorder>(),
                                {std::chrono::milliseconds(5), std::chrono::hours(1)});
    std::thread disconnect([&] {
        attempts(relay, 1);
        EXPECT_FALSE(l->Disconnect());
    });
    EXPECT_FALSE(l->Connect());
    disconnect.join();
    EXPECT_FALSE(l->Status().Running);

    auto limited =
        vpn::linker::NewWS(relay.URL(), "", std::make_shared<Recorder>(),
                           {std::chrono::milliseconds(5), std::chrono::milliseconds(50)});
    base::Error err = limited->Connect();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("deadline"), std::string::npos) << err.Text();
    attempts(relay, 2);
    EXPECT_TRUE(limited->Status().Running);
    EXPECT_FALSE(limited->Disconnect());
}

// A later Connect replaces the run: the earlier run's end does not touch the new one.
TEST(WSLinker, ConnectReplacesTheRun) {
    StandInRelay relay;
    ASSERT_TRUE(relay.Start());
    auto l = vpn::linker::NewWS(relay.URL(), "", std::make_shared<Recorder>(), kFast);
    ASSERT_FALSE(l->Connect());
    ASSERT_TRUE(relay.links.Recv(base::Background()).ok());
    ASSERT_FALSE(l->Connect());
    auto second = relay.links.Recv(base::Background());
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(relay.linkEnded.Recv(base::Background()).ok()) << "the first link ended";
    EXPECT_EQ(RequestOver(*(*second)->session, "/still").value(), "GET /still");
    EXPECT_TRUE(l->Status().Running);
    EXPECT_EQ(l->Status().Error, "");
}

TEST(WSLinker, ThreadsAndDescriptorsReturnAfterReconnects) {
    StandInRelay relay;
    ASSERT_TRUE(relay.Start());
    auto l = vpn::linker::NewWS(relay.URL(), "", std::make_shared<Recorder>(), kFast);
    auto serveOne = [&] {
        auto end = relay.links.Recv(base::Background());
        EXPECT_EQ(RequestOver(*(*end)->session, "/c").value(), "GET /c");
        return *end;
    };
    auto ended = [&] { ASSERT_TRUE(relay.linkEnded.Recv(base::Background()).ok()); };
    auto run = [&](int drops) {
        ASSERT_FALSE(l->Connect());
        for (int i = 0; i < drops; ++i) {
            serveOne()->drop(); // the relay drops the link, the linker links again
            ended();
        }
        serveOne();
        ASSERT_FALSE(l->Disconnect());
        ended();
    };
    run(1); // pools that live for the process start here
    ASSERT_TRUE(Eventually([] { return base::RunningTasks() == 0; }));
    const std::size_t fds = oxa::testing::OpenDescriptors(), threads = oxa::testing::Threads();
    run(20);
    EXPECT_TRUE(Eventually([&] {
        return base::RunningTasks() == 0 && oxa::testing::OpenDescriptors() <= fds &&
               oxa::testing::Threads() <= threads;
    })) << "fds "
        << oxa::testing::OpenDescriptors() << "/" << fds << ", threads " << oxa::testing::Threads()
        << "/" << threads;
}

} // namespace
