/*
 * Runs offer and answer attempts against a fake WebRTC stack and checks their result, the session
 * state they leave and the lines they log. A Party bundles the state and negotiation that
 * OfferAttempt or AnswerAttempt works on; opposite it stands a second Party, a HandPeer stepped by
 * the test, or just a thread serving the queues. Descriptions travel through SDQueue channels,
 * candidates through the negotiation's own queues. Attempts block, so they or their counterpart
 * run on a second thread. The fake delivers its events asynchronously, so tests call Settle before
 * checking what those events change.
 */
#include "whip/attempt.h"

#include "base/task.h"
#include "memconn.h"
#include "webrtc/fake/fake.h"
#include "whip/signal.h"
#include "wireguard/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

using namespace oxa;
using namespace oxa::whip;
using namespace oxa::whip::test;
using webrtc::sdp::ICECandidateInit;
using webrtc::sdp::SessionDescriptionInit;
using SDQueue = base::Chan<SessionDescriptionInit>;

namespace {

// Gives attempts connections from the fake api and the same servers for whichever peer is asked
// about. It keeps only a reference to the api, which must outlive it.
class Source : public PeerConnectionSource {
  public:
    explicit Source(webrtc::fake::Api &api) : api(api) {}
    std::vector<config::ICEServer> GetICEs(const config::Peer *) const override { return servers; }
    base::Result<std::shared_ptr<webrtc::PeerConnection>>
    NewPeerConnection(const webrtc::Configuration &c) override {
        return api.NewPeerConnection(c);
    }
    webrtc::fake::Api &api;
    // Read at the time of the call, so a test fills it in before it starts an attempt.
    std::vector<config::ICEServer> servers;
};

// One side of a negotiation, ready to be passed to an attempt. The state is shared with the
// negotiation, so a test can look at it while the attempt runs and after it ends.
struct Party {
    // Keeps the address of src, which must outlive the Party. The side ends up in each log line as
    // side=client or side=server, which is how the tests tell the two apart.
    Party(Source &src, const char *side, base::Context exchange) {
        n.session = state;
        n.log = base::Log().With({{"peer", "p"}, {"side", side}});
        n.source = &src;
        n.exchange = std::move(exchange);
        n.localCandidates = base::Chan<ICECandidateInit>(kCandidateQueue);
        n.remoteCandidates = base::Chan<ICECandidateInit>(kCandidateQueue);
    }
    // Gives access to what only the fake offers, such as its configuration and injected states.
    // Null while the session holds no connection.
    std::shared_ptr<webrtc::fake::PeerConnection> fakePC() const {
        return std::dynamic_pointer_cast<webrtc::fake::PeerConnection>(state->pc.load());
    }
    std::shared_ptr<SessionState> state = std::make_shared<SessionState>(std::nullopt);
    Negotiation n;
};

// Waits without a time limit for the next packet. A failed receive gives empty bytes, which match
// none of the payloads the tests expect.
Bytes recvPacket(SessionState &s) {
    auto p = s.msgs.Recv(base::Background());
    return p.ok() ? *p : Bytes{};
}

class AttemptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base::SetLevel(base::kLevelDebug);
        // The writer may be called from several threads and captures the fixture, so it locks, and
        // TearDown has to remove it.
        base::SetLogWriter([this](std::string_view l) {
            std::lock_guard lock(mu);
            // Cuts everything up to and including the second space, leaving the level first: "DATE
            // TIME INFO text" becomes "INFO text".
            lines.emplace_back(l.substr(l.find(' ', l.find(' ') + 1) + 1)); // without the time
        });
    }
    void TearDown() override {
        // Lets outstanding events finish while the writer is still in place; after that nothing
        // from this test should log into lines.
        webrtc::fake::Settle();
        base::SetLogWriter(nullptr);
        base::SetLevel(base::kLevelInfo);
    }
    // Compares whole lines including the newline, so the level, the message and the order of the
    // fields all have to match.
    bool logged(std::string_view line) {
        std::lock_guard lock(mu);
        for (auto &l : lines)
            if (l == std::string(line) + "\n")
                return true;
        return false;
    }

    // A peer connection the test drives as the other side of one attempt.
    struct HandPeer {
        std::shared_ptr<webrtc::PeerConnection> pc;
        // Room for candidates that arrive before the test asks for them; the callback uses TrySend
        // and so never blocks the fake.
        base::Chan<ICECandidateInit> candidates{16};
        base::Chan<bool> connected{1};
    };
    HandPeer handPeer() {
        HandPeer h{*api.NewPeerConnection({})};
        // Captures the channel, which shares its queue with the one in h, and not h itself, since
        // h is returned by value. An empty candidate marks the end of gathering and is not passed
        // on.
        h.pc->OnICECandidate([c = h.candidates](std::optional<webrtc::ICECandidate> x) mutable {
            if (x)
                (void)c.TrySend(x->ToJSON());
        });
        h.pc->OnConnectionStateChange([c = h.connected](webrtc::PeerConnectionState st) mutable {
            if (st == webrtc::PeerConnectionState::Connected)
                (void)c.TrySend(true);
        });
        return h;
    }
    // Lets each side's candidate reach the other and waits until that connected them.
    static void crossCandidates(HandPeer &h, Party &s) {
        // Descriptions must have been applied on both sides first, as each Recv waits until that
        // side has produced a candidate. A failed assertion leaves only this helper, not the
        // calling test.
        ASSERT_TRUE(s.n.remoteCandidates.TrySend(*h.candidates.Recv(base::Background())));
        auto c = s.n.localCandidates.Recv(base::Background());
        ASSERT_TRUE(c.ok());
        ASSERT_FALSE(h.pc->AddICECandidate(*c));
        ASSERT_TRUE(h.connected.Recv(base::Background()).ok());
    }

    // Declared before src, which binds a reference to it and is therefore destroyed first.
    webrtc::fake::Api api;
    Source src{api};
    std::mutex mu; // guards lines
    std::vector<std::string> lines;
};

} // namespace

