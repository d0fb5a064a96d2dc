// The timer thread: it carries out the peers' due timers and trims the message buffers,
// sleeping until the earliest deadline of either.
#include "wireguard/device.h"
#include "wireguard/read_batch.h"

#include <algorithm>

namespace oxa::wireguard {

// Only brings the wake time forward. A later deadline needs no signal, since the loop works out
// the next one each time it wakes.
void Device::kickTimers(Time deadline) {
    std::lock_guard lk(timerMu_);
    if (deadline < timerWake_) {
        timerWake_ = deadline;
        timerCv_.notify_one();
    }
}

void Device::timerLoop() {
    std::unique_lock lk(timerMu_);
    while (!stopping_) {
        timerCv_.wait_until(lk, timerWake_,
                            [&] { return stopping_ || Clock::now() >= timerWake_; });
        if (stopping_)
            return;
        // Cleared before the lock is released, so a deadline kicked in while the round runs is
        // kept; the min at the end of the round merges it with what the round found.
        timerWake_ = Time::max();
        lk.unlock();
        // The copies let the timers run without peersMu_, and keep a peer removed meanwhile alive
        // for this round.
        std::vector<std::shared_ptr<Peer>> peers;
        {
            std::shared_lock plk(peersMu_);
            for (auto &[k, p] : peers_)
                peers.push_back(p);
        }
        const Time now = Clock::now();
        Time next = Time::max();
        for (auto &p : peers)
            if (auto d = p->runTimers(now))
                next = std::min(next, *d);
        auto trim = pool_.Trim(now);
        if (trim.ended) {
            // Held across the trims so that no receive task can unregister and destroy its batch
            // in the middle of one.
            std::lock_guard blk(receiveBatchesMu_);
            for (auto *rb : receiveBatches_)
                trim.shrunk += rb->TrimSpilled();
        }
        if (trim.unmapped + trim.shrunk > 0)
            log_.Verbosef("Returned idle message buffers: {} unmapped, {} cut to their first page",
                          trim.unmapped, trim.shrunk);
        if (trim.next)
            next = std::min(next, *trim.next);
        lk.lock();
        timerWake_ = std::min(timerWake_, next);
    }
}

// Tick only decides, under the timers' lock, and the work is done here after that lock is
// released, so the peer's methods can take it again.
std::optional<Time> Peer::runTimers(Time now) {
    auto acts = timers_.Tick(now);
    if (acts.zeroKeys) {
        dev_.Log().Verbosef(
            "{} - Removing all keys, since we haven't received a new one in {} seconds", name_,
            std::chrono::duration_cast<seconds>(kZeroKeysAfter).count());
        zeroKeys();
    }
    if (acts.gaveUp) {
        dev_.Log().Verbosef("{} - Handshake did not complete after {} attempts, giving up", name_,
                            kMaxHandshakeAttempts);
        dropStaged();
    }
    // Comes before the sends below, so that the next one through sendBuffers can already act on
    // it.
    if (acts.clearSrc)
        clearSrcOnNextSend();
    if (acts.sendInitiation) {
        if (acts.retry)
            dev_.Log().Verbosef(
                "{} - Handshake did not complete after {} seconds, retrying (try {})", name_,
                std::chrono::duration_cast<seconds>(kRekeyTimeout).count(), acts.attempt);
        sendHandshakeInitiation(acts.retry);
    }
    if (acts.sendKeepalive)
        sendKeepalive();
    // Read last, to include deadlines that the actions above have just set.
    return timers_.NextDeadline();
}

void Peer::timersChanged() {
    if (auto d = timers_.NextDeadline())
        dev_.kickTimers(*d);
}

} // namespace oxa::wireguard
