#pragma once
// One TCP or TLS connection to a TURN server (RFC 8656 §3.1), carrying framed STUN and
// ChannelData messages both ways. Used on the stack's io thread only.
#include "base/error.h"
#include "webrtc/ice/candidate.h"
#include "webrtc/ice/turn_framing.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace oxa::webrtc::ice {

// A TLS context for turns: servers: peers verified against the system's trust store,
// TLS 1.2 or later. Tests add their own CA with add_certificate_authority.
boost::asio::ssl::context MakeTurnTlsContext();

class TurnStream {
  public:
    virtual ~TurnStream() = default;
    // Queues one whole message (a STUN message, or ChannelData already padded to 4).
    // Data beyond the write bound is dropped (datagrams are best effort).
    virtual void Write(std::vector<std::uint8_t> msg) = 0;
    // Closes once the queued writes are out, or after a short bound when they cannot go
    // out; no callbacks after it.
    virtual void Close() = 0;

    // Each whole message received.
    std::function<void(StreamFramer::Kind, std::span<const std::uint8_t>)> onMessage;
    // The connection ended or broke (including a stream that cannot be framed).
    std::function<void(base::Error)> onClosed;
};

// Resolves host, connects, and for tls runs the handshake with SNI and certificate
// verification against tls (host name checked). connected is called once: with the stream,
// or with the error. A null tls context means plain TCP. Addresses `excluded` refuses are
// never connected to.
void ConnectTurnStream(boost::asio::io_context &io, const std::string &host, std::uint16_t port,
                       boost::asio::ssl::context *tls, AddressFilter excluded,
                       std::function<void(base::Result<std::shared_ptr<TurnStream>>)> connected);

} // namespace oxa::webrtc::ice
