#pragma once
// The path under DTLS: whole datagrams to one remote peer (the ICE selected pair, or a
// connected UDP socket in tests). DTLS implements the same interface for the SCTP packets
// it carries, so each layer is tested over a fake of the one below.
#include <cstdint>
#include <functional>
#include <span>

namespace oxa::webrtc {

// A path carrying whole datagrams to one remote peer. Stack io thread only.
class DatagramTransport {
  public:
    virtual ~DatagramTransport() = default;
    virtual void Send(std::span<const std::uint8_t> datagram) = 0; // best effort
    std::function<void(std::span<const std::uint8_t>)> onReceive;  // set by the layer above
};

} // namespace oxa::webrtc
