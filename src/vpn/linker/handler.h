#pragma once
// What a linker serves: the node's signalling requests, handed over together with their
// connection (a TCP connection of the HTTP linker's listener, or a stream that a relay
// opened over the WebSocket linker's link), so that the handler can take the connection
// over for a WebSocket.
#include "base/context.h"
#include "httpx/server.h"
#include "yamux/stream.h"

#include <boost/asio/ip/tcp.hpp>

namespace oxa::vpn::linker {

using Request = httpx::detail::BeastRequest;

class Handler {
  public:
    virtual ~Handler() = default;
    // Returns when the request has ended; ctx ending ends it.
    virtual void ServeHTTP(const base::Context &ctx, const Request &req,
                           boost::asio::ip::tcp::socket conn) = 0;
    virtual void ServeHTTP(const base::Context &ctx, const Request &req, yamux::Stream conn) = 0;
};

} // namespace oxa::vpn::linker
