/*
 * Dials a relay and turns the WebSocket into a served yamux link. Connect takes the credentials
 * out of the address, offers them as subprotocols, proves the link with a ping, and only then
 * starts the background task that passes requests to the handler. The caller gets either an error
 * or a running Link.
 */
#include "relay/client/client.h"

#include "base/log.h"
#include "base/task.h"
#include "config/endpoint.h"
#include "httpx/server.h"
#include "httpx/yamux_listener.h"
#include "websocket/dial.h"
#include "websocket/net_conn.h"
#include "websocket/status.h"
#include "yamux/asio_transport.h"

namespace oxa::relay::client {

base::Result<SplitAddress> SplitAuth(std::string_view url) {
    auto r = config::SplitAuth(url);
    if (!r)
        return r.err();
    SplitAddress out{std::move(r->url), {}};
    if (r->auth) {
        // Empty parts are left out because each entry becomes a subprotocol name, which may not be
        // empty. "user@" thus yields one entry, "user:pw@" two.
        if (!r->auth->user.empty())
            out.credentials.push_back(r->auth->user);
        if (!r->auth->password.empty())
            out.credentials.push_back(r->auth->password);
    }
    return out;
}

Client::Client(std::shared_ptr<httpx::ConnHandler> h, std::chrono::milliseconds handshakeTimeout)
    : handler_(std::move(h)), handshakeTimeout_(handshakeTimeout) {}

std::shared_ptr<Client> New(std::shared_ptr<httpx::ConnHandler> h) {
    return std::make_shared<Client>(std::move(h));
}

void Client::ServeHTTP(const base::Context &ctx, const httpx::RawRequest &req, yamux::Stream conn) {
    handler_->ServeHTTP(ctx, req, std::move(conn));
}

base::Result<Link> Client::Connect(const base::Context &ctx, std::string_view url) {
    auto split = SplitAuth(url);
    if (!split)
        return split.err();
    websocket::DialOptions opts;
    auto hc = std::make_shared<websocket::HTTPClient>();
    hc->timeout = handshakeTimeout_;
    opts.client = hc;
    opts.subprotocols.emplace_back(kSubprotocol);
    for (auto &c : split->credentials)
        opts.subprotocols.push_back(c);
    auto ws = websocket::Dial(ctx, split->url, opts);
    if (!ws)
        return ws.err();
    std::shared_ptr<websocket::Conn> conn = *ws;
    auto session = yamux::Session::Server(yamux::NewAsioTransport(websocket::NetConn(ctx, conn)),
                                          asio::Io().get_executor());

    if (auto ping = session->Ping(); !ping) {
        // The session has ended (a refusal closes the link at once) or is of no use: learn
        // why from the relay's close status, if it sent one.
        session->Close();
        // The most telling cause wins: the relay's close status, then the session's error, then
        // the ping's. A refusal gets its own error type so that AsServerRejected can recover the
        // code.
        if (auto st = conn->PeerClose()) {
            if (IsRefusal(st->code))
                return NewServerRejected(st->code, st->reason);
            return websocket::CloseError(*st);
        }
        if (base::Error why = session->Err())
            return why;
        return ping.err();
    }

    // Built on Background, not ctx, so that done waits for the task below instead of ending the
    // moment ctx does.
    auto [done, ended] = base::WithCancel(base::Background());
    // Captures the handler rather than this, so the link can outlive the Client.
    base::Go([ctx, session, ended = ended, h = handler_] {
        httpx::YamuxListener l(session);
        httpx::Server<yamux::Stream> server{httpx::Router{}};
        server.OnEveryRequest(
            [&](std::shared_ptr<yamux::Stream> s, httpx::RawRequest req,
                boost::beast::flat_buffer) { h->ServeHTTP(ctx, req, std::move(*s)); });
        (void)server.Serve(l); // ends with the session
        server.Close();
        // Must come after server.Close(): whoever waits on Done relies on serving being over.
        ended();
    });
    return Link{session, done};
}

} // namespace oxa::relay::client
