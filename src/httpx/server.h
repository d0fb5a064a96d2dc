#pragma once
// HTTP/1.1 server over any listener whose connections are Asio async streams (TCP
// sockets, yamux streams). One task per connection, requests on a connection served one
// after another, keep-alive, no timeouts. Include only where a server is instantiated:
// this header pulls in Beast.
#include "asio/io.h"
#include "base/error.h"
#include "httpx/router.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace oxa::httpx {

// Bodies above this are refused with 413: control bodies are small JSON texts.
inline constexpr std::size_t kMaxBody = 16u << 20;
// Request line plus headers; Beast's 8 KiB default would refuse long share codes in URLs.
inline constexpr std::size_t kMaxHeader = 64u << 10;
// Connections served at once. Past it the server stops accepting, so the listener's own
// admission (the yamux backlog and its RST, a TCP listen queue) applies.
inline constexpr std::size_t kMaxConns = 64;

template <class Stream> class Listener {
  public:
    virtual ~Listener() = default;
    // Blocks until the next connection, or fails for good.
    virtual base::Result<std::shared_ptr<Stream>> Accept() = 0;
    // Closes a connection; must be safe from any thread, also while it is in use.
    virtual void CloseConn(Stream &s) = 0;
};

namespace detail {
// Fills req from a parsed Beast request; false when the target is not an origin-form URL.
bool convertRequest(const boost::beast::http::request<boost::beast::http::string_body> &in,
                    Request &req);
// The failure status for a request that could not be read, or 0 when the peer just left.
int readFailureStatus(const boost::system::error_code &ec);
boost::beast::http::response<boost::beast::http::string_body>
convertResponse(const Request &req, Response &&resp, unsigned version, bool keepAlive);
} // namespace detail

template <class Stream> class Server {
  public:
    explicit Server(Router router, std::size_t maxConns = kMaxConns)
        : router_(std::move(router)), maxConns_(maxConns) {}
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server() { Close(); }

    // Accepts and serves until accepting fails, and returns that error. Connections
    // being served go on until they end or Close() is called.
    base::Error Serve(Listener<Stream> &l) {
        for (;;) {
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return active_ < maxConns_ || closed_; });
                reapLocked();
                if (closed_) return base::Error::New("http: Server closed");
            }
            auto conn = l.Accept();
            if (!conn.ok()) return conn.err();
            std::shared_ptr<Stream> s = std::move(conn).value();
            std::lock_guard lk(mu_);
            if (closed_) {
                l.CloseConn(*s);
                return base::Error::New("http: Server closed");
            }
            ++active_;
            auto it = conns_.emplace(conns_.end());
            it->stream = s;
            it->close = [&l, s] { l.CloseConn(*s); };
            it->thread = std::thread([this, it, s, &l] {
                serveConn(*s);
                l.CloseConn(*s);
                std::lock_guard lk(mu_);
                it->done = true;
                --active_;
                cv_.notify_all();
            });
        }
    }

    // Closes every connection being served and waits for their tasks. The listener is
    // the caller's to close (that is what ends Serve).
    void Close() {
        std::unique_lock lk(mu_);
        closed_ = true;
        for (auto &c : conns_)
            if (!c.done) c.close();
        cv_.notify_all();
        cv_.wait(lk, [&] { return active_ == 0; });
        reapLocked();
    }

    std::size_t Active() const {
        std::lock_guard lk(mu_);
        return active_;
    }

  private:
    struct Conn {
        std::shared_ptr<Stream> stream;
        std::function<void()> close;
        std::thread thread;
        bool done = false;
    };

    void reapLocked() {
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            it->thread.join(); // already past its last use of the lock: returns at once
            it = conns_.erase(it);
        }
    }

    void serveConn(Stream &s) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buf;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kMaxBody);
            parser.header_limit(kMaxHeader);
            auto [ec, n] = asio::Await<boost::system::error_code, std::size_t>(
                [&](auto h) { http::async_read(s, buf, parser, std::move(h)); });
            (void)n;
            Request req;
            Response resp;
            bool keepAlive = true;
            unsigned version = 11;
            if (ec) {
                int status = detail::readFailureStatus(ec);
                if (status == 0) return;
                WriteError(req, resp, status, StatusText(status));
                keepAlive = false;
            } else {
                auto &msg = parser.get();
                keepAlive = msg.keep_alive();
                version = msg.version();
                if (!detail::convertRequest(msg, req)) {
                    WriteError(req, resp, 400, StatusText(400));
                    keepAlive = false;
                } else {
                    router_.Serve(req, resp);
                }
            }
            auto out = detail::convertResponse(req, std::move(resp), version, keepAlive);
            auto [wec, wn] = asio::Await<boost::system::error_code, std::size_t>(
                [&](auto h) { http::async_write(s, out, std::move(h)); });
            (void)wn;
            if (wec || !keepAlive) return;
        }
    }

    const Router router_;
    const std::size_t maxConns_;
    mutable std::mutex mu_; // guards everything below
    std::condition_variable cv_;
    std::list<Conn> conns_;
    std::size_t active_ = 0;
    bool closed_ = false;
};

} // namespace oxa::httpx
