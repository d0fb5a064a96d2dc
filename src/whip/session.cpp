/*
 * Carries a session's packets and takes its transports down. Outbound packets prefer the data
 * channel to the WebSocket; inbound ones go to the sink or to msgs. Done ends only after seal,
 * from whichever call then finds no channel left, or from ClearSrc.
 */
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
    // A failed compare-exchange overwrites expected, so ch is copied. A late close of a replaced
    // channel leaves dc alone and reports no loss.
    auto expected = ch;
    const bool wasOpen = ch && dc.compare_exchange_strong(expected, nullptr);
    setStatus(StatusDCClosed);
    if (wasOpen)
        (void)lost.TrySend(true);
    if (sealed_.load() && !dc.load())
        finish_();
}

std::optional<base::Error> SessionState::sendOverTransports(std::span<const std::uint8_t> packet,
                                                            bool webSocketAllowed) {
    // The server's Send reads packet[0] after a nullopt, so an empty packet must stop here.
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

bool SessionState::deliver(Bytes &&packet) {
    // Held through the sink call: once setSink returns, the old sink is not running.
    std::lock_guard lock(sinkMu_);
    if (sink_)
        return sink_(std::move(packet));
    return msgs.TrySend(std::move(packet));
}

void SessionState::setSink(Session::Sink sink) {
    std::lock_guard lock(sinkMu_);
    sink_ = std::move(sink);
}

void SessionState::replacePC(std::shared_ptr<webrtc::PeerConnection> next) {
    if (auto old = pc.exchange(std::move(next)))
        old->Close();
}

} // namespace oxa::whip
