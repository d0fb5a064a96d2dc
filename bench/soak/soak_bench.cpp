// A long run of a small mesh under churn. NODES (2..5, default 4) oxa-vpn processes, each in
// a namespace of its own, every pair configured; pair n0-n1 may only meet through coturn
// (ICE tags, relayed candidates only) and the last node listens nowhere: it is reachable
// through oxa-relay alone and its tunnel is the virtual TUN. Echo requests flow between every
// pair all the time. For MINUTES (default 30) a seeded random churn (SEED replays one) hits
// one thing every few seconds: a peer removed and added back, a device stopped and started, a
// node's link down or its packets dropped for 2-5 s, coturn or oxa-relay restarted. Then, with
// no churn, every pair must answer again, no process may have died, and each node's threads
// and descriptors must be within a margin of what it had after the first settle. Needs root.
#include "bench/support/proc.h"
#include "bench/support/usage.h"
#include "ledger.h"
#include "netns.h"
#include "prober.h"
#include "world.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace oxa::soak;
using oxa::e2e::Node;
using Clock = std::chrono::steady_clock;

namespace {

const char *names[] = {"peer re-add",     "device restart", "link down",
                       "link drop (nft)", "coturn restart", "relay restart"};
const char *shortNames[] = {"peer", "device", "down", "drop", "coturn", "relay"};

constexpr auto kEchoEvery = std::chrono::milliseconds(250);
// Seconds for every pair to answer, and to ride data channels, after the start and after the
// churn (SETTLE overrides it).
int settleLimit = 120;
constexpr int kStuckLimit = 120;   // seconds a control request may take before we give up
constexpr double kAnswerGrace = 3; // seconds an echo request may wait before it counts as lost
constexpr int kProgressEvery = 30; // seconds between progress lines
constexpr const char *kTurnUser = "soak:secret";

int envInt(const char *name, int fallback) {
    const char *s = std::getenv(name);
    return s && *s ? std::atoi(s) : fallback;
}

// Ctrl-C, SIGTERM and SIGHUP end the churn early; the run still reports and cleans up.
std::atomic<bool> interrupted{false};
int wakePipe[2] = {-1, -1};
extern "C" void onSignal(int) {
    interrupted = true;
    char c = 0;
    (void)!::write(wakePipe[1], &c, 1);
}

struct Usage {
    long threads = 0, fds = 0, rssKiB = 0;
};

class Soak {
  public:
    Soak(int n, unsigned seed) : n_(n), rng_(seed), world_(n) {}

    int run(int minutes, unsigned seed);
    std::vector<int> kinds; // the kinds of churn this run draws from
    // Wakes every wait so it sees an interruption.
    void wake() {
        std::lock_guard lk(ledger_.mu);
        ledger_.changed.notify_all();
    }

  private:
    double now() const { return std::chrono::duration<double>(Clock::now() - epoch_).count(); }
    // Waits until the time has passed or the run is interrupted; false if interrupted.
    bool pause(double seconds);
    // Waits until every pair has an answer to a request sent at or after `since`.
    bool allAnswer(double since, int limitSeconds);
    std::string setUp();
    // The pairs (as "n0-n1") with an end whose packets do not ride a data channel: no
    // endpoint, or the signalling WebSocket's loopback placeholder.
    std::string offChannel();
    // Waits until every pair rides data channels; the pairs that do not if it times out.
    std::string untilOnChannels(int limitSeconds);
    std::string peerJson(int self, int other) const;
    std::vector<int> pairsOf(int node) const;
    // One churn event of a randomly chosen kind.
    void churn();
    // A control request that is watched: one that hangs kills its node so the run goes on.
    template <class F> auto watched(int node, const std::string &what, F f);
    void watchdog();
    std::string crashes();
    std::vector<Usage> sample();
    std::string lossLine(double from, double to);
    void report(int minutes, unsigned seed, const std::vector<Usage> &first,
                const std::vector<Usage> &last, bool &ok);
    void keepLogs();

