// Two of the stack's peer connections in two processes on loopback, each on the shared UDP
// socket the VPN uses, signalling through pipes: the time from CreateOffer to an open
// channel (goal under 50 ms), and 1200-byte messages on the tunnel's channel (unordered, no
// retransmission) against raw UDP datagrams of the same size between two processes, as
// messages per second, MB/s and their ratio (goal at least 0.5). Rates are the receiver's:
// what arrived, from first to last. CPU per message is both processes' user and system
// time over what arrived. It runs in a network namespace of its own, which it makes.
#include "base/json.h"
#include "bench/support/raw_udp.h"
#include "bench/support/stats.h"
#include "tests/support/netns.h"
#include "webrtc/api.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

using namespace oxa::webrtc;
using oxa::bench::CpuSeconds;
using oxa::bench::Median;
namespace json = oxa::base::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 1200;
constexpr std::uint32_t kMessages = 100000;
constexpr int kRuns = 5;
// Messages in flight, as a flow-controlled sender inside the tunnel would keep: blasting
// only measures how fast the bounded send buffer drops. 192 stays within that buffer
// (usrsctp counts more than the payload per message; at 256 it refuses some, and each
// refusal is a message the window then waits out). A full window waits until half of it
// has arrived, so the receiver wakes the sender once per half window, not per message.
constexpr std::uint64_t kWindow = 192;
constexpr std::uint32_t kWarmup = 5000;                 // messages before the measured ones
constexpr auto kGiveUp = std::chrono::milliseconds(50); // a lost message is not waited for

// What the two processes share for one run (anonymous shared memory made before the fork).
struct Shared {
    std::atomic<std::uint64_t> got{0};
    std::atomic<std::uint64_t> wakeAt{0}; // 0: the sender is not waiting
    std::atomic<std::uint32_t> wakeSeq{0};
    std::atomic<std::int64_t> firstNs{0}, lastNs{0};
    std::atomic<std::int64_t> answererCpuNs{0};
    void reset() {
        got = 0;
        wakeAt = 0;
        firstNs = lastNs = 0;
        answererCpuNs = 0;
    }
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

long Futex(std::atomic<std::uint32_t> &word, int op, std::uint32_t val, const timespec *t) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), op, val, t, nullptr, 0);
}

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// One line per signalling message: a kind, a space, the W3C JSON form.
class Line {
  public:
    Line(int in, int out) : in_(fdopen(in, "r")), out_(out) {}
    void Put(std::string_view kind, const std::string &body) {
        std::string l = std::string(kind) + " " + body + "\n";
        std::lock_guard lock(mu_); // candidates come from the stack's thread
        for (std::size_t off = 0; off < l.size();) {
            auto n = write(out_, l.data() + off, l.size() - off);
            if (n <= 0)
                return;
            off += std::size_t(n);
        }
    }
    // False at the end of the pipe.
    bool Get(std::string &kind, std::string &body) {
        char *line = nullptr;
        std::size_t cap = 0;
        auto n = getline(&line, &cap, in_);
        std::string l = n > 0 ? std::string(line, std::size_t(n)) : std::string();
        free(line);
        if (n <= 0)
            return false;
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        auto sp = l.find(' ');
        kind = l.substr(0, sp);
        body = sp == std::string::npos ? "" : l.substr(sp + 1);
        return true;
    }

  private:
    FILE *in_;
    int out_;
    std::mutex mu_;
};

struct Stack {
    std::shared_ptr<UDPMux> mux;
    std::shared_ptr<Api> api;
    std::shared_ptr<PeerConnection> pc;
    // The socket and the stack come first: in the VPN they run before any offer arrives.
    explicit Stack(Line &line) : line_(line) {
        mux = ListenUDPMux(0).value();
        Settings s;
        s.udpMux = mux;
        s.includeLoopback = true; // both processes are on this host
        api = NewApi(s).value();
    }
    void Connect() {
        pc = api->NewPeerConnection({}).value();
        pc->OnICECandidate([this](std::optional<ICECandidate> c) {
            if (!c)
                return;
            std::lock_guard lock(mu_);
            if (described_)
                line_.Put("cand", json::Encode(c->ToJSON()));
            else
                pending_.push_back(json::Encode(c->ToJSON()));
        });
    }
    ~Stack() {
        if (pc)
            pc->Close();
        api->Close();
        mux->Close();
    }
    // Candidates gathered before the description is sent follow it, as the peer can only
    // take them after it.
    void Describe(std::string_view kind, const sdp::SessionDescriptionInit &d) {
        std::lock_guard lock(mu_);
        line_.Put(kind, json::Encode(d));
        for (auto &c : pending_)
            line_.Put("cand", c);
        pending_.clear();
        described_ = true;
    }
    void Add(const std::string &body) {
        if (auto c = json::DecodeAs<ICECandidateInit>(body))
            (void)pc->AddICECandidate(*c);
    }