TEST(AttemptConfiguration, ServersAndPolicyFromThePeer) {
    std::vector<config::ICEServer> servers = {
        {{"turn:192.0.2.1:3478?transport=tcp"}, "u", "p", "password"}};
    auto peer = [](std::optional<std::vector<std::string>> tags) {
        config::Peer p;
        p.ICE = std::move(tags);
        return p;
    };
    struct Case {
        // Empty stands for no peer at all and is passed as a null pointer, unlike a peer whose
        // tags are unset or an empty list.
        std::optional<config::Peer> peer;
        // In these cases relay alone, or next to nowsc, restricts the policy to Relay; adding
        // direct lifts the restriction again, and no tags means All.
        webrtc::ICETransportPolicy policy;
    } cases[] = {
        {std::nullopt, webrtc::ICETransportPolicy::All},
        {peer(std::nullopt), webrtc::ICETransportPolicy::All},
        {peer(std::vector<std::string>{}), webrtc::ICETransportPolicy::All},
        {peer(std::vector<std::string>{"relay"}), webrtc::ICETransportPolicy::Relay},
        {peer(std::vector<std::string>{"nowsc", "relay"}), webrtc::ICETransportPolicy::Relay},
        {peer(std::vector<std::string>{"relay", "direct"}), webrtc::ICETransportPolicy::All},
    };
    for (const Case &c : cases) {
        auto cfg = PeerConnectionConfiguration(servers, c.peer ? &*c.peer : nullptr);
        EXPECT_EQ(cfg.iceTransportPolicy, c.policy);
        ASSERT_EQ(cfg.iceServers.size(), 1u);
        // The fourth value of the configured server, "password", has no place in the WebRTC entry;
        // the URL, user and credential carry over.
        EXPECT_EQ(cfg.iceServers[0],
                  (webrtc::ICEServer{{"turn:192.0.2.1:3478?transport=tcp"}, "u", "p"}));
    }
    auto dc = DataChannelParameters();
    // Unordered with zero retransmits, a lost message is neither sent again nor holds up later
    // ones, much like a datagram. WebRTC does not allow a packet lifetime together with a
    // retransmit limit, so that one must stay unset.
    EXPECT_FALSE(dc.ordered);
    EXPECT_EQ(dc.maxRetransmits, 0);
    EXPECT_FALSE(dc.maxPacketLifeTime || dc.negotiated || dc.id || !dc.protocol.empty());
}

