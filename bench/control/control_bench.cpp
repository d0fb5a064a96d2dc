// Control-API round trips per second through a real oxa-vpn, on 1 and on 16 streams.
#include "frontend/backend.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace oxa::frontend;
using Clock = std::chrono::steady_clock;

namespace {

double roundTrips(Backend &b, int streams, std::chrono::milliseconds span) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + span;
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; ++i)
        ts.emplace_back([&] {
            auto c = b.Open();
            if (!c.ok()) return void(failed = true);
            while (Clock::now() < end) {
                auto r = (*c)->Do("PUT", "/set?selector=none", "x");
                if (!r.ok() || r->status != 204) return void(failed = true);
                ++done;
            }
        });
    auto start = Clock::now();
    for (auto &t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) std::fprintf(stderr, "control bench: a request failed\n");
    return double(done) / secs;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        std::printf("usage: %s\nPrints control-API round trips per second through a real "
                    "oxa-vpn ($OXA_VPN or next to this program).\n",
                    argv[0]);
        return 0;
    }
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto b = Backend::Spawn(DefaultBackendPath(), {}, devnull);
    if (!b.ok()) {
        std::fprintf(stderr, "%s\n", b.err().Text().c_str());
        return 1;
    }
    roundTrips(**b, 1, std::chrono::milliseconds(200)); // warm-up
    double one = roundTrips(**b, 1, std::chrono::seconds(2));
    double sixteen = roundTrips(**b, 16, std::chrono::seconds(2));
    std::printf("control round trips/s: 1 stream %.0f, 16 streams %.0f (ratio %.2f)\n", one,
                sixteen, sixteen / one);
    return 0;
}
