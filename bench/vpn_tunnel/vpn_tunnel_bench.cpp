// Two oxa-vpn nodes in network namespaces joined by a veth pair (as the tunnel tests make
// them): the time from Start on both nodes to the first ping reply through the tunnel, the
// time from a restart of the called node's device (or of its process, killed) to the
// caller's first ping reply, and iperf3 TCP throughput through it, against Debian's
// wireguard-go over plain UDP between the same namespaces, printed as a ratio. Needs root, iperf3,
// wg and wireguard-go. Environment: ROUNDS starts to time (default 7), SECS seconds per iperf3 run
// (default 10), START_ONLY=1 times the starts alone, TIMELINE=1 prints each session's setup
// timeline.
#include "bench/support/proc.h"
#include "bench/support/usage.h"
#include "netns.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace oxa::e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPingLimit = 30; // seconds before a start counts as failed
constexpr int kRestarts = 3;   // restarts of a timed

int envInt(const char *name, int fallback) {
    const char *s = std::getenv(name);
    return s && std::atoi(s) > 0 ? std::atoi(s) : fallback;
}
int seconds() {
    return envInt("SECS", 10);
}
int rounds() {
    return envInt("ROUNDS", 7);
}
bool flag(const char *name) {
    const char *s = std::getenv(name);
    return s && *s && std::string_view(s) != "0";
}

// The nodes' setup timelines (logged at DEBUG when a data channel opens).
void printTimelines(const Node &n) {
    std::istringstream log(n.Log());
    for (std::string line; std::getline(log, line);)
        if (line.find("setup timeline") != std::string::npos)
            std::cout << "  " << n.name << ": " << line << "\n";
}

// Nearest-rank percentile of a non-empty sample.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// One iperf3 run as the receiver saw it, with the sender's retransmits.
struct Throughput {
    double gbps = -1;
    double bytes = 0;
    long retransmits = 0;
    double segments = 0; // bytes sent over the default MSS
};

// iperf3 from clientNs to addr (a server in serverNs).
Throughput iperf(const std::string &serverNs, const std::string &clientNs, const std::string &addr,
                 bool reverse = false) {
    Sh(fmt::format("ip netns exec {} iperf3 -s -1 -B {} >/dev/null 2>&1 &", serverNs, addr));
    // The server is up once it listens; each probe is a connection attempt, not a sleep.
    for (int i = 0; i < 100; ++i)
        if (Sh(fmt::format("ip netns exec {} ss -ltn 'sport = :5201' | grep -q 5201", serverNs)) ==
            0)
            break;
    std::string js = ShOut(fmt::format("ip netns exec {} iperf3 -c {} -t {} {} -J 2>/dev/null",
                                       clientNs, addr, seconds(), reverse ? "-R" : ""));
    boost::system::error_code ec;
    auto v = boost::json::parse(js, ec);
    Throughput t;
    if (ec || !v.is_object() || !v.as_object().contains("end"))
        return t;
    const auto &end = v.at("end");
    t.gbps = end.at("sum_received").at("bits_per_second").to_number<double>() / 1e9;
    t.bytes = end.at("sum_received").at("bytes").to_number<double>();
    const auto &sent = end.at("sum_sent").as_object();
    if (sent.contains("retransmits"))
        t.retransmits = sent.at("retransmits").to_number<long>();
    double mss = 1448;
    const auto &start = v.at("start").as_object();
    if (start.contains("tcp_mss_default"))
        mss = start.at("tcp_mss_default").to_number<double>();
    t.segments = sent.at("bytes").to_number<double>() / mss;
    return t;
}

// CPU seconds a set of processes used so far, and their resident memory now.
struct Usage {
    double cpu = 0;
    long rssKiB = 0;
};
Usage usage(const std::vector<int> &pids) {
    Usage u;
    for (int pid : pids) {
        const auto p = oxa::bench::ReadProc(pid);
        u.cpu += p.cpu;
        u.rssKiB += p.rssKiB;
    }
    return u;
}

