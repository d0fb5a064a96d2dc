#pragma once
// The front end's side of the control channel: spawns a back end, is the yamux client on
// its standard input and output, and sends HTTP/1.1 requests over streams. Used by
// oxactl, the end-to-end tests and the benchmarks.
#include "base/error.h"

#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace oxa::yamux {
class Session;
class Stream;
} // namespace oxa::yamux

namespace oxa::frontend {

struct Reply {
    int status = 0;
    std::string contentType;
    std::string allow; // the Allow header, if any
    std::string body;
};

// One stream carrying one HTTP/1.1 connection; requests on it go one after another.
class Conn {
  public:
    ~Conn();
    // method: "GET", "POST", ...; target: origin-form, e.g. "/get?selector=genkey".
    base::Result<Reply> Do(std::string_view method, std::string_view target,
                           std::string_view body = {});
    // Sends raw bytes and reads one response (for malformed-request tests).
    base::Result<Reply> Raw(std::string_view bytes);

  private:
    friend class Backend;
    explicit Conn(std::shared_ptr<yamux::Stream> s);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Backend {
  public:
    // Starts `program` (with `args`) with pipes on its standard input and output; its
    // standard error goes to errFd (-1: inherited). ownGroup puts it in a process group of
    // its own, so a Ctrl-C at the terminal reaches only us and we stop it in order.
    static base::Result<std::unique_ptr<Backend>> Spawn(const std::string &program,
                                                        const std::vector<std::string> &args = {},
                                                        int errFd = -1, bool ownGroup = false);
    ~Backend(); // ends the session and reaps the child

    // A new stream for a series of requests.
    base::Result<std::unique_ptr<Conn>> Open();
    // One request on a stream of its own.
    base::Result<Reply> Do(std::string_view method, std::string_view target,
                           std::string_view body = {});

    // Closes the session (and with it the child's standard input).
    void Close();
    // Waits for the child and returns its exit status (or 128+signal).
    int Wait();
    pid_t Pid() const { return pid_; }
    std::shared_ptr<yamux::Session> Session() const { return session_; }

  private:
    Backend() = default;
    pid_t pid_ = -1;
    int status_ = -1;
    // A second handle on the child's output, kept until the child is reaped: after Close
    // the child still finds a reader, so its last writes do not fail before it sees the
    // end of its input (as with a front end that closes the pipe and waits).
    int outKeep_ = -1;
    std::shared_ptr<yamux::Session> session_;
};

// Where the built oxa-vpn is: next to the running program, or $OXA_VPN.
std::string DefaultBackendPath();

} // namespace oxa::frontend
