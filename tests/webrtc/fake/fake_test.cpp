// The stand-in keeps the contract the code under test relies on: descriptions checked,
// connection only once candidates crossed, the announced channel opening on both sides,
// messages both ways, closes seen on both sides.
#include "webrtc/fake/fake.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace oxa::webrtc;

namespace {
// The lock lets callbacks add entries from another thread while the test takes them.
struct Events {
    std::mutex mu;
    std::vector<std::string> log;
    void add(std::string s) {
        std::lock_guard lock(mu);
        log.push_back(std::move(s));
    }
    // Empties the log as it reads it, so each expectation covers just the events since the
    // previous take.
    std::vector<std::string> take() {
        std::lock_guard lock(mu);
        return std::exchange(log, {});
    }
};
} // namespace

TEST(Fake, ConnectsTwoPeerConnections) {
    fake::Api api;
    auto a = *api.NewPeerConnection({});
    auto b = *api.NewPeerConnection({});
    Events ev;
    std::vector<ICECandidateInit> ca, cb;
    a->OnICECandidate([&](std::optional<ICECandidate> c) {
        // An empty optional signals the end of gathering and has nothing to pass on.
        if (c)
            ca.push_back(c->ToJSON());
    });
    b->OnICECandidate([&](std::optional<ICECandidate> c) {
        if (c)
            cb.push_back(c->ToJSON());
    });
    a->OnConnectionStateChange(
        [&](PeerConnectionState s) { ev.add(std::string("a ") + std::string(StateName(s))); });
    std::shared_ptr<DataChannel> remote;
    b->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
        remote = ch;
        ev.add("b channel " + ch->Label());
        ch->OnOpen([&] { ev.add("b open"); });
        ch->OnMessage(
            [&](Message m) { ev.add("b got " + std::string(m.data.begin(), m.data.end())); });
        ch->OnClose([&] { ev.add("b close"); });
    });
    auto local = *a->CreateDataChannel("oxa-vpn", {});
    local->OnOpen([&] { ev.add("a open"); });
    local->OnClose([&] { ev.add("a close"); });

    // These calls return an error that tests true on failure, so EXPECT_TRUE means refused and
    // ASSERT_FALSE means accepted.
    EXPECT_TRUE(b->AddICECandidate(
        ICECandidateInit{"candidate:1 1 udp 1 127.0.0.1 1 typ host", {}, {}, {}}))
        << "no remote description yet";
    auto offer = *a->CreateOffer();
    ASSERT_FALSE(a->SetLocalDescription(offer));
    ASSERT_FALSE(b->SetRemoteDescription(offer));
    auto answer = *b->CreateAnswer();
    // An answer that leaves the role open is refused.
    SessionDescription actpass = answer;
    // 14 is the length of "a=setup:active". The offerer needs the answer to settle who starts
    // DTLS, and actpass leaves that open.
    actpass.sdp.replace(actpass.sdp.find("a=setup:active"), 14, "a=setup:actpass");
    EXPECT_TRUE(a->SetRemoteDescription(actpass));
    ASSERT_FALSE(b->SetLocalDescription(answer));
    ASSERT_FALSE(a->SetRemoteDescription(answer));
    fake::Settle();
    // The candidate vectors have no lock of their own; the test reads them only after Settle.
    ASSERT_EQ(ca.size(), 1u);
    ASSERT_EQ(cb.size(), 1u);
    EXPECT_TRUE(a->AddICECandidate(ICECandidateInit{"candidate:garbage", {}, {}, {}}));
    // One direction is not enough: a now knows b's candidate, but stays New until b has been given
    // a's as well.
    ASSERT_FALSE(a->AddICECandidate(cb[0]));
    fake::Settle();
    EXPECT_EQ(a->ConnectionState(), PeerConnectionState::New) << "b has no candidate yet";
    ASSERT_FALSE(b->AddICECandidate(ca[0]));
    fake::Settle();
    // The order is part of the check: the connection comes up first, then b learns of the channel,
    // and only then do both ends open.
    EXPECT_EQ(ev.take(), (std::vector<std::string>{"a connecting", "a connected",
                                                   "b channel oxa-vpn", "a open", "b open"}));
    EXPECT_TRUE(a->SelectedRemote().has_value());

    // The length 2 leaves out the literal's terminating zero.
    ASSERT_FALSE(local->Send(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>("hi"), 2)));
    fake::Settle();
    EXPECT_EQ(ev.take(), std::vector<std::string>{"b got hi"});
    // Closing the whole connection on b must close the channel on a too, although a never called
    // Close itself.
    b->Close();
    fake::Settle();
    EXPECT_EQ(ev.take(), (std::vector<std::string>{"b close", "a close"}));
    EXPECT_EQ(local->ReadyState(), DataChannelState::Closed);
    // Sending on a closed channel reports an error instead of dropping the text silently.
    EXPECT_TRUE(local->SendText("late"));
}
