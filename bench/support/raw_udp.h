#pragma once
// The baseline a datagram transport is held against: bare UDP datagrams from one process
// to another over loopback, as fast as the sender can send them.
#include "bench/support/stats.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace oxa::bench {

struct UdpRate {
    double msgs = 0, mbps = 0; // what arrived, from the first datagram to the last
    double cpuUs = 0;          // both processes' CPU time per datagram, microseconds
    std::uint64_t received = 0;
};

// The parent blasts `count` datagrams of `size` bytes; the child counts what arrives until
// the line has been quiet for 200 ms.
inline UdpRate RawUdpBetweenProcesses(std::size_t size, std::uint32_t count) {
    namespace net = boost::asio;
    using net::ip::udp;
    using Clock = std::chrono::steady_clock;
    net::io_context io;
    udp::socket a(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    udp::socket b(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    b.set_option(udp::socket::receive_buffer_size(4 << 20));
    a.connect(b.local_endpoint());
    b.connect(a.local_endpoint());
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto cpu = CpuSeconds();
        std::vector<std::uint8_t> buf(65536);
        std::uint64_t got = 0;
        Clock::time_point first{}, last{};
        pollfd p{b.native_handle(), POLLIN, 0};
        while (poll(&p, 1, got ? 200 : 5000) > 0) {
            if (recv(b.native_handle(), buf.data(), buf.size(), 0) <= 0)
                break;
            last = Clock::now();
            if (!got++)
                first = last;
        }
        double secs = std::chrono::duration<double>(last - first).count();
        UdpRate r{got / secs, got * size / secs / 1e6, (CpuSeconds() - cpu) * 1e6, got};
        (void)!write(fds[1], &r, sizeof r);
        _exit(0);
    }
    close(fds[1]);
    auto cpu = CpuSeconds();
    std::vector<std::uint8_t> m(size, 1);
    for (std::uint32_t i = 0; i < count; ++i)
        (void)!send(a.native_handle(), m.data(), m.size(), 0);
    auto sent = CpuSeconds() - cpu;
    UdpRate r;
    (void)!read(fds[0], &r, sizeof r);
    // The child sent its own CPU time in microseconds: a datagram's cost is a send (the
    // blast overruns the receiver, so per datagram sent) plus a receive.
    r.cpuUs = r.received ? r.cpuUs / double(r.received) + sent * 1e6 / double(count) : 0;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return r;
}

} // namespace oxa::bench
