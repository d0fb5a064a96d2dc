/*
 * Charges each source address a slice of time per message and pays it back as time passes, so a
 * bucket holds nanoseconds of credit rather than whole tokens. Allow builds the key without the
 * lock, then under it sweeps idle entries, finds or creates the bucket and takes the cost from it.
 */
#include "wireguard/ratelimiter.h"

#include <algorithm>
#include <chrono>

namespace oxa::wireguard {
namespace {

// At 20 packets a second one packet costs 50,000,000 ns, so a burst of 5 makes a full bucket
// 250,000,000 ns.
constexpr std::int64_t kPacketCost =
    std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(1)).count() /
    RateLimiter::kPacketsPerSecond;
constexpr std::int64_t kMaxTokens = kPacketCost * RateLimiter::kPacketsBurstable;

} // namespace

std::size_t RateLimiter::KeyHash::operator()(const std::array<std::uint8_t, 9> &k) const {
    std::uint64_t h = 1469598103934665603ull; // FNV-1a
    for (auto b : k)
        h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
}

void RateLimiter::sweep(Time now) {
    // Scans the map at most once per kIdleAfter, so an entry can outlive its idle limit until a
    // later call.
    if (now - lastSweep_ < kIdleAfter)
        return;
    lastSweep_ = now;
    std::erase_if(entries_, [&](const auto &e) { return now - e.second.last > kIdleAfter; });
}

bool RateLimiter::Allow(std::span<const std::uint8_t> ip, Time now) {
    // Key: family tag, then the address (IPv6 cut to its /64).
    std::array<std::uint8_t, 9> key{};
    if (ip.size() == 4) {
        key[0] = 4;
        std::copy(ip.begin(), ip.end(), key.begin() + 1);
    } else if (ip.size() == 16) {
        key[0] = 6;
        std::copy(ip.begin(), ip.begin() + 8, key.begin() + 1);
    } else {
        return false;
    }
    std::lock_guard lk(mu_);
    sweep(now);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= kMaxEntries)
            return false;
        // The first message pays at once: 250 ms less 50 ms leaves credit for four more.
        entries_.emplace(key, Entry{now, kMaxTokens - kPacketCost});
        return true;
    }
    Entry &e = it->second;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - e.last).count();
    e.tokens = std::min(kMaxTokens, e.tokens + std::max<std::int64_t>(elapsed, 0));
    // Moves on for a refused message too; its elapsed time is already in tokens and must not be
    // credited twice.
    e.last = now;
    if (e.tokens >= kPacketCost) {
        e.tokens -= kPacketCost;
        return true;
    }
    return false;
}

std::size_t RateLimiter::Size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

} // namespace oxa::wireguard
