/*
 * Writes and reads millisecond values as JSON numbers, and turns successive byte counters into
 * rates. The meter keeps its rings under one mutex, so Read and Keep may be called from several
 * threads.
 */
#include "vpn/config/paths.h"

#include <fmt/format.h>

#include <algorithm>

namespace oxa::base::json {

void Codec<vpn::config::Millis>::Write(Writer &w, const vpn::config::Millis &m) {
    // Three decimals guarantee a point, where the zero trimming stops at the latest: 12.500
    // becomes 12.5, and 100.000 becomes 100, not 1.
    std::string s = fmt::format("{:.3f}", m.v);
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    w.Raw(s);
}

Error Codec<vpn::config::Millis>::Read(const Node &n, vpn::config::Millis &m, const Where &at) {
    if (n.IsNull())
        return {};
    if (n.kind() != Node::Kind::Double && n.kind() != Node::Kind::Int &&
        n.kind() != Node::Kind::Uint)
        return at.Mismatch(n, TypeName());
    m.v = n.AsDouble();
    return {};
}

} // namespace oxa::base::json

namespace oxa::vpn::config {

RateMeter::Rates RateMeter::Read(const std::string &key, Clock::time_point now, std::int64_t rx,
                                 std::int64_t tx) {
    std::lock_guard lock(mu_);
    auto &ring = rings_[key];
    // One counter going back clears both histories, so no rate is negative.
    if (!ring.empty() && (rx < ring.back().rx || tx < ring.back().tx))
        ring.clear();
    Rates r;
    // Needs an earlier reading, which also keeps the divisor above zero: 3000 bytes over 1.5
    // seconds give 2000.
    if (!ring.empty() && now > ring.front().at) {
        const double secs = std::chrono::duration<double>(now - ring.front().at).count();
        r.receive = static_cast<std::int64_t>(static_cast<double>(rx - ring.front().rx) / secs);
        r.transmit = static_cast<std::int64_t>(static_cast<double>(tx - ring.front().tx) / secs);
    }
    // Stored only after the rate is computed: with readings at 0 to 5 seconds, the last one still
    // spans all five before the oldest is dropped. Closer calls get a rate but add no sample.
    if (ring.empty() || now - ring.back().at >= kRateSpacing) {
        ring.push_back({now, rx, tx});
        if (ring.size() > kRateSamples)
            ring.pop_front();
    }
    return r;
}

void RateMeter::Keep(const std::vector<std::string> &keys) {
    std::lock_guard lock(mu_);
    std::erase_if(rings_, [&](const auto &e) {
        return std::find(keys.begin(), keys.end(), e.first) == keys.end();
    });
}

} // namespace oxa::vpn::config
