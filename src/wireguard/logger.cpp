/*
 * Builds a Logger whose two callbacks print timestamped lines to stderr, sharing one mutex and
 * prefix so that debug and error lines cannot interleave.
 */
#include "wireguard/logger.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace oxa::wireguard {

Logger NewStderrLogger(std::string prefix, bool verbose) {
    struct Sink {
        std::mutex mu; // keeps lines whole
        std::string prefix;
        void write(const char *level, const std::string &m) {
            std::time_t t = std::time(nullptr);
            std::tm tm;
            localtime_r(&t, &tm);
            char ts[32];
            std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
            std::lock_guard lk(mu);
            std::fprintf(stderr, "%s: %s %s: %s\n", level, ts, prefix.c_str(), m.c_str());
        }
    };
    // The mutex makes Sink uncopyable while std::function needs copyable callables, so both
    // lambdas hold a shared_ptr that keeps the sink alive.
    auto sink = std::make_shared<Sink>();
    sink->prefix = std::move(prefix);
    Logger l;
    if (verbose)
        l.verbose = [sink](const std::string &m) { sink->write("DEBUG", m); };
    l.error = [sink](const std::string &m) { sink->write("ERROR", m); };
    return l;
}

} // namespace oxa::wireguard
