// A client session of one node reaches the signalling server of another over a real HTTP
// server and WebSocket on 127.0.0.1, with the in-process WebRTC stand-in.
#include "support/resources.h"
#include "whip/server/server.h"

#include "base/b64.h"
#include "config/peer_ident.h"
#include "httpx/server.h"
#include "httpx/tcp_listener.h"
#include "webrtc/fake/fake.h"
#include "websocket/dial.h"
#include "websocket/status.h"
#include "whip/client/client.h"
#include "wireguard/conn.h"
#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <future>
#include <thread>

using namespace oxa;
using namespace std::chrono_literals;

namespace {

// Polls a condition that an event on another thread makes true, letting the stack's
// callbacks run in between; false when it stays false for 10 s.
template <class F> bool eventually(F f) {
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end;) {
        webrtc::fake::Settle();
        if (f())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return f();
}

// Waits until the session's status word satisfies pred: every change of the word is an
// event that wakes the wait.
template <class P> void awaitStatus(const whip::SessionState &st, P pred) {
    for (std::uint32_t w = st.status.load(); !pred(w); w = st.status.load())
        st.status.wait(w);
}

struct ServerConfig : whip::server::Config {
    webrtc::fake::Api &api;
    config::Config cfg;
    explicit ServerConfig(webrtc::fake::Api &a) : api(a) {}
    std::vector<config::ICEServer> GetICEs(const config::Peer *) const override { return {}; }
    base::Result<std::shared_ptr<webrtc::PeerConnection>>
    NewPeerConnection(const webrtc::Configuration &c) override {
        return api.NewPeerConnection(c);
    }
    std::optional<config::Peer> GetPeer(std::span<const std::uint8_t> m) const override {
        return config::GetPeer(cfg, m);
    }
};

struct ClientConfig : whip::client::Config {
    webrtc::fake::Api &api;
    explicit ClientConfig(webrtc::fake::Api &a) : api(a) {}
    std::vector<config::ICEServer> GetICEs(const config::Peer *) const override { return {}; }
    base::Result<std::shared_ptr<webrtc::PeerConnection>>
    NewPeerConnection(const webrtc::Configuration &c) override {
        return api.NewPeerConnection(c);
    }
};

using Id = wireguard::StaticIdentity;

class Exchange : public ::testing::Test {
  protected:
    void SetUp() override {
        srvCfg = std::make_shared<ServerConfig>(api);
        srvCfg->cfg.Key = base::EncodeBase64(srvId.privateKey.span());
        config::Peer known;
        known.Name = "client";
        known.Pubkey = base::EncodeBase64(cliId.publicKey);
        srvCfg->cfg.Peer = std::vector<config::Peer>{known};
        server = std::make_unique<whip::server::Server>(srvCfg);
        std::tie(requests, cancelRequests) = base::WithCancel(base::Background());
        listener = std::move(httpx::TcpListener::Listen("127.0.0.1", 0)).value();
        http = std::make_unique<httpx::Server<httpx::TcpListener::Socket>>(httpx::Router{});
        http->OnUpgrade([this](std::shared_ptr<httpx::TcpListener::Socket> s, auto req, auto) {
            if (silent.load()) {
                // Accepts and never replies: the WebSocket goes to the test.
                if (auto ws = websocket::Accept(req, std::move(*s), {{"oxa-vpn"}, {"*"}}))
                    (void)parked.Send(base::Background(), *ws);
                return;
            }
            server->ServeHTTP(requests, req, std::move(*s));
            served.fetch_add(1);
            served.notify_all();
        });
        serving = std::thread([this] { (void)http->Serve(*listener); });
    }
    void TearDown() override {
        // An answer whose caller went away before the connection came up waits for the
        // connection to fail, which the fake stack never does on its own (the real one does
        // when ICE times out): the connections end here, as a stopping stack's do.
        for (auto &pc : api.Made())
            pc->Close();
        listener->Close();
        serving.join();
        http->Close();
    }

