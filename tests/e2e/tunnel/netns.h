#pragma once
// Two network namespaces joined by a veth pair, made for one test and removed with it,
// with oxa-vpn nodes started inside them and driven through their control API, and the
// traffic helpers that check what crosses a tunnel between them.
#include "frontend/backend.h"

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace oxa::e2e {

// Namespaces <prefix>a-<pid> and <prefix>b-<pid>; a's end of the veth is 192.168.<net>.1/24,
// b's is .2. Everything runs as root: the test fails (not skips) without it.
class NetPair {
  public:
    NetPair(const std::string &prefix, int net);
    ~NetPair(); // kills what still runs inside, then removes both namespaces
    NetPair(const NetPair &) = delete;
    NetPair &operator=(const NetPair &) = delete;

    std::string a, b;
    std::string addrA, addrB; // the veth addresses
    std::string error;        // set when the namespaces could not be made
};

// One oxa-vpn process in a namespace; its standard error goes to a file kept for failures.
class Node {
  public:
    Node(std::string ns, std::string name);
    ~Node();

    // One request; the reply, or status 0 with the transport error as body.
    frontend::Reply Do(const std::string &method, const std::string &target,
                       const std::string &body = {});
    // PUT /set; "" when the answer was 204, else the status and body.
    std::string Set(const std::string &selector, const std::string &action,
                    const std::string &body);
    std::string Get(const std::string &selector); // body of a 200 answer, else ""
    std::string Start(int target);                // "" on 204, else the status and body
    void Stop(int target);
    boost::json::object Status(); // Get "status" parsed; empty on failure
    std::string Pubkey();
    void Kill();             // SIGKILL, as a crash would
    int Pid() const;         // the oxa-vpn process, or -1
    std::string Log() const; // its standard error so far

    const std::string ns, name;

  private:
    std::string logPath;
    std::unique_ptr<frontend::Backend> b;
};

// Runs a shell command line; its exit status (or -1).
int Sh(const std::string &cmd);
// Output of a shell command line.
std::string ShOut(const std::string &cmd);

// One ICMP echo from ns to addr, retried within limitSeconds until a reply arrives.
bool Ping(const std::string &ns, const std::string &addr, int limitSeconds);

// Moves the calling thread into the named namespace; false when it cannot.
bool EnterNetns(const std::string &ns);

// A TCP connection from client's namespace to connectAddr:port, accepted in server's
// namespace on listenAddr:port, carrying `bytes` of a pattern that is checked on arrival.
// The server's view of the client's address in peerSeen.
struct Transfer {
    bool ok = false;
    std::string error, peerSeen;
    std::size_t received = 0;
};
Transfer TCPTransfer(const std::string &serverNs, const std::string &listenAddr,
                     const std::string &clientNs, const std::string &connectAddr, int port,
                     std::size_t bytes);

} // namespace oxa::e2e
