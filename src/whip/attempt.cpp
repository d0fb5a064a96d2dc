/*
 * Runs one attempt to set up a peer connection with its data channel, as the offering or the
 * answering side. Each side makes the connection, stores it in the session and registers
 * callbacks, then passes its description steps to Attempt::run, which blocks until a callback
 * cancels the attempt's context. A cancel without a cause means the channel opened; one with a
 * cause is the failure that run records and returns. Descriptions and candidates travel over
 * queues, and a separate task feeds the remote's candidates to the connection.
 */
#include "whip/attempt.h"

#include "base/task.h"
#include "wireguard/conn.h"

#include <functional>
#include <tuple>

namespace oxa::whip {

namespace {

using webrtc::DataChannel;
using webrtc::PeerConnectionState;
using webrtc::sdp::SessionDescriptionInit;

// The setup's steps in one line, the stack's own among them, once the channel is open.
void logTimeline(SessionState &s, const std::shared_ptr<webrtc::PeerConnection> &pc,
                 const base::Logger &log) {
    s.timeline.Mark(Timeline::Step::channel);
    // The connection may be gone by now; the ice and dtls steps are then left unmarked.
    const webrtc::TransportTimes t = pc ? pc->Times() : webrtc::TransportTimes{};
    if (t.iceConnected)
        s.timeline.Mark(Timeline::Step::ice, *t.iceConnected);
    if (t.dtlsConnected)
        s.timeline.Mark(Timeline::Step::dtls, *t.dtlsConnected);
    log.Debug("setup timeline", {{"steps", s.timeline.Text()}, {"pair", t.pair}});
}

void wireChannel(const std::shared_ptr<DataChannel> &ch, const std::weak_ptr<SessionState> &ws,
                 const std::weak_ptr<webrtc::PeerConnection> &wpc, const base::CancelFunc &cancel,
                 const base::Logger &log) {
    auto dropped = std::make_shared<std::uint64_t>(0); // stack thread only
    ch->OnMessage([ws, dropped](webrtc::Message m) {
        auto s = ws.lock();
        // A message is dropped when the session is gone or deliver refuses it. The channel's own
        // count is logged when it closes; receiveDrops adds up on the session.
        if (!s || !s->deliver(std::move(m.data))) {
            ++*dropped;
            if (s)
                s->receiveDrops.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // The channel stores these callbacks, so a strong reference in them would keep it alive
    // through itself.
    std::weak_ptr<DataChannel> wch = ch;
    ch->OnOpen([ws, wch, wpc, cancel, log] {
        auto s = ws.lock();
        auto c = wch.lock();
        if (s && c) {
            // The status comes after dc, so that whoever reacts to StatusDCOpen finds the channel
            // in place; the failure text of an earlier attempt is cleared first.
            s->failure.store(nullptr);
            s->dc.store(c);
            s->setStatus(StatusDCOpen);
            logTimeline(*s, wpc.lock(), log);
        }
        // Comes last: it wakes run, and the attempt must not report success before the session has
        // its channel.
        cancel();
    });
    ch->OnClose([ws, wch, cancel, dropped, log]() mutable {
        if (*dropped)
            log.Warn("data channel dropped packets", {{"count", *dropped}});
        if (auto s = ws.lock())
            s->channelClosed(wch.lock());
        // A channel that closes before it ever opened makes run fail with this error.
        cancel(wireguard::ErrNetClosed);
    });
}

// The callbacks and tasks of one attempt. Callbacks hold the session weakly: a peer
// connection may outlive its session until it is closed.
class Attempt {
  public:
    // Keeps a reference to n, which must outlive the attempt. Neither context descends from
    // n.exchange: that one bounds the queue operations of the description exchange, while the wait
    // in run ends through the callbacks.
    Attempt(const Negotiation &n, std::shared_ptr<webrtc::PeerConnection> pc)
        : n_(n), pc_(std::move(pc)) {
        std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
        std::tie(addCtx_, addCancel_) = base::WithCancel(base::Background());
    }
    // Leaves addCtx_ alone, so that after a success the adder can go on taking late candidates.
    ~Attempt() { cancel_(); }

    void watchCandidates() {
        // Dropped past the queue's bound: the stack's thread never waits on the writer.
        pc_->OnICECandidate([ws = weak(), local = n_.localCandidates](
                                std::optional<webrtc::ICECandidate> c) mutable {
            // An empty value marks the end of gathering and is not passed on.
            if (!c)
                return;
            if (auto s = ws.lock())
                s->timeline.Mark(Timeline::Step::localCandidate);
            (void)local.TrySend(c->ToJSON());
        });
    }

    // Connected only updates the session, since the attempt succeeds when the channel opens and
    // not before. Failed and Closed end it with their error; the remaining states, a passing
    // disconnection among them, leave it waiting.
    void watchState() {
        pc_->OnConnectionStateChange([ws = weak(), cancel = cancel_](PeerConnectionState st) {
            auto s = ws.lock();
            switch (st) {
            case PeerConnectionState::Connected:
                if (s) {
                    s->timeline.Mark(Timeline::Step::connected);
                    s->setStatus(StatusPCConnected);
                }
                break;
            case PeerConnectionState::Failed:
                if (s)
                    s->setStatus(StatusPCFailed);
                cancel(ErrPCConnectionFailed);
                break;
            case PeerConnectionState::Closed:
                if (s)
                    s->setStatus(StatusPCClosed);
                cancel(ErrPCConnectionClosed);
                break;
            default:
                break;
            }
        });
        n_.session->setStatus(StatusDCPending);
    }

    // What a channel of this attempt is wired with; holds no reference to the attempt,
    // since channels may open or close after it returned.
    std::function<void(const std::shared_ptr<DataChannel> &)> channelWatcher() const {
        return [ws = weak(), wpc = std::weak_ptr<webrtc::PeerConnection>(pc_), cancel = cancel_,
                log = n_.log](const std::shared_ptr<DataChannel> &ch) {
            wireChannel(ch, ws, wpc, cancel, log);
        };
    }

    // Adds the remote's candidates in arrival order until the queue closes, the stack
    // refuses one, or the attempt fails.
    void startAdder() {
        // The task owns copies and no reference to the Attempt, because it may run on after the
        // attempt has returned. Start it only once the remote description is set: a candidate
        // cannot be added before that, and those that come early wait in the queue.
        base::Go([pc = pc_, ws = weak(), remote = n_.remoteCandidates, ctx = addCtx_]() mutable {
            for (;;) {
                auto c = remote.Recv(ctx);
                if (!c || pc->AddICECandidate(*c))
                    return;
                if (auto s = ws.lock())
                    s->timeline.Mark(Timeline::Step::remoteCandidate);
            }
        });
    }

    // Runs the offer/answer steps, then waits for the first ending.
    base::Error run(const std::function<base::Error()> &steps) {
        n_.log.Debug("发送握手信息");
        base::Error err = steps();
        if (!err) {
            // Returns at once if a callback already ended the context while the steps ran.
            ctx_.Wait();
            // Canceled is the cause left by a cancel without an argument, as OnOpen does it; any
            // other cause is a failure.
            if (!(ctx_.Cause() == base::Canceled))
                err = ctx_.Cause();
        }
        if (err) {
            cancel_(err);
            addCancel_();
            // The agent's reason goes with the connection: keep it for the path report.
            const std::string why = pc_->Path().why;
            // Reads "err: why", or err's text alone when the agent gave no reason. It stays until
            // a channel opens.
            n_.session->failure.store(std::make_shared<const std::string>(
                why.empty() ? err.Text() : err.Text() + ": " + why));
            // Only a failed attempt closes the connection; after a success it stays open for the
            // session.
            pc_->Close();
            n_.log.Error("握手失败", {{"err", err}});
        } else {
            n_.log.Info("握手成功");
        }
        return err;
    }

  private:
    std::weak_ptr<SessionState> weak() const { return n_.session; }

    const Negotiation &n_;
    std::shared_ptr<webrtc::PeerConnection> pc_;
    base::Context ctx_;       // ends with the attempt's first ending
    base::CancelFunc cancel_; // no cause: the channel opened
    base::Context addCtx_;    // ends when the attempt fails
    base::CancelFunc addCancel_;
};

// Starts an attempt's common first steps; null when the connection cannot be made.
base::Result<std::shared_ptr<webrtc::PeerConnection>> begin(const Negotiation &n) {
    SessionState &s = *n.session;
    auto cfg = PeerConnectionConfiguration(n.source->GetICEs(s.Peer()), s.Peer());
    n.log.Debug("开始握手");
    s.setStatus(StatusPCNew);
    return n.source->NewPeerConnection(cfg);
}

} // namespace

webrtc::Configuration PeerConnectionConfiguration(const std::vector<config::ICEServer> &servers,
                                                  const config::Peer *peer) {
    webrtc::Configuration c;
    for (const config::ICEServer &s : servers)
        c.iceServers.push_back({s.URLs, s.Username, s.Credential});
    // Without a peer the policy is All, as for a peer that does not ask for Relay.
    const bool relay = peer && peer->ICEPolicy() == config::ICETransportPolicy::Relay;
    c.iceTransportPolicy =
        relay ? webrtc::ICETransportPolicy::Relay : webrtc::ICETransportPolicy::All;
    return c;
}

// Datagram-like delivery: a lost message is not sent again and does not hold up those after it.
webrtc::DataChannelInit DataChannelParameters() {
    webrtc::DataChannelInit init;
    init.ordered = false;
    init.maxRetransmits = 0;
    return init;
}

base::Error OfferAttempt(const Negotiation &n, base::Chan<SessionDescriptionInit> offers,
                         base::Chan<SessionDescriptionInit> answers) {
    auto pc = begin(n);
    if (!pc)
        return pc.err();
    // Made before the offer, so that the offer describes a data channel at all.
    auto dc = (*pc)->CreateDataChannel(kDataChannelLabel, DataChannelParameters());
    if (!dc) {
        (*pc)->Close(); // never stored: nobody else would close it
        return dc.err();
    }
    n.session->replacePC(*pc);
    Attempt a(n, *pc);
    // Callbacks go in before the local description is set, because that starts gathering and an
    // early candidate would otherwise be missed.
    a.watchCandidates();
    a.watchState();
    a.channelWatcher()(*dc);
    return a.run([&]() -> base::Error {
        auto offer = (*pc)->CreateOffer();
        if (!offer)
            return offer.err();
        // Must precede the send, which moves the offer away.
        if (base::Error e = (*pc)->SetLocalDescription(*offer))
            return e;
        // A queue that closes and an exchange context that ends both come back as
        // ErrSignlerClosed, here and at the receive below.
        if (offers.Send(n.exchange, std::move(*offer)))
            return ErrSignlerClosed;
        n.session->timeline.Mark(Timeline::Step::offer);
        auto answer = answers.Recv(n.exchange);
        if (!answer)
            return ErrSignlerClosed;
        n.session->timeline.Mark(Timeline::Step::answer);
        if (base::Error e = (*pc)->SetRemoteDescription(*answer))
            return e;
        a.startAdder();
        return {};
    });
}

base::Error AnswerAttempt(const Negotiation &n, const SessionDescriptionInit &offer,
                          base::Chan<SessionDescriptionInit> answers) {
    auto pc = begin(n);
    if (!pc)
        return pc.err();
    n.session->replacePC(*pc);
    Attempt a(n, *pc);
    a.watchCandidates();
    a.watchState();
    (*pc)->OnDataChannel([watch = a.channelWatcher()](const std::shared_ptr<DataChannel> &ch) {
        // A channel with another label is closed unwired, so it neither completes nor fails the
        // attempt.
        if (ch->Label() != kDataChannelLabel) {
            ch->Close();
            return;
        }
        watch(ch);
    });
    n.session->timeline.Mark(Timeline::Step::offer);
    return a.run([&]() -> base::Error {
        // The answer is made from the remote offer, so this comes first; it also lets the adder
        // start.
        if (base::Error e = (*pc)->SetRemoteDescription(offer))
            return e;
        a.startAdder();
        auto answer = (*pc)->CreateAnswer();
        if (!answer)
            return answer.err();
        // Sent before the local description is set, so that the answer is queued before gathering
        // yields its first candidate. It is copied, not moved, as it is needed again below.
        if (answers.Send(n.exchange, *answer))
            return ErrSignlerClosed;
        n.session->timeline.Mark(Timeline::Step::answer);
        return (*pc)->SetLocalDescription(*answer);
    });
}

} // namespace oxa::whip
