// The bind on its own: openings and their resources, the hand-over of packets to the
// engine, outbound endpoints and the endpoints' engine operations.
#include "bind/bind.h"
#include "support/resources.h"

#include "base/b64.h"
#include "crypto/x25519.h"
#include "support/netns.h"
#include "test_config.h"
#include "whip/memconn.h"
#include "whip/server/session.h"
#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <numeric>
#include <sys/socket.h>
#include <thread>

using namespace oxa;
using namespace std::chrono_literals;
using bind::testing::TestConfig;

namespace {

using oxa::testing::Eventually;

config::Peer peerWithKey() {
    config::Peer p;
    auto priv = crypto::GeneratePrivateKey();
    p.Pubkey = base::EncodeBase64(crypto::PublicKeyOf(priv));
    p.WHIP = std::vector<std::string>{"ws://127.0.0.1:9/unused"};
    p.Allow = std::vector<std::string>{"10.1.0.9/32"};
    return p;
}

// A session with a given peer connection, status word and side.
class BareSession final : public whip::Session {
  public:
    std::shared_ptr<webrtc::PeerConnection> pc;
    whip::Status status;
    whip::Side side = whip::Side::Server;
    std::atomic<int> cleared{0};
    void ClearSrc() override { ++cleared; }
    std::string ID() const override { return "bare"; }
    base::Chan<whip::Bytes> Messages() const override { return msgs; }
    const config::Peer *Peer() const override { return nullptr; }
    std::shared_ptr<webrtc::PeerConnection> PeerConnection() const override { return pc; }
    base::Error Send(std::span<const std::uint8_t>) override { return {}; }
    whip::Status Status() const override { return status; }
    whip::Side Side() const override { return side; }
    base::Context Done() const override { return base::Background(); }
    base::Chan<whip::Bytes> msgs;
};

class BindTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(oxa::testing::NetnsProblem(), "");
        b = bind::Bind::New(cfg);
    }
    void TearDown() override { (void)b->Close(); }

    // One receive call on its own thread.
    struct Receiver {
        std::vector<std::uint8_t> buf;
        std::size_t size = 0;
        wireguard::EndpointPtr ep;
        base::Result<int> got = base::Error::New("not yet");
        std::thread t;
        Receiver(wireguard::ReceiveFunc fn, std::size_t cap) : buf(cap) {
            t = std::thread([this, fn] {
                std::span<std::uint8_t> bufs[1] = {buf};
                std::size_t sizes[1] = {};
                wireguard::EndpointPtr eps[1];
                got = fn(bufs, sizes, eps);
                size = sizes[0];
                ep = eps[0];
            });
        }
        ~Receiver() {
            if (t.joinable())
                t.join();
        }
        void Wait() { t.join(); }
    };

    std::shared_ptr<TestConfig> cfg = std::make_shared<TestConfig>();
    std::shared_ptr<bind::Bind> b;
};

TEST_F(BindTest, OpenTakesTheChosenPortAndCloseReleasesIt) {
    auto first = b->Open(0);
    ASSERT_TRUE(first) << first.err().Text();
    ASSERT_NE(first->port, 0);
    ASSERT_EQ(first->fns.size(), std::size_t(bind::kReceivers));
    EXPECT_EQ(b->BatchSize(), 1);
    EXPECT_TRUE(cfg->Webrtc()); // peer connections can be made now

    // The port is held: a second bind cannot open on it, and installs nothing.
    auto cfg2 = std::make_shared<TestConfig>();
    auto other = bind::Bind::New(cfg2);
    auto clash = other->Open(first->port);
    ASSERT_FALSE(clash);
    EXPECT_NE(clash.err().Text().find("in use"), std::string::npos) << clash.err().Text();
    EXPECT_FALSE(cfg2->Webrtc());

    EXPECT_FALSE(b->Close());
    EXPECT_FALSE(cfg->Webrtc());
    EXPECT_FALSE(cfg->NewPeerConnection({}));
    // Closing released the socket at once.
    auto again = other->Open(first->port);
    ASSERT_TRUE(again) << again.err().Text();
    EXPECT_EQ(again->port, first->port);
    EXPECT_FALSE(other->Close());
}

