#pragma once
// A stand-in for a node's end of a relay link: dials the relay with the subprotocol "link"
// (and credentials), runs a yamux server session over the WebSocket's binary messages and
// serves HTTP on the streams the relay opens. Its handler answers plain requests with
// what it received and echoes WebSocket messages, so a test sees both directions.
#include "asio/io.h"
#include "httpx/server.h"
#include "httpx/yamux_listener.h"
#include "websocket/websocket.h"
#include "yamux/yamux.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxa::relay::server::testing {

struct NodeOptions {
    std::string url; // ws[s]://127.0.0.1:PORT/link/NODE
    std::vector<std::string> credentials;
    std::shared_ptr<const websocket::HTTPClient> client;
};

class Node {
  public:
    // Dials and checks the link with a ping, as a node's link client does.
    explicit Node(NodeOptions o) {
        std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
        websocket::DialOptions d;
        d.client = o.client;
        d.subprotocols = {"link"};
        for (auto &c : o.credentials)
            d.subprotocols.push_back(c);
        auto c = websocket::Dial(ctx_, o.url, d);
        if (!c.ok()) {
            dialErr = c.err();
            return;
        }
        conn = *c;
        session = yamux::Session::Server(yamux::NewAsioTransport(websocket::NetConn(ctx_, conn)),
                                         asio::Io().get_executor());
        auto p = session->Ping();
        linked = p.ok();
        httpx::Router r;
        r.Handle("GET", "/" + node(o.url) + "/hello",
                 [](const httpx::Request &q, httpx::Response &s) {
                     s.contentType = "text/plain";
                     s.body = "hello " + q.Query("who");
                 });
        r.Handle("POST", "/" + node(o.url) + "/echo",
                 [](const httpx::Request &q, httpx::Response &s) { s.body = q.body; });
        r.Handle("GET", "/" + node(o.url) + "/hold",
                 [this](const httpx::Request &, httpx::Response &s) {
                     std::unique_lock lk(mu_);
                     ++held_;
                     cv_.notify_all();
                     cv_.wait(lk, [&] { return release_; });
                     s.body = "released";
                 });
        http_ = std::make_unique<httpx::Server<yamux::Stream>>(std::move(r));
        http_->OnUpgrade([this](std::shared_ptr<yamux::Stream> s, httpx::RawRequest req, auto) {
            echo(std::move(*s), req);
        });
        listener_ = std::make_unique<httpx::YamuxListener>(session);
        serving_ = std::thread([this] { (void)http_->Serve(*listener_); });
    }

    ~Node() {
        Drop();
        if (serving_.joinable())
            serving_.join();
        if (http_) {
            {
                std::lock_guard lk(mu_);
                release_ = true;
                cv_.notify_all();
            }
            http_->Close();
        }
    }

    // The close status the relay sent, once the link has ended.
    std::optional<websocket::CloseStatus> RelayClose() const {
        return conn ? conn->PeerClose() : std::nullopt;
    }
    // Blocks until the relay ends the link.
    void WaitEnded() const {
        if (session)
            (void)session->Accept();
    }
    // Ends the link without a closing handshake, as a node that vanished.
    void Drop() {
        cancel_();
        if (session)
            session->Close();
    }
    void WaitHeld(int n) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return held_ >= n; });
    }

    // The Sec-WebSocket-Protocol headers of the upgrades that reached the node.
    std::vector<std::string> UpgradeProtocols() {
        std::lock_guard lk(mu_);
        return upgradeProtocols_;
    }

    base::Error dialErr;
    std::shared_ptr<websocket::Conn> conn;
    std::shared_ptr<yamux::Session> session;
    bool linked = false;

  private:
    static std::string node(const std::string &url) { return url.substr(url.rfind('/') + 1); }

    // Greets first, so that the relay has the node's bytes behind its 101 answer, then
    // echoes every message reversed.
    void echo(yamux::Stream s, const httpx::RawRequest &req) {
        {
            std::lock_guard lk(mu_);
            upgradeProtocols_.push_back(
                std::string(req[boost::beast::http::field::sec_websocket_protocol]));
        }
        websocket::AcceptOptions o;
        o.subprotocols = {"oxa-vpn"};
        auto c = websocket::Accept(req, std::move(s), o);
        if (!c.ok())
            return;
        auto conn = *c;
        if (conn->Write(ctx_, websocket::MessageType::Text, "greeting"))
            return;
        for (;;) {
            auto m = conn->Read(ctx_);
            if (!m.ok())
                return;
            std::string back(m->data.rbegin(), m->data.rend());
            if (conn->Write(ctx_, m->type, back))
                return;
        }
    }

    base::Context ctx_;
    base::CancelFunc cancel_;
    std::unique_ptr<httpx::Server<yamux::Stream>> http_;
    std::unique_ptr<httpx::YamuxListener> listener_;
    std::thread serving_;
    std::mutex mu_; // guards held_, release_, upgradeProtocols_
    std::condition_variable cv_;
    std::vector<std::string> upgradeProtocols_;
    int held_ = 0;
    bool release_ = false;
};

} // namespace oxa::relay::server::testing
