#pragma once
// The local control socket of a running `oxactl up`: a Unix stream socket carrying
// HTTP/1.1, the same requests as the back end's control API, which `up` forwards to the
// back end it owns. The socket is mode 0600 in a directory of mode 0700, and a caller whose
// user id is not ours is refused even so.
#include "base/error.h"
#include "frontend/backend.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace oxa::ctl {

// $XDG_RUNTIME_DIR/oxactl, or /tmp/oxactl-UID without it.
std::string DefaultSocketDir();
// The directory made (mode 0700) or checked: ours, and no one else may enter it.
base::Error PrepareSocketDir(const std::string &dir);

using Handler = std::function<frontend::Reply(const std::string &method, const std::string &target,
                                              const std::string &body)>;

class ControlSocket {
  public:
    // Listens at path (a socket left by a process that is gone is replaced; one that
    // answers is not) and serves each connection on a thread of its own.
    static base::Result<std::unique_ptr<ControlSocket>> Listen(const std::string &path, Handler h);
    ~ControlSocket(); // stops serving, waits for the connections' threads, removes the file
    ControlSocket(const ControlSocket &) = delete;
    ControlSocket &operator=(const ControlSocket &) = delete;

  private:
    ControlSocket() = default;
    void acceptLoop();
    void serve(int fd);

    static constexpr int kMaxClients = 8; // a status query is short; more at once is a fault

    std::string path_;
    Handler handler_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1}; // written once to end the accept loop
    std::thread acceptor_;
    std::mutex clientsLock_;          // guards clients_ and open_
    std::condition_variable drained_; // open_ reached 0
    int open_ = 0;
    std::vector<int> clients_; // descriptors being served, shut down on close
};

// One request over the socket at path.
base::Result<frontend::Reply> Ask(const std::string &path, const std::string &method,
                                  const std::string &target, const std::string &body = {});

} // namespace oxa::ctl
