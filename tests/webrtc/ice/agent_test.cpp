/*
 * Connects real ICE agents over loopback, between network namespaces and through a relay, and
 * checks what an agent gathers. Most of the connection work is in runPeer, which runs one agent on
 * its own io_context and trades credentials and candidates with the other side over a socket pair.
 * forkPeer runs the same function in a child process and reduces the result to an exit status, so
 * the parent can judge both sides. The gathering tests need no peer and drive an agent directly.
 */
#include "webrtc/ice/agent.h"
#include "webrtc/ice/settings.h"
#include "webrtc/ice/turn_relay_factory.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <istream>

namespace oxa::webrtc::ice {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// What one side of a connection saw.
struct Outcome {
    bool connected = false, gotData = false, peerGotData = false;
    std::vector<CandidateType> announced;
    std::optional<udp::endpoint> selected;
    // Stays -1 when no pair was selected, which keeps that case apart from a real path index.
    int selectedVia = -1;
    bool controlling = false;
    std::uint64_t directSent = 0; // datagrams sent on the shared socket
};

// One ICE peer that talks to the other side over a line protocol on `fd` (credentials,
// candidates, end-of-candidates, "got" once data arrived), connects, and sends a DTLS-looking
// datagram until the peer reports it. Runs its own io_context: in this process or a child.
Outcome runPeer(int fd, AgentSettings s,
                std::function<void(boost::asio::io_context &, AgentSettings &)> customize = {}) {
    boost::asio::io_context io;
    // Runs before the agent is created, so a relay factory can be bound to this peer's io_context.
    // s is a copy, so the caller's settings are not touched.
    if (customize)
        customize(io, s);
    auto sock = UdpMux::Listen(io, 0);
    // An Outcome with its flags all false fails the caller's checks, so the error needs no
    // separate path.
    if (!sock.ok())
        return {};
    UdpMux mux(io, std::move(sock).value());
    auto agent = Agent::Create(io, mux, s);
    // The descriptor closes what it owns, so it gets a duplicate and the caller stays responsible
    // for fd.
    boost::asio::posix::stream_descriptor pipe(io, ::dup(fd));
    Outcome out;
    auto writeLine = [&](std::string l) {
        l += '\n';
        boost::system::error_code ec;
        boost::asio::write(pipe, boost::asio::buffer(l), ec);
    };
    // Called wherever one of the three flags may have changed, as they can arrive in any order.
    // Stopping as soon as our own data arrived would end the resends while the peer may still be
    // waiting for its copy.
    auto finish = [&] {
        if (out.connected && out.gotData && out.peerGotData)
            io.stop();
    };
    agent->onCandidate = [&](const Candidate &c) {
        out.announced.push_back(c.type);
        writeLine("cand " + FormatCandidate(c));
    };
    agent->onGatheringDone = [&] { writeLine("end"); };
    agent->onState = [&](IceState st) {
        if (st == IceState::connected)
            out.connected = true;
        finish();
    };
    agent->onData = [&](std::span<const std::uint8_t> d) {
        // Matches the three bytes sendData sends. The peer repeats them every 50 ms, and the
        // gotData test keeps the reply to a single "got" line.
        if (d.size() == 3 && d[0] == 23 && !out.gotData) {
            out.gotData = true;
            writeLine("got");
            finish();
        }
    };
    // Data until the peer has it; DTLS records start with 20-63, so the mux routes it.
    boost::asio::steady_timer tick(io);
    // Starts before there is a path, so early datagrams may go nowhere; the repeat makes up for
    // those and for later losses. Once the peer has reported data the timer goes on but nothing
    // more is sent.
    std::function<void()> sendData = [&] {
        if (!out.peerGotData)
            agent->Send(std::vector<std::uint8_t>{23, 'h', 'i'});
        tick.expires_after(std::chrono::milliseconds(50));
        tick.async_wait([&](auto ec) {
            if (!ec)
                sendData();
        });
    };
    sendData();
    boost::asio::streambuf buf;
    std::function<void()> readLine = [&] {
        // async_read_until may read beyond the newline. The surplus stays in buf for the next
        // round, so the buffer has to be shared by all reads, and getline takes out just one line.
        boost::asio::async_read_until(pipe, buf, '\n', [&](auto ec, std::size_t) {
            if (ec)
                return;
            std::istream in(&buf);
            std::string line;
            std::getline(in, line);
            if (line.starts_with("cred ")) {
                // 5 is the length of "cred ". For "cred ab xyz" the second space is at 7, which
                // gives substr(5, 2) = "ab" and substr(8) = "xyz".
                auto sp = line.find(' ', 5);
                agent->SetRemoteCredentials(line.substr(5, sp - 5), line.substr(sp + 1));
            } else if (line.starts_with("cand ")) {
                // A line that does not parse is skipped, and the exchange goes on with the next
                // one.
                if (auto c = ParseCandidate(line.substr(5)); c.ok())
                    agent->AddRemoteCandidate(*c);
            } else if (line == "end") {
                agent->EndOfRemoteCandidates();
            } else if (line == "got") {
                out.peerGotData = true;
                finish();
            }
            readLine();
        });
    };
    readLine();
    // Written before Gather, so the credentials precede every candidate on the stream.
    writeLine("cred " + agent->LocalCredentials().ufrag + " " + agent->LocalCredentials().pwd);
    agent->Gather();
    // An upper bound: finish stops the loop earlier on success. After a timeout the flags show
    // which step was not reached.
    io.run_for(std::chrono::seconds(20));
    // The results are read before Close, while the agent still has its selected pair.
    out.selected = agent->SelectedRemote();
    if (auto *sel = agent->Checks().Selected())
        out.selectedVia = sel->via;
    out.controlling = agent->Controlling();
    out.directSent = mux.GetStats().sent;
    agent->Close();
    return out;
}

std::function<std::vector<address>()> loopbackOnly() {
    return [] { return std::vector<address>{make_address("127.0.0.1")}; };
}

// Runs `child` in a forked process (optionally inside a network namespace); its exit status
// is 0 when it connected, exchanged data, and was controlled/controlling as asked.
pid_t forkPeer(int fd, const std::string &netns, AgentSettings s) {
    // The parent returns here with the pid. The child must never return into the test runner, so
    // each of its paths ends in _exit, which also skips the exit handlers inherited from the
    // parent.
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // The namespace has to be entered before runPeer opens its sockets, because a socket belongs
    // to the namespace it was created in. Exit status 10 tells this failure from a failed
    // connection, which gives 1.
    if (!netns.empty()) {
        int nsfd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY);
        if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0)
            ::_exit(10);
    }
    auto o = runPeer(fd, s);
    // Comparing the final role with the requested one also catches an agent that switched roles on
    // the way.
    bool ok = o.connected && o.gotData && o.peerGotData && o.controlling == s.controlling;
    ::_exit(ok ? 0 : 1);
}

