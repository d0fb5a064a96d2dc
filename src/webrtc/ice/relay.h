#pragma once
// One TURN allocation as the ICE agent sees it; the TURN client implements it.
#include "base/error.h"
#include "webrtc/ice/candidate.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace oxa::webrtc::ice {

// Used on the stack's io thread only.
class Relay {
  public:
    virtual ~Relay() = default;
    virtual boost::asio::ip::udp::endpoint RelayedAddress() const = 0; // relay candidate
    virtual boost::asio::ip::udp::endpoint MappedAddress() const = 0;  // srflx seen by server
    // One datagram to a peer through the relay; permission (and channel) made/refreshed as
    // needed; datagrams sent before the permission exists are queued (bounded) or dropped.
    virtual void SendTo(const boost::asio::ip::udp::endpoint &peer,
                        std::span<const std::uint8_t> datagram) = 0;
    // Set by the agent: each datagram the relay delivers from a peer.
    std::function<void(const boost::asio::ip::udp::endpoint &peer, std::span<const std::uint8_t>)>
        onData;
    // Set by the agent: the allocation is lost for good (server gone, refresh refused).
    std::function<void(base::Error)> onFailed;
    virtual void Close() = 0; // Refresh lifetime 0; no callbacks after it
};

struct RelayServer {
    std::string host;
    std::uint16_t port = 3478;
    enum class Transport { udp, tcp, tls } transport = Transport::udp;
    std::string username, password;
    // Server addresses never used: those inside this node's own tunnel, where the relay's
    // traffic would ride the tunnel it is meant to carry. None left: the allocation fails.
    AddressFilter excluded;
};

// Every address of the server is one RelayServer::excluded refuses.
inline base::Error ErrInsideOwnTunnel(const std::string &host) {
    return base::Errorf("turn: {} is inside this node's own tunnel; a relay there would carry "
                        "the tunnel inside itself",
                        host);
}

// Starts an allocation; done is called once on the io thread.
using RelayFactory = std::function<void(
    const RelayServer &, std::function<void(base::Result<std::shared_ptr<Relay>>)> done)>;

} // namespace oxa::webrtc::ice
