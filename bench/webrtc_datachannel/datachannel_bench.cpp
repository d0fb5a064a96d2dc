// The data-channel layers alone (DTLS, SCTP, channels, without ICE) between two processes
// on loopback over the tests' plain UDP transport, which sends and reads one datagram per
// system call: 1200-byte messages on an unordered channel without retransmission, the
// shape of the VPN's traffic, against raw UDP datagrams of the same size between two
// processes, as messages per second, MB/s and their ratio. The stack as the VPN runs it
// (its shared socket batches and coalesces datagrams) is bench_webrtc_peer_connection,
// which holds the goal of at least 0.5. Also the time from DTLS start to an open channel
// (goal under 50 ms). Both figures are the receiver's: messages that arrived, over the
// time from the first to the last.
#include "bench/support/raw_udp.h"
#include "bench/support/stats.h"
#include "bench/support/usage.h"
#include "webrtc/sctp/udp_pair.h"

#include <cstdio>
#include <vector>

using oxa::bench::Median;

constexpr std::size_t kSize = 1200;
constexpr std::uint32_t kMessages = 100000;
constexpr int kRuns = 3;

int main(int argc, char **argv) {
    if (auto rc = oxa::bench::Usage(
            argc, argv,
            "The data-channel layers alone (DTLS, SCTP, channels) between two processes over a "
            "plain\nUDP transport against raw UDP, and DTLS start to an open channel."))
        return *rc;
    std::vector<double> rawRates, dcRates, opens, rawCpu, dcCpu;
    for (int i = 0; i < kRuns; ++i) {
        // Four times the messages: the blast overruns the receiver, which counts what lands.
        auto raw = oxa::bench::RawUdpBetweenProcesses(kSize, kMessages * 4);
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
    double raw = Median(rawRates), dc = Median(dcRates);
    std::printf("raw UDP, %zu-byte datagrams: %.0f msg/s, %.1f MB/s\n", kSize, raw,
                raw * kSize / 1e6);
    std::printf("data channel, %zu-byte messages: %.0f msg/s, %.1f MB/s\n", kSize, dc,
                dc * kSize / 1e6);
    std::printf("ratio data channel / raw UDP: %.2f (layers alone, over the tests' transport)\n",
                dc / raw);
    // Wall-clock rates move with whatever else the machine runs; CPU time per message
    // (both ends, user and system) is the steadier figure of the stack's own cost.
    double rc = Median(rawCpu), dcc = Median(dcCpu);
    std::printf("CPU per message: raw UDP %.1f us, data channel %.1f us, ratio %.2f\n", rc, dcc,
                rc / dcc);
    std::printf("DTLS start to open channel on loopback: %.1f ms (goal < 50 ms)\n", Median(opens));
    return 0;
}
