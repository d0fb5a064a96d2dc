// Two engines in one process, each on its own bind with the real WebRTC stack: one bind's
// signalling server behind a real HTTP listener on loopback, the other calling it from the
// peer's endpoint string. The handshake crosses the WebSocket, a data channel opens, and
// IP packets cross both ways, translated on arrival where a NAT prefix applies.
#include "bind/bind.h"

#include "base/b64.h"
#include "base/hex.h"
#include "httpx/server.h"
#include "httpx/tcp_listener.h"
#include "net/ip_packets.h"
#include "support/netns.h"
#include "test_config.h"
#include "vpn/expiry.h"
#include "wireguard/fake_net.h"

#include <gtest/gtest.h>

#include <thread>

using namespace oxa;
using namespace std::chrono_literals;
using namespace oxa::testing::ip;
using bind::testing::TestConfig;
using wireguard::testing::FakeTun;
using wireguard::testing::LogSink;
using wireguard::testing::Signal;

namespace {

// One node: engine, expiry wrapper and bind, as a device run wires them.
struct Node {
    explicit Node(Signal &signal) {
        bind = bind::Bind::New(cfg);
        // Both nodes share one loopback: their host candidates must include it.
        bind->listenTry = [](const base::Context &ctx, webrtc::Settings &s, std::uint16_t port) {
            auto actual = bind::Bind::listenStdTry(ctx, s, port);
            s.includeLoopback = true;
            return actual;
        };
        tun->signal = &signal;
        log.signal = &signal;
        expiry = std::make_shared<vpn::ExpiryBind>(bind, log.Make());
        dev = wireguard::NewDevice(tun, expiry, log.Make());
        expiry->Init(dev);
    }
    ~Node() { dev->Close(); }

    std::string privHex() const { return base::EncodeHex(id.privateKey.span()); }
    std::string pubHex() const { return base::EncodeHex(id.publicKey); }
    std::string pubB64() const { return base::EncodeBase64(id.publicKey); }
    std::size_t written() { return tun->WrittenCount(); }

    wireguard::StaticIdentity id =
        wireguard::StaticIdentity::FromPrivate(crypto::GeneratePrivateKey());
    std::shared_ptr<TestConfig> cfg = std::make_shared<TestConfig>();
    std::shared_ptr<bind::Bind> bind;
    std::shared_ptr<vpn::ExpiryBind> expiry;
    std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
    LogSink log;
    std::shared_ptr<wireguard::Device> dev;
};

constexpr V4 kClient{10, 0, 0, 2}, kServer{10, 0, 0, 1};         // the caller's plan
constexpr V4 kClientNAT{100, 64, 0, 2}, kSelfNAT{100, 64, 0, 1}; // the callee's plan

class Tunnel : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(oxa::testing::NetnsProblem(), "");
        std::tie(requests, cancelRequests) = base::WithCancel(base::Background());
        listener = std::move(httpx::TcpListener::Listen("127.0.0.1", 0)).value();
        http = std::make_unique<httpx::Server<httpx::TcpListener::Socket>>(httpx::Router{});
        http->OnUpgrade([this](std::shared_ptr<httpx::TcpListener::Socket> s, auto req, auto) {
            srv.bind->ServeHTTP(requests, req, std::move(*s));
        });
        serving = std::thread([this] { (void)http->Serve(*listener); });

        // The callee knows the caller as 100.64.0.2 in its own plan.
        config::Config rec;
        rec.Key = base::EncodeBase64(srv.id.privateKey.span());
        config::Peer caller;
        caller.Pubkey = cli.pubB64();
        caller.Allow = std::vector<std::string>{"100.64.0.2/32"};
        rec.Peer = std::vector<config::Peer>{caller};
        srv.cfg->SetRecord(rec);
        srv.cfg->SetNAT({"100.64.0.1/10", "fdd9:f800::1/24"});

        callee.Pubkey = srv.pubB64();
        callee.WHIP =
            std::vector<std::string>{fmt::format("ws://127.0.0.1:{}/oxa", listener->Port())};
        callee.Allow = std::vector<std::string>{"10.0.0.1/32"};

