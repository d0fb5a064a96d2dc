#include "httpx/workers.h"

#include <thread>

namespace oxa::httpx {

Workers::~Workers() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lk, [&] { return threads_ == 0; });
}

void Workers::Go(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(fn));
    if (idle_ > 0) {
        --idle_;
        ++wakes_;
        wake_.notify_one();
        return;
    }
    ++threads_;
    std::thread([this] { loop(); }).detach();
}

std::size_t Workers::Threads() const {
    std::lock_guard lk(mu_);
    return threads_;
}

void Workers::loop() {
    std::unique_lock lk(mu_);
    for (;;) {
        // A task is waiting for this thread: it was started or woken for it.
        auto fn = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        fn();
        fn = nullptr; // its captures go before the thread counts as idle
        lk.lock();
        ++idle_;
        bool woken = wake_.wait_for(lk, linger_, [&] { return wakes_ > 0 || stopping_; });
        if (woken && wakes_ > 0) {
            --wakes_;
            continue;
        }
        --idle_;
        break;
    }
    --threads_;
    ended_.notify_all();
}

} // namespace oxa::httpx
