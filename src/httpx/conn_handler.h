#pragma once
// What a server hands requests to when the handler answers on the connection itself: each
// request comes with its connection (a TCP connection of a listener, or a yamux stream
// that a relay opened over a link), so that the handler can take the connection over for
// a WebSocket.
#include "base/context.h"
#include "httpx/raw_request.h"
#include "yamux/stream.h"

#include <boost/asio/ip/tcp.hpp>

namespace oxa::httpx {

class ConnHandler {
  public:
    virtual ~ConnHandler() = default;
    // Returns when the request has ended; ctx ending ends it.
    virtual void ServeHTTP(const base::Context &ctx, const RawRequest &req,
                           boost::asio::ip::tcp::socket conn) = 0;
    virtual void ServeHTTP(const base::Context &ctx, const RawRequest &req, yamux::Stream conn) = 0;
};

} // namespace oxa::httpx
