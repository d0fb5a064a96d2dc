#pragma once
// Channels between tasks, with Go's semantics. A Chan<T> is a cheap copyable handle to one
// channel, unbuffered (a send completes only when a receiver takes the item) or buffered.
//
// Blocked receivers and senders, in Recv/Send or in Select, park a waiter record in the
// channel. The other side claims a waiter atomically (one compare-and-swap on the parked
// operation, shared by all cases of a Select) and hands the item over directly. So an
// unbuffered TrySend succeeds exactly when some receiver is parked at that moment, two
// racing TrySends never both deliver to one receiver, and a Select fires at most one case.
#include "base/context.h"
#include "base/error.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

namespace oxa::base {

// Recv on a channel that is closed and drained.
inline const Error ErrChanClosed = Error::New("channel closed");
// TryRecv with nothing ready.
inline const Error ErrChanEmpty = Error::New("channel empty");
// Send on a closed channel.
inline const Error ErrSendOnClosed = Error::New("send on closed channel");

namespace detail {

// One blocked operation (a Recv, a Send or a whole Select). The first party to claim it
// decides which case fired; the claimant then finishes the hand-over and completes it.
class Parker {
  public:
    static constexpr int kCanceled = -2;

    bool Claim(int index) {
        int expected = -1;
        return fired_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
    }
    bool Claimed() const { return fired_.load(std::memory_order_acquire) != -1; }
    void Complete() {
        std::lock_guard lock(mu_);
        ready_ = true;
        cv_.notify_one();
    }
    int Wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ready_; });
        return fired_.load(std::memory_order_acquire);
    }

  private:
    std::atomic<int> fired_{-1};
    std::mutex mu_; // guards ready_
    std::condition_variable cv_;
    bool ready_ = false;
};

template <class T> struct ChanState {
    explicit ChanState(std::size_t c) : cap(c) {}

    struct RecvWaiter {
        Parker *parker;
        int index;
        std::optional<T> *out; // left empty when the channel closes
    };
    struct SendWaiter {
        Parker *parker;
        int index;
        T *item;
        bool *delivered;
    };

    std::mutex mu; // guards everything below
    const std::size_t cap;
    std::deque<T> buf;
    bool closed = false;
    std::deque<RecvWaiter> recvq;
    std::deque<SendWaiter> sendq;

    // Hands item to a parked receiver; false when none could be claimed. Records whose
    // operation was already claimed elsewhere are dropped on the way.
    template <class U> bool handToReceiver(U &&item) {
        while (!recvq.empty()) {
            RecvWaiter w = recvq.front();
            recvq.pop_front();
            if (!w.parker->Claim(w.index))
                continue;
            w.out->emplace(std::forward<U>(item));
            w.parker->Complete();
            return true;
        }
        return false;
    }

    // Takes the item of a parked sender; nullopt when none could be claimed.
    std::optional<T> takeFromSender() {
        while (!sendq.empty()) {
            SendWaiter w = sendq.front();
            sendq.pop_front();
            if (!w.parker->Claim(w.index))
                continue;
            std::optional<T> v(std::move(*w.item));
            if (w.delivered)
                *w.delivered = true;
            w.parker->Complete();
            return v;
        }
        return std::nullopt;
    }

    // With mu held: receives now if possible. Sets closedOut when the channel is closed
    // and drained.
    bool pollRecv(std::optional<T> &out) {
        if (!buf.empty()) {
            out.emplace(std::move(buf.front()));
            buf.pop_front();
            if (auto v = takeFromSender())
                buf.push_back(std::move(*v));
            return true;
        }
        if (auto v = takeFromSender()) {
            out.emplace(std::move(*v));
            return true;
        }
        return closed;
    }

    // With mu held: sends now if possible; a closed channel counts as ready, undelivered.
    bool pollSend(T &item, bool *delivered) {
        bool ok = false;
        if (closed) {
        } else if (handToReceiver(std::move(item))) {
            ok = true;
        } else if (buf.size() < cap) {
            buf.push_back(std::move(item));
            ok = true;
        } else {
            return false;
        }
        if (delivered)
            *delivered = ok;
        return true;
    }

    template <class Q> static void unpark(Q &q, Parker *p) {
        q.erase(std::remove_if(q.begin(), q.end(), [p](const auto &w) { return w.parker == p; }),
                q.end());
    }
};

// The type-erased face of one Select case.
struct SelectCase {
    std::mutex *mu;
    virtual bool Poll() = 0;                 // with mu held
    virtual void Park(Parker *p, int i) = 0; // with mu held
    virtual void Unpark(Parker *p) = 0;      // with mu held

  protected:
    explicit SelectCase(std::mutex *m) : mu(m) {}
    ~SelectCase() = default;
};

// Runs a select over cases: the index of the case that fired, or -1 when ctx ended (or,
// without blocking, when no case was ready).
int SelectCases(const Context &ctx, SelectCase *const *cases, int n, bool block);

} // namespace detail

