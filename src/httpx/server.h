#pragma once
// HTTP/1.1 server over any listener whose connections are Asio async streams (TCP
// sockets, yamux streams). Connections are read and written on the io_context, each on a
// strand of its own, so an idle or half-sent connection holds buffers, never a thread;
// each complete request runs its handler on a thread of its own (handlers may block), and
// the requests of one connection go one after another. Keep-alive; no time limits unless
// the listener asks for them. Include only where a server is instantiated: this header
// pulls in Beast.
#include "asio/io.h"
#include "base/error.h"
#include "httpx/raw_request.h"
#include "httpx/router.h"
#include "httpx/workers.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace oxa::httpx {

// Bodies above this are refused with 413. A settings body with thousands of peers is a
// few MiB of JSON; bodies are freed before their answer goes out.
inline constexpr std::size_t kMaxBody = 16u << 20;
// Request line plus headers; Beast's 8 KiB default would refuse long share codes in URLs.
inline constexpr std::size_t kMaxHeader = 64u << 10;
// Reads while waiting for a request: small, since most connections wait most of the time.
inline constexpr std::size_t kIdleRead = 512;
// Reads inside a header, and inside a body, where larger reads save round trips.
inline constexpr std::size_t kHeaderRead = 4u << 10;
inline constexpr std::size_t kBodyRead = 64u << 10;

// The small blocks of ended connections lie scattered through the heap, where the
// allocator keeps them; after this many ended connections their pages go back.
inline constexpr std::size_t kTrimEvery = 256;

// Bounds a listener asks its server to keep; zero means none.
struct ConnLimits {
    // Connections open at once (upgraded ones not counted). Reaching it closes the
    // connection idle the longest; with none idle the new one is closed.
    std::size_t maxConns = 0;
    // From waiting for a request to the end of its header; an idle keep-alive connection
    // waits for its next header and is held to it too. Never applies after an upgrade.
    std::chrono::milliseconds headerTimeout{0};
};

template <class Stream> class Listener {
  public:
    virtual ~Listener() = default;
    // Blocks until the next connection, or fails for good.
    virtual base::Result<std::shared_ptr<Stream>> Accept() = 0;
    // Closes a connection without blocking. Called on the strand where the server starts
    // the connection's operations, also while one is pending (or on the accepting thread
    // for a connection that never started one).
    virtual void CloseConn(Stream &s) = 0;
    virtual ConnLimits Limits() const { return {}; }
};

namespace detail {
namespace http = boost::beast::http;
using BeastResponse = http::response<http::string_body>;

// Fills req from a parsed Beast request, taking its body; false when the target is not
// an origin-form URL.
bool convertRequest(RawRequest &&in, Request &req);
// The failure status for a request that could not be read, or 0 when the peer just left.
int readFailureStatus(const boost::system::error_code &ec);
BeastResponse convertResponse(Response &&resp, unsigned version, bool keepAlive);
// How many leading bytes are empty lines to skip before a request line.
std::size_t emptyLines(const char *p, std::size_t n);
// A request whose last transfer coding is not chunked has no knowable length.
bool badTransferCoding(const http::request_parser<http::string_body> &p);
// Gives the allocator's free pages back to the system.
void releaseFreeMemory();
} // namespace detail

