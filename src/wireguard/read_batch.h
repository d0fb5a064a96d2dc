#pragma once
// A reading task's batch of message buffers: the TUN reader's and each receive task's,
// which the timer thread's trimmer also reaches.
#include "wireguard/pool.h"

#include <mutex>
#include <span>
#include <vector>

namespace oxa::wireguard {

// The pool buffers of one batched read: refilled before each read (slots handed on to a
// peer are empty), and returned to the pool when the reading task ends.
struct ReadBatch {
    ElementPool &pool;
    // Held by the reading task except while it waits in a read, and by the trimmer.
    std::mutex mu;
    std::vector<Element *> elems;
    std::vector<std::span<uint8_t>> bufs;
    std::vector<bool> spilled; // the slot kept a dropped message past its first page

    ReadBatch(ElementPool &p, std::size_t n) : pool(p), elems(n, nullptr), bufs(n), spilled(n) {}
    ReadBatch(const ReadBatch &) = delete;
    ReadBatch &operator=(const ReadBatch &) = delete;
    ~ReadBatch() { Release(); }

    // False once the pool is closed.
    bool Refill() {
        for (std::size_t i = 0; i < elems.size(); ++i) {
            if (!elems[i] && !(elems[i] = pool.Get()))
                return false;
            bufs[i] = elems[i]->buf;
        }
        return true;
    }
    // Slots whose message was dropped are read into again as they are, so a flood of large
    // junk leaves them resident past their first page. Notes them for the trimmer, and
    // keeps the pool's trims going while there are any.
    void Settle(int n, std::span<const std::size_t> sizes) {
        bool any = false;
        for (std::size_t i = 0; i < elems.size(); ++i) {
            if (i < static_cast<std::size_t>(n))
                spilled[i] = elems[i] && ElementPool::Spills(elems[i], sizes[i]);
            any = any || spilled[i];
        }
        if (any)
            pool.Touch();
    }
    // The trimmer's part, done only while the task waits in a read: the noted slots give
    // their pages past the first back. A message the read places there meanwhile finds
    // zeros in those pages and fails authentication (every message that long is sealed),
    // which costs that one message.
    std::size_t TrimSpilled() {
        std::unique_lock lk(mu, std::try_to_lock);
        if (!lk)
            return 0;
        std::size_t n = 0;
        for (std::size_t i = 0; i < elems.size(); ++i) {
            if (spilled[i]) {
                ElementPool::Shrink(elems[i]);
                spilled[i] = false;
                ++n;
            }
        }
        return n;
    }
    void Release() {
        for (auto *&e : elems) {
            pool.Put(e);
            e = nullptr;
        }
    }
};

} // namespace oxa::wireguard
