// The endpoints of the bind: a session as the engine sees it, and its translating wrapper.
#include "bind/bind.h"

#include <fmt/format.h>

namespace oxa::bind {

namespace {
// What a stack that hides a remote host address reports in its place; the status report
// shows the broadcast address instead, which no peer can have.
constexpr std::string_view kRedacted = "redacted-ip.invalid";
} // namespace

std::string getPCRemote(const webrtc::PeerConnection *pc, whip::Status status) {
    std::string fallback = fmt::format("127.0.0.1:{}", status.Port());
    if (!pc)
        return fallback;
    auto remote = pc->SelectedRemote();
    if (!remote || remote->address.empty())
        return fallback;
    const std::string &addr = remote->address == kRedacted ? "255.255.255.255" : remote->address;
    if (addr.find(':') == std::string::npos)
        return fmt::format("{}:{}", addr, remote->port);
    return fmt::format("[{}]:{}", addr, remote->port);
}

std::string Endpoint::SrcToString() const {
    switch (Side()) {
    case whip::Side::Client:
        return "127.0.0.1:1";
    case whip::Side::Server:
        return "127.0.0.1:65535";
    }
    return "";
}

std::string Endpoint::DstToString() const {
    auto pc = sess_->PeerConnection();
    return getPCRemote(pc.get(), sess_->Status());
}

std::vector<std::uint8_t> Endpoint::DstToBytes() const {
    std::string id = sess_->ID();
    return {id.begin(), id.end()};
}

WebrtcEndpointPtr NewEndpoint(std::shared_ptr<whip::Session> s) {
    return std::make_shared<Endpoint>(std::move(s));
}

WebrtcEndpointPtr NAT(WebrtcEndpointPtr ep, const Config &cfg) {
    const std::vector<std::string> routes = cfg.NATRoute();
    if (routes.empty())
        return ep;
    const config::Peer *peer = ep->Peer();
    if (!peer)
        return ep;
    auto addrs = SelectNAT(routes, peer->Allow.value_or(std::vector<std::string>{}));
    if (!addrs)
        return ep;
    return std::make_shared<NATEndpoint>(std::move(ep), *addrs);
}

} // namespace oxa::bind
