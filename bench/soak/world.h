#pragma once
// The soak's network: one namespace per node, one for coturn and one for oxa-relay, each
// with one veth into a switch namespace whose bridge joins them on 10.91.0.0/24. Helper
// daemons run as our own children so a crash shows as an exit we did not cause.
#include <string>
#include <sys/types.h>
#include <vector>

namespace oxa::soak {

constexpr const char *kLan = "10.91.0";
constexpr int kTurnPort = 3478;
constexpr int kRelayPort = 8080;
constexpr int kLinkerPort = 7000;

class World {
  public:
    explicit World(int nodes); // error() says what failed
    ~World();                  // kills what runs inside, removes every namespace
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    const std::string &error() const { return error_; }
    std::string node(int i) const { return nodes_.at(i); }
    static std::string nodeAddr(int i) { return std::string(kLan) + "." + std::to_string(10 + i); }
    const std::string turnNs() const { return turn_; }
    const std::string relayNs() const { return relay_; }
    static std::string turnAddr() { return std::string(kLan) + ".2"; }
    static std::string relayAddr() { return std::string(kLan) + ".3"; }

    // A node's link to the switch: down or up, or every packet on it dropped (nft) or not.
    bool setLinkUp(int i, bool up);
    bool setDrop(int i, bool drop);
    // Kills every process in the namespaces (the nodes included).
    void killAll();

    // Namespaces left by a run that died without cleaning up (its pid is gone).
    static void removeStale();

  private:
    bool add(const std::string &ns, const std::string &addr, const std::string &port);

    std::string sw_, turn_, relay_, error_;
    std::vector<std::string> nodes_, all_;
};

// A child process in a namespace (`ip netns exec`), output to a log file.
class Daemon {
  public:
    Daemon(std::string ns, std::vector<std::string> argv, std::string log);
    ~Daemon(); // SIGKILL and reap
    // Starts it; false when it did not come up listening on port (udp or tcp) within 10 s.
    bool start(int port, bool udp);
    // Whether it has ended without being asked; its status ("exit 1", "signal 11") if so.
    std::string died() const;
    // SIGTERM, waits up to 10 s, then SIGKILL. The status it ended with.
    std::string stop();
    const std::string &log() const { return log_; }

  private:
    std::string ns_, log_;
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
};

// Whether a socket of this kind listens on port in ns within limitSeconds.
bool Listening(const std::string &ns, int port, bool udp, int limitSeconds);
// "exit N" or "signal N" of a child that has ended, without reaping it; "" while it runs.
std::string EndedStatus(pid_t pid);

} // namespace oxa::soak
