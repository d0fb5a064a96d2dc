#pragma once
// Two processes joined by a pair of connected UDP sockets on 127.0.0.1, each running a
// whole data-channel side (DTLS, SCTP, channels) on its own io_context, exchanging
// numbered messages both ways. The child reports what it received through a pipe.
#include "webrtc/run_until.h"
#include "webrtc/sctp/peer.h"
#include "webrtc/sctp/traffic.h"
#include "webrtc/udp_transport.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace oxa::webrtc::test {

struct SideResult {
    std::uint64_t received = 0, corrupt = 0, duplicate = 0;
    double openMs = 0;         // DTLS start to the channel open on this side
    double receiveSeconds = 0; // the first message landing here to the last
    double cpuSeconds = 0;     // user and system time of this side's traffic phase
    bool finished = false;
};

// User and system time this process has used so far.
inline double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

struct Certs {
    std::shared_ptr<dtls::Certificate> client = dtls::Certificate::Generate().value();
    std::shared_ptr<dtls::Certificate> server = dtls::Certificate::Generate().value();
};

inline SideResult RunSide(boost::asio::ip::udp::socket sock, bool client, const Certs &certs,
                          std::size_t size, std::uint32_t count,
                          std::chrono::seconds limit = std::chrono::seconds(120)) {
    using Clock = std::chrono::steady_clock;
    auto &io = static_cast<boost::asio::io_context &>(sock.get_executor().context());
    auto path = std::make_shared<UdpTransport>(std::move(sock));
    path->Start();
    auto start = Clock::now();
    Peer p(io, path, client ? certs.client : certs.server,
           client ? certs.server->Sha256() : certs.client->Sha256(),
           client ? dtls::Role::client : dtls::Role::server);
    p.dtls->Start();
    SideResult r;
    sctp::DataChannelInit vpn{"oxa-vpn", "", false, 0, std::nullopt, false, std::nullopt};
    sctp::DataChannelInit control{"control", "", true, std::nullopt, std::nullopt, true, 10};
    std::shared_ptr<sctp::DataChannel> data;
    if (client)
        data = p.channels->CreateDataChannel(vpn).value();
    auto ctl = p.channels->CreateDataChannel(control).value();
    bool ok = RunUntil(
        io,
        [&] {
            if (!client && !p.remote.empty())
                data = p.remote[0];
            return data && data->state() == sctp::ChannelState::open &&
                   ctl->state() == sctp::ChannelState::open;
        },
        limit);
    if (!ok)
        return r;
    r.openMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Traffic t(data, ctl, count, size);
    p.assoc->onSenderDry = [&] { t.drained(); };
    std::optional<Clock::time_point> first;
    auto last = Clock::now();
    auto take = data->onMessage;
    data->onMessage = [&](sctp::ChannelMessage m) {
        last = Clock::now();
        if (!first)
            first = last;
        take(std::move(m));
    };
    auto cpu = CpuSeconds();
    t.pump();
    r.finished =
        RunUntil(
            io, [&] { return (t.finished && (t.peerFinished || !p.up())) || p.failed; }, limit) &&
        !p.failed;
    r.cpuSeconds = CpuSeconds() - cpu;
    r.received = t.in.seen.size();
    r.corrupt = t.in.corrupt;
    r.duplicate = t.in.duplicate;
    if (first)
        r.receiveSeconds = std::chrono::duration<double>(last - *first).count();
    p.Close();
    path->Close();
    io.poll();
    return r;
}

// Runs the client side here and the server side in a child process; both results. The
// client sends `count` messages, the server `serverCount` (default the same).
inline std::optional<std::pair<SideResult, SideResult>>
RunPair(std::size_t size, std::uint32_t count, std::optional<std::uint32_t> serverCount = {}) {
    using boost::asio::ip::udp;
    Certs certs;
    boost::asio::io_context io;
    udp::socket a(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    udp::socket b(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // Deep socket buffers so that loss is what the test injects, not a queue overflow.
    a.set_option(udp::socket::receive_buffer_size(4 << 20));
    b.set_option(udp::socket::receive_buffer_size(4 << 20));
    a.connect(b.local_endpoint());
    b.connect(a.local_endpoint());
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        close(fds[0]);
        a.close();
        boost::asio::io_context childIo;
        udp::socket mine(childIo, udp::v4(), b.release());
        auto r = RunSide(std::move(mine), false, certs, size, serverCount.value_or(count));
        ssize_t n = write(fds[1], &r, sizeof r);
        _exit(n == sizeof r ? 0 : 1);
    }
    close(fds[1]);
    b.close();
    auto ra = RunSide(std::move(a), true, certs, size, count);
    SideResult rb;
    ssize_t n = read(fds[0], &rb, sizeof rb);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != sizeof rb || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return std::pair{ra, rb};
}

} // namespace oxa::webrtc::test
