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

// Each writes its flag before it reads the other's state, so that a retirement racing the
// request's end is seen by one of them.
void Session::Retire() {
    retired_.store(true);
    ClearSrc();
}

void Session::EndRequest() {
    state_->seal();
    if (retired_.load())
        ClearSrc();
}

} // namespace oxa::whip::server
