/*
 * Moves received packets from TryPush, TryPushAll and Push to Pop under one mutex, bounded by a
 * byte count that admit raises and Pop lowers. Receivers sleep on nonEmpty_ and blocked senders on
 * room_, and both recheck the state after waking. Open must come first: pushes are refused until
 * then, and Pop needs the generation number it returns.
 */
#include "bind/packet_queue.h"

#include <algorithm>

namespace oxa::bind {

std::uint64_t PacketQueue::Open() {
    std::lock_guard lock(mu_);
    queue_.clear();
    bytes_ = 0;
    dropped_ = 0;
    open_ = true;
    nonEmpty_.notify_all(); // receivers of the previous generation, if any still wait
    return ++gen_;
}

void PacketQueue::Close() {
    std::lock_guard lock(mu_);
    open_ = false;
    queue_.clear();
    bytes_ = 0;
    nonEmpty_.notify_all();
    room_.notify_all();
}

bool PacketQueue::admit(PacketMsg &m) {
    if (!fits(m)) {
        ++dropped_;
        return false;
    }
    bytes_ += cost(m);
    queue_.push_back(std::move(m));
    return true;
}

void PacketQueue::wake(std::unique_lock<std::mutex> &lock, std::size_t added) {
    // With 3 packets added and one receiver waiting, n is 1 and a single notify is enough; with no
    // receiver waiting, none is sent.
    const std::size_t n = std::min(added, waiting_);
    lock.unlock();
    if (n == 1)
        nonEmpty_.notify_one();
    else if (n > 1)
        nonEmpty_.notify_all();
}

bool PacketQueue::TryPush(PacketMsg m) {
    std::unique_lock lock(mu_);
    if (!open_ || !admit(m))
        return false;
    wake(lock, 1);
    return true;
}

void PacketQueue::TryPushAll(std::deque<PacketMsg> &ms) {
    std::unique_lock lock(mu_);
    std::size_t added = 0;
    // On a closed queue admit is not reached, so those packets vanish without raising dropped_.
    for (auto &m : ms)
        if (open_ && admit(m))
            ++added;
    ms.clear();
    wake(lock, added);
}

bool PacketQueue::Push(const base::Context &ctx, PacketMsg m) {
    std::unique_lock lock(mu_);
    if (open_ && !fits(m)) {
        // The hook locks mu_ itself, so registering it with the lock held would deadlock if it ran
        // at once on this thread. Its lock also keeps a cancellation from falling between the
        // predicate check and the sleep.
        lock.unlock();
        auto hook = ctx.OnCancel([this] {
            std::lock_guard l(mu_);
            room_.notify_all();
        });
        lock.lock();
        ++pushers_;
        room_.wait(lock, [&] { return !open_ || fits(m) || ctx.Done(); });
        --pushers_;
    }
    if (!open_ || ctx.Done() || !admit(m))
        return false;
    wake(lock, 1);
    return true;
}

std::optional<PacketMsg> PacketQueue::Pop(std::uint64_t gen) {
    std::unique_lock lock(mu_);
    ++waiting_;
    nonEmpty_.wait(lock, [&] { return !open_ || gen_ != gen || !queue_.empty(); });
    --waiting_;
    if (!open_ || gen_ != gen)
        return std::nullopt;
    PacketMsg m = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= cost(m);
    // All senders are woken because their packets differ in size: the room may suit one and not
    // another.
    const bool wake = pushers_ > 0;
    lock.unlock();
    if (wake)
        room_.notify_all();
    return m;
}

std::uint64_t PacketQueue::Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

std::size_t PacketQueue::Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
}

} // namespace oxa::bind
