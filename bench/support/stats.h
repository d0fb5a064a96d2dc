#pragma once
// What every benchmark reports over its runs: the median and a high percentile, and the
// CPU time spent, which moves less with the machine's other load than wall-clock rates.
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace oxa::bench {

// The value at fraction p (0..1) of the sorted runs; v must not be empty.
inline double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    auto i = std::min(v.size() - 1, std::size_t(double(v.size()) * p));
    return v[i];
}

inline double Median(std::vector<double> v) {
    return Percentile(std::move(v), 0.5);
}

// User and system time of `who` (RUSAGE_SELF, RUSAGE_THREAD) so far, in seconds.
inline double CpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    auto s = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

} // namespace oxa::bench
