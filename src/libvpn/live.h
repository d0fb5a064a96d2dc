#pragma once
// The live configuration as the device, the bind and its signalling client and server see
// it: every value read at the moment it is needed, so a run takes the configuration as it
// is at Start and a session the ICE servers as they are when it dials.
#include "bind/bind.h"
#include "vpn/config/file/config.h"
#include "vpn/device.h"

namespace oxa::libvpn {

class LiveConfig final : public vpn::Config, public bind::Config {
  public:
    explicit LiveConfig(vpn::config::file::Config &m) : m(m) {}

    // The device's view.
    std::vector<std::string> AllRoute() const override { return m.AllRoute(); }
    std::vector<std::string> Linkers() const override { return m.Linkers(); }
    std::string TunName() const override { return m.TunName(); }
    bool VTun() const override { return m.VTun(); }
    std::string IpcConfig() const override { return m.IpcConfig(); }

    // The bind's view.
    std::optional<oxa::config::Peer>
    GetPeer(std::span<const std::uint8_t> initiation) const override {
        return m.GetPeer(initiation);
    }
    std::vector<oxa::config::ICEServer> GetICEs(const oxa::config::Peer *p) const override {
        return m.GetICEs(p);
    }
    std::vector<std::string> NATRoute() const override { return m.NATRoute(); }
    // Made by the stack instance of the open bind; "webrtc api not ready" while none is.
    base::Result<std::shared_ptr<webrtc::PeerConnection>>
    NewPeerConnection(const webrtc::Configuration &c) override;
    void SetWebrtc(std::shared_ptr<webrtc::Api> api) override;

  private:
    vpn::config::file::Config &m; // the process's live configuration, which outlives this
};

} // namespace oxa::libvpn
