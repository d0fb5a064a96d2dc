// Handshakes and transport data against Debian's wireguard-go, run in a network
// namespace this test creates: wireguard-go's initiation is answered by our core, our
// initiation is answered by wireguard-go, and in both sessions ICMP echo packets cross
// in both directions under the keys our core derived.
#include "base/b64.h"
#include "wireguard/cookie.h"
#include "wireguard/noise.h"
#include "wireguard/transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. Child copies the list so that a spawned process
// inherits the test's environment plus its own extras.
extern char **environ;

using namespace oxa::wireguard;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr const char *kWireguardGo = "/usr/bin/wireguard-go";
// How long any one expected packet or process may take before the test fails.
constexpr int kWaitMs = 15000;

// Returns the command's exit code, or -1 when a signal ended the shell or it could not be started.
int sh(const std::string &cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A network namespace that is removed however the test ends.
struct Netns {
    std::string name;
    explicit Netns(std::string n) : name(std::move(n)) {
        // Clears a leftover of the same name, which would make the add below fail. Usually there
        // is none, so the complaint is discarded.
        sh("ip netns del " + name + " 2>/dev/null");
        EXPECT_EQ(sh("ip netns add " + name), 0);
        EXPECT_EQ(sh("ip -n " + name + " link set lo up"), 0);
    }
    ~Netns() { sh("ip netns del " + name); }
};

// A child process with its stdout and stderr on a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::thread drain;
    std::string log; // written by `drain` until the pipe closes

    Child(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv = {}) {
        int p[2];
        // Close-on-exec keeps both pipe ends out of the child, except for the copies dup2 makes as
        // descriptors 1 and 2, which do not inherit the flag.
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> envs;
        for (char **e = environ; *e; ++e)
            envs.emplace_back(*e);
        envs.insert(envs.end(), extraEnv.begin(), extraEnv.end());
        // Pointers are taken only once envs is complete, because growing the vector may move its
        // strings and leave earlier pointers dangling.
        std::vector<char *> envp;
        for (auto &e : envs)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        // A name without a slash is looked up in PATH. On failure the pid is not defined by POSIX,
        // so it is set back to -1, the value the other methods read as no process.
        if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its write end, or reads from the pipe would never see end of
        // file after the child exits.
        close(p[1]);
        out = p[0];
    }
    // Reads output until a line contains `marker` (then keeps draining in the background).
    bool WaitFor(const std::string &marker) {
        std::string buf;
        char c[512];
        // One deadline covers the whole wait, so a process that keeps printing other lines cannot
        // extend it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (buf.find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{out, POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) <= 0)
                break;
            ssize_t n = read(out, c, sizeof c);
            if (n <= 0)
                break;
            buf.append(c, n);
        }
        const bool found = buf.find(marker) != std::string::npos;
        log = buf;
        // Started whether or not the marker came. Without a reader the pipe would fill up and
        // block the child in its next write.
        drain = std::thread([this] {
            char d[512];
            ssize_t n;
            while ((n = read(out, d, sizeof d)) > 0)
                log.append(d, n);
        });
        return found;
    }
    int Wait() {
        int st = 0;
        // Once reaped, the pid may be given to another process, so it is forgotten here and the
        // destructor will not signal it.
        if (pid > 0 && waitpid(pid, &st, 0) == pid)
            pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Child() {
        // The order is needed: the drain thread ends only when the write ends are closed, which
        // the child's exit brings about, and the descriptor may be closed only after that thread
        // has stopped reading it.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (drain.joinable())
            drain.join();
        if (out >= 0)
            close(out);
    }
};

// A UDP socket on 127.0.0.1 inside the namespace (created from a thread that entered it;
// the socket stays in that namespace for its whole life).
int udpSocketIn(const std::string &ns) {
    int fd = -1;
    // setns moves only the calling thread, so a short-lived one enters the namespace and the
    // test's own thread stays where it was. Joining at once makes fd ready to return; it is still
    // -1 if the namespace could not be entered.
    std::thread([&] {
        int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0)
            return;
        close(nsfd);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }).join();
    return fd;
}

// The socket was bound to port 0, so the kernel picked the port and has to be asked for it.
// wireguard-go is then given this port as its peer's endpoint.
std::uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

