#include "httpx/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

using namespace oxa::httpx;

TEST(Workers, EveryTaskRunsAtOnceAndIdleThreadsEnd) {
    constexpr int kTasks = 8;
    Workers w(std::chrono::milliseconds(20));
    std::latch all(kTasks);
    std::atomic<int> done{0};
    // Each task waits for all the others: only a thread per task lets them finish.
    for (int i = 0; i < kTasks; ++i)
        w.Go([&] {
            all.arrive_and_wait();
            ++done;
        });
    while (done.load() != kTasks)
        std::this_thread::yield();
    while (w.Threads() != 0)
        std::this_thread::yield(); // each ends after its linger
    // ...and new tasks get new threads.
    std::latch again(2);
    w.Go([&] { again.arrive_and_wait(); });
    w.Go([&] { again.arrive_and_wait(); });
    again.wait();
}
