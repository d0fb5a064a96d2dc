// Two oxa-vpn processes, each in its own network namespace, joined by a veth pair and
// driven through their control API: node a serves its signalling on an HTTP linker, node b
// has a's linker address as the peer's signalling address. Everything the tunnel carries
// is checked where it arrives.
#include "netns.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

using namespace oxa::e2e;

namespace {

// Seconds a first ping may take: signalling, ICE, DTLS and SCTP on a veth take well under
// one, but a caller whose session died waits for the engine's handshake retry (5 s).
constexpr int kPingLimit = 30;
constexpr std::size_t kTransferBytes = 4 << 20;
// a's WireGuard listen port, which its ICE socket shares: the port b sees a at.
constexpr int kPortA = 51820;

struct Plan {
    std::string routeA = "10.77.0.1/24", routeB = "10.77.0.2/24";
    std::string allowB = "10.77.0.2/32"; // b in a's plan
    std::string allowA = "10.77.0.1/32"; // a in b's plan
    bool vtunA = false;
    bool aKnowsB = false; // b serves a linker too, and a's entry for b has its address
    // a links to an oxa-relay in b's namespace instead of listening; b calls a there.
    bool viaRelay = false;
    // coturn in b's namespace on b's veth address, the one ICE server of both nodes, and no
    // UDP between the namespaces but to and from coturn's port.
    bool turnOnly = false;
    // No UDP between the namespaces at all: packets can only ride the signalling WebSocket.
    bool noUDP = false;
};

constexpr int kTurnPort = 3478;

class Tunnel {
  public:
    Tunnel(const std::string &prefix, int net, Plan p)
        : netns(prefix, net), plan(std::move(p)), port(20000 + ::getpid() % 20000) {}