    const int n_;
    std::mt19937 rng_;
    World world_;
    const Clock::time_point epoch_ = Clock::now();
    const std::string dir_ = fmt::format("/tmp/oxa-soak-{}", ::getpid());
    std::unique_ptr<Daemon> turn_, relay_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<std::string> pubkeys_;
    Ledger ledger_;
    std::vector<std::unique_ptr<Prober>> probers_;
    std::map<std::string, int> kinds_;
    std::vector<int> grown_;            // nodes whose threads or descriptors grew
    std::vector<std::string> failures_; // guarded by ledger_.mu once the watchdog runs
    // The control request in flight (guarded by ledger_.mu): its node and when it began.
    int busyNode_ = -1;
    double busySince_ = 0;
    std::string busyWhat_;
    bool finished_ = false; // guarded by ledger_.mu: tells the watchdog to end
};

bool Soak::pause(double seconds) {
    std::unique_lock lk(ledger_.mu);
    ledger_.changed.wait_for(lk, std::chrono::duration<double>(seconds),
                             [] { return interrupted.load(); });
    return !interrupted;
}

bool Soak::allAnswer(double since, int limitSeconds) {
    std::unique_lock lk(ledger_.mu);
    return ledger_.changed.wait_for(lk, std::chrono::seconds(limitSeconds), [&] {
        return interrupted ||
               std::all_of(ledger_.pairs.begin(), ledger_.pairs.end(), [&](const Pair &p) {
                   for (auto e = p.echoes.rbegin(); e != p.echoes.rend() && e->sent >= since; ++e)
                       if (e->answered != kNever)
                           return true;
                   return false;
               });
    }) && !interrupted;
}

// Pair (i, j), i < j: j calls i on i's HTTP linker, except that every node calls the last
// one through oxa-relay. Pair n0-n1 uses the coturn server tagged "soak" and nothing else.
std::string Soak::peerJson(int self, int other) const {
    const int r = n_ - 1;
    const int lo = std::min(self, other), hi = std::max(self, other);
    const int caller = hi == r ? lo : hi, callee = hi == r ? r : lo;
    std::string whip;
    if (self == caller)
        whip = fmt::format(R"(,"WHIP":["{}"],"Auto":10)",
                           callee == r
                               ? fmt::format("ws://{}:{}/n{}/", World::relayAddr(), kRelayPort, r)
                               : fmt::format("ws://{}:{}/", World::nodeAddr(callee), kLinkerPort));
    const std::string ice = lo == 0 && hi == 1 ? R"(,"ICE":["soak"])" : "";
    return fmt::format(R"({{"Name":"n{}","Pubkey":"{}","Allow":["10.200.0.{}/32"]{}{}}})", other,
                       pubkeys_[other], other + 1, whip, ice);
}

std::string Soak::setUp() {
    if (!world_.error().empty())
        return world_.error();
    std::filesystem::create_directories(dir_);
    turn_ = std::make_unique<Daemon>(
        world_.turnNs(),
        std::vector<std::string>{
            "turnserver", "-n", "--listening-ip=" + World::turnAddr(),
            "--relay-ip=" + World::turnAddr(), fmt::format("--listening-port={}", kTurnPort),
            "--min-port=49200", "--max-port=49300", "--lt-cred-mech",
            std::string("--user=") + kTurnUser, "--realm=soak", "--no-cli", "--no-tls", "--no-dtls",
            "--no-tcp", "--log-file=stdout", "-v", "--pidfile=" + dir_ + "/coturn.pid"},
        dir_ + "/coturn.log");
    std::string vpn = oxa::frontend::DefaultBackendPath();
    relay_ = std::make_unique<Daemon>(
        world_.relayNs(),
        std::vector<std::string>{vpn.substr(0, vpn.rfind('/') + 1) + "oxa-relay", "--listen",
                                 fmt::format("{}:{}", World::relayAddr(), kRelayPort)},
        dir_ + "/relay.log");
    if (!turn_->start(kTurnPort, true))
        return "coturn did not start listening";
    if (!relay_->start(kRelayPort, false))
        return "oxa-relay did not start listening";
    const int r = n_ - 1;
    for (int i = 0; i < n_; ++i) {
        nodes_.push_back(std::make_unique<Node>(world_.node(i), fmt::format("n{}", i)));
        pubkeys_.push_back(nodes_.back()->Pubkey());
        if (pubkeys_.back().empty())
            return fmt::format("n{} did not answer", i);
    }
    for (int i = 0; i < n_; ++i) {
        Node &nd = *nodes_[i];
        const std::string tun =
            i == r ? R"("VTun":true)" : fmt::format(R"("Tun":"oxk{}t{}")", i, ::getpid() % 100000);
        const std::string ice = i < 2 ? fmt::format(R"(,"ICE":["turn://{}@{}:{}#soak"])", kTurnUser,
                                                    World::turnAddr(), kTurnPort)
                                      : "";
        std::string err = nd.Set(
            "settings", "", fmt::format(R"({{{},"Route":["10.200.0.{}/24"]{}}})", tun, i + 1, ice));
        if (err.empty())
            err = nd.Set("linker", "add",
                         i == r
                             ? fmt::format("ws://{}:{}/link/n{}", World::relayAddr(), kRelayPort, r)
                             : fmt::format("http://{}:{}/", World::nodeAddr(i), kLinkerPort));
        for (int j = 0; err.empty() && j < n_; ++j)
            if (j != i)
                err = nd.Set("peer", "add", peerJson(i, j));
        if (err.empty() && std::getenv("DEBUG"))
            err = nd.Set("log_level", "", "DEBUG");
        if (!err.empty())
            return fmt::format("configuring n{}: {}", i, err);
    }
    for (int i = 0; i < n_; ++i)
        if (auto err = nodes_[i]->Start(3); !err.empty())
            return fmt::format("starting n{}: {}", i, err);
    for (int i = 0; i < n_; ++i)
        for (int j = i + 1; j < n_; ++j) {
            Pair p;
            p.from = i, p.to = j, p.fromNs = world_.node(i);
            p.toAddr = fmt::format("10.200.0.{}", j + 1);
            ledger_.pairs.push_back(std::move(p));
        }
    for (std::size_t p = 0; p < ledger_.pairs.size(); ++p)
        probers_.push_back(std::make_unique<Prober>(ledger_, int(p), epoch_, kEchoEvery));
    return "";
}

std::string Soak::offChannel() {
    std::vector<std::map<std::string, std::string>> endpoints(n_);
    for (int i = 0; i < n_; ++i) {
        auto st = nodes_[i]->Status();
        if (st.contains("Peer") && st["Peer"].is_array())
            for (const auto &p : st["Peer"].as_array()) {
                const auto &o = p.as_object();
                if (o.contains("Endpoint") && o.at("Endpoint").is_string())
                    endpoints[i][std::string(o.at("Name").as_string())] =
                        o.at("Endpoint").as_string();
            }
    }
    auto riding = [](const std::string &e) { return !e.empty() && e.rfind("127.0.0.1:", 0) != 0; };
    std::string off;
    for (int i = 0; i < n_; ++i)
        for (int j = i + 1; j < n_; ++j)
            if (!riding(endpoints[i][fmt::format("n{}", j)]) ||
                !riding(endpoints[j][fmt::format("n{}", i)]))
                off += fmt::format(" n{}-n{}", i, j);
    return off;
}

std::string Soak::untilOnChannels(int limitSeconds) {
    const double until = now() + limitSeconds;
    std::string off = offChannel();
    while (!off.empty() && now() < until && pause(0.5))
        off = offChannel();
    return off;
}

std::vector<int> Soak::pairsOf(int node) const {
    std::vector<int> out;
    for (std::size_t p = 0; p < ledger_.pairs.size(); ++p)
        if (ledger_.pairs[p].from == node || ledger_.pairs[p].to == node)
            out.push_back(int(p));
    return out;
}

template <class F> auto Soak::watched(int node, const std::string &what, F f) {
    {
        std::lock_guard lk(ledger_.mu);
        busyNode_ = node, busySince_ = now(), busyWhat_ = what;
    }
    auto r = f();
    std::lock_guard lk(ledger_.mu);
    busyNode_ = -1;
    return r;
}

void Soak::watchdog() {
    std::unique_lock lk(ledger_.mu);
    double lastLine = now();
    while (!finished_) {
        ledger_.changed.wait_for(lk, std::chrono::seconds(5));
        if (busyNode_ >= 0 && now() - busySince_ > kStuckLimit) {
            failures_.push_back(
                fmt::format("{} did not answer within {} s: killed", busyWhat_, kStuckLimit));
            fmt::print("!! {} hangs for {:.0f} s; killing n{} so the run can go on\n", busyWhat_,
                       now() - busySince_, busyNode_);
            ::kill(nodes_[busyNode_]->Pid(), SIGKILL);
            busyNode_ = -1;
        }
        if (now() - lastLine >= kProgressEvery && !finished_) {
            lastLine = now();
            int away = 0;
            for (const auto &p : ledger_.pairs)
                away += p.event >= 0;
            const std::string loss = lossLine(now() - kProgressEvery - kAnswerGrace, now());
            fmt::print("[{:3.0f}:{:02.0f}] {} events, {} pair(s) away now, last {} s: {}\n",
                       std::floor(now() / 60), std::fmod(now(), 60), ledger_.events.size(), away,
                       kProgressEvery, loss);
            std::fflush(stdout);
        }
    }
}

// Under ledger_.mu. Loss of the requests sent in [from, to) that have had their chance.
std::string Soak::lossLine(double from, double to) {
    long sent[2] = {0, 0}, lost[2] = {0, 0};
    for (const auto &p : ledger_.pairs)
        for (const auto &e : p.echoes)
            if (e.sent >= from && e.sent < to && e.sent < now() - kAnswerGrace) {
                ++sent[e.fault];
                lost[e.fault] += e.answered == kNever;
            }
    auto pct = [](long l, long s) { return s ? 100.0 * double(l) / double(s) : 0.0; };
    return fmt::format("loss quiet {:.2f}% ({}/{}), in faults {:.1f}% ({}/{})",
                       pct(lost[0], sent[0]), lost[0], sent[0], pct(lost[1], sent[1]), lost[1],
                       sent[1]);
}

void Soak::churn() {
    enum Kind { PeerReadd, DeviceRestart, LinkDown, LinkDrop, TurnRestart, RelayRestart };
    const Kind kind =
        Kind(kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(rng_)]);
    const int a = std::uniform_int_distribution<int>(0, n_ - 1)(rng_);
    int b = std::uniform_int_distribution<int>(0, n_ - 2)(rng_);
    b += b >= a; // another node than a
    const double hold = std::uniform_real_distribution<double>(2, 5)(rng_);
    const int r = n_ - 1;
    auto begin = [&](const std::string &what, std::vector<int> hit) {
        std::lock_guard lk(ledger_.mu);
        ++kinds_[names[kind]];
        return ledger_.begin(now(), names[kind], what, hit);
    };
    auto restore = [&](int ev) {
        std::lock_guard lk(ledger_.mu);
        ledger_.restore(ev, now());
    };
    auto fail = [&](const std::string &what) {
        std::lock_guard lk(ledger_.mu);
        failures_.push_back(what);
        fmt::print("!! {}\n", what);
    };
    switch (kind) {
    case PeerReadd: {
        const int lo = std::min(a, b), hi = std::max(a, b);
        int pair = 0;
        for (std::size_t p = 0; p < ledger_.pairs.size(); ++p)
            if (ledger_.pairs[p].from == lo && ledger_.pairs[p].to == hi)
                pair = int(p);
        const int ev = begin(
            fmt::format("n{} removes n{}, adds it back after {:.1f} s", a, b, hold / 2), {pair});
        const std::string peer = peerJson(a, b);
        auto e = watched(a, fmt::format("n{} peer remove", a),
                         [&] { return nodes_[a]->Set("peer", "remove", peer); });
        pause(hold / 2);
        if (e.empty())
            e = watched(a, fmt::format("n{} peer add", a),
                        [&] { return nodes_[a]->Set("peer", "add", peer); });
        if (!e.empty())
            fail(fmt::format("n{} peer remove/add n{}: {}", a, b, e));
        restore(ev);
        break;
    }
    case DeviceRestart: {
        const int ev =
            begin(fmt::format("n{} stop 2, start 2 after {:.1f} s", a, hold / 2), pairsOf(a));
        watched(a, fmt::format("n{} /stop 2", a), [&] {
            nodes_[a]->Stop(2);
            return 0;
        });
        pause(hold / 2);
        if (auto e =
                watched(a, fmt::format("n{} /start 2", a), [&] { return nodes_[a]->Start(2); });
            !e.empty())
            fail(fmt::format("n{} device start: {}", a, e));
        restore(ev);
        break;
    }
    case LinkDown:
    case LinkDrop: {
        const int ev = begin(fmt::format("n{} cut for {:.1f} s", a, hold), pairsOf(a));
        bool ok = kind == LinkDown ? world_.setLinkUp(a, false) : world_.setDrop(a, true);
        pause(hold);
        ok = (kind == LinkDown ? world_.setLinkUp(a, true) : world_.setDrop(a, false)) && ok;
        if (!ok)
            fail(fmt::format("cutting n{}'s link failed", a));
        restore(ev);
        break;
    }
    case TurnRestart:
    case RelayRestart: {
        Daemon &d = kind == TurnRestart ? *turn_ : *relay_;
        const char *name = kind == TurnRestart ? "coturn" : "oxa-relay";
        if (auto died = d.died(); !died.empty())
            fail(fmt::format("{} ended by itself ({})", name, died));
        std::vector<int> hit;
        if (kind == TurnRestart)
            hit = {0}; // pair n0-n1 comes first
        else
            hit = pairsOf(r);
        const int ev = begin(fmt::format("{} restarted", name), hit);
        const std::string end = d.stop();
        if (kind == RelayRestart && end != "exit 0" && end != "signal 15")
            fail(fmt::format("oxa-relay ended with {} on SIGTERM", end));
        if (!d.start(kind == TurnRestart ? kTurnPort : kRelayPort, kind == TurnRestart))
            fail(fmt::format("{} did not come back", name));
        restore(ev);
        break;
    }
    }
}

