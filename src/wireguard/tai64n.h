#pragma once
// TAI64N timestamps as handshake initiations carry them: a 64-bit big-endian label
// (Unix seconds + 2^62 + 10) and 32-bit big-endian nanoseconds. Big-endian makes the byte
// order the time order, so "later than" is a byte comparison.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>

namespace oxa::wireguard {

constexpr std::uint64_t kTai64Base = (1ull << 62) + 10;

struct Tai64n {
    std::array<std::uint8_t, 12> bytes{};

    static Tai64n FromTime(std::chrono::system_clock::time_point t);
    static Tai64n Now() { return FromTime(std::chrono::system_clock::now()); }
    // Seconds are the label minus the base taken as signed Unix time; nanoseconds of
    // 10^9 or more carry into the seconds.
    std::chrono::system_clock::time_point ToTime() const;

    auto operator<=>(const Tai64n &) const = default;
    bool operator==(const Tai64n &) const = default;
};

} // namespace oxa::wireguard