    // Starts a fresh process for a (with keyA when set, so a restart is the same node).
    std::string upA(const std::string &keyA = {}) {
        a = std::make_unique<Node>(netns.a, "a");
        std::string key = keyA.empty() ? "" : fmt::format(R"(,"Key":"{}")", keyA);
        std::string err =
            a->Set("settings", "",
                   fmt::format(R"({{"Tun":"{}","VTun":{},"Port":{},"Route":["{}"]{}{}}})",
                               tunName('a'), plan.vtunA, kPortA, plan.routeA, key, ice()));
        if (err.empty())
            err = a->Set("linker", "add",
                         plan.viaRelay ? fmt::format("ws://{}:{}/link/node-a", netns.addrB, port)
                                       : link(netns.addrA));
        return err;
    }
    std::string upB(const std::string &keyB = {}) {
        b = std::make_unique<Node>(netns.b, "b");
        std::string key = keyB.empty() ? "" : fmt::format(R"(,"Key":"{}")", keyB);
        std::string err = b->Set("settings", "",
                                 fmt::format(R"({{"Tun":"{}","Route":["{}"]{}{}}})", tunName('b'),
                                             plan.routeB, key, ice()));
        if (err.empty() && plan.aKnowsB)
            err = b->Set("linker", "add", link(netns.addrB));
        return err;
    }
    // b learns a with a's signalling address; a persistent keepalive makes b call at once.
    std::string introduceA(int keepalive) {
        return b->Set("peer", "add",
                      fmt::format(R"({{"Name":"a","Pubkey":"{}","Allow":["{}"],)"
                                  R"("WHIP":["{}"],"Auto":{}}})",
                                  a->Pubkey(), plan.allowA,
                                  plan.viaRelay
                                      ? fmt::format("ws://{}:{}/node-a/", netns.addrB, port)
                                      : whip(netns.addrA),
                                  keepalive));
    }
    std::string introduceB() {
        std::string whipB = plan.aKnowsB ? fmt::format(R"(,"WHIP":["{}"])", whip(netns.addrB)) : "";
        return a->Set("peer", "add",
                      fmt::format(R"({{"Name":"b","Pubkey":"{}","Allow":["{}"]{}}})", b->Pubkey(),
                                  plan.allowB, whipB));
    }
    std::string introduce() {
        std::string err = introduceB();
        return err.empty() ? introduceA(10) : err;
    }
    // The common opening: both processes configured and started.
    std::string open() {
        if (!netns.error.empty())
            return netns.error;
        if (plan.viaRelay && !startRelay())
            return "oxa-relay did not start listening";
        if (auto err = configure(); !err.empty())
            return err;
        if (auto err = a->Start(3); !err.empty())
            return "start a: " + err;
        if (auto err = b->Start(3); !err.empty())
            return "start b: " + err;
        return "";
    }
    // Both processes configured, neither started.
    std::string configure() {
        if (plan.turnOnly && !startTurn())
            return "coturn did not start, or UDP could not be blocked";
        if (plan.noUDP && !blockUDP(""))
            return "UDP could not be blocked";
        if (auto err = upA(); !err.empty())
            return "a: " + err;
        if (auto err = upB(); !err.empty())
            return "b: " + err;
        return introduce();
    }
    // a's namespace drops every UDP datagram to or from b, but those of `except` (a port
    // rule such as "udp dport != 3478"; empty: none).
    bool blockUDP(const std::string &exceptOut, const std::string &exceptIn = "") {
        const std::string nft = fmt::format("ip netns exec {} nft", netns.a);
        const std::string out = exceptOut.empty() ? "meta l4proto udp" : exceptOut;
        const std::string in = exceptIn.empty() ? "meta l4proto udp" : exceptIn;
        return Sh(fmt::format(
                   "{} add table inet t && "
                   "{} add chain inet t o '{{ type filter hook output priority 0; }}' && "
                   "{} add chain inet t i '{{ type filter hook input priority 0; }}' && "
                   "{} add rule inet t o ip daddr {} {} drop && "
                   "{} add rule inet t i ip saddr {} {} drop",
                   nft, nft, nft, nft, netns.addrB, out, nft, netns.addrB, in)) == 0;
    }
    // oxa-relay (built next to oxa-vpn) in b's namespace on b's veth address; it ends with
    // the namespace.
    bool startRelay() {
        std::string vpn = oxa::frontend::DefaultBackendPath();
        std::string relay = vpn.substr(0, vpn.rfind('/') + 1) + "oxa-relay";
        Sh(fmt::format("ip netns exec {} {} --listen {}:{} >/dev/null 2>&1 &", netns.b, relay,
                       netns.addrB, port));
        return listening(netns.b, port, true);
    }
    // coturn in b's namespace (it ends with the namespace), and a's namespace dropping every
    // UDP datagram to or from b but coturn's.
    bool startTurn() {
        Sh(fmt::format("ip netns exec {} turnserver -n --listening-ip={} --relay-ip={} "
                       "--listening-port={} --min-port=49200 --max-port=49300 --lt-cred-mech "
                       "--user=test:secret --realm=test.realm --no-cli --no-tls --no-dtls "
                       "--no-tcp >/dev/null 2>&1 &",
                       netns.b, netns.addrB, netns.addrB, kTurnPort));
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i)
            up = Sh(fmt::format("ip netns exec {} ss -lunH 'sport = :{}' | grep -q .", netns.b,
                                kTurnPort)) == 0;
        return up && blockUDP(fmt::format("udp dport != {}", kTurnPort),
                              fmt::format("udp sport != {}", kTurnPort));
    }
    std::string ice() const {
        if (!plan.turnOnly)
            return "";
        return fmt::format(R"(,"ICE":["turn://test:secret@{}:{}"])", netns.addrB, kTurnPort);
    }
    // Whether a TCP socket in ns listens on port reaches `want` within 200 probes, each
    // asking the kernel.
    bool listening(const std::string &ns, int p, bool want) const {
        for (int i = 0; i < 200; ++i)
            if ((Sh(fmt::format("ip netns exec {} ss -ltnH 'sport = :{}' | grep -q .", ns, p)) ==
                 0) == want)
                return true;
        return false;
    }
    std::string tunName(char side) const {
        return fmt::format("oxe{}{}", side, ::getpid() % 100000);
    }
    std::string link(const std::string &addr) const {
        return fmt::format("http://{}:{}/", addr, port);
    }
    std::string whip(const std::string &addr) const {
        return fmt::format("ws://{}:{}/", addr, port);
    }
    std::string logs() const {
        return "--- a ---\n" + (a ? a->Log() : "") + "--- b ---\n" + (b ? b->Log() : "");
    }

    NetPair netns;
    Plan plan;
    const int port;
    std::unique_ptr<Node> a, b;
};

// The status entry of the peer with this name.
boost::json::object peerStatus(Node &n, const std::string &peer) {
    auto st = n.Status();
    if (st.contains("Peer"))
        for (auto &p : st["Peer"].as_array())
            if (p.as_object().at("Name") == peer.c_str())
                return p.as_object();
    return {};
}

std::int64_t counter(const boost::json::object &p, const char *name) {
    return p.contains(name) ? p.at(name).as_int64() : -1;
}

} // namespace

