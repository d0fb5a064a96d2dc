// Two engines in one process joined by the WebRTC bind (signalling over a real HTTP
// listener on loopback, then a data channel) against the same two engines joined by the
// engine's plain UDP bind: the time to the first packet and to an open data channel, and
// one-way throughput of 1200-byte IP packets (packets per second, MB/s, loss) with their
// ratio. The receiver's figures: packets that arrived, over the time from first to last.
#include "base/b64.h"
#include "base/hex.h"
#include "bench/support/usage.h"
#include "bind/bind.h"
#include "bind/test_config.h"
#include "httpx/server.h"
#include "httpx/tcp_listener.h"
#include "net/ip_packets.h"
#include "support/netns.h"
#include "vpn/expiry.h"
#include "wireguard/conn_udp.h"
#include "wireguard/device.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>

using namespace oxa;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The size of the whole IP packet, headers included: the payload is 1200 - 28 = 1172 bytes, after
// 20 bytes of IPv4 header and 8 of UDP.
constexpr std::size_t kPacketSize = 1200;
constexpr int kPackets = 20000;
constexpr int kRuns = 3;

// A TUN that hands out injected packets and counts what the engine writes.
class CountingTun final : public wireguard::TunDevice {
  public:
    int File() override { return -1; }
    // Blocks the engine's reader until a packet is injected or the TUN is closed, then hands over
    // one packet. It goes into `bufs[0]` at `offset`, so that buffer must have room for `offset`
    // plus the packet's length.
    base::Result<int> Read(std::span<std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !out_.empty(); });
        // Closing wins over queued packets: whatever is still in `out_` is not delivered.
        if (closed_)
            return wireguard::ErrFileClosed;
        auto p = std::move(out_.front());
        out_.pop_front();
        std::copy(p.begin(), p.end(), bufs[0].begin() + offset);
        sizes[0] = p.size();
        return 1;
    }
    // Counts the whole batch under one time stamp and never looks at the contents, so whatever the
    // engine writes here counts as an arrival.
    base::Result<int> Write(std::span<std::span<std::uint8_t>> bufs, std::size_t) override {
        std::lock_guard lk(mu_);
        auto now = Clock::now();
        // A count of zero marks the start of a measurement, which is why `Reset` need only clear
        // `got_` to restart the clock as well.
        if (!got_)
            first_ = now;
        last_ = now;
        got_ += bufs.size();
        cv_.notify_all();
        return static_cast<int>(bufs.size());
    }
    base::Result<int> MTU() override { return 1420; }
    base::Result<std::string> Name() override { return std::string("bench0"); }
    wireguard::BoundedQueue<int> &Events() override { return events_; }
    base::Error Close() override {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
        return {};
    }
    // Matches `Read`, which fills one buffer per call.
    int BatchSize() override { return 1; }

    void Inject(std::vector<std::uint8_t> p) {
        std::lock_guard lk(mu_);
        out_.push_back(std::move(p));
        cv_.notify_all();
    }
    void Reset() {
        std::lock_guard lk(mu_);
        got_ = 0;
    }
    // Waits until `n` packets arrived, or until none arrived for `quiet`.
    std::size_t WaitFor(std::size_t n, Clock::duration quiet) {
        std::unique_lock lk(mu_);
        for (;;) {
            // Remembered under the lock so that the predicate can tell an arrival from a spurious
            // wake-up. Each arrival starts a new `quiet` period, so a slow but steady flow is
            // waited out to the end, however long it takes.
            std::size_t before = got_;
            if (got_ >= n || !cv_.wait_for(lk, quiet, [&] { return got_ != before; }))
                return got_;
        }
    }
    std::size_t Got() {
        std::lock_guard lk(mu_);
        return got_;
    }
    // Waits up to `limit` for the count to pass n; the count.
    std::size_t WaitBeyond(std::size_t n, Clock::duration limit) {
        std::unique_lock lk(mu_);
        // One deadline for the whole wait, and a single arrival beyond n ends it. On a timeout the
        // count returned is still n, which `windowed` takes as the sign of a loss.
        cv_.wait_for(lk, limit, [&] { return got_ > n; });
        return got_;
    }
    // The span between the first and the last arrival since `Reset`. One packet gives zero, so the
    // callers ask for at least two before they divide by it.
    double Seconds() {
        std::lock_guard lk(mu_);
        return std::chrono::duration<double>(last_ - first_).count();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<std::uint8_t>> out_;
    std::size_t got_ = 0;
    Clock::time_point first_, last_;
    bool closed_ = false;
    wireguard::BoundedQueue<int> events_{wireguard::kTunEventQueue};
};

