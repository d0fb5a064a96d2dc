/*
 * Replays timed events into a watchdog and asks once, at a chosen moment, whether it considers the
 * connection stalled. Two kinds of trouble are covered: data that keeps arriving while no message
 * completes, and sends that keep being refused. Progress of the matching kind, a delivered message
 * or an accepted send, starts the span afresh.
 */
#include "webrtc/sctp/stall.h"

#include <gtest/gtest.h>

namespace oxa::webrtc::sctp {
namespace {

using namespace std::chrono_literals;
using Clock = StallWatchdog::Clock;

// Events at offsets in seconds from an arbitrary start, then a check.
struct Case {
    const char *what;
    std::vector<std::pair<int, char>>
        events; // 'd' DATA arrived, 'm' message, 'a' accepted, 'r' refused
    int checkAt;
    bool stalled;
};

TEST(StallWatchdog, FiresOnlyWhenThePeerKeepsTalkingWithoutProgress) {
    // The limit is inclusive: refusals from 1 to 11 s make exactly 10 s and count as a stall,
    // while data from 0 to 9 s does not. After the message at 6 s the span restarts at 7, only 5 s
    // before the check at 12. Silence also clears the verdict: data that stopped at 10 s is no
    // stall at 25.
    const Case cases[] = {
        {"data flowing, messages completing",
         {{0, 'd'}, {4, 'm'}, {5, 'd'}, {9, 'm'}, {10, 'd'}, {12, 'd'}},
         12,
         false},
        {"data for 10 s and nothing completes", {{0, 'd'}, {5, 'd'}, {10, 'd'}}, 11, true},
        {"data for 9 s only", {{0, 'd'}, {9, 'd'}}, 9, false},
        {"quiet since the stuck data ended", {{0, 'd'}, {10, 'd'}}, 25, false},
        {"a message resets the span", {{0, 'd'}, {6, 'm'}, {7, 'd'}, {12, 'd'}}, 12, false},
        {"sends refused for 10 s", {{0, 'a'}, {1, 'r'}, {6, 'r'}, {11, 'r'}}, 11, true},
        {"refused, then accepted", {{1, 'r'}, {6, 'r'}, {8, 'a'}, {11, 'r'}}, 11, false},
        {"an idle sender", {{0, 'r'}, {10, 'r'}}, 30, false},
        {"nothing at all", {}, 100, false},
    };
    const auto t0 = Clock::time_point(1000s);
    for (const auto &c : cases) {
        // A new watchdog for each case, so no span carries over.
        StallWatchdog w(10s);
        for (auto [at, what] : c.events) {
            auto now = t0 + std::chrono::seconds(at);
            switch (what) {
            case 'd':
                w.OnDataChunkArrived(now);
                break;
            case 'm':
                w.OnMessageDelivered(now);
                break;
            case 'a':
                w.OnSendAccepted(now);
                break;
            case 'r':
                w.OnSendRefused(now);
                break;
            }
        }
        EXPECT_EQ(w.Stalled(t0 + std::chrono::seconds(c.checkAt)), c.stalled) << c.what;
    }
}

} // namespace
} // namespace oxa::webrtc::sctp
