// oxa-relay: makes nodes without an inbound listener reachable. A node's WebSocket
// linker keeps a link here; callers of the relay's public address reach the node
// through it.
#include "base/log.h"
#include "relay/server/relay.h"
#include "relay/server/state.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace rs = oxa::relay::server;

namespace {

void usage(FILE *to) {
    std::fprintf(
        to,
        "Usage: oxa-relay [--listen HOST:PORT] [--cert FILE --key FILE] [--credentials FILE]\n"
        "                 [--callers-per-node N] [--callers-per-source N] [--log-level LEVEL]\n"
        "       oxa-relay --hash-password < PASSWORD-FILE\n"
        "\n"
        "Relays HTTP requests, WebSocket upgrades included, to nodes that keep a link here.\n"
        "\n"
        "  ws[s]://HOST:PORT/link/NODE   where node NODE keeps its link (WebSocket linker\n"
        "                                address, subprotocol \"link\")\n"
        "  http[s]://HOST:PORT/NODE/...  where callers reach NODE (ws[s]:// for signalling):\n"
        "                                each request goes to the node unchanged\n"
        "NODE: 1 to 63 of A-Z a-z 0-9 - _ . (not \"link\"). A node's WebSocket linker\n"
        "address names both, the public one as its fragment:\n"
        "  wss://[user:password@]HOST:PORT/link/NODE#wss://HOST:PORT/NODE\n"
        "\n"
        "Options:\n"
        "  --listen HOST:PORT   address to listen on (default 127.0.0.1:8080; [::1]:PORT for "
        "IPv6)\n"
        "  --cert FILE          PEM certificate chain: serve TLS (wss/https), with --key\n"
        "  --key FILE           PEM private key of --cert\n"
        "  --credentials FILE   links must present a user and password from FILE, one\n"
        "                       \"user:STORED\" per line ('#' comments), STORED being what\n"
        "                       --hash-password prints for the password; the node puts user\n"
        "                       and password in its link address:\n"
        "                       wss://user:password@HOST/link/NODE\n"
        "  --callers-per-node N callers forwarded to one node at once (default %zu)\n"
        "  --callers-per-source N\n"
        "                       how many of a node's callers may come from one source: an\n"
        "                       IPv4 address or an IPv6 /64 (default a quarter of\n"
        "                       --callers-per-node, %zu)\n"
        "  --hash-password      read a password (one line) from standard input and print\n"
        "                       its stored form (salted PBKDF2-HMAC-SHA256), then exit\n"
        "  --log-level LEVEL    DEBUG, INFO (default), WARN or ERROR\n"
        "  -h, --help           this text\n"
        "\n"
        "Refused links are closed with 4400 \"bad node name\", 4401 \"bad credentials\" or\n"
        "4409 \"node linked by another user\"; a newer link of the same user replaces the\n"
        "node's old one (closed with 4409 \"replaced by a newer link\"); 4503 \"relay full\"\n"
        "asks the node to retry. Callers of a node without a link get 502.\n"
        "\n"
        "Limits: %zu links and %zu callers' connections at once, a quarter of those from\n"
        "one source (an IPv4 address or an IPv6 /64); when they are taken, a newcomer\n"
        "disconnects the connection that has waited longest without having spoken (as\n"
        "below). A caller has %lld s to send each request whole (headers at most %zu\n"
        "KiB, body at most %zu MiB). A caller\n"
        "forwarded to a node holds one of the node's places until its exchange ends; a\n"
        "WebSocket holds it until either side closes, or %lld minutes pass without a byte\n"
        "either way. A WebSocket caller has no deadline for its first message; instead, a\n"
        "newcomer that finds the node's places, or its source's share of them, all held\n"
        "takes the place of the caller that has waited longest without completing its\n"
        "first message, which is disconnected. Only when every place concerned is held\n"
        "by callers that have sent their first message (or a plain request) is the\n"
        "newcomer refused with 503.\n"
        "\n"
        "SIGINT or SIGTERM: close every link (1001) and connection, then exit.\n",
        rs::kCallersPerNode, rs::kCallersPerNode / 4, rs::kMaxLinks, rs::kMaxCallers,
        static_cast<long long>(rs::kRequestTimeout.count()), rs::kMaxHeader >> 10,
        rs::kMaxBody >> 20, static_cast<long long>(rs::kPipeIdleTimeout.count()));
}

// Prints the stored form of the password on standard input; a terminal does not echo it.
int hashPassword() {
    termios saved{};
    const bool tty = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(0, TCSANOW, &quiet);
        std::fprintf(stderr, "password: ");
    }
    std::string password;
    const bool got = static_cast<bool>(std::getline(std::cin, password));
    if (tty) {
        ::tcsetattr(0, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (!got || password.empty()) {
        std::fprintf(stderr, "oxa-relay: no password on standard input\n");
        return 1;
    }
    std::printf("%s\n", rs::HashPassword(password).c_str());
    return 0;
}

bool splitHostPort(const std::string &s, std::string &host, std::uint16_t &port) {
    const std::size_t colon = s.rfind(':');
    if (colon == std::string::npos)
        return false;
    host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        host = "0.0.0.0";
    const std::string p = s.substr(colon + 1);
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(p);
    if (v > 65535)
        return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

// A positive count of at most six digits.
bool parseCount(const std::string &s, std::size_t &n) {
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    n = std::stoul(s);
    return n > 0;
}

} // namespace

int main(int argc, char **argv) {
    rs::Options opts;
    opts.port = 8080;
    std::string credentialsFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a == "--hash-password")
            return hashPassword();
        if (i + 1 >= argc) {
            usage(stderr);
            return 1;
        }
        const std::string v = argv[++i];
        if (a == "--listen") {
            if (!splitHostPort(v, opts.host, opts.port)) {
                std::fprintf(stderr, "oxa-relay: bad --listen %s\n", v.c_str());
                return 1;
            }
        } else if (a == "--cert") {
            opts.certFile = v;
        } else if (a == "--key") {
            opts.keyFile = v;
        } else if (a == "--credentials") {
            credentialsFile = v;
        } else if (a == "--callers-per-node" || a == "--callers-per-source") {
            std::size_t n = 0;
            if (!parseCount(v, n)) {
                std::fprintf(stderr, "oxa-relay: bad %s %s\n", a.c_str(), v.c_str());
                return 1;
            }
            (a == "--callers-per-node" ? opts.callersPerNode : opts.callersPerSource) = n;
        } else if (a == "--log-level") {
            auto lvl = oxa::base::ParseLevel(v);
            if (!lvl.ok()) {
                std::fprintf(stderr, "oxa-relay: %s\n", lvl.err().Text().c_str());
                return 1;
            }
            oxa::base::SetLevel(*lvl);
        } else {
            usage(stderr);
            return 1;
        }
    }
    if (!credentialsFile.empty()) {
        auto c = rs::Credentials::Load(credentialsFile);
        if (!c.ok()) {
            std::fprintf(stderr, "oxa-relay: %s\n", c.err().Text().c_str());
            return 1;
        }
        opts.credentials = std::move(c).value();
        struct stat st {};
        if (::stat(credentialsFile.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
            oxa::base::Log().Warn("credentials file is readable by other users",
                                  {{"file", credentialsFile}});
    }

    // Every thread inherits this mask; the main thread takes the signals with sigwait.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    auto relay = rs::Relay::Start(std::move(opts));
    if (!relay.ok()) {
        std::fprintf(stderr, "oxa-relay: %s\n", relay.err().Text().c_str());
        return 1;
    }
    int sig = 0;
    sigwait(&sigs, &sig);
    oxa::base::Log().Info("shutting down", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
    (*relay)->Shutdown();
    return 0;
}