// Both sides' attempts over one WebSocket, with the readers and writers between them: the
// offer, the answer and the candidates cross, the channel opens on both sides and packets
// ride it both ways.
TEST_F(AttemptTest, OfferAndAnswerOpenTheChannel) {
    src.servers = {{{"stun:192.0.2.1:3478"}, "", "", "password"}};
    std::shared_ptr<MemConn> cconn, sconn;
    std::tie(cconn, sconn) = MemPair();
    base::Context cctx, sctx;
    base::CancelFunc ccancel, scancel;
    std::tie(cctx, ccancel) = base::WithCancel(base::Background());
    std::tie(sctx, scancel) = base::WithCancel(base::Background());
    Party client(src, "client", cctx), server(src, "server", sctx);
    // The offer goes from the client's attempt into cOffers, over the socket and through the
    // server's reader into sOffers. The answer returns the same way from sAnswers to cAnswers.
    SDQueue cOffers, cAnswers, sOffers, sAnswers;
    base::Error clientErr, serverErr;
    {
        // The inner scope makes the readers and writers finish before the results are checked.
        // They refer to the connections, queues and parties, which are all declared outside it.
        base::TaskGroup g;
        g.Go([&] {
            RunReader(cctx, ccancel, *cconn,
                      {PaylodTypeAnswer, cAnswers, client.n.remoteCandidates, client.state->msgs,
                       false, nullptr});
        });
        g.Go([&] { RunCandidateWriter(cctx, *cconn, client.n.localCandidates); });
        g.Go([&] { RunDescriptionWriter(cctx, *cconn, cOffers, PaylodTypeOffer); });
        g.Go([&] {
            RunReader(sctx, scancel, *sconn,
                      {PaylodTypeOffer, sOffers, server.n.remoteCandidates, server.state->msgs,
                       false, nullptr});
        });
        g.Go([&] { RunCandidateWriter(sctx, *sconn, server.n.localCandidates); });
        g.Go([&] { RunDescriptionWriter(sctx, *sconn, sAnswers, PaylodTypeAnswer); });
        std::thread serverLoop([&] {
            // Waits with the server's context, so a reader that cancels it on failure also ends
            // this wait.
            auto offer = sOffers.Recv(sctx);
            serverErr = offer.ok() ? AnswerAttempt(server.n, *offer, sAnswers) : offer.err();
        });
        clientErr = OfferAttempt(client.n, cOffers, cAnswers);
        serverLoop.join();
        // Cancelled only after both attempts have returned, because these contexts keep the
        // readers and writers going that carry the handshake.
        ccancel();
        scancel();
    }
    ASSERT_FALSE(clientErr) << clientErr.Text();
    ASSERT_FALSE(serverErr) << serverErr.Text();
    for (Party *s : {&client, &server}) {
        EXPECT_EQ(s->state->Status(), Status(0x220)); // connected, channel open
        auto dc = s->state->dc.load();
        ASSERT_TRUE(dc);
        EXPECT_EQ(dc->Label(), "oxa-vpn");
        EXPECT_EQ(s->fakePC()->Config().iceServers,
                  (std::vector<webrtc::ICEServer>{{{"stun:192.0.2.1:3478"}, "", ""}}));
    }
    ASSERT_FALSE(client.state->dc.load()->Send(B("ping")));
    EXPECT_EQ(recvPacket(*server.state), B("ping"));
    ASSERT_FALSE(server.state->dc.load()->SendText("pong"));
    // Sent as text but received like any other packet: both message kinds end up as bytes in the
    // same queue.
    EXPECT_EQ(recvPacket(*client.state), B("pong"));
    for (const char *side : {"client", "server"}) {
        EXPECT_TRUE(logged(fmt::format("DEBUG 开始握手 peer=p side={}", side)));
        EXPECT_TRUE(logged(fmt::format("DEBUG 发送握手信息 peer=p side={}", side)));
        EXPECT_TRUE(logged(fmt::format("INFO 握手成功 peer=p side={}", side)));
    }

    // The channel's close empties dc and ends the packet flow.
    client.state->dc.load()->Close();
    // The close reaches both sides as events, so the state is checked only after they have run.
    webrtc::fake::Settle();
    for (Party *s : {&client, &server}) {
        EXPECT_FALSE(s->state->dc.load());
        EXPECT_EQ(s->state->Status(), Status(0x420));
    }
}

