// The TURN client against coturn on loopback, over UDP, TCP and TLS: two allocations
// exchange datagrams through the relay (ChannelData one way, Send/Data indications the
// other) across refreshes and stale nonces, then deallocate; bad credentials, untrusted
// certificates and a server that vanishes end as errors, never as a hang; agents on one
// socket share one UDP allocation; relay-only agents connect through it.
#include "coturn.h"
#include "webrtc/ice/agent.h"
#include "webrtc/ice/turn_client.h"
#include "webrtc/ice/turn_relay_factory.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

namespace oxa::webrtc::ice {
namespace {
using test::Coturn;
using test::kTurnserver;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using udp = asio::ip::udp;
using Transport = RelayServer::Transport;

std::string name(Transport t) {
    return t == Transport::udp ? "udp" : t == Transport::tcp ? "tcp" : "tls";
}

// One io_context for the stack, run by the test thread until a condition holds or the
// guard time passes (a hang shows up as a failure, not a stuck test).
class Stack {
  public:
    asio::io_context io;
    asio::ssl::context tls = MakeTurnTlsContext();

    std::unique_ptr<UdpMux> NewMux() {
        auto s = UdpMux::Listen(io, 0);
        EXPECT_TRUE(s.ok());
        return std::make_unique<UdpMux>(io, std::move(*s));
    }

    void Trust(const Coturn &turn) { tls.load_verify_file((turn.dir / "ca.pem").string()); }

    template <class Pred> bool RunUntil(Pred done, std::chrono::seconds guard = 30s) {
        bool late = false;
        asio::steady_timer timer(io, guard);
        timer.async_wait([&](boost::system::error_code ec) { late = !ec; });
        while (!done() && !late)
            io.run_one();
        timer.cancel();
        io.poll(); // the cancelled guard's handler, before `late` goes away
        return !late || done();
    }

    base::Result<std::shared_ptr<TurnClient>> Allocate(UdpMux &mux, const RelayServer &server,
                                                       TurnAllocation::Settings s = {}) {
        std::optional<base::Result<std::shared_ptr<TurnClient>>> got;
        TurnClient::Allocate(io, mux, &tls, server, s, [&](auto r) { got.emplace(std::move(r)); });
        if (!RunUntil([&] { return got.has_value(); }))
            return base::Error::New("test: allocation hangs");
        return std::move(*got);
    }

  private:
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
};

std::string text(std::span<const std::uint8_t> d) {
    return std::string(d.begin(), d.end());
}
std::vector<std::uint8_t> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

class CoturnTest : public ::testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        ASSERT_EQ(access(kTurnserver, X_OK), 0)
            << kTurnserver << " is missing: coturn is installed by scripts/bootstrap";
    }
};