    std::string url() const { return fmt::format("ws://127.0.0.1:{}/s", listener->Port()); }
    std::shared_ptr<whip::client::Session> clientSession(const Id &to) {
        config::Peer p;
        p.Pubkey = base::EncodeBase64(to.publicKey);
        p.WHIP = std::vector<std::string>{url()};
        return whip::client::Client(std::make_shared<ClientConfig>(api)).NewSession(p);
    }
    std::vector<std::uint8_t> initiation(const Id &from) const {
        wireguard::Handshake hs(from, srvId.publicKey);
        auto b = hs.CreateInitiation(from, 1, wireguard::Tai64n::Now())->Encode();
        return {b.begin(), b.end()};
    }

    // Waits until more than `than` requests have ended.
    void awaitServed(int than) {
        for (int n = served.load(); n <= than; n = served.load())
            served.wait(n);
    }

    // A caller's own WebSocket, kept open, through the server's reply; with the session the
    // bind took, which answered the initiation.
    struct Caller {
        std::shared_ptr<websocket::Conn> ws;
        std::shared_ptr<whip::Session> session;
    };
    // Plays the bind for one request: takes its session, reads the initiation, answers it.
    std::thread answerOne(std::shared_ptr<whip::Session> *keep = nullptr) {
        return std::thread([this, keep] {
            auto s = server->Sessions().Recv(base::Background());
            ASSERT_TRUE(s.ok());
            (void)(*s)->Messages().Recv(base::Background());
            const std::uint8_t resp[] = {2, 7};
            EXPECT_FALSE((*s)->Send(resp));
            if (keep)
                *keep = *s;
        });
    }
    Caller call(const Id &from) {
        Caller c;
        std::thread bind = answerOne(&c.session);
        EXPECT_TRUE(eventually([&] { return server->Sessions().ParkedReceivers() == 1; }));
        websocket::DialOptions o;
        o.subprotocols = {"oxa-vpn", "peer"};
        auto ws = websocket::Dial(base::Background(), url(), o);
        EXPECT_TRUE(ws.ok());
        if (ws.ok()) {
            const auto init = initiation(from);
            EXPECT_FALSE((*ws)->Write(base::Background(), websocket::MessageType::Binary,
                                      {reinterpret_cast<const char *>(init.data()), init.size()}));
            auto reply = (*ws)->Read(base::Background());
            EXPECT_TRUE(reply.ok());
            c.ws = *ws;
        }
        bind.join();
        return c;
    }

    // Runs one exchange to open data channels on both sides and passes a packet each way.
    void fullExchange() {
        const int before = served.load();
        auto cs = clientSession(srvId);
        const auto init = initiation(cliId);
        const std::vector<std::uint8_t> response{2, 9, 9, 9};
        std::shared_ptr<whip::Session> ss;
        std::thread bind([&] {
            auto s = server->Sessions().Recv(base::Background());
            ASSERT_TRUE(s.ok());
            ss = *s;
            EXPECT_EQ(*ss->Messages().Recv(base::Background()), init);
            EXPECT_FALSE(ss->Send(response));
        });
        ASSERT_TRUE(eventually([&] { return server->Sessions().ParkedReceivers() == 1; }));
        std::thread engine([&] {
            auto got = cs->Messages().Recv(base::Background());
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(*got, whip::Bytes(response.begin() + 0, response.end()));
        });
        base::Error sent = cs->Send(init);
        EXPECT_FALSE(sent) << sent.Text();
        bind.join();
        engine.join();
        ASSERT_TRUE(ss);
        EXPECT_EQ(ss->Peer()->Name, "client");
        auto &srvState = *dynamic_cast<whip::server::Session &>(*ss).State();
        const auto dcOpen = [](std::uint32_t w) {
            return (w & 0xF00) == whip::StatusDCOpen.Word();
        };
        awaitStatus(*cs->State(), dcOpen);
        awaitStatus(srvState, dcOpen);
        // The WebSocket phase ends on both sides once the channels are open.
        const auto signalClosed = [](std::uint32_t w) {
            return (w & 0xF) == whip::StatusSignalClosed.Word();
        };
        awaitStatus(*cs->State(), signalClosed);
        awaitStatus(srvState, signalClosed);
        // The request has ended, but the session's channel still carries packets.
        awaitServed(before);
        EXPECT_FALSE(ss->Done().Done());
        const std::vector<std::uint8_t> ping{4, 1, 2, 3}, pong{4, 3, 2, 1};
        std::thread rx([&] { EXPECT_EQ(*ss->Messages().Recv(base::Background()), ping); });
        EXPECT_FALSE(cs->Send(ping));
        rx.join();
        std::thread rx2([&] { EXPECT_EQ(*cs->Messages().Recv(base::Background()), pong); });
        EXPECT_FALSE(ss->Send(pong));
        rx2.join();
        // The caller's side closes the channel: nothing can reach the session any more.
        cs->ClearSrc();
        EXPECT_TRUE(ss->Done().WaitFor(10s));
        ss->ClearSrc();
        ASSERT_TRUE(eventually([&] { return !ss->PeerConnection() && !cs->PeerConnection(); }));
    }

