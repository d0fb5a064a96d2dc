/*
 * Translates peer connection requests between the stack's types and the configuration's own.
 * LiveConfig converts a request and passes it to m; the stackAPI that SetWebrtc stored in m
 * converts it back for the real stack. A field added to one conversion is lost unless the other
 * carries it too.
 */
#include "libvpn/live.h"

namespace oxa::libvpn {

namespace {

using vpn::config::file::PeerConnectionConfig;

// The stack instance as the live configuration holds it.
class stackAPI final : public vpn::config::file::WebrtcAPI {
  public:
    explicit stackAPI(std::shared_ptr<webrtc::Api> api) : api(std::move(api)) {}

    base::Result<std::shared_ptr<webrtc::PeerConnection>>
    NewPeerConnection(const PeerConnectionConfig &c) override {
        webrtc::Configuration wc;
        for (const auto &s : c.ICEServers)
            wc.iceServers.push_back({s.URLs, s.Username, s.Credential});
        // Relay is matched by name and whatever else comes in becomes All; the conversion in
        // LiveConfig does the same.
        wc.iceTransportPolicy = c.ICETransportPolicy == oxa::config::ICETransportPolicy::Relay
                                    ? webrtc::ICETransportPolicy::Relay
                                    : webrtc::ICETransportPolicy::All;
        return api->NewPeerConnection(wc);
    }

  private:
    const std::shared_ptr<webrtc::Api> api;
};

} // namespace

base::Result<std::shared_ptr<webrtc::PeerConnection>>
LiveConfig::NewPeerConnection(const webrtc::Configuration &c) {
    PeerConnectionConfig pc;
    for (const auto &s : c.iceServers)
        pc.ICEServers.push_back({s.urls, s.username, s.credential, "password"});
    pc.ICETransportPolicy = c.iceTransportPolicy == webrtc::ICETransportPolicy::Relay
                                ? oxa::config::ICETransportPolicy::Relay
                                : oxa::config::ICETransportPolicy::All;
    return m.NewPeerConnection(pc);
}

void LiveConfig::SetWebrtc(std::shared_ptr<webrtc::Api> api) {
    // A null api must reach m as null. Wrapped in a stackAPI it would look usable, and the next
    // NewPeerConnection would dereference a null pointer.
    m.SetWebrtc(api ? std::make_shared<stackAPI>(std::move(api)) : nullptr);
}

} // namespace oxa::libvpn
