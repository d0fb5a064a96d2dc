// Blocking threads must never stay stuck in read() or write() once the transport closes:
// each one waits in poll() together with a self-pipe that Close writes to, and only
// touches its descriptor when poll says it is ready. Pipes are reopened through /proc as a
// private non-blocking open file description, so a large write can never block (the
// original description may be shared with other processes and keeps its flags); sockets
// use MSG_DONTWAIT for the same reason. Terminals and regular files stay blocking.
#include "yamux/transport.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <system_error>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace oxa::yamux {

const base::Error ErrEOF = base::Error::New("EOF");

namespace {

enum class FdKind { fifo, socket, other };

// The default ceiling for unprivileged processes (/proc/sys/fs/pipe-max-size).
constexpr int kPipeSize = 1 << 20;

struct Fd {
    int orig = -1; // the caller's descriptor
    int io = -1;   // what is read or written: orig, or a private reopened pipe
    FdKind kind = FdKind::other;
    bool nonblocking = false;
};

Fd prepare(int fd, bool forWrite) {
    Fd f{fd, fd, FdKind::other, false};
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return f;
    if (S_ISSOCK(st.st_mode)) {
        f.kind = FdKind::socket;
        f.nonblocking = true;
    } else if (S_ISFIFO(st.st_mode)) {
        f.kind = FdKind::fifo;
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        int r = ::open(path.c_str(), (forWrite ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
        // A larger pipe lets each wake-up of the threads move more bytes.
        (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize);
        if (r >= 0) {
            f.io = r;
            f.nonblocking = true;
        }
    }
    return f;
}

base::Error sysError(const char *op, int e) {
    return base::Errorf("{}: {}", op, std::system_category().message(e));
}

struct Shared {
    std::mutex mu; // guards the requests and closed
    std::condition_variable cv;
    bool closed = false;
    std::span<std::byte> rbuf;
    Transport::ReadDone rdone;
    std::span<const std::byte> wbuf;
    Transport::WriteDone wdone;

    Fd in, out;
    // A write to a pipe whose reader is gone raises SIGPIPE in the writing thread. Our own
    // threads block it; a caller's thread may write only when the process ignores it.
    bool sigpipeIgnored = false;
    int wake[2] = {-1, -1}; // self-pipe: readable once closed
    bool own = false;

    // Waits until fd is ready for ev or the transport closes; false when closed.
    bool waitReady(int fd, short ev) {
        pollfd p[2] = {{fd, ev, 0}, {wake[0], POLLIN, 0}};
        for (;;) {
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return true; // let the I/O call report the problem
            if (p[1].revents)
                return false;
            return true;
        }
    }

    void readLoop() {
        for (;;) {
            std::span<std::byte> buf;
            Transport::ReadDone done;
            {
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return closed || rdone; });
                if (closed)
                    return;
                buf = rbuf;
                done = std::move(rdone);
                rdone = nullptr;
            }
            base::Error err;
            std::size_t got = 0;
            for (;;) {
                if (!waitReady(in.io, POLLIN))
                    return;
                ssize_t n = in.kind == FdKind::socket
                                ? ::recv(in.io, buf.data(), buf.size(), MSG_DONTWAIT)
                                : ::read(in.io, buf.data(), buf.size());
                if (n > 0) {
                    got = std::size_t(n);
                    break;
                }
                if (n == 0) {
                    err = ErrEOF;
                    break;
                }
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                err = sysError("read", errno);
                break;
            }
            done(err, got);
        }
    }

    void writeLoop() {
        for (;;) {
            std::span<const std::byte> buf;
            Transport::WriteDone done;
            {
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return closed || wdone; });
                if (closed)
                    return;
                buf = wbuf;
                done = std::move(wdone);
                wdone = nullptr;
            }
            base::Error err;
            while (!buf.empty()) {
                if (!waitReady(out.io, POLLOUT))
                    return;
                ssize_t n = out.kind == FdKind::socket ? ::send(out.io, buf.data(), buf.size(),
                                                                MSG_DONTWAIT | MSG_NOSIGNAL)
                                                       : ::write(out.io, buf.data(), buf.size());
                if (n >= 0) {
                    buf = buf.subspan(std::size_t(n));
                    continue;
                }
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                err = sysError("write", errno);
                break;
            }
            done(err);
        }
    }

    ~Shared() {
        for (int fd : wake)
            if (fd >= 0)
                ::close(fd);
    }
};

