#pragma once
// A shared pointer that threads read and replace. std::atomic<std::shared_ptr> of
// libstdc++ 12 guards itself with a lock bit that ThreadSanitizer cannot see, so every
// use reports a race; a mutex says the same thing in terms every tool understands.
#include <memory>
#include <mutex>

namespace oxa::base {

template <class T> class SharedCell {
  public:
    SharedCell() = default;
    SharedCell(std::shared_ptr<T> p) : p_(std::move(p)) {} // NOLINT: like the atomic it replaces
    SharedCell(const SharedCell &) = delete;
    SharedCell &operator=(const SharedCell &) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard l(mu_);
        return p_;
    }
    void store(std::shared_ptr<T> p) { exchange(std::move(p)); }
    // The old pointer is released by the caller, outside the lock: its destructor may run
    // anything.
    std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
        std::lock_guard l(mu_);
        p_.swap(p);
        return p;
    }
    // Replaces the pointer with desired if it still is expected; otherwise expected learns
    // what it is.
    bool compare_exchange_strong(std::shared_ptr<T> &expected, std::shared_ptr<T> desired) {
        std::unique_lock l(mu_);
        if (p_ == expected) {
            p_.swap(desired);
            l.unlock(); // desired now holds the old pointer, released outside the lock
            return true;
        }
        expected = p_;
        return false;
    }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<T> p_;
};

} // namespace oxa::base
