#pragma once
// How the stack hands callbacks to user code. User code may call back into the stack from
// any callback, even to close or drop the object that called it, so it must never run
// while the stack is half way through a change. Callbacks are collected while the stack
// works and delivered once it is done, in the order they were collected:
//  - at the end of the outermost Scope, when one is open: a stretch of the stack's own
//    work, delivery itself included;
//  - otherwise from a handler of its own on the io_context, one per batch: the call chain
//    that collected them (an inbound packet's way up through ICE, DTLS and usrsctp, a
//    timer, a library callback) has returned by then.
// A callback collected during a delivery joins that delivery's batch, after the callbacks
// already in it: a callback that calls back in and causes another one does not see it
// before it has returned itself. One thread only: the stack's io thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace oxa::webrtc {

class Deferrer {
    struct State {
        std::deque<std::function<void()>> queue;
        int depth = 0;       // open scopes; a delivery counts as one
        bool posted = false; // a handler will deliver
    };

  public:
    class [[nodiscard]] Scope {
      public:
        explicit Scope(Deferrer &d) : state_(d.state_) { ++state_->depth; }
        ~Scope() {
            if (state_->depth == 1)
                deliver(*state_); // the state lives on in state_ if a callback ends the owner
            --state_->depth;
        }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

      private:
        std::shared_ptr<State> state_;
    };

    explicit Deferrer(boost::asio::io_context &io) : io_(io) {}
    // May run on another thread (an owner released there), so it leaves the queue alone:
    // with no delivery under way it goes with the deferrer; a delivery under way goes on,
    // and each callback finds its owner gone.
    ~Deferrer() = default;
    Deferrer(const Deferrer &) = delete;
    Deferrer &operator=(const Deferrer &) = delete;

    // Callbacks see their owner through what they capture (a weak_ptr), and each checks it
    // is still there: a callback may end the owner in the middle of a batch.
    void Defer(std::function<void()> f) {
        state_->queue.push_back(std::move(f));
        if (state_->depth > 0 || state_->posted)
            return;
        state_->posted = true;
        boost::asio::post(io_, [weak = std::weak_ptr<State>(state_)] {
            auto s = weak.lock();
            if (!s)
                return;
            s->posted = false;
            ++s->depth;
            deliver(*s);
            --s->depth;
        });
    }

    // Callbacks collected and not yet delivered.
    std::size_t Pending() const { return state_->queue.size(); }
    // Drops them: their owner has closed.
    void Clear() { state_->queue.clear(); }

  private:
    static void deliver(State &s) {
        while (!s.queue.empty()) {
            auto f = std::move(s.queue.front());
            s.queue.pop_front();
            f();
        }
    }

    boost::asio::io_context &io_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace oxa::webrtc