// Both directions through one tunnel: rate, retransmits per segment sent, and the CPU the
// two tunnel processes spent per GB carried; then their memory.
void throughput(const std::string &who, const NetPair &net, const std::string &addr,
                const std::vector<int> &pids, double out[2]) {
    const char *dirs[] = {"b -> a", "a -> b"};
    for (int r = 0; r < 2; ++r) {
        const Usage before = usage(pids);
        const Throughput t = iperf(net.a, net.b, addr, r == 1);
        const Usage after = usage(pids);
        out[r] = t.gbps;
        if (t.gbps < 0) {
            std::cout << fmt::format("{:<12} {}: iperf3 failed\n", who, dirs[r]);
            continue;
        }
        std::cout << fmt::format(
            "{:<12} {}: {:6.3f} Gbit/s, {} retransmits ({:.2f} % of segments), "
            "{:.2f} CPU s/GB (both ends)\n",
            who, dirs[r], t.gbps, t.retransmits,
            t.segments > 0 ? 100.0 * double(t.retransmits) / t.segments : 0.0,
            t.bytes > 0 ? (after.cpu - before.cpu) / (t.bytes / 1e9) : 0.0);
    }
    std::string rss;
    for (int pid : pids)
        rss += fmt::format(" {:.1f} MiB", double(usage({pid}).rssKiB) / 1024);
    std::cout << fmt::format("{:<12} RSS after the runs:{}\n", who, rss);
}

// One echo every 20 ms from ns to a's tunnel address until the first reply.
bool firstReply(const std::string &ns) {
    return Sh(fmt::format(
               "ip netns exec {} ping -n -q -c 1 -i 0.02 -w {} 10.78.0.1 >/dev/null 2>&1", ns,
               kPingLimit)) == 0;
}