        ASSERT_FALSE(srv.dev->Up());
        ASSERT_FALSE(cli.dev->Up());
        ASSERT_FALSE(srv.dev->IpcSetOperation(
            fmt::format("private_key={}\nlisten_port=0\npublic_key={}\nallowed_ip=100.64.0.2/32\n",
                        srv.privHex(), cli.pubHex())));
        // The callee answers from its own plan, which the caller routes to it as well.
        ASSERT_FALSE(cli.dev->IpcSetOperation(
            fmt::format("private_key={}\npublic_key={}\nendpoint={}\nallowed_ip=10.0.0.1/32\n"
                        "allowed_ip=100.64.0.0/10\n",
                        cli.privHex(), srv.pubHex(), callee.Endpoint())));
    }
    void TearDown() override {
        cancelRequests();
        listener->Close();
        serving.join();
        http->Close();
    }

    // Sends p into from's TUN until to's TUN has written one more packet; each try waits
    // for the packet, and a retry covers a packet lost while a session was being replaced.
    bool cross(Node &from, Node &to, const Bytes &p, int tries = 1) {
        const std::size_t before = to.written();
        for (int i = 0; i < tries; ++i) {
            from.tun->Inject(p);
            if (signal.WaitFor([&] { return to.written() > before; }, 5s))
                return true;
        }
        return false;
    }
    std::string engineEndpoint(Node &n) {
        auto text = n.dev->IpcGet();
        if (!text)
            return "";
        auto at = text->find("endpoint=");
        if (at == std::string::npos)
            return "";
        return text->substr(at + 9, text->find('\n', at) - at - 9);
    }

    // The handshake over the WebSocket, then the caller's session on its data channel.
    void openChannel() {
        ASSERT_TRUE(cross(cli, srv, udp(kClient, kServer, 40000, 53, Bytes{'u', 'p'}), 4));
        ASSERT_TRUE(cross(srv, cli, udp(kSelfNAT, kClientNAT, 53, 40000, Bytes{'d', 'n'}), 3));
        auto out = cli.bind->Outbound(srv.pubB64());
        ASSERT_TRUE(out);
        ASSERT_TRUE(signal.WaitFor(
            [&] { return (out->Status().Word() & 0xF00) == whip::StatusDCOpen.Word(); }, 20s));
    }

    Signal signal;
    Node srv{signal}, cli{signal};
    config::Peer callee;
    base::Context requests;
    base::CancelFunc cancelRequests;
    std::unique_ptr<httpx::TcpListener> listener;
    std::unique_ptr<httpx::Server<httpx::TcpListener::Socket>> http;
    std::thread serving;
};

TEST_F(Tunnel, HandshakeOverWebSocketThenPacketsOverTheDataChannelBothWays) {
    // The first packet starts the handshake through the signalling WebSocket.
    const Bytes up = udp(kClient, kServer, 40000, 53, Bytes{'p', 'i', 'n', 'g'});
    ASSERT_TRUE(cross(cli, srv, up, 4));
    // It arrives in the callee's plan with checksums that match a packet built there.
    const Bytes translated = udp(kClientNAT, kSelfNAT, 40000, 53, Bytes{'p', 'i', 'n', 'g'});
    EXPECT_EQ(srv.tun->Written().back(), translated);
    EXPECT_TRUE(headerChecksumOK(srv.tun->Written().back()));
    EXPECT_TRUE(transportChecksumOK(srv.tun->Written().back()));

    const Bytes down = udp(kSelfNAT, kClientNAT, 53, 40000, Bytes{'p', 'o', 'n', 'g'});
    // The session may be switching from the WebSocket to the data channel, which may lose a
    // packet in flight, as any datagram path may.
    ASSERT_TRUE(cross(srv, cli, down, 3));
    EXPECT_EQ(cli.tun->Written().back(), down); // not translated on the caller's side

    // The data channel opens and the WebSocket phase ends on the caller's session; the
    // engine then shows the callee's ICE address on the callee's listen port, also when it
    // learnt that address from the callee's checks before its candidate arrived.
    auto out = cli.bind->Outbound(srv.pubB64());
    ASSERT_TRUE(out);
    ASSERT_TRUE(signal.WaitFor(
        [&] {
            auto st = out->Status().Word();
            return (st & 0xF00) == whip::StatusDCOpen.Word() &&
                   (st & 0xF) == whip::StatusSignalClosed.Word();
        },
        20s))
        << std::hex << out->Status().Word();
    auto srvText = srv.dev->IpcGet();
    ASSERT_TRUE(srvText);
    auto portAt = srvText->find("listen_port=");
    ASSERT_NE(portAt, std::string::npos);
    const std::string port =
        srvText->substr(portAt + 12, srvText->find('\n', portAt) - portAt - 12);
    const std::string shown = engineEndpoint(cli);
    EXPECT_TRUE(shown == "127.0.0.1:" + port || shown == "[::1]:" + port)
        << shown << " for port " << port;
    EXPECT_EQ(shown, out->DstToString());

    // Packets now ride the data channel, both ways.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cross(cli, srv, up));
        EXPECT_EQ(srv.tun->Written().back(), translated);
        ASSERT_TRUE(cross(srv, cli, down));
    }

    // The engine re-applies the peer's endpoint: the old session's transports close and
    // its forwarding ends; the new session dials on the next handshake, which the expiry
    // wrapper starts as soon as a send finds the new session unconnected.
    ASSERT_FALSE(cli.dev->IpcSetOperation(
        fmt::format("public_key={}\nendpoint={}\n", srv.pubHex(), callee.Endpoint())));
    auto next = cli.bind->Outbound(srv.pubB64());
    ASSERT_TRUE(next);
    EXPECT_NE(next, out);
    EXPECT_FALSE(out->PeerConnection());
    EXPECT_TRUE(signal.WaitFor([&] { return out->Messages().ParkedReceivers() == 0; }, 10s));
    ASSERT_TRUE(cross(cli, srv, up, 5));
    EXPECT_EQ(srv.tun->Written().back(), translated);
    ASSERT_TRUE(cross(srv, cli, down, 5));
    EXPECT_TRUE(signal.WaitFor(
        [&] { return (next->Status().Word() & 0xF00) == whip::StatusDCOpen.Word(); }, 20s))
        << std::hex << next->Status().Word();
    EXPECT_TRUE(cli.log.Has("主动清理失去连接的 Endpoint. peer=" + srv.pubB64()));
}