// One end of the tunnel: key pair, TUN and engine. `dev` is declared after `tun` and so is
// released first. The destructor closes the engine even when a function has closed it already, as
// `webrtcTunnel` does.
struct Node {
    wireguard::StaticIdentity id =
        wireguard::StaticIdentity::FromPrivate(crypto::GeneratePrivateKey());
    std::shared_ptr<CountingTun> tun = std::make_shared<CountingTun>();
    std::shared_ptr<wireguard::Device> dev;
    std::string priv() const { return base::EncodeHex(id.privateKey.span()); }
    std::string pub() const { return base::EncodeHex(id.publicKey); }
    ~Node() {
        if (dev)
            dev->Close();
    }
};

const std::vector<std::uint8_t> kDown =
    oxa::testing::ip::udp(oxa::testing::ip::V4{10, 0, 0, 1}, oxa::testing::ip::V4{10, 0, 0, 2}, 9,
                          40000, std::vector<std::uint8_t>(kPacketSize - 28, 7));
const std::vector<std::uint8_t> kUp =
    oxa::testing::ip::udp(oxa::testing::ip::V4{10, 0, 0, 2}, oxa::testing::ip::V4{10, 0, 0, 1},
                          40000, 9, std::vector<std::uint8_t>(kPacketSize - 28, 7));

// `mbps` is in megabytes (1e6 bytes) per second, not megabits, and `loss` is a fraction from 0 to
// 1 that `line` prints as a percentage.
struct Rate {
    double pps = 0, mbps = 0, loss = 0;
};

// Blasts kPackets from a to b once the tunnel is up.
Rate blast(Node &a, Node &b, bool up = true) {
    b.tun->Reset();
    // Injecting never waits: the packets pile up in the sender's TUN queue and the engine takes
    // them as fast as it can, with nothing holding it back to the receiver's pace.
    for (int i = 0; i < kPackets; ++i)
        a.tun->Inject(up ? kUp : kDown);
    std::size_t got = b.tun->WaitFor(kPackets, 500ms);
    double secs = b.tun->Seconds();
    if (got < 2 || secs <= 0)
        return {};
    // With 19000 arrivals in 0.5 s this gives 38000 packets/s, 19000 * 1200 / 0.5 / 1e6 = 45.6
    // MB/s and a loss of 0.05.
    return {got / secs, got * kPacketSize / secs / 1e6, 1.0 - double(got) / kPackets};
}

// At most kWindow packets in flight, as a flow with a congestion window keeps: a window
// that sees no arrival for kLossWait counts as lost and a new one starts.
constexpr std::size_t kWindow = 256;
constexpr auto kLossWait = 50ms;
Rate windowed(Node &a, Node &b, bool up = true) {
    b.tun->Reset();
    std::size_t sent = 0, lost = 0;
    while (sent < std::size_t(kPackets)) {
        std::size_t got = b.tun->Got();
        // Packets in flight are `sent - got - lost`. With 1000 sent, 700 arrived and 44 written
        // off, the limit is 700 + 44 + 256 = 1000, so the next packet has to wait for an arrival.
        if (sent < got + lost + kWindow) {
            a.tun->Inject(up ? kUp : kDown);
            ++sent;
            continue;
        }
        // Silence for the whole wait writes off everything in flight. The value is assigned, not
        // added, because `sent - got` already includes earlier losses: with 1000 sent and 700
        // arrived, `lost` becomes 300 and the limit moves to 1256, a full window again.
        if (b.tun->WaitBeyond(got, kLossWait) == got)
            lost = sent - got;
    }
    // The last window may still be on its way when the sending loop ends. The loss reported below
    // comes from the arrivals after this wait, not from `lost`, which only steers the window.
    std::size_t got = b.tun->WaitFor(kPackets, 300ms);
    double secs = b.tun->Seconds();
    if (got < 2 || secs <= 0)
        return {};
    return {got / secs, got * kPacketSize / secs / 1e6, 1.0 - double(got) / kPackets};
}

