/*
 * Hands out a node's caller places and picks who loses one when they run out. held_ and the
 * per-source counts change together under one lock, so that each count equals its source's entries
 * in held_. Take returns an id for Spoke and Release, which do nothing when that id has been
 * evicted meanwhile.
 */
#include "relay/server/places.h"

#include <algorithm>

namespace oxa::relay::server {

Places::Result Places::Take(const std::shared_ptr<CallerBase> &caller, const std::string &source,
                            bool spoken, const PlaceLimits &limits) {
    // Raised to 1 first, since std::clamp needs a low bound no higher than the high one.
    const std::size_t perNode = std::max<std::size_t>(limits.perNode, 1);
    const std::size_t perSource = std::clamp<std::size_t>(limits.perSource, 1, perNode);
    Result r;
    std::lock_guard lk(mu_);
    auto src = perSource_.find(source);
    const std::size_t fromSource = src == perSource_.end() ? 0 : src->second;
    if (fromSource >= perSource || held_.size() >= perNode) {
        // A full share is relieved only by a place of the same source; that also frees
        // one of the node's.
        const bool shareFull = fromSource >= perSource;
        auto v = victim(shareFull ? &source : nullptr);
        if (v == held_.end()) {
            r.outcome = shareFull ? Outcome::SourceBusy : Outcome::NodeBusy;
            return r;
        }
        // Made a strong pointer before the entry goes, and returned so that it is ended after mu_
        // is released.
        r.evicted = v->second.caller.lock();
        erase(v);
    }
    r.outcome = Outcome::Taken;
    r.id = next_++;
    held_.emplace(r.id, Entry{caller, source, spoken});
    // Looked up anew: with a share of 1, evicting the source's own caller has just erased its
    // counter and left src dangling.
    ++perSource_[source];
    return r;
}

std::map<std::uint64_t, Places::Entry>::iterator Places::victim(const std::string *source) {
    return std::find_if(held_.begin(), held_.end(), [&](const auto &e) {
        return !e.second.spoken && (!source || e.second.source == *source);
    });
}

void Places::erase(std::map<std::uint64_t, Entry>::iterator it) {
    auto src = perSource_.find(it->second.source);
    if (--src->second == 0)
        perSource_.erase(src);
    held_.erase(it);
}

void Places::Spoke(std::uint64_t id) {
    std::lock_guard lk(mu_);
    if (auto it = held_.find(id); it != held_.end())
        it->second.spoken = true;
}

void Places::Release(std::uint64_t id) {
    std::lock_guard lk(mu_);
    if (auto it = held_.find(id); it != held_.end())
        erase(it);
}

std::size_t Places::Held() const {
    std::lock_guard lk(mu_);
    return held_.size();
}

} // namespace oxa::relay::server