int waitExit(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child killed by a signal has no exit status; 100 keeps it from passing as 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

// Returns 0 only if the command succeeded, which is what the callers compare with; its output is
// thrown away.
int sh(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

TEST(Agent, TwoProcessesConnectOverLoopback) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    AgentSettings child;
    child.controlling = false;
    child.hostAddresses = loopbackOnly();
    auto pid = forkPeer(sv[1], "", child);
    ::close(sv[1]);
    AgentSettings self;
    self.controlling = true;
    self.hostAddresses = loopbackOnly();
    auto o = runPeer(sv[0], self);
    ::close(sv[0]);
    EXPECT_EQ(waitExit(pid), 0);
    EXPECT_TRUE(o.connected);
    EXPECT_TRUE(o.gotData);
    ASSERT_TRUE(o.selected);
    EXPECT_EQ(o.selected->address(), make_address("127.0.0.1"));
    // With no servers configured and one host address, exactly one candidate may be announced.
    EXPECT_EQ(o.announced, std::vector<CandidateType>{CandidateType::host});
}

// Two network namespaces joined by a veth pair; each peer gathers the host addresses of
// its own namespace.
class NetnsPair : public ::testing::Test {
  protected:
    // When skipped, the names stay empty and TearDown has nothing to delete.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        // The pid in the names keeps parallel runs from colliding over namespaces and interfaces.
        auto p = std::to_string(::getpid());
        a_ = "iceA" + p;
        b_ = "iceB" + p;
        // Both names are already set, so if a later step fails, TearDown still removes what was
        // created. Deleting a namespace takes its end of the veth pair along, and with that the
        // other end.
        ASSERT_EQ(sh("ip netns add " + a_), 0);
        ASSERT_EQ(sh("ip netns add " + b_), 0);
        ASSERT_EQ(sh("ip link add va" + p + " netns " + a_ + " type veth peer name vb" + p +
                     " netns " + b_),
                  0);
        ASSERT_EQ(sh("ip -n " + a_ + " addr add 10.213.0.1/24 dev va" + p), 0);
        ASSERT_EQ(sh("ip -n " + b_ + " addr add 10.213.0.2/24 dev vb" + p), 0);
        ASSERT_EQ(sh("ip -n " + a_ + " link set va" + p + " up"), 0);
        ASSERT_EQ(sh("ip -n " + b_ + " link set vb" + p + " up"), 0);
    }
    void TearDown() override {
        if (!a_.empty())
            sh("ip netns del " + a_);
        if (!b_.empty())
            sh("ip netns del " + b_);
    }
    std::string a_, b_;
};