    webrtc::fake::Api api;
    Id srvId = Id::FromPrivate(crypto::GeneratePrivateKey());
    Id cliId = Id::FromPrivate(crypto::GeneratePrivateKey());
    std::shared_ptr<ServerConfig> srvCfg;
    std::unique_ptr<whip::server::Server> server;
    base::Context requests;
    base::CancelFunc cancelRequests;
    std::unique_ptr<httpx::TcpListener> listener;
    std::unique_ptr<httpx::Server<httpx::TcpListener::Socket>> http;
    std::thread serving;
    std::atomic<int> served{0};      // requests ended
    std::atomic<bool> silent{false}; // upgrades are accepted and parked, never served
    base::Chan<std::shared_ptr<websocket::Conn>> parked{4};
};

} // namespace

TEST_F(Exchange, ClientReachesServerAndBothOpenTheDataChannel) {
    fullExchange();
}

// Each refusal as the client session sees it: the failed connect carries the close status.
TEST_F(Exchange, RefusalsReachTheClient) {
    const Id stranger = Id::FromPrivate(crypto::GeneratePrivateKey());
    struct Case {
        const char *name;
        const Id *from;
        bool reject;
        // 0: none; 1: takes the session and never answers; 2: and cancels the request;
        // 3: and stops taking sessions, as a device going down does
        int bind;
        int code;
        std::string reason;
        bool busy = false; // the bind is open, but takes the session only once it waits
    } cases[] = {
        {"unknown peer refused", &stranger, true, 0, 4400, ""},
        {"device down", &cliId, false, 0, 4503, "wg device is not up"},
        {"request cancelled", &cliId, false, 2, 4499, "Client closed Request"},
        {"no response", &stranger, false, 1, 4406, "WireGuard reject you"},
        {"bind busy, not down", &cliId, false, 2, 4499, "Client closed Request", true},
        {"bind went down after taking it", &cliId, false, 3, 4503, "wg device is not up", true},
    };
    for (const Case &c : cases) {
        server->RejectNilPeer = c.reject;
        server->SetTaking(c.busy);
        std::thread bind;
        std::shared_ptr<whip::Session> taken;
        if (c.bind)
            bind = std::thread([&] {
                if (c.busy && !eventually([&] { return server->Sessions().ParkedSenders() == 1; }))
                    return;
                auto s = server->Sessions().Recv(base::Background());
                if (s.ok())
                    taken = *s;
                if (s.ok() && c.bind == 2)
                    cancelRequests();
                if (s.ok() && c.bind == 3)
                    server->SetTaking(false);
            });
        if (c.bind && !c.busy) {
            ASSERT_TRUE(eventually([&] { return server->Sessions().ParkedReceivers() == 1; }));
        }
        auto cs = clientSession(srvId);
        base::Error err = cs->Connect(initiation(*c.from));
        auto st = websocket::CloseStatusOf(err);
        ASSERT_TRUE(st) << c.name << ": " << err.Text();
        EXPECT_EQ(st->code, c.code) << c.name;
        EXPECT_EQ(st->reason, c.reason) << c.name;
        EXPECT_EQ(cs->Status(), whip::StatusSignalHandshake) << c.name;
        if (bind.joinable())
            bind.join();
        // A refused request never opened a channel: its session is over with it, whether
        // the table keeps the entry (a configured peer) or not.
        if (c.bind) {
            ASSERT_TRUE(taken) << c.name;
            EXPECT_TRUE(taken->Done().WaitFor(10s)) << c.name;
        }
        if (c.bind == 2)
            std::tie(requests, cancelRequests) = base::WithCancel(base::Background());
    }
    // The configured peer keeps its entry; the unknown caller's leaves with its request.
    EXPECT_TRUE(eventually([&] { return server->SessionCount() == 1; })) << server->SessionCount();
}

