#pragma once
// One caller's connection to the relay's port, over TCP or TLS. Each request is read
// whole (bounded), then: a link request goes to a task that takes the link over; a
// request for a node goes to the node unchanged on a new stream of its link, and the
// node's answer back; after a 101 the two connections are joined as a raw pipe until
// either side ends. A forwarded request holds one of the node's places (Places) until its
// exchange ends; a WebSocket caller's place may go to a newcomer, which ends this caller,
// until the caller's first message has passed. Everything runs on the connection's strand;
// every handler checks `ended_` first, since ending closes both sides while operations are
// still in flight.
#include "asio/io.h"
#include "asio/source.h"
#include "base/log.h"
#include "relay/server/first_message.h"
#include "relay/server/limits.h"
#include "relay/server/link.h"
#include "relay/server/route.h"
#include "relay/server/state.h"
#include "yamux/yamux.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace oxa::relay::server {

template <class S>
class Caller final : public CallerBase, public std::enable_shared_from_this<Caller<S>> {
    static constexpr bool kTls = !std::is_same_v<S, boost::asio::ip::tcp::socket>;
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

  public:
    Caller(std::shared_ptr<State> st, S s)
        : st_(std::move(st)), s_(std::move(s)), ex_(s_.get_executor()), timer_(ex_) {
        boost::system::error_code ec;
        auto ep = boost::beast::get_lowest_layer(s_).remote_endpoint(ec);
        if (!ec) {
            remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
            source_ = asio::SourceOf(ep.address());
        }
    }

    // Registers the caller and starts serving it; false when the relay takes no more.
    bool Start() {
        if (!st_->AddCaller(this->shared_from_this(), source_, pos_))
            return false;
        registered_ = true;
        boost::asio::post(ex_, [self = this->shared_from_this()] {
            if constexpr (kTls) {
                self->arm(kHandshakeTimeout);
                self->s_.async_handshake(boost::asio::ssl::stream_base::server,
                                         self->onCaller([self](boost::system::error_code ec) {
                                             if (ec)
                                                 return self->end();
                                             self->tlsOpen_ = true;
                                             self->readRequest();
                                         }));
            } else {
                self->readRequest();
            }
        });
        return true;
    }

    void Shutdown() override {
        boost::asio::post(ex_, [self = this->shared_from_this()] { self->end(); });
    }
    bool Spoken() const override { return spoken_.load(); }

  private:
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
    using RespParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

    // A handler on this connection's strand, whatever executor completes the operation.
    template <class F> auto onStrand(F f) { return boost::asio::bind_executor(ex_, std::move(f)); }

    // A handler for an operation on the caller's stream. Once the connection has ended it
    // only counts the operation out: a TLS connection says goodbye (close_notify) when
    // none is left in flight, so that the caller reads a clean end, not a truncation.
    template <class F> auto onCaller(F f) {
        ++callerOps_;
        return boost::asio::bind_executor(
            ex_, [self = this->shared_from_this(), f = std::move(f)](auto... a) mutable {
                --self->callerOps_;
                if (self->ended_)
                    return self->closeCaller();
                f(a...);
            });
    }

    // Ends the connection unless disarm() or another arm() comes first.
    void arm(std::chrono::steady_clock::duration d) {
        timer_.expires_after(d);
        timer_.async_wait(
            [self = this->shared_from_this(), seq = ++armed_](boost::system::error_code ec) {
                if (!ec && seq == self->armed_)
                    self->end();
            });
    }
    void disarm() {
        ++armed_;
        timer_.cancel();
    }

    void readRequest() {
        req_.emplace();
        req_->header_limit(kMaxHeader);
        req_->body_limit(kMaxBody);
        arm(st_->requestTimeout);
        boost::beast::http::async_read(
            s_, buf_, *req_,
            onCaller([self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                self->onRequest(ec);
            }));
    }

