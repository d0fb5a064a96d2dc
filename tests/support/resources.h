#pragma once
// What a test counts to show that nothing leaked: this process's threads and open
// descriptors.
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

// A thread or descriptor may still be on its way out when the close that ended it has
// returned, and nothing announces its end: waits, within a bound, for both counts to come
// back to what they were. A leak keeps them above for good.
inline bool ReturnsTo(std::size_t fds, std::size_t threads,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (OpenDescriptors() > fds || Threads() > threads) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace oxa::testing