TEST(Tunnel, SystemTunsCarryPingAndTCPBothWaysAndRecoverAfterARestart) {
    Tunnel t("oxt1", 171, {});
    ASSERT_EQ(t.open(), "");
    ASSERT_TRUE(Ping(t.netns.b, "10.77.0.1", kPingLimit)) << t.logs();
    EXPECT_TRUE(Ping(t.netns.a, "10.77.0.2", kPingLimit));

    auto ab = TCPTransfer(t.netns.b, "10.77.0.2", t.netns.a, "10.77.0.2", 5001, kTransferBytes);
    EXPECT_TRUE(ab.ok) << ab.error << " after " << ab.received;
    EXPECT_EQ(ab.peerSeen, "10.77.0.1");
    auto ba = TCPTransfer(t.netns.a, "10.77.0.1", t.netns.b, "10.77.0.1", 5002, kTransferBytes);
    EXPECT_TRUE(ba.ok) << ba.error << " after " << ba.received;

    // The endpoint shown is a's ICE address once the data channel carries the packets;
    // each ping is a round trip during which it may switch. An address the stack learned
    // only from a's connectivity checks, before a's candidate was signalled, is shown
    // redacted; the port is a's listen port either way.
    const std::string shown = fmt::format("{}:{}", t.netns.addrA, kPortA);
    const std::string redacted = fmt::format("255.255.255.255:{}", kPortA);
    std::string endpoint;
    for (int i = 0; i < kPingLimit && endpoint != shown && endpoint != redacted; ++i) {
        Ping(t.netns.b, "10.77.0.1", 1);
        auto p = peerStatus(*t.b, "a");
        endpoint = p.contains("Endpoint") ? std::string(p["Endpoint"].as_string()) : "";
    }
    EXPECT_TRUE(endpoint == shown || endpoint == redacted) << endpoint;
    auto before = peerStatus(*t.b, "a");
    ASSERT_TRUE(before.contains("LastHandshakeTime"));
    EXPECT_TRUE(before["LastHandshakeTime"].is_string()) << "a handshake time is shown";
    EXPECT_GT(counter(before, "ReceiveBytes"), std::int64_t(kTransferBytes));
    EXPECT_GT(counter(before, "TransmitBytes"), std::int64_t(kTransferBytes));
    auto more = TCPTransfer(t.netns.a, "10.77.0.1", t.netns.b, "10.77.0.1", 5003, 1 << 20);
    EXPECT_TRUE(more.ok) << more.error;
    auto after = peerStatus(*t.b, "a");
    EXPECT_GT(counter(after, "TransmitBytes"), counter(before, "TransmitBytes") + (1 << 20));
    EXPECT_GT(counter(after, "ReceiveBytes"), counter(before, "ReceiveBytes"));

    // A stop and a start of b's device: a new run dials a again.
    t.b->Stop(2);
    ASSERT_EQ(t.b->Start(2), "");
    EXPECT_TRUE(Ping(t.netns.b, "10.77.0.1", kPingLimit)) << t.logs();

    // Stopping a's linkers takes its listener down (in their own task) and leaves the
    // device running; starting them brings the listener back.
    t.a->Stop(1);
    EXPECT_TRUE(t.listening(t.netns.a, t.port, false));
    auto st = t.a->Status();
    EXPECT_EQ(st["Running"], true);
    EXPECT_EQ(st["Linker"].as_array().at(0).at("Running"), false);
    ASSERT_EQ(t.a->Start(1), "");
    EXPECT_TRUE(t.listening(t.netns.a, t.port, true));
}

TEST(Tunnel, VirtualTunAnswersPingsFromItsUserSpaceStack) {
    Plan p;
    p.vtunA = true;
    Tunnel t("oxt2", 172, p);
    ASSERT_EQ(t.open(), "");
    EXPECT_EQ(ShOut("ip -n " + t.netns.a + " -o link show | grep -c " + t.tunName('a')), "0\n")
        << "a has no kernel TUN";
    EXPECT_TRUE(Ping(t.netns.b, "10.77.0.1", kPingLimit)) << t.logs();
}

TEST(Tunnel, OverlappingPlansMeetUnderTheirNATAddresses) {
    // Both nodes use 10.0.0.1/24 for themselves; each sees the other in its NAT prefix
    // 100.64.0.0/10 (the default, with itself at 100.64.0.1).
    Plan p;
    p.routeA = p.routeB = "10.0.0.1/24";
    p.allowB = "100.64.0.9/32";
    p.allowA = "100.64.0.5/32";
    Tunnel t("oxt3", 173, p);
    ASSERT_EQ(t.open(), "");
    ASSERT_TRUE(Ping(t.netns.b, "100.64.0.5", kPingLimit)) << t.logs();
    EXPECT_TRUE(Ping(t.netns.a, "100.64.0.9", kPingLimit));
    // TCP both ways: the kernels accept every segment only with valid checksums, and each
    // server sees the other node under the address its own plan gave it.
    auto toB = TCPTransfer(t.netns.b, "100.64.0.1", t.netns.a, "100.64.0.9", 5001, 1 << 20);
    EXPECT_TRUE(toB.ok) << toB.error;
    EXPECT_EQ(toB.peerSeen, "100.64.0.5");
    auto toA = TCPTransfer(t.netns.a, "100.64.0.1", t.netns.b, "100.64.0.5", 5002, 1 << 20);
    EXPECT_TRUE(toA.ok) << toA.error;
    EXPECT_EQ(toA.peerSeen, "100.64.0.9");
}