  private:
    Line &line_;
    std::mutex mu_;
    bool described_ = false;
    std::vector<std::string> pending_;
};

// The answering process: one peer connection per run, counting what arrives into `sh`.
void Answerer(Shared &sh, Line &line) {
    std::string kind, body;
    for (;;) {
        Stack st(line);
        while (line.Get(kind, body) && kind != "offer") {
        }
        if (kind != "offer")
            return;
        st.Connect();
        std::mutex chMu;
        std::shared_ptr<DataChannel> ch;
        st.pc->OnDataChannel([&](std::shared_ptr<DataChannel> c) {
            c->OnMessage([&sh](Message) {
                auto now = NowNs();
                sh.lastNs.store(now, std::memory_order_relaxed);
                auto n = sh.got.fetch_add(1) + 1;
                if (n == 1)
                    sh.firstNs = now;
                auto at = sh.wakeAt.load();
                if (at && n >= at && sh.wakeAt.compare_exchange_strong(at, 0)) {
                    sh.wakeSeq.fetch_add(1);
                    Futex(sh.wakeSeq, FUTEX_WAKE, 1, nullptr);
                }
            });
            std::lock_guard lock(chMu);
            ch = std::move(c);
        });
        (void)st.pc->SetRemoteDescription(
            json::DecodeAs<sdp::SessionDescriptionInit>(body).value());
        auto answer = st.pc->CreateAnswer().value();
        (void)st.pc->SetLocalDescription(answer);
        st.Describe("answer", answer);
        double cpu = 0;
        while (line.Get(kind, body) && kind != "end") {
            if (kind == "cand")
                st.Add(body);
            else if (kind == "go")
                cpu = CpuSeconds();
        }
        sh.answererCpuNs = std::int64_t((CpuSeconds() - cpu) * 1e9);
        std::lock_guard lock(chMu);
        if (ch)
            ch->OnMessage(nullptr); // waits, so the counts are settled
        line.Put("done", "");
    }
}

struct Run {
    double openMs = 0, msgs = 0, cpuUs = 0;
    std::uint64_t received = 0;
    int stalls = 0; // times the window waited out a lost message
};

Run Offerer(Shared &sh, Line &line) {
    Run out;
    sh.reset();
    Stack st(line);
    std::atomic<bool> open{false};
    auto t0 = Clock::now();
    st.Connect();
    DataChannelInit init;
    init.ordered = false;
    init.maxRetransmits = 0;
    auto ch = st.pc->CreateDataChannel("oxa-vpn", init).value();
    ch->OnOpen([&] {
        open = true;
        Futex(sh.wakeSeq, FUTEX_WAKE, 1, nullptr);
    });
    auto offer = st.pc->CreateOffer().value();
    (void)st.pc->SetLocalDescription(offer);
    st.Describe("offer", offer);
    // The answer and the answerer's candidates arrive on this reader while we send.
    std::thread reader([&] {
        std::string kind, body;
        while (line.Get(kind, body) && kind != "done") {
            if (kind == "answer")
                (void)st.pc->SetRemoteDescription(
                    json::DecodeAs<sdp::SessionDescriptionInit>(body).value());
            else if (kind == "cand")
                st.Add(body);
        }
    });
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!open && Clock::now() < deadline) {
        timespec t{0, 1000000};
        Futex(sh.wakeSeq, FUTEX_WAIT, sh.wakeSeq.load(), &t);
    }
    if (open) {
        out.openMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::vector<std::uint8_t> m(kSize, 7);
        // Sends n messages, keeping at most kWindow of them in flight.
        auto pump = [&](std::uint32_t n) {
            std::uint64_t given = 0;
            for (std::uint32_t i = 0; i < n;) {
                if (i - sh.got.load() - given >= kWindow) {
                    auto giveUp = Clock::now() + kGiveUp;
                    for (;;) {
                        auto seq = sh.wakeSeq.load();
                        sh.wakeAt = given + i - kWindow / 2;
                        if (i - sh.got.load() - given <= kWindow / 2)
                            break;
                        if (Clock::now() > giveUp) {
                            given = i - sh.got.load();
                            out.stalls++;
                            break;
                        }
                        timespec t{0, 1000000};
                        Futex(sh.wakeSeq, FUTEX_WAIT, seq, &t);
                    }
                    sh.wakeAt = 0;
                }
                if (ch->Send(m))
                    std::this_thread::yield(); // refused: the stack's thread is behind
                else
                    i++;
            }
            // Done when nothing has arrived for 200 ms.
            for (std::uint64_t seen = ~0ull; seen != sh.got.load();) {
                seen = sh.got.load();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        };
        // SCTP starts with a small congestion window: the first window's worth would wait in
        // (and overflow) the send buffer. Measured from a warmed association, as a tunnel
        // that has been carrying traffic is.
        pump(kWarmup);
        out.stalls = 0;
        sh.got = 0;
        line.Put("go", "");
        auto cpu = CpuSeconds();
        pump(kMessages);
        double mine = CpuSeconds() - cpu;
        line.Put("end", "");
        reader.join();
        out.received = sh.got.load();
        double secs = double(sh.lastNs - sh.firstNs) / 1e9;
        out.msgs = out.received > 1 && secs > 0 ? double(out.received - 1) / secs : 0;
        if (out.received)
            out.cpuUs = (mine + double(sh.answererCpuNs) / 1e9) * 1e6 / double(out.received);
    } else {
        line.Put("end", "");
        reader.join();
    }
    return out;
}