TEST_F(NetnsPair, AgentsConnectAcrossNamespacesInBothRoles) {
    for (bool aControlling : {true, false}) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        AgentSettings sa, sb;
        sa.controlling = aControlling;
        sb.controlling = !aControlling;
        // Both peers are children because setns would otherwise move the test process itself into
        // a namespace.
        auto pa = forkPeer(sv[0], a_, sa);
        auto pb = forkPeer(sv[1], b_, sb);
        ::close(sv[0]);
        ::close(sv[1]);
        EXPECT_EQ(waitExit(pa), 0) << aControlling;
        EXPECT_EQ(waitExit(pb), 0) << aControlling;
    }
}

// A stand-in TURN allocation: its own loopback socket is the relayed address.
class SocketRelay : public Relay {
  public:
    explicit SocketRelay(boost::asio::io_context &io)
        : sock_(io, udp::endpoint(make_address("127.0.0.1"), 0)) {
        read();
    }
    udp::endpoint RelayedAddress() const override { return sock_.local_endpoint(); }
    udp::endpoint MappedAddress() const override { return {make_address("127.0.0.1"), 1}; }
    // Sends from the relay's own socket, so the peer sees the relayed address as the source. The
    // count rises even if the send fails.
    void SendTo(const udp::endpoint &peer, std::span<const std::uint8_t> d) override {
        boost::system::error_code ec;
        sock_.send_to(boost::asio::buffer(d.data(), d.size()), peer, 0, ec);
        sent++;
    }
    void Close() override {
        boost::system::error_code ec;
        sock_.close(ec);
    }
    void Fail() {
        Close();
        if (onFailed)
            onFailed(base::Error::New("relay gone"));
    }
    int sent = 0;

  private:
    // Keeps one receive pending at a time, since buf_ and from_ are reused; the span given to
    // onData is good only during that call. Closing the socket completes the receive with an
    // error, and the handler then returns without touching a member.
    void read() {
        sock_.async_receive_from(boost::asio::buffer(buf_), from_, [this](auto ec, std::size_t n) {
            if (ec)
                return;
            if (onData)
                onData(from_, {buf_.data(), n});
            read();
        });
    }
    udp::socket sock_;
    std::array<std::uint8_t, 2048> buf_;
    udp::endpoint from_;
};

TEST(Agent, RelayPolicyAnnouncesOnlyRelayAndConnectsThroughIt) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    AgentSettings child;
    child.hostAddresses = loopbackOnly();
    auto pid = forkPeer(sv[1], "", child);
    ::close(sv[1]);

    std::shared_ptr<SocketRelay> relay;
    RelayServer asked;
    AgentSettings self;
    self.controlling = true;
    self.policy = ICETransportPolicy::Relay;
    self.hostAddresses = loopbackOnly();
    // The host address and the STUN URL are there to tempt the agent: under the relay policy
    // neither may lead to an announced candidate.
    self.iceServers = {{{"stun:127.0.0.1:9", "turn:127.0.0.1:3478?transport=tcp"}, "u", "p"}};
    auto o = runPeer(sv[0], self, [&](boost::asio::io_context &io, AgentSettings &s) {
        // Replaces the real TURN client: it records which server was asked for and completes at
        // once, inside the factory call.
        s.relayFactory = [&](const RelayServer &server, auto done) {
            asked = server;
            relay = std::make_shared<SocketRelay>(io);
            done(std::shared_ptr<Relay>(relay));
        };
    });
    ::close(sv[0]);
    EXPECT_EQ(waitExit(pid), 0);
    EXPECT_TRUE(o.connected);
    EXPECT_EQ(o.announced, std::vector<CandidateType>{CandidateType::relay});
    EXPECT_EQ(o.selectedVia, 1);
    // Shows that the transport=tcp part of the URL and the user name reach the factory.
    EXPECT_EQ(asked.transport, RelayServer::Transport::tcp);
    EXPECT_EQ(asked.username, "u");
    ASSERT_TRUE(relay);
    EXPECT_GT(relay->sent, 0);
    EXPECT_EQ(o.directSent, 0u) << "the shared socket must not reveal our address";
}

} // namespace
} // namespace oxa::webrtc::ice

