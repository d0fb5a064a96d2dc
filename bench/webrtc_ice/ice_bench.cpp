// ICE on loopback: (1) time from gathering to a nominated pair on both sides for two agents
// on two shared sockets of one io thread; (2) connectivity checks per second one shared
// socket answers: a client thread keeps a window of authenticated Binding requests in
// flight to an agent and counts the responses. Prints median and p90, and checks/s.
#include "bench/support/stats.h"
#include "bench/support/usage.h"
#include "webrtc/ice/agent.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace oxa::webrtc::ice;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

// Each run builds fresh sockets and agents, so the 30 samples share no state.
constexpr int kConnectRuns = 30;
constexpr int kChecks = 200000;
constexpr int kWindow = 128; // requests in flight: below the socket buffers, so none is lost

std::function<std::vector<boost::asio::ip::address>()> loopback() {
    return [] { return std::vector<boost::asio::ip::address>{make_address("127.0.0.1")}; };
}

// Everything runs on the calling thread inside run_for, so the callbacks need no locks. A run that
// reaches no nominated pair within ten seconds gives a sample of about 10000 ms.
double timeToNominated() {
    boost::asio::io_context io;
    UdpMux ma(io, UdpMux::Listen(io, 0).value()), mb(io, UdpMux::Listen(io, 0).value());
    AgentSettings sa, sb;
    sa.controlling = true;
    sa.hostAddresses = sb.hostAddresses = loopback();
    auto a = Agent::Create(io, ma, sa), b = Agent::Create(io, mb, sb);
    // Signalling is a direct call into the other agent, so no transport delay enters the figure.
    // The handlers are set before Gather, or early candidates would have nowhere to go.
    a->onCandidate = [&](const Candidate &c) { b->AddRemoteCandidate(c); };
    b->onCandidate = [&](const Candidate &c) { a->AddRemoteCandidate(c); };
    // The two sides may finish at different moments, so a state change on either one tests both,
    // and the later one stops the loop.
    auto done = [&] {
        auto *x = a->Checks().Selected();
        auto *y = b->Checks().Selected();
        if (x && y && x->nominated && y->nominated)
            io.stop();
    };
    a->onState = b->onState = [&](IceState) { done(); };
    // Sockets and agents already exist here, so the time covers the credentials, gathering and
    // checks but not their setup.
    auto start = std::chrono::steady_clock::now();
    a->SetRemoteCredentials(b->LocalCredentials().ufrag, b->LocalCredentials().pwd);
    b->SetRemoteCredentials(a->LocalCredentials().ufrag, a->LocalCredentials().pwd);
    a->Gather();
    b->Gather();
    io.run_for(std::chrono::seconds(10));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The agent runs on its own thread, while the calling thread plays the peer with a plain blocking
// socket. Responses are counted, not parsed.
double checksPerSecond() {
    boost::asio::io_context io;
    UdpMux mux(io, UdpMux::Listen(io, 0).value());
    AgentSettings s;
    s.hostAddresses = loopback();
    auto agent = Agent::Create(io, mux, s);
    agent->SetRemoteCredentials("clnt", "client-password-0123456789");
    agent->Gather();
    // Taken before the server thread starts, so the agent is not read from two threads.
    auto creds = agent->LocalCredentials();
    std::thread server([&] {
        // Without the guard, run() could return as soon as no handler is pending.
        auto guard = boost::asio::make_work_guard(io);
        io.run();
    });
    boost::asio::io_context cio;
    udp::socket client(cio, udp::endpoint(make_address("127.0.0.1"), 0));
    udp::endpoint to(make_address("127.0.0.1"), mux.LocalPort());
    // A Binding request is authenticated with the receiver's password, hence the agent's own and
    // not the client's.
    auto key = stun::ShortTermKey(creds.pwd);
    std::vector<std::vector<std::uint8_t>> requests;
    // Encoding and signing happen before the clock starts, so the timed loop only sends and
    // receives. Request 64 reuses message 0, so with 128 in flight each message can be outstanding
    // twice.
    for (int i = 0; i < 64; i++) {
        stun::Message m(stun::method::kBinding, stun::Class::request, stun::NewTransactionId());
        // The user name puts the receiver's ufrag first and then the sender's, which must match
        // the "clnt" given to the agent above.
        m.AddString(stun::attr::kUsername, creds.ufrag + ":clnt")
            .AddU32(stun::attr::kPriority, 1845501695)
            .AddU64(stun::attr::kIceControlling, 42);
        requests.push_back(stun::Encode(m, key));
    }
    std::array<std::uint8_t, 1500> buf;
    int sent = 0, answered = 0;
    auto start = std::chrono::steady_clock::now();
    while (answered < kChecks) {
        // The first pass sends 128 requests; after that each response lets one more out. Once
        // 200000 are sent, the outer loop just collects the rest.
        while (sent < kChecks && sent - answered < kWindow) {
            client.send_to(boost::asio::buffer(requests[sent % requests.size()]), to);
            sent++;
        }
        udp::endpoint from;
        // This blocks without a timeout, so the count relies on the window being small enough that
        // no datagram is dropped.
        client.receive_from(boost::asio::buffer(buf), from);
        answered++;
    }
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The work guard is still held, so only stop() lets run() return; joining first would hang.
    io.stop();
    server.join();
    return kChecks / secs;
}

} // namespace

int main(int argc, char **argv) {
    if (auto rc = oxa::bench::Usage(argc, argv,
                                    "ICE on loopback: time to a nominated pair, and connectivity "
                                    "checks per second that one\nshared socket answers."))
        return *rc;
    std::vector<double> ms;
    for (int i = 0; i < kConnectRuns; i++)
        ms.push_back(timeToNominated());
    std::printf("ice time to nominated pair (loopback, %d runs): median %.1f ms, p90 %.1f ms\n",
                kConnectRuns, oxa::bench::Median(ms), oxa::bench::Percentile(ms, 0.9));
    std::printf("ice checks answered through the shared socket: %.0f checks/s\n",
                checksPerSecond());
    return 0;
}