int main(int argc, char **argv) {
    bool channelOnly = false; // for profiling the stack alone
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "--channel-only") {
            channelOnly = true;
            continue;
        }
        std::printf("usage: %s [--channel-only]\nRuns the data-channel benchmark between two "
                    "processes on loopback against raw UDP, in a network namespace of its own "
                    "(so it needs root). --channel-only skips the raw UDP runs.\n",
                    argv[0]);
        return a == "--help" ? 0 : 2;
    }
    // Host candidates are gathered from what this process sees: loopback only.
    if (auto &problem = oxa::testing::NetnsProblem(); !problem.empty()) {
        std::fprintf(stderr, "bench_webrtc_peer_connection %s\n", problem.c_str());
        return 1;
    }
    // Made before any thread exists, so the answering process is a clean copy.
    void *mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int down[2], up[2];
    if (mem == MAP_FAILED || pipe(down) != 0 || pipe(up) != 0) {
        std::perror("bench setup");
        return 1;
    }
    auto *sh = new (mem) Shared;
    pid_t pid = fork();
    if (pid == 0) {
        close(down[1]);
        close(up[0]);
        Line line(down[0], up[1]);
        Answerer(*sh, line);
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    Line line(up[0], down[1]);

    std::vector<double> raw, dc, open, rawCpu, dcCpu;
    for (int i = 0; i < kRuns; i++) {
        // Four times the messages: the blast overruns the receiver, which counts what lands.
        auto r = channelOnly ? oxa::bench::UdpRate{}
                             : oxa::bench::RawUdpBetweenProcesses(kSize, kMessages * 4);
        auto c = Offerer(*sh, line);
        if (!c.received) {
            std::fprintf(stderr, "run %d: the data channel did not open\n", i + 1);
            return 1;
        }
        raw.push_back(r.msgs);
        dc.push_back(c.msgs);
        open.push_back(c.openMs);
        rawCpu.push_back(r.cpuUs);
        dcCpu.push_back(c.cpuUs);
        std::printf("run %d: raw UDP %.0f msg/s %.1f us CPU/msg, data channel %.0f msg/s %.1f us "
                    "CPU/msg (%lu of %u, %d stalls), offer to open %.1f ms\n",
                    i + 1, r.msgs, r.cpuUs, c.msgs, c.cpuUs, (unsigned long)c.received, kMessages,
                    c.stalls, c.openMs);
        std::fflush(stdout);
    }
    close(down[1]);
    waitpid(pid, nullptr, 0);
    double r = Median(raw), d = Median(dc), rc = Median(rawCpu), dcc = Median(dcCpu);
    std::printf("data channel, %zu-byte unordered messages: %.0f msg/s, %.1f MB/s, %.1f us CPU "
                "per message\n",
                kSize, d, d * kSize / 1e6, dcc);
    if (!channelOnly) {
        std::printf("raw UDP, %zu-byte datagrams: %.0f msg/s, %.1f MB/s, %.1f us CPU per "
                    "datagram\n",
                    kSize, r, r * kSize / 1e6, rc);
        std::printf("ratio data channel / raw UDP: %.2f (goal >= 0.5); CPU ratio %.2f\n", d / r,
                    rc / dcc);
    }
    std::printf("offer to open channel: %.1f ms median (goal < 50 ms)\n", Median(open));
}