template <class Stream> class Server {
  public:
    // Takes over a connection whose request asks for a protocol upgrade: the stream, the
    // request and the bytes read past it. Runs on a thread of its own; the server forgets
    // the connection when it returns (the stream lives on if the handler kept it). Close
    // closes the stream under a handler still running, as a peer's close would.
    using UpgradeHandler =
        std::function<void(std::shared_ptr<Stream>, RawRequest, boost::beast::flat_buffer)>;

    explicit Server(Router router) : router_(std::move(router)) {}
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server() { Close(); }

    // Set before Serve. Without it, upgrade requests go to the router like any other.
    void OnUpgrade(UpgradeHandler h) { upgrade_ = std::move(h); }
    // Set before Serve, instead of OnUpgrade: every request, upgrade or not, is taken over
    // with its connection, for a server whose one handler answers on the connection itself.
    void OnEveryRequest(UpgradeHandler h) {
        upgrade_ = std::move(h);
        everyRequest_ = true;
    }

    // Accepts and serves until accepting fails, and returns that error. Connections
    // being served go on until they end or Close() is called.
    base::Error Serve(Listener<Stream> &l) {
        const ConnLimits lim = l.Limits();
        for (;;) {
            auto r = l.Accept();
            if (!r.ok())
                return r.err();
            std::shared_ptr<Stream> s = std::move(r).value();
            std::shared_ptr<Conn> c, evicted;
            bool closed = false;
            {
                std::lock_guard lk(mu_);
                closed = closed_;
                if (!closed && lim.maxConns && counted_ >= lim.maxConns) {
                    evicted = longestIdleLocked();
                    if (evicted) {
                        evicted->counted = false; // leaving: the new one takes its place
                        --counted_;
                    }
                }
                if (!closed && (!lim.maxConns || counted_ < lim.maxConns)) {
                    c = std::make_shared<Conn>(*this, l, s, lim);
                    c->pos = conns_.insert(conns_.end(), c);
                    ++counted_;
                }
            }
            if (evicted)
                evicted->Shutdown();
            if (c) {
                c->Start();
                continue;
            }
            // No operation was ever started on it: close it here. With every connection
            // busy, this one waits its turn by trying again.
            l.CloseConn(*s);
            if (closed)
                return base::Error::New("http: Server closed");
        }
    }

    // Closes every connection (upgraded ones too) and waits until each has ended and
    // every handler has returned. The listener is the caller's to close (that is what
    // ends Serve).
    void Close() {
        std::unique_lock lk(mu_);
        closed_ = true;
        for (auto &c : conns_)
            c->Shutdown();
        connEnded_.wait(lk, [&] { return conns_.empty(); });
    }

    // Connections open, upgraded ones included.
    std::size_t Active() const {
        std::lock_guard lk(mu_);
        return conns_.size();
    }

  private:
    using Clock = std::chrono::steady_clock;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    class Conn : public std::enable_shared_from_this<Conn> {
      public:
        Conn(Server &srv, Listener<Stream> &l, std::shared_ptr<Stream> s, ConnLimits lim)
            : srv_(srv), l_(l), s_(std::move(s)), lim_(lim),
              ex_(boost::asio::make_strand(asio::Io())) {
            touch();
        }

        void Start() {
            boost::asio::post(ex_, [self = this->shared_from_this()] { self->nextRequest(); });
        }
        // Closes the stream; the operation in progress ends and with it the connection.
        void Shutdown() {
            boost::asio::post(ex_, [self = this->shared_from_this()] { self->closeStream(); });
        }

        // Read without the strand, under the server's lock, to pick a connection to drop.
        bool Idle() const { return !busy_.load(); }
        Clock::rep LastActive() const { return lastActive_.load(); }

        // Guarded by srv_.mu_.
        typename std::list<std::shared_ptr<Conn>>::iterator pos;
        bool counted = true; // toward the listener's bound: neither upgraded nor leaving

      private:
        using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

        void touch() {
            if (lim_.maxConns)
                lastActive_ = Clock::now().time_since_epoch().count();
        }

        void nextRequest() {
            if (closing_)
                return finish();
            parser_.reset(); // made when a request starts to arrive
            if (buf_.size() == 0)
                buf_.shrink_to_fit(); // an idle connection keeps no buffer
            headerPending_ = true;
            ++headerSeq_;
            if (lim_.headerTimeout.count()) {
                if (!timer_)
                    timer_.emplace(ex_);
                timer_->expires_after(lim_.headerTimeout);
                timer_->async_wait([self = this->shared_from_this(),
                                    seq = headerSeq_](boost::system::error_code ec) {
                    // A wait that expired as the header completed still runs: check.
                    if (!ec && self->headerPending_ && seq == self->headerSeq_)
                        self->closeStream();
                });
            }
            parse();
        }

        void parse() {
            namespace http = boost::beast::http;
            while (buf_.size() > 0) {
                if (!parser_) {
                    buf_.consume(detail::emptyLines(static_cast<const char *>(buf_.data().data()),
                                                    buf_.size()));
                    if (buf_.size() == 0)
                        break;
                    parser_ = std::make_unique<Parser>();
                    parser_->body_limit(kMaxBody);
                    parser_->header_limit(kMaxHeader);
                }
                boost::system::error_code ec;
                std::size_t n = parser_->put(buf_.data(), ec);
                buf_.consume(n);
                if (ec == http::error::need_more)
                    break;
                if (ec)
                    return refuse(detail::readFailureStatus(ec));
                if (headerPending_ && parser_->is_header_done()) {
                    headerPending_ = false;
                    if (timer_)
                        timer_->cancel();
                    if (detail::badTransferCoding(*parser_))
                        return refuse(400);
                }
                if (parser_->is_done())
                    return dispatch();
                if (n == 0)
                    break; // nothing more to take from what has arrived
            }
            read();
        }

        void read() {
            std::size_t want = !parser_                    ? kIdleRead
                               : parser_->is_header_done() ? kBodyRead
                                                           : kHeaderRead;
            s_->async_read_some(
                buf_.prepare(want),
                boost::asio::bind_executor(ex_, [self = this->shared_from_this()](
                                                    boost::system::error_code ec, std::size_t n) {
                    self->onRead(ec, n);
                }));
        }

        void onRead(boost::system::error_code ec, std::size_t n) {
            if (ended_)
                return;
            buf_.commit(n);
            touch();
            if (closing_)
                return finish();
            if (ec)
                return refuse(detail::readFailureStatus(ec));
            parse();
        }

        // Answers a request that could not be read with status (0: nobody to answer),
        // then closes.
        void refuse(int status) {
            headerPending_ = false;
            if (status == 0)
                return finish();
            busy_ = true;
            Request req;
            Response resp;
            WriteError(req, resp, status, StatusText(status));
            write(detail::convertResponse(std::move(resp), 11, false), false);
        }

        void dispatch() {
            busy_ = true;
            if ((parser_->upgrade() || srv_.everyRequest_) && srv_.upgrade_)
                return handOver();
            auto &msg = parser_->get();
            const bool keepAlive = msg.keep_alive();
            const unsigned version = msg.version();
            Request req;
            const bool ok = detail::convertRequest(parser_->release(), req);
            parser_.reset();
            srv_.workers_.Go([self = this->shared_from_this(), req = std::move(req), ok, keepAlive,
                              version]() mutable {
                Response resp;
                if (ok)
                    self->srv_.router_.Serve(req, resp);
                else
                    WriteError(req, resp, 400, StatusText(400));
                auto out = detail::convertResponse(std::move(resp), version, ok && keepAlive);
                req = {}; // a large body goes before the client hears back
                boost::asio::post(self->ex_, [self, out = std::move(out), ok, keepAlive]() mutable {
                    self->write(std::move(out), ok && keepAlive);
                });
            });
        }

        void write(detail::BeastResponse out, bool keepAlive) {
            if (closing_)
                return finish();
            out_ = std::make_unique<detail::BeastResponse>(std::move(out));
            boost::beast::http::async_write(
                *s_, *out_,
                boost::asio::bind_executor(ex_, [self = this->shared_from_this(), keepAlive](
                                                    boost::system::error_code ec, std::size_t) {
                    if (self->ended_)
                        return;
                    self->out_.reset();
                    if (ec || !keepAlive)
                        return self->finish();
                    self->touch();
                    self->busy_ = false;
                    self->nextRequest();
                }));
        }

        void handOver() {
            {
                std::lock_guard lk(srv_.mu_);
                if (counted)
                    --srv_.counted_;
                counted = false;
            }
            srv_.workers_.Go([self = this->shared_from_this(), req = parser_->release(),
                              rest = std::move(buf_)]() mutable {
                self->srv_.upgrade_(self->s_, std::move(req), std::move(rest));
                boost::asio::post(self->ex_, [self] { self->forget(); });
            });
            parser_.reset();
        }

        void closeStream() {
            if (ended_ || closing_)
                return;
            closing_ = true;
            if (timer_)
                timer_->cancel();
            l_.CloseConn(*s_);
        }

        // The connection has ended: closes the stream and leaves the server, which is
        // not touched again.
        void finish() {
            if (ended_)
                return;
            closeStream();
            forget();
        }

        void forget() {
            if (ended_)
                return;
            ended_ = true;
            std::lock_guard lk(srv_.mu_);
            if (counted)
                --srv_.counted_;
            srv_.conns_.erase(pos);
            if (++srv_.endedSinceTrim_ == kTrimEvery) {
                // Under the lock: the workers outlive it.
                srv_.endedSinceTrim_ = 0;
                srv_.workers_.Go(detail::releaseFreeMemory);
            }
            srv_.connEnded_.notify_all();
        }

        Server &srv_;
        Listener<Stream> &l_;
        const std::shared_ptr<Stream> s_;
        const ConnLimits lim_;
        const Strand ex_;
        // Owned by ex_.
        boost::beast::flat_buffer buf_;
        std::unique_ptr<Parser> parser_;             // only while a request arrives
        std::unique_ptr<detail::BeastResponse> out_; // only while it is written
        std::optional<boost::asio::steady_timer> timer_;
        bool headerPending_ = false;  // waiting for a header, under the header time limit
        std::uint64_t headerSeq_ = 0; // which wait the timer is for
        bool closing_ = false;        // the stream was closed: the next completion ends it
        bool ended_ = false;          // left the server
        // Set on ex_, read by the server under its lock.
        std::atomic<bool> busy_{false}; // from a complete request on; for good after an upgrade
        std::atomic<Clock::rep> lastActive_{0};
    };

    std::shared_ptr<Conn> longestIdleLocked() const {
        std::shared_ptr<Conn> best;
        for (const auto &c : conns_)
            if (c->counted && c->Idle() && (!best || c->LastActive() < best->LastActive()))
                best = c;
        return best;
    }

    const Router router_;
    UpgradeHandler upgrade_;
    bool everyRequest_ = false;
    mutable std::mutex mu_; // guards conns_, counted_, closed_ and each Conn's pos and counted
    std::condition_variable connEnded_;
    std::list<std::shared_ptr<Conn>> conns_; // bounded by the listener's maxConns, if any
    std::size_t counted_ = 0;                // connections that count toward the listener's bound
    std::size_t endedSinceTrim_ = 0;
    bool closed_ = false;
    Workers workers_; // last: its threads end before the rest goes
};

} // namespace oxa::httpx
