#pragma once
// The stack instance's ICE settings and the factory that makes one agent per peer
// connection from them: every agent shares the instance's UDP socket and mDNS resolver.
#include "webrtc/ice/agent.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

namespace oxa::webrtc {

enum class MdnsMode {
    disabled,  // remote `.local` candidates are dropped
    queryOnly, // they are resolved; our own host candidates carry plain addresses
};

struct Settings {
    MdnsMode mdns = MdnsMode::queryOnly;
    // The shared socket, owned by the stack's creator; null makes the factory open its own
    // on an ephemeral port.
    ice::UdpMux *mux = nullptr;
    bool includeLoopback = false; // host candidates on loopback, for tests
    ice::RelayFactory relayFactory;
};

} // namespace oxa::webrtc

namespace oxa::webrtc::ice {

class AgentFactory {
  public:
    AgentFactory(boost::asio::io_context &io, Settings settings);
    ~AgentFactory();

    base::Result<std::shared_ptr<Agent>> NewAgent(const std::vector<IceServer> &servers,
                                                  TransportPolicy policy, bool controlling);
    UdpMux *Mux() { return mux_; }
    // Closes the socket the factory opened itself and the resolver.
    void Close();

  private:
    boost::asio::io_context &io_;
    Settings settings_;
    std::unique_ptr<UdpMux> ownMux_;
    UdpMux *mux_ = nullptr;
    std::unique_ptr<MdnsResolver> mdns_;
    base::Error openErr_;
};

} // namespace oxa::webrtc::ice
