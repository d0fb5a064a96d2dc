/*
 * Drives the admission limits with time points passed in by hand, so refills are exact and no test
 * sleeps. Two limits act together: a token bucket per source, which only time refills, and counts
 * of places, which tickets hold until they are released or destroyed. Each test sets the limits it
 * is not about high enough to stay out of the way.
 */
#include "whip/server/admission.h"

#include <gtest/gtest.h>

#include <vector>

using namespace oxa::whip::server;
using namespace std::chrono_literals;

namespace {

using Ticket = Admission::Ticket;
const Admission::Clock::time_point t0{};

// Admits from source at `at` until refused; the tickets taken.
std::vector<Ticket> fill(Admission &a, const std::string &source, Admission::Clock::time_point at) {
    // The places stay taken for as long as the returned vector lives; a caller that only reads its
    // size gives them back at the end of that statement.
    std::vector<Ticket> got;
    for (int i = 0; i < 1000; ++i) {
        auto t = a.Admit(source, at);
        if (!t)
            break;
        got.push_back(std::move(t));
    }
    return got;
}

} // namespace

TEST(Admission, ABurstThenASteadyRatePerSource) {
    Admission a({.perSecond = 10, .burst = 4, .perSource = 100, .unidentified = 100});
    auto first = fill(a, "192.0.2.1", t0);
    EXPECT_EQ(first.size(), 4u);
    first.clear(); // places given back do not refill the bucket
    EXPECT_FALSE(a.Admit("192.0.2.1", t0));
    EXPECT_TRUE(a.Admit("198.51.100.7", t0)) << "another source has its own bucket";
    // The bucket was empty at t0, so 0.2 s at 10 per second yields 2.
    EXPECT_EQ(fill(a, "192.0.2.1", t0 + 200ms).size(), 2u) << "10 per second refill";
    EXPECT_EQ(fill(a, "192.0.2.1", t0 + 1h).size(), 4u) << "never above the burst";
}

TEST(Admission, PlacesAreHeldUntilGivenBack) {
    // With 3 places held by the first source, the second gets 2 of its own 3 before the total of 5
    // is reached.
    Admission a({.perSecond = 1000, .burst = 1000, .perSource = 3, .unidentified = 5});
    auto one = fill(a, "192.0.2.1", t0);
    ASSERT_EQ(one.size(), 3u);
    auto two = fill(a, "198.51.100.7", t0);
    EXPECT_EQ(two.size(), 2u) << "the cap over all sources";
    EXPECT_FALSE(a.Admit("", t0)) << "a relay's caller counts toward it too";
    EXPECT_EQ(a.Unidentified(), 5u);
    one[0].Release(); // identified as a configured peer
    one[0].Release(); // twice is once
    EXPECT_EQ(a.Unidentified(), 4u);
    auto relayed = a.Admit("", t0);
    EXPECT_TRUE(relayed) << "no per-source bound without a source";
    // The source holds only 2 of its 3 places here; the total, back at 5, refuses it.
    EXPECT_FALSE(a.Admit("192.0.2.1", t0));
    one.clear();
    relayed = Ticket();
    EXPECT_EQ(fill(a, "192.0.2.1", t0).size(), 3u);
}

TEST(Admission, RemembersBoundedSourcesForgettingIdleOnes) {
    Admission a({.perSecond = 1, .burst = 2, .perSource = 10, .unidentified = 100, .sources = 2});
    auto busy = a.Admit("192.0.2.1", t0);
    ASSERT_TRUE(busy);
    ASSERT_TRUE(a.Admit("192.0.2.2", t0)); // given back at once, but its bucket is low
    EXPECT_FALSE(a.Admit("192.0.2.3", t0)) << "neither remembered source is idle yet";
    // The first source's bucket is full again too, but its ticket is still held, so only the
    // second can make room.
    EXPECT_TRUE(a.Admit("192.0.2.3", t0 + 2s)) << "the second one's bucket refilled: forgotten";
    EXPECT_FALSE(a.Admit("192.0.2.4", t0 + 2s)) << "the first is busy, the third just came";
}