TEST_F(AttemptTest, ServerClosesChannelsWithAnotherLabel) {
    Party server(src, "server", base::Background());
    HandPeer client = handPeer();
    // Atomic because the close callback may run on the fake's thread while the test reads it.
    std::atomic<bool> otherClosed{false};
    // Created before the offer so that the first connection already carries a channel the server
    // does not want.
    auto other = *client.pc->CreateDataChannel("other", {});
    other->OnClose([&] { otherClosed = true; });
    auto offer = *client.pc->CreateOffer();
    ASSERT_FALSE(client.pc->SetLocalDescription(offer));
    SDQueue answers;
    auto attempt =
        std::async(std::launch::async, [&] { return AnswerAttempt(server.n, offer, answers); });
    auto answer = answers.Recv(base::Background());
    ASSERT_TRUE(answer.ok());
    ASSERT_FALSE(client.pc->SetRemoteDescription(*answer));
    crossCandidates(client, server);
    webrtc::fake::Settle();
    EXPECT_TRUE(otherClosed);
    EXPECT_FALSE(server.state->dc.load());
    // A wait of zero only asks whether the attempt has returned; timeout means it is still
    // running.
    EXPECT_EQ(attempt.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the attempt still waits for its channel";

    // Channels added to a live connection need no new offer and answer, so this one alone lets the
    // waiting attempt finish.
    auto dc = *client.pc->CreateDataChannel("oxa-vpn", DataChannelParameters());
    EXPECT_FALSE(attempt.get());
    EXPECT_EQ(server.state->dc.load()->Label(), "oxa-vpn");
}

// A waiting attempt ends with the first of: the connection failing, closing, or its
// channel closing; the connection is closed and the failure logged.
TEST_F(AttemptTest, EndingsOfAWaitingAttempt) {
    struct Case {
        const char *name;
        // Acts on the attempt from outside while it waits, each time in a different way, and want
        // is the error that must come out.
        std::function<void(Party &)> end;
        base::Error want;
    } cases[] = {
        {"failed", [](Party &s) { s.fakePC()->InjectState(webrtc::PeerConnectionState::Failed); },
         ErrPCConnectionFailed},
        {"closed", [](Party &s) { s.fakePC()->InjectState(webrtc::PeerConnectionState::Closed); },
         ErrPCConnectionClosed},
        // Its channel's close comes before the connection's closed state.
        {"clear src", [](Party &s) { s.state->ClearSrc(); }, wireguard::ErrNetClosed},
    };
    for (const Case &c : cases) {
        Party client(src, "client", base::Background());
        HandPeer server = handPeer();
        SDQueue offers, answers;
        auto attempt =
            std::async(std::launch::async, [&] { return OfferAttempt(client.n, offers, answers); });
        auto offer = offers.Recv(base::Background());
        ASSERT_TRUE(offer.ok());
        ASSERT_FALSE(server.pc->SetRemoteDescription(*offer));
        auto answer = *server.pc->CreateAnswer();
        ASSERT_FALSE(server.pc->SetLocalDescription(answer));
        // Candidates are never exchanged in this test, so the attempt cannot connect and stays
        // waiting until the case ends it.
        ASSERT_FALSE(answers.Send(base::Background(), answer));
        // The attempt has applied the answer once it waits for the remote's candidates.
        while (client.n.remoteCandidates.ParkedReceivers() == 0)
            std::this_thread::yield();
        // Taken before the ending, so the connection can still be checked if the session has let
        // go of it by then.
        auto pc = client.fakePC();
        c.end(client);
        base::Error err = attempt.get();
        EXPECT_TRUE(err == c.want) << c.name << ": " << err.Text();
        EXPECT_EQ(pc->ConnectionState(), webrtc::PeerConnectionState::Closed) << c.name;
        EXPECT_TRUE(
            logged(fmt::format("ERROR 握手失败 err=\"{}\" peer=p side=client", c.want.Text())))
            << c.name;
        server.pc->Close();
    }
}

TEST_F(AttemptTest, EarlyFailures) {
    struct Case {
        const char *name;
        // Turns on one refusal in the fake, which fixes the step at which the attempt fails.
        webrtc::fake::Faults faults;
        bool offer;           // the client's attempt, else the server's
        bool loggedFailed;    // failures before the offer or answer is made are not logged
        std::uint16_t status; // a stored connection reports its close
    } cases[] = {
        {"no peer connection", {.newPeerConnection = true}, true, false, 0x010},
        {"no channel", {.createDataChannel = true}, true, false, 0x010},
        {"no offer", {.createOffer = true}, true, true, 0x440}, // its channel closed too
        {"offer refused", {.setRemoteDescription = true}, false, true, 0x140},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard lock(mu);
            // Cases share a side, so a line left from an earlier one could satisfy or spoil the
            // checks of the next.
            lines.clear();
        }
        api.SetFaults(c.faults);
        Party s(src, c.offer ? "client" : "server", base::Background());
        SDQueue offers, answers;
        // Takes the offer if one is sent, so the attempt cannot get stuck handing it over. Most
        // cases fail before that, and closing the queue below is what frees this thread for the
        // join.
        std::thread taker([&] { (void)offers.Recv(base::Background()); });
        base::Error err = c.offer
                              ? OfferAttempt(s.n, offers, answers)
                              : AnswerAttempt(s.n, {webrtc::sdp::SdpType::offer, "v=0"}, answers);
        offers.Close();
        taker.join();
        webrtc::fake::Settle();
        EXPECT_EQ(err.Text(), webrtc::fake::kRefused) << c.name;
        EXPECT_EQ(s.state->Status(), Status(c.status)) << c.name;
        const char *side = c.offer ? "client" : "server";
        EXPECT_TRUE(logged(fmt::format("DEBUG 开始握手 peer=p side={}", side))) << c.name;
        // Compares in both directions: the failure line must be there when loggedFailed is set and
        // must be missing when it is not.
        EXPECT_EQ(logged(fmt::format("ERROR 握手失败 err=\"fake: refused\" peer=p side={}", side)),
                  c.loggedFailed)
            << c.name;
        // Goes through the api and not the session, because a connection whose channel could not
        // be created leaves the same status as no connection and would otherwise escape the check.
        for (auto &pc : api.Made())
            EXPECT_EQ(pc->ConnectionState(), webrtc::PeerConnectionState::Closed) << c.name;
    }
}