std::string Soak::crashes() {
    std::string out;
    for (int i = 0; i < n_; ++i)
        if (auto st = EndedStatus(nodes_[i]->Pid()); !st.empty())
            out += fmt::format("{}n{} ended ({})", out.empty() ? "" : "; ", i, st);
    return out;
}

// Threads and descriptors come and go with short tasks: the least of ten looks a second
// apart is what a node holds for good. RSS is the last look.
std::vector<Usage> Soak::sample() {
    std::vector<Usage> u(n_, Usage{1L << 30, 1L << 30, 0});
    for (int k = 0; k < 10 && pause(1); ++k)
        for (int i = 0; i < n_; ++i) {
            auto p = oxa::bench::ReadProc(nodes_[i]->Pid());
            u[i].threads = std::min(u[i].threads, p.threads);
            u[i].fds = std::min(u[i].fds, p.fds);
            u[i].rssKiB = p.rssKiB;
        }
    return u;
}

void Soak::keepLogs() {
    for (int i = 0; i < n_; ++i)
        std::ofstream(fmt::format("{}/n{}.log", dir_, i)) << nodes_[i]->Log();
    std::ofstream ev(dir_ + "/events.log");
    std::lock_guard lk(ledger_.mu);
    for (const auto &e : ledger_.events)
        ev << fmt::format("{:8.1f} {:8.1f} {:16} {:48} back {}{}\n", e.start, e.restored, e.kind,
                          e.what, e.worstBack < 0 ? "-" : fmt::format("{:.1f} s", e.worstBack),
                          e.pending ? fmt::format(", {} pair(s) never", e.pending) : "");
}

} // namespace

