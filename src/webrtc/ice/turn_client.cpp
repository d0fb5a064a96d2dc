/*
 * Drives one TurnAllocation: it opens the way to the server, feeds incoming messages and the
 * current time into the core, and carries out the actions the core queues. Over UDP that way is a
 * set of routes on the shared mux; over TCP or TLS it is a stream the client holds. STUN messages,
 * sends, probes, closing and timer expiry each end in pump(), which drains the queued actions in
 * order and then re-arms the one timer. Received ChannelData skips that queue and goes straight to
 * onData. Handlers stored in routes, stream and timer hold weak references, so ownership rests
 * with the caller and, for certain phases, with self_.
 */
#include "webrtc/ice/turn_client.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

namespace oxa::webrtc::ice {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Only declared in the header, so code elsewhere cannot create one; the constructor can then be
// public, as make_shared needs, while Allocate stays the way in.
struct TurnClient::Private {};

TurnClient::TurnClient(Private, asio::io_context &io, UdpMux &mux, TurnAllocation::Settings s)
    : io_(io), mux_(mux), core_(std::move(s)), timer_(io) {}

TurnClient::~TurnClient() {
    // Dropped without Close: the stream's own handlers would keep the connection open.
    if (stream_)
        stream_->Close();
}

void TurnClient::Allocate(asio::io_context &io, UdpMux &mux, asio::ssl::context *tls,
                          const RelayServer &server, TurnAllocation::Settings settings, Done done) {
    // The server entry overrides whatever credentials and stream flag the caller put in settings;
    // timings and channel use pass through unchanged.
    settings.username = server.username;
    settings.password = server.password;
    settings.stream = server.transport != RelayServer::Transport::udp;
    auto c = std::make_shared<TurnClient>(Private{}, io, mux, std::move(settings));
    c->done_ = std::move(done);
    c->self_ = c; // nobody else holds the client until done hands it over
    if (server.transport == RelayServer::Transport::udp) {
        // The handler captures the resolver because destroying it would cancel the pending lookup.
        auto resolver = std::make_shared<udp::resolver>(io);
        resolver->async_resolve(
            server.host, std::to_string(server.port),
            [c, resolver, host = server.host, excluded = server.excluded](
                boost::system::error_code ec, udp::resolver::results_type rs) {
                if (ec || rs.empty())
                    return c->fail(base::Errorf("turn: resolve {}: {}", host,
                                                ec ? ec.message() : "no address"));
                // Takes the first address that is not excluded and stays with it: with three
                // results of which the first is excluded, the second is used and the third is
                // never tried. The error below is reached only when every address is excluded.
                for (const auto &r : rs)
                    if (!excluded || !excluded(stun::Unmap(r.endpoint()).address()))
                        return c->startUdp(r.endpoint());
                c->fail(ErrInsideOwnTunnel(host));
            });
        return;
    }
    const bool secure = server.transport == RelayServer::Transport::tls;
    if (secure && !tls) {
        asio::post(io,
                   [c] { c->fail(base::Error::New("turn: no TLS context for a turns: server")); });
        return;
    }
    ConnectTurnStream(io, server.host, server.port, secure ? tls : nullptr, server.excluded,
                      [c](base::Result<std::shared_ptr<TurnStream>> r) {
                          if (!r)
                              return c->fail(r.err());
                          c->startStream(std::move(*r));
                      });
}

void TurnClient::startUdp(const udp::endpoint &server) {
    // Unmapped once here, so that the route, the sends and the sender check in pump() all work
    // with the same form of the address.
    server_ = stun::Unmap(server);
    std::weak_ptr<TurnClient> weak = weak_from_this();
    serverRoute_ =
        mux_.OnServer(server_, [weak](const udp::endpoint &, std::span<const std::uint8_t> d) {
            auto self = weak.lock();
            if (!self)
                return;
            // The first byte tells the two shapes apart: 64 to 79 is ChannelData, anything else is
            // handed to the core as STUN.
            if (IsChannelData(d[0]))
                self->onChannelData(d);
            else
                self->onStun(d);
        });
    // RFC 8656 §7.2: one allocation per 5-tuple, and the stack has one socket.
    if (!serverRoute_)
        return fail(base::Errorf("turn: the shared socket already has an allocation on {}:{}",
                                 server_.address().to_string(), server_.port()));
    // Start only queues the first request; the pump that follows sends it.
    core_.Start(TurnAllocation::Clock::now());
    pump();
}

void TurnClient::startStream(std::shared_ptr<TurnStream> stream) {
    stream_ = std::move(stream);
    std::weak_ptr<TurnClient> weak = weak_from_this();
    stream_->onMessage = [weak](StreamFramer::Kind k, std::span<const std::uint8_t> d) {
        auto self = weak.lock();
        if (!self)
            return;
        if (k == StreamFramer::Kind::channelData)
            self->onChannelData(d);
        else
            self->onStun(d);
    };
    stream_->onClosed = [weak](base::Error err) {
        auto self = weak.lock();
        if (!self)
            return;
        // The core decides what the break means, Failed or Deallocated, and pump() then tears down
        // and tells the owner.
        self->core_.OnConnectionLost(std::move(err));
        self->pump();
    };
    core_.Start(TurnAllocation::Clock::now());
    pump();
}

void TurnClient::onStun(std::span<const std::uint8_t> msg) {
    core_.OnStun(msg, TurnAllocation::Clock::now());
    pump();
}

// The payload is a view into msg, so onData must copy whatever it wants to keep after it returns.
void TurnClient::onChannelData(std::span<const std::uint8_t> msg) {
    auto d = core_.OnChannelData(msg);
    if (d && !closed_ && onData)
        onData(d->peer, d->data);
}

void TurnClient::SendTo(const udp::endpoint &peer, std::span<const std::uint8_t> datagram) {
    if (closed_)
        return;
    // The core keys its channels by endpoint, so a v4-mapped IPv6 address and its plain IPv4 form
    // must not count as two peers.
    core_.SendTo(stun::Unmap(peer), datagram, TurnAllocation::Clock::now());
    pump();
}

void TurnClient::Probe() {
    if (closed_)
        return;
    core_.Probe(TurnAllocation::Clock::now());
    pump();
}

void TurnClient::Close(std::function<void(base::Error)> deallocated) {
    if (closed_)
        return;
    closed_ = true;
    onData = nullptr;
    onFailed = nullptr;
    deallocated_ = std::move(deallocated);
    // The caller may drop its reference right after Close, so the client takes one on itself.
    self_ = shared_from_this();
    core_.Close(TurnAllocation::Clock::now());
    // When Close is called from a callback inside pump(), this call returns at once and the outer
    // loop sends the request.
    pump();
    // Already failed: there is nothing to release on the server.
    if (core_.GetState() == TurnAllocation::State::failed) {
        if (auto cb = std::move(deallocated_))
            cb(base::Error::New("turn: allocation already lost"));
        release();
    }
}

void TurnClient::fail(base::Error err) {
    // Failures before the core runs (resolve, connect, a taken socket route).
    teardown();
    // Posted rather than called, so done never runs inside Allocate or the handler that failed.
    if (auto d = std::move(done_)) {
        asio::post(io_, [d = std::move(d), err = std::move(err)] { d(err); });
    }
}

void TurnClient::pump() {
    // Callbacks below may call SendTo or Close, which pump again: the outer loop keeps
    // taking actions until none are left, so order is kept.
    if (pumping_)
        return;
    pumping_ = true;
    // A callback may drop the last outside reference; this one keeps the members valid until the
    // function ends.
    auto keep = shared_from_this();
    // TakeActions empties the core's list, so actions queued by a callback form the next batch. If
    // onData answers a Deliver with SendTo, the new Transmit goes out after the rest of the
    // current batch.
    for (auto actions = core_.TakeActions(); !actions.empty(); actions = core_.TakeActions()) {
        for (auto &a : actions) {
            if (auto *t = std::get_if<TurnAllocation::Transmit>(&a)) {
                if (stream_) {
                    stream_->Write(std::move(t->bytes));
                    continue;
                }
                if (!serverRoute_)
                    continue; // the mux is gone; the core will time out
                // A retransmission carries the same id and keeps its route, so a request sent
                // seven times registers once. The route is made before the send, so it is in place
                // when the answer comes.
                if (t->transaction && !responseRoutes_.contains(*t->transaction)) {
                    std::weak_ptr<TurnClient> weak = weak_from_this();
                    responseRoutes_[*t->transaction] = mux_.OnTransaction(
                        *t->transaction,
                        [weak](const udp::endpoint &from, std::span<const std::uint8_t> d) {
                            auto self = weak.lock();
                            // Only the server answers our transactions.
                            if (self && from == self->server_)
                                self->onStun(d);
                        });
                }
                mux_.SendTo(server_, t->bytes);
            } else if (auto *f = std::get_if<TurnAllocation::Forget>(&a)) {
                responseRoutes_.erase(f->transaction);
            } else if (auto *al = std::get_if<TurnAllocation::Allocated>(&a)) {
                // Stored before done runs, since its receiver may ask for both addresses at once.
                relayed_ = al->relayed;
                mapped_ = al->mapped;
                if (auto d = std::move(done_))
                    d(std::shared_ptr<TurnClient>(keep));
                release();
            } else if (auto *dl = std::get_if<TurnAllocation::Deliver>(&a)) {
                if (!closed_ && onData)
                    onData(dl->peer, dl->data);
            } else if (auto *fl = std::get_if<TurnAllocation::Failed>(&a)) {
                teardown();
                // A done_ still set means the allocation was never made, so the error goes there;
                // afterwards it goes to onFailed, unless the owner has closed the client.
                if (auto d = std::move(done_))
                    d(fl->err);
                else if (auto cb = std::move(onFailed); cb && !closed_)
                    cb(fl->err);
            } else if (auto *da = std::get_if<TurnAllocation::Deallocated>(&a)) {
                teardown();
                if (auto cb = std::move(deallocated_))
                    cb(da->err);
                if (auto d = std::move(done_))
                    d(base::Error::New("turn: closed"));
            }
        }
    }
    pumping_ = false;
    // Done once after the loop, so a whole batch of actions costs at most one re-arm.
    arm();
}

void TurnClient::arm() {
    auto next = core_.NextDeadline();
    // Relayed datagrams rarely move the deadline: re-arming costs a cancellation each time.
    if (next == armed_)
        return;
    armed_ = next;
    if (!next) {
        timer_.cancel();
        return;
    }
    // Setting a new expiry cancels the wait in progress; its handler then sees an error code and
    // returns without touching the core.
    timer_.expires_at(*next);
    std::weak_ptr<TurnClient> weak = weak_from_this();
    timer_.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self)
            return;
        // Cleared before pumping: if the core named the same deadline again, arm() would otherwise
        // take the timer as still running and not start it.
        self->armed_.reset();
        self->core_.OnTimer(TurnAllocation::Clock::now());
        self->pump();
    });
}

void TurnClient::teardown() {
    timer_.cancel();
    armed_.reset();
    responseRoutes_.clear();
    serverRoute_.Reset();
    if (stream_) {
        // Cleared before Close, so a deliberate shutdown cannot come back to the core as a lost
        // connection.
        stream_->onMessage = nullptr;
        stream_->onClosed = nullptr;
        stream_->Close();
    }
    release();
}

void TurnClient::release() {
    // The last reference may be this one: drop it after the current call unwinds.
    if (self_)
        asio::post(io_, [s = std::move(self_)] {});
}

} // namespace oxa::webrtc::ice