TEST(Tunnel, ACallerDialsAgainWhenTheNodeItCalledComesBack) {
    Tunnel t("oxt4", 174, {});
    ASSERT_EQ(t.open(), "");
    ASSERT_TRUE(Ping(t.netns.b, "10.77.0.1", kPingLimit)) << t.logs();
    std::string keyA(t.a->Status()["Key"].as_string());

    // a dies without a word; b's session to it is dead. The same node comes back.
    t.a->Kill();
    ASSERT_EQ(t.upA(keyA), "");
    ASSERT_EQ(t.introduceB(), "");
    ASSERT_EQ(t.a->Start(3), "");
    EXPECT_TRUE(Ping(t.netns.b, "10.77.0.1", kPingLimit)) << t.logs();
    EXPECT_TRUE(Ping(t.netns.a, "10.77.0.2", kPingLimit));
}

TEST(Tunnel, ADeadSessionACallerOpenedIsReplacedByCallingItBack) {
    Plan p;
    p.aKnowsB = true;
    Tunnel t("oxt5", 175, p);
    ASSERT_EQ(t.open(), "");
    ASSERT_TRUE(Ping(t.netns.b, "10.77.0.1", kPingLimit)) << t.logs();
    ASSERT_EQ(t.a->Set("log_level", "", "DEBUG"), "");
    std::string keyB(t.b->Status()["Key"].as_string());

    // b, which called a, dies and comes back without calling: it has no keepalive now. a's
    // session from b is dead (b's port answers unreachable, or a's retried handshake goes
    // unanswered), and a calls b instead.
    const std::size_t before = t.a->Log().size();
    t.b->Kill();
    ASSERT_EQ(t.upB(keyB), "");
    ASSERT_EQ(t.introduceA(0), "");
    ASSERT_EQ(t.b->Start(3), "");
    EXPECT_TRUE(Ping(t.netns.a, "10.77.0.2", kPingLimit)) << t.logs();
    const std::string since = t.a->Log().substr(before);
    EXPECT_NE(since.find("websocket 连接成功 peer=\"" + t.b->Pubkey() + "\" side=client"),
              std::string::npos)
        << t.logs();
    EXPECT_TRUE(Ping(t.netns.b, "10.77.0.1", kPingLimit));
}

TEST(Tunnel, NodesMeetThroughARelayWithoutAListener) {
    Plan p;
    p.viaRelay = true;
    Tunnel t("oxt6", 176, p);
    ASSERT_EQ(t.open(), "");
    ASSERT_TRUE(Ping(t.netns.b, "10.77.0.1", kPingLimit)) << t.logs();
    EXPECT_TRUE(Ping(t.netns.a, "10.77.0.2", kPingLimit));
    auto st = t.a->Status();
    ASSERT_TRUE(st.contains("Linker") && st["Linker"].as_array().size() == 1u);
    EXPECT_EQ(st["Linker"].as_array()[0].at("Running"), true);
    EXPECT_EQ(
        ShOut(fmt::format("ip netns exec {} ss -ltnH | grep -c {}:", t.netns.a, t.netns.addrA)),
        "0\n")
        << "a listens nowhere";
}

// A node's tunnel addresses are interface addresses like any other, and while the tunnel
// rides the signalling WebSocket a check between them succeeds: ICE must not settle on that
// path, which collapses with the tunnel it carries. With UDP between the nodes blocked but
// to coturn, the peers meet through coturn and stay up.
TEST(Tunnel, ICENeverTakesAPathThroughItsOwnTunnel) {
    Plan p;
    p.turnOnly = true;
    Tunnel t("oxt7", 177, p);
    ASSERT_EQ(t.open(), "") << t.logs();
    ASSERT_TRUE(Ping(t.netns.b, "10.77.0.1", kPingLimit)) << t.logs();
    // Once the channel is open (the status shows an address, not the session's state), the
    // path is coturn's relay on b's address, never a tunnel address.
    // Each look is a request to b, not a sleep.
    std::string endpoint;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        auto st = peerStatus(*t.b, "a");
        if (st.contains("Endpoint") && st["Endpoint"].is_string())
            endpoint = st["Endpoint"].as_string().c_str();
        if (!endpoint.empty() && endpoint.rfind("127.0.0.1:", 0) != 0)
            break;
    }
    EXPECT_EQ(endpoint.rfind(t.netns.addrB + ":", 0), 0u) << endpoint << "\n" << t.logs();
    const std::string out = ShOut(fmt::format(
        "ip netns exec {} ping -n -q -c 20 -i 0.2 -W 2 10.77.0.1 | grep -o '[0-9]* received'",
        t.netns.b));
    EXPECT_GE(std::atoi(out.c_str()), 18) << out << t.logs();
}