TEST_F(BindTest, WaitingReceivesReturnClosedAfterClose) {
    auto o = b->Open(0);
    ASSERT_TRUE(o);
    std::vector<std::unique_ptr<Receiver>> waiting;
    for (auto &fn : o->fns)
        waiting.push_back(std::make_unique<Receiver>(fn, 64));
    ASSERT_TRUE(Eventually([&] { return b->Waiting() == o->fns.size(); }));
    EXPECT_FALSE(b->Close());
    for (auto &r : waiting) {
        r->Wait();
        ASSERT_FALSE(r->got);
        EXPECT_TRUE(base::Is(r->got.err(), wireguard::ErrNetClosed)) << r->got.err().Text();
    }
    // And a call after the close does not block.
    Receiver late(o->fns[0], 64);
    late.Wait();
    EXPECT_TRUE(base::Is(late.got.err(), wireguard::ErrNetClosed));
}

// The receive queue holds what arrives while the engine is busy elsewhere, as a socket's
// receive buffer does: packets sent while no receive call waits all arrive, in order.
TEST_F(BindTest, ReceiveKeepsInboundPacketsUntilTakenAndCutsToTheBuffer) {
    auto o = b->Open(0);
    ASSERT_TRUE(o);
    const config::Peer peer = peerWithKey();
    auto out = b->ParseEndpoint(peer.Endpoint());
    ASSERT_TRUE(out) << out.err().Text();
    auto outbound = b->Outbound(peer.Pubkey);
    ASSERT_TRUE(outbound);

    // An inbound session, as the signalling server hands it over.
    auto in = std::make_shared<whip::server::Session>(peerWithKey(), "sid-1");
    ASSERT_TRUE(Eventually([&] { return b->Server().Sessions().ParkedReceivers() == 1; }));
    ASSERT_TRUE(b->Server().Sessions().TrySend(std::shared_ptr<whip::Session>(in)));
    // Nobody receives while these arrive.
    constexpr int kInbound = 40;
    for (int i = 0; i < kInbound; ++i)
        ASSERT_FALSE(
            in->Messages().Send(base::Background(), whip::Bytes{4, std::uint8_t(i), 0, 0}));
    // An outbound packet too; the buffer is shorter than the packet.
    const whip::Bytes longer{9, 8, 7, 6, 5, 4, 3, 2};
    ASSERT_FALSE(outbound->Messages().Send(base::Background(), longer));

    std::vector<int> inbound;
    bool sawOutbound = false;
    for (int i = 0; i < kInbound + 1; ++i) {
        Receiver r(o->fns[0], 3);
        r.Wait();
        ASSERT_TRUE(r.got);
        ASSERT_EQ(*r.got, 1);
        if (r.ep == out.value()) {
            EXPECT_EQ(whip::Bytes(r.buf.begin(), r.buf.begin() + r.size),
                      whip::Bytes(longer.begin(), longer.begin() + 3));
            sawOutbound = true;
            continue;
        }
        EXPECT_EQ(r.size, 3u);
        EXPECT_EQ(r.ep->DstToBytes(), std::vector<std::uint8_t>({'s', 'i', 'd', '-', '1'}));
        inbound.push_back(r.buf[1]);
    }
    EXPECT_TRUE(sawOutbound);
    std::vector<int> want(kInbound);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(inbound, want);
    EXPECT_EQ(b->Dropped(), 0u);
}

