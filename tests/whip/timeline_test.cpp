#include "whip/timeline.h"

#include <gtest/gtest.h>

using namespace oxa::whip;
using namespace std::chrono_literals;
using Step = Timeline::Step;

// Steps are kept the first time they happen in a setup, shown in step order whatever order
// they came in, and a new setup starts from nothing.
TEST(Timeline, FirstMarkOfEachStepInStepOrderUntilTheNextBegin) {
    Timeline t;
    const auto t0 = std::chrono::steady_clock::now();
    t.Mark(Step::dial, t0);
    EXPECT_EQ(t.Text(), "") << "a step before any setup began";
    t.Begin(t0);
    t.Mark(Step::channel, t0 + 30ms);
    t.Mark(Step::open, t0 + 2500us);
    t.Mark(Step::dial, t0);
    t.Mark(Step::open, t0 + 9ms);
    EXPECT_EQ(t.Text(), "dial=0.0ms open=2.5ms channel=30.0ms");
    t.Begin(t0 + 1s);
    EXPECT_EQ(t.Text(), "");
    t.Mark(Step::wsIn, t0 + 1s + 4ms);
    EXPECT_EQ(t.Text(), "ws_in=4.0ms");
}
