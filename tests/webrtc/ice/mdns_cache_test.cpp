/*
 * Plays recorded mDNS answers into a fresh cache and checks what a lookup returns at a chosen
 * moment. Times are offsets from a made-up clock point handed to both Remember and Find, so no
 * test sleeps. The first test covers one name's lifetime and address, the second what happens when
 * the cache is full.
 */
#include "webrtc/ice/mdns_cache.h"

#include <gtest/gtest.h>

namespace oxa::webrtc::ice::mdns {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;

TEST(MdnsCache, KeepsAnAnswerForItsBoundedTtl) {
    const auto t0 = Cache::Clock::time_point{} + 1h;
    const std::string n = "0b2e5d4c.local";
    const auto a = make_address("10.0.0.1"), b = make_address("fd00::1");
    struct Record {
        boost::asio::ip::address address;
        std::uint32_t ttl;
        std::chrono::seconds at;
    };
    struct Case {
        const char *what;
        std::vector<Record> heard;
        std::chrono::seconds lookAt;
        std::optional<boost::asio::ip::address> want;
    } cases[] = {
        {"within its ttl", {{a, 120, 0s}}, 119s, a},
        {"at its ttl", {{a, 120, 0s}}, 120s, std::nullopt},
        {"a ttl beyond the bound is cut to it", {{a, 86400, 0s}}, kMaxCacheTtl, std::nullopt},
        {"a short ttl is raised to the floor", {{a, 2, 0s}}, kMinCacheTtl - 1s, a},
        {"the raised floor still ends", {{a, 2, 0s}}, kMinCacheTtl, std::nullopt},
        {"a new answer renews the entry", {{a, 120, 0s}, {a, 120, 100s}}, 200s, a},
        {"the latest address wins", {{a, 120, 0s}, {b, 120, 1s}}, 2s, b},
        {"a goodbye removes it", {{a, 120, 0s}, {a, 0, 1s}}, 1s, std::nullopt},
        {"a goodbye for another address leaves it", {{a, 120, 0s}, {b, 0, 1s}}, 1s, a},
    };
    for (auto &c : cases) {
        // A new cache for each row, since all rows store under the same name and would otherwise
        // see each other's entries.
        Cache cache;
        for (auto &r : c.heard)
            cache.Remember(n, r.address, r.ttl, t0 + r.at);
        EXPECT_EQ(cache.Find(n, t0 + c.lookAt), c.want) << c.what;
    }
}

TEST(MdnsCache, StaysBoundedAndMakesRoomFromExpiredNamesFirst) {
    const auto t0 = Cache::Clock::time_point{} + 1h;
    const auto a = make_address("10.0.0.1");
    Cache cache;
    for (std::size_t i = 0; i < kMaxCacheEntries; ++i)
        cache.Remember("short" + std::to_string(i) + ".local", a, 1, t0);
    cache.Remember("long.local", a, 120, t0); // full of live names: flushed
    EXPECT_EQ(cache.Size(), 1u);
    // Starts at 1 because long.local already takes one place, so the cache ends exactly full.
    for (std::size_t i = 1; i < kMaxCacheEntries; ++i)
        cache.Remember("short" + std::to_string(i) + ".local", a, 1, t0);
    ASSERT_EQ(cache.Size(), kMaxCacheEntries);
    // The short names asked for 1 s but were held for kMinCacheTtl, which is now just over.
    // long.local has 120 s and stays, giving two entries with late.local.
    cache.Remember("late.local", a, 120, t0 + kMinCacheTtl);
    EXPECT_EQ(cache.Size(), 2u) << "only the expired names make room";
    EXPECT_EQ(cache.Find("long.local", t0 + kMinCacheTtl), a);
    EXPECT_EQ(cache.Find("late.local", t0 + kMinCacheTtl), a);
}

} // namespace
} // namespace oxa::webrtc::ice::mdns