// A burst many times the association's send buffer, on a clean path, arrives whole: the
// sender waits for room as on a full socket buffer, and the receiver queues what the engine
// has not taken yet, instead of either side dropping.
TEST_F(Tunnel, ABurstLargerThanTheSendBufferArrivesWhole) {
    openChannel();
    if (HasFatalFailure())
        return;
    constexpr int kBurst = 3000; // 4 MiB of 1400-byte packets, 8 times the send buffer
    const std::size_t before = srv.written();
    for (int i = 0; i < kBurst; ++i) {
        Bytes payload(1372, std::uint8_t(i));
        payload[0] = std::uint8_t(i >> 8);
        cli.tun->Inject(udp(kClient, kServer, 40000, 9, payload));
    }
    EXPECT_TRUE(signal.WaitFor([&] { return srv.written() >= before + kBurst; }, 30s))
        << srv.written() - before << " of " << kBurst << " arrived";
    EXPECT_EQ(srv.bind->Dropped(), 0u);
}

// A node whose device stops tells its peers at once, and a peer whose session died calls
// again without waiting for traffic or its timers: once the stopped node is back, the
// tunnel carries packets again.
TEST_F(Tunnel, StoppedPeerClosesOurChannelAndWeCallAgainWhenItIsBack) {
    const Bytes up = udp(kClient, kServer, 40000, 53, Bytes{'p', 'i', 'n', 'g'});
    ASSERT_TRUE(cross(cli, srv, up, 4));
    auto out = cli.bind->Outbound(srv.pubB64());
    ASSERT_TRUE(out);
    auto dcGroup = [&] { return out->Status().Word() & 0xF00; };
    ASSERT_TRUE(signal.WaitFor([&] { return dcGroup() == whip::StatusDCOpen.Word(); }, 20s))
        << std::hex << out->Status().Word();
    auto initiations = [&] {
        std::lock_guard lk(cli.log.mu);
        return std::count_if(cli.log.lines.begin(), cli.log.lines.end(), [](const std::string &l) {
            return l.find("Sending handshake initiation") != std::string::npos;
        });
    };
    const auto before = initiations();

    // The callee's device goes down: our channel closes, although consent would still hold
    // for many seconds, and a handshake initiation follows with no packet to send.
    ASSERT_FALSE(srv.dev->Down());
    EXPECT_TRUE(signal.WaitFor([&] { return dcGroup() == whip::StatusDCClosed.Word(); }, 10s))
        << std::hex << out->Status().Word();
    EXPECT_TRUE(signal.WaitFor([&] { return initiations() > before; }, 10s));

    // Back up: the caller's next calls reach it and a new channel opens with no packet sent.
    ASSERT_FALSE(srv.dev->Up());
    EXPECT_TRUE(signal.WaitFor([&] { return dcGroup() == whip::StatusDCOpen.Word(); }, 30s))
        << std::hex << out->Status().Word();
    ASSERT_TRUE(cross(cli, srv, up, 2));
}

} // namespace