int Soak::run(int minutes, unsigned seed) {
    fmt::print("soak: {} nodes, {} min of churn, seed {} (SEED={} replays it); logs in {}\n", n_,
               minutes, seed, seed, dir_);
    if (auto err = setUp(); !err.empty()) {
        fmt::print("set-up failed: {}\n", err);
        return 1;
    }
    std::thread dog([this] { watchdog(); });
    bool ok = true, crashed = false;
    std::vector<Usage> first, last;
    auto failure = [this](std::string what) {
        std::lock_guard lk(ledger_.mu);
        fmt::print("!! {}\n", what);
        failures_.push_back(std::move(what));
    };
    if (!allAnswer(0, settleLimit)) {
        failure(fmt::format("not every pair answered within {} s of the start", settleLimit));
        ok = false;
    } else {
        fmt::print("all {} pairs answer after {:.1f} s\n", ledger_.pairs.size(), now());
        if (auto off = untilOnChannels(settleLimit); !off.empty())
            failure("pairs never on a data channel at the start:" + off);
        else
            fmt::print("all pairs on data channels after {:.1f} s; sampling the nodes\n", now());
        pause(10);
        first = sample();
        const double churnStart = now(), churnEnd = churnStart + minutes * 60.0;
        std::uniform_real_distribution<double> gap(3, 8);
        while (!interrupted && !crashed && now() < churnEnd) {
            churn();
            if (auto c = crashes(); !c.empty()) {
                failure(c);
                crashed = true;
            } else {
                pause(gap(rng_));
            }
        }
        const double settleFrom = now();
        fmt::print("churn over after {:.0f} s; waiting for every pair to answer\n",
                   settleFrom - churnStart);
        if (crashed || interrupted) {
            // Nothing to wait for: the report says what happened.
        } else if (!allAnswer(settleFrom, settleLimit)) {
            std::string away;
            {
                std::lock_guard lk(ledger_.mu);
                for (const auto &p : ledger_.pairs)
                    if (p.lastAnswer < settleFrom || p.lastAnswer == kNever)
                        away += fmt::format(" n{}-n{}", p.from, p.to);
            }
            failure(fmt::format("pairs not answering {} s after the churn:{}", settleLimit, away));
        } else {
            fmt::print("all pairs answer {:.1f} s after the churn\n", now() - settleFrom);
            // A pair may answer over the signalling WebSocket while its peer connection is
            // still being negotiated; the nodes are at rest once every pair rides a channel.
            if (auto off = untilOnChannels(settleLimit); !off.empty())
                failure(fmt::format("pairs still on the signalling WebSocket {} s after the "
                                    "churn:{}",
                                    settleLimit, off));
            else
                fmt::print("all pairs on data channels {:.1f} s after the churn; sampling the "
                           "nodes\n",
                           now() - settleFrom);
            pause(10);
            last = sample();
        }
    }
    if (auto c = crashes(); !c.empty() && !crashed)
        failure(c);
    if (auto d = turn_->died(); !d.empty())
        failure("coturn ended by itself: " + d);
    if (auto d = relay_->died(); !d.empty())
        failure("oxa-relay ended by itself: " + d);
    {
        std::lock_guard lk(ledger_.mu);
        finished_ = true;
    }
    ledger_.changed.notify_all();
    dog.join();
    probers_.clear();
    report(minutes, seed, first, last, ok);
    ok = ok && failures_.empty() && !interrupted;
    if (!ok || std::getenv("KEEP"))
        keepLogs();
    // Where the extra threads wait tells what holds them.
    for (int i : grown_)
        oxa::e2e::Sh(
            fmt::format("gdb -p {} -batch -ex 'thread apply all bt 16' > {}/n{}-threads.txt "
                        "2>&1",
                        nodes_[i]->Pid(), dir_, i));
    world_.killAll();
    if (ok && !std::getenv("KEEP"))
        std::filesystem::remove_all(dir_);
    else
        fmt::print("logs and the event list kept in {}\n", dir_);
    return interrupted ? 130 : ok ? 0 : 1;
}

