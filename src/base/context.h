#pragma once
// Cancellation contexts. A Context is a cheap copyable handle; cancelling it (or its
// parent, or reaching its deadline) ends it once: the first cancellation wins and fixes
// Err() and Cause(). OnCancel hooks let blocking I/O be aborted when a context ends.
#include "base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace oxa::base {

// What Err() returns once a context has ended.
inline const Error Canceled = Error::New("context canceled");
inline const Error DeadlineExceeded = Error::New("context deadline exceeded");

using Clock = std::chrono::steady_clock;

class Context;
namespace detail {
struct ContextState;
// Hooks (children included) registered on ctx and not yet run; for tests.
std::size_t HookCount(const Context &ctx);
} // namespace detail
class CancelFunc;
std::pair<Context, CancelFunc> WithCancel(const Context &parent);
std::pair<Context, CancelFunc> WithDeadline(const Context &parent, Clock::time_point deadline);

// Removes an OnCancel hook. Stop() (also run by the destructor) guarantees that the hook
// is not running and will not run afterwards, waiting for it when another thread is running
// it at that moment; so a hook may reference locals of the function that registered it.
// Do not hold, while stopping, a lock that the hook takes.
class [[nodiscard]] CancelRegistration {
  public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration &&o) noexcept
        : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
    CancelRegistration &operator=(CancelRegistration &&o) noexcept;
    ~CancelRegistration() { Stop(); }

    // True when the hook was removed before it ran.
    bool Stop();
    // Lets the hook stay registered after this handle is gone.
    void Release() {
        state_.reset();
        id_ = 0;
    }

  private:
    friend class Context;
    CancelRegistration(std::shared_ptr<detail::ContextState> s, std::uint64_t id)
        : state_(std::move(s)), id_(id) {}
    std::shared_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
};

class Context {
  public:
    // A context that never ends (same as Background()).
    Context() = default;

    bool Done() const;
    // Null until the context ends; then Canceled or DeadlineExceeded.
    Error Err() const;
    // Null until the context ends; then the cause given to the first cancellation (or the
    // parent's cause, or Err() when none was given).
    Error Cause() const;
    std::optional<Clock::time_point> Deadline() const;

    // Blocks until the context ends.
    void Wait() const;
    // Blocks until the context ends or the time is up; true when it ended.
    bool WaitFor(Clock::duration d) const;
    bool WaitUntil(Clock::time_point t) const;

    // Runs fn once, on the cancelling thread, when the context ends; at once on this thread
    // when it has already ended. fn must not block for long.
    CancelRegistration OnCancel(std::function<void()> fn) const;

  private:
    friend class CancelFunc;
    friend std::size_t detail::HookCount(const Context &);
    friend std::pair<Context, CancelFunc> WithCancel(const Context &parent);
    friend std::pair<Context, CancelFunc> WithDeadline(const Context &parent,
                                                       Clock::time_point deadline);
    explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ContextState> state_; // null: never ends
};

// Ends its context; copyable; calls after the first do nothing. A null cause reads as
// Canceled.
class CancelFunc {
  public:
    CancelFunc() = default;
    void operator()(Error cause = {}) const;

  private:
    friend std::pair<Context, CancelFunc> WithCancel(const Context &parent);
    friend std::pair<Context, CancelFunc> WithDeadline(const Context &parent,
                                                       Clock::time_point deadline);
    explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ContextState> state_;
};

Context Background();
// WithCancel(parent): a child that ends with its parent or when the returned function is
// called. WithDeadline(parent, t): one that also ends with DeadlineExceeded at t (or at the
// parent's deadline, if sooner). Both declared above.
inline std::pair<Context, CancelFunc> WithTimeout(const Context &parent, Clock::duration d) {
    return WithDeadline(parent, Clock::now() + d);
}

// Runs fn on the process's timer thread at time t unless stopped first. Returns an id for
// StopTimer, which is true when the call was prevented. fn must not block.
std::uint64_t AfterFunc(Clock::time_point t, std::function<void()> fn);
bool StopTimer(std::uint64_t id);

} // namespace oxa::base
