#pragma once
// Threads for request handlers, which may block (a start waits on the device): every task
// gets a thread at once, so no request waits behind another; threads are kept for reuse a
// short while and end when idle, so idle connections hold none.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace oxa::httpx {

// How long a thread waits for its next task: long enough to serve a busy client's next
// request without a new thread, short enough that a quiet server keeps none.
inline constexpr std::chrono::milliseconds kWorkerLinger{2000};

class Workers {
  public:
    explicit Workers(std::chrono::milliseconds linger = kWorkerLinger) : linger_(linger) {}
    // Waits until every thread has ended; tasks still running are waited for.
    ~Workers();
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // Runs fn on an idle thread, or on a new one when none is idle.
    void Go(std::function<void()> fn);
    std::size_t Threads() const;

  private:
    void loop();

    const std::chrono::milliseconds linger_;
    mutable std::mutex mu_; // guards everything below
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> tasks_; // one per thread woken or started for it
    std::size_t idle_ = 0;                    // threads waiting and not yet woken for a task
    std::size_t wakes_ = 0; // tasks handed to idle threads that have not taken them yet
    std::size_t threads_ = 0;
    bool stopping_ = false;
};

} // namespace oxa::httpx