TEST_F(AttemptTest, ClientFailsWhenTheReaderHasEnded) {
    Party client(src, "client", base::Background());
    SDQueue offers, answers;
    // Waiting for the offer first puts the attempt past sending, so it meets the closed queue
    // where it expects the answer.
    std::thread reader([&] {
        (void)offers.Recv(base::Background());
        answers.Close(); // what the reader does when it ends
    });
    base::Error err = OfferAttempt(client.n, offers, answers);
    reader.join();
    EXPECT_TRUE(err == ErrSignlerClosed) << err.Text();
    EXPECT_EQ(client.fakePC()->ConnectionState(), webrtc::PeerConnectionState::Closed);
}

// The stack's thread never waits on a slow consumer: past the session's queue, packets are
// dropped and the count is logged when the channel closes.
TEST_F(AttemptTest, ChannelQueueIsBoundedAndReportsDrops) {
    Party server(src, "server", base::Background());
    HandPeer client = handPeer();
    auto dc = *client.pc->CreateDataChannel("oxa-vpn", DataChannelParameters());
    auto offer = *client.pc->CreateOffer();
    ASSERT_FALSE(client.pc->SetLocalDescription(offer));
    SDQueue answers;
    auto attempt =
        std::async(std::launch::async, [&] { return AnswerAttempt(server.n, offer, answers); });
    ASSERT_FALSE(client.pc->SetRemoteDescription(*answers.Recv(base::Background())));
    crossCandidates(client, server);
    ASSERT_FALSE(attempt.get());

    // 44 more than the queue holds, which is the number the log line must report.
    constexpr std::size_t kSent = kSessionQueue + 44;
    for (std::size_t i = 0; i < kSent; ++i)
        ASSERT_FALSE(dc->SendText(std::to_string(i)));
    // All messages have to be queued or dropped before the first receive; reading earlier would
    // free room and lower the count.
    webrtc::fake::Settle();
    // The survivors are the oldest packets, still in order, so it is the new arrivals that are
    // dropped when the queue is full.
    for (std::size_t i = 0; i < kSessionQueue; ++i)
        ASSERT_EQ(recvPacket(*server.state), B(std::to_string(i)));
    // The count is logged on close, so the channel must be closed and the event handled before the
    // line is looked for.
    dc->Close();
    webrtc::fake::Settle();
    EXPECT_TRUE(logged("WARN data channel dropped packets count=44 peer=p side=server"));
}
