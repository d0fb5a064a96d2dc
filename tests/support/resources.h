#pragma once
// What a test counts to show that nothing leaked: this process's threads and open
// descriptors.
#include <dirent.h>

#include <cstddef>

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

} // namespace oxa::testing
