/*
 * Keeps the first and last time of each run of trouble, one for receiving and one for sending; a
 * single success clears its own run.
 */
#include "webrtc/sctp/stall.h"

namespace oxa::webrtc::sctp {

void StallWatchdog::OnDataChunkArrived(Clock::time_point now) {
    if (!firstUndelivered_)
        firstUndelivered_ = now;
    lastUndelivered_ = now;
}

void StallWatchdog::OnMessageDelivered(Clock::time_point) {
    firstUndelivered_.reset();
    lastUndelivered_.reset();
}

void StallWatchdog::OnSendAccepted(Clock::time_point) {
    firstRefused_.reset();
    lastRefused_.reset();
}

void StallWatchdog::OnSendRefused(Clock::time_point now) {
    if (!firstRefused_)
        firstRefused_ = now;
    lastRefused_ = now;
}

bool StallWatchdog::Stalled(Clock::time_point now) const {
    auto stuck = [&](const std::optional<Clock::time_point> &first,
                     const std::optional<Clock::time_point> &last) {
        // With a 10 s limit, events from 0 to 12 s count as stuck at 15 s but no longer at 22 s.
        return first && *last - *first >= limit_ && now - *last < limit_;
    };
    return stuck(firstUndelivered_, lastUndelivered_) || stuck(firstRefused_, lastRefused_);
}

} // namespace oxa::webrtc::sctp
