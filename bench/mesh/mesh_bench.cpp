// A hub and PEERS spokes (default 50), each its own oxa-vpn process in a namespace of its
// own with a virtual TUN; every spoke calls the hub over a point-to-point veth. Prints the
// time until the hub has completed a handshake with every spoke, how many calls the hub
// refused as "wg device is not up", the hub's threads, descriptors and RSS (no peer, all
// configured and idle, all connected), and the time until all are back after: a kill -9 of
// the hub and a fresh process with its configuration, and CYCLES (default 20) stop/start
// cycles of its device (CYCLES=0: none), with its threads, descriptors and RSS after them. A
// cycle, and the kill, start kCycleGap after the spokes last connected: a peer sends at most
// one handshake initiation per 5 s (WireGuard's rekey timeout), so a hub killed or cycled
// right after they connected would time that rule, not the recovery. Exits 1 when a phase does not
// complete within its limit. Needs root. DEBUG=1: the nodes log at DEBUG, and a slow cycle shows
// what kept its last spokes. HUB_PORT: the hub's UDP port, kept by the fresh hub after the kill.
#include "bench/support/proc.h"
#include "bench/support/usage.h"
#include "netns.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace oxa::e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPhaseLimit = 60; // seconds for all spokes to be connected
constexpr auto kCycleGap = std::chrono::seconds(6);

int envInt(const char *name, int fallback) {
    const char *s = std::getenv(name);
    return s && std::atoi(s) > 0 ? std::atoi(s) : fallback;
}

using Proc = oxa::bench::ProcUsage;
std::string show(const Proc &p) {
    return fmt::format("{} threads, {} descriptors, RSS {:.1f} MiB", p.threads, p.fds,
                       p.rssKiB / 1024.0);
}

// Namespaces <prefix>h-<pid> (the hub) and <prefix>s<i>-<pid>, spoke i on 10.<x>.<y>.2/30
// facing the hub's 10.<x>.<y>.1/30.
struct Mesh {
    std::string hub;
    std::vector<std::string> spokes, hubAddrs;
    std::string error;
    explicit Mesh(int n) {
        const int id = ::getpid();
        hub = fmt::format("oxmh-{}", id);
        if (Sh("ip netns add " + hub + " && ip -n " + hub + " link set lo up") != 0) {
            error = "ip netns add failed (needs root)";
            return;
        }
        for (int i = 0; i < n; ++i) {
            const std::string ns = fmt::format("oxms{}-{}", i, id);
            const std::string h = fmt::format("10.{}.{}.1", 90 + i / 64, (i % 64) * 4);
            const std::string s = fmt::format("10.{}.{}.2", 90 + i / 64, (i % 64) * 4);
            const std::string vh = fmt::format("oxm{}h{}", i, id % 10000),
                              vs = fmt::format("oxm{}s{}", i, id % 10000);
            if (Sh(fmt::format("ip netns add {0} && ip -n {0} link set lo up && "
                               "ip link add {1} netns {2} type veth peer name {3} netns {0} && "
                               "ip -n {2} addr add {4}/30 dev {1} && ip -n {2} link set {1} up && "
                               "ip -n {0} addr add {5}/30 dev {3} && ip -n {0} link set {3} up",
                               ns, vh, hub, vs, h, s)) != 0) {
                error = "making spoke namespace " + ns + " failed";
                return;
            }
            spokes.push_back(ns);
            hubAddrs.push_back(h);
        }
    }
    ~Mesh() {
        for (const auto &ns : spokes)
            Sh(fmt::format("ip netns pids {0} | xargs -r kill -9; ip netns del {0}", ns));
        Sh(fmt::format("ip netns pids {0} | xargs -r kill -9; ip netns del {0}", hub));
    }
};

// Spokes the hub's status shows with a completed handshake.
int connected(Node &hub) {
    int n = 0;
    auto st = hub.Status();
    if (st.contains("Peer"))
        for (const auto &p : st["Peer"].as_array())
            n += p.as_object().contains("LastHandshakeTime") &&
                 p.as_object().at("LastHandshakeTime").is_string();
    return n;
}

