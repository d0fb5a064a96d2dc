#pragma once
// Taking a node's link: the WebSocket handshake, then a refusal (a close status with its
// reason) or a yamux session whose streams the relay opens, filed in the link table until
// it ends. Runs on a task of its own: the handshake and a refusal's close block.
#include "asio/io.h"
#include "base/log.h"
#include "relay/server/state.h"
#include "websocket/websocket.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <string>

namespace oxa::relay::server {

// Close statuses of the links the relay does not keep. The 44xx ones tell the node that
// retrying will not help; a full relay may have room later.
inline constexpr int kCloseBadName = 4400;
inline constexpr int kCloseBadCredentials = 4401;
inline constexpr int kCloseNodeTaken = 4409;
inline constexpr int kCloseFull = 4503;

struct LinkRequest {
    std::string node;   // empty when the name was refused
    std::string user;   // the owner, when credentials are checked
    std::string remote; // for the log
    int refuseCode = 0; // nonzero: refuse with this close status and reason
    std::string refuseReason;
};

// After the handshake: refuses, or runs the link until it ends.
void ServeLinkConn(const std::shared_ptr<State> &st, std::shared_ptr<websocket::Conn> conn,
                   LinkRequest lr);

template <class Stream>
void ServeLink(const std::shared_ptr<State> &st,
               const boost::beast::http::request<boost::beast::http::string_body> &req, Stream s,
               LinkRequest lr) {
    websocket::AcceptOptions opts;
    opts.subprotocols = {std::string(kLinkSubprotocol)};
    auto c = websocket::Accept(req, std::move(s), opts);
    if (!c.ok()) {
        base::Log().Warn("link handshake failed", {{"remote", lr.remote}, {"err", c.err()}});
        return;
    }
    ServeLinkConn(st, std::move(c).value(), std::move(lr));
}

} // namespace oxa::relay::server
