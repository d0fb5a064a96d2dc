/*
 * Checks a status word made of four-bit groups, signalling lowest, then peer connection, then data
 * channel, where an update replaces its own group and keeps the others.
 */
#include "whip/status.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace oxa::whip;

TEST(Status, GroupsAndPlaceholderPort) {
    EXPECT_EQ(Status().Port(), 1) << "a new session shows 127.0.0.1:1";
    std::atomic<std::uint32_t> w{0x024};
    struct Step {
        Status value;
        std::uint16_t word;
    } steps[] = {{StatusDCOpen, 0x224}, {StatusSignalClosed, 0x228}, {StatusPCClosed, 0x248}};
    for (const Step &s : steps) {
        SetStatus(w, s.value);
        EXPECT_EQ(w.load(), s.word);
    }
    // The port is the word plus one, 0x248 = 584 giving 585, so an all-zero word still shows port
    // 1.
    EXPECT_EQ(Status(0x248).Port(), 585);
    // Bits 12-15 never survive an update.
    EXPECT_EQ(WithStatus(0xF001, StatusPCNew), 0x011u);
}

TEST(Status, ConcurrentUpdatesOfDifferentGroupsAllRemain) {
    std::atomic<std::uint32_t> w{0};
    const Status groups[3][2] = {{StatusSignalStarted, StatusSignalOpen},
                                 {StatusPCNew, StatusPCConnected},
                                 {StatusDCPending, StatusDCOpen}};
    std::vector<std::thread> ts;
    for (const auto &g : groups)
        ts.emplace_back([&w, &g] {
            // The last i is 19999, odd, so each thread finishes on its group's second value.
            for (int i = 0; i < 20000; ++i)
                SetStatus(w, g[i % 2]);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(w.load(), 0x224u);
}