// Sends one packet at a time until one arrives; the time that took.
double firstPacket(Node &a, Node &b) {
    auto start = Clock::now();
    // At most 20 tries of one second each, then -1. The count is not reset here, so this has to
    // run before anything else has arrived at b's TUN.
    for (int i = 0; i < 20; ++i) {
        a.tun->Inject(kUp);
        if (b.tun->WaitFor(1, 1s) >= 1)
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return -1;
}

// Reads back the port the system chose, since the callee is configured with `listen_port=0`. The
// 12 is the length of the key with its equals sign: "listen_port=51820" followed by a newline
// yields "51820".
std::string listenPort(wireguard::Device &dev) {
    auto text = dev.IpcGet();
    auto at = text->find("listen_port=");
    return text->substr(at + 12, text->find('\n', at) - at - 12);
}

struct Figures {
    double firstMs = 0, channelMs = 0;
    Rate blastUp, windowUp, windowDown; // up: towards the callee
};

Figures udpTunnel() {
    Figures f;
    Node srv, cli;
    srv.dev = wireguard::NewDevice(srv.tun, wireguard::NewUDPBind(), {});
    cli.dev = wireguard::NewDevice(cli.tun, wireguard::NewUDPBind(), {});
    (void)srv.dev->Up();
    (void)cli.dev->Up();
    (void)srv.dev->IpcSetOperation(
        fmt::format("private_key={}\nlisten_port=0\npublic_key={}\nallowed_ip=10.0.0.2/32\n",
                    srv.priv(), cli.pub()));
    (void)cli.dev->IpcSetOperation(fmt::format(
        "private_key={}\npublic_key={}\nendpoint=127.0.0.1:{}\nallowed_ip=10.0.0.1/32\n",
        cli.priv(), srv.pub(), listenPort(*srv.dev)));
    // Must come before the other runs: only the caller is given an endpoint, and the callee learns
    // where to send from the caller's packets. The later run from `srv` to `cli` depends on that.
    f.firstMs = firstPacket(cli, srv);
    f.blastUp = blast(cli, srv);
    f.windowUp = windowed(cli, srv);
    f.windowDown = windowed(srv, cli, false);
    return f;
}

Figures webrtcTunnel() {
    Figures f;
    Node srv, cli;
    auto srvCfg = std::make_shared<bind::testing::TestConfig>();
    auto cliCfg = std::make_shared<bind::testing::TestConfig>();
    auto loopbackListen = [](const base::Context &ctx, webrtc::Settings &s, std::uint16_t port) {
        auto actual = bind::Bind::listenStdTry(ctx, s, port);
        s.includeLoopback = true; // both ends share the namespace's loopback
        return actual;
    };
    auto srvBind = bind::Bind::New(srvCfg), cliBind = bind::Bind::New(cliCfg);
    srvBind->listenTry = loopbackListen;
    cliBind->listenTry = loopbackListen;

    auto [requests, cancel] = base::WithCancel(base::Background());
    // Port 0 lets the system pick a free port; the callee's URL below is built from
    // `listener->Port()`.
    auto listener = std::move(httpx::TcpListener::Listen("127.0.0.1", 0)).value();
    httpx::Server<httpx::TcpListener::Socket> http{httpx::Router{}};
    http.OnUpgrade([&, ctx = requests](std::shared_ptr<httpx::TcpListener::Socket> s, auto req,
                                       auto) { srvBind->ServeHTTP(ctx, req, std::move(*s)); });
    // `Serve` occupies this thread until the listener is closed, which is why the teardown closes
    // the listener before it joins.
    std::thread serving([&] { (void)http.Serve(*listener); });

    config::Config rec;
    // The bind's records carry the keys in base64, while the engines get the same keys in hex
    // through `priv()` and `pub()`. Both forms must come from the same identity.
    rec.Key = base::EncodeBase64(srv.id.privateKey.span());
    config::Peer caller;
    caller.Pubkey = base::EncodeBase64(cli.id.publicKey);
    rec.Peer = std::vector<config::Peer>{caller};
    srvCfg->SetRecord(rec);
    config::Peer callee;
    callee.Pubkey = base::EncodeBase64(srv.id.publicKey);
    callee.WHIP = std::vector<std::string>{fmt::format("ws://127.0.0.1:{}/oxa", listener->Port())};

    auto srvExpiry = std::make_shared<vpn::ExpiryBind>(srvBind, wireguard::Logger{});
    auto cliExpiry = std::make_shared<vpn::ExpiryBind>(cliBind, wireguard::Logger{});
    srv.dev = wireguard::NewDevice(srv.tun, srvExpiry, {});
    cli.dev = wireguard::NewDevice(cli.tun, cliExpiry, {});
    // The wrapper and the engine refer to each other: the engine is built with the wrapper, which
    // can be given its engine only afterwards. This is done before either engine is brought up.
    srvExpiry->Init(srv.dev);
    cliExpiry->Init(cli.dev);
    (void)srv.dev->Up();
    (void)cli.dev->Up();
    (void)srv.dev->IpcSetOperation(
        fmt::format("private_key={}\nlisten_port=0\npublic_key={}\nallowed_ip=10.0.0.2/32\n",
                    srv.priv(), cli.pub()));
    (void)cli.dev->IpcSetOperation(
        fmt::format("private_key={}\npublic_key={}\nendpoint={}\nallowed_ip=10.0.0.1/32\n",
                    cli.priv(), srv.pub(), callee.Endpoint()));
    // Started once both ends are configured, so the two times below include the signalling but not
    // the set-up. Both count from here, so the channel's time includes the wait for the first
    // packet.
    auto start = Clock::now();
    f.firstMs = firstPacket(cli, srv);
    auto out = cliBind->Outbound(callee.Pubkey);
    // Polls the state bits of the status word, because the first packet can arrive over the
    // WebSocket before the data channel opens. The wait ends 30 s after `start` at the latest, and
    // at once when there is no outbound connection.
    while (out && (out->Status().Word() & 0xF00) != whip::StatusDCOpen.Word() &&
           Clock::now() - start < 30s)
        std::this_thread::sleep_for(1ms);
    f.channelMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    f.blastUp = blast(cli, srv);
    f.windowUp = windowed(cli, srv);
    f.windowDown = windowed(srv, cli, false);

    // The engines stop first, then the context of the upgraded requests is cancelled. The upgrade
    // handler refers to locals of this function, so the serving thread is joined before they go
    // out of scope.
    srv.dev->Close();
    cli.dev->Close();
    cancel();
    listener->Close();
    serving.join();
    http.Close();
    return f;
}

void line(const char *what, const Rate &u, const Rate &w) {
    std::printf("  %-40s udp %6.0f pkt/s %5.1f MB/s loss %4.1f%% | webrtc %6.0f pkt/s %5.1f MB/s "
                "loss %4.1f%% | ratio %.2f\n",
                what, u.pps, u.mbps, u.loss * 100, w.pps, w.mbps, w.loss * 100,
                u.pps > 0 ? w.pps / u.pps : 0);
}

} // namespace

