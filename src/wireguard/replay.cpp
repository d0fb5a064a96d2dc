/*
 * Remembers accepted counters as bits in a ring: counter / 64 modulo 128 picks the block and
 * counter % 64 the bit.
 */
#include "wireguard/replay.h"

#include <algorithm>

namespace oxa::wireguard {

bool ReplayWindow::Accept(std::uint64_t counter, std::uint64_t limit) {
    constexpr std::uint64_t kMask = kRingBlocks - 1;
    if (counter >= limit)
        return false;
    const std::uint64_t index = counter / kBlockBits;
    if (counter > last_) {
        const std::uint64_t current = last_ / kBlockBits;
        // Capped at one turn of the ring, so a huge jump clears each block once. Going from 100 to
        // 300 moves from block 1 to 4 and zeroes blocks 2, 3 and 4.
        const std::uint64_t diff = std::min<std::uint64_t>(index - current, kRingBlocks);
        for (std::uint64_t i = 1; i <= diff; ++i)
            ring_[(current + i) & kMask] = 0;
        last_ = counter;
    } else if (last_ - counter > kWindowSize) {
        return false;
    }
    const std::uint64_t bit = std::uint64_t{1} << (counter % kBlockBits);
    std::uint64_t &block = ring_[index & kMask];
    if (block & bit)
        return false;
    block |= bit;
    return true;
}

void ReplayWindow::Reset() {
    last_ = 0;
    ring_.fill(0);
}

} // namespace oxa::wireguard
