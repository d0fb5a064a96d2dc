#include "whip/session.h"

#include "wireguard/conn.h"

namespace oxa::whip {

void SessionState::ClearSrc() {
    if (auto old = pc.exchange(nullptr))
        old->Close();
    if (auto c = conn.exchange(nullptr))
        (void)c->Close(kCloseNormal, kReasonClearSrc);
    // The peer connection's channels die with it: nothing can deliver any more.
    if (sealed_.load())
        finish_();
}

void SessionState::seal() {
    sealed_.store(true);
    if (!dc.load())
        finish_();
}

void SessionState::channelClosed(const std::shared_ptr<webrtc::DataChannel> &ch) {
    auto expected = ch;
    dc.compare_exchange_strong(expected, nullptr);
    setStatus(StatusDCClosed);
    if (sealed_.load() && !dc.load())
        finish_();
}

std::optional<base::Error> SessionState::sendOverTransports(std::span<const std::uint8_t> packet,
                                                            bool webSocketAllowed) {
    if (packet.empty())
        return wireguard::ErrNetClosed;
    if (auto ch = dc.load())
        return ch->Send(packet);
    if (!webSocketAllowed)
        return std::nullopt;
    if (auto c = conn.load()) {
        timeline.Mark(Timeline::Step::wsOut);
        return c->Write(base::Background(), MessageType::Binary,
                        {reinterpret_cast<const char *>(packet.data()), packet.size()});
    }
    return std::nullopt;
}

void SessionState::replacePC(std::shared_ptr<webrtc::PeerConnection> next) {
    if (auto old = pc.exchange(std::move(next)))
        old->Close();
}

} // namespace oxa::whip
