/*
 * Serves HTTP/1.1 on a Unix socket to processes of the same user, and holds the matching client,
 * Ask. Listen binds the path and starts one accept thread, which gives each connection a detached
 * thread running serve: read a request, call the handler, write the reply. Those threads share
 * clients_ and open_ with the destructor under clientsLock_, and the destructor waits for open_ to
 * reach zero before it closes the listening socket. Both ends run Beast over blocking descriptors
 * through FdStream.
 */
#include "ctl/ctlsock.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace oxa::ctl {
namespace {

namespace http = boost::beast::http;

// A client that sends nothing for this long loses its connection and its thread.
constexpr int kIdleSeconds = 10;
// Control bodies are a peer or a settings record: far below this.
constexpr std::uint64_t kRequestBodyLimit = 1u << 20;
// As the back end's own client reads its answers (a status report grows with the peers).
constexpr std::uint64_t kReplyBodyLimit = 64u << 20;

// A blocking descriptor as Beast's synchronous stream.
class FdStream {
  public:
    // Borrows the descriptor; whoever created the stream still has to close it.
    explicit FdStream(int fd) : fd_(fd) {}
    template <class Buffers>
    std::size_t read_some(const Buffers &b, boost::system::error_code &ec) {
        // Only the first buffer of the sequence is used. A short transfer is allowed for a "some"
        // operation, and Beast calls again for the rest.
        auto buf = *boost::asio::buffer_sequence_begin(b);
        for (;;) {
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n > 0) {
                ec = {};
                return std::size_t(n);
            }
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            // An expired SO_RCVTIMEO also lands here, as EAGAIN, and so ends the read with an
            // error.
            if (errno != EINTR) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return 0;
            }
        }
    }
    // Beast's synchronous stream requirements ask for a throwing form beside the error-code form.
    template <class Buffers> std::size_t read_some(const Buffers &b) {
        boost::system::error_code ec;
        std::size_t n = read_some(b, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers &b, boost::system::error_code &ec) {
        auto buf = *boost::asio::buffer_sequence_begin(b);
        for (;;) {
            // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which
            // by default kills the process.
            ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                ec = {};
                return std::size_t(n);
            }
            if (errno != EINTR) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return 0;
            }
        }
    }
    template <class Buffers> std::size_t write_some(const Buffers &b) {
        boost::system::error_code ec;
        std::size_t n = write_some(b, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

  private:
    int fd_;
};

base::Result<sockaddr_un> address(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, because the terminating zero needs a
    // byte.
    if (path.size() >= sizeof a.sun_path)
        return base::Errorf("socket path too long: {}", path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// On success the caller owns the returned descriptor and must close it.
base::Result<int> connectTo(const std::string &path) {
    auto a = address(path);
    if (!a.ok())
        return a.err();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return base::Errorf("socket: {}", std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&*a), sizeof *a) != 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        ::close(fd);
        return base::Errorf("{}: {}", path, std::strerror(e));
    }
    return fd;
}

frontend::Reply plain(int status, std::string text) {
    return {status, "text/plain; charset=utf-8", "", std::move(text) + "\n"};
}

} // namespace

std::string DefaultSocketDir() {
    // An empty variable counts as unset. The fallback carries the user id, as in /tmp/oxactl-1000,
    // so users do not collide.
    if (const char *x = std::getenv("XDG_RUNTIME_DIR"); x && *x)
        return std::string(x) + "/oxactl";
    return "/tmp/oxactl-" + std::to_string(::geteuid());
}

base::Error PrepareSocketDir(const std::string &dir) {
    // An existing directory is fine at this point; the checks below decide whether it may be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return base::Errorf("cannot make {}: {}", dir, std::strerror(errno));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails the directory test even if its target
    // would pass. The 077 mask refuses any group or other permission, for example mode 0750.
    if (::lstat(dir.c_str(), &st) != 0)
        return base::Errorf("{}: {}", dir, std::strerror(errno));
    // In a shared place such as /tmp someone else could have made it first.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return base::Errorf("{} must be a directory of ours that only we may use", dir);
    return {};
}

base::Result<std::unique_ptr<ControlSocket>> ControlSocket::Listen(const std::string &path,
                                                                   Handler h) {
    auto a = address(path);
    if (!a.ok())
        return a.err();
    // A successful connect proves that a listener is alive. A stale socket file refuses the
    // connection but would still make bind fail, which is why it is removed next.
    if (auto fd = connectTo(path); fd.ok()) {
        ::close(*fd);
        return base::Errorf("{} is in use: another oxactl up runs under this name", path);
    }
    ::unlink(path.c_str()); // left by a process that is gone
    // From here on an early return runs the destructor, which closes whatever has been opened so
    // far.
    std::unique_ptr<ControlSocket> s(new ControlSocket());
    s->path_ = path;
    s->handler_ = std::move(h);
    s->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->listenFd_ < 0)
        return base::Errorf("socket: {}", std::strerror(errno));
    // The file is made with the mode the umask leaves; no moment where others may connect.
    mode_t old = ::umask(0177);
    int rc = ::bind(s->listenFd_, reinterpret_cast<const sockaddr *>(&*a), sizeof *a);
    int e = errno;
    ::umask(old);
    if (rc != 0)
        return base::Errorf("{}: {}", path, std::strerror(e));
    if (::listen(s->listenFd_, kMaxClients) != 0 || ::pipe2(s->wake_, O_CLOEXEC) != 0) {
        e = errno;
        ::unlink(path.c_str());
        return base::Errorf("{}: {}", path, std::strerror(e));
    }
    // Started last, because acceptLoop uses listenFd_ and wake_ without a lock. The raw pointer
    // stays valid because the destructor joins this thread.
    s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
    return s;
}

