// The expiry wrapper's reaction to a send into a dead session.
#include "vpn/expiry.h"

#include "config/keytext.h"
#include "whip/session.h"
#include "wireguard/messages.h"
#include "wireguard/peer.h"

#include <algorithm>

namespace oxa::vpn {

ExpiryBind::ExpiryBind(std::shared_ptr<wireguard::Bind> bind, wireguard::Logger logger)
    : bind_(std::move(bind)), logger_(std::move(logger)) {}

base::Error ExpiryBind::Send(std::span<const std::span<const std::uint8_t>> bufs,
                             const wireguard::EndpointPtr &ep) {
    base::Error err = bind_->Send(bufs, ep);
    if (base::Is(err, wireguard::ErrNetClosed)) {
        // Transport data (or a keepalive) met the dead session, not a handshake message.
        const bool data = !bufs.empty() && !bufs[0].empty() &&
                          bufs[0][0] == std::uint8_t(wireguard::MessageType::transport);
        expire(ep, data);
    }
    return err;
}

void ExpiryBind::Init(const std::shared_ptr<wireguard::Device> &dev) {
    dev_ = dev;
    bind_->OnEndpointLost([weak = weak_from_this()](const wireguard::EndpointPtr &ep) {
        if (auto self = weak.lock())
            self->lost(ep);
    });
}

std::optional<ExpiryBind::Owner> ExpiryBind::ownerOf(const wireguard::EndpointPtr &ep) const {
    Owner o;
    o.dev = dev_.lock();
    if (!o.dev)
        return std::nullopt;
    auto *sess = dynamic_cast<whip::Session *>(ep.get());
    if (!sess)
        return std::nullopt;
    o.side = sess->Side();
    o.conf = sess->Peer();
    if (!o.conf)
        return std::nullopt;
    const std::vector<std::uint8_t> raw = config::decodeBase64(o.conf->Pubkey);
    crypto::PublicKey key;
    if (raw.size() < key.size())
        return std::nullopt;
    std::copy_n(raw.begin(), key.size(), key.begin());
    o.peer = o.dev->LookupPeer(key);
    if (!o.peer)
        return std::nullopt;
    return o;
}

void ExpiryBind::replaceServerSide(const Owner &o) {
    // A session the peer opened to our signalling server cannot call the peer back; its
    // configured signalling addresses take over, or nothing until the peer calls again.
    if (o.side != whip::Side::Server)
        return;
    wireguard::EndpointPtr next;
    if (std::string text = o.conf->Endpoint(); !text.empty())
        if (auto parsed = bind_->ParseEndpoint(text))
            next = std::move(parsed).value();
    o.peer->SetEndpointFromPacket(std::move(next));
}

void ExpiryBind::expire(const wireguard::EndpointPtr &ep, bool dataLost) {
    auto o = ownerOf(ep);
    if (!o)
        return;
    replaceServerSide(*o);
    o->peer->ExpireCurrentKeypairs();
    // The packet that met the dead session is lost: a handshake starts now, not with the
    // next packet, which for an idle peer is its keepalive seconds away. A handshake message
    // that met it is retried by the engine's own timer, or every retry would start the next.
    if (dataLost)
        o->peer->TransportLost();
    // Logged once done, so that the line means a handshake is on its way.
    logger_.Verbosef("主动清理失去连接的 Endpoint. peer={}", o->conf->Pubkey);
}

void ExpiryBind::lost(const wireguard::EndpointPtr &ep) {
    auto o = ownerOf(ep);
    // A newer session of the peer may have taken over meanwhile: it stays.
    if (!o || o->peer->CurrentEndpoint() != ep)
        return;
    replaceServerSide(*o);
    o->peer->TransportLost();
}

} // namespace oxa::vpn
