// The control API through a real oxa-vpn: round trips per second on 1 and on 16 streams,
// resident memory after rounds of large bodies, and memory and threads per idle stream.
#include "frontend/backend.h"
#include "yamux/yamux.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace oxa::frontend;
using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/<pid>/status ("VmRSS" in kB, "Threads").
long statusField(pid_t pid, const std::string &name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    // Matches the name with its colon at the start of the line. For "VmRSS:    2048 kB" the
    // conversion skips the blanks and stops at the unit, giving 2048. The result is -1 when the
    // process is gone or the field is missing.
    for (std::string line; std::getline(f, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::stol(line.substr(name.size() + 1));
    return -1;
}
double rssMiB(pid_t pid) {
    return double(statusField(pid, "VmRSS")) / 1024;
}
long threads(pid_t pid) {
    return statusField(pid, "Threads");
}

// CPU time the process has used (user and system), in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may itself hold blanks or parentheses, so the split
    // starts from the last closing one; skipping two characters leaves field 3, the state, in
    // front.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2)); // after the command name
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14)
            ticks += std::stod(field); // utime, stime
    // The kernel counts in clock ticks: at 100 ticks per second, 150 of user and 50 of system time
    // make 2 s.
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

struct Rate {
    double perSecond;
    double cpuMicros; // the back end's CPU time per round trip
};

// Runs one thread per stream, each sending its next request only after the previous reply, so
// `streams` is also the number of requests outstanding at most.
Rate roundTrips(Backend &b, int streams, std::chrono::milliseconds span) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    // One deadline shared by the threads; the time spent opening a stream comes out of it.
    const auto end = Clock::now() + span;
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; ++i)
        ts.emplace_back([&] {
            auto c = b.Open();
            if (!c.ok())
                return void(failed = true);
            while (Clock::now() < end) {
                // Any status but 204 counts as a failure and ends this thread, while the others
                // carry on to the deadline.
                auto r = (*c)->Do("PUT", "/set?selector=none", "x");
                if (!r.ok() || r->status != 204)
                    return void(failed = true);
                ++done;
            }
        });
    const auto start = Clock::now();
    const double cpu0 = cpuSeconds(b.Pid());
    for (auto &t : ts)
        t.join();
    // The time measured, not `span`, because a request begun just before the deadline still
    // finishes and is counted.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpuSeconds(b.Pid()) - cpu0;
    if (failed)
        std::fprintf(stderr, "control bench: a request failed\n");
    // With 1.5 s of CPU time over 20000 round trips, the second figure is 75 microseconds.
    return {double(done) / secs, cpu * 1e6 / double(done)};
}

// Rounds of concurrent large bodies, each on a stream of its own.
void largeBodies(Backend &b) {
    constexpr int kConcurrent = 16, kRounds = 6;
    // 16 MiB, shared by the threads of a round, so up to 256 MiB of bodies are on their way to the
    // back end at once.
    const std::string body(16u << 20, 'x');
    // A small request first, so that the "before" reading is of a process that has already served
    // one.
    b.Do("PUT", "/set?selector=none", "x");
    std::printf("RSS with large bodies (%d at once, %zu MiB each): before %.0f MiB", kConcurrent,
                body.size() >> 20, rssMiB(b.Pid()));
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> ts;
        std::atomic<bool> failed{false};
        for (int i = 0; i < kConcurrent; ++i)
            ts.emplace_back([&] {
                auto r = b.Do("PUT", "/set?selector=none", body);
                if (!r.ok() || r->status != 204)
                    failed = true;
            });
        for (auto &t : ts)
            t.join();
        if (failed)
            std::fprintf(stderr, "control bench: a large body failed\n");
        // Every stream of the round has been closed by the back end too.
        while (b.Session()->NumStreams() != 0)
            std::this_thread::yield();
        std::printf(", %.0f", rssMiB(b.Pid()));
        // The rounds extend a single line, which a line-buffered terminal would otherwise hold
        // back until the end.
        std::fflush(stdout);
    }
    std::printf(" MiB after each round\n");
}

// Streams left open after one request each, as a client's connection pool leaves them.
void idleStreams(Backend &b) {
    constexpr int kStreams = 10000, kThreadsAt = 1000;
    const pid_t pid = b.Pid();
    b.Do("PUT", "/set?selector=none", "x"); // the process is up and has served once
    const double rss0 = rssMiB(pid);
    const long threads0 = threads(pid);
    long threadsAt = 0;
    // Owns the connections: each stream stays open for as long as its entry lives here.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < kStreams; ++i) {
        auto c = b.Open();
        if (!c.ok() || !(*c)->Do("PUT", "/set?selector=none", "x").ok()) {
            std::fprintf(stderr, "control bench: idle stream %d failed\n", i);
            return;
        }
        idle.push_back(std::move(c).value());
        // A reading at 1000 streams, to set beside the one at 10000: it shows whether the thread
        // count follows the number of streams.
        if (i + 1 == kThreadsAt)
            threadsAt = threads(pid);
    }
    const double rss1 = rssMiB(pid);
    // Growth is spread over the streams: 100 MiB more for 10000 streams is about 10486 bytes each.
    std::printf("idle streams: %d streams take %.1f MiB (%.0f bytes each); threads %ld at the "
                "start, %ld with %d idle streams, %ld with %d\n",
                kStreams, rss1 - rss0, (rss1 - rss0) * 1048576 / kStreams, threads0, threadsAt,
                kThreadsAt, threads(pid), kStreams);
    // Destroying the connections closes their streams; the session has to count none before memory
    // is read again.
    idle.clear();
    while (b.Session()->NumStreams() != 0)
        std::this_thread::yield();
    std::printf("idle streams closed: RSS %.1f MiB (%.1f MiB at the start)\n", rssMiB(pid), rss0);
}

} // namespace

int main(int argc, char **argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    // An unknown word, `--help` included, prints the usage and exits with 0.
    if (!only.empty() && only != "trips" && only != "bodies" && only != "idle") {
        std::printf("usage: %s [trips|bodies|idle]\nPrints control-API round trips per second, "
                    "RSS after large bodies and RSS per idle stream (or the one named), through "
                    "a real oxa-vpn ($OXA_VPN or next to this program).\n",
                    argv[0]);
        return 0;
    }
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Ends the program when the back end cannot be started, so the callers may use the result
    // unchecked.
    auto spawn = [&] {
        auto b = Backend::Spawn(DefaultBackendPath(), {}, devnull);
        if (!b.ok()) {
            std::fprintf(stderr, "%s\n", b.err().Text().c_str());
            std::exit(1);
        }
        return std::move(b).value();
    };
    // Each part gets a back end of its own, so memory left over from one does not show in the
    // readings of the next.
    if (only.empty() || only == "trips") {
        auto b = spawn();
        roundTrips(*b, 1, std::chrono::milliseconds(200)); // warm-up
        Rate one = roundTrips(*b, 1, std::chrono::seconds(2));
        Rate sixteen = roundTrips(*b, 16, std::chrono::seconds(2));
        std::printf("control round trips/s: 1 stream %.0f, 16 streams %.0f (ratio %.2f); back "
                    "end CPU per round trip %.0f us and %.0f us\n",
                    one.perSecond, sixteen.perSecond, sixteen.perSecond / one.perSecond,
                    one.cpuMicros, sixteen.cpuMicros);
        std::fflush(stdout);
    }
    // The temporary lives until the end of the full expression, which keeps the back end running
    // throughout the call.
    if (only.empty() || only == "bodies")
        largeBodies(*spawn());
    if (only.empty() || only == "idle")
        idleStreams(*spawn());
    return 0;
}
