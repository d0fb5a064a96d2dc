/*
 * The constructor makes the certificates, picks ports, forks the server and blocks until the log
 * shows it running or its output ends. A reader thread collects that output through a pipe for the
 * object's whole life, so the log can be read during a test and after the process has died.
 * Failures land in a public string instead of being thrown, so a test checks that it is empty
 * before asking for server settings. Killing the process early is allowed, and the destructor
 * copes with any stage reached.
 */
#pragma once
// coturn as a TURN server on loopback for the suites that need one: a throw-away CA and
// certificate for "localhost", free ports picked at random, the process killed and its
// directory removed with the object.
#include "webrtc/ice/relay.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace oxa::webrtc::ice::test {

namespace coturn_detail {
namespace asio = boost::asio;
using udp = asio::ip::udp;
using Transport = RelayServer::Transport;
} // namespace coturn_detail
using namespace coturn_detail;

inline const char *kTurnserver = "/usr/bin/turnserver";

// Needs the port for both TCP and UDP, since the server listens on both. One error code runs
// through all steps, so the first failure skips the rest; the sockets close on return and leave
// the port to the server.
inline bool portFree(std::uint16_t port) {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v4(), ec);
    if (!ec)
        a.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    udp::socket u(io);
    if (!ec)
        u.open(udp::v4(), ec);
    if (!ec)
        u.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

// One coturn process on 127.0.0.1 with a throw-away CA and certificate for "localhost",
// in a directory of its own; killed and removed with the object.
class Coturn {
  public:
    static constexpr int kRelayPorts = 40;
    std::filesystem::path dir;
    // Consecutive ports: 30000 gives TLS 30001 and relays 30002 to 30041.
    std::uint16_t port = 0, tlsPort = 0, relayMin = 0;

    // port: 0 for a free one picked at random, or the port of a server this one replaces.
    explicit Coturn(std::vector<std::string> extra = {}, std::uint16_t fixedPort = 0) {
        // mkdtemp writes the chosen name into this buffer, so it must be a writable array.
        char tmpl[] = "/tmp/oxa-webrtc-ice-turn-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string certs = "cd '" + dir.string() + "' && " +
                            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                            "-keyout ca.key -out ca.pem -days 1 -subj /CN=oxa-test-ca && "
                            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                            "-keyout key.pem -out req.pem -subj /CN=localhost && "
                            "printf 'subjectAltName=DNS:localhost' > ext && "
                            "openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key "
                            "-CAcreateserial -out cert.pem -days 1 -extfile ext";
        // The parentheses make the redirection cover every command in the chain. Returning here
        // leaves no process and no thread, only the directory to remove.
        if (std::system(("(" + certs + ") >/dev/null 2>&1").c_str()) != 0) {
            error = "openssl could not make the test certificate";
            return;
        }
        std::mt19937 rng(std::random_device{}() ^ unsigned(getpid()));
        port = fixedPort;
        // A fixed port skips the search. The base is at most 54999, so the last relay port is at
        // most 55040.
        for (int i = 0; i < 50 && !port; ++i) {
            auto base = std::uint16_t(30000 + rng() % 25000);
            if (portFree(base) && portFree(base + 1))
                port = base;
        }
        tlsPort = port + 1;
        relayMin = port + 2;
        std::vector<std::string> args = {kTurnserver,
                                         "-n",
                                         "--listening-ip=127.0.0.1",
                                         "--relay-ip=127.0.0.1",
                                         "--listening-port=" + std::to_string(port),
                                         "--tls-listening-port=" + std::to_string(tlsPort),
                                         "--min-port=" + std::to_string(relayMin),
                                         "--max-port=" + std::to_string(relayMin + kRelayPorts - 1),
                                         "--allow-loopback-peers",
                                         "--lt-cred-mech",
                                         "--user=test:secret",
                                         "--realm=test.realm",
                                         "--no-cli",
                                         "--no-dtls",
                                         "--log-file=stdout",
                                         "--simple-log",
                                         "--cert=" + (dir / "cert.pem").string(),
                                         "--pkey=" + (dir / "key.pem").string(),
                                         "--pidfile=" + (dir / "pid").string(),
                                         "--userdb=" + (dir / "db").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        // Close-on-exec drops both pipe ends at execv, while the dup2 copies on 1 and 2 stay open
        // in the server.
        if (pipe2(out, O_CLOEXEC) != 0) {
            error = "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails; _exit skips the exit handlers and stdio buffers
            // inherited from the test.
            _exit(127);
        }
        // While the parent held this end, the reader would never see end of file and the
        // destructor's join would hang.
        close(out[1]);
        reader_ = std::thread([this, fd = out[0]] { readLog(fd); });
        // Ready when coturn says its servers run (its listeners are open by then).
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return ready_ || exited_; });
        if (!ready_)
            error = "turnserver exited at start:\n" + log_;
    }

    // Order matters: killing the server ends its output, which lets the reader finish and the join
    // return.
    ~Coturn() {
        Kill();
        if (reader_.joinable())
            reader_.join();
        std::filesystem::remove_all(dir);
    }

    void Kill() {
        // Covers never started (-1) and already killed (0); kill() would take either as a group of
        // processes.
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        // Once reaped, the process has released its ports, so a replacement can bind the same one.
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    std::string Log() {
        std::lock_guard lk(mu_);
        return log_;
    }

    RelayServer Server(Transport t, std::string password = "secret") const {
        RelayServer s;
        // The certificate names only localhost, so TLS must connect by that name.
        s.host = t == Transport::tls ? "localhost" : "127.0.0.1";
        s.port = t == Transport::tls ? tlsPort : port;
        s.transport = t;
        s.username = "test";
        s.password = std::move(password);
        return s;
    }

    std::string error;

  private:
    void readLog(int fd) {
        char buf[4096];
        for (;;) {
            // Read without the lock, or Log() would block while the server is quiet.
            ssize_t n = read(fd, buf, sizeof buf);
            std::lock_guard lk(mu_);
            if (n <= 0) {
                exited_ = true;
                cv_.notify_all();
                break;
            }
            log_.append(buf, std::size_t(n));
            // Searches the whole log because the marker may be split between two reads.
            if (log_.find("Total General servers") != std::string::npos)
                ready_ = true;
            cv_.notify_all();
        }
        close(fd);
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    // mu_ guards the log and both flags, shared with the reader thread.
    std::string log_;
    bool ready_ = false, exited_ = false;
};

} // namespace oxa::webrtc::ice::test