// Receives datagrams until `want` accepts one (true) or time runs out.
bool receiveUntil(int fd, sockaddr_in &from,
                  const std::function<bool(std::span<std::uint8_t>)> &want) {
    // Datagrams that want refuses do not extend the deadline. from is overwritten by each one, so
    // on success it names the sender of the accepted datagram. The span given to want is reused by
    // the next receive, so nothing may keep it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::vector<std::uint8_t> buf(kMaxMessageSize);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) <= 0)
            return false;
        socklen_t l = sizeof from;
        ssize_t n =
            recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &l);
        if (n > 0 && want(std::span(buf).first(n)))
            return true;
    }
}

void sendTo(int fd, const sockaddr_in &to, std::span<const std::uint8_t> b) {
    // A failed ASSERT leaves only this helper. The test is marked as failed but carries on, and
    // usually stops at the next receive.
    ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
              ssize_t(b.size()));
}

std::uint16_t checksum(std::span<const std::uint8_t> b) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        s += (b[i] << 8) | b[i + 1];
    if (b.size() % 2)
        s += b.back() << 8;
    // Adds the carries back in until 16 bits remain. The bytes ff ff 00 01 sum to 0x10000, fold to
    // 1 and give 0xfffe. A single fold is not always enough: 0x1ffff becomes 0x10000 first and
    // then 1.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(~s);
}

// An IPv4 ICMP echo packet (type 8 request, 0 reply).
Bytes icmpEcho(const char *src, const char *dst, std::uint8_t type, std::uint16_t id,
               std::uint16_t seq, std::span<const std::uint8_t> payload) {
    Bytes p(20 + 8 + payload.size());
    p[0] = 0x45;
    p[2] = std::uint8_t(p.size() >> 8);
    p[3] = std::uint8_t(p.size());
    p[8] = 64;
    p[9] = 1;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    // The checksum field itself must still be zero while the sum is taken, which the zero-filled
    // vector ensures.
    auto hc = checksum(std::span(p).first(20));
    p[10] = std::uint8_t(hc >> 8);
    p[11] = std::uint8_t(hc);
    p[20] = type;
    p[24] = std::uint8_t(id >> 8);
    p[25] = std::uint8_t(id);
    p[26] = std::uint8_t(seq >> 8);
    p[27] = std::uint8_t(seq);
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    // The ICMP checksum covers the payload as well, so it comes after the copy. It starts at byte
    // 20, leaving out the IP header.
    auto ic = checksum(std::span(p).subspan(20));
    p[22] = std::uint8_t(ic >> 8);
    p[23] = std::uint8_t(ic);
    return p;
}

std::string addrOf(std::span<const std::uint8_t> p, std::size_t off) {
    char s[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, p.data() + off, s, sizeof s);
    return s;
}

// Seals one IP packet under kp and sends it.
void sendPacket(int fd, const sockaddr_in &to, Keypair &kp, const Bytes &packet) {
    oxa::crypto::ChaChaPoly aead;
    // The extra 32 bytes hold up to 15 bytes of padding to a multiple of 16 and the 16-byte tag. A
    // 44-byte packet is padded to 48 and takes 64 with its tag, within the 76 reserved after the
    // header.
    std::vector<std::uint8_t> buf(kTransportHeaderSize + packet.size() + 32);
    std::copy(packet.begin(), packet.end(), buf.begin() + kTransportHeaderSize);
    const auto n = SealTransport(aead, kp, *kp.NextSendCounter(), buf, packet.size(), 1420);
    sendTo(fd, to, std::span(buf).first(n));
}

// Receives transport messages for kp until one decrypts to an IP packet, which it
// returns trimmed to its stated length; keepalives are skipped.
bool receivePacket(int fd, Keypair &kp, Bytes &packet) {
    oxa::crypto::ChaChaPoly aead;
    sockaddr_in from{};
    return receiveUntil(fd, from, [&](std::span<std::uint8_t> b) {
        auto m = Decode(b);
        if (!m || !std::holds_alternative<MessageTransport>(*m))
            return false;
        auto &t = std::get<MessageTransport>(*m);
        // The index tells sessions apart: messages still arriving for an earlier keypair are
        // skipped, not treated as failures to decrypt.
        if (t.receiver != kp.localIndex)
            return false;
        auto plain = OpenTransport(aead, kp, t.counter, b);
        EXPECT_TRUE(plain) << "transport message for our index did not decrypt";
        // The counter goes to the replay filter only after decryption succeeded, so a forged
        // message cannot use up a number. The size test comes last, so a keepalive, whose
        // plaintext is empty, has its counter recorded too before it is skipped.
        if (!plain || !kp.replay.Accept(t.counter) || plain->size() < 20)
            return false;
        // Removes the padding: a default 84-byte ping travels as 96 bytes, and its total length
        // field brings it back to 84.
        packet.assign(plain->begin(), plain->begin() + ((*plain)[2] << 8 | (*plain)[3]));
        return true;
    });
}

} // namespace

