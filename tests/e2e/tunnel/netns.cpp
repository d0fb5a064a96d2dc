/*
 * Sets up a pair of network namespaces by running ip through the shell, starts back-end processes
 * inside them and moves checked traffic between them. NetPair keeps its first failed command in
 * error, so a caller has to look there before it starts nodes. A node's requests all pass through
 * Do, which turns a transport failure into a reply with status 0; the wrappers reduce replies to
 * strings or JSON. Transfers enter the namespaces on short-lived threads, because setns moves the
 * thread that calls it and the test's own thread has to stay where it is.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace oxa::e2e {

// Waits for the shell, not for what it left in the background: a command ending in & returns at
// once. Death by a signal and a failure to start the shell both give -1.
int Sh(const std::string &cmd) {
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The exit status is dropped, so a command that failed silently looks like one that printed
// nothing. The trailing newline stays in the result.
std::string ShOut(const std::string &cmd) {
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p)
        return out;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
        out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// A failure is recorded, not thrown, so the destructor still runs and removes whatever had been
// made by then.
NetPair::NetPair(const std::string &prefix, int net) {
    const int id = ::getpid();
    a = fmt::format("{}a-{}", prefix, id);
    b = fmt::format("{}b-{}", prefix, id);
    addrA = fmt::format("192.168.{}.1", net);
    addrB = fmt::format("192.168.{}.2", net);
    // Interface names are at most 15 bytes; the pid keeps concurrent runs apart.
    const std::string va = fmt::format("oxv{}a{}", net, id % 100000);
    // With net 171 and pid 1234567 the two ends are oxv171a34567 and oxv171b34567, 12 bytes each.
    const std::string vb = fmt::format("oxv{}b{}", net, id % 100000);
    // The order matters: the veth is created straight into both namespaces, and an address needs
    // its interface to exist.
    const std::string cmds[] = {
        "ip netns add " + a,
        "ip netns add " + b,
        fmt::format("ip link add {} netns {} type veth peer name {} netns {}", va, a, vb, b),
        fmt::format("ip -n {} addr add {}/24 dev {}", a, addrA, va),
        fmt::format("ip -n {} addr add {}/24 dev {}", b, addrB, vb),
        fmt::format("ip -n {} link set lo up && ip -n {} link set {} up", a, a, va),
        fmt::format("ip -n {} link set lo up && ip -n {} link set {} up", b, b, vb),
    };
    for (const auto &c : cmds)
        if (Sh(c + " 2>&1") != 0) {
            error = "failed (these tests need root and iproute2): " + c;
            return;
        }
}

NetPair::~NetPair() {
    for (const auto &ns : {a, b}) {
        // Processes go first, since a namespace outlives its name while something still runs in
        // it. Errors are ignored because a failed constructor may have left either namespace
        // unmade.
        Sh(fmt::format("for p in $(ip netns pids {} 2>/dev/null); do kill -9 $p; done", ns));
        Sh("ip netns del " + ns + " 2>/dev/null");
    }
}

// A failed spawn leaves b empty; the first request then reports it.
Node::Node(std::string n, std::string nm) : ns(std::move(n)), name(std::move(nm)) {
    logPath = fmt::format("/tmp/oxa-e2e-{}-{}-{}.log", ns, name, ::getpid());
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto r = frontend::Backend::Spawn("/usr/sbin/ip",
                                      {"netns", "exec", ns, frontend::DefaultBackendPath()}, fd);
    ::close(fd);
    if (r.ok())
        b = std::move(r).value();
}

int Node::Pid() const {
    // `ip netns exec` runs oxa-vpn in its own process.
    return b ? int(b->Pid()) : -1;
}

Node::~Node() {
    b.reset();
    ::unlink(logPath.c_str());
}

frontend::Reply Node::Do(const std::string &method, const std::string &target,
                         const std::string &body) {
    if (!b)
        return {0, "", "", "oxa-vpn did not start"};
    auto r = b->Do(method, target, body);
    if (!r.ok())
        return {0, "", "", r.err().Text()};
    return std::move(r).value();
}

namespace {
// Only 204 counts as success, so even a 200 comes back as text. A node that never started gives "0
// oxa-vpn did not start".
std::string outcome(const frontend::Reply &r) {
    return r.status == 204 ? "" : fmt::format("{} {}", r.status, r.body);
}
// Percent-encodes byte by byte: "a b/c" becomes "a%20b%2Fc". The unsigned char matters, as isalnum
// is undefined for the negative values that UTF-8 bytes could otherwise have.
std::string escape(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}
} // namespace

std::string Node::Set(const std::string &selector, const std::string &action,
                      const std::string &body) {
    return outcome(
        Do("PUT", "/set?selector=" + escape(selector) + "&action=" + escape(action), body));
}

// An empty 200 body and a failed request look the same to the caller.
std::string Node::Get(const std::string &selector) {
    auto r = Do("GET", "/get?selector=" + escape(selector));
    return r.status == 200 ? r.body : "";
}

std::string Node::Start(int target) {
    return outcome(Do("POST", fmt::format("/start?target={}", target)));
}

void Node::Stop(int target) {
    Do("POST", fmt::format("/stop?target={}", target));
}

boost::json::object Node::Status() {
    boost::system::error_code ec;
    // A failed Get yields "", which is not valid JSON, so it ends in the empty object too.
    auto v = boost::json::parse(Get("status"), ec);
    if (ec || !v.is_object())
        return {};
    return v.as_object();
}

std::string Node::Pubkey() {
    auto st = Status();
    return st.contains("Pubkey") ? std::string(st["Pubkey"].as_string()) : "";
}

// From here on Pid gives -1 and Do answers with status 0. The log file stays until the destructor.
void Node::Kill() {
    if (b)
        ::kill(b->Pid(), SIGKILL);
    b.reset(); // reaps it
}

// Reads the whole file afresh on each call, so a caller can keep an earlier size and look only at
// what was added since.
std::string Node::Log() const {
    std::ifstream f(logPath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool Ping(const std::string &ns, const std::string &addr, int limitSeconds) {
    // -w: keep sending once a second until one reply arrives or the time is up.
    return Sh(fmt::format("ip netns exec {} ping -n -q -c 1 -w {} {} >/dev/null 2>&1", ns,
                          limitSeconds, addr)) == 0;
}

// There is no way back from here, so call it on a thread that ends afterwards. The descriptor can
// be closed at once: the thread itself keeps the namespace in use.
bool EnterNetns(const std::string &ns) {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

namespace {

// Depends only on the offset in the stream, so the receiver can check without a copy of the data.
// The shifted term stops it repeating every 256 bytes: offset 0 gives 0, offset 512 gives 1.
std::uint8_t patternAt(std::size_t i) {
    return static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
}

void setTimeouts(int fd) {
    timeval tv{30, 0}; // a stalled tunnel fails the transfer instead of hanging the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in addrOf(const std::string &ip, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    return sa;
}

} // namespace

Transfer TCPTransfer(const std::string &serverNs, const std::string &listenAddr,
                     const std::string &clientNs, const std::string &connectAddr, int port,
                     std::size_t bytes) {
    // The server thread writes t and the client thread writes clientErr; this thread reads them
    // only after the joins, so no lock is needed.
    Transfer t;
    // Holds the client back until the port is listening. Each path through the server must set it
    // exactly once, or ready.get() would wait forever.
    std::promise<bool> listening;
    auto ready = listening.get_future();
    std::thread server([&] {
        if (!EnterNetns(serverNs)) {
            t.error = "setns " + serverNs;
            listening.set_value(false);
            return;
        }
        int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // On the listener this bounds accept, so a client that never connects cannot block the
        // join for good.
        setTimeouts(l);
        auto sa = addrOf(listenAddr, port);
        if (::bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(l, 1) != 0) {
            t.error = "listen on " + listenAddr;
            ::close(l);
            listening.set_value(false);
            return;
        }
        listening.set_value(true);
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        int c = ::accept(l, reinterpret_cast<sockaddr *>(&peer), &plen);
        ::close(l);
        if (c < 0) {
            t.error = "accept timed out";
            return;
        }
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        t.peerSeen = ip;
        setTimeouts(c);
        std::vector<std::uint8_t> buf(64 << 10);
        bool intact = true;
        // Reads need not match the writes, as the pattern index runs on from t.received. The loop
        // ends when the client closes, or on an error or timeout.
        for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) {
            for (ssize_t i = 0; i < n; ++i)
                intact &= buf[static_cast<std::size_t>(i)] == patternAt(t.received + i);
            t.received += static_cast<std::size_t>(n);
        }
        ::close(c);
        // A short transfer leaves ok false without an error text; received tells how far it got.
        t.ok = intact && t.received == bytes;
        if (!intact)
            t.error = "the data arrived altered";
    });
    std::string clientErr;
    if (ready.get()) {
        std::thread client([&] {
            if (!EnterNetns(clientNs)) {
                clientErr = "setns " + clientNs;
                return;
            }
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            setTimeouts(s);
            auto sa = addrOf(connectAddr, port);
            if (::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
                clientErr = "connect failed";
                ::close(s);
                return;
            }
            std::vector<std::uint8_t> buf(64 << 10);
            for (std::size_t sent = 0; sent < bytes;) {
                // After a partial write the next block is rebuilt from sent, so the pattern stays
                // in step. 4 MiB takes 64 full blocks.
                std::size_t n = std::min(buf.size(), bytes - sent);
                for (std::size_t i = 0; i < n; ++i)
                    buf[i] = patternAt(sent + i);
                ssize_t w = ::write(s, buf.data(), n);
                if (w <= 0) {
                    clientErr = "write failed";
                    // Still reaches the close below, which ends the server's read loop.
                    break;
                }
                sent += static_cast<std::size_t>(w);
            }
            ::close(s);
        });
        client.join();
    }
    server.join();
    // A client error comes first and the server's is appended, as in "connect failed; accept timed
    // out".
    if (!clientErr.empty()) {
        t.ok = false;
        t.error = clientErr + (t.error.empty() ? "" : "; " + t.error);
    }
    return t;
}

} // namespace oxa::e2e
