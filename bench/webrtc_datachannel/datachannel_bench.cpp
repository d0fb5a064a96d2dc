// Data-channel throughput between two processes on loopback (1200-byte messages on an
// unordered channel without retransmission, the shape of the VPN's traffic) against raw
// UDP datagrams of the same size between two processes, as messages per second, MB/s and
// their ratio (the goal is at least 0.5). Also the time from DTLS start to an open channel
// (goal under 50 ms). Both figures are the receiver's: messages that arrived, over the
// time from the first to the last.
#include "webrtc/sctp/udp_pair.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace net = boost::asio;
using net::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 1200;
constexpr std::uint32_t kMessages = 100000;
constexpr int kRuns = 3;

struct Rate {
    double msgs = 0, mbps = 0;
    double cpuUs = 0; // both processes' CPU time per message that arrived, microseconds
    std::uint64_t received = 0;
};

// The sender blasts; the receiver counts until the line has been quiet for 200 ms.
Rate rawUdp() {
    net::io_context io;
    udp::socket a(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    udp::socket b(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    b.set_option(udp::socket::receive_buffer_size(4 << 20));
    a.connect(b.local_endpoint());
    b.connect(a.local_endpoint());
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto cpu = oxa::webrtc::test::CpuSeconds();
        std::vector<std::uint8_t> buf(65536);
        std::uint64_t got = 0;
        Clock::time_point first{}, last{};
        pollfd p{b.native_handle(), POLLIN, 0};
        while (poll(&p, 1, got ? 200 : 5000) > 0) {
            if (recv(b.native_handle(), buf.data(), buf.size(), 0) <= 0)
                break;
            last = Clock::now();
            if (!got++)
                first = last;
        }
        double secs = std::chrono::duration<double>(last - first).count();
        Rate r{got / secs, got * kSize / secs / 1e6, (oxa::webrtc::test::CpuSeconds() - cpu) * 1e6,
               got};
        (void)!write(fds[1], &r, sizeof r);
        _exit(0);
    }
    close(fds[1]);
    auto cpu = oxa::webrtc::test::CpuSeconds();
    std::vector<std::uint8_t> m(kSize, 1);
    for (std::uint32_t i = 0; i < kMessages * 4; ++i)
        (void)!send(a.native_handle(), m.data(), m.size(), 0);
    auto sent = oxa::webrtc::test::CpuSeconds() - cpu;
    Rate r;
    (void)!read(fds[0], &r, sizeof r);
    // The child sent its own CPU time in microseconds: a datagram's cost is a send (the
    // blast overruns the receiver, so per datagram sent) plus a receive.
    r.cpuUs = r.received ? r.cpuUs / double(r.received) + sent * 1e6 / (kMessages * 4.0) : 0;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return r;
}

int main() {
    std::vector<double> rawRates, dcRates, opens, rawCpu, dcCpu;
    for (int i = 0; i < kRuns; ++i) {
        auto raw = rawUdp();
        rawRates.push_back(raw.msgs);
        rawCpu.push_back(raw.cpuUs);
        auto res = oxa::webrtc::test::RunPair(kSize, kMessages, 0);
        if (!res || !res->second.finished || res->second.receiveSeconds <= 0) {
            std::fprintf(stderr, "data channel run failed\n");
            return 1;
        }
        dcRates.push_back(double(res->second.received) / res->second.receiveSeconds);
        opens.push_back(res->first.openMs);
        dcCpu.push_back((res->first.cpuSeconds + res->second.cpuSeconds) * 1e6 /
                        double(res->second.received));
        std::printf("run %d: raw UDP %.0f msg/s %.1f us CPU/msg, data channel %.0f msg/s %.1f us "
                    "CPU/msg (%lu of %u arrived), open %.1f ms\n",
                    i + 1, raw.msgs, raw.cpuUs, dcRates.back(), dcCpu.back(),
                    (unsigned long)res->second.received, kMessages, opens.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double raw = median(rawRates), dc = median(dcRates);
    std::printf("raw UDP, %zu-byte datagrams: %.0f msg/s, %.1f MB/s\n", kSize, raw,
                raw * kSize / 1e6);
    std::printf("data channel, %zu-byte messages: %.0f msg/s, %.1f MB/s\n", kSize, dc,
                dc * kSize / 1e6);
    std::printf("ratio data channel / raw UDP: %.2f (goal >= 0.5)\n", dc / raw);
    // Wall-clock rates move with whatever else the machine runs; CPU time per message
    // (both ends, user and system) is the steadier figure of the stack's own cost.
    double rc = median(rawCpu), dcc = median(dcCpu);
    std::printf("CPU per message: raw UDP %.1f us, data channel %.1f us, ratio %.2f\n", rc, dcc,
                rc / dcc);
    std::printf("DTLS start to open channel on loopback: %.1f ms (goal < 50 ms)\n", median(opens));
    return 0;
}