int main(int argc, char **argv) {
    if (auto rc = oxa::bench::Usage(
            argc, argv,
            "Two WireGuard engines joined by the WebRTC bind against the same engines on plain "
            "UDP:\ntime to the first packet and to an open data channel, and one-way throughput of "
            "1200-byte\npackets. Needs root (it makes its own network namespace)."))
        return *rc;
    if (!oxa::testing::NetnsProblem().empty()) {
        std::fprintf(stderr, "bench_bind_tunnel: %s\n", oxa::testing::NetnsProblem().c_str());
        return 1;
    }
    std::printf("one-way, %zu-byte packets, %d sent per figure\n", kPacketSize, kPackets);
    for (int run = 0; run < kRuns; ++run) {
        // The two initialisers run one after the other, so the tunnels do not compete for the
        // processor.
        Figures u = udpTunnel(), w = webrtcTunnel();
        std::printf("run %d: first packet udp %.1f ms, webrtc %.1f ms (over the WebSocket); data "
                    "channel open at %.1f ms\n",
                    run, u.firstMs, w.firstMs, w.channelMs);
        line("all at once, to the callee (inbound):", u.blastUp, w.blastUp);
        line("window 256, to the callee (inbound):", u.windowUp, w.windowUp);
        line("window 256, to the caller (outbound):", u.windowDown, w.windowDown);
    }
    return 0;
}