namespace {

// The path entry of the peer with this name; empty when the report has none.
boost::json::object peerPath(Node &n, const std::string &peer) {
    boost::system::error_code ec;
    auto v = boost::json::parse(n.Get("paths"), ec);
    if (!ec && v.is_array())
        for (auto &p : v.as_array())
            if (p.is_object() && p.as_object().contains("Name") &&
                p.as_object().at("Name") == peer.c_str())
                return p.as_object();
    return {};
}

std::string text(const boost::json::object &o, const char *key) {
    auto *v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : "";
}

} // namespace

// Each state the path report can show without waiting out a timeout: idle before the
// device starts, then what carries b's packets to a once a ping has crossed.
TEST(Tunnel, PathReportShowsWhatCarriesEachPeersPackets) {
    struct Case {
        const char *name;
        Plan plan;
        std::string state;
    };
    Plan direct, turn, ws;
    turn.turnOnly = true;
    ws.noUDP = true;
    const Case cases[] = {
        {"direct", direct, "direct"},
        {"relay only", turn, "relayed"},
        {"no UDP", ws, "websocket"},
    };
    int net = 178;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel t("oxt8", net++, c.plan);
        ASSERT_EQ(t.netns.error, "");
        ASSERT_EQ(t.configure(), "");
        auto idle = peerPath(*t.b, "a");
        EXPECT_EQ(text(idle, "State"), "idle") << boost::json::serialize(idle);
        EXPECT_EQ(text(idle, "Pubkey"), t.a->Pubkey());
        EXPECT_TRUE(idle.contains("Setup") && idle["Setup"].as_array().empty());
        ASSERT_EQ(t.a->Start(3), "");
        ASSERT_EQ(t.b->Start(3), "");
        ASSERT_TRUE(Ping(t.netns.b, "10.77.0.1", kPingLimit)) << t.logs();
        // Each look is a request to b, not a sleep; the channel may open a moment after
        // the first ping crossed the WebSocket.
        boost::json::object path;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until && text(path, "State") != c.state)
            path = peerPath(*t.b, "a");
        const std::string shown = boost::json::serialize(path);
        ASSERT_EQ(text(path, "State"), c.state) << shown << "\n" << t.logs();
        std::vector<std::string> steps;
        for (auto &s : path["Setup"].as_array())
            steps.push_back(std::string(s.at("Step").as_string()));
        for (const char *step : {"dial", "open", "initiation", "reply"})
            EXPECT_NE(std::find(steps.begin(), steps.end(), step), steps.end()) << shown;
        if (c.state == "websocket") {
            EXPECT_TRUE(path["Local"].is_null() && path["RTT"].is_null()) << shown;
            continue;
        }
        EXPECT_NE(std::find(steps.begin(), steps.end(), "channel"), steps.end()) << shown;
        EXPECT_EQ(text(path, "RTTSource"), "ice") << shown;
        EXPECT_TRUE(path["RTT"].is_number()) << shown;
        const auto local = path["Local"].as_object(), remote = path["Remote"].as_object();
        if (c.state == "direct") {
            EXPECT_EQ(text(local, "Type"), "host") << shown;
            EXPECT_EQ(text(local, "Address").rfind(t.netns.addrB + ":", 0), 0u) << shown;
            EXPECT_EQ(text(path, "Why"), "") << shown;
        } else {
            EXPECT_TRUE(text(local, "Type") == "relay" || text(remote, "Type") == "relay") << shown;
            EXPECT_EQ(text(path, "Why").rfind("no direct pair succeeded in ", 0), 0u) << shown;
            if (text(local, "Type") == "relay") {
                EXPECT_EQ(text(local, "Relay"), "udp") << shown;
                EXPECT_EQ(text(local, "Server"),
                          fmt::format("turn:{}:{}", t.netns.addrB, kTurnPort))
                    << shown;
            }
        }
    }
}
