#pragma once
// The run's packet transport around the WebRTC bind: a send that finds its session's
// transports gone makes the engine drop the peer's keys at once, so that it handshakes
// again instead of sending into a dead session until its timers give up; a dead session
// the peer had opened to us is replaced by an outbound one that calls the peer.
#include "wireguard/conn.h"
#include "wireguard/device.h"
#include "wireguard/logger.h"

#include <atomic>
#include <memory>

namespace oxa::vpn {

class ExpiryBind final : public wireguard::Bind {
  public:
    ExpiryBind(std::shared_ptr<wireguard::Bind> bind, wireguard::Logger logger);

    // The run's engine device; set once, after it is created and before it comes up.
    void Init(wireguard::Device *dev) { dev_.store(dev); }

    base::Result<wireguard::BindOpening> Open(std::uint16_t port) override {
        return bind_->Open(port);
    }
    base::Error Close() override { return bind_->Close(); }
    base::Error SetMark(std::uint32_t mark) override { return bind_->SetMark(mark); }
    // The wrapped bind's result, unchanged; the closed-connection error expires the
    // endpoint first.
    base::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                     const wireguard::EndpointPtr &ep) override;
    base::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view s) override {
        return bind_->ParseEndpoint(s);
    }
    int BatchSize() override { return bind_->BatchSize(); }

    // The reaction to a dead endpoint: a server-side one is replaced by the peer's
    // outbound endpoint (none when the peer has no signalling address), then the peer's
    // current keys are expired.
    void expire(const wireguard::EndpointPtr &ep);

  private:
    const std::shared_ptr<wireguard::Bind> bind_;
    const wireguard::Logger logger_;
    std::atomic<wireguard::Device *> dev_{nullptr};
};

} // namespace oxa::vpn
