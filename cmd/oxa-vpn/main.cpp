// oxa-vpn: the back end. A front end starts it with no arguments and drives it over
// standard input and output (a yamux session, HTTP/1.1 on each stream).
#include "asio/io.h"
#include "base/log.h"
#include "control.h"
#include "httpx/yamux_listener.h"
#include "libvpn/facade.h"
#include "stdio.h"

#include <boost/asio/strand.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <malloc.h>

namespace {

constexpr const char *kUsage = R"(usage: oxa-vpn

The back end of the oxa-vpn peer-to-peer VPN. It takes no arguments: a front end starts
it as a child process and drives it over standard input and output, which carry a yamux
session (this process is the server) with HTTP/1.1 on every stream:

  POST /start?target=N   start the device (bit 2) and/or the linkers (bit 1); default 3
  POST /stop?target=N    stop them
  GET  /get?selector=S   read a value (genkey, genpsk, status, Route, ...)
  PUT  /set?selector=S&action=A   change the configuration; the body is the value

The log goes to standard error. The process exits with status 2 when the session ends.
Try `oxactl` for a terminal front end.
)";

// The allocator's own starting threshold. Left alone, glibc raises it (up to 32 MiB) each
// time a large block is freed, after which large request bodies come from heap arenas
// that keep their memory; pinned, every block this large is mapped and unmapped.
constexpr int kMmapThreshold = 128 << 10;
// How long an exiting back end waits for its device to close (it tells its peers first).
constexpr auto kShutdownLimit = std::chrono::seconds(3);

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::cout << kUsage;
        return 0;
    }
    // A front end that goes away must not kill us mid-write; the write fails instead.
    std::signal(SIGPIPE, SIG_IGN);
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);

    using namespace oxa;
    libvpn::Facade &facade = libvpn::Instance();

    auto session =
        yamux::Session::Server(vpnmain::NewStdio(), boost::asio::make_strand(asio::Io()));
    httpx::Server<yamux::Stream> server(vpnmain::NewControlRouter(facade));
    httpx::YamuxListener listener(session);
    base::Error err = server.Serve(listener);
    base::PlainLog("oxa-libpvn ipc server is down " + err.Text());
    // The front end is gone: the device stops and closes first, so that its peers hear of
    // it now rather than when their consent checks go unanswered. Nothing is destroyed
    // after that: live threads must not meet destructors.
    facade.Shutdown(kShutdownLimit);
    std::_Exit(2);
}
