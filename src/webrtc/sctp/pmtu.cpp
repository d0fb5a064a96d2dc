/*
 * Finds the largest packet size that gets through by sending probes of rising size and adopting
 * one only once it is acknowledged. Start arms the deadline, Poll hands out probes and treats a
 * passed deadline as a loss, and OnAck moves up the ladder or ends the search. All of them share
 * the outstanding nonces, which belong to a single size at a time.
 */
#include "webrtc/sctp/pmtu.h"

#include "webrtc/sctp/probe_packet.h"

#include <algorithm>

namespace oxa::webrtc::sctp {

// With base 1200 and link MTU 1237 the record overhead is 37, so the 1400 path gives 1400 - 48 -
// 52 - 37 = 1263, rounded down to 1260; the others give 1352 and 1360.
std::vector<std::size_t> PmtuLadder(std::size_t base, std::size_t linkMtu) {
    constexpr std::size_t kIpMtus[] = {1400, 1492, 1500};
    std::size_t recordOverhead = linkMtu > base ? linkMtu - base : 0;
    std::size_t top = kEthernetUdpPayload - kTurnOverhead - recordOverhead;
    std::vector<std::size_t> out;
    for (auto ip : kIpMtus) {
        // SCTP packets are whole 4-byte words (RFC 4960 §3.2), so probe sizes are too.
        auto size =
            (std::min(ip - kIpUdpHeaders - kTurnOverhead - recordOverhead, top)) & ~std::size_t(3);
        if (size > base && size >= kMinProbeSize && (out.empty() || size > out.back()))
            out.push_back(size);
    }
    return out;
}

PathMtuDiscovery::PathMtuDiscovery(std::size_t base, std::vector<std::size_t> ladder,
                                   PmtuTimers timers, std::function<std::uint64_t()> nonces)
    : base_(base), mtu_(base), timers_(timers), nonces_(std::move(nonces)) {
    // Only sizes above base, ascending, each a size a probe can have exactly.
    std::sort(ladder.begin(), ladder.end());
    for (auto s : ladder)
        if (s > base && s % 4 == 0 && s >= kMinProbeSize && (ladder_.empty() || s > ladder_.back()))
            ladder_.push_back(s);
}

void PathMtuDiscovery::Start(Clock::time_point now) {
    if (state_ != State::idle)
        return;
    rung_ = 0;
    if (ladder_.empty()) {
        state_ = State::searchComplete;
        return;
    }
    state_ = State::searching;
    // Due immediately, so the first Poll sends a probe without waiting.
    deadline_ = now;
}

std::optional<PathMtuDiscovery::Clock::time_point> PathMtuDiscovery::NextDeadline() const {
    if (state_ == State::idle)
        return std::nullopt;
    // At the base size there is nothing to confirm, so only a pending raise can wake the driver;
    // without one there is no deadline.
    if (state_ == State::searchComplete && mtu_ == base_ && outstanding_.empty())
        return raiseAt_;
    return deadline_;
}

void PathMtuDiscovery::complete(Clock::time_point now) {
    state_ = State::searchComplete;
    outstanding_.clear();
    deadline_ = now + timers_.confirm;
    // A raise due before the next confirmation must not wait for it.
    if (raiseAt_)
        deadline_ = std::min(deadline_, *raiseAt_);
}

std::optional<PathMtuDiscovery::Probe> PathMtuDiscovery::Poll(Clock::time_point now) {
    auto due = NextDeadline();
    if (!due || now < *due)
        return std::nullopt;
    // Reaching here with nonces outstanding means the last probe's timer ran out. With a 1 s
    // timer, probes sent at 0, 1 and 2 s are given up at 3 s.
    if (!outstanding_.empty() && outstanding_.size() >= std::size_t(kMaxProbes)) {
        // Set before complete(), which caps its deadline with this time.
        if (state_ == State::searching) {
            // This size does not pass; the last confirmed one stands until a later search.
            raiseAt_ = now + timers_.raise;
            complete(now);
        } else {
            // A black hole: the size in use stopped passing (RFC 8899 §4.3).
            mtu_ = base_;
            state_ = State::fellBack;
            outstanding_.clear();
            deadline_ = now + timers_.raise;
        }
        return std::nullopt;
    }
    // A retry keeps the size but gets a new nonce, so a late answer to an earlier try still
    // counts.
    std::size_t size = probedSize_;
    if (outstanding_.empty()) {
        switch (state_) {
        case State::fellBack:
            state_ = State::searching;
            rung_ = 0;
            raiseAt_.reset();
            break;
        case State::searchComplete:
            if (raiseAt_ && now >= *raiseAt_) {
                raiseAt_.reset();
                // The first rung strictly above the current size: with 1260 in use on the ladder
                // 1260, 1352, 1360 this is index 1.
                rung_ = std::size_t(std::upper_bound(ladder_.begin(), ladder_.end(), mtu_) -
                                    ladder_.begin());
                if (rung_ < ladder_.size()) {
                    state_ = State::searching;
                    break;
                }
            }
            if (mtu_ == base_) { // the base needs no confirming: the handshake used it
                complete(now);
                return std::nullopt;
            }
            break;
        default:
            break;
        }
        size = state_ == State::searching ? ladder_[rung_] : mtu_;
    }
    auto nonce = nonces_();
    if (size != probedSize_)
        outstanding_.clear();
    probedSize_ = size;
    outstanding_.push_back(nonce);
    deadline_ = now + timers_.probe;
    return Probe{size, nonce};
}

bool PathMtuDiscovery::OnAck(std::uint64_t nonce, std::size_t size, Clock::time_point now) {
    if (size != probedSize_ ||
        std::find(outstanding_.begin(), outstanding_.end(), nonce) == outstanding_.end())
        return false;
    // Forgetting the nonces makes a duplicate or late ACK return false instead of climbing twice.
    outstanding_.clear();
    if (state_ == State::searching) {
        mtu_ = probedSize_;
        if (++rung_ < ladder_.size()) {
            deadline_ = now; // the next size at once
            return true;
        }
        raiseAt_.reset(); // at the top: nothing left to raise to
    }
    // After a confirmation raiseAt_ is still set, so a search that stopped early gets its retry.
    complete(now);
    return true;
}

} // namespace oxa::webrtc::sctp
