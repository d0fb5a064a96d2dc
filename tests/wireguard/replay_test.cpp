#include "wireguard/replay.h"

#include <gtest/gtest.h>

using namespace oxa::wireguard;

// One window fed a sequence of counters; each step states whether it is accepted.
TEST(ReplayWindow, Table) {
    constexpr std::uint64_t W = ReplayWindow::kWindowSize;
    struct Step {
        std::uint64_t counter;
        bool accepted;
    };
    const Step steps[] = {
        {0, true},
        {0, false}, // replay of the first
        {1, true},
        {3, true},
        {2, true}, // out of order within the window
        {3, false},
        {2, false},
        {W + 5, true}, // jump: 5 is now exactly at the edge
        {5, true},
        {4, false}, // 4 fell out (W+1 behind), never seen
        {W + 5, false},
        {10 * W, true},
        {9 * W - 1, false}, // everything older is gone
        {9 * W, true},      // the new edge
        {10 * W - 1, true},
        {10 * W + 64 * 200, true},     // jump past the whole ring
        {10 * W + 64 * 200 - W, true}, // the far edge is clear again
        {10 * W + 64 * 200 - W - 1, false},
        {kRejectAfterMessages - 1, true},
        {kRejectAfterMessages, false}, // the limit itself
        {~0ull, false},
    };
    ReplayWindow w;
    for (const auto &s : steps)
        EXPECT_EQ(w.Accept(s.counter), s.accepted) << s.counter;
    w.Reset();
    EXPECT_TRUE(w.Accept(0));
}

TEST(ReplayWindow, EveryCounterOnceUnderReordering) {
    // Counters delivered in blocks of 100, each block reversed: all accepted once.
    ReplayWindow w;
    for (std::uint64_t base = 0; base < 20000; base += 100)
        for (std::uint64_t i = 100; i-- > 0;)
            ASSERT_TRUE(w.Accept(base + i)) << base + i;
    for (std::uint64_t c = 20000 - ReplayWindow::kWindowSize; c < 20000; ++c)
        ASSERT_FALSE(w.Accept(c)) << c;
}