TEST_P(CoturnTest, TwoAllocationsExchangeDatagramsAcrossRefreshesAndDeallocate) {
    // Short lifetimes make refreshes and stale nonces happen within seconds: the
    // allocation lives 4 s (refreshed every 2 s) and a nonce 3 s (so refreshes meet 438).
    Coturn turn({"--max-allocate-lifetime=4", "--stale-nonce=3", "-v"});
    ASSERT_EQ(turn.error, "");
    Stack st;
    st.Trust(turn);
    auto muxA = st.NewMux(), muxB = st.NewMux();
    TurnAllocation::Settings withChannels, indicationsOnly;
    indicationsOnly.bindChannels = false;
    auto ra = st.Allocate(*muxA, turn.Server(GetParam()), withChannels);
    ASSERT_TRUE(ra.ok()) << ra.err().Text() << turn.Log();
    auto rb = st.Allocate(*muxB, turn.Server(GetParam()), indicationsOnly);
    ASSERT_TRUE(rb.ok()) << rb.err().Text() << turn.Log();
    auto a = *ra, b = *rb;

    for (auto &c : {a, b}) {
        EXPECT_EQ(c->RelayedAddress().address(), asio::ip::make_address("127.0.0.1"));
        EXPECT_GE(c->RelayedAddress().port(), turn.relayMin);
        EXPECT_LT(c->RelayedAddress().port(), turn.relayMin + Coturn::kRelayPorts);
        EXPECT_EQ(c->MappedAddress().address(), asio::ip::make_address("127.0.0.1"));
    }
    if (GetParam() == Transport::udp) {
        EXPECT_EQ(a->MappedAddress().port(), muxA->LocalPort());
    }

    // A pings B's relayed address until B's pong comes, then the next; B greets A until
    // its first ping arrives, so that B's permission for A exists.
    constexpr int kBurst = 200;
    int next = 0, pongs = 0;
    bool bHeard = false;
    base::Error failed;
    a->onData = [&](const udp::endpoint &from, std::span<const std::uint8_t> d) {
        EXPECT_EQ(from, b->RelayedAddress());
        if (text(d) == "pong " + std::to_string(next)) {
            ++pongs;
            ++next;
            // A burst first, then one ping a tick while the refreshes come round.
            if (pongs < kBurst)
                a->SendTo(b->RelayedAddress(), bytes("ping " + std::to_string(next)));
        }
    };
    b->onData = [&](const udp::endpoint &from, std::span<const std::uint8_t> d) {
        EXPECT_EQ(from, a->RelayedAddress());
        auto t = text(d);
        if (t.rfind("ping ", 0) != 0)
            return;
        bHeard = true;
        b->SendTo(from, bytes("pong " + t.substr(5)));
    };
    a->onFailed = b->onFailed = [&](base::Error e) { failed = e; };
    asio::steady_timer tick(st.io);
    std::function<void()> resend = [&] {
        if (!bHeard)
            b->SendTo(a->RelayedAddress(), bytes("hello"));
        a->SendTo(b->RelayedAddress(), bytes("ping " + std::to_string(next)));
        tick.expires_after(100ms);
        tick.async_wait([&](boost::system::error_code ec) {
            if (!ec)
                resend();
        });
    };
    resend();
    auto &sa = a->Core().GetStats();
    auto &sb = b->Core().GetStats();
    bool done = st.RunUntil([&] {
        return failed ||
               (pongs >= kBurst && sa.refreshes >= 2 && sb.refreshes >= 2 && sa.staleNonces >= 1);
    });
    tick.cancel();
    ASSERT_TRUE(done) << "pongs " << pongs << " refreshes " << sa.refreshes << "/" << sb.refreshes
                      << " stale nonces " << sa.staleNonces << "\n"
                      << turn.Log();
    ASSERT_FALSE(failed) << failed.Text();
    // A bound a channel: its datagrams went out and came back as ChannelData. B never
    // did: Send indications out, Data indications in.
    EXPECT_GT(sa.channelDataOut, 0u);
    EXPECT_GT(sa.channelDataIn, 0u);
    EXPECT_EQ(sb.channelDataOut + sb.channelDataIn, 0u);
    EXPECT_GT(sb.indicationsOut, 0u);
    EXPECT_GT(sb.indicationsIn, 0u);

    std::optional<base::Error> goneA, goneB;
    a->Close([&](base::Error e) { goneA = e; });
    b->Close([&](base::Error e) { goneB = e; });
    ASSERT_TRUE(st.RunUntil([&] { return goneA && goneB; }));
    EXPECT_FALSE(*goneA) << goneA->Text();
    EXPECT_FALSE(*goneB) << goneB->Text();
}

