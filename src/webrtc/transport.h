#pragma once
// The transports of one peer connection wired together: the ICE agent, a datagram path
// over its selected pair, DTLS over that path and the SCTP association over DTLS, with
// the connection state (W3C RTCPeerConnectionState) derived from theirs. Stack io thread
// only.
#include "webrtc/api.h"
#include "webrtc/datagram.h"
#include "webrtc/deferrer.h"
#include "webrtc/dtls/transport.h"
#include "webrtc/ice/agent.h"
#include "webrtc/negotiation.h"
#include "webrtc/sctp/channels.h"

#include <memory>
#include <optional>

namespace oxa::webrtc {

class Transports final : public std::enable_shared_from_this<Transports> {
  public:
    static std::shared_ptr<Transports> Make(boost::asio::io_context &io, ice::UdpMux &mux,
                                            ice::AgentSettings settings);
    ~Transports();

    ice::Agent &Agent() { return *agent_; }
    // Builds DTLS and the association for the finished exchange and starts the checks;
    // the registry of channels, which opens once DTLS and SCTP are up.
    base::Result<std::shared_ptr<sctp::Channels>>
    Negotiate(const Negotiated &n, std::shared_ptr<dtls::Certificate> cert);
    void Close();

    PeerConnectionState State() const { return state_; }
    std::optional<boost::asio::ip::udp::endpoint> SelectedRemote() const;
    const TransportTimes &Times() const { return times_; }
    // The selected pair's ends (the remote's address as the agent knows it), why, and RTT.
    PathInfo Path() const;

    // Called on the stack thread when the derived state changes.
    std::function<void(PeerConnectionState)> onState;

  private:
    Transports(boost::asio::io_context &io) : io_(io), deferred_(io) {}
    void update();
    void selected();
    void endData();
    void timeConnected(); // the first time ICE connects

    boost::asio::io_context &io_;
    std::shared_ptr<ice::Agent> agent_;
    std::shared_ptr<DatagramTransport> path_;
    std::shared_ptr<dtls::Transport> dtls_;
    std::shared_ptr<sctp::Association> assoc_;
    std::shared_ptr<sctp::Channels> channels_;
    std::optional<ice::IceState> ice_; // none until checks start
    bool failed_ = false, closed_ = false, dtlsStarted_ = false;
    PeerConnectionState state_ = PeerConnectionState::New;
    TransportTimes times_;
    Deferrer deferred_; // the end of a failed connection's data
};

} // namespace oxa::webrtc