TEST_F(BindTest, CloseEndsInboundSessionsAndClearsTheirTransports) {
    ASSERT_TRUE(b->Open(0));
    auto in = std::make_shared<BareSession>();
    ASSERT_TRUE(Eventually([&] { return b->Server().Sessions().ParkedReceivers() == 1; }));
    ASSERT_TRUE(b->Server().Sessions().TrySend(std::shared_ptr<whip::Session>(in)));
    // Its packets are being taken.
    ASSERT_TRUE(Eventually([&] { return in->msgs.ParkedReceivers() == 1; }));
    EXPECT_EQ(in->cleared, 0);
    EXPECT_FALSE(b->Close());
    EXPECT_EQ(in->cleared, 1);
    EXPECT_EQ(in->msgs.ParkedReceivers(), 0u);
    // A session offered while closed finds no taker.
    EXPECT_FALSE(b->Server().Sessions().TrySend(std::shared_ptr<whip::Session>(in)));
}

// A peer that connects again and again within one opening, each time over a signalling
// connection it never closes: each connect replaces the peer's session, and the replaced
// session's task ends with it, while the newest session still carries packets.
TEST_F(BindTest, ReplacedInboundSessionsLeaveNoTaskBehind) {
    using Id = wireguard::StaticIdentity;
    const Id self = Id::FromPrivate(crypto::GeneratePrivateKey());
    const Id caller = Id::FromPrivate(crypto::GeneratePrivateKey());
    config::Config rec;
    rec.Key = base::EncodeBase64(self.privateKey.span());
    config::Peer known;
    known.Pubkey = base::EncodeBase64(caller.publicKey);
    rec.Peer = std::vector<config::Peer>{known};
    cfg->SetRecord(rec);
    auto o = b->Open(0);
    ASSERT_TRUE(o) << o.err().Text();

    // Requests run on threads of their own; all of them have ended when join returns, also
    // when the test fails early.
    struct Requests {
        base::Context ctx;
        base::CancelFunc end;
        std::vector<std::thread> serving;
        void join() {
            for (auto &t : serving)
                t.join();
            serving.clear();
        }
        ~Requests() {
            end();
            join();
        }
    } requests;
    std::tie(requests.ctx, requests.end) = base::WithCancel(base::Background());

    // One connect: the initiation reaches the engine (this test) through the new session's
    // endpoint, and the engine's response reaches the caller behind the reply header. Yields
    // the caller's end of the connection.
    std::shared_ptr<whip::test::MemConn> live;
    auto connect = [&] {
        live = nullptr;
        auto [mine, theirs] = whip::test::MemPair();
        requests.serving.emplace_back(
            [this, ctx = requests.ctx, theirs = theirs] { b->Server().Serve(ctx, theirs); });
        Receiver engine(o->fns[0], 256);
        ASSERT_TRUE(Eventually(
            [&] { return b->Waiting() == 1 && b->Server().Sessions().ParkedReceivers() == 1; }));
        wireguard::Handshake hs(caller, self.publicKey);
        const auto init = hs.CreateInitiation(caller, 1, wireguard::Tai64n::Now())->Encode();
        ASSERT_FALSE(mine->Write(requests.ctx, whip::MessageType::Binary,
                                 {reinterpret_cast<const char *>(init.data()), init.size()}));
        engine.Wait();
        ASSERT_TRUE(engine.got);
        ASSERT_EQ(engine.size, init.size());
        const std::uint8_t response[] = {2, 0, 0, 0, 7};
        const std::span<const std::uint8_t> bufs[] = {response};
        ASSERT_FALSE(b->Send(bufs, engine.ep));
        auto reply = mine->Read(requests.ctx);
        ASSERT_TRUE(reply) << reply.err().Text();
        EXPECT_EQ(reply->data, std::string("\0\0\0\0\2\0\0\0\7", 9));
        live = mine;
    };

    // The baseline holds what lives for the process, made by a first connect and its end.
    connect();
    ASSERT_TRUE(live);
    (void)live->Close(whip::kCloseNormal, "");
    requests.join();
    const std::size_t threads = oxa::testing::Threads(), fds = oxa::testing::OpenDescriptors();

    constexpr int kConnects = 20;
    for (int i = 0; i < kConnects; ++i) {
        connect();
        ASSERT_TRUE(live) << "connect " << i;
    }
    // The newest session still hands its packets to the engine.
    Receiver engine(o->fns[0], 256);
    ASSERT_TRUE(Eventually([&] { return b->Waiting() == 1; }));
    const std::string data("\4\0\0\0packet", 10);
    ASSERT_FALSE(live->Write(requests.ctx, whip::MessageType::Binary, data));
    engine.Wait();
    ASSERT_TRUE(engine.got);
    EXPECT_EQ(std::string(engine.buf.begin(), engine.buf.begin() + engine.size), data);
    auto *ep = dynamic_cast<bind::WebrtcEndpoint *>(engine.ep.get());
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->Sess(), b->Server().Lookup(known.Pubkey));

    // Once its connection ends too, every connect's tasks are gone while the bind is open.
    (void)live->Close(whip::kCloseNormal, "");
    requests.join();
    EXPECT_TRUE(oxa::testing::ReturnsTo(fds, threads))
        << oxa::testing::Threads() << " threads, " << threads << " before " << kConnects
        << " connects";
}