TEST_P(CoturnTest, WrongPasswordEndsTheAllocationWith401) {
    Coturn turn;
    ASSERT_EQ(turn.error, "");
    Stack st;
    st.Trust(turn);
    auto mux = st.NewMux();
    auto r = st.Allocate(*mux, turn.Server(GetParam(), "wrong"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().Text().find("401"), std::string::npos) << r.err().Text();
}

TEST_P(CoturnTest, AServerThatVanishesFailsTheAllocationAndTheNextOne) {
    Coturn turn;
    ASSERT_EQ(turn.error, "");
    Stack st;
    st.Trust(turn);
    auto mux = st.NewMux();
    TurnAllocation::Settings quick;
    quick.rto = 50ms;
    quick.maxTransmits = 3;
    quick.lastWaitRtos = 4;
    quick.streamTimeout = 1s;
    auto r = st.Allocate(*mux, turn.Server(GetParam()), quick);
    ASSERT_TRUE(r.ok()) << r.err().Text();
    auto c = *r;
    base::Error failed;
    c->onFailed = [&](base::Error e) { failed = e; };
    turn.Kill();
    // UDP learns it when a request goes unanswered; TCP and TLS when the stream breaks.
    c->SendTo(udp::endpoint(asio::ip::make_address("127.0.0.1"), 9), bytes("x"));
    ASSERT_TRUE(st.RunUntil([&] { return bool(failed); }));
    EXPECT_NE(failed.Text(), "");
    auto again = st.Allocate(*mux, turn.Server(GetParam()), quick);
    EXPECT_FALSE(again.ok());
}

// Two agents under the "relay" policy, each on a socket of its own, gather only relayed
// candidates from coturn and connect through it; data then crosses the relay both ways.
TEST_P(CoturnTest, RelayOnlyAgentsConnectThroughTheServer) {
    Coturn turn;
    ASSERT_EQ(turn.error, "");
    Stack st;
    st.Trust(turn);
    auto server = turn.Server(GetParam());
    std::string url =
        fmt::format("{}:{}:{}{}", GetParam() == Transport::tls ? "turns" : "turn", server.host,
                    server.port, GetParam() == Transport::tcp ? "?transport=tcp" : "");
    struct Side {
        std::unique_ptr<UdpMux> mux;
        std::shared_ptr<Agent> agent;
        std::vector<CandidateType> announced;
        bool connected = false;
        int got = 0;
    };
    Side a, b;
    for (Side *s : {&a, &b}) {
        s->mux = st.NewMux();
        AgentSettings set;
        set.controlling = s == &a;
        set.policy = ICETransportPolicy::Relay;
        set.iceServers = {{{url}, "test", "secret"}};
        set.relayFactory = MakeRelayFactory(st.io, *s->mux, st.tls);
        s->agent = Agent::Create(st.io, *s->mux, std::move(set));
    }
    auto wire = [&](Side &self, Side &peer) {
        self.agent->onCandidate = [&](const Candidate &c) {
            self.announced.push_back(c.type);
            peer.agent->AddRemoteCandidate(c);
        };
        self.agent->onGatheringDone = [&] { peer.agent->EndOfRemoteCandidates(); };
        self.agent->onState = [&](IceState s) { self.connected |= s == IceState::connected; };
        self.agent->onData = [&](std::span<const std::uint8_t> d) {
            self.got += d.size() == 3 && d[0] == 23;
        };
        peer.agent->SetRemoteCredentials(self.agent->LocalCredentials().ufrag,
                                         self.agent->LocalCredentials().pwd);
    };
    wire(a, b);
    wire(b, a);
    a.agent->Gather();
    b.agent->Gather();
    ASSERT_TRUE(st.RunUntil([&] { return a.connected && b.connected; }))
        << "connected: " << a.connected << b.connected << " states: " << StateName(a.agent->State())
        << " " << StateName(b.agent->State());
    asio::steady_timer tick(st.io);
    std::function<void()> resend = [&] {
        std::vector<std::uint8_t> rec{23, 'h', 'i'};
        a.agent->Send(rec);
        b.agent->Send(rec);
        tick.expires_after(50ms);
        tick.async_wait([&](boost::system::error_code ec) {
            if (!ec)
                resend();
        });
    };
    resend();
    EXPECT_TRUE(st.RunUntil([&] { return a.got > 0 && b.got > 0; }));
    tick.cancel();
    for (Side *s : {&a, &b}) {
        EXPECT_EQ(s->announced, std::vector<CandidateType>{CandidateType::relay});
        if (GetParam() != Transport::udp) { // over UDP the TURN traffic itself uses the socket
            EXPECT_EQ(s->mux->GetStats().sent, 0u) << "a relay-only agent sends nothing directly";
        }
        s->agent->Close();
    }
    st.io.poll();
}

INSTANTIATE_TEST_SUITE_P(Transports, CoturnTest,
                         ::testing::Values(Transport::udp, Transport::tcp, Transport::tls),
                         [](const auto &info) { return name(info.param); });

TEST(CoturnTls, ServerCertificateIsVerified) {
    ASSERT_EQ(access(kTurnserver, X_OK), 0)
        << kTurnserver << " is missing: coturn is installed by scripts/bootstrap";
    Coturn turn;
    ASSERT_EQ(turn.error, "");
    Stack st;
    auto mux = st.NewMux();
    // Not trusted: the system store does not know the test's CA.
    auto untrusted = st.Allocate(*mux, turn.Server(Transport::tls));
    ASSERT_FALSE(untrusted.ok());
    EXPECT_NE(untrusted.err().Text().find("tls handshake"), std::string::npos)
        << untrusted.err().Text();
    // Trusted CA, but the certificate names localhost, not 127.0.0.1.
    st.Trust(turn);
    auto server = turn.Server(Transport::tls);
    server.host = "127.0.0.1";
    auto wrongName = st.Allocate(*mux, server);
    ASSERT_FALSE(wrongName.ok());
    EXPECT_NE(wrongName.err().Text().find("tls handshake"), std::string::npos)
        << wrongName.err().Text();
    // Both right.
    auto good = st.Allocate(*mux, turn.Server(Transport::tls));
    ASSERT_TRUE(good.ok()) << good.err().Text();
    (*good)->Close();
}

base::Result<std::shared_ptr<Relay>> fromFactory(Stack &st, RelayFactory &f,
                                                 const RelayServer &server) {
    std::optional<base::Result<std::shared_ptr<Relay>>> got;
    f(server, [&](auto r) { got.emplace(std::move(r)); });
    if (!st.RunUntil([&] { return got.has_value(); }))
        return base::Error::New("test: relay hangs");
    return std::move(*got);
}

TEST(CoturnShared, AgentsOnOneSocketShareOneUdpAllocation) {
    ASSERT_EQ(access(kTurnserver, X_OK), 0)
        << kTurnserver << " is missing: coturn is installed by scripts/bootstrap";
    Coturn turn;
    ASSERT_EQ(turn.error, "");
    Stack st;
    auto mux = st.NewMux(), muxPeer = st.NewMux();
    auto factory = MakeRelayFactory(st.io, *mux, st.tls);
    // Two agents ask at once: one Allocate, two handles on it.
    std::optional<base::Result<std::shared_ptr<Relay>>> g1, g2;
    factory(turn.Server(Transport::udp), [&](auto r) { g1.emplace(std::move(r)); });
    factory(turn.Server(Transport::udp), [&](auto r) { g2.emplace(std::move(r)); });
    ASSERT_TRUE(st.RunUntil([&] { return g1 && g2; }));
    ASSERT_TRUE(g1->ok() && g2->ok()) << g1->err().Text() << g2->err().Text();
    auto r1 = **g1, r2 = **g2;
    EXPECT_EQ(r1->RelayedAddress(), r2->RelayedAddress());
    auto other = fromFactory(st, factory, turn.Server(Transport::udp, "other"));
    EXPECT_FALSE(other.ok());

    auto peer = st.Allocate(*muxPeer, turn.Server(Transport::udp));
    ASSERT_TRUE(peer.ok()) << peer.err().Text();
    int got1 = 0, got2 = 0, gotPeer = 0;
    r1->onData = [&](const udp::endpoint &, std::span<const std::uint8_t> d) {
        got1 += text(d) == "to agents";
    };
    r2->onData = [&](const udp::endpoint &, std::span<const std::uint8_t> d) {
        got2 += text(d) == "to agents";
    };
    (*peer)->onData = [&](const udp::endpoint &, std::span<const std::uint8_t> d) {
        gotPeer += text(d) == "to peer";
    };
    asio::steady_timer tick(st.io);
    std::function<void()> resend = [&] {
        (*peer)->SendTo(r1->RelayedAddress(), bytes("to agents"));
        r1->SendTo((*peer)->RelayedAddress(), bytes("to peer"));
        tick.expires_after(50ms);
        tick.async_wait([&](boost::system::error_code ec) {
            if (!ec)
                resend();
        });
    };
    resend();
    ASSERT_TRUE(st.RunUntil([&] { return got1 > 0 && got2 > 0 && gotPeer > 0; }));
    // One agent leaves: the other keeps the allocation, and a new agent joins it.
    r1->Close();
    int before1 = got1, before2 = got2;
    ASSERT_TRUE(st.RunUntil([&] { return got2 > before2 + 2; }));
    EXPECT_EQ(got1, before1);
    auto r3 = fromFactory(st, factory, turn.Server(Transport::udp));
    ASSERT_TRUE(r3.ok()) << r3.err().Text();
    EXPECT_EQ((*r3)->RelayedAddress(), r2->RelayedAddress());
    tick.cancel();
    r2->Close();
    (*r3)->Close();
}

// A restarted server has forgotten the allocation the agents share, and says nothing: the
// next agent's request asks it, every handle on the lost allocation fails, and the agent
// after that gets a fresh allocation that relays.
TEST(CoturnShared, AfterAServerRestartTheNextAgentFindsTheAllocationLost) {
    ASSERT_EQ(access(kTurnserver, X_OK), 0)
        << kTurnserver << " is missing: coturn is installed by scripts/bootstrap";
    auto turn = std::make_unique<Coturn>();
    ASSERT_EQ(turn->error, "");
    Stack st;
    auto mux = st.NewMux(), muxPeer = st.NewMux();
    auto factory = MakeRelayFactory(st.io, *mux, st.tls);
    auto r1 = fromFactory(st, factory, turn->Server(Transport::udp));
    ASSERT_TRUE(r1.ok()) << r1.err().Text();
    int failed = 0;
    (*r1)->onFailed = [&](base::Error) { ++failed; };

    const std::uint16_t port = turn->port;
    turn->Kill();
    turn = std::make_unique<Coturn>(std::vector<std::string>{}, port);
    ASSERT_EQ(turn->error, "");
    auto r2 = fromFactory(st, factory, turn->Server(Transport::udp));
    ASSERT_TRUE(r2.ok()) << r2.err().Text();
    (*r2)->onFailed = [&](base::Error) { ++failed; };
    ASSERT_TRUE(st.RunUntil([&] { return failed == 2; })) << failed;

    auto r3 = fromFactory(st, factory, turn->Server(Transport::udp));
    ASSERT_TRUE(r3.ok()) << r3.err().Text();
    auto peer = st.Allocate(*muxPeer, turn->Server(Transport::udp));
    ASSERT_TRUE(peer.ok()) << peer.err().Text();
    int got = 0;
    (*peer)->onData = [&](const udp::endpoint &, std::span<const std::uint8_t> d) {
        got += text(d) == "after the restart";
    };
    asio::steady_timer tick(st.io);
    std::function<void()> resend = [&] {
        // Each side's datagrams make the permission the other's need to arrive.
        (*peer)->SendTo((*r3)->RelayedAddress(), bytes("to the agent"));
        (*r3)->SendTo((*peer)->RelayedAddress(), bytes("after the restart"));
        tick.expires_after(50ms);
        tick.async_wait([&](boost::system::error_code ec) {
            if (!ec)
                resend();
        });
    };
    resend();
    EXPECT_TRUE(st.RunUntil([&] { return got > 0; }));
    tick.cancel();
    (*r3)->Close();
    (*peer)->Close();
}

} // namespace
} // namespace oxa::webrtc::ice
