/*
 * Converts between system clock time and 12-byte TAI64N stamps, clamping on the way back what the
 * clock could not hold.
 */
#include "wireguard/tai64n.h"

#include "base/bytes.h"

#include <limits>

namespace oxa::wireguard {

Tai64n Tai64n::FromTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t nanos = ns % 1'000'000'000;
    // Division rounds towards zero, so times before 1970 leave a negative rest: -0.25 s gives 0
    // and -250,000,000, which becomes -1 and 750,000,000.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    Tai64n ts;
    base::StoreBe64(ts.bytes.data(), kTai64Base + static_cast<std::uint64_t>(secs));
    base::StoreBe32(ts.bytes.data() + 8, static_cast<std::uint32_t>(nanos));
    return ts;
}

std::chrono::system_clock::time_point Tai64n::ToTime() const {
    using namespace std::chrono;
    const std::uint64_t label = base::LoadBe64(bytes.data());
    const std::uint32_t n = base::LoadBe32(bytes.data() + 8);
    // The unsigned difference wraps, so a label below the base turns into negative seconds.
    auto secs = static_cast<std::int64_t>(label - kTai64Base);
    secs += n / 1'000'000'000;
    // Far-off labels from a hostile or broken peer must not overflow the clock's range.
    constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // kMaxSecs stops a second short of the 64-bit nanosecond limit, leaving room for the
    // nanoseconds added below.
    if (secs > kMaxSecs)
        secs = kMaxSecs;
    if (secs < -kMaxSecs)
        secs = -kMaxSecs;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(n % 1'000'000'000)));
}

} // namespace oxa::wireguard
