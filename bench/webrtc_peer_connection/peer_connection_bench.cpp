// Two of the stack's peer connections on loopback, each stack on its own thread: the time
// from CreateOffer to an open channel on both sides (goal under 50 ms), and 1200-byte
// messages on the tunnel's channel (unordered, no retransmission) against raw UDP
// datagrams of the same size between two sockets, as messages per second, MB/s and their
// ratio (goal at least 0.5). Rates are the receiver's: what arrived, from first to last.
#include "pair.h"

#include <boost/asio/ip/udp.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace oxa::webrtc;
using namespace oxa::webrtc::test;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
using net::ip::udp;

constexpr std::size_t kSize = 1200;
constexpr std::uint32_t kMessages = 100000;
constexpr int kRuns = 5;
constexpr std::uint64_t kWindow = 256; // messages in flight

struct Rate {
    double msgs = 0;
    std::uint64_t received = 0;
    // User and system time per message, microseconds: the wall-clock rate moves with what
    // else the machine runs, this is the steadier figure of what a message costs.
    double cpuUs = 0;
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Cpu(int who) {
    rusage u{};
    getrusage(who, &u);
    return Seconds(
        std::chrono::seconds(u.ru_utime.tv_sec) + std::chrono::microseconds(u.ru_utime.tv_usec) +
        std::chrono::seconds(u.ru_stime.tv_sec) + std::chrono::microseconds(u.ru_stime.tv_usec));
}

// The sender blasts; the receiver counts until the line has been quiet for 200 ms.
Rate RawUdp() {
    net::io_context io;
    udp::socket a(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    udp::socket b(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    b.set_option(udp::socket::receive_buffer_size(4 << 20));
    a.connect(b.local_endpoint());
    Rate r;
    double rxCpu = 0;
    std::thread rx([&] {
        auto cpu = Cpu(RUSAGE_THREAD);
        std::vector<std::uint8_t> buf(65536);
        Clock::time_point first{}, last{};
        pollfd p{b.native_handle(), POLLIN, 0};
        while (poll(&p, 1, r.received ? 200 : 5000) > 0) {
            if (recv(b.native_handle(), buf.data(), buf.size(), 0) <= 0)
                break;
            last = Clock::now();
            if (!r.received++)
                first = last;
        }
        r.msgs = r.received > 1 ? (r.received - 1) / Seconds(last - first) : 0;
        rxCpu = Cpu(RUSAGE_THREAD) - cpu;
    });
    auto cpu = Cpu(RUSAGE_THREAD);
    std::vector<std::uint8_t> m(kSize, 7);
    for (std::uint32_t i = 0; i < kMessages; i++)
        (void)::send(a.native_handle(), m.data(), m.size(), 0);
    auto txCpu = Cpu(RUSAGE_THREAD) - cpu;
    rx.join();
    // A datagram costs a send (per datagram sent: the blast may overrun the receiver) and
    // a receive.
    if (r.received)
        r.cpuUs = (txCpu / kMessages + rxCpu / double(r.received)) * 1e6;
    return r;
}

struct Run {
    double openMs = 0;
    int stalls = 0; // times the window waited out a lost message
    Rate rate;
};

Run Channel() {
    Run out;
    Pair p;
    auto t0 = Clock::now();
    auto ch = p.a.pc->CreateDataChannel("oxa-vpn", TunnelInit()).value();
    p.Watch(p.a, ch);
    p.Negotiate();
    if (!p.Wait([&] { return p.a.opens == 1 && p.b.opens == 1; }))
        return out;
    out.openMs = Seconds(Clock::now() - t0) * 1e3;
    auto theirs = p.Locked([&] { return p.b.remote.at(0); });
    std::atomic<std::uint64_t> got{0};
    Clock::time_point first{}, last{};
    // The sender sleeps while its window is full, so the process's CPU time is the stack's.
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> waiting{false};
    theirs->OnMessage([&](Message) {
        last = Clock::now();
        if (!got.fetch_add(1))
            first = last;
        if (waiting.load()) {
            std::lock_guard lock(mu);
            cv.notify_one();
        }
    });
    auto cpu = Cpu(RUSAGE_SELF);
    // A window of messages in flight, as a flow-controlled sender inside the tunnel would
    // keep: blasting only measures how fast the bounded send buffer drops. A message the
    // channel lost (no retransmission) is given up on after 50 ms.
    std::vector<std::uint8_t> m(kSize, 7);
    std::uint64_t given = 0;
    for (std::uint32_t i = 0; i < kMessages;) {
        auto giveUp = Clock::now() + std::chrono::milliseconds(50);
        std::unique_lock lock(mu);
        waiting = true;
        // The short wait covers a notice sent just before `waiting` was seen.
        while (i - got.load() - given > kWindow) {
            if (Clock::now() > giveUp) {
                given = i - got.load();
                out.stalls++;
                break;
            }
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        waiting = false;
        lock.unlock();
        if (ch->Send(m))
            std::this_thread::yield(); // refused: the stack's thread is behind
        else
            i++;
    }
    // Counted until nothing has arrived for 200 ms.
    for (std::uint64_t seen = ~0ull; seen != got.load();) {
        seen = got.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    theirs->OnMessage(nullptr); // waits, so first and last are settled
    out.rate.received = got.load();
    if (out.rate.received)
        out.rate.cpuUs = (Cpu(RUSAGE_SELF) - cpu) * 1e6 / double(out.rate.received);
    out.rate.msgs = out.rate.received > 1 ? (out.rate.received - 1) / Seconds(last - first) : 0;
    return out;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main() {
    std::vector<double> raw, dc, open, rawCpu, dcCpu;
    for (int i = 0; i < kRuns; i++) {
        auto r = RawUdp();
        auto c = Channel();
        raw.push_back(r.msgs);
        dc.push_back(c.rate.msgs);
        open.push_back(c.openMs);
        rawCpu.push_back(r.cpuUs);
        dcCpu.push_back(c.rate.cpuUs);
        std::printf("run %d: raw UDP %.0f msg/s %.1f us CPU/msg (%lu of %u), data channel %.0f "
                    "msg/s %.1f us CPU/msg (%lu of %u, %d stalls), offer to open %.1f ms\n",
                    i + 1, r.msgs, r.cpuUs, (unsigned long)r.received, kMessages, c.rate.msgs,
                    c.rate.cpuUs, (unsigned long)c.rate.received, kMessages, c.stalls, c.openMs);
    }
    double r = Median(raw), d = Median(dc);
    std::printf("raw UDP, %zu-byte datagrams: %.0f msg/s, %.1f MB/s\n", kSize, r, r * kSize / 1e6);
    std::printf("data channel, %zu-byte unordered messages: %.0f msg/s, %.1f MB/s\n", kSize, d,
                d * kSize / 1e6);
    std::printf("ratio data channel / raw UDP: %.2f (goal >= 0.5)\n", d / r);
    double rc = Median(rawCpu), dcc = Median(dcCpu);
    std::printf("CPU per message: raw UDP %.1f us, data channel %.1f us, ratio %.2f\n", rc, dcc,
                rc / dcc);
    std::printf("offer to open channel: %.1f ms median (goal < 50 ms)\n", Median(open));
}