template <class T> class Chan {
  public:
    // capacity 0: unbuffered.
    explicit Chan(std::size_t capacity = 0)
        : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

    // Blocks until a receiver takes the item (unbuffered) or there is room (buffered).
    // Fails with ErrSendOnClosed, or the context's error when it ends first.
    Error Send(const Context &ctx, T item);
    // Delivers without waiting: to a receiver parked in Recv or Select, or into free room
    // in the buffer. The item is consumed only on success.
    template <class U> bool TrySend(U &&item) {
        std::lock_guard lock(s_->mu);
        if (s_->closed)
            return false;
        if (s_->handToReceiver(std::forward<U>(item)))
            return true;
        if (s_->buf.size() < s_->cap) {
            s_->buf.push_back(std::forward<U>(item));
            return true;
        }
        return false;
    }
    // The next item; ErrChanClosed when closed and drained, or the context's error.
    Result<T> Recv(const Context &ctx);
    // The next item if one is ready; ErrChanClosed or ErrChanEmpty otherwise.
    Result<T> TryRecv() {
        std::optional<T> out;
        std::lock_guard lock(s_->mu);
        if (!s_->pollRecv(out))
            return ErrChanEmpty;
        if (!out)
            return ErrChanClosed;
        return std::move(*out);
    }
    // Wakes every parked receiver (empty-handed) and sender (undelivered); idempotent.
    // Buffered items can still be received.
    void Close() {
        std::lock_guard lock(s_->mu);
        if (s_->closed)
            return;
        s_->closed = true;
        for (auto &w : s_->recvq)
            if (w.parker->Claim(w.index))
                w.parker->Complete();
        for (auto &w : s_->sendq)
            if (w.parker->Claim(w.index)) {
                if (w.delivered)
                    *w.delivered = false;
                w.parker->Complete();
            }
        s_->recvq.clear();
        s_->sendq.clear();
    }
    bool Closed() const {
        std::lock_guard lock(s_->mu);
        return s_->closed;
    }
    std::size_t Len() const {
        std::lock_guard lock(s_->mu);
        return s_->buf.size();
    }
    std::size_t Cap() const { return s_->cap; }
    // Receivers parked right now (in Recv or Select, possibly already claimed elsewhere);
    // lets a test wait for a receiver to block instead of sleeping.
    std::size_t ParkedReceivers() const {
        std::lock_guard lock(s_->mu);
        return s_->recvq.size();
    }
    // Likewise for senders.
    std::size_t ParkedSenders() const {
        std::lock_guard lock(s_->mu);
        return s_->sendq.size();
    }

  private:
    template <class> friend class RecvCase;
    template <class> friend class SendCase;
    std::shared_ptr<detail::ChanState<T>> s_;
};

// Select case: receive from ch into out. When the case fires, out holds the item, or is
// empty when the channel is closed.
template <class T> class RecvCase final : public detail::SelectCase {
  public:
    RecvCase(Chan<T> &ch, std::optional<T> &out) : SelectCase(&ch.s_->mu), s_(ch.s_), out_(&out) {}
    bool Poll() override {
        out_->reset();
        return s_->pollRecv(*out_);
    }
    void Park(detail::Parker *p, int i) override { s_->recvq.push_back({p, i, out_}); }
    void Unpark(detail::Parker *p) override { s_->unpark(s_->recvq, p); }

  private:
    std::shared_ptr<detail::ChanState<T>> s_;
    std::optional<T> *out_;
};

// Select case: send item on ch. When the case fires, *delivered (if given) tells whether
// the item went out or the channel was closed.
template <class T> class SendCase final : public detail::SelectCase {
  public:
    SendCase(Chan<T> &ch, T item, bool *delivered = nullptr)
        : SelectCase(&ch.s_->mu), s_(ch.s_), item_(std::move(item)), delivered_(delivered) {}
    bool Poll() override { return s_->pollSend(item_, delivered_); }
    void Park(detail::Parker *p, int i) override {
        s_->sendq.push_back({p, i, &item_, delivered_});
    }
    void Unpark(detail::Parker *p) override { s_->unpark(s_->sendq, p); }

  private:
    std::shared_ptr<detail::ChanState<T>> s_;
    T item_;
    bool *delivered_;
};

template <class T> RecvCase<T> OnRecv(Chan<T> &ch, std::optional<T> &out) {
    return {ch, out};
}
template <class T> SendCase<T> OnSend(Chan<T> &ch, T item, bool *delivered = nullptr) {
    return {ch, std::move(item), delivered};
}

// Waits until one case can proceed and performs exactly that one: returns its index, or
// -1 when ctx ended first (see ctx.Err()). Among cases ready at once, one is picked at
// random so that no channel starves the others.
template <class... C> int Select(const Context &ctx, C &&...cases) {
    std::array<detail::SelectCase *, sizeof...(C)> v{&cases...};
    return detail::SelectCases(ctx, v.data(), static_cast<int>(v.size()), true);
}
// Performs one ready case without waiting; -1 when none is ready.
template <class... C> int TrySelect(C &&...cases) {
    std::array<detail::SelectCase *, sizeof...(C)> v{&cases...};
    return detail::SelectCases(Context(), v.data(), static_cast<int>(v.size()), false);
}

template <class T> Error Chan<T>::Send(const Context &ctx, T item) {
    bool delivered = false;
    SendCase<T> c(*this, std::move(item), &delivered);
    if (Select(ctx, c) < 0)
        return ctx.Err();
    return delivered ? Error() : ErrSendOnClosed;
}

template <class T> Result<T> Chan<T>::Recv(const Context &ctx) {
    std::optional<T> out;
    RecvCase<T> c(*this, out);
    if (Select(ctx, c) < 0)
        return ctx.Err();
    if (!out)
        return ErrChanClosed;
    return std::move(*out);
}

} // namespace oxa::base