TEST_F(BindTest, ParseEndpointReplacesAndCloseResetsOutbounds) {
    const config::Peer peer = peerWithKey();
    EXPECT_FALSE(b->ParseEndpoint("::not a url"));
    EXPECT_FALSE(b->Outbound(peer.Pubkey));

    auto first = b->ParseEndpoint(peer.Endpoint());
    ASSERT_TRUE(first);
    auto firstEp = b->Outbound(peer.Pubkey);
    ASSERT_EQ(wireguard::EndpointPtr(firstEp), first.value());
    // Its forwarding task waits on the session's packets.
    ASSERT_TRUE(Eventually([&] { return firstEp->Messages().ParkedReceivers() == 1; }));

    auto second = b->ParseEndpoint(peer.Endpoint());
    ASSERT_TRUE(second);
    auto secondEp = b->Outbound(peer.Pubkey);
    EXPECT_EQ(wireguard::EndpointPtr(secondEp), second.value());
    EXPECT_NE(secondEp, firstEp);
    // The replaced endpoint's forwarding ended; the new one's runs.
    EXPECT_TRUE(Eventually([&] { return firstEp->Messages().ParkedReceivers() == 0; }));
    EXPECT_TRUE(Eventually([&] { return secondEp->Messages().ParkedReceivers() == 1; }));

    EXPECT_FALSE(b->Close());
    EXPECT_FALSE(b->Outbound(peer.Pubkey));
    EXPECT_TRUE(Eventually([&] { return secondEp->Messages().ParkedReceivers() == 0; }));
}

TEST_F(BindTest, ThreadsAndDescriptorsReturnAfterOpenCloseCycles) {
    const config::Peer peer = peerWithKey();
    auto cycle = [&] {
        auto o = b->Open(0);
        ASSERT_TRUE(o) << o.err().Text();
        ASSERT_TRUE(b->ParseEndpoint(peer.Endpoint()));
        ASSERT_TRUE(cfg->NewPeerConnection({})); // a connection made, then closed by Close
        Receiver r(o->fns[0], 16);
        EXPECT_FALSE(b->Close());
        r.Wait();
    };
    cycle(); // process-wide objects made once are in the baseline
    const std::size_t threads = oxa::testing::Threads(), fds = oxa::testing::OpenDescriptors();
    for (int i = 0; i < 5; ++i)
        cycle();
    // At most: tasks of earlier tests may still be ending when the baseline is taken.
    EXPECT_TRUE(Eventually([&] { return oxa::testing::Threads() <= threads; }))
        << oxa::testing::Threads() << " threads, " << threads << " before";
    EXPECT_TRUE(Eventually([&] { return oxa::testing::OpenDescriptors() <= fds; }))
        << oxa::testing::OpenDescriptors() << " descriptors, " << fds << " before";
}

// ---- endpoints ----