// The server's node stops after its reply, before any channel opens: the caller's session
// carries nothing any more, and says so, as when an open channel closes.
TEST_F(Exchange, AnExchangeEndingWithoutAChannelLosesTheTransport) {
    std::thread bind = answerOne();
    ASSERT_TRUE(eventually([&] { return server->Sessions().ParkedReceivers() == 1; }));
    auto cs = clientSession(srvId);
    ASSERT_FALSE(cs->Connect(initiation(cliId)));
    bind.join();
    cancelRequests();
    auto [wait, stop] = base::WithTimeout(base::Background(), 10s);
    EXPECT_TRUE(cs->State()->lost.Recv(wait).ok());
    stop();
    std::tie(requests, cancelRequests) = base::WithCancel(base::Background());
}

// Places per source address: a stranger's request holds one to its end, a configured
// peer's gives it back once known; past the share a caller is answered 429 before any
// upgrade (and before the X25519 that would identify it).
TEST_F(Exchange, AStrangerHoldsItsPlaceAConfiguredPeerGivesItBack) {
    server = std::make_unique<whip::server::Server>(srvCfg,
                                                    whip::server::AdmissionLimits{.perSource = 1});
    const Id stranger = Id::FromPrivate(crypto::GeneratePrivateKey());
    std::vector<std::shared_ptr<whip::Session>> taken;
    std::thread bind([&] { // takes two sessions and never answers
        for (int i = 0; i < 2; ++i)
            if (auto s = server->Sessions().Recv(base::Background()); s.ok())
                taken.push_back(*s);
    });
    ASSERT_TRUE(eventually([&] { return server->Sessions().ParkedReceivers() == 1; }));
    websocket::DialOptions o;
    o.subprotocols = {"oxa-vpn", "peer"};
    auto dialAndSend = [&](const Id &from) -> base::Result<std::shared_ptr<websocket::Conn>> {
        auto ws = websocket::Dial(base::Background(), url(), o);
        if (!ws)
            return ws.err();
        const auto init = initiation(from);
        if (auto err = (*ws)->Write(base::Background(), websocket::MessageType::Binary,
                                    {reinterpret_cast<const char *>(init.data()), init.size()}))
            return err;
        return *ws;
    };
    auto peer = dialAndSend(cliId);
    ASSERT_TRUE(peer.ok()) << peer.err().Text();
    // Its session enters the table once the caller is known, its place given back by then.
    ASSERT_TRUE(eventually([&] { return server->SessionCount() == 1; }));
    EXPECT_EQ(server->Unidentified(), 0u);
    auto first = dialAndSend(stranger);
    ASSERT_TRUE(first.ok()) << first.err().Text();
    bind.join();
    EXPECT_EQ(server->Unidentified(), 1u);
    auto second = websocket::Dial(base::Background(), url(), o);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.err().Text(), "websocket dial: expected handshake response status code 101 "
                                   "but got 429");
    // The stranger leaves: its place is free again.
    (void)(*first)->Close(1000, "");
    ASSERT_TRUE(eventually([&] { return server->Unidentified() == 0; }));
    EXPECT_TRUE(dialAndSend(stranger).ok());
    (void)(*peer)->Close(1000, "");
}

