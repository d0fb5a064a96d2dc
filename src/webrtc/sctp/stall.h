#pragma once
// Notices an association that has stopped making progress while its peer is still
// talking: DATA keeps arriving but no message completes, or every send is refused
// because nothing is ever acknowledged. usrsctp can wedge this way when FORWARD-TSN meets
// fragmented unordered data; the cure is to fail the association so the connection is
// rebuilt. I/O-free: driven with the current time.
#include <chrono>
#include <optional>

namespace oxa::webrtc::sctp {

class StallWatchdog {
  public:
    using Clock = std::chrono::steady_clock;
    explicit StallWatchdog(Clock::duration limit) : limit_(limit) {}

    void OnDataChunkArrived(Clock::time_point now);
    void OnMessageDelivered(Clock::time_point now);
    void OnSendAccepted(Clock::time_point now);
    void OnSendRefused(Clock::time_point now);
    // True when DATA has arrived over at least `limit` with no message delivered, or sends
    // have been refused over at least `limit` with none accepted, and that went on
    // until less than `limit` ago (a quiet peer or an idle sender is not a stall).
    bool Stalled(Clock::time_point now) const;

  private:
    Clock::duration limit_;
    std::optional<Clock::time_point> firstUndelivered_, lastUndelivered_;
    std::optional<Clock::time_point> firstRefused_, lastRefused_;
};

} // namespace oxa::webrtc::sctp
