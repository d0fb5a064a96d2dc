#include "whip/server/server.h"

#include "base/hex.h"

#include "base/task.h"
#include "crypto/random.h"

#include <fmt/format.h>

#include <utility>

namespace oxa::whip::server {

Server::Server(std::shared_ptr<Config> cfg, AdmissionLimits limits)
    : cfg_(std::move(cfg)), admission_(limits) {}

websocket::AcceptOptions Server::acceptOptions() {
    websocket::AcceptOptions o;
    o.subprotocols = {std::string(kDataChannelLabel)};
    o.originPatterns = {"*"};
    return o;
}

std::string NewUUID() {
    std::array<std::uint8_t, 16> b{};
    crypto::RandomBytes(b);
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    auto s = base::EncodeHex(b);
    for (std::size_t at : {8, 13, 18, 23})
        s.insert(at, 1, '-');
    return s;
}

void Server::storeNewSession(const std::string &sid, std::shared_ptr<Session> s) {
    std::shared_ptr<Session> old;
    {
        std::unique_lock lock(locker_);
        old = std::exchange(sessMap_[sid], std::move(s));
    }
    // Outside the lock: closing the old WebSocket waits for its peer's close (up to
    // kCloseTimeout), and a peer that vanished would hold every lookup that long.
    if (old)
        old->Retire();
}

void Server::forgetSession(const std::string &sid, const Session *s) {
    std::unique_lock lock(locker_);
    if (auto it = sessMap_.find(sid); it != sessMap_.end() && it->second.get() == s)
        sessMap_.erase(it);
}

std::size_t Server::SessionCount() const {
    std::shared_lock lock(locker_);
    return sessMap_.size();
}

std::shared_ptr<Session> Server::Lookup(const std::string &sid) const {
    std::shared_lock lock(locker_);
    auto it = sessMap_.find(sid);
    return it == sessMap_.end() ? nullptr : it->second;
}

void Server::SetTaking(bool on) {
    std::lock_guard lock(takingMu_);
    if (on && !taking_.load())
        std::tie(takenBy_, endTaking_) = base::WithCancel(base::Background());
    else if (!on && taking_.load())
        endTaking_();
    taking_.store(on);
}

// An open bind's accept loop is parked only between sessions: a caller that arrives while
// it starts the task of the one before must wait for it, not be told the device is down.
bool Server::handOff(const base::Context &ctx, const std::shared_ptr<Session> &s) {
    if (sessions_.TrySend(std::shared_ptr<whip::Session>(s)))
        return true;
    if (!taking_.load())
        return false;
    auto [wait, cancel] = base::WithTimeout(ctx, kHandOffWait);
    const bool taken = !sessions_.Send(wait, std::shared_ptr<whip::Session>(s));
    cancel();
    return taken;
}

void Server::Serve(const base::Context &parent, std::shared_ptr<MessageConn> ws,
                   Admission::Ticket ticket) {
    base::Context ctx;
    base::CancelFunc cancel;
    std::tie(ctx, cancel) = base::WithCancel(parent);
    base::TaskGroup tasks;
    // Whenever the request ends: the WebSocket is closed (a normal close unless a refusal
    // came first), which ends the reads of the request's tasks, and they are waited for.
    struct Closer {
        MessageConn &ws;
        base::CancelFunc cancel;
        base::TaskGroup &tasks;
        std::shared_ptr<Session> session; // once made
        std::atomic<bool> bindGone{false};
        ~Closer() {
            if (bindGone.load())
                (void)ws.Close(kCloseDeviceDown, kReasonDeviceDown);
            else
                (void)ws.Close(kCloseNormal, "");
            cancel();
            tasks.Wait();
            // Only now: the request's tasks were the ones that could deliver packets or
            // open a channel.
            if (session)
                session->EndRequest();
        }
    } closer{*ws, cancel, tasks, nullptr};

    // An upgraded connection that never sends its initiation would hold its descriptor and
    // this thread for good: the first message gets the same bound as the response.
    base::Context firstCtx;
    base::CancelFunc firstCancel;
    std::tie(firstCtx, firstCancel) = base::WithTimeout(ctx, kFirstMessageWait);
    auto first = ws->Read(firstCtx);
    firstCancel();
    if (!first) {
        base::Log().Error("失败了", {{"err", first.err()}});
        return;
    }
    Bytes initiation(first->data.begin(), first->data.end());
    auto peer = cfg_->GetPeer(initiation);
    std::string sid;
    if (peer) {
        ticket.Release(); // a configured peer holds no stranger's place
        sid = peer->Pubkey;
    } else {
        if (RejectNilPeer.load()) {
            (void)ws->Close(kCloseUnknownPeer, "");
            return;
        }
        sid = NewUUID();
    }
    const bool unknown = !peer;
    auto s = std::make_shared<Session>(std::move(peer), sid);
    closer.session = s;
    storeNewSession(sid, s);
    // A random id never comes again, so nothing can replace or find its entry once the
    // request ends: keeping it would let callers we do not know grow the table forever.
    struct Forget {
        Server &srv;
        const std::string &sid;
        const Session *s;
        ~Forget() {
            if (s)
                srv.forgetSession(sid, s);
        }
    } forget{*this, sid, unknown ? s.get() : nullptr};
    const base::Logger log = base::Log().With({{"peer", sid}, {"side", "server"}});
    base::Context taker;
    {
        std::lock_guard lock(takingMu_);
        taker = takenBy_;
    }
    if (!handOff(ctx, s)) {
        (void)ws->Close(kCloseDeviceDown, kReasonDeviceDown);
        return;
    }
    // Stopped before closer runs, which it is declared after.
    auto bindGone = taker.OnCancel([&closer] {
        closer.bindGone.store(true);
        closer.cancel();
    });
    s->State()->timeline.Begin();
    s->State()->setStatus(StatusSignalStarted);
    s->BeginAwait();
    tasks.Go([ctx, msgs = s->Messages(), initiation = std::move(initiation)]() mutable {
        (void)msgs.Send(ctx, std::move(initiation));
    });

    base::Context waitCtx;
    base::CancelFunc waitCancel;
    std::tie(waitCtx, waitCancel) = base::WithTimeout(ctx, kResponseWait);
    auto response = s->Responder().Recv(waitCtx);
    waitCancel();
    s->EndAwait();
    if (!response) {
        if (closer.bindGone.load())
            (void)ws->Close(kCloseDeviceDown, kReasonDeviceDown);
        else if (ctx.Done())
            (void)ws->Close(kCloseClientClosed, kReasonClientClosed);
        else if (waitCtx.Err() == base::DeadlineExceeded)
            (void)ws->Close(kCloseWireGuardReject, kReasonWireGuardReject);
        return;
    }
    s->State()->setStatus(StatusSignalHandshake);
    const Bytes reply = EncodeReply(s->NoWebSocket(), *response);
    if (base::Error e = ws->Write(ctx, MessageType::Binary,
                                  {reinterpret_cast<const char *>(reply.data()), reply.size()})) {
        log.Error("失败了", {{"err", e}});
        return;
    }
    s->State()->timeline.Mark(Timeline::Step::reply);
    s->State()->conn.store(ws);
    // Once the exchange has ended its WebSocket carries nothing: Send must find no
    // transport at once, not when a pending answer attempt gives up.
    ctx.OnCancel([state = s->State(), ws] {
           std::shared_ptr<MessageConn> mine = ws;
           state->conn.compare_exchange_strong(mine, nullptr);
       })
        .Release();
    log.Info("websocket 连接成功");
    s->State()->setStatus(StatusSignalOpen);
    exchange(ctx, cancel, tasks, *ws, s, log);
    std::shared_ptr<MessageConn> mine = ws;
    s->State()->conn.compare_exchange_strong(mine, nullptr);
    s->State()->setStatus(StatusSignalClosed);
}

void Server::exchange(const base::Context &ctx, const base::CancelFunc &cancel,
                      base::TaskGroup &tasks, MessageConn &ws, const std::shared_ptr<Session> &s,
                      const base::Logger &log) {
    base::Chan<webrtc::sdp::ICECandidateInit> candidates(kCandidateQueue);
    base::Chan<webrtc::sdp::ICECandidateInit> clientCandidates(kCandidateQueue);
    base::Chan<webrtc::sdp::SessionDescriptionInit> offer, answer;
    tasks.Go([=, &ws] {
        RunReader(ctx, cancel, ws,
                  ReaderQueues{PaylodTypeOffer, offer, clientCandidates, s->Messages(),
                               s->NoWebSocket(),
                               std::shared_ptr<Timeline>(s->State(), &s->State()->timeline)});
    });
    tasks.Go([=, &ws] { RunCandidateWriter(ctx, ws, candidates); });
    tasks.Go([=, &ws] { RunDescriptionWriter(ctx, ws, answer, PaylodTypeAnswer); });

    const Negotiation n{s->State(), log, cfg_.get(), ctx, candidates, clientCandidates};
    for (;;) {
        auto o = offer.Recv(ctx);
        if (!o)
            break;
        if (!AnswerAttempt(n, *o, answer))
            break;
    }
}

} // namespace oxa::whip::server
