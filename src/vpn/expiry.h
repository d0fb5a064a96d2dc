#pragma once
// The run's packet transport around the WebRTC bind: a send that finds its session's
// transports gone makes the engine drop the peer's keys at once, so that it handshakes
// again instead of sending into a dead session until its timers give up; a dead session
// the peer had opened to us is replaced by an outbound one that calls the peer. An endpoint
// the bind reports lost gets the same replacement and a new handshake at once, so that a
// peer that went away is called again as soon as it can answer, traffic or not.
#include "wireguard/conn.h"
#include "wireguard/device.h"
#include "wireguard/logger.h"

#include "config/config.h"
#include "whip/session.h"

#include <memory>
#include <optional>

namespace oxa::vpn {

class ExpiryBind final : public wireguard::Bind, public std::enable_shared_from_this<ExpiryBind> {
  public:
    ExpiryBind(std::shared_ptr<wireguard::Bind> bind, wireguard::Logger logger);

    // The run's engine device; set once, after it is created and before it comes up. Held
    // weakly: the wrapped bind outlives the run and may still report a lost endpoint.
    void Init(const std::shared_ptr<wireguard::Device> &dev);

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
    // current keys are expired; when data was lost (not a handshake message), a new
    // handshake starts at once, within the engine's rate limit.
    void expire(const wireguard::EndpointPtr &ep, bool dataLost);
    // The reaction to an endpoint the bind reports lost, while it is still its peer's: the
    // replacement above, then the engine's new handshake (within its rate limit).
    void lost(const wireguard::EndpointPtr &ep);

  private:
    // The engine's peer an endpoint's session belongs to, with the device that holds it.
    struct Owner {
        std::shared_ptr<wireguard::Device> dev;
        std::shared_ptr<wireguard::Peer> peer;
        const ::oxa::config::Peer *conf = nullptr;
        whip::Side side = whip::Side::Client; // of the endpoint's session
    };
    std::optional<Owner> ownerOf(const wireguard::EndpointPtr &ep) const;
    void replaceServerSide(const Owner &o);

    const std::shared_ptr<wireguard::Bind> bind_;
    const wireguard::Logger logger_;
    std::weak_ptr<wireguard::Device> dev_; // written once by Init, before any use
};

} // namespace oxa::vpn
