#pragma once
// Per-source-address limit on handshake messages while the device is under load: a
// token bucket per address (IPv4 whole, IPv6 by its /64, since one host commonly owns
// a /64). Idle entries are swept as calls arrive, so no thread is needed. Locked; any
// thread.
#include "wireguard/constants.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>

namespace oxa::wireguard {

class RateLimiter {
  public:
    static constexpr std::uint64_t kPacketsPerSecond = 20;
    static constexpr std::uint64_t kPacketsBurstable = 5;
    // Addresses tracked at once; beyond it new addresses are refused until idle ones are
    // swept, so a flood of spoofed sources cannot grow memory without bound.
    static constexpr std::size_t kMaxEntries = 8192;
    // Entries untouched this long are swept (a full bucket refills in 250 ms).
    static constexpr Duration kIdleAfter = seconds(1);

    // `ip`: 4 or 16 address bytes. True when a message from it may be processed now.
    bool Allow(std::span<const std::uint8_t> ip, Time now);
    std::size_t Size() const;

  private:
    struct Entry {
        Time last;
        std::int64_t tokens; // nanoseconds of credit
    };
    struct KeyHash {
        std::size_t operator()(const std::array<std::uint8_t, 9> &k) const;
    };
    void sweep(Time now);

    mutable std::mutex mu_; // guards entries_ and lastSweep_
    std::unordered_map<std::array<std::uint8_t, 9>, Entry, KeyHash> entries_;
    Time lastSweep_{};
};

} // namespace oxa::wireguard
