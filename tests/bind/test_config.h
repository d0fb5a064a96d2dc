#pragma once
// A live configuration for the bind's tests: the record the signalling server identifies
// callers from, the NAT prefixes, and the WebRTC stack instance the bind installs.
#include "bind/bind.h"
#include "config/peer_ident.h"

#include <mutex>

namespace oxa::bind::testing {

class TestConfig final : public Config {
  public:
    std::vector<config::ICEServer> GetICEs(const config::Peer *) const override { return {}; }
    base::Result<std::shared_ptr<webrtc::PeerConnection>>
    NewPeerConnection(const webrtc::Configuration &c) override {
        auto api = Webrtc();
        if (!api)
            return base::Error::New("webrtc api not ready");
        return api->NewPeerConnection(c);
    }
    std::optional<config::Peer> GetPeer(std::span<const std::uint8_t> m) const override {
        std::lock_guard lock(mu_);
        return config::GetPeer(record_, m);
    }
    std::vector<std::string> NATRoute() const override {
        std::lock_guard lock(mu_);
        return nat_;
    }
    std::vector<std::string> AllRoute() const override {
        std::lock_guard lock(mu_);
        return nat_;
    }
    void SetWebrtc(std::shared_ptr<webrtc::Api> api) override {
        std::lock_guard lock(mu_);
        api_ = std::move(api);
    }

    std::shared_ptr<webrtc::Api> Webrtc() const {
        std::lock_guard lock(mu_);
        return api_;
    }
    void SetRecord(config::Config c) {
        std::lock_guard lock(mu_);
        record_ = std::move(c);
    }
    void SetNAT(std::vector<std::string> nat) {
        std::lock_guard lock(mu_);
        nat_ = std::move(nat);
    }

  private:
    mutable std::mutex mu_; // guards everything below
    config::Config record_;
    std::vector<std::string> nat_;
    std::shared_ptr<webrtc::Api> api_;
};

} // namespace oxa::bind::testing
