#pragma once
// A bounded, closable FIFO with its storage allocated once, so that handing items between
// the engine's threads never touches the heap.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace oxa::wireguard {

template <class T> class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : ring_(capacity) {}

    // Waits while full; false once closed (the item is not taken).
    bool Push(T v) {
        std::unique_lock lk(mu_);
        notFull_.wait(lk, [&] { return closed_ || count_ < ring_.size(); });
        if (closed_)
            return false;
        put(std::move(v));
        lk.unlock();
        notEmpty_.notify_one();
        return true;
    }
    // False when full or closed.
    bool TryPush(T v) {
        std::unique_lock lk(mu_);
        if (closed_ || count_ == ring_.size())
            return false;
        put(std::move(v));
        lk.unlock();
        notEmpty_.notify_one();
        return true;
    }
    // Waits for an item; nothing once closed and drained.
    std::optional<T> Pop() {
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&] { return closed_ || count_ > 0; });
        return popLocked(lk);
    }
    std::optional<T> TryPop() {
        std::unique_lock lk(mu_);
        return popLocked(lk);
    }
    // Wakes every waiter; items already queued can still be popped.
    void Close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
    }
    // Accepts items again after Close, once the queue has been drained.
    void Reopen() {
        std::lock_guard lk(mu_);
        closed_ = false;
    }
    bool Closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    std::size_t Size() const {
        std::lock_guard lk(mu_);
        return count_;
    }

  private:
    // Takes the front item, if any, and releases the lock before waking a pusher.
    std::optional<T> popLocked(std::unique_lock<std::mutex> &lk) {
        if (count_ == 0)
            return std::nullopt;
        T v = take();
        lk.unlock();
        notFull_.notify_one();
        return v;
    }
    void put(T v) {
        ring_[(head_ + count_) % ring_.size()] = std::move(v);
        ++count_;
    }
    T take() {
        T v = std::move(ring_[head_]);
        ring_[head_] = T{};
        head_ = (head_ + 1) % ring_.size();
        --count_;
        return v;
    }

    mutable std::mutex mu_; // guards everything below
    std::condition_variable notEmpty_, notFull_;
    std::vector<T> ring_;
    std::size_t head_ = 0, count_ = 0;
    bool closed_ = false;
};

} // namespace oxa::wireguard
