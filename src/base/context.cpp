/*
 * Spreads cancellation down a tree of shared states, each ended at most once: by a call, by its
 * parent or by a timer. Ending a state fixes its error, wakes waiters, then runs its hooks one at
 * a time with the lock released. A child is a hook on its parent, so an end travels downwards
 * through nested calls on one thread. Parent and child refer to each other weakly, so neither
 * keeps the other alive. Deadlines share one timer thread, started on first use, whose callbacks
 * end contexts in the same way.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace oxa::base {
namespace detail {

struct ContextState {
    std::mutex mu; // guards everything below but `done`
    std::condition_variable cv;
    std::atomic<bool> done{false};
    Error err, cause;
    std::optional<Clock::time_point> deadline;
    // Starts at 1, because add() returns 0 for an ended context.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> hooks; // run in id order when ending
    std::uint64_t runningHook = 0;                        // the hook being run now, if any
    std::thread::id runningThread;
    // Where this context is registered on its parent, removed when it ends or dies, so a
    // long-lived parent does not collect finished children.
    std::weak_ptr<ContextState> parent;
    std::uint64_t parentHook = 0;
    std::uint64_t timer = 0;

    ~ContextState() {
        if (timer)
            StopTimer(timer);
        detach();
    }

    // The own lock is dropped before the parent's is taken: WithCancel() takes them in the
    // opposite order, parent then child, so holding both here could deadlock. Resetting the link
    // makes a second call do nothing.
    void detach() {
        std::shared_ptr<ContextState> p;
        std::uint64_t id;
        {
            std::lock_guard lock(mu);
            p = parent.lock();
            parent.reset();
            id = parentHook;
        }
        if (p)
            p->remove(id, false);
    }

    // Ends the context; false when it had already ended.
    bool end(Error e, Error c) {
        std::unique_lock lock(mu);
        if (done.load(std::memory_order_relaxed))
            return false;
        err = std::move(e);
        cause = c ? std::move(c) : err;
        // From here add() refuses new hooks, so the loop below runs out. Waiters are woken before
        // the hooks run, so Wait() may return while hooks are still pending.
        done.store(true, std::memory_order_release);
        cv.notify_all();
        std::uint64_t t = std::exchange(timer, 0);
        while (!hooks.empty()) {
            auto it = hooks.begin();
            // The hook leaves the map and becomes the running one under one lock, so a concurrent
            // remove() either erases it or sees that it is running.
            std::function<void()> fn = std::move(it->second);
            runningHook = it->first;
            runningThread = std::this_thread::get_id();
            hooks.erase(it);
            // Hooks run unlocked because they may lock this state again, as a child's hook does to
            // read err and cause.
            lock.unlock();
            fn();
            fn = nullptr; // the hook's captures die before Stop() may return
            lock.lock();
            runningHook = 0;
            cv.notify_all();
        }
        lock.unlock();
        if (t)
            StopTimer(t);
        detach();
        return true;
    }

    // Adds a hook unless the context has ended; 0 when it has.
    std::uint64_t add(std::function<void()> &fn) {
        // fn is moved from only on success; on 0 the caller still holds it, and OnCancel() then
        // runs it itself.
        std::lock_guard lock(mu);
        if (done.load(std::memory_order_relaxed))
            return 0;
        std::uint64_t id = nextId++;
        hooks.emplace(id, std::move(fn));
        fn = nullptr;
        return id;
    }

    bool remove(std::uint64_t id, bool waitRunning) {
        std::unique_lock lock(mu);
        if (hooks.erase(id))
            return true;
        // A hook that stops itself must not wait for its own return. Ids are not reused, so the
        // wait also ends when the next hook has already started.
        if (waitRunning && runningThread != std::this_thread::get_id())
            cv.wait(lock, [&] { return runningHook != id; });
        return false;
    }
};

namespace {

// One thread for every deadline in the process. It is never destroyed: contexts may be
// cancelled from static destructors, and its thread only waits on its own condition.
class TimerQueue {
  public:
    std::uint64_t add(Clock::time_point t, std::function<void()> fn) {
        std::lock_guard lock(mu_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        std::uint64_t id = nextId_++;
        timers_.emplace(id, Entry{t, std::move(fn)});
        order_.emplace(t, id);
        // Only a new earliest timer shortens the thread's sleep: with one due at 10 s, adding 15 s
        // needs no wake-up, adding 5 s does.
        if (order_.begin()->second == id)
            cv_.notify_one();
        return id;
    }

    bool stop(std::uint64_t id) {
        std::lock_guard lock(mu_);
        auto it = timers_.find(id);
        if (it == timers_.end())
            return false;
        order_.erase({it->second.when, id});
        timers_.erase(it);
        return true;
    }

  private:
    struct Entry {
        Clock::time_point when;
        std::function<void()> fn;
    };

    [[noreturn]] void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (order_.empty()) {
                cv_.wait(lock);
                continue;
            }
            // Copied, since stop() may erase this entry while the wait below has released the
            // lock.
            auto [when, id] = *order_.begin();
            if (Clock::now() < when) {
                cv_.wait_until(lock, when);
                continue;
            }
            // Leaves both containers before the call, so stop() returns false for a running timer
            // and does not wait for it.
            order_.erase(order_.begin());
            auto node = timers_.extract(id);
            lock.unlock();
            node.mapped().fn();
            // Captures die before relocking; a destructor among them that calls StopTimer() would
            // otherwise deadlock on mu_.
            node = {};
            lock.lock();
        }
    }

    std::mutex mu_; // guards everything below
    std::condition_variable cv_;
    bool started_ = false;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Entry> timers_;
    std::set<std::pair<Clock::time_point, std::uint64_t>> order_;
};

TimerQueue &timers() {
    static TimerQueue *q = new TimerQueue;
    return *q;
}

} // namespace
} // namespace detail

using detail::ContextState;

std::uint64_t AfterFunc(Clock::time_point t, std::function<void()> fn) {
    return detail::timers().add(t, std::move(fn));
}
bool StopTimer(std::uint64_t id) {
    return detail::timers().stop(id);
}

CancelRegistration &CancelRegistration::operator=(CancelRegistration &&o) noexcept {
    // Without this check, Stop() would drop the very hook being kept.
    if (this != &o) {
        Stop();
        state_ = std::move(o.state_);
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

bool CancelRegistration::Stop() {
    if (!state_)
        return false;
    bool removed = state_->remove(id_, true);
    state_.reset();
    id_ = 0;
    return removed;
}

bool Context::Done() const {
    return state_ && state_->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
    if (!Done())
        return {};
    std::lock_guard lock(state_->mu);
    return state_->err;
}

Error Context::Cause() const {
    if (!Done())
        return {};
    std::lock_guard lock(state_->mu);
    return state_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
    if (!state_)
        return std::nullopt;
    std::lock_guard lock(state_->mu);
    return state_->deadline;
}

void Context::Wait() const {
    if (!state_) {
        // Never ends: a caller waiting on it waits for good.
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock lock(m);
        cv.wait(lock, [] { return false; });
    }
    std::unique_lock lock(state_->mu);
    // end() sets done under the same lock, so no wake-up is lost between the check and the sleep.
    state_->cv.wait(lock, [&] { return state_->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Clock::duration d) const {
    return WaitUntil(Clock::now() + d);
}

bool Context::WaitUntil(Clock::time_point t) const {
    if (!state_) {
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock lock(m);
        cv.wait_until(lock, t, [] { return false; });
        return false;
    }
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_until(lock, t,
                                 [&] { return state_->done.load(std::memory_order_relaxed); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
    if (!state_)
        return {};
    std::uint64_t id = state_->add(fn);
    if (id == 0) {
        fn();
        return {};
    }
    return CancelRegistration(state_, id);
}

void CancelFunc::operator()(Error cause) const {
    if (state_)
        state_->end(Canceled, std::move(cause));
}

Context Background() {
    return Context();
}

std::size_t detail::HookCount(const Context &ctx) {
    if (!ctx.state_)
        return 0;
    std::lock_guard lock(ctx.state_->mu);
    return ctx.state_->hooks.size();
}

std::pair<Context, CancelFunc> WithCancel(const Context &parent) {
    auto child = std::make_shared<ContextState>();
    if (auto p = parent.state_) {
        {
            std::lock_guard lock(p->mu);
            child->deadline = p->deadline;
        }
        std::weak_ptr<ContextState> weak = child;
        // The parent owns this hook, so a shared pointer to it would form a cycle. A raw one is
        // enough: only the parent's own end() runs the hook.
        std::function<void()> hook = [weak, p = p.get()] {
            if (auto c = weak.lock()) {
                Error err, cause;
                {
                    // Released before c->end(), whose detach() may lock the parent again.
                    std::lock_guard lock(p->mu);
                    err = p->err;
                    cause = p->cause;
                }
                c->end(err, cause);
            }
        };
        std::uint64_t id = p->add(hook);
        if (id == 0) {
            std::lock_guard lock(p->mu);
            // The child has no parent link yet, so its end() does not try to lock p a second time.
            child->end(p->err, p->cause);
        } else {
            // The parent may already be ending the child on another thread.
            std::lock_guard lock(child->mu);
            child->parent = p;
            child->parentHook = id;
        }
    }
    return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context &parent, Clock::time_point deadline) {
    auto [ctx, cancel] = WithCancel(parent);
    auto &s = ctx.state_;
    {
        std::lock_guard lock(s->mu);
        // The parent's hook covers this case: under a parent due at 10 s, asking for 15 s keeps 10
        // s and adds no timer.
        if (s->deadline && *s->deadline <= deadline)
            return {ctx, cancel};
        s->deadline = deadline;
    }
    if (deadline <= Clock::now()) {
        s->end(DeadlineExceeded, {});
        return {ctx, cancel};
    }
    std::weak_ptr<ContextState> weak = s;
    std::uint64_t t = AfterFunc(deadline, [weak] {
        if (auto c = weak.lock())
            c->end(DeadlineExceeded, {});
    });
    std::unique_lock lock(s->mu);
    // If the context ended before the id was stored, end() had no timer to stop, so it is stopped
    // here.
    if (s->done.load(std::memory_order_relaxed)) {
        lock.unlock();
        StopTimer(t);
    } else {
        s->timer = t;
    }
    return {ctx, cancel};
}

} // namespace oxa::base