    void onRequest(boost::system::error_code ec) {
        namespace http = boost::beast::http;
        if (ec == http::error::header_limit)
            return reply(431, "oxa-relay: request header too large", false);
        if (ec == http::error::body_limit)
            return reply(413, "oxa-relay: request body too large", false);
        // The caller left, before or within a request: nobody to answer.
        if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
            ec == boost::asio::ssl::error::stream_truncated ||
            ec == boost::asio::error::operation_aborted)
            return end();
        if (ec)
            return reply(400, "oxa-relay: bad request", false);
        const Request &req = req_->get();
        const Route r = ParseTarget(req.target());
        switch (r.kind) {
        case Route::Kind::None:
            return reply(404,
                         "oxa-relay: no node in the path (callers: /NODE/..., links: /link/NODE)",
                         req.keep_alive());
        case Route::Kind::BadName:
            return reply(404, "oxa-relay: not a node name", req.keep_alive());
        case Route::Kind::Link:
        case Route::Kind::BadLinkName:
            return takeLink(r);
        case Route::Kind::Public:
            return forward(r.node);
        }
    }

    // Answers the caller itself; with keepAlive the connection waits for the next request.
    void reply(int status, std::string text, bool keepAlive) {
        releaseStream(false);
        auto res = std::make_shared<Response>(static_cast<boost::beast::http::status>(status), 11);
        res->set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
        res->body() = std::move(text) + "\n";
        res->keep_alive(keepAlive);
        res->prepare_payload();
        arm(kResponseTimeout);
        boost::beast::http::async_write(s_, *res,
                                        onCaller([self = this->shared_from_this(), res, keepAlive](
                                                     boost::system::error_code ec, std::size_t) {
                                            if (ec || !keepAlive)
                                                return self->end();
                                            self->readRequest();
                                        }));
    }

    void takeLink(const Route &r) {
        namespace http = boost::beast::http;
        const Request &req = req_->get();
        if (!boost::beast::websocket::is_upgrade(req))
            return reply(426, "oxa-relay: a link is a WebSocket", false);
        std::vector<std::string_view> headers;
        auto [first, last] = req.equal_range(http::field::sec_websocket_protocol);
        for (auto it = first; it != last; ++it)
            headers.push_back(it->value());
        auto offered = OfferedCredentials(SplitSubprotocols(headers));
        if (!offered)
            return reply(400, "oxa-relay: a link offers the subprotocol \"link\"", false);
        LinkRequest lr;
        lr.node = r.node;
        lr.remote = remote_;
        if (r.kind == Route::Kind::BadLinkName) {
            lr.refuseCode = kCloseBadName;
            lr.refuseReason = "bad node name";
        } else if (st_->credentials) {
            if (st_->credentials->Check(offered->user, offered->password))
                lr.user = offered->user;
            else {
                lr.refuseCode = kCloseBadCredentials;
                lr.refuseReason = "bad credentials";
            }
        }
        OPENSSL_cleanse(offered->password.data(), offered->password.size());
        if (st_->linkTasks.Running() >= kMaxPendingLinks)
            return reply(503, "oxa-relay: too many links arriving at once", false);
        disarm();
        handedOver_ = true;
        auto s = std::make_shared<S>(std::move(s_));
        auto request = std::make_shared<Request>(req_->release());
        const bool started = st_->linkTasks.TryGo([st = st_, s, request, lr = std::move(lr)] {
            ServeLink(st, *request, std::move(*s), lr);
        });
        if (!started) {
            boost::system::error_code ec;
            boost::beast::get_lowest_layer(*s).close(ec);
        }
        end();
    }

    void forward(const std::string &node) {
        const Request &req = req_->get();
        link_ = st_->links.Get(node);
        if (!link_)
            return reply(502, "oxa-relay: node \"" + node + "\" is not linked", req.keep_alive());
        upgrade_ = req_->upgrade();
        // A plain request was read whole: its caller has said what it came to say. A
        // WebSocket caller has once its first message has passed; any other protocol once
        // it sends anything.
        spoken_ = !upgrade_;
        if (boost::beast::websocket::is_upgrade(req))
            first_.emplace();
        else
            first_.reset();
        auto taken = link_->places.Take(this->shared_from_this(), source_, spoken_, st_->places);
        if (taken.evicted) {
            base::Log().Debug("a silent caller gave its place to a newcomer",
                              {{"node", node}, {"newcomer", remote_}});
            taken.evicted->Shutdown();
        }
        if (taken.outcome != Places::Outcome::Taken) {
            link_.reset();
            if (taken.outcome == Places::Outcome::SourceBusy)
                return reply(503,
                             "oxa-relay: node \"" + node +
                                 "\" has as many callers from this address as it takes",
                             req.keep_alive());
            return reply(503, "oxa-relay: node \"" + node + "\" is busy", req.keep_alive());
        }
        place_ = taken.id;
        node_ = node;
        arm(kResponseTimeout);
        link_->session->AsyncOpen(
            [self = this->shared_from_this()](base::Error err, yamux::Session::StreamPtr up) {
                boost::asio::post(self->ex_, [self, err, up] { self->onOpened(err, up); });
            });
    }

    void onOpened(const base::Error &err, const yamux::Session::StreamPtr &up) {
        if (ended_) {
            if (up)
                up->Reset();
            return;
        }
        if (err)
            return lost(err.Text());
        up_ = up;
        boost::beast::http::async_write(
            *up_, req_->get(),
            onStrand([self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                if (self->ended_)
                    return;
                if (ec)
                    return self->lost(ec.message());
                self->readResponseHeader();
            }));
    }

    void readResponseHeader() {
        resp_.emplace();
        resp_->header_limit(kMaxHeader);
        resp_->body_limit(kMaxBody);
        if (req_->get().method() == boost::beast::http::verb::head)
            resp_->skip(true);
        boost::beast::http::async_read_header(
            *up_, upbuf_, *resp_,
            onStrand([self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                self->onResponseHeader(ec);
            }));
    }

    void onResponseHeader(boost::system::error_code ec) {
        if (ended_)
            return;
        if (ec)
            return lost(ec.message());
        const unsigned status = resp_->get().result_int();
        if (status == 101) {
            if (!upgrade_)
                return lost("switched protocols unasked");
            return answer(true);
        }
        // Interim answers (100 Continue, 103) are not passed on: the body was read
        // whole already, and the final answer follows.
        if (status >= 100 && status < 200)
            return readResponseHeader();
        boost::beast::http::async_read(
            *up_, upbuf_, *resp_,
            onStrand([self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                if (self->ended_)
                    return;
                if (ec)
                    return self->lost(ec.message());
                self->answer(false);
            }));
    }

    // Passes the node's answer on; after a 101 the connections are joined.
    void answer(bool switched) {
        const bool keepAlive = !switched && req_->get().keep_alive() && resp_->get().keep_alive();
        answered_ = true;
        boost::beast::http::async_write(
            s_, resp_->get(),
            onCaller([self = this->shared_from_this(), switched,
                      keepAlive](boost::system::error_code ec, std::size_t) {
                if (ec)
                    return self->end();
                if (switched)
                    return self->join();
                self->releaseStream(false);
                if (!keepAlive)
                    return self->end();
                self->answered_ = false;
                self->readRequest();
            }));
    }

    // The node's link failed this request before its answer reached the caller.
    void lost(const std::string &why) {
        base::Log().Debug("forwarding failed", {{"node", node_}, {"err", why}});
        if (answered_)
            return end();
        releaseStream(true);
        reply(502, "oxa-relay: link to node \"" + node_ + "\" failed: " + why, false);
    }

    void join() {
        arm(kPipeIdleTimeout);
        toNode_ = std::make_unique<std::array<char, kPipeBuffer>>();
        toCaller_ = std::make_unique<std::array<char, kPipeBuffer>>();
        // Each direction wraps its own handlers: operations on the caller's stream are
        // counted (onCaller), those on the node's stream only moved to the strand.
        noteCallerBytes(buf_.data());
        pump(
            *toNode_, buf_,
            [this](auto b, auto h) { boost::asio::async_write(*up_, b, onStrand(std::move(h))); },
            [this](auto b, auto h) {
                s_.async_read_some(
                    b, onCaller([this, b, h = std::move(h)](boost::system::error_code ec,
                                                            std::size_t n) mutable {
                        if (!ec)
                            noteCallerBytes(boost::asio::buffer(b.data(), n));
                        h(ec, n);
                    }));
            });
        pump(
            *toCaller_, upbuf_,
            [this](auto b, auto h) { boost::asio::async_write(s_, b, onCaller(std::move(h))); },
            [this](auto b, auto h) { up_->async_read_some(b, onStrand(std::move(h))); });
    }

    // One direction of the pipe: write what is buffered (bytes that arrived behind the
    // request or behind the 101), then read and write until either end fails or closes,
    // which ends both.
    template <class Write, class Read>
    void pump(std::array<char, kPipeBuffer> &chunk, boost::beast::flat_buffer &pending, Write write,
              Read read) {
        if (pending.size() == 0)
            return relay(chunk, write, read);
        auto data = std::make_shared<std::string>(static_cast<const char *>(pending.data().data()),
                                                  pending.size());
        pending.consume(pending.size());
        write(boost::asio::buffer(*data), [self = this->shared_from_this(), data, &chunk, write,
                                           read](boost::system::error_code ec, std::size_t) {
            if (self->ended_ || ec)
                return self->end();
            self->relay(chunk, write, read);
        });
    }

    template <class Write, class Read>
    void relay(std::array<char, kPipeBuffer> &chunk, Write write, Read read) {
        read(boost::asio::buffer(chunk), [self = this->shared_from_this(), &chunk, write,
                                          read](boost::system::error_code ec, std::size_t n) {
            if (self->ended_ || ec)
                return self->end();
            self->arm(kPipeIdleTimeout); // either direction's bytes keep the pipe alive
            write(boost::asio::buffer(chunk.data(), n),
                  [self, &chunk, write, read](boost::system::error_code ec, std::size_t) {
                      if (self->ended_ || ec)
                          return self->end();
                      self->relay(chunk, write, read);
                  });
        });
    }

    // Watches what the caller sends through the pipe until it has spoken; from then on its
    // place is its own.
    void noteCallerBytes(boost::asio::const_buffer b) {
        if (spoken_ || b.size() == 0)
            return;
        if (first_ && !first_->Feed({static_cast<const char *>(b.data()), b.size()}))
            return;
        spoken_ = true;
        if (link_)
            link_->places.Spoke(place_);
    }

    // Gives the node's stream back: closed after a complete exchange, reset after a failure.
    // Only with no operation on it in flight: end() closes it but keeps the object, which
    // such operations still use.
    void releaseStream(bool reset) {
        if (up_) {
            reset ? up_->Reset() : up_->Close();
            up_.reset();
        }
        upbuf_.clear();
        releasePlace();
    }
    void releasePlace() {
        if (link_) {
            link_->places.Release(place_);
            link_.reset();
        }
    }

    void end() {
        if (ended_)
            return;
        ended_ = true;
        disarm();
        if (up_)
            up_->Close();
        releasePlace();
        if (registered_)
            st_->RemoveCaller(pos_);
        if (handedOver_)
            return;
        if constexpr (kTls) {
            if (tlsOpen_) {
                // Stop what is in flight; the last handler to run starts the goodbye,
                // which gets kTlsShutdownTimeout before the socket is closed anyway.
                timer_.expires_after(kTlsShutdownTimeout);
                timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
                    if (!ec)
                        self->closeSocket();
                });
                boost::system::error_code ec;
                boost::beast::get_lowest_layer(s_).cancel(ec);
                return closeCaller();
            }
        }
        closeSocket();
    }

    // After the end, once nothing is in flight on the caller's stream.
    void closeCaller() {
        if constexpr (kTls) {
            if (callerOps_ > 0 || !tlsOpen_ || goodbye_)
                return;
            goodbye_ = true;
            s_.async_shutdown(boost::asio::bind_executor(
                ex_, [self = this->shared_from_this()](boost::system::error_code) {
                    self->timer_.cancel();
                    self->closeSocket();
                }));
        }
    }

    void closeSocket() {
        boost::system::error_code ec;
        boost::beast::get_lowest_layer(s_).close(ec);
    }

    const std::shared_ptr<State> st_;
    State::CallerPos pos_; // set by Start, guarded by st_->mu
    bool registered_ = false;
    // Owned by the strand.
    S s_;
    const boost::asio::any_io_executor ex_;
    std::string remote_;
    std::string source_; // whose share of a node's places this caller takes
    boost::asio::steady_timer timer_;
    std::uint64_t armed_ = 0;               // which wait of timer_ counts
    boost::beast::flat_buffer buf_, upbuf_; // read from the caller, from the node
    std::optional<Parser> req_;
    std::optional<RespParser> resp_;
    std::shared_ptr<Link> link_; // holds one of its places (place_) while set
    std::uint64_t place_ = 0;
    std::atomic<bool> spoken_{false};   // the place can no longer be given away
    std::optional<FirstMessage> first_; // for a WebSocket upgrade, until spoken_
    yamux::Session::StreamPtr up_;      // the node's stream of the current request
    std::string node_;
    bool upgrade_ = false;    // the current request asks for a protocol switch
    bool answered_ = false;   // the node's answer is being written to the caller
    bool handedOver_ = false; // s_ went to a link task
    bool ended_ = false;
    bool tlsOpen_ = false;      // the TLS handshake is done
    bool goodbye_ = false;      // the TLS close_notify exchange has started
    std::size_t callerOps_ = 0; // operations on s_ in flight
    std::unique_ptr<std::array<char, kPipeBuffer>> toNode_, toCaller_; // once joined
};

} // namespace oxa::relay::server