// A peer that calls again, its first WebSocket still open: the newer session takes the
// table's entry and the first one ends, while the newer one still delivers its packets
// until its own request ends.
TEST_F(Exchange, ReplacedSessionEndsAndTheNewestLivesOn) {
    Caller first = call(cliId);
    ASSERT_TRUE(first.ws && first.session);
    EXPECT_FALSE(first.session->Done().Done());
    // The first caller reads on, so it sees (and answers) the server's close.
    std::thread reading([&] {
        base::Result<websocket::Message> m = base::Error::New("none");
        while ((m = first.ws->Read(base::Background())).ok())
            ;
        auto st = first.ws->PeerClose();
        ASSERT_TRUE(st) << m.err().Text();
        EXPECT_EQ(st->code, 1000);
        EXPECT_EQ(st->reason, "clear src");
    });
    Caller second = call(cliId);
    reading.join();
    ASSERT_TRUE(second.ws && second.session);
    EXPECT_TRUE(first.session->Done().WaitFor(10s));
    EXPECT_EQ(server->Lookup(base::EncodeBase64(cliId.publicKey)), second.session);

    const std::string packet("\4\0\0\0data", 8);
    std::thread rx([&] {
        auto got = second.session->Messages().Recv(base::Background());
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(std::string(got->begin(), got->end()), packet);
    });
    EXPECT_FALSE(second.ws->Write(base::Background(), websocket::MessageType::Binary, packet));
    rx.join();
    EXPECT_FALSE(second.session->Done().Done());
    (void)second.ws->Close(1000, "");
    EXPECT_TRUE(second.session->Done().WaitFor(10s));
}

// A session replaced while its request still waits for the engine: that request goes on
// to open a channel, but the session is over once the request ends; the newest lives on.
TEST_F(Exchange, SessionReplacedMidRequestEndsWithItsRequest) {
    auto cs = clientSession(srvId);
    base::Chan<bool> took, answer;
    std::shared_ptr<whip::Session> first;
    std::thread bind([&] {
        auto s = server->Sessions().Recv(base::Background());
        ASSERT_TRUE(s.ok());
        first = *s;
        (void)first->Messages().Recv(base::Background());
        (void)took.Send(base::Background(), true);
        (void)answer.Recv(base::Background());
        const std::uint8_t resp[] = {2, 7};
        EXPECT_FALSE(first->Send(resp));
    });
    ASSERT_TRUE(eventually([&] { return server->Sessions().ParkedReceivers() == 1; }));
    std::thread caller([&] {
        std::thread engine([&] { (void)cs->Messages().Recv(base::Background()); });
        EXPECT_FALSE(cs->Send(initiation(cliId)));
        engine.join();
    });
    ASSERT_TRUE(took.Recv(base::Background()).ok());
    Caller second = call(cliId);
    ASSERT_TRUE(second.ws && second.session);
    (void)answer.Send(base::Background(), true);
    bind.join();
    caller.join();
    // The caller's first session goes on to a channel.
    awaitStatus(*cs->State(),
                [](std::uint32_t w) { return (w & 0xF00) >= whip::StatusDCOpen.Word(); });
    EXPECT_TRUE(first->Done().WaitFor(10s)) << std::hex << first->Status().Word();
    EXPECT_FALSE(second.session->Done().Done());
    EXPECT_EQ(server->Lookup(base::EncodeBase64(cliId.publicKey)), second.session);
    cs->ClearSrc();
    (void)second.ws->Close(1000, "");
    EXPECT_TRUE(second.session->Done().WaitFor(10s));
}

// The engine replaced the endpoint while its handshake was out: nobody reads the client
// session's packets any more, and the sending thread gets its call back once the response
// has waited its bound.
TEST_F(Exchange, AResponseNobodyTakesDoesNotHoldTheSender) {
    auto cs = clientSession(srvId);
    std::thread bind = answerOne();
    ASSERT_TRUE(eventually([&] { return server->Sessions().ParkedReceivers() == 1; }));
    auto returned = std::make_shared<std::promise<void>>();
    auto back = returned->get_future();
    std::thread engine([cs, returned, init = initiation(cliId)] {
        (void)cs->Connect(init);
        returned->set_value();
    });
    bind.join();
    const bool done =
        back.wait_for(whip::client::kResponseDelivery + 10s) == std::future_status::ready;
    EXPECT_TRUE(done) << "the sender still waits for a reader that will never come";
    if (done)
        engine.join();
    else
        engine.detach(); // it holds only shared state
    cs->ClearSrc();
}

