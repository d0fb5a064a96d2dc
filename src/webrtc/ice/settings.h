#pragma once
// The stack instance's ICE settings and the factory that makes one agent per peer
// connection from them: every agent shares the instance's UDP socket and mDNS resolver.
#include "webrtc/ice/agent.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

namespace oxa::webrtc::ice {

enum class MdnsMode {
    disabled,  // remote `.local` candidates are dropped
    queryOnly, // they are resolved; our own host candidates carry plain addresses
};

// What a stack instance gives every agent it makes.
struct AgentFactorySettings {
    MdnsMode mdns = MdnsMode::queryOnly;
    // The shared socket, owned by the stack's creator; null makes the factory open its own
    // on an ephemeral port.
    UdpMux *mux = nullptr;
    bool includeLoopback = false; // host candidates on loopback, for tests
    RelayFactory relayFactory;
};

class AgentFactory {
  public:
    AgentFactory(boost::asio::io_context &io, AgentFactorySettings settings);
    ~AgentFactory();

    base::Result<std::shared_ptr<Agent>> NewAgent(const std::vector<ICEServer> &servers,
                                                  ICETransportPolicy policy, bool controlling);
    UdpMux *Mux() { return mux_; }
    // Closes the socket the factory opened itself and the resolver.
    void Close();

  private:
    boost::asio::io_context &io_;
    AgentFactorySettings settings_;
    std::unique_ptr<UdpMux> ownMux_;
    UdpMux *mux_ = nullptr;
    std::unique_ptr<MdnsResolver> mdns_;
    base::Error openErr_;
};

} // namespace oxa::webrtc::ice