// A peer connection that only reports a selected pair.
class PairOnly final : public webrtc::PeerConnection {
  public:
    explicit PairOnly(std::optional<webrtc::CandidateAddress> r) : remote_(std::move(r)) {}
    base::Result<std::shared_ptr<webrtc::DataChannel>>
    CreateDataChannel(std::string_view, const webrtc::DataChannelInit &) override {
        return base::Error::New("unused");
    }
    void OnDataChannel(std::function<void(std::shared_ptr<webrtc::DataChannel>)>) override {}
    void OnICECandidate(std::function<void(std::optional<webrtc::ICECandidate>)>) override {}
    void OnConnectionStateChange(std::function<void(webrtc::PeerConnectionState)>) override {}
    base::Result<webrtc::SessionDescription> CreateOffer() override {
        return base::Error::New("unused");
    }
    base::Result<webrtc::SessionDescription> CreateAnswer() override {
        return base::Error::New("unused");
    }
    base::Error SetLocalDescription(const webrtc::SessionDescription &) override { return {}; }
    base::Error SetRemoteDescription(const webrtc::SessionDescription &) override { return {}; }
    base::Error AddICECandidate(const webrtc::ICECandidateInit &) override { return {}; }
    webrtc::PeerConnectionState ConnectionState() const override {
        return webrtc::PeerConnectionState::Connected;
    }
    std::optional<webrtc::CandidateAddress> SelectedRemote() const override { return remote_; }
    void Close() override {}

  private:
    std::optional<webrtc::CandidateAddress> remote_;
};

TEST(Endpoint, DstToStringShowsTheSelectedRemoteOrTheStatusPlaceholder) {
    using CA = webrtc::CandidateAddress;
    struct Case {
        std::optional<std::optional<CA>> pc; // none: no peer connection
        std::uint16_t status;
        std::string want;
    } cases[] = {
        {std::nullopt, 0, "127.0.0.1:1"},
        {std::nullopt, 0x214, "127.0.0.1:533"},
        {std::optional<CA>{}, 0x111, "127.0.0.1:274"}, // no pair selected yet
        {CA{"2001:db8::1", 3478}, 0x224, "[2001:db8::1]:3478"},
        {CA{"192.0.2.7", 50000}, 0x224, "192.0.2.7:50000"},
        {CA{"redacted-ip.invalid", 9}, 0x224, "255.255.255.255:9"},
    };
    for (const Case &c : cases) {
        auto s = std::make_shared<BareSession>();
        if (c.pc)
            s->pc = std::make_shared<PairOnly>(*c.pc);
        s->status = whip::Status(c.status);
        auto ep = bind::NewEndpoint(s);
        EXPECT_EQ(ep->DstToString(), c.want) << c.want;
        // The NAT wrapper shows the same.
        EXPECT_EQ(bind::NATEndpoint(ep, {}).DstToString(), c.want);
    }
}

