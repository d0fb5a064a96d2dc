#include "vpn/config/paths.h"

#include <gtest/gtest.h>

namespace oxa::vpn::config {
namespace {

using std::chrono::milliseconds;

TEST(RateMeter, RatesSpanTheOldestKeptReading) {
    struct Reading {
        int atMs;
        std::int64_t rx, tx;
        std::optional<std::int64_t> wantRx, wantTx;
    };
    const Reading readings[] = {
        {0, 1000, 0, std::nullopt, std::nullopt}, // nothing to compare with yet
        {500, 2000, 500, 2000, 1000},             // too soon to keep, still measured
        {1000, 3000, 1000, 2000, 1000},
        {2000, 5000, 1000, 2000, 500},
        // Five kept readings: the one at 0 falls out, rates span from 1000.
        {3000, 6000, 1000, 1666, 333},
        {4000, 6000, 1000, 1250, 250},
        // Five readings kept (0 to 4000): this one still spans from 0, and pushes 0 out.
        {5000, 6000, 3000, 1000, 600},
        {6000, 6000, 3000, 600, 400}, // from 1000
        // The counters went back (a new engine): start again.
        {7000, 100, 100, std::nullopt, std::nullopt},
        {8000, 1100, 100, 1000, 0},
    };
    RateMeter m;
    const auto t0 = RateMeter::Clock::now();
    for (const Reading &r : readings) {
        auto got = m.Read("peer", t0 + milliseconds(r.atMs), r.rx, r.tx);
        EXPECT_EQ(got.receive, r.wantRx) << "at " << r.atMs;
        EXPECT_EQ(got.transmit, r.wantTx) << "at " << r.atMs;
    }
    EXPECT_FALSE(m.Read("other", t0 + milliseconds(9000), 5, 5).receive) << "per peer";
    // A peer no longer configured is forgotten; one still configured keeps its readings.
    m.Keep({"other"});
    EXPECT_FALSE(m.Read("peer", t0 + milliseconds(10000), 2100, 100).receive);
    EXPECT_TRUE(m.Read("other", t0 + milliseconds(10000), 10, 10).receive);
}

TEST(Millis, WritesUpToThreeFractionDigits) {
    for (auto [v, want] : {std::pair{0.0, "0"}, {0.6094, "0.609"}, {12.5, "12.5"}, {30.0, "30"}})
        EXPECT_EQ(base::json::Encode(Millis{v}), want);
}

} // namespace
} // namespace oxa::vpn::config
