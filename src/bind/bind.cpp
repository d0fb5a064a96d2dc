// The bind: openings of the WebRTC stack, the hand-over of received packets to the engine,
// and the inbound and outbound endpoints.
#include "bind/bind.h"

#include "base/log.h"
#include "config/endpoint.h"
#include "config/prefix.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

namespace oxa::bind {

std::shared_ptr<Bind> Bind::New(std::shared_ptr<Config> cfg) {
    return std::shared_ptr<Bind>(new Bind(std::move(cfg)));
}

Bind::Bind(std::shared_ptr<Config> cfg)
    : config_(std::move(cfg)), client_(config_), server_(config_), sessions_(server_.Sessions()) {}

Bind::~Bind() {
    (void)Close();
}

std::uint16_t Bind::listenStdTry(const base::Context &ctx, webrtc::Settings &settings,
                                 std::uint16_t port) {
    settings.multicastDNS = webrtc::MulticastDNSMode::QueryOnly;
    auto mux = webrtc::ListenUDPMux(port).Try();
    settings.udpMux = mux;
    // Without a thread of its own: the opening's end closes the socket.
    ctx.OnCancel([mux] { mux->Close(); }).Release();
    return mux->LocalPort();
}

std::uint16_t Bind::initWebrtcTry(Opening &o, std::uint16_t port) {
    webrtc::Settings settings;
    // The prefixes as this opening finds them: a run assigns its addresses when it starts,
    // and opens the bind then.
    std::vector<config::Prefix> own;
    for (const auto &p : config_->AllRoute())
        if (auto prefix = config::ParsePrefix(p))
            own.push_back(*prefix);
    settings.ownTunnel = [own = std::move(own)](std::string_view text) {
        auto addr = config::ParseAddr(text);
        return addr && std::any_of(own.begin(), own.end(),
                                   [&](const config::Prefix &p) { return p.Contains(*addr); });
    };
    std::uint16_t actual = 0;
    if (listenTry)
        actual = listenTry(o.ctx, settings, port);
    o.api = webrtc::NewApi(std::move(settings)).Try();
    config_->SetWebrtc(o.api);
    return actual;
}

base::Result<wireguard::BindOpening> Bind::Open(std::uint16_t port) {
    auto o = std::make_shared<Opening>();
    std::tie(o->ctx, o->cancel) = base::WithCancel(base::Background());
    std::uint16_t actual = 0;
    if (auto err = base::Catch([&] { actual = initWebrtcTry(*o, port); })) {
        // Releases the socket at once, so that the port is free for the next attempt.
        o->cancel(base::Canceled);
        if (o->api)
            o->api->Close();
        return err;
    }
    std::shared_ptr<Opening> previous;
    {
        std::lock_guard lock(openMu_);
        previous = std::exchange(opening_, o);
    }
    // The engine closes before it reopens; an opening left running would hold its tasks.
    endOpening(previous);
    const std::uint64_t generation = packets_->Open();
    wireguard::BindOpening opening;
    for (int i = 0; i < kReceivers; ++i)
        opening.fns.push_back(makeReceiveFunc(generation));
    opening.port = actual;
    o->tasks.Go([this, o] { accept(o); });
    server_.SetTaking(true);
    return opening;
}

wireguard::ReceiveFunc Bind::makeReceiveFunc(std::uint64_t generation) {
    return [generation, packets = packets_](
               std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
               std::span<wireguard::EndpointPtr> eps) -> base::Result<int> {
        // One packet per call: the bind's batch size is 1.
        if (bufs.empty())
            return 0;
        auto m = packets->Pop(generation);
        if (!m)
            return wireguard::ErrNetClosed;
        const std::size_t n = std::min(m->data.size(), bufs[0].size());
        std::memcpy(bufs[0].data(), m->data.data(), n);
        sizes[0] = n;
        eps[0] = std::move(m->ep);
        return 1;
    };
}

namespace {

// A data channel's packets go from the stack's thread straight into the receive queue,
// tagged with the endpoint they arrived on; held weakly, since the session holds the sink.
whip::Session::Sink sinkTo(const std::shared_ptr<PacketQueue> &packets,
                           const WebrtcEndpointPtr &ep) {
    return [packets, weak = std::weak_ptr<WebrtcEndpoint>(ep)](whip::Bytes &&b) {
        auto ep = weak.lock();
        return ep && packets->TryPush(PacketMsg{std::move(b), std::move(ep)});
    };
}

// Feeds one inbound session's packets to the engine until the opening ends or the session
// can deliver no more (replaced by a newer one of its peer, or its transports gone): a
// peer that reconnects often must not leave a task behind per connect. Its data channels
// deliver into the receive queue themselves; what rides the WebSocket passes here, packets
// that are ready together going to the queue together. The queue drops only when full.
// Returns the endpoint it served.
WebrtcEndpointPtr handleConnect(const base::Context &opening,
                                const std::shared_ptr<PacketQueue> &packets,
                                const std::shared_ptr<whip::Session> &s, const Config &cfg) {
    WebrtcEndpointPtr ep = NAT(NewEndpoint(s), cfg);
    auto [ctx, stop] = base::WithCancel(opening);
    auto ended = s->Done().OnCancel([stop = stop] { stop(); });
    ep->SetSink(sinkTo(packets, ep));
    auto msgs = ep->Messages();
    std::deque<PacketMsg> ready;
    for (;;) {
        auto m = msgs.Recv(ctx);
        if (!m)
            break;
        ready.push_back(PacketMsg{std::move(*m), ep});
        // Bounded by what the session's queue holds.
        for (auto more = msgs.TryRecv(); more; more = msgs.TryRecv())
            ready.push_back(PacketMsg{std::move(*more), ep});
        packets->TryPushAll(ready);
    }
    ep->SetSink(nullptr);
    ep->ClearSrc();
    return ep;
}

} // namespace

void Bind::accept(const std::shared_ptr<Opening> &o) {
    for (;;) {
        auto s = sessions_.Recv(o->ctx);
        if (!s)
            return;
        o->tasks.Go([this, ctx = o->ctx, packets = packets_, s = std::move(*s), cfg = config_] {
            auto ep = handleConnect(ctx, packets, s, *cfg);
            // The session ended on its own, not with the opening: its peer went away.
            if (!ctx.Done())
                endpointLost(ep);
        });
    }
}

base::Error Bind::Close() {
    std::shared_ptr<Opening> o;
    {
        std::lock_guard lock(openMu_);
        o = std::move(opening_);
    }
    // Withdrawn first, so that no peer connection is made from an instance being closed.
    config_->SetWebrtc(nullptr);
    endOpening(o);
    resetOutbounds();
    return {};
}

void Bind::endOpening(const std::shared_ptr<Opening> &o) {
    if (!o)
        return;
    // Callers are refused at once again, as the device is down.
    server_.SetTaking(false);
    // Peers learn at once that this opening ends: every connection aborts its association
    // and sends close_notify while the socket, which the opening's end closes, still sends.
    if (o->api)
        o->api->Close();
    o->cancel(base::Canceled);
    if (auto dropped = packets_->Dropped())
        base::Log().Info("bind: inbound packets dropped, the receive queue was full",
                         {{"count", dropped}});
    packets_->Close();
    // Nothing of this opening runs past its end: the engine reopens on the same port.
    o->tasks.Wait();
}

base::Error Bind::Send(std::span<const std::span<const std::uint8_t>> bufs,
                       const wireguard::EndpointPtr &ep) {
    auto *s = dynamic_cast<whip::Session *>(ep.get());
    if (!s)
        return ErrEndpointImpl;
    for (const auto &b : bufs)
        if (auto err = s->Send(b))
            return err;
    return {};
}

base::Result<wireguard::EndpointPtr> Bind::ParseEndpoint(std::string_view text) {
    auto peer = config::ParseEndpoint(text);
    if (!peer)
        return peer.err();
    // No connection yet: the session dials when the engine sends its first initiation.
    std::shared_ptr<whip::Session> sess = client_.NewSession(*peer);
    WebrtcEndpointPtr ep = NAT(NewEndpoint(std::move(sess)), *config_);
    base::Context alive = storeNewOutbound(peer->Pubkey, ep);
    // Its data channels deliver into the receive queue themselves. What rides the WebSocket
    // waits here for room rather than drop: it answers our own traffic. While
    // the bind is closed nobody would receive them. The same task tells the engine at once
    // when the peer goes away (its node stops, its connection fails), so that it calls
    // again without waiting for its own timers.
    base::Chan<bool> lost;
    if (auto *client = dynamic_cast<whip::client::Session *>(ep->Sess().get()))
        lost = client->State()->lost;
    ep->SetSink(sinkTo(packets_, ep));
    forwarders_.Go([this, alive, ep, lost, packets = packets_]() mutable {
        auto msgs = ep->Messages();
        for (;;) {
            std::optional<whip::Bytes> m;
            std::optional<bool> gone;
            auto c0 = base::OnRecv(msgs, m);
            auto c1 = base::OnRecv(lost, gone);
            switch (base::Select(alive, c0, c1)) {
            case 0:
                if (m)
                    (void)packets->Push(alive, PacketMsg{std::move(*m), ep});
                break;
            case 1:
                endpointLost(ep);
                break;
            default:
                ep->SetSink(nullptr);
                return;
            }
        }
    });
    return wireguard::EndpointPtr(ep);
}

void Bind::OnEndpointLost(std::function<void(const wireguard::EndpointPtr &)> fn) {
    std::lock_guard lock(lostMu_);
    onLost_ = std::move(fn);
}

void Bind::endpointLost(const wireguard::EndpointPtr &ep) {
    std::function<void(const wireguard::EndpointPtr &)> fn;
    {
        std::lock_guard lock(lostMu_);
        fn = onLost_;
    }
    if (fn)
        fn(ep);
}

base::Context Bind::storeNewOutbound(const std::string &key, WebrtcEndpointPtr ep) {
    auto [ctx, stop] = base::WithCancel(base::Background());
    std::lock_guard lock(outmux_);
    auto it = outbounds_.find(key);
    if (it != outbounds_.end()) {
        it->second.ep->ClearSrc();
        it->second.stop(base::Canceled);
    }
    outbounds_[key] = outbound{std::move(ep), stop};
    return ctx;
}

void Bind::resetOutbounds() {
    std::lock_guard lock(outmux_);
    for (auto &[key, out] : outbounds_) {
        out.ep->ClearSrc();
        out.stop(base::Canceled);
    }
    outbounds_.clear();
}

WebrtcEndpointPtr Bind::Outbound(const std::string &pubkey) const {
    std::lock_guard lock(outmux_);
    auto it = outbounds_.find(pubkey);
    return it == outbounds_.end() ? nullptr : it->second.ep;
}

void Bind::ServeHTTP(const base::Context &ctx, const httpx::RawRequest &req,
                     boost::asio::ip::tcp::socket conn) {
    server_.ServeHTTP(ctx, req, std::move(conn));
}

void Bind::ServeHTTP(const base::Context &ctx, const httpx::RawRequest &req, yamux::Stream conn) {
    server_.ServeHTTP(ctx, req, std::move(conn));
}

} // namespace oxa::bind