TEST(Endpoint, SidesAddressesAndForeignEndpoints) {
    auto cfg = std::make_shared<TestConfig>();
    const config::Peer peer = peerWithKey();
    auto client = bind::NewEndpoint(whip::client::Client(cfg).NewSession(peer));
    auto server = bind::NewEndpoint(std::make_shared<whip::server::Session>(peer, "sid-7"));
    // The side is the session's own word, whatever its kind.
    auto bare = std::make_shared<BareSession>();
    bare->side = whip::Side::Client;
    auto other = bind::NewEndpoint(bare);
    auto nat = [](bind::WebrtcEndpointPtr ep) {
        return std::make_shared<bind::NATEndpoint>(std::move(ep), bind::NATAddrs{});
    };
    struct Case {
        bind::WebrtcEndpointPtr ep;
        whip::Side side;
        std::string src, id;
    } cases[] = {
        {client, whip::Side::Client, "127.0.0.1:1", peer.Endpoint()},
        {server, whip::Side::Server, "127.0.0.1:65535", "sid-7"},
        {other, whip::Side::Client, "127.0.0.1:1", "bare"},
        // The NAT wrapper is its endpoint in all of these.
        {nat(client), whip::Side::Client, "127.0.0.1:1", peer.Endpoint()},
        {nat(server), whip::Side::Server, "127.0.0.1:65535", "sid-7"},
        {nat(other), whip::Side::Client, "127.0.0.1:1", "bare"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.ep->Side(), c.side) << c.src << " " << c.id;
        EXPECT_EQ(c.ep->SrcToString(), c.src) << c.id;
        EXPECT_EQ(c.ep->ID(), c.id);
        EXPECT_EQ(c.ep->DstToBytes(), std::vector<std::uint8_t>(c.id.begin(), c.id.end()));
        EXPECT_FALSE(c.ep->DstIP().Valid());
    }
    bare->side = whip::Side::Server;
    EXPECT_EQ(other->SrcToString(), "127.0.0.1:65535");
    other->ClearSrc();
    nat(other)->ClearSrc();
    EXPECT_EQ(bare->cleared, 2);

    auto b = bind::Bind::New(cfg);
    for (std::uint32_t mark : {0u, 1u, 0xffffffffu})
        EXPECT_FALSE(b->SetMark(mark));
    // An endpoint the bind did not make cannot be sent to.
    class Foreign final : public wireguard::Endpoint {
        void ClearSrc() override {}
        std::string SrcToString() const override { return ""; }
        std::string DstToString() const override { return ""; }
        std::vector<std::uint8_t> DstToBytes() const override { return {}; }
        wireguard::IPAddr DstIP() const override { return {}; }
        wireguard::IPAddr SrcIP() const override { return {}; }
    };
    const std::uint8_t pkt[] = {4, 0, 0, 0};
    const std::span<const std::uint8_t> bufs[] = {pkt};
    EXPECT_TRUE(base::Is(b->Send(bufs, std::make_shared<Foreign>()), bind::ErrEndpointImpl));
    EXPECT_EQ(bind::ErrEndpointImpl.Text(), "endpoint is not ravtel.Endpoint");
    // An unconnected client session refuses a data packet with the closed-connection error.
    EXPECT_TRUE(base::Is(b->Send(bufs, client), wireguard::ErrNetClosed));
}

TEST(Endpoint, NATWrapsOnlyPeersWithAnIPv4AddressUnderANATPrefix) {
    auto cfg = std::make_shared<TestConfig>();
    auto make = [](std::vector<std::string> allow) {
        config::Peer p = peerWithKey();
        p.Allow = std::move(allow);
        return bind::NewEndpoint(std::make_shared<whip::server::Session>(p, "s"));
    };
    const std::vector<std::string> nat = {"100.64.0.1/10", "fdd9:f800::1/24"};
    struct Case {
        std::vector<std::string> nat, allow;
        bool wrapped;
    } cases[] = {
        {{}, {"100.64.0.9/32"}, false},
        {nat, {"100.64.0.9/32", "fdd9:f800::9/128"}, true},
        {nat, {"fdd9:f800::9/128"}, false},
        {nat, {"10.1.0.0/16"}, false},
    };
    for (const Case &c : cases) {
        cfg->SetNAT(c.nat);
        auto ep = make(c.allow);
        auto got = bind::NAT(ep, *cfg);
        EXPECT_EQ(got != ep, c.wrapped);
        EXPECT_EQ(got->AsNAT() != nullptr, c.wrapped);
        if (c.wrapped) {
            auto *n = dynamic_cast<bind::NATEndpoint *>(got.get());
            ASSERT_TRUE(n);
            EXPECT_EQ(n->Inner(), ep);
            EXPECT_EQ(*n->Addrs().src4, (std::array<std::uint8_t, 4>{100, 64, 0, 9}));
            EXPECT_EQ(*n->Addrs().dst4, (std::array<std::uint8_t, 4>{100, 64, 0, 1}));
            EXPECT_EQ(got->SrcToString(), "127.0.0.1:65535");
        }
    }
    // No peer: nothing to translate for.
    cfg->SetNAT(nat);
    auto bare = bind::NewEndpoint(std::make_shared<BareSession>());
    EXPECT_EQ(bind::NAT(bare, *cfg), bare);
}

} // namespace