class FdTransport final : public Transport {
  public:
    FdTransport(int readFd, int writeFd, bool own) : sh_(std::make_shared<Shared>()) {
        sh_->in = prepare(readFd, false);
        sh_->out = prepare(writeFd, true);
        sh_->own = own;
        struct sigaction sa {};
        sh_->sigpipeIgnored = sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
        if (::pipe2(sh_->wake, O_CLOEXEC) != 0)
            sh_->wake[0] = sh_->wake[1] = -1;
        // The threads take no signals: a write to a pipe whose reader left then fails with
        // EPIPE instead of killing the process with SIGPIPE.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        auto sh = sh_;
        reader_ = std::thread([sh] { sh->readLoop(); });
        writer_ = std::thread([sh] { sh->writeLoop(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    ~FdTransport() override { Close(); }

    // With a non-blocking descriptor the call first tries the I/O itself: when bytes are
    // there (the common case under load) no thread has to be woken at all.
    void AsyncRead(std::span<std::byte> buf, ReadDone done) override {
        std::unique_lock lk(sh_->mu);
        if (sh_->closed)
            return;
        if (sh_->in.nonblocking) {
            ssize_t n = sh_->in.kind == FdKind::socket
                            ? ::recv(sh_->in.io, buf.data(), buf.size(), MSG_DONTWAIT)
                            : ::read(sh_->in.io, buf.data(), buf.size());
            if (n != 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                base::Error err = n < 0 ? sysError("read", errno) : base::Error{};
                lk.unlock();
                done(err, n < 0 ? 0 : std::size_t(n));
                return;
            }
            if (n == 0) {
                lk.unlock();
                done(ErrEOF, 0);
                return;
            }
        }
        sh_->rbuf = buf;
        sh_->rdone = std::move(done);
        sh_->cv.notify_all();
    }

    void AsyncWrite(std::span<const std::byte> buf, WriteDone done) override {
        std::unique_lock lk(sh_->mu);
        if (sh_->closed)
            return;
        if (sh_->out.nonblocking && (sh_->out.kind == FdKind::socket || sh_->sigpipeIgnored)) {
            while (!buf.empty()) {
                ssize_t n =
                    sh_->out.kind == FdKind::socket
                        ? ::send(sh_->out.io, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                        : ::write(sh_->out.io, buf.data(), buf.size());
                if (n >= 0) {
                    buf = buf.subspan(std::size_t(n));
                    continue;
                }
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN)
                    break; // the writer thread waits for room
                base::Error err = sysError("write", errno);
                lk.unlock();
                done(err);
                return;
            }
            if (buf.empty()) {
                lk.unlock();
                done({});
                return;
            }
        }
        sh_->wbuf = buf;
        sh_->wdone = std::move(done);
        sh_->cv.notify_all();
    }

    void Close() override {
        ReadDone rdone;
        WriteDone wdone;
        {
            std::lock_guard lk(sh_->mu);
            if (sh_->closed)
                return;
            sh_->closed = true;
            rdone = std::move(sh_->rdone);
            wdone = std::move(sh_->wdone);
            sh_->cv.notify_all();
        }
        char c = 0;
        if (sh_->wake[1] >= 0)
            (void)!::write(sh_->wake[1], &c, 1);
        for (std::thread *t : {&reader_, &writer_}) {
            if (!t->joinable())
                continue;
            if (t->get_id() == std::this_thread::get_id())
                t->detach(); // its last act is returning; it holds sh_ itself
            else
                t->join();
        }
        // Closing only after both threads are gone: no thread can be in poll() on a
        // descriptor number that is being reused.
        Fd &in = sh_->in, &out = sh_->out;
        if (in.io != in.orig)
            ::close(in.io);
        if (sh_->own && in.orig >= 0)
            ::close(in.orig);
        if (out.io != out.orig)
            ::close(out.io);
        if (sh_->own && out.orig >= 0 && out.orig != in.orig)
            ::close(out.orig);
    }

  private:
    std::shared_ptr<Shared> sh_;
    std::thread reader_;
    std::thread writer_;
};

} // namespace

std::unique_ptr<Transport> NewFdTransport(int readFd, int writeFd, bool own) {
    return std::make_unique<FdTransport>(readFd, writeFd, own);
}

} // namespace oxa::yamux
