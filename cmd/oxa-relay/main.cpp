// oxa-relay: makes nodes without an inbound listener reachable. A node's WebSocket
// linker keeps a link here; callers of the relay's public address reach the node
// through it.
#include "base/log.h"
#include "relay/server/relay.h"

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
        to, "Usage: oxa-relay [--listen HOST:PORT] [--cert FILE --key FILE] [--credentials FILE]\n"
            "                 [--log-level LEVEL]\n"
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
            "  --hash-password      read a password (one line) from standard input and print\n"
            "                       its stored form (salted PBKDF2-HMAC-SHA256), then exit\n"
            "  --log-level LEVEL    DEBUG, INFO (default), WARN or ERROR\n"
            "  -h, --help           this text\n"
            "\n"
            "Refused links are closed with 4400 \"bad node name\", 4401 \"bad credentials\" or\n"
            "4409 \"node linked by another user\"; a newer link of the same user replaces the\n"
            "node's old one (closed with 4409 \"replaced by a newer link\"); 4503 \"relay full\"\n"
            "asks the node to retry. Callers of a node without a link get 502.\n"
            "SIGINT or SIGTERM: close every link (1001) and connection, then exit.\n");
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
