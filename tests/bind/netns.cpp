// Enters a fresh network namespace before main, while the process has one thread: a
// namespace change applies to the calling thread and the threads it starts afterwards.
#include "netns.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oxa::bind::testing {

namespace {

std::string bringLoopbackUp() {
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

std::string enter() {
    if (geteuid() != 0)
        return "the bind's tests need root to make their own network namespace";
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return bringLoopbackUp();
}

const std::string kProblem = enter();

} // namespace

const std::string &NetnsProblem() {
    return kProblem;
}

} // namespace oxa::bind::testing
