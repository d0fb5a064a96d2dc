#include "whip/session.h"

namespace oxa::whip {

void SessionState::ClearSrc() {
    if (auto old = pc.exchange(nullptr))
        old->Close();
    if (auto c = conn.exchange(nullptr))
        (void)c->Close(kCloseNormal, kReasonClearSrc);
}

void SessionState::replacePC(std::shared_ptr<webrtc::PeerConnection> next) {
    if (auto old = pc.exchange(std::move(next)))
        old->Close();
}

} // namespace oxa::whip
