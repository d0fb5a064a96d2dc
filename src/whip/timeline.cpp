/*
 * Keeps a start time and, for each setup step, an offset from it, all in atomics. Begin clears the
 * offsets, Mark records against the start, and Steps turns them into milliseconds for Text to
 * join. Marks made before the first Begin leave nothing.
 */
#include "whip/timeline.h"

#include <fmt/format.h>

#include <iterator>

namespace oxa::whip {

namespace {

constexpr std::string_view kNames[] = {
    "dial",   "open",       "initiation",  "reply", "ws_out", "ws_in",     "offer",
    "answer", "cand_local", "cand_remote", "ice",   "dtls",   "connected", "channel",
};
// Names are looked up by enum value, so their order must follow Step; this checks only the count.
static_assert(std::size(kNames) == Timeline::kSteps);

std::int64_t nanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

} // namespace

void Timeline::Begin(std::chrono::steady_clock::time_point at) {
    for (auto &a : at_)
        a.store(0);
    begun_.store(nanos(at));
}

void Timeline::Mark(Step s) {
    // Two threads may both see zero here; the exchange in the other overload lets one of them win.
    if (begun_.load() != 0 && at_[static_cast<std::size_t>(s)].load() == 0)
        Mark(s, std::chrono::steady_clock::now());
}

void Timeline::Mark(Step s, std::chrono::steady_clock::time_point at) {
    const std::int64_t b = begun_.load();
    if (b == 0)
        return;
    std::int64_t unset = 0;
    // +1 keeps a step at the very start apart from an unset one.
    at_[static_cast<std::size_t>(s)].compare_exchange_strong(unset, nanos(at) - b + 1);
}

std::vector<std::pair<std::string_view, double>> Timeline::Steps() const {
    std::vector<std::pair<std::string_view, double>> out;
    // A stored 1500001 loses Mark's extra 1 and becomes 1.5 ms.
    for (std::size_t i = 0; i < kSteps; ++i)
        if (const std::int64_t at = at_[i].load(); at != 0)
            out.emplace_back(kNames[i], static_cast<double>(at - 1) / 1e6);
    return out;
}

std::string Timeline::Text() const {
    std::string out;
    for (const auto &[name, ms] : Steps()) {
        if (!out.empty())
            out += ' ';
        out += fmt::format("{}={:.1f}ms", name, ms);
    }
    return out;
}

} // namespace oxa::whip
