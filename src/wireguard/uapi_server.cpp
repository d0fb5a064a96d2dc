// The UAPI unix socket: the cross-platform configuration protocol's framing around
// IpcHandler. A request is "get=1\n\n" or "set=1\n" followed by key=value lines and an empty
// line; every answer ends with "errno=<code>\n\n".
#include "wireguard/uapi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace oxa::wireguard {

namespace {

// strerror is not thread-safe; the category is.
std::string errText(int e) {
    return std::generic_category().message(e);
}

// One marker per code. IpcError wraps the marker into the error and IpcErrorCode looks for it
// again, so the number survives further wrapping without parsing the text.
const base::Error errIO = base::Error::New("ipc io");
const base::Error errInvalid = base::Error::New("ipc invalid");
const base::Error errProtocol = base::Error::New("ipc protocol");
const base::Error errPortInUse = base::Error::New("ipc port in use");

const base::Error *sentinelFor(int code) {
    switch (code) {
    case kIpcErrorInvalid:
        return &errInvalid;
    case kIpcErrorProtocol:
        return &errProtocol;
    case kIpcErrorPortInUse:
        return &errPortInUse;
    // Any code without a marker of its own becomes an I/O error.
    default:
        return &errIO;
    }
}

// Buffered line reader over a socket.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    // One line without its "\n"; false at end of stream or on error.
    bool Next(std::string &line) {
        for (;;) {
            auto nl = buf_.find('\n', pos_);
            if (nl != std::string::npos) {
                line.assign(buf_, pos_, nl - pos_);
                pos_ = nl + 1;
                return true;
            }
            // Consumed bytes are dropped only when more input is needed, so many lines from one
            // recv do not shift the buffer each time.
            if (pos_ > 0) {
                buf_.erase(0, pos_);
                pos_ = 0;
            }
            if (buf_.size() > kMaxIpcRequest)
                return false;
            char tmp[4096];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the client closed, or Close shut the socket down. An unfinished last line
            // is discarded.
            if (n <= 0)
                return false;
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    std::string buf_;
    std::size_t pos_ = 0;
};

// send may take only part: if 4 of 10 bytes go out, the loop continues with the other 6.
// MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE.
bool writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One thread accepts and each connection has its own. They meet in conns_ under mu_, while
// requests are served without the lock, so a slow handler does not hold up accepting.
class Server final : public UAPIServer {
  public:
    Server(int fd, std::string path, IpcHandler h)
        : fd_(fd), path_(std::move(path)), handler_(std::move(h)) {
        // Started in the body, not the initializer list: acceptLoop uses mu_, changed_ and conns_,
        // which are declared after acceptor_ and would not exist yet.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Server() override { Close(); }

    void Close() override {
        {
            std::lock_guard lk(mu_);
            if (closed_)
                return;
            closed_ = true;
            ::shutdown(fd_, SHUT_RDWR);
            // Shutdown makes a blocked recv return, while the descriptor stays reserved. A
            // finished connection has fd -1, for which the call merely fails.
            for (auto &c : conns_)
                ::shutdown(c.fd, SHUT_RDWR);
        }
        // The acceptor may be waiting for a free slot instead of in accept4, where the shutdown
        // would not reach it.
        changed_.notify_all();
        // Once the acceptor is gone, nothing can add to conns_.
        acceptor_.join();
        std::list<Conn> all;
        {
            std::lock_guard lk(mu_);
            all.swap(conns_);
        }
        for (auto &c : all)
            c.thread.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    const std::string &Path() const override { return path_; }

  private:
    void acceptLoop() {
        for (;;) {
            {
                std::unique_lock lk(mu_);
                // Waits before accepting, so with 8 connections busy a ninth client stays in the
                // backlog.
                changed_.wait(lk, [&] { return closed_ || live() < kMaxIpcConnections; });
                if (closed_)
                    return;
                // Finished threads are joined here, before the next accept, and not at the moment
                // they end.
                reapLocked();
            }
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                std::lock_guard lk(mu_);
                if (closed_)
                    return;
                continue;
            }
            // Held until the entry is complete. serve takes mu_ at its end, so even a connection
            // that ends at once finds its entry.
            std::lock_guard lk(mu_);
            // Close may have run between accept4 and the lock. Its pass over conns_ missed this
            // socket, so nothing would ever shut it down.
            if (closed_) {
                ::close(c);
                return;
            }
            auto &conn = conns_.emplace_back();
            conn.fd = c;
            conn.thread = std::thread([this, c] { serve(c); });
        }
    }

    // Connections whose thread has not finished (mu_ held).
    int live() const {
        int n = 0;
        for (auto &c : conns_)
            n += !c.done;
        return n;
    }
    // Joins the threads of finished connections (mu_ held; they no longer take it).
    void reapLocked() {
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            // Waits only briefly: `done` is set in the thread's last locked section.
            it->thread.join();
            it = conns_.erase(it);
        }
    }

    // Handles requests in sequence until the client leaves, a send fails or a request is
    // malformed.
    void serve(int c) {
        LineReader r(c);
        std::string line;
        while (r.Next(line)) {
            std::string answer;
            if (line == "get=1") {
                // A "get=1" not followed by an empty line ends the connection without an answer.
                if (!r.Next(line) || !line.empty())
                    break;
                auto text = handler_.get();
                if (text) {
                    answer = *text;
                    answer += "errno=0\n\n";
                } else {
                    answer = fmt::format("errno={}\n\n", IpcErrorCode(text.err()));
                }
            } else if (line == "set=1") {
                std::string body;
                bool ended = false;
                while (r.Next(line)) {
                    if (line.empty()) {
                        ended = true;
                        break;
                    }
                    // The reader strips the newline, so it is put back for the handler's own line
                    // splitting.
                    body += line;
                    body += '\n';
                }
                // The stream ended before the empty line. The handler is not called, so a request
                // cut off midway changes nothing.
                if (!ended)
                    break;
                auto err = handler_.set(body);
                answer = fmt::format("errno={}\n\n", err ? IpcErrorCode(err) : 0);
            } else {
                // After an unknown operation there is no telling where the next request starts, so
                // the connection ends once the error is sent.
                answer = fmt::format("errno={}\n\n", kIpcErrorInvalid);
                writeAll(c, answer);
                break;
            }
            if (!writeAll(c, answer))
                break;
        }
        std::lock_guard lk(mu_);
        for (auto &conn : conns_)
            if (conn.fd == c) {
                ::close(c);
                // Cleared in the same locked section as the close. The system may reuse the number
                // at once, and a stale one would match a later connection here or be shut down by
                // Close.
                conn.fd = -1;
                conn.done = true;
            }
        // A slot is free; the acceptor may be waiting for it.
        changed_.notify_all();
    }

    int fd_;
    std::string path_;
    // Called from several connection threads at once, so both functions must do their own locking.
    IpcHandler handler_;
    std::thread acceptor_;
    struct Conn {
        int fd = -1;
        bool done = false; // its thread has finished serving
        std::thread thread;
    };
    std::mutex mu_; // guards closed_, conns_
    std::condition_variable changed_;
    bool closed_ = false;
    std::list<Conn> conns_;
};

} // namespace

base::Error IpcError(int code, const base::Error &cause) {
    return base::Error::Wrap(fmt::format("IPC error {}: {}", code, cause.Text()),
                             *sentinelFor(code));
}

// The I/O marker is not searched for, since that code is the result for every other error as well.
int IpcErrorCode(const base::Error &err) {
    for (int code : {kIpcErrorInvalid, kIpcErrorProtocol, kIpcErrorPortInUse})
        if (base::Is(err, *sentinelFor(code)))
            return code;
    return kIpcErrorIO;
}

base::Result<std::unique_ptr<UAPIServer>>
UAPIServer::Listen(const std::string &dir, const std::string &name, IpcHandler handler) {
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name + ".sock";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // ">=" leaves room for the terminating zero, which the copy below includes.
    if (path.size() >= sizeof sa.sun_path)
        return base::Errorf("socket path too long: {}", path);
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

    // A socket file that nobody answers on is left over from a process that died.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only an accepted connect proves that a server is there; the file alone does not. The file
    // must be gone before bind, which fails on an existing path.
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    if (probe >= 0)
        ::close(probe);
    if (live)
        return base::Errorf("UAPI listen error: {} is in use", path);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return base::Errorf("socket: {}", errText(errno));
    // bind creates the socket file, so the mask has to be set before it. With 0077 only the owner
    // gets access, and the earlier mask is put back right after.
    mode_t old = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    ::umask(old);
    if (rc < 0 || ::listen(fd, 16) < 0) {
        // The message is built before close, which could overwrite errno.
        auto err = base::Errorf("UAPI listen error: {}", errText(errno));
        ::close(fd);
        return err;
    }
    return std::unique_ptr<UAPIServer>(new Server(fd, path, std::move(handler)));
}

} // namespace oxa::wireguard
