#include "stdio.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace oxa::vpnmain {

std::unique_ptr<yamux::Transport> NewStdio() {
    std::fflush(stdout);
    int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (out < 0 || ::dup2(2, 1) < 0) {
        std::perror("oxa-vpn: cannot take standard output");
        std::_Exit(2);
    }
    return yamux::NewFdTransport(0, out, true);
}

} // namespace oxa::vpnmain