void Soak::report(int minutes, unsigned seed, const std::vector<Usage> &first,
                  const std::vector<Usage> &last, bool &ok) {
    std::lock_guard lk(ledger_.mu);
    fmt::print("\n== soak report: {} nodes, {} min of churn{}, seed {}\n", n_, minutes,
               interrupted ? " (interrupted)" : "", seed);
    std::string counts;
    for (const auto &[k, c] : kinds_)
        counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", k, c);
    fmt::print("churn events: {} ({})\n", ledger_.events.size(), counts);
    fmt::print("echo requests, all pairs: {}\n", lossLine(0, kNever));
    for (const auto &p : ledger_.pairs) {
        long s[2] = {0, 0}, l[2] = {0, 0};
        for (const auto &e : p.echoes)
            if (e.sent < now() - kAnswerGrace)
                ++s[e.fault], l[e.fault] += e.answered == kNever;
        const char *how = p.from == 0 && p.to == 1 ? " (coturn only)"
                          : p.to == n_ - 1         ? " (through oxa-relay)"
                                                   : "";
        fmt::print("  n{}-n{}{}: quiet {}/{} lost, in faults {}/{} lost\n", p.from, p.to, how, l[0],
                   s[0], l[1], s[1]);
    }
    fmt::print("time from the end of a fault to the last pair it hit answering again:\n");
    std::map<std::string, std::vector<double>> backs;
    std::map<std::string, int> superseded, never;
    for (const auto &e : ledger_.events) {
        if (e.worstBack >= 0 && e.pending == 0)
            backs[e.kind].push_back(e.worstBack);
        superseded[e.kind] += e.superseded > 0;
        never[e.kind] += e.pending > 0;
    }
    for (const auto &[k, c] : kinds_) {
        auto &v = backs[k];
        std::sort(v.begin(), v.end());
        fmt::print("  {:16} {:3} back, median {:5.1f} s, worst {:5.1f} s; {} hit again before "
                   "all were back; {} never back\n",
                   k, v.size(), v.empty() ? 0.0 : v[v.size() / 2], v.empty() ? 0.0 : v.back(),
                   superseded[k], never[k]);
    }
    // A node holds a few threads and descriptors per peer (its session, the peer connection's
    // task, the engine's per-peer workers); one stuck session left behind by each of a few
    // events would already exceed this, while the least of ten looks hides short tasks.
    const long margin = 2;
    if (!first.empty() && !last.empty()) {
        fmt::print("per node, after the first settle -> after the last (least threads and "
                   "descriptors of ten looks; RSS at the last look)\n"
                   "margin +{} threads or descriptors: both samples are taken at rest (every "
                   "pair on a data channel), where the count does not move; one session or peer "
                   "connection left behind holds 4 or more threads and a descriptor or two\n",
                   margin);
        for (int i = 0; i < n_; ++i) {
            const auto &f = first[i], &l = last[i];
            const bool grew = l.threads > f.threads + margin || l.fds > f.fds + margin;
            const double rss = double(l.rssKiB - f.rssKiB) / 1024;
            const bool bigRss = l.rssKiB > f.rssKiB * 3 / 2 && rss > 8;
            fmt::print("  n{}: threads {} -> {} ({:+}), descriptors {} -> {} ({:+}), RSS {:.1f} "
                       "-> {:.1f} MiB ({:+.1f}){}{}\n",
                       i, f.threads, l.threads, l.threads - f.threads, f.fds, l.fds, l.fds - f.fds,
                       f.rssKiB / 1024.0, l.rssKiB / 1024.0, rss, grew ? "  GREW" : "",
                       bigRss ? "  (RSS grew by half)" : "");
            if (grew) {
                failures_.push_back(fmt::format("n{}'s threads or descriptors grew", i));
                grown_.push_back(i);
            }
        }
    }
    if (failures_.empty() && ok && !interrupted)
        fmt::print("result: pass\n");
    for (const auto &f : failures_)
        fmt::print("FAIL: {}\n", f);
}

