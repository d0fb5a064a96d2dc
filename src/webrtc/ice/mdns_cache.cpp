/*
 * Keeps one address and one expiry time per name. There is no timer: stale entries go when Find
 * meets them or when Remember needs room for a new name.
 */
#include "webrtc/ice/mdns_cache.h"

#include <algorithm>
#include <iterator>

namespace oxa::webrtc::ice::mdns {

void Cache::Remember(const std::string &name, const boost::asio::ip::address &a, std::uint32_t ttl,
                     Clock::time_point now) {
    auto it = entries_.find(name);
    if (ttl == 0) {
        if (it != entries_.end() && it->second.address == a)
            entries_.erase(it);
        return;
    }
    // Refreshing a known name never evicts anything, as the map does not grow.
    if (it == entries_.end() && entries_.size() >= kMaxCacheEntries) {
        std::erase_if(entries_, [now](const auto &e) { return e.second.expires <= now; });
        if (entries_.size() >= kMaxCacheEntries)
            entries_.clear(); // a cache this full of live names means someone floods the link
    }
    // A TTL of 1 is kept for 10 seconds and one of 4500 for 120.
    auto life =
        std::clamp<std::chrono::seconds>(std::chrono::seconds(ttl), kMinCacheTtl, kMaxCacheTtl);
    // The newest address replaces the old one, whichever family either belongs to.
    entries_[name] = Entry{a, now + life};
}

std::optional<boost::asio::ip::address> Cache::Find(const std::string &name,
                                                    Clock::time_point now) {
    auto it = entries_.find(name);
    if (it == entries_.end())
        return std::nullopt;
    if (it->second.expires <= now) {
        entries_.erase(it);
        return std::nullopt;
    }
    return it->second.address;
}

} // namespace oxa::webrtc::ice::mdns