// Seconds until the hub shows all n connected, or -1 after the limit.
double untilAll(Node &hub, int n, Clock::time_point from) {
    while (Clock::now() - from < std::chrono::seconds(kPhaseLimit)) {
        if (connected(hub) == n)
            return std::chrono::duration<double>(Clock::now() - from).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    if (auto code = oxa::bench::Usage(
            argc, argv,
            "A hub and PEERS (50) spokes, each an oxa-vpn in a namespace: time to all "
            "connected, the hub's threads, descriptors and RSS, and recovery after a kill -9 "
            "and CYCLES (20) device restarts. Needs root."))
        return *code;
    const int n = envInt("PEERS", 50);
    const int cycles = std::getenv("CYCLES") ? std::atoi(std::getenv("CYCLES")) : 20; // 0: none
    Mesh mesh(n);
    if (!mesh.error.empty()) {
        std::cout << mesh.error << "\n";
        return 1;
    }
    const int port = 20000 + ::getpid() % 20000;
    auto hub = std::make_unique<Node>(mesh.hub, "hub");
    std::vector<std::unique_ptr<Node>> spokes;
    for (int i = 0; i < n; ++i)
        spokes.push_back(std::make_unique<Node>(mesh.spokes[i], fmt::format("s{}", i)));
    const Proc bare = oxa::bench::ReadProc(hub->Pid());
    std::string peers;
    // HUB_PORT: the hub's UDP port, kept by the fresh hub after the kill, as a hub behind a
    // port forward would; without it each hub process picks its own.
    const int hubPort = envInt("HUB_PORT", 0);
    auto configureHub = [&](Node &h, const std::string &key) {
        std::string e =
            h.Set("settings", "",
                  fmt::format(R"({{"VTun":true,"Route":["10.200.0.1/16"],"Port":{}{}}})", hubPort,
                              key.empty() ? "" : fmt::format(R"(,"Key":"{}")", key)));
        if (e.empty())
            e = h.Set("linker", "add", fmt::format("http://0.0.0.0:{}/", port));
        for (int i = 0; e.empty() && i < n; ++i)
            e = h.Set("peer", "add",
                      fmt::format(R"({{"Name":"s{}","Pubkey":"{}","Allow":["10.200.{}.{}/32"]}})",
                                  i, spokes[i]->Pubkey(), 1 + i / 200, 1 + i % 200));
        return e;
    };
    std::string err = configureHub(*hub, "");
    if (std::getenv("DEBUG")) {
        (void)hub->Set("log_level", "", "DEBUG");
        for (auto &s : spokes)
            (void)s->Set("log_level", "", "DEBUG");
    }
    for (int i = 0; err.empty() && i < n; ++i) {
        Node &s = *spokes[i];
        err = s.Set("settings", "",
                    fmt::format(R"({{"VTun":true,"Route":["10.200.{}.{}/16"]}})", 1 + i / 200,
                                1 + i % 200));
        if (err.empty())
            err = s.Set("peer", "add",
                        fmt::format(R"({{"Name":"hub","Pubkey":"{}","Allow":["10.200.0.1/32"],)"
                                    R"("WHIP":["ws://{}:{}/"],"Auto":10}})",
                                    hub->Pubkey(), mesh.hubAddrs[i], port));
    }
    if (err.empty())
        err = hub->Start(3);
    if (!err.empty()) {
        std::cout << "configuration failed: " << err << "\n";
        return 1;
    }
    const Proc idle = oxa::bench::ReadProc(hub->Pid());
    std::cout << fmt::format("hub with no peer: {}\n", show(bare));
    std::cout << fmt::format("hub with {} configured peers, none connected: {}\n", n, show(idle));

    // Every spoke starts at once.
    const auto t0 = Clock::now();
    std::vector<std::thread> starting;
    for (auto &s : spokes)
        starting.emplace_back([&s] { (void)s->Start(2); });
    for (auto &t : starting)
        t.join();
    const double all = untilAll(*hub, n, t0);
    int refused = 0;
    for (auto &s : spokes)
        refused += s->Log().find("wg device is not up") != std::string::npos;
    const Proc up = oxa::bench::ReadProc(hub->Pid());
    std::cout << fmt::format("all {} spokes started at once -> hub connected to all: {}\n", n,
                             all < 0
                                 ? fmt::format("only {} within {} s", connected(*hub), kPhaseLimit)
                                 : fmt::format("{:.2f} s", all));
    std::cout << fmt::format("spokes refused as \"wg device is not up\" at least once: {}\n",
                             refused);
    std::cout << fmt::format("hub with {} connected: {} ({:.0f} KiB RSS per connected peer)\n", n,
                             show(up), double(up.rssKiB - idle.rssKiB) / n);
    bool ok = all >= 0;

    // The hub dies without a word; a fresh one with its key and configuration takes over.
    std::this_thread::sleep_for(kCycleGap);
    const std::string key(hub->Status()["Key"].as_string());
    const auto killedAt = Clock::now();
    hub->Kill();
    hub = std::make_unique<Node>(mesh.hub, "hub");
    err = configureHub(*hub, key);
    if (err.empty() && std::getenv("DEBUG"))
        (void)hub->Set("log_level", "", "DEBUG");
    auto t1 = Clock::now();
    if (err.empty())
        err = hub->Start(3);
    const double revived = err.empty() ? untilAll(*hub, n, t1) : -1;
    std::cout << fmt::format(
        "hub killed, a fresh hub started -> all back: {}\n",
        revived < 0 ? fmt::format("only {} within {} s ({})", connected(*hub), kPhaseLimit, err)
                    : fmt::format("{:.2f} s after its start ({:.2f} s after the kill)", revived,
                                  std::chrono::duration<double>(Clock::now() - killedAt).count()));
    ok = ok && revived >= 0;

    // Stop/start cycles of the hub's device; all must come back after each. The hub is
    // sampled before and after once its connections have settled.
    std::this_thread::sleep_for(kCycleGap);
    const Proc before = oxa::bench::ReadProc(hub->Pid());
    std::vector<double> backs;
    std::vector<int> away; // spokes not back in the last cycle
    for (int c = 0; c < cycles; ++c) {
        std::this_thread::sleep_for(kCycleGap);
        std::vector<std::size_t> logAt;
        for (auto &s : spokes)
            logAt.push_back(s->Log().size());
        hub->Stop(2);
        auto t = Clock::now();
        if (auto e = hub->Start(2); !e.empty()) {
            std::cout << "hub's device start failed: " << e << "\n";
            ok = false;
            break;
        }
        // A handshake time from before the stop would count at once: wait for fresh ones.
        double back = -1;
        std::vector<int> lastAway;
        while (Clock::now() - t < std::chrono::seconds(kPhaseLimit)) {
            auto st = hub->Status();
            int fresh = 0;
            away.clear();
            if (st.contains("Peer"))
                for (const auto &p : st["Peer"].as_array()) {
                    const bool in = p.as_object().at("ReceiveBytes").to_number<long>() > 0;
                    fresh += in;
                    if (!in)
                        away.push_back(
                            std::stoi(std::string(p.as_object().at("Name").as_string()).substr(1)));
                }
            if (fresh == n) {
                back = std::chrono::duration<double>(Clock::now() - t).count();
                break;
            }
            lastAway = away;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (back < 0) {
            std::cout << fmt::format("cycle {}: not all back within {} s\n", c + 1, kPhaseLimit);
            ok = false;
            break;
        }
        backs.push_back(back);
        // A slow cycle's last spokes, to see what kept them (DEBUG=1 for their engines' view).
        if (back > 10 && std::getenv("DEBUG"))
            for (int i : lastAway)
                std::cout << fmt::format("cycle {}: s{} back after {:.2f} s; its log since:\n{}\n",
                                         c + 1, i, back, spokes[i]->Log().substr(logAt[i]));
    }
    if (!backs.empty()) {
        std::sort(backs.begin(), backs.end());
        std::cout << fmt::format("{} stop/start cycles of the hub's device -> all back: median "
                                 "{:.2f} s, worst {:.2f} s\n",
                                 backs.size(), backs[backs.size() / 2], backs.back());
    }
    std::this_thread::sleep_for(kCycleGap);
    const Proc after = oxa::bench::ReadProc(hub->Pid());
    std::cout << fmt::format("hub before the cycles: {}\nhub after the cycles:  {}\n", show(before),
                             show(after));
    if (!ok) {
        auto tail = [](const std::string &log) {
            auto at = log.size() > 6000 ? log.size() - 6000 : 0;
            return log.substr(at);
        };
        std::cout << "hub's log:\n" << tail(hub->Log()) << "\n";
        if (away.empty())
            away = {0};
        for (int i : away)
            std::cout << "spoke s" << i << "'s log:\n" << tail(spokes[i]->Log()) << "\n";
        return 1;
    }
    return 0;
}
