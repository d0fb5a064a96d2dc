// The expiry wrapper's reaction to a send into a dead session.
#include "vpn/expiry.h"

#include "config/keytext.h"
#include "whip/session.h"
#include "wireguard/peer.h"

#include <algorithm>

namespace oxa::vpn {

ExpiryBind::ExpiryBind(std::shared_ptr<wireguard::Bind> bind, wireguard::Logger logger)
    : bind_(std::move(bind)), logger_(std::move(logger)) {}

base::Error ExpiryBind::Send(std::span<const std::span<const std::uint8_t>> bufs,
                             const wireguard::EndpointPtr &ep) {
    base::Error err = bind_->Send(bufs, ep);
    if (base::Is(err, wireguard::ErrNetClosed))
        expire(ep);
    return err;
}

void ExpiryBind::expire(const wireguard::EndpointPtr &ep) {
    wireguard::Device *dev = dev_.load();
    if (!dev)
        return;
    auto *sess = dynamic_cast<whip::Session *>(ep.get());
    if (!sess)
        return;
    const config::Peer *peer = sess->Peer();
    if (!peer)
        return;
    const std::vector<std::uint8_t> raw = config::decodeBase64(peer->Pubkey);
    crypto::PublicKey key;
    if (raw.size() < key.size())
        return;
    std::copy_n(raw.begin(), key.size(), key.begin());
    std::shared_ptr<wireguard::Peer> wgPeer = dev->LookupPeer(key);
    if (!wgPeer)
        return;
    // A session the peer opened to our signalling server cannot call the peer back; its
    // configured signalling addresses take over, or nothing until the peer calls again.
    if (ep->SrcToString() == "127.0.0.1:65535") {
        wireguard::EndpointPtr next;
        if (std::string text = peer->Endpoint(); !text.empty())
            if (auto parsed = bind_->ParseEndpoint(text))
                next = std::move(parsed).value();
        wgPeer->SetEndpointFromPacket(std::move(next));
    }
    wgPeer->ExpireCurrentKeypairs();
    // Logged once done, so that the line means the next packet starts a handshake.
    logger_.Verbosef("主动清理失去连接的 Endpoint. peer={}", peer->Pubkey);
}

} // namespace oxa::vpn
