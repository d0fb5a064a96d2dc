#pragma once
// The stack's single io thread. Objects of the stack live on it; calls from other threads
// are posted to it, and the waiting ones block on a future. Once stopped, calls are
// refused instead of queued, so nobody waits on a thread that no longer runs.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace oxa::webrtc {

class Loop : public std::enable_shared_from_this<Loop> {
  public:
    // The thread holds a reference until Stop, so the loop outlives every handler it runs.
    static std::shared_ptr<Loop> Start() {
        auto l = std::shared_ptr<Loop>(new Loop());
        l->thread_ = std::thread([self = l] { self->io.run(); });
        l->id_ = l->thread_.get_id();
        return l;
    }
    ~Loop() {
        if (thread_.joinable()) {
            if (std::this_thread::get_id() == id_)
                thread_.detach(); // the last reference was the thread's own, after run()
            else {
                io.stop();
                thread_.join();
            }
        }
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    boost::asio::io_context io;

    bool OnThread() const { return std::this_thread::get_id() == id_; }

    // Lets the thread end once what was posted before runs; joins unless called on it.
    void Stop() {
        {
            std::lock_guard lock(mu_);
            if (stopped_)
                return;
            stopped_ = true;
            guard_.reset();
            boost::asio::post(io, [this] { io.stop(); });
        }
        if (!OnThread() && thread_.joinable())
            thread_.join();
    }

    // Posts f unless stopped; false when refused.
    template <class F> bool Post(F &&f) {
        std::lock_guard lock(mu_);
        if (stopped_)
            return false;
        boost::asio::post(io, std::forward<F>(f));
        return true;
    }

    // Runs f on the thread and waits for its result; nullopt when the loop has stopped.
    template <class F, class R = std::invoke_result_t<F>>
    auto Run(F &&f) -> std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> {
        if (OnThread()) {
            if constexpr (std::is_void_v<R>) {
                f();
                return true;
            } else
                return f();
        }
        std::promise<R> p;
        auto fut = p.get_future();
        bool posted = Post([&p, &f] {
            if constexpr (std::is_void_v<R>) {
                f();
                p.set_value();
            } else
                p.set_value(f());
        });
        if (!posted)
            return std::nullopt;
        if constexpr (std::is_void_v<R>) {
            fut.get();
            return true;
        } else
            return fut.get();
    }

  private:
    Loop() : guard_(boost::asio::make_work_guard(io)) {}
    std::mutex mu_; // guards stopped_ against posts racing Stop
    bool stopped_ = false;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::thread thread_;
    std::thread::id id_;
};

} // namespace oxa::webrtc
