#pragma once
// A stand-in relay server on 127.0.0.1: takes link WebSockets (subprotocol "link") and,
// attempt by attempt, accepts the link (a yamux client session over it), refuses it with a
// close status, or never answers the opening handshake. Everything it sees is reported on
// channels, so tests wait on events.
#include "asio/io.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"
#include "httpx/server.h"
#include "httpx/tcp_listener.h"
#include "websocket/accept.h"
#include "websocket/net_conn.h"
#include "yamux/yamux.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace oxa::relaytest {

struct Action {
    // answer: a handshake answer written by hand, naming `protocol` as the subprotocol,
    // then a close with `code` and `reason`.
    enum Kind { accept, refuse, silent, answer } kind = accept;
    int code = 0;         // for refuse and answer
    std::string reason;   // for refuse and answer
    std::string protocol; // for answer
};

// What one attempt sent.
struct Offer {
    std::string target;    // the request target
    std::string protocols; // the Sec-WebSocket-Protocol header as sent
};

// A link the relay accepted; drop() ends it from the relay's side.
struct LinkEnd {
    std::shared_ptr<yamux::Session> session;
    base::CancelFunc drop;
};

// Room for every attempt a test makes without reading them all.
inline constexpr std::size_t kEvents = 4096;

class StandInRelay {
  public:
    // Attempt n (from 0) gets script(n); everything is accepted without one.
    explicit StandInRelay(std::function<Action(int)> script = {}) : script_(std::move(script)) {}
    ~StandInRelay() { Stop(); }

    // Listens on port (0: a free one); false when the port is taken.
    bool Start(std::uint16_t port = 0) {
        auto l = httpx::TcpListener::Listen("127.0.0.1", port);
        if (!l)
            return false;
        listener_ = std::move(l).value();
        port_ = listener_->Port();
        std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
        server_ = std::make_unique<httpx::Server<httpx::TcpListener::Socket>>(httpx::Router{});
        server_->OnEveryRequest([this, ctx = ctx_](auto s, auto req, auto) { serve(ctx, s, req); });
        serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
        return true;
    }

    // The relay goes down: listener, links and pending handshakes all end.
    void Stop() {
        if (!server_)
            return;
        cancel_();
        listener_->Close();
        serving_.join();
        server_->Close();
        server_.reset();
        listener_.reset();
    }

    std::uint16_t Port() const { return port_; }
    std::string URL(const std::string &rest = "/node") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + rest;
    }

    base::Chan<Offer> offers{kEvents};
    base::Chan<std::shared_ptr<LinkEnd>> links{kEvents};
    base::Chan<int> linkEnded{kEvents}; // a link's session ended, for whatever reason

  private:
    void serve(const base::Context &ctx, std::shared_ptr<httpx::TcpListener::Socket> s,
               const httpx::RawRequest &req) {
        const int n = attempts_++;
        offers.TrySend(Offer{std::string(req.target()),
                             std::string(req[boost::beast::http::field::sec_websocket_protocol])});
        const Action a = script_ ? script_(n) : Action{};
        if (a.kind == Action::silent) {
            ctx.Wait(); // holds the connection, never answering
            return;
        }
        if (a.kind == Action::answer) {
            answerByHand(*s, req, a);
            return;
        }
        auto ws = websocket::Accept(req, std::move(*s), websocket::AcceptOptions{{"link"}, {}});
        if (!ws)
            return;
        if (a.kind == Action::refuse) {
            (void)(*ws)->Close(a.code, a.reason);
            return;
        }
        auto [linkCtx, drop] = base::WithCancel(ctx);
        auto session = yamux::Session::Client(
            yamux::NewAsioTransport(websocket::NetConn(linkCtx, *ws)), asio::Io().get_executor());
        links.TrySend(std::make_shared<LinkEnd>(LinkEnd{session, drop}));
        (void)session->Accept(); // the node never opens streams: this ends with the session
        linkEnded.TrySend(n);
    }

    static void answerByHand(httpx::TcpListener::Socket &s, const httpx::RawRequest &req,
                             const Action &a) {
        namespace wsd = boost::beast::websocket::detail;
        wsd::sec_ws_accept_type key;
        wsd::make_sec_ws_accept(key, req[boost::beast::http::field::sec_websocket_key]);
        std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                          std::string(key.data(), key.size()) +
                          "\r\nSec-WebSocket-Protocol: " + a.protocol + "\r\n\r\n";
        // An unmasked close frame (RFC 6455 §5.5.1) with the status and reason.
        out += {'\x88', static_cast<char>(2 + a.reason.size()), static_cast<char>(a.code >> 8),
                static_cast<char>(a.code & 0xff)};
        out += a.reason;
        boost::system::error_code ec;
        boost::asio::write(s, boost::asio::buffer(out), ec);
        // The client answers the close frame with its own; then the server ends the TCP
        // connection (RFC 6455 §7.1.1).
        char reply[64];
        s.read_some(boost::asio::buffer(reply), ec);
        s.close(ec);
    }

    const std::function<Action(int)> script_;
    std::atomic<int> attempts_{0};
    std::unique_ptr<httpx::TcpListener> listener_;
    std::unique_ptr<httpx::Server<httpx::TcpListener::Socket>> server_;
    std::thread serving_;
    base::Context ctx_;
    base::CancelFunc cancel_;
    std::uint16_t port_ = 0;
};

// Sends one request over a new stream of the link and returns the response's body.
inline base::Result<std::string> RequestOver(yamux::Session &s, const std::string &target) {
    namespace http = boost::beast::http;
    auto st = s.Open();
    if (!st)
        return st.err();
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "relay.example");
    boost::system::error_code ec;
    http::write(**st, req, ec);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    if (!ec)
        http::read(**st, buf, res, ec);
    if (ec)
        return base::Errorf("request over link: {}", ec.message());
    return res.body();
}

} // namespace oxa::relaytest
