#include "base/chan.h"

#include <random>

namespace oxa::base::detail {
namespace {

// Locks the distinct mutexes of a select's channels in address order, so that two
// selects over the same channels cannot deadlock; a select is atomic over its channels.
class LockAll {
  public:
    LockAll(SelectCase *const *cases, int n) {
        if (n > kInline) {
            heap_.resize(static_cast<std::size_t>(n));
            mus_ = heap_.data();
        }
        for (int i = 0; i < n; ++i)
            mus_[i] = cases[i]->mu;
        std::sort(mus_, mus_ + n);
        n_ = static_cast<int>(std::unique(mus_, mus_ + n) - mus_);
        for (int i = 0; i < n_; ++i)
            mus_[i]->lock();
    }
    ~LockAll() {
        for (int i = n_ - 1; i >= 0; --i)
            mus_[i]->unlock();
    }
    LockAll(const LockAll &) = delete;
    LockAll &operator=(const LockAll &) = delete;

  private:
    // Selects are small; a single Recv or Send must not allocate to lock its channel.
    static constexpr int kInline = 8;
    std::mutex *inline_[kInline];
    std::vector<std::mutex *> heap_;
    std::mutex **mus_ = inline_;
    int n_ = 0;
};

int randomStart(int n) {
    if (n == 1)
        return 0;
    thread_local std::minstd_rand rng(std::random_device{}());
    return static_cast<int>(rng() % static_cast<unsigned>(n));
}

} // namespace

int SelectCases(const Context &ctx, SelectCase *const *cases, int n, bool block) {
    Parker parker;
    {
        LockAll locked(cases, n);
        int start = randomStart(n);
        for (int k = 0; k < n; ++k) {
            int i = (start + k) % n;
            if (cases[i]->Poll())
                return i;
        }
        if (!block || ctx.Done())
            return -1;
        for (int i = 0; i < n; ++i)
            cases[i]->Park(&parker, i);
    }
    int fired;
    {
        CancelRegistration reg = ctx.OnCancel([&parker] {
            if (parker.Claim(Parker::kCanceled))
                parker.Complete();
        });
        fired = parker.Wait();
    }
    // The claimant removed its own record; drop the others.
    LockAll locked(cases, n);
    for (int i = 0; i < n; ++i)
        cases[i]->Unpark(&parker);
    return fired == Parker::kCanceled ? -1 : fired;
}

} // namespace oxa::base::detail
