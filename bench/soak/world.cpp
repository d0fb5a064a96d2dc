/*
 * Builds a throwaway network out of Linux namespaces: a switch namespace holds bridge br0, and the
 * turn, relay and node namespaces each join it through a veth pair. Shell commands do the work,
 * and the constructor stops at the first failure, leaving its message in error_. The names
 * gathered in all_ drive the cleanup in the destructor. A Daemon runs one process inside such a
 * namespace: start() waits for its port, died() looks without reaping, and stop() ends and reaps
 * it.
 */
#include "world.h"

#include "netns.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

extern char **environ;

namespace oxa::soak {

using e2e::Sh;
using e2e::ShOut;

namespace {
constexpr const char *kPrefix = "oxk"; // every namespace of a run: oxk<role>-<pid>
} // namespace

World::World(int n) {
    const int id = ::getpid();
    sw_ = fmt::format("{}sw-{}", kPrefix, id);
    if (Sh(fmt::format("ip netns add {0} && ip -n {0} link set lo up && "
                       "ip -n {0} link add br0 type bridge && ip -n {0} link set br0 up",
                       sw_)) != 0) {
        error_ = "making the switch namespace failed (needs root and iproute2)";
        return;
    }
    all_.push_back(sw_);
    turn_ = fmt::format("{}t-{}", kPrefix, id);
    relay_ = fmt::format("{}r-{}", kPrefix, id);
    // The switch has to exist first, because add() plugs each veth into the bridge inside sw_.
    if (!add(turn_, turnAddr(), "t") || !add(relay_, relayAddr(), "r"))
        return;
    for (int i = 0; i < n; ++i) {
        nodes_.push_back(fmt::format("{}n{}-{}", kPrefix, i, id));
        if (!add(nodes_.back(), nodeAddr(i), fmt::format("n{}", i)))
            return;
    }
}

// The namespace's end of its veth is "up0" everywhere; the switch's end is named after the
// role, so names stay unique where they meet.
bool World::add(const std::string &ns, const std::string &addr, const std::string &port) {
    // Recorded before the commands run, so a namespace left half made is still deleted by the
    // destructor.
    all_.push_back(ns);
    // The remainder keeps the name within the kernel's 15 characters: port n3 and pid 1234567 give
    // oxkn334567.
    const std::string tmp = fmt::format("oxk{}{}", port, ::getpid() % 100000);
    if (Sh(fmt::format("ip netns add {0} && ip -n {0} link set lo up && "
                       "ip link add {2} netns {0} type veth peer name {3} netns {1} && "
                       "ip -n {0} link set {2} name up0 && "
                       "ip -n {0} addr add {4}/24 dev up0 && ip -n {0} link set up0 up && "
                       "ip -n {1} link set dev {3} master br0 && ip -n {1} link set dev {3} up",
                       ns, sw_, tmp, port, addr)) != 0) {
        error_ = "making namespace " + ns + " failed";
        return false;
    }
    return true;
}

void World::killAll() {
    for (const auto &ns : all_)
        Sh(fmt::format("ip netns pids {} 2>/dev/null | xargs -r kill -9", ns));
}

World::~World() {
    // Processes go first, since a namespace outlives the removal of its name while one still runs
    // in it.
    killAll();
    for (const auto &ns : all_)
        Sh(fmt::format("ip netns del {} 2>/dev/null", ns));
}

bool World::setLinkUp(int i, bool up) {
    return Sh(fmt::format("ip -n {} link set up0 {}", nodes_.at(i), up ? "up" : "down")) == 0;
}

// Unlike setLinkUp(), this leaves the interface up while packets vanish both ways. Dropping twice
// only adds duplicate rules, and one table delete clears them all.
bool World::setDrop(int i, bool drop) {
    const std::string nft = "ip netns exec " + nodes_.at(i) + " nft";
    if (!drop)
        return Sh(nft + " delete table inet cut") == 0;
    return Sh(fmt::format("{0} add table inet cut && "
                          "{0} add chain inet cut i '{{ type filter hook input priority 0; }}' && "
                          "{0} add chain inet cut o '{{ type filter hook output priority 0; }}' && "
                          "{0} add rule inet cut i iifname up0 drop && "
                          "{0} add rule inet cut o oifname up0 drop",
                          nft)) == 0;
}

void World::removeStale() {
    std::istringstream names(ShOut("ip netns list 2>/dev/null"));
    for (std::string line; std::getline(names, line);) {
        // A line such as "oxkn3-4120 (id: 2)" is cut to oxkn3-4120, which yields pid 4120 below;
        // without a space the whole line is kept.
        const std::string ns = line.substr(0, line.find(' '));
        const auto dash = ns.rfind('-');
        if (ns.rfind(kPrefix, 0) != 0 || dash == std::string::npos)
            continue;
        const int pid = std::atoi(ns.c_str() + dash + 1);
        // Signal 0 delivers nothing and only tests for the process, so runs still alive keep their
        // namespaces. The pid > 0 test skips suffixes that are not numbers.
        if (pid > 0 && ::kill(pid, 0) != 0) {
            Sh(fmt::format("ip netns pids {0} | xargs -r kill -9; ip netns del {0}", ns));
            std::printf("removed %s, left by an earlier run\n", ns.c_str());
        }
    }
}

// A match is any output line from ss, whose header is switched off. The deadline is checked
// between probes, so a limit of 0 returns false without probing.
bool Listening(const std::string &ns, int port, bool udp, int limitSeconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    // Each probe asks the kernel; the loop is paced by the probes themselves.
    while (std::chrono::steady_clock::now() < until)
        if (Sh(fmt::format("ip netns exec {} ss -{}lnH 'sport = :{}' | grep -q .", ns,
                           udp ? "u" : "t", port)) == 0)
            return true;
    return false;
}

// WNOWAIT leaves the child unreaped, so stop() can still collect its status. An empty string means
// it is still running or cannot be queried.
std::string EndedStatus(pid_t pid) {
    siginfo_t info{};
    if (pid < 0 || ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0)
        return "";
    return info.si_code == CLD_EXITED ? fmt::format("exit {}", info.si_status)
                                      : fmt::format("signal {}", info.si_status);
}

Daemon::Daemon(std::string ns, std::vector<std::string> argv, std::string log)
    : ns_(std::move(ns)), log_(std::move(log)), argv_(std::move(argv)) {}

Daemon::~Daemon() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// False after the ten-second wait still leaves the process running and pid_ set, so stop() remains
// usable.
bool Daemon::start(int port, bool udp) {
    std::vector<std::string> args = {"ip", "netns", "exec", ns_};
    args.insert(args.end(), argv_.begin(), argv_.end());
    std::vector<char *> cargs;
    // These pointers reach into the strings of args, which must stay unchanged until the spawn.
    for (auto &a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicated descriptors lose close-on-exec, so the child keeps 0, 1 and 2 but not the
    // originals.
    posix_spawn_file_actions_adddup2(&fa, null, 0);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    int rc = ::posix_spawn(&pid_, "/usr/sbin/ip", &fa, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fd);
    ::close(null);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return Listening(ns_, port, udp, 10);
}

std::string Daemon::died() const {
    return EndedStatus(pid_);
}

std::string Daemon::stop() {
    if (pid_ < 0)
        return "";
    ::kill(pid_, SIGTERM);
    // A pidfd turns readable when the process ends, giving a wait with a timeout that does not
    // reap.
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{pfd, POLLIN, 0};
    if (pfd < 0 || ::poll(&p, 1, 10000) != 1)
        ::kill(pid_, SIGKILL);
    if (pfd >= 0)
        ::close(pfd);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Keeps the destructor and a second stop() from signalling a pid the kernel may have reused.
    pid_ = -1;
    return WIFEXITED(st) ? fmt::format("exit {}", WEXITSTATUS(st))
                         : fmt::format("signal {}", WTERMSIG(st));
}

} // namespace oxa::soak
