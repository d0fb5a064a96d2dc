#include "prober.h"

#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace oxa::soak {

namespace {

std::uint16_t checksum(const std::uint8_t *p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += std::uint32_t(p[i]) << 8 | p[i + 1];
    if (n % 2)
        sum += std::uint32_t(p[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

} // namespace

Prober::Prober(Ledger &ledger, int pair, Clock::time_point epoch, std::chrono::milliseconds every)
    : ledger_(ledger), pair_(pair), epoch_(epoch), every_(every) {
    std::string ns, addr;
    {
        std::lock_guard lk(ledger_.mu);
        ns = ledger_.pairs.at(pair).fromNs;
        addr = ledger_.pairs.at(pair).toAddr;
    }
    thread_ = std::thread([this, ns, addr] { run(ns, addr); });
}

Prober::~Prober() {
    stop_ = true;
    thread_.join();
}

void Prober::run(std::string ns, std::string addr) {
    // A raw socket sees every echo reply of the namespace: the identifier keeps the probes
    // that share one apart.
    int s =
        oxa::e2e::EnterNetns(ns) ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP) : -1;
    if (s < 0) {
        std::fprintf(stderr, "prober for %s in %s: %s\n", addr.c_str(), ns.c_str(),
                     std::strerror(errno));
        return;
    }
    const std::uint16_t ident = static_cast<std::uint16_t>(::getpid() * 16 + pair_);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    auto secs = [&] { return std::chrono::duration<double>(Clock::now() - epoch_).count(); };
    std::size_t count = 0;
    auto next = Clock::now();
    while (!stop_) {
        const auto now = Clock::now();
        if (now >= next) {
            std::array<std::uint8_t, 24> req{};
            req[0] = ICMP_ECHO;
            const std::uint16_t seq = static_cast<std::uint16_t>(count);
            req[4] = ident >> 8, req[5] = ident & 0xff;
            req[6] = seq >> 8, req[7] = seq & 0xff;
            const std::uint16_t sum = checksum(req.data(), req.size());
            req[2] = sum >> 8, req[3] = sum & 0xff;
            {
                std::lock_guard lk(ledger_.mu);
                ledger_.sent(pair_, secs());
            }
            ++count;
            // A request that cannot leave (the tunnel's interface is gone while the device
            // is stopped) is simply never answered.
            (void)::sendto(s, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to),
                           sizeof to);
            next += every_;
            continue;
        }
        pollfd p{s, POLLIN, 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
        if (::poll(&p, 1, static_cast<int>(wait.count()) + 1) != 1)
            continue;
        std::array<std::uint8_t, 1500> buf;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n =
            ::recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 20 || from.sin_addr.s_addr != to.sin_addr.s_addr)
            continue;
        const std::size_t ihl = (buf[0] & 0x0f) * 4u;
        if (std::size_t(n) < ihl + 8 || buf[ihl] != ICMP_ECHOREPLY ||
            (buf[ihl + 4] << 8 | buf[ihl + 5]) != ident)
            continue;
        const std::uint16_t seq = static_cast<std::uint16_t>(buf[ihl + 6] << 8 | buf[ihl + 7]);
        if (count == 0)
            continue;
        // The latest request that carried this sequence number (it wraps after 65536).
        const std::size_t last = count - 1;
        const std::size_t back = static_cast<std::uint16_t>(last - seq);
        if (back > last)
            continue;
        std::lock_guard lk(ledger_.mu);
        ledger_.answered(pair_, last - back, secs());
    }
    ::close(s);
}

} // namespace oxa::soak