// The nodes' time from Start (both) to the first ping reply, per round; then throughput.
double oxaVPN(const NetPair &net, double out[2]) {
    const int port = 20000 + ::getpid() % 20000;
    auto aNode = std::make_unique<Node>(net.a, "a");
    Node b(net.b, "b");
    const std::string link = fmt::format("http://{}:{}/", net.addrA, port);
    // a's whole configuration; a fresh process given a's key is the same node to b.
    auto configureA = [&](Node &a, const std::string &key) {
        std::string keyField = key.empty() ? "" : fmt::format(R"(,"Key":"{}")", key);
        std::string e =
            a.Set("settings", "",
                  fmt::format(R"({{"Tun":"oxbva","Route":["10.78.0.1/24"]{}}})", keyField));
        if (e.empty() && flag("TIMELINE"))
            e = a.Set("log_level", "", "DEBUG");
        if (e.empty())
            e = a.Set("linker", "add", link);
        if (e.empty())
            e = a.Set("peer", "add",
                      fmt::format(R"({{"Name":"b","Pubkey":"{}","Allow":["10.78.0.2/32"]}})",
                                  b.Pubkey()));
        return e;
    };
    std::string err = configureA(*aNode, "");
    Node &a0 = *aNode;
    if (err.empty() && flag("TIMELINE"))
        err = b.Set("log_level", "", "DEBUG");
    if (err.empty())
        err = b.Set("settings", "", R"({"Tun":"oxbvb","Route":["10.78.0.2/24"]})");
    if (err.empty())
        err = b.Set("peer", "add",
                    fmt::format(R"({{"Name":"a","Pubkey":"{}","Allow":["10.78.0.1/32"],)"
                                R"("WHIP":["ws://{}:{}/"],"Auto":10}})",
                                a0.Pubkey(), net.addrA, port));
    if (!err.empty()) {
        std::cout << "oxa-vpn: configuration failed: " << err << "\n";
        return -1;
    }
    std::vector<double> starts;
    const int n = rounds();
    for (int round = 0; round < n; ++round) {
        auto t0 = Clock::now();
        if (auto e = a0.Start(3); !e.empty())
            err = e;
        auto ta = Clock::now();
        if (auto e = b.Start(2); !e.empty())
            err = e;
        auto tb = Clock::now();
        // One echo every 20 ms until the first reply.
        bool ok = err.empty() && firstReply(net.b);
        auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!ok) {
            std::cout << "oxa-vpn: no ping reply within " << kPingLimit << " s " << err << "\n"
                      << a0.Log() << b.Log();
            return -1;
        }
        auto since = [&](Clock::time_point from, Clock::time_point to) {
            return std::chrono::duration<double, std::milli>(to - from).count();
        };
        std::cout << fmt::format("oxa-vpn      start on both nodes -> first ping reply: {:7.1f} ms "
                                 "(round {}; a's start {:.1f} ms, b's {:.1f} ms, ping {:.1f} ms)\n",
                                 ms, round + 1, since(t0, ta), since(ta, tb),
                                 since(tb, Clock::now()));
        starts.push_back(ms);
        if (round + 1 < n) {
            a0.Stop(2);
            b.Stop(2);
        }
    }
    std::cout << fmt::format(
        "oxa-vpn      start -> first ping reply over {} rounds: median {:.1f} ms, "
        "p90 {:.1f} ms\n",
        starts.size(), percentile(starts, 0.5), percentile(starts, 0.9));
    if (flag("TIMELINE")) {
        printTimelines(a0);
        printTimelines(b);
    }
    if (flag("START_ONLY")) {
        out[0] = 1;
        return 1;
    }
    // a's device stops and starts again; b, which calls a, must find out and call again.
    std::vector<double> restarts;
    for (int round = 0; round < kRestarts; ++round) {
        a0.Stop(2);
        auto stopped = Clock::now();
        if (auto e = a0.Start(2); !e.empty()) {
            std::cout << "oxa-vpn: restart failed: " << e << "\n";
            return -1;
        }
        auto started = Clock::now();
        bool ok = firstReply(net.b);
        auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        if (!ok) {
            std::cout << "oxa-vpn: no ping reply within " << kPingLimit << " s of a restart\n"
                      << a0.Log() << b.Log();
            return -1;
        }
        std::cout << fmt::format("oxa-vpn      a's device restarted -> b's first ping reply: "
                                 "{:7.1f} ms after a's start returned ({:.1f} ms after its stop) "
                                 "(round {})\n",
                                 ms(Clock::now() - started), ms(Clock::now() - stopped), round + 1);
        restarts.push_back(ms(Clock::now() - started));
    }
    std::cout << fmt::format("oxa-vpn      a's restart -> b's first ping reply over {} rounds: "
                             "median {:.1f} ms\n",
                             restarts.size(), percentile(restarts, 0.5));
    // a dies without a word (kill -9) and a fresh process with a's key and configuration
    // takes its place; b still holds its dead session and must call again.
    const std::string keyA(a0.Status()["Key"].as_string());
    std::vector<double> revivals;
    for (int round = 0; round < kRestarts; ++round) {
        aNode->Kill();
        auto killed = Clock::now();
        aNode = std::make_unique<Node>(net.a, "a");
        if (auto e = configureA(*aNode, keyA); !e.empty() || !(e = aNode->Start(3)).empty()) {
            std::cout << "oxa-vpn: a fresh a failed to start: " << e << "\n";
            return -1;
        }
        auto started = Clock::now();
        bool ok = firstReply(net.b);
        auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        if (!ok) {
            std::cout << "oxa-vpn: no ping reply within " << kPingLimit << " s of a's kill\n"
                      << aNode->Log() << b.Log();
            return -1;
        }
        std::cout << fmt::format(
            "oxa-vpn      a killed, a fresh a started -> b's first ping reply: "
            "{:7.1f} ms after its start returned ({:.1f} ms after the kill) "
            "(round {})\n",
            ms(Clock::now() - started), ms(Clock::now() - killed), round + 1);
        revivals.push_back(ms(Clock::now() - started));
    }
    std::cout << fmt::format("oxa-vpn      a's kill -9 -> b's first ping reply over {} rounds: "
                             "median {:.1f} ms after the fresh a's start\n",
                             revivals.size(), percentile(revivals, 0.5));
    Node &a = *aNode;
    // Throughput is the data channel's: packets ride the WebSocket until it opens, and the
    // status shows a loopback address coding the session's state until then.
    std::string endpoint;
    for (int i = 0; i < 100; ++i) {
        auto st = b.Status();
        if (st.contains("Peer") && !st["Peer"].as_array().empty())
            endpoint = st["Peer"].as_array()[0].as_object()["Endpoint"].as_string().c_str();
        if (!endpoint.empty() && endpoint.rfind("127.0.0.1:", 0) != 0)
            break;
        Sh("sleep 0.1");
    }
    std::cout << fmt::format("oxa-vpn      b's endpoint for a: {} (iperf3 TCP, {} s each way)\n",
                             endpoint, seconds());
    throughput("oxa-vpn", net, "10.78.0.1", {a.Pid(), b.Pid()}, out);
    return out[0];
}

