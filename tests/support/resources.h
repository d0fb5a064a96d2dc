#pragma once
// What a test counts to show that nothing leaked (this process's threads and open
// descriptors), and the wait for asynchronous teardown to bring them back.
#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace oxa::testing {

inline std::size_t CountEntries(const char *dir) {
    std::size_t n = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}
inline std::size_t OpenDescriptors() {
    return CountEntries("/proc/self/fd");
}
inline std::size_t Threads() {
    return CountEntries("/proc/self/task");
}

// Polls a condition that tasks on other threads make true, when nothing announces it (a
// thread's or socket's end, a table emptied by teardown); false when it stays false for
// `limit`.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A thread or descriptor may still be on its way out when the close that ended it has
// returned: waits, within a bound, for both counts to come back to what they were. A leak
// keeps them above for good.
inline bool ReturnsTo(std::size_t fds, std::size_t threads,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Eventually([&] { return OpenDescriptors() <= fds && Threads() <= threads; }, limit);
}

} // namespace oxa::testing
