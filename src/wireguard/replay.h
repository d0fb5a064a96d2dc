#pragma once
// Sliding window of received transport counters (RFC 6479): a ring of 64-bit blocks, so
// moving the window forward clears whole blocks instead of shifting a bitmap. Only
// counters that authenticated are offered; a counter is accepted once, and not when it
// has fallen more than kWindowSize behind the highest seen or reached the limit.
// Not synchronised: a keypair's counters are checked by its peer's sequential receiver.
#include "wireguard/constants.h"

#include <array>
#include <cstdint>

namespace oxa::wireguard {

class ReplayWindow {
  public:
    static constexpr std::size_t kBlockBits = 64;
    static constexpr std::size_t kRingBlocks = 128; // power of two
    // One block is always being reused as the window slides, hence the minus one.
    static constexpr std::uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

    // True when `counter` is fresh (and records it).
    [[nodiscard]] bool Accept(std::uint64_t counter, std::uint64_t limit = kRejectAfterMessages);
    void Reset();

  private:
    std::uint64_t last_ = 0; // highest counter accepted
    std::array<std::uint64_t, kRingBlocks> ring_{};
};

} // namespace oxa::wireguard