// The order matters: stop the acceptor so no client can be added, wake the serving threads, wait
// for them, and only then release the descriptors.
ControlSocket::~ControlSocket() {
    if (wake_[1] >= 0) {
        char c = 0;
        (void)!::write(wake_[1], &c, 1);
    }
    if (acceptor_.joinable())
        acceptor_.join();
    std::unique_lock lk(clientsLock_);
    // shutdown makes a blocked recv return, while closing is left to serve. Holding the lock means
    // each listed descriptor is still open, since serve removes and closes its own under the same
    // lock.
    for (int fd : clients_)
        ::shutdown(fd, SHUT_RDWR);
    // The wait releases the lock so that serve can finish. A handler still running is waited for.
    drained_.wait(lk, [&] { return open_ == 0; });
    lk.unlock();
    for (int fd : {listenFd_, wake_[0], wake_[1]})
        if (fd >= 0)
            ::close(fd);
    if (!path_.empty())
        ::unlink(path_.c_str());
}

void ControlSocket::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Tested before accepting, so shutdown wins even when a client is already queued.
        if (p[1].revents)
            return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lk(clientsLock_);
        if (open_ >= kMaxClients) {
            ::close(fd);
            continue;
        }
        // Counted before the thread starts; otherwise the destructor could see zero while a new
        // thread is about to use this object.
        ++open_;
        clients_.push_back(fd);
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

void ControlSocket::serve(int fd) {
    timeval idle{kIdleSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, not the client. The match is exact, so root is
    // refused as well when the node runs as another user, and a failed lookup counts as foreign.
    const bool ours =
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
    FdStream stream(fd);
    // Lives across requests because a read may already have taken in the start of the next one.
    // The parser handles a single message and is made anew each round.
    boost::beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kRequestBodyLimit);
        boost::system::error_code ec;
        // A closed connection, an idle timeout and an oversized body all end up in ec and drop the
        // connection without a reply.
        http::read(stream, buf, parser, ec);
        if (ec)
            break;
        auto &req = parser.get();
        // The handler runs on this connection's thread, so calls from several clients can overlap.
        // A foreign user's request is read but never reaches it.
        frontend::Reply r =
            ours ? handler_(std::string(req.method_string()), std::string(req.target()), req.body())
                 : plain(403, "only the user who runs this node may use it");
        http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
        if (!r.contentType.empty())
            res.set(http::field::content_type, r.contentType);
        if (!r.allow.empty())
            res.set(http::field::allow, r.allow);
        res.body() = std::move(r.body);
        res.keep_alive(ours && req.keep_alive());
        // Sets Content-Length from the body, so it must follow the body assignment.
        res.prepare_payload();
        http::write(stream, res, ec);
        if (ec || !res.keep_alive())
            break;
    }
    std::lock_guard lk(clientsLock_);
    // Removed before the close: afterwards the kernel may give the same number to a new
    // connection, whose entry must not be erased.
    std::erase(clients_, fd);
    ::close(fd);
    // Notifying under the lock keeps the destructor from leaving its wait, and destroying
    // drained_, while notify_all is still running.
    if (--open_ == 0)
        drained_.notify_all();
}

base::Result<frontend::Reply> Ask(const std::string &path, const std::string &method,
                                  const std::string &target, const std::string &body) {
    auto fd = connectTo(path);
    if (!fd.ok())
        return fd.err();
    FdStream stream(*fd);
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "oxactl");
    req.body() = body;
    // One request per connection: this asks the server to close after its answer.
    req.keep_alive(false);
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(stream, req, ec);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kReplyBodyLimit);
    // Skipped after a failed write, so ec keeps the first error and the descriptor is closed on
    // either path.
    if (!ec)
        http::read(stream, buf, parser, ec);
    ::close(*fd);
    if (ec)
        return base::Errorf("{}: {}", path, ec.message());
    // An HTTP error status such as 403 is still a successful result here, so callers must check
    // the status. Absent headers come back as empty strings.
    auto &res = parser.get();
    return frontend::Reply{int(res.result_int()), std::string(res[http::field::content_type]),
                           std::string(res[http::field::allow]), std::move(res.body())};
}

} // namespace oxa::ctl
