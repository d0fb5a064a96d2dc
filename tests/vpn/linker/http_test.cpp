// The HTTP linker on 127.0.0.1: its states, its listener, and what reaches the handler.
#include "fixture.h"
#include "vpn/linker/linker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

using namespace oxa;
using namespace oxa::linkertest;
using vpn::linker::Status;

namespace {

// Carries a path and an escaped fragment besides the port, to show that Status repeats the link
// exactly as given.
std::string link(std::uint16_t port) {
    return fmt::format("http://127.0.0.1:{}/some/path#https://relay.example/x%20y", port);
}
// The fragment of link() with its %20 decoded. The linker gets it as a separate argument.
constexpr const char *kEndpoint = "https://relay.example/x y";

TEST(HTTPLinker, ServesEveryRequestFromConnectUntilDisconnect) {
    auto h = std::make_shared<Recorder>();
    const auto port = FreePort();
    auto l = vpn::linker::NewHTTP(link(port), kEndpoint, h);
    EXPECT_EQ(l->Status(), (Status{link(port), kEndpoint, false, ""}));
    EXPECT_FALSE(l->Disconnect()) << "never connected";

    // The requests below follow without a wait, so the listener must already accept when Connect
    // returns.
    ASSERT_FALSE(l->Connect());
    EXPECT_EQ(l->Status(), (Status{link(port), kEndpoint, true, ""}));
    // Not only the configured path: any path and method, plain or upgrade, with the target
    // as sent.
    EXPECT_EQ(Get("127.0.0.1", port, "/some/path").value(), "GET /some/path");
    EXPECT_EQ(Get("127.0.0.1", port, "/other?q=1").value(), "GET /other?q=1");
    EXPECT_EQ(Get("127.0.0.1", port, "/ws", true).value(), "GET /ws");
    // The order is fixed because each Get waits for its answer before the next one starts.
    EXPECT_EQ(h->Targets(), (std::vector<std::string>{"/some/path", "/other?q=1", "/ws"}));

    EXPECT_FALSE(l->Disconnect());
    EXPECT_EQ(l->Status(), (Status{link(port), kEndpoint, false, ""}));
    EXPECT_FALSE(Get("127.0.0.1", port, "/").ok()) << "listener closed";
    EXPECT_FALSE(l->Disconnect()) << "twice";
}

TEST(HTTPLinker, FailedConnectShowsTheErrorAndIsNotRunning) {
    auto h = std::make_shared<Recorder>();
    struct Case {
        std::string link;
        std::string want; // part of the error text
    } cases[] = {
        {"http://127.0.0.1/p#ep", "missing port in address"},
        {"http://127.0.0.1:99999/p", "invalid port"},
        {"http://[::1:1", "parse \"http://[::1:1\""},                // not a URL
        {"http://203.0.113.7:8080/", "listen tcp 203.0.113.7:8080"}, // not an address of this host
    };
    // The links fail at different stages, from parsing the URL to opening the listener, yet end in
    // the same state: not running, with Status showing the very text Connect returned.
    for (const auto &c : cases) {
        auto l = vpn::linker::NewHTTP(c.link, "ep", h);
        base::Error err = l->Connect();
        ASSERT_TRUE(err) << c.link;
        EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.link << ": " << err.Text();
        EXPECT_EQ(l->Status(), (Status{c.link, "ep", false, err.Text()})) << c.link;
        // Disconnect succeeds although nothing ran, and it clears the stored error.
        EXPECT_FALSE(l->Disconnect());
        EXPECT_EQ(l->Status().Error, "") << c.link;
    }
}

TEST(HTTPLinker, SecondLinkerOnTheSamePortFailsAndTheFirstKeepsServing) {
    auto h = std::make_shared<Recorder>();
    const auto port = FreePort();
    auto first = vpn::linker::NewHTTP(link(port), kEndpoint, h);
    auto second = vpn::linker::NewHTTP(link(port), kEndpoint, h);
    ASSERT_FALSE(first->Connect());
    // The port is held by the first linker, so this fails on listening. The error belongs to the
    // second linker's status alone.
    base::Error err = second->Connect();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("already in use"), std::string::npos) << err.Text();
    EXPECT_EQ(second->Status(), (Status{link(port), kEndpoint, false, err.Text()}));
    EXPECT_TRUE(first->Status().Running);
    EXPECT_EQ(Get("127.0.0.1", port, "/a").value(), "GET /a");
}

// A second Connect replaces the run: one listener serves, and once it is disconnected the
// port is free, so no listener of the first run was left behind.
TEST(HTTPLinker, ConnectTwiceLeavesOneListener) {
    auto h = std::make_shared<Recorder>();
    const auto port = FreePort();
    auto l = vpn::linker::NewHTTP(link(port), kEndpoint, h);
    ASSERT_FALSE(l->Connect());
    // Uses the same port again, so the first run must have given it up before the new listener
    // opens.
    ASSERT_FALSE(l->Connect());
    EXPECT_EQ(l->Status(), (Status{link(port), kEndpoint, true, ""}));
    EXPECT_EQ(Get("127.0.0.1", port, "/b").value(), "GET /b");
    EXPECT_FALSE(l->Disconnect());
    // A separate linker probes the port, as reconnecting l could succeed by replacing a leftover
    // run of its own.
    auto other = vpn::linker::NewHTTP(link(port), kEndpoint, h);
    EXPECT_FALSE(other->Connect()) << "port still held";
}

TEST(HTTPLinker, ThreadsAndDescriptorsReturnAfterReconnects) {
    auto h = std::make_shared<Recorder>();
    const auto port = FreePort();
    auto l = vpn::linker::NewHTTP(link(port), kEndpoint, h);
    // One full run with a request in it, so that a served connection is part of what has to be
    // released. A failed ASSERT leaves only this lambda, not the test.
    auto cycle = [&] {
        ASSERT_FALSE(l->Connect());
        ASSERT_EQ(Get("127.0.0.1", port, "/c").value(), "GET /c");
        ASSERT_FALSE(l->Disconnect());
    };
    cycle(); // the io threads and the process's timer thread start once
    // The baseline is read only after background tasks have ended. Otherwise it could include
    // their threads and descriptors and hide a leak of the same size.
    ASSERT_TRUE(Eventually([] { return base::RunningTasks() == 0; }));
    const std::size_t fds = oxa::testing::OpenDescriptors(), threads = oxa::testing::Threads();
    // Repetition makes a small leak plain: one descriptor lost per cycle would end 30 above the
    // baseline.
    for (int i = 0; i < 30; ++i)
        cycle();
    // The counts in the message are read again after the check has failed, so they can differ from
    // those it saw.
    EXPECT_TRUE(oxa::testing::ReturnsTo(fds, threads))
        << "fds " << oxa::testing::OpenDescriptors() << "/" << fds << ", threads "
        << oxa::testing::Threads() << "/" << threads;
}

} // namespace
