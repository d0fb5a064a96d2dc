#include "whip/client/client.h"

#include "base/task.h"
#include "config/endpoint.h"
#include "websocket/dial.h"
#include "wireguard/conn.h"

#include <thread>
#include <utility>

namespace oxa::whip::client {

namespace {

constexpr std::uint8_t kHandshakeInitiation = 1;

std::vector<std::string> subprotocols(const std::optional<config::UserInfo> &auth) {
    std::vector<std::string> p{std::string(kDataChannelLabel), "peer"};
    if (auth && !auth->user.empty())
        p.push_back(auth->user);
    if (auth && !auth->password.empty())
        p.push_back(auth->password);
    return p;
}

} // namespace

std::shared_ptr<Session> Client::NewSession(config::Peer peer) const {
    return std::make_shared<Session>(cfg_, std::move(peer));
}

Session::Session(std::shared_ptr<Config> cfg, config::Peer peer)
    : cfg_(std::move(cfg)), state_(std::make_shared<SessionState>(std::move(peer))) {}

base::Error Session::Send(std::span<const std::uint8_t> packet) {
    if (auto r = state_->sendOverTransports(packet, true))
        return *r;
    if (packet[0] != kHandshakeInitiation)
        return wireguard::ErrNetClosed;
    if (!state_->peer->WHIP || state_->peer->WHIP->empty())
        return ErrWhipEmpty;
    {
        std::lock_guard lock(connectMu_);
        pending_.assign(packet.begin(), packet.end());
        if (connecting_)
            return {};
        connecting_ = true;
    }
    base::Go([self = shared_from_this()] { self->connectLoop(); });
    return {};
}

void Session::ClearSrc() {
    {
        std::lock_guard lock(connectMu_);
        abandoned_ = true;
        abandon_(wireguard::ErrNetClosed); // a default one does nothing
    }
    state_->ClearSrc();
}

Bytes Session::takePending() {
    std::lock_guard lock(connectMu_);
    return std::exchange(pending_, Bytes{});
}

void Session::connectLoop() {
    Bytes initiation;
    // Set after a failed call: until then the same initiation is tried again, since the
    // engine sends its next one only after its rekey timeout, and a peer that comes back
    // (its node restarting refused us a moment ago) should be reached well before that.
    std::optional<std::chrono::steady_clock::time_point> redialUntil;
    for (;;) {
        {
            std::lock_guard lock(connectMu_);
            if (!pending_.empty()) {
                initiation = std::exchange(pending_, Bytes{});
                redialUntil.reset();
            } else if (!redialUntil || abandoned_ ||
                       std::chrono::steady_clock::now() >= *redialUntil) {
                connecting_ = false;
                return;
            }
        }
        // An initiation that came while the last connect ran takes the transport that
        // connect opened, if it holds one now; another exchange would replace it.
        if (state_->sendOverTransports(initiation, true) || !Connect(initiation)) {
            redialUntil.reset();
            continue;
        }
        if (!redialUntil)
            redialUntil = std::chrono::steady_clock::now() + kRedialWindow;
        (void)base::Background().WaitFor(kRedialPause);
    }
}

base::Error Session::Connect(std::span<const std::uint8_t> initiation) {
    if (!state_->peer->WHIP || state_->peer->WHIP->empty())
        return ErrWhipEmpty;
    const base::Logger log = base::Log().With({{"peer", state_->peer->Pubkey}, {"side", "client"}});
    base::Error err = exchange(log, initiation);
    if (err) {
        log.Error("connect failed", {{"err", err}, {"status", state_->Status().Word()}});
        state_->failure.store(std::make_shared<const std::string>(err.Text()));
    }
    return err;
}

base::Error Session::exchange(const base::Logger &log, std::span<const std::uint8_t> initiation) {
    const std::vector<std::string> &urls = *state_->peer->WHIP;
    const auto n = static_cast<std::int64_t>(urls.size());
    base::Context ctx;
    base::CancelFunc cancel;
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    state_->setStatus(StatusSignalStarted);
    state_->timeline.Begin();

    // The dial, then the wait for the reply, each under a bound of its own that ClearSrc
    // ends early.
    struct Phase {
        Session &s;
        base::CancelFunc end;
        base::Context start(const base::Context &parent, base::Clock::duration bound) {
            end();
            base::Context c;
            std::tie(c, end) = base::WithTimeout(parent, bound);
            std::lock_guard lock(s.connectMu_);
            if (s.abandoned_)
                end(wireguard::ErrNetClosed);
            s.abandon_ = end;
            return c;
        }
        void finish() {
            {
                std::lock_guard lock(s.connectMu_);
                s.abandon_ = {};
            }
            end();
        }
        ~Phase() { finish(); }
    } phase{*this, {}};
    {
        std::lock_guard lock(connectMu_);
        abandoned_ = false; // a ClearSrc before this connect is not meant for it
    }
    const base::Context dialling = phase.start(ctx, kDialTimeout);

    std::int64_t i = tried_.load();
    if (i < 0 || i >= n)
        i = 0;
    auto moveOn = [&] {
        if (tried_.fetch_add(1) + 1 > n - 1)
            tried_.store(0);
    };
    auto split = config::SplitAuth(urls[static_cast<std::size_t>(i)]);
    if (!split) {
        moveOn();
        return split.err();
    }
    websocket::DialOptions opts;
    opts.subprotocols = subprotocols(split->auth);
    state_->timeline.Mark(Timeline::Step::dial);
    auto dialed = websocket::Dial(dialling, split->url, opts);
    if (!dialed) {
        moveOn();
        return dialed.err();
    }
    std::shared_ptr<MessageConn> ws = *dialed;
    state_->timeline.Mark(Timeline::Step::open);
    // A failed exchange drops its WebSocket: nothing else would ever close it.
    auto drop = [&](base::Error e) {
        cancel(e);
        (void)ws->Close(kCloseNormal, "");
        return e;
    };
    state_->setStatus(StatusSignalHandshake);
    const base::Context awaiting = phase.start(ctx, kReplyTimeout);
    // A resent initiation that came during the dial replaces this one: the engine would
    // drop the response to the older.
    const Bytes newer = takePending();
    if (!newer.empty())
        initiation = newer;
    if (base::Error e =
            ws->Write(awaiting, MessageType::Binary,
                      {reinterpret_cast<const char *>(initiation.data()), initiation.size()}))
        return drop(e);
    state_->timeline.Mark(Timeline::Step::initiation);
    auto reply = ws->Read(awaiting);
    if (!reply)
        return drop(reply.err());
    phase.finish();
    state_->timeline.Mark(Timeline::Step::reply);
    const Bytes replyBytes(reply->data.begin(), reply->data.end());
    auto decoded = DecodeReply(replyBytes);
    if (!decoded)
        return drop(decoded.err());
    const bool nowsc = decoded->noWebSocket;

    base::Chan<webrtc::sdp::ICECandidateInit> candidates(kCandidateQueue);
    base::Chan<webrtc::sdp::ICECandidateInit> serverCandidates(kCandidateQueue);
    base::Chan<webrtc::sdp::SessionDescriptionInit> offer, answer;
    // The exchange's tasks end with its context; the last one out lets go of the WebSocket.
    base::Go([ctx, cancel, ws, answer, serverCandidates, msgs = state_->msgs, nowsc,
              timeline = std::shared_ptr<Timeline>(state_, &state_->timeline)] {
        RunReader(ctx, cancel, *ws,
                  ReaderQueues{PaylodTypeAnswer, answer, serverCandidates, msgs, nowsc, timeline});
    });
    base::Go([ctx, ws, candidates] { RunCandidateWriter(ctx, *ws, candidates); });
    base::Go([ctx, ws, offer] { RunDescriptionWriter(ctx, *ws, offer, PaylodTypeOffer); });
    log.Info("websocket 连接成功");
    state_->setStatus(StatusSignalOpen);
    if (!nowsc) {
        state_->conn.store(ws);
        // Once the exchange has ended its WebSocket carries nothing: Send must find no
        // transport at once, not when a pending offer attempt gives up.
        ctx.OnCancel([state = state_, ws] {
               std::shared_ptr<MessageConn> mine = ws;
               state->conn.compare_exchange_strong(mine, nullptr);
           })
            .Release();
    }

    auto loop = [state = state_, cfg = cfg_, log, ctx, cancel, ws, candidates, serverCandidates,
                 offer, answer] {
        const Negotiation neg{state, log, cfg.get(), ctx, candidates, serverCandidates};
        while (!ctx.Done()) {
            if (!OfferAttempt(neg, offer, answer) || ctx.WaitFor(kRetryPause))
                break;
        }
        std::shared_ptr<MessageConn> mine = ws;
        state->conn.compare_exchange_strong(mine, nullptr);
        state->setStatus(StatusSignalClosed);
        cancel();
        // The exchange ended (the peer's node stopped, its answer never came) with no
        // channel open: the session carries nothing now, although the handshake that
        // opened it succeeded. The engine must hear of it, or it would keep its keys and
        // send into nothing until they expire.
        if (!state->dc.load())
            (void)state->lost.TrySend(true);
    };
    if (nowsc)
        loop();
    else
        base::Go(loop);
    const std::span<const std::uint8_t> response = decoded->response;
    auto [deliver, stop] = base::WithTimeout(base::Background(), kResponseDelivery);
    (void)state_->msgs.Send(deliver, Bytes(response.begin(), response.end()));
    stop();
    return {};
}

} // namespace oxa::whip::client