double wireguardGo(const NetPair &net, double out[2]) {
    const std::string ia = fmt::format("oxbga{}", ::getpid() % 10000);
    const std::string ib = fmt::format("oxbgb{}", ::getpid() % 10000);
    std::string ka = ShOut("wg genkey"), kb = ShOut("wg genkey");
    ka.pop_back();
    kb.pop_back();
    std::string pa = ShOut("echo " + ka + " | wg pubkey"),
                pb = ShOut("echo " + kb + " | wg pubkey");
    pa.pop_back();
    pb.pop_back();
    const std::string cmds[] = {
        fmt::format("ip netns exec {} wireguard-go {}", net.a, ia),
        fmt::format("ip netns exec {} wireguard-go {}", net.b, ib),
        fmt::format("ip netns exec {} wg set {} private-key <(echo {}) listen-port 51820 peer {} "
                    "allowed-ips 10.79.0.2/32 endpoint {}:51820",
                    net.a, ia, ka, pb, net.addrB),
        fmt::format("ip netns exec {} wg set {} private-key <(echo {}) listen-port 51820 peer {} "
                    "allowed-ips 10.79.0.1/32 endpoint {}:51820",
                    net.b, ib, kb, pa, net.addrA),
        fmt::format("ip -n {} addr add 10.79.0.1/24 dev {} && ip -n {} link set {} up", net.a, ia,
                    net.a, ia),
        fmt::format("ip -n {} addr add 10.79.0.2/24 dev {} && ip -n {} link set {} up", net.b, ib,
                    net.b, ib),
    };
    for (const auto &c : cmds)
        if (Sh("bash -c '" + c + "' >/dev/null 2>&1") != 0) {
            std::cout << "wireguard-go: setup failed: " << c << "\n";
            return -1;
        }
    if (!Ping(net.b, "10.79.0.1", kPingLimit)) {
        std::cout << "wireguard-go: no ping reply\n";
        return -1;
    }
    std::vector<int> pids;
    for (const auto &i : {ia, ib}) {
        const std::string pid = ShOut("pgrep -f 'wireguard-go " + i + "$' | head -1");
        if (!pid.empty())
            pids.push_back(std::stoi(pid));
    }
    throughput("wireguard-go", net, "10.79.0.1", pids, out);
    Sh("rm -f /var/run/wireguard/" + ia + ".sock /var/run/wireguard/" + ib + ".sock");
    return out[0];
}

} // namespace

int main(int argc, char **argv) {
    if (auto rc = oxa::bench::Usage(
            argc, argv,
            "Two oxa-vpn nodes in network namespaces: start to first ping reply, "
            "and iperf3 TCP\nthroughput through the tunnel against wireguard-go "
            "over UDP. Needs root, iperf3, wg and\nwireguard-go. "
            "Environment: ROUNDS starts timed (7), SECS per iperf3 run (10),\n"
            "START_ONLY=1 times the starts alone (median and p90), TIMELINE=1 prints\n"
            "each session's setup timeline."))
        return *rc;
    if (::getuid() != 0) {
        std::cerr << "needs root\n";
        return 1;
    }
    for (const char *t : {"iperf3", "wg", "wireguard-go", "ping"})
        if (Sh(fmt::format("command -v {} >/dev/null", t)) != 0) {
            std::cerr << "missing " << t << " (scripts/bootstrap installs it)\n";
            return 1;
        }
    NetPair net("oxbv", 181);
    if (!net.error.empty()) {
        std::cerr << net.error << "\n";
        return 1;
    }
    std::cout << "two namespaces joined by a veth pair, " << ::sysconf(_SC_NPROCESSORS_ONLN)
              << " CPUs\n";
    double ours[2] = {-1, -1}, theirs[2] = {-1, -1};
    oxaVPN(net, ours);
    if (flag("START_ONLY"))
        return ours[0] > 0 ? 0 : 1;
    wireguardGo(net, theirs);
    if (ours[0] <= 0 || theirs[0] <= 0 || ours[1] <= 0 || theirs[1] <= 0)
        return 1;
    std::cout << fmt::format("ratio oxa-vpn (WebRTC data channel) / wireguard-go (UDP): "
                             "b -> a {:.2f}, a -> b {:.2f}\n",
                             ours[0] / theirs[0], ours[1] / theirs[1]);
    return 0;
}
