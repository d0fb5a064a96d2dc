#include "whip/server/session.h"

#include "wireguard/conn.h"

namespace oxa::whip::server {

namespace {
constexpr std::uint8_t kHandshakeResponse = 2;
}

Session::Session(std::optional<config::Peer> peer, std::string sid)
    : state_(std::make_shared<SessionState>(std::move(peer))), sid_(std::move(sid)),
      nowsc_(state_->peer && state_->peer->WsTransportDisabled()) {}

base::Error Session::Send(std::span<const std::uint8_t> packet) {
    if (auto r = state_->sendOverTransports(packet, !nowsc_))
        return *r;
    if (packet[0] == kHandshakeResponse && awaiting_.load() &&
        responder_.TrySend(Bytes(packet.begin(), packet.end())))
        return {};
    return wireguard::ErrNetClosed;
}

} // namespace oxa::whip::server

namespace oxa::whip::server {

void Session::EndAwait() {
    awaiting_ = false;
    (void)responder_.TryRecv();
}

} // namespace oxa::whip::server
