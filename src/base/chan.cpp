#include "base/chan.h"

#include <random>

namespace oxa::base::detail {
namespace {

// Locks the distinct mutexes of a select's channels in address order, so that two
// selects over the same channels cannot deadlock; a select is atomic over its channels.
class LockAll {
  public:
    LockAll(SelectCase *const *cases, int n) {
        for (int i = 0; i < n; ++i)
            mus_.push_back(cases[i]->mu);
        std::sort(mus_.begin(), mus_.end());
        mus_.erase(std::unique(mus_.begin(), mus_.end()), mus_.end());
        for (std::mutex *m : mus_)
            m->lock();
    }
    ~LockAll() { unlock(); }
    void unlock() {
        for (auto it = mus_.rbegin(); it != mus_.rend(); ++it)
            (*it)->unlock();
        mus_.clear();
    }

  private:
    std::vector<std::mutex *> mus_;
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
