#include "wireguard/tai64n.h"

#include <limits>

namespace oxa::wireguard {

Tai64n Tai64n::FromTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t nanos = ns % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    Tai64n ts;
    const std::uint64_t label = kTai64Base + static_cast<std::uint64_t>(secs);
    for (int i = 0; i < 8; ++i)
        ts.bytes[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
    const auto n = static_cast<std::uint32_t>(nanos);
    for (int i = 0; i < 4; ++i)
        ts.bytes[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return ts;
}

std::chrono::system_clock::time_point Tai64n::ToTime() const {
    using namespace std::chrono;
    std::uint64_t label = 0;
    for (int i = 0; i < 8; ++i)
        label = (label << 8) | bytes[i];
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n = (n << 8) | bytes[8 + i];
    auto secs = static_cast<std::int64_t>(label - kTai64Base);
    secs += n / 1'000'000'000;
    // Far-off labels from a hostile or broken peer must not overflow the clock's range.
    constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    if (secs > kMaxSecs)
        secs = kMaxSecs;
    if (secs < -kMaxSecs)
        secs = -kMaxSecs;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(n % 1'000'000'000)));
}

} // namespace oxa::wireguard