TEST(CoreInterop, WireguardGoHandshakesAndTransportBothWays) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create a network namespace";
    if (access(kWireguardGo, X_OK) != 0)
        GTEST_SKIP() << "wireguard-go is not installed";

    const std::string tag = std::to_string(getpid());
    // Declared before the child processes, so it is destroyed after them: wireguard-go is stopped
    // first and its namespace removed last.
    Netns ns("oxa-wgcore-" + tag);
    // Linux limits interface names to 15 characters; the five letters and a pid of up to seven
    // digits stay within that.
    const std::string ifname = "oxwgc" + tag;
    const std::string exec = "ip netns exec " + ns.name + " ";

    const auto ourId = StaticIdentity::FromPrivate(oxa::crypto::GeneratePrivateKey());
    const auto theirPriv = oxa::crypto::GeneratePrivateKey();
    const auto theirPub = oxa::crypto::PublicKeyOf(theirPriv);

    int fd = udpSocketIn(ns.name);
    ASSERT_GE(fd, 0);
    const std::uint16_t ourPort = localPort(fd);

    // -f keeps wireguard-go in the foreground, so this pid stays the one to stop and its output
    // stays on the pipe. The line awaited below is logged only at the verbose level. Once it
    // appears, wg can configure the interface.
    Child wg({"ip", "netns", "exec", ns.name, kWireguardGo, "-f", ifname},
             {"LOG_LEVEL=verbose", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"});
    ASSERT_GT(wg.pid, 0);
    ASSERT_TRUE(wg.WaitFor("UAPI listener started")) << wg.log;

    const std::string keyFile = "/tmp/oxa-wgcore-key-" + tag;
    // wg set takes the private key from a file, not from its arguments. The file is removed as
    // soon as the command has returned, before its result is checked, so a failure leaves no key
    // behind.
    std::ofstream(keyFile) << oxa::base::EncodeBase64(theirPriv.span()) << "\n";
    const int setRc = sh(exec + "wg set " + ifname + " private-key " + keyFile +
                         " listen-port 0 peer " + oxa::base::EncodeBase64(ourId.publicKey) +
                         " endpoint 127.0.0.1:" + std::to_string(ourPort) +
                         " allowed-ips 10.99.0.2/32 persistent-keepalive 25");
    std::remove(keyFile.c_str());
    ASSERT_EQ(setRc, 0);
    ASSERT_EQ(sh("ip -n " + ns.name + " addr add 10.99.0.1/24 dev " + ifname), 0);
    ASSERT_EQ(sh("ip -n " + ns.name + " link set " + ifname + " up"), 0);

    // mac1 is keyed with the receiver's public key, so the checker takes ours for what arrives and
    // the generator takes theirs for what we send.
    CookieChecker checker;
    checker.Init(ourId.publicKey);
    CookieGenerator generator;
    generator.Init(theirPub);
    Handshake hs(ourId, theirPub);
    const Time now = Clock::now();

    // 1. wireguard-go initiates (its persistent keepalive needs a session).
    sockaddr_in peer{};
    std::optional<OpenedInitiation> opened;
    ASSERT_TRUE(receiveUntil(fd, peer,
                             [&](std::span<std::uint8_t> b) {
                                 auto m = Decode(b);
                                 if (!m || !std::holds_alternative<MessageInitiation>(*m))
                                     return false;
                                 EXPECT_TRUE(checker.CheckMac1(b))
                                     << "mac1 of wireguard-go's initiation";
                                 // The search ends at the first initiation even if it does not
                                 // open, so a bad one fails at once on the check below and not as
                                 // a timeout.
                                 opened = OpenInitiation(ourId, std::get<MessageInitiation>(*m));
                                 return true;
                             }))
        << "no initiation from wireguard-go\n"
        << wg.log;
    ASSERT_TRUE(opened) << "wireguard-go's initiation did not open";
    EXPECT_EQ(opened->remoteStatic, theirPub);
    // Both sides read the same machine's clock, so a larger gap would point to a timestamp decoded
    // wrongly.
    EXPECT_LT(std::chrono::abs(opened->timestamp.ToTime() - std::chrono::system_clock::now()),
              seconds(30));
    // The response is built from the state this call stores, so it must be accepted before
    // CreateResponse. 0x1001 is our index for the session, and wireguard-go puts it in each
    // transport message it sends under these keys.
    ASSERT_EQ(hs.AcceptInitiation(*opened, now), AcceptResult::accepted);
    auto resp = hs.CreateResponse(0x1001);
    ASSERT_TRUE(resp);
    auto respBytes = resp->Encode();
    generator.AddMacs(respBytes, now);
    sendTo(fd, peer, respBytes);
    auto responderKeys = hs.BeginSession(now);
    ASSERT_TRUE(responderKeys);

    // wireguard-go now sends a ping under its new keys; we decrypt it and answer it.
    const std::uint8_t payload[] = "oxa-vpn interop";
    // Runs in the background because the test itself plays the far end: ping can succeed only
    // after the code below has decrypted its request and sent the answer, for which it has ten
    // seconds.
    Child ping({"ip", "netns", "exec", ns.name, "ping", "-c", "1", "-W", "10", "-n", "10.99.0.2"});
    Bytes req;
    ASSERT_TRUE(receivePacket(fd, *responderKeys, req)) << "no data from wireguard-go\n" << wg.log;
    ASSERT_GE(req.size(), 28u);
    EXPECT_EQ(req[9], 1);  // ICMP
    EXPECT_EQ(req[20], 8); // echo request
    EXPECT_EQ(addrOf(req, 12), "10.99.0.1");
    EXPECT_EQ(addrOf(req, 16), "10.99.0.2");
    const std::uint16_t id = req[24] << 8 | req[25], seq = req[26] << 8 | req[27];
    sendPacket(fd, peer, *responderKeys,
               icmpEcho("10.99.0.2", "10.99.0.1", 0, id, seq, std::span(req).subspan(28)));
    EXPECT_EQ(ping.Wait(), 0) << "ping through wireguard-go got no reply\n" << ping.log;

    // 2. We initiate; wireguard-go responds; our echo request gets its kernel's reply.
    auto init = hs.CreateInitiation(ourId, 0x2002, Tai64n::Now());
    ASSERT_TRUE(init);
    auto initBytes = init->Encode();
    // The MACs cover the encoded bytes, so they are added last, just before sending.
    generator.AddMacs(initBytes, now);
    sendTo(fd, peer, initBytes);
    bool consumed = false;
    ASSERT_TRUE(receiveUntil(fd, peer,
                             [&](std::span<std::uint8_t> b) {
                                 auto m = Decode(b);
                                 if (!m || !std::holds_alternative<MessageResponse>(*m))
                                     return false;
                                 EXPECT_TRUE(checker.CheckMac1(b))
                                     << "mac1 of wireguard-go's response";
                                 consumed =
                                     hs.ConsumeResponse(ourId, std::get<MessageResponse>(*m));
                                 return true;
                             }))
        << "no response from wireguard-go\n"
        << wg.log;
    ASSERT_TRUE(consumed);
    // The same Handshake object now yields a second session, this time with us as initiator. Its
    // index is 0x2002, so receivePacket can tell its messages from those of the first.
    auto initiatorKeys = hs.BeginSession(now);
    ASSERT_TRUE(initiatorKeys);
    // Each handshake uses fresh ephemeral keys, so equal sending keys would mean that the second
    // one had no effect.
    EXPECT_FALSE(initiatorKeys->send == responderKeys->send);

    // We must send first: a WireGuard responder uses a new session only after receiving data under
    // it. The destination is the interface's own address, so the kernel in the namespace answers
    // the request.
    sendPacket(fd, peer, *initiatorKeys, icmpEcho("10.99.0.2", "10.99.0.1", 8, 0x4242, 1, payload));
    Bytes reply;
    ASSERT_TRUE(receivePacket(fd, *initiatorKeys, reply)) << "no echo reply\n" << wg.log;
    // The payload array includes its closing zero byte: 20 bytes of IP header, 8 of ICMP and 16 of
    // payload make 44.
    ASSERT_EQ(reply.size(), 28 + sizeof payload);
    EXPECT_EQ(reply[20], 0); // echo reply
    EXPECT_EQ(addrOf(reply, 12), "10.99.0.1");
    EXPECT_EQ(addrOf(reply, 16), "10.99.0.2");
    EXPECT_TRUE(std::equal(std::begin(payload), std::end(payload), reply.begin() + 28));
    close(fd);
}
