/*
 * Sets up what the agents share, a UDP socket and perhaps an mDNS resolver, and hands both to each
 * agent it creates. A socket passed in through the settings is used but never closed here.
 */
#include "webrtc/ice/settings.h"

namespace oxa::webrtc::ice {

AgentFactory::AgentFactory(boost::asio::io_context &io, AgentFactorySettings settings)
    : io_(io), settings_(std::move(settings)), mux_(settings_.mux) {
    if (!mux_) {
        auto s = UdpMux::Listen(io, 0);
        if (s.ok()) {
            ownMux_ = std::make_unique<UdpMux>(io, std::move(s).value());
            mux_ = ownMux_.get();
        } else {
            // A constructor cannot return an error, so it is kept and given to each NewAgent call
            // instead.
            openErr_ = s.err();
        }
    }
    if (settings_.mdns == MdnsMode::queryOnly)
        mdns_ = std::make_unique<MdnsResolver>(io);
}

AgentFactory::~AgentFactory() {
    Close();
}

void AgentFactory::Close() {
    if (mdns_)
        mdns_->Close();
    if (ownMux_)
        ownMux_->Close();
}

base::Result<std::shared_ptr<Agent>> AgentFactory::NewAgent(const std::vector<ICEServer> &servers,
                                                            ICETransportPolicy policy,
                                                            bool controlling) {
    if (!mux_)
        return openErr_;
    if (mux_->Closed())
        return base::Error::New("ice: socket closed");
    AgentSettings s;
    s.iceServers = servers;
    s.policy = policy;
    s.controlling = controlling;
    s.includeLoopback = settings_.includeLoopback;
    // A borrowed pointer, null when mDNS is disabled; the factory keeps ownership.
    s.mdns = mdns_.get();
    s.relayFactory = settings_.relayFactory;
    return Agent::Create(io_, *mux_, std::move(s));
}

} // namespace oxa::webrtc::ice