int main(int argc, char **argv) {
    if (auto code = oxa::bench::Usage(
            argc, argv,
            "NODES (4, 2..5) oxa-vpn processes meshed in namespaces, with coturn and "
            "oxa-relay, echo traffic between every pair, and MINUTES (30) of seeded random "
            "churn (SEED): peers removed and added, devices restarted, links cut, coturn and "
            "oxa-relay restarted. Reports loss, reconnect times and resource deltas; exits 1 "
            "on a crash, a pair not back, or threads or descriptors that grew. Needs root."))
        return *code;
    const int n = envInt("NODES", 4), minutes = envInt("MINUTES", 30);
    settleLimit = envInt("SETTLE", settleLimit);
    if (n < 2 || n > 5 || minutes < 1) {
        fmt::print("NODES must be 2..5 and MINUTES at least 1\n");
        return 2;
    }
    const unsigned seed = std::getenv("SEED")
                              ? unsigned(std::strtoul(std::getenv("SEED"), nullptr, 10))
                              : std::random_device{}();
    if (::pipe2(wakePipe, O_CLOEXEC) != 0)
        return 1;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(s, &sa, nullptr);
    std::vector<int> kinds;
    const std::string only = std::getenv("KINDS") ? std::getenv("KINDS") : "";
    for (int k = 0; k < 6; ++k)
        if (only.empty() ||
            ("," + only + ",").find(std::string(",") + shortNames[k] + ",") != std::string::npos)
            kinds.push_back(k);
    if (kinds.empty()) {
        fmt::print("KINDS: a comma-separated subset of peer,device,down,drop,coturn,relay\n");
        return 2;
    }
    World::removeStale();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int rc = 0;
    {
        auto soak = std::make_unique<Soak>(n, seed);
        soak->kinds = kinds;
        // A signal's wake-up reaches the waits through the ledger's condition variable.
        std::thread waker([&] {
            char c;
            while (::read(wakePipe[0], &c, 1) == 1 && c == 0) {
                soak->wake();
            }
        });
        rc = soak->run(minutes, seed);
        char stop = 1;
        (void)!::write(wakePipe[1], &stop, 1);
        waker.join();
    }
    return rc;
}