namespace oxa::webrtc::ice {
namespace {

// The node's own tunnel address (an interface the tunnel carries) is never gathered: a path
// through it works only while the tunnel rides the WebSocket.
// Nor is a STUN or TURN server inside it ever asked: on a system TUN its traffic would enter
// the tunnel it is meant to carry.
TEST(Agent, GathersNoHostCandidateInsideItsOwnTunnel) {
    boost::asio::io_context io;
    UdpMux mux(io, UdpMux::Listen(io, 0).value());
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    AgentSettings s;
    s.hostAddresses = [] {
        return std::vector<address>{make_address("10.56.0.1"), make_address("192.0.2.1")};
    };
    s.ownTunnel = [](const address &a) {
        return a.is_v4() && (a.to_v4().to_uint() >> 16) == (10u << 8 | 56u); // 10.56.0.0/16
    };
    // All three kinds of server are inside the tunnel, so each is to be passed over and gathering
    // can finish without waiting for an answer.
    s.iceServers = {
        {{"stun:10.56.0.9:3478", "turn:10.56.0.9:3478", "turn:10.56.0.9:3478?transport=tcp"},
         "u",
         "p"}};
    s.relayFactory = MakeRelayFactory(io, mux, tls, {});
    auto agent = Agent::Create(io, mux, s);
    std::vector<std::string> got;
    agent->onCandidate = [&](const Candidate &c) { got.push_back(c.address); };
    bool done = false;
    agent->onGatheringDone = [&] {
        done = true;
        io.stop();
    };
    agent->Gather();
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(done) << "no server to wait for";
    EXPECT_EQ(got, std::vector<std::string>{"192.0.2.1"});
    // Failed sends are added in, because an attempt that the network refused would still be an
    // attempt.
    EXPECT_EQ(mux.GetStats().sent + mux.GetStats().sendErrors, 0u);
    // Nor is a remote candidate inside it ever paired.
    for (const char *line : {"candidate:1 1 udp 2122260223 10.56.0.1 40000 typ host",
                             "candidate:2 1 udp 2122260222 192.0.2.7 40001 typ host"})
        agent->AddRemoteCandidate(ParseCandidate(line).value());
    // The loop below would pass on an empty list. The second remote candidate, outside the tunnel,
    // makes sure there is a pair to look at.
    ASSERT_FALSE(agent->Checks().Pairs().empty());
    for (const auto &p : agent->Checks().Pairs())
        EXPECT_NE(p.remoteAddr.address(), make_address("10.56.0.1"));
}

// A STUN server that ignores the first request (the client must retry) and maps everyone
// to 203.0.113.9:4242; and a URL that nobody answers, which must not hold gathering up
// beyond its retries.
TEST(Agent, GathersServerReflexiveWithRetries) {
    boost::asio::io_context io;
    UdpMux mux(io, UdpMux::Listen(io, 0).value());
    udp::socket server(io, udp::endpoint(make_address("127.0.0.1"), 0));
    // Bound but never read: requests to it vanish without a reply, and the open port keeps the
    // system from reporting it unreachable.
    udp::socket silent(io, udp::endpoint(make_address("127.0.0.1"), 0));
    int requests = 0;
    std::array<std::uint8_t, 1500> buf;
    udp::endpoint from;
    std::function<void()> serve = [&] {
        server.async_receive_from(boost::asio::buffer(buf), from, [&](auto ec, std::size_t n) {
            if (ec)
                return;
            auto m = stun::Decode({buf.data(), n});
            // The counter comes last in the condition, so only valid binding requests are counted.
            // The first makes it 1 and gets no answer; the second makes it 2 and does.
            if (m.ok() && m->Is(stun::method::kBinding, stun::Class::request) && ++requests > 1) {
                // The reply repeats the request's transaction ID, by which a STUN client matches
                // it to what it sent.
                stun::Message r(stun::method::kBinding, stun::Class::success, m->transaction);
                r.AddXorAddress(stun::attr::kXorMappedAddress, {make_address("203.0.113.9"), 4242});
                server.send_to(boost::asio::buffer(stun::Encode(r)), from);
            }
            serve();
        });
    };
    serve();
    AgentSettings s;
    s.hostAddresses = loopbackOnly();
    s.iceServers = {{{fmt::format("stun:127.0.0.1:{}", server.local_endpoint().port()),
                      fmt::format("stun:127.0.0.1:{}", silent.local_endpoint().port())},
                     "",
                     ""}};
    auto agent = Agent::Create(io, mux, s);
    std::vector<Candidate> got;
    bool done = false;
    agent->onCandidate = [&](const Candidate &c) { got.push_back(c); };
    agent->onGatheringDone = [&] {
        done = true;
        io.stop();
    };
    agent->Gather();
    // Leaves four retry intervals beyond the full set of attempts, so the silent server can run
    // out of retries and gathering still end in time.
    io.run_for(kSrflxRetry * (kSrflxAttempts + 4));
    EXPECT_TRUE(done);
    // One request ignored and one answered: the client must not ask again after a success.
    EXPECT_EQ(requests, 2);
    // The silent server adds no candidate, and the host candidate comes first because it needs no
    // reply.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, CandidateType::host);
    EXPECT_EQ(got[1].type, CandidateType::srflx);
    EXPECT_EQ(got[1].address, "203.0.113.9");
    EXPECT_EQ(got[1].port, 4242);
    EXPECT_GT(got[0].priority, got[1].priority);
    agent->Close();
}

} // namespace
} // namespace oxa::webrtc::ice
