// Hand-over costs of the task primitives: an unbuffered channel round trip between two
// threads, a TrySend to a parked receiver, and a two-way Select.
#include "base/chan.h"
#include "base/task.h"

#include <benchmark/benchmark.h>

using namespace oxa::base;

namespace {

// One item there and one back per iteration over unbuffered channels.
void BM_UnbufferedPingPong(benchmark::State &state) {
    Chan<int> ping, pong;
    TaskGroup g;
    g.Go([&] {
        for (;;) {
            auto v = ping.Recv(Background());
            if (!v.ok() || pong.Send(Background(), *v))
                return;
        }
    });
    int i = 0;
    for (auto _ : state) {
        (void)ping.Send(Background(), i++);
        benchmark::DoNotOptimize(pong.Recv(Background()));
    }
    ping.Close();
    g.Wait();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnbufferedPingPong)->UseRealTime();

// The engine's inbound path: offer without waiting, dropped when nobody is parked.
void BM_TrySendToParkedReceiver(benchmark::State &state) {
    Chan<int> ch;
    std::atomic<long> got{0}, dropped{0};
    TaskGroup g;
    g.Go([&] {
        while (ch.Recv(Background()).ok())
            ++got;
    });
    for (auto _ : state) {
        if (!ch.TrySend(1))
            ++dropped;
    }
    ch.Close();
    g.Wait();
    state.counters["delivered"] = double(got);
    state.counters["dropped"] = double(dropped);
}
BENCHMARK(BM_TrySendToParkedReceiver)->UseRealTime();

void BM_SelectTwoBuffered(benchmark::State &state) {
    Chan<int> a(1), b(1);
    auto [ctx, cancel] = WithCancel(Background());
    std::optional<int> va, vb;
    int i = 0;
    for (auto _ : state) {
        (void)((i++ & 1) ? a : b).TrySend(i);
        benchmark::DoNotOptimize(Select(ctx, OnRecv(a, va), OnRecv(b, vb)));
    }
    cancel();
}
BENCHMARK(BM_SelectTwoBuffered);

} // namespace