// A text after the reply that is not an envelope ends the server's reader, and its close
// status reaches the client.
TEST_F(Exchange, BadEnvelopeEndsTheWebSocket) {
    websocket::DialOptions o;
    o.subprotocols = {"oxa-vpn", "peer"};
    {
        std::thread bind = answerOne();
        ASSERT_TRUE(eventually([&] { return server->Sessions().ParkedReceivers() == 1; }));
        auto ws = websocket::Dial(base::Background(), url(), o);
        ASSERT_TRUE(ws.ok());
        const auto init = initiation(cliId);
        ASSERT_FALSE((*ws)->Write(base::Background(), websocket::MessageType::Binary,
                                  {reinterpret_cast<const char *>(init.data()), init.size()}));
        auto reply = (*ws)->Read(base::Background());
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply->data, std::string("\0\0\0\0\2\7", 6));
        bind.join();
        ASSERT_FALSE((*ws)->Write(base::Background(), websocket::MessageType::Text, "not json"));
        auto end = (*ws)->Read(base::Background());
        auto st = websocket::CloseStatusOf(end.err());
        ASSERT_TRUE(st) << end.err().Text();
        EXPECT_EQ(st->code, 1007);
        EXPECT_EQ(st->reason, "failed to unmarshal JSON");
    }
}

// A first message beyond the read limit ends the request with 1009, and the client reads
// that status even while the rest of its message is still arriving at the server.
TEST_F(Exchange, OversizedFirstMessageIsRefusedWith1009) {
    websocket::DialOptions o;
    o.subprotocols = {"oxa-vpn", "peer"};
    for (std::size_t size : {websocket::kReadLimit + 1, std::size_t(1) << 20}) {
        auto ws = websocket::Dial(base::Background(), url(), o);
        ASSERT_TRUE(ws.ok());
        // The server reads the rest of the message while it closes: the write completes.
        base::Error wrote =
            (*ws)->Write(base::Background(), websocket::MessageType::Binary, std::string(size, 1));
        EXPECT_FALSE(wrote) << size << ": " << wrote.Text();
        auto end = (*ws)->Read(base::Background());
        auto st = websocket::CloseStatusOf(end.err());
        ASSERT_TRUE(st) << size << ": " << end.err().Text();
        EXPECT_EQ(st->code, websocket::kStatusMessageTooBig) << size;
    }
}

TEST_F(Exchange, ThreadsAndDescriptorsReturnAfterManyExchanges) {
    fullExchange(); // warms up the pools that live for the process
    ASSERT_TRUE(eventually([] { return base::RunningTasks() == 0; }));
    const std::size_t fds = oxa::testing::OpenDescriptors(), threads = oxa::testing::Threads();
    for (int i = 0; i < 50; ++i)
        fullExchange();
    EXPECT_TRUE(eventually([&] {
        return oxa::testing::OpenDescriptors() <= fds && oxa::testing::Threads() <= threads;
    })) << "fds "
        << oxa::testing::OpenDescriptors() << "/" << fds << " threads " << oxa::testing::Threads()
        << "/" << threads;
}

// Failed dials move on through the signalling URLs and wrap; an empty list and a packet
// other than an initiation never dial.
TEST_F(Exchange, ClientRotatesOverUnreachableURLs) {
    config::Peer p;
    p.Pubkey = base::EncodeBase64(srvId.publicKey);
    whip::client::Client client(std::make_shared<ClientConfig>(api));
    auto none = client.NewSession(p);
    EXPECT_TRUE(none->Send(initiation(cliId)) == whip::client::ErrWhipEmpty);
    EXPECT_EQ(none->Status(), whip::Status{});

    p.WHIP =
        std::vector<std::string>{"ws://127.0.0.1:1/a", "ws://127.0.0.1:1/b", "not a url at all"};
    auto s = client.NewSession(p);
    const std::uint8_t transport[] = {4, 0, 0, 0};
    EXPECT_TRUE(s->Send(transport) == wireguard::ErrNetClosed);
    EXPECT_EQ(s->Status(), whip::Status{}) << "nothing dialled";
    for (std::int64_t want : {1, 2, 0, 1}) {
        EXPECT_TRUE(s->Connect(initiation(cliId)));
        EXPECT_EQ(s->Tried(), want);
        EXPECT_EQ(s->Status(), whip::StatusSignalStarted);
    }
}

