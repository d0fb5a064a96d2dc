#pragma once
// Suites and benches that gather host candidates run in a network namespace of their own:
// candidates come from its loopback only, and no datagram reaches the machine's real
// interfaces. The namespace is entered before main, while the process has one thread (a
// namespace change applies to the calling thread and the threads it starts afterwards).
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oxa::testing {

namespace detail {

inline std::string bringLoopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string problem;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        problem = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0)
            problem = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    }
    close(fd);
    return problem;
}

inline std::string enterNetns() {
    if (geteuid() != 0)
        return "needs root to make its own network namespace";
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return bringLoopbackUp();
}

// One per process, made during static initialisation by whichever file includes this.
inline const std::string netnsProblem = enterNetns();

} // namespace detail

// Empty when this process entered its own network namespace at start; the reason otherwise.
inline const std::string &NetnsProblem() {
    return detail::netnsProblem;
}

} // namespace oxa::testing
