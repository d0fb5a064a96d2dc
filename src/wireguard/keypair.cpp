#include "wireguard/keypair.h"

namespace oxa::wireguard {

std::optional<std::uint64_t> Keypair::NextSendCounter() {
    const std::uint64_t c = sendCounter.fetch_add(1, std::memory_order_relaxed);
    if (c >= kRejectAfterMessages) {
        // Keep the counter pinned at the limit so it can never wrap back to usable values.
        sendCounter.store(kRejectAfterMessages, std::memory_order_relaxed);
        return std::nullopt;
    }
    return c;
}

bool Keypair::UsableForSend(Time now) const {
    return now - created < kRejectAfterTime &&
           sendCounter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

bool Keypair::UsableForReceive(Time now) const {
    return now - created < kRejectAfterTime;
}

std::vector<KeypairPtr> Keypairs::Install(KeypairPtr kp) {
    std::vector<KeypairPtr> dropped;
    std::lock_guard lk(mu_);
    if (kp->isInitiator) {
        // The initiator may send at once. An unconfirmed `next` (from our responder role
        // in a crossing handshake) was never used to send; keep it as previous so late
        // messages under it still decrypt, and drop the old current instead.
        if (next_) {
            if (previous_)
                dropped.push_back(std::move(previous_));
            previous_ = std::move(next_);
            if (current_)
                dropped.push_back(std::move(current_));
        } else {
            if (previous_)
                dropped.push_back(std::move(previous_));
            previous_ = std::move(current_);
        }
        current_ = std::move(kp);
    } else {
        // The responder must not send before the initiator proves it has the keys.
        if (next_)
            dropped.push_back(std::move(next_));
        if (previous_)
            dropped.push_back(std::move(previous_));
        next_ = std::move(kp);
    }
    return dropped;
}

bool Keypairs::ReceivedWith(const KeypairPtr &kp, std::vector<KeypairPtr> &dropped) {
    std::lock_guard lk(mu_);
    if (!next_ || next_ != kp)
        return false;
    if (previous_)
        dropped.push_back(std::move(previous_));
    previous_ = std::move(current_);
    current_ = std::move(next_);
    return true;
}

KeypairPtr Keypairs::Current() const {
    std::lock_guard lk(mu_);
    return current_;
}
KeypairPtr Keypairs::Next() const {
    std::lock_guard lk(mu_);
    return next_;
}
KeypairPtr Keypairs::Previous() const {
    std::lock_guard lk(mu_);
    return previous_;
}

void Keypairs::ExpireCurrent() {
    std::lock_guard lk(mu_);
    if (current_)
        current_->Expire();
    if (next_)
        next_->Expire();
}

std::vector<KeypairPtr> Keypairs::Clear() {
    std::lock_guard lk(mu_);
    std::vector<KeypairPtr> out;
    for (auto *p : {&previous_, &current_, &next_})
        if (*p)
            out.push_back(std::move(*p));
    previous_.reset();
    current_.reset();
    next_.reset();
    return out;
}

} // namespace oxa::wireguard