// The engine's send of an initiation returns while the peer's signalling server withholds
// its reply; the exchange completes once the reply comes, and an initiation resent in the
// meantime rides the same WebSocket instead of starting a second exchange.
TEST_F(Exchange, InitiationReturnsWhileTheServerWithholdsItsReply) {
    auto cs = clientSession(srvId);
    const auto first = initiation(cliId), resent = initiation(cliId);
    const std::vector<std::uint8_t> response{2, 5, 5, 5};
    base::Chan<bool> took, reply;
    std::vector<std::uint8_t> afterReply;
    std::thread bind([&] {
        auto s = server->Sessions().Recv(base::Background());
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(*(*s)->Messages().Recv(base::Background()), first);
        (void)took.Send(base::Background(), true);
        (void)reply.Recv(base::Background());
        EXPECT_FALSE((*s)->Send(response));
        auto [bounded, stop] = base::WithTimeout(base::Background(), 10s);
        if (auto m = (*s)->Messages().Recv(bounded))
            afterReply = *m;
    });
    ASSERT_TRUE(eventually([&] { return server->Sessions().ParkedReceivers() == 1; }));
    auto returned = std::make_shared<std::promise<base::Error>>();
    auto back = returned->get_future();
    std::thread engine([cs, returned, first] { returned->set_value(cs->Send(first)); });
    // The server itself gives up after its own 5 s: a send that waited for it fails.
    const base::Error sent = back.wait_for(10s) == std::future_status::ready
                                 ? back.get()
                                 : base::Error::New("still waiting");
    EXPECT_FALSE(sent) << "the send waited for the signalling server's reply: " << sent.Text();
    ASSERT_TRUE(took.Recv(base::Background()).ok());
    if (!sent) {
        EXPECT_FALSE(cs->Send(resent)) << "a resent initiation while the reply is awaited";
    }
    (void)reply.Send(base::Background(), true);
    engine.join();
    if (sent) {
        bind.join();
        return; // no response will come
    }
    auto got = cs->Messages().Recv(base::Background());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, response);
    bind.join();
    EXPECT_EQ(afterReply, resent);
    cs->ClearSrc();
}

// A server that accepts and never replies: ClearSrc (which the engine runs before it resends
// an initiation) abandons the connect and drops its WebSocket, and the next initiation dials
// afresh.
TEST_F(Exchange, ClearSrcAbandonsAConnectWhoseServerIsSilent) {
    silent = true;
    auto cs = clientSession(srvId);
    const auto init = initiation(cliId);
    auto returned = std::make_shared<std::promise<void>>();
    auto back = returned->get_future();
    std::thread engine([cs, returned, init] {
        EXPECT_FALSE(cs->Send(init));
        returned->set_value();
    });
    auto ws = parked.Recv(base::Background());
    ASSERT_TRUE(ws.ok());
    auto in = (*ws)->Read(base::Background());
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in->data, std::string(init.begin(), init.end()));
    const bool prompt = back.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "the send waits for a server that never replies";
    if (!prompt)
        (void)(*ws)->Close(1000, ""); // lets the waiting send fail
    engine.join();
    if (!prompt)
        return; // every further send would hang as well
    cs->ClearSrc();
    EXPECT_FALSE((*ws)->Read(base::Background()).ok()) << "the abandoned WebSocket stays open";
    EXPECT_FALSE(cs->Send(init));
    auto again = parked.Recv(base::Background());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE((*again)->Read(base::Background()).ok());
    cs->ClearSrc();
    (void)(*again)->Close(1000, "");
}
