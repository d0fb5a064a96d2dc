#pragma once
// The peer connection the API hands out: signalling state and the W3C call shapes over
// the transports (transport.h) and the channel registry (channel.h). Every field lives on
// the stack thread; public calls run there and wait as api.h says.
#include "webrtc/api.h"
#include "webrtc/channel.h"
#include "webrtc/deferrer.h"
#include "webrtc/dtls/certificate.h"
#include "webrtc/ice/agent.h"
#include "webrtc/loop.h"
#include "webrtc/negotiation.h"
#include "webrtc/transport.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oxa::webrtc {

// What every peer connection of one API object shares; stack thread only.
struct StackShared {
    ice::UdpMux *mux = nullptr;
    ice::MdnsResolver *mdns = nullptr;
    ice::RelayFactory relayFactory;
    std::shared_ptr<dtls::Certificate> certificate;
    bool includeLoopback = false;
    ice::AddressFilter ownTunnel; // addresses inside this node's tunnel
};

// Remote candidates remembered to name the selected pair's remote end as it was signalled.
constexpr std::size_t kMaxRemembered = 256;

class PeerConnectionImpl final : public PeerConnection,
                                 public std::enable_shared_from_this<PeerConnectionImpl> {
  public:
    PeerConnectionImpl(std::shared_ptr<Loop> loop, std::shared_ptr<StackShared> shared,
                       std::vector<ICEServer> servers, ICETransportPolicy policy);
    ~PeerConnectionImpl() override;

    base::Result<std::shared_ptr<DataChannel>>
    CreateDataChannel(std::string_view label, const DataChannelInit &init) override;
    void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override;
    void OnICECandidate(std::function<void(std::optional<ICECandidate>)> fn) override;
    void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) override;
    base::Result<SessionDescription> CreateOffer() override;
    base::Result<SessionDescription> CreateAnswer() override;
    base::Error SetLocalDescription(const SessionDescription &d) override;
    base::Error SetRemoteDescription(const SessionDescription &d) override;
    base::Error AddICECandidate(const ICECandidateInit &c) override;
    PeerConnectionState ConnectionState() const override;
    std::optional<CandidateAddress> SelectedRemote() const override;
    TransportTimes Times() const override;
    PathInfo Path() const override;
    void Close() override;

    // Stack thread: what Close does.
    void CloseHere();

  private:
    void ensureTransports(bool controlling);
    base::Error negotiate(const sdp::Description &local, const sdp::Description &remote);
    base::Error addRemote(std::string_view attribute);
    void remoteChannel(std::shared_ptr<sctp::DataChannel> inner);
    std::optional<CandidateAddress> selectedRemoteHere() const; // stack thread
    template <class F> void emit(F f);

    std::shared_ptr<Loop> loop_;
    std::shared_ptr<StackShared> shared_;
    std::vector<ICEServer> servers_;
    ICETransportPolicy policy_;
    // Stack thread only, from here on.
    std::shared_ptr<Transports> transports_;
    ChannelRegistry channels_;
    SignalingState signaling_ = SignalingState::stable;
    std::optional<sdp::Description> localOffer_, remote_;
    std::uint64_t sessionID_;
    bool gathering_ = false, closed_ = false;
    std::vector<ice::Candidate> remembered_; // remote candidates as signalled
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
    std::function<void(std::optional<ICECandidate>)> onCandidate_;
    std::function<void(PeerConnectionState)> onState_;
    Deferrer deferred_; // the state and candidate callbacks
};

} // namespace oxa::webrtc
