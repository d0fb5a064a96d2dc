#pragma once
// Two peer connections of the stack wired to each other by the test thread, as signalling
// would: descriptions handed over directly, candidates queued by the callbacks (which run
// on the stacks' threads and must not call the other stack from there) and delivered by
// Wait. Everything a callback records is read under one lock.
#include "support/netns.h"
#include "webrtc/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace oxa::webrtc::test {

using namespace std::chrono_literals;

struct Side {
    std::shared_ptr<Api> api;
    std::shared_ptr<PeerConnection> pc;
    std::deque<ICECandidateInit> outbox; // our candidates for the other side
    bool gathered = false;
    std::vector<PeerConnectionState> states;
    std::vector<std::shared_ptr<DataChannel>> remote;
    std::vector<Message> messages;
    int opens = 0, closes = 0;
};

// Host candidates on loopback only reach each other within this process's host.
inline Settings Loopback() {
    Settings s;
    s.includeLoopback = true;
    return s;
}

class Pair {
  public:
    Side a, b; // a offers

    explicit Pair(Settings s = Loopback(), Configuration c = {}) : Pair(s, s, c) {}
    Pair(Settings sa, Settings sb, Configuration c) {
        // Host candidates come from every interface this process sees.
        if (!oxa::testing::NetnsProblem().empty())
            throw std::runtime_error("the peer connection suites gather host candidates in a "
                                     "network namespace of their own, which " +
                                     oxa::testing::NetnsProblem());
        a.api = NewApi(sa).value();
        b.api = NewApi(sb).value();
        a.pc = a.api->NewPeerConnection(c).value();
        b.pc = b.api->NewPeerConnection(c).value();
        hook(a);
        hook(b);
    }
    ~Pair() {
        a.pc->Close();
        b.pc->Close();
        a.api->Close();
        b.api->Close();
    }

    // Offer from a, answer from b; `tamper` may edit the answer before a sees it.
    void Negotiate(const std::function<void(std::string &)> &tamper = {}) {
        auto offer = a.pc->CreateOffer().value();
        ASSERT_FALSE(a.pc->SetLocalDescription(offer));
        ASSERT_FALSE(b.pc->SetRemoteDescription(offer));
        auto answer = b.pc->CreateAnswer().value();
        ASSERT_FALSE(b.pc->SetLocalDescription(answer));
        if (tamper)
            tamper(answer.sdp);
        ASSERT_FALSE(a.pc->SetRemoteDescription(answer));
    }

    // Hooks a channel's open, close and message events into the side's record.
    void Watch(Side &s, const std::shared_ptr<DataChannel> &ch) {
        ch->OnOpen([this, &s] { note([&] { s.opens++; }); });
        ch->OnClose([this, &s] { note([&] { s.closes++; }); });
        ch->OnMessage([this, &s](Message m) { note([&] { s.messages.push_back(std::move(m)); }); });
    }

    // Delivers candidates until pred holds (read under the lock) or the limit passes.
    template <class P> bool Wait(P pred, std::chrono::seconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mu_);
        while (!pred()) {
            for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}})
                while (!from->outbox.empty()) {
                    auto c = from->outbox.front();
                    from->outbox.pop_front();
                    lock.unlock();
                    auto err = to->pc->AddICECandidate(c);
                    EXPECT_FALSE(err) << err.Text();
                    lock.lock();
                }
            if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 20ms)) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() > deadline)
                return pred();
        }
        return true;
    }
    template <class F> auto Locked(F f) {
        std::lock_guard lock(mu_);
        return f();
    }

  private:
    template <class F> void note(F f) {
        {
            std::lock_guard lock(mu_);
            f();
        }
        cv_.notify_all();
    }
    void hook(Side &s) {
        s.pc->OnICECandidate([this, &s](std::optional<ICECandidate> c) {
            note([&] {
                if (c)
                    s.outbox.push_back(c->ToJSON());
                else
                    s.gathered = true;
            });
        });
        s.pc->OnConnectionStateChange(
            [this, &s](PeerConnectionState st) { note([&] { s.states.push_back(st); }); });
        s.pc->OnDataChannel([this, &s](std::shared_ptr<DataChannel> ch) {
            Watch(s, ch);
            note([&] { s.remote.push_back(ch); });
        });
    }

    std::mutex mu_;
    std::condition_variable cv_;
};

// The tunnel's channel: unordered, never retransmitted.
inline DataChannelInit TunnelInit() {
    DataChannelInit i;
    i.ordered = false;
    i.maxRetransmits = 0;
    return i;
}

} // namespace oxa::webrtc::test
