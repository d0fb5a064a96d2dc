// oxa-wg: the WireGuard engine as a standalone interface on a kernel TUN, over UDP,
// configured by `wg` through the UAPI socket.
#include "wireguard/conn_udp.h"
#include "wireguard/device.h"
#include "wireguard/logger.h"
#include "wireguard/tun.h"
#include "wireguard/uapi.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace wg = oxa::wireguard;

namespace {

constexpr const char *kSocketDir = "/var/run/wireguard";
constexpr int kDefaultMTU = 1420;

void usage(FILE *to) {
    std::fprintf(to,
                 "Usage: oxa-wg [-f/--foreground] INTERFACE-NAME\n"
                 "\n"
                 "Creates the TUN interface INTERFACE-NAME and runs a WireGuard device on it,\n"
                 "configured with `wg` through %s/INTERFACE-NAME.sock.\n"
                 "Without -f it detaches once the interface is ready.\n"
                 "Environment: LOG_LEVEL=verbose|error|silent (default error).\n",
                 kSocketDir);
}

// Detaches into the background: the parent returns only when the child reports that the
// interface and its socket are ready (or fails with the child's message), so that a
// script may run `wg` right after it.
int daemonize(int &readyFd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid > 0) {
        ::close(p[1]);
        char buf[512];
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n == 1 && buf[0] == 0)
            std::_Exit(0);
        if (n > 1)
            std::fwrite(buf, 1, static_cast<std::size_t>(n), stderr);
        std::_Exit(1);
    }
    ::close(p[0]);
    ::setsid();
    readyFd = p[1];
    return 0;
}

void report(int readyFd, const std::string &err) {
    if (readyFd < 0) {
        if (!err.empty())
            std::fprintf(stderr, "%s\n", err.c_str());
        return;
    }
    if (err.empty()) {
        char ok = 0;
        (void)!::write(readyFd, &ok, 1);
    } else {
        std::string m = err + "\n";
        (void)!::write(readyFd, m.data(), m.size());
    }
    ::close(readyFd);
}

} // namespace

int main(int argc, char **argv) {
    bool foreground = false;
    std::string name;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a == "-f" || a == "--foreground") {
            foreground = true;
        } else if (!a.empty() && a[0] == '-') {
            usage(stderr);
            return 1;
        } else if (name.empty()) {
            name = a;
        } else {
            usage(stderr);
            return 1;
        }
    }
    if (name.empty()) {
        usage(stderr);
        return 1;
    }

    int readyFd = -1;
    if (!foreground && daemonize(readyFd) < 0) {
        std::perror("fork");
        return 1;
    }
    if (!foreground) {
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
    }

    // Every thread inherits this mask; the main thread takes the signals with sigwait.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const char *lvl = std::getenv("LOG_LEVEL");
    std::string level = lvl ? lvl : "error";
    auto logger =
        wg::NewStderrLogger(fmt::format("({})", name), level == "verbose" || level == "debug");
    if (level == "silent")
        logger = {};

    auto tun = wg::CreateTUN(name, kDefaultMTU);
    if (!tun) {
        report(readyFd, fmt::format("Failed to create TUN device: {}", tun.err().Text()));
        return 1;
    }
    std::shared_ptr<wg::TunDevice> tunDev = std::move(*tun);
    std::shared_ptr<wg::Bind> bind = wg::NewUDPBind();
    auto dev = wg::NewDevice(tunDev, bind, logger);
    pthread_t mainThread = pthread_self();
    dev->OnClosed([mainThread] { pthread_kill(mainThread, SIGUSR1); });

    auto uapi = wg::UAPIServer::Listen(kSocketDir, name,
                                       {[&](std::string_view t) { return dev->IpcSetOperation(t); },
                                        [&]() { return dev->IpcGet(); }});
    if (!uapi) {
        dev->Close();
        report(readyFd, fmt::format("Failed to listen on uapi socket: {}", uapi.err().Text()));
        return 1;
    }
    logger.Verbosef("UAPI listener started");
    if (auto err = dev->Up())
        logger.Errorf("Unable to bring device up: {}", err.Text());
    report(readyFd, "");

    int sig = 0;
    sigwait(&sigs, &sig);
    logger.Verbosef("Shutting down");
    (*uapi)->Close();
    dev->Close();
    return 0;
}
