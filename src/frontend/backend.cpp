/*
 * Runs a back end as a child process and sends it HTTP/1.1 requests over yamux streams carried on
 * its standard input and output. Spawn makes the pipes, starts the child and sets a yamux client
 * session on the ends it keeps; Open gives a Conn on a new stream, and a Conn writes a request and
 * then reads its response. Asynchronous operations are waited for with asio::Await, so callers get
 * plain results. Close belongs before Wait, which blocks until the child has exited.
 */
#include "frontend/backend.h"

#include "asio/io.h"
#include "yamux/yamux.h"

#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace oxa::frontend {
namespace http = boost::beast::http;

struct Conn::Impl {
    std::shared_ptr<yamux::Stream> stream;
    // Kept for the life of the stream, since a read may take in bytes beyond the current response
    // and the next read must start with them.
    boost::beast::flat_buffer buf;

    base::Result<Reply> read() {
        http::response_parser<http::string_body> parser;
        // 64 << 20 is 67108864 bytes, or 64 MiB; a longer body ends the read with an error.
        parser.body_limit(64u << 20);
        auto [ec, n] = asio::Await<boost::system::error_code, std::size_t>(
            [&](auto h) { http::async_read(*stream, buf, parser, std::move(h)); });
        (void)n;
        if (ec)
            return base::Errorf("read response: {}", ec.message());
        auto &res = parser.get();
        Reply r;
        r.status = int(res.result_int());
        // A header that is absent reads as an empty string.
        r.contentType = std::string(res[http::field::content_type]);
        r.allow = std::string(res[http::field::allow]);
        r.body = std::move(res.body());
        return r;
    }

    // The bytes are not copied here, so they must stay valid until the wait ends. async_write goes
    // on until all are sent or an error occurs.
    base::Error write(std::string_view bytes) {
        auto [ec, n] = asio::Await<boost::system::error_code, std::size_t>([&](auto h) {
            boost::asio::async_write(*stream, boost::asio::buffer(bytes.data(), bytes.size()),
                                     std::move(h));
        });
        (void)n;
        if (ec)
            return base::Errorf("write request: {}", ec.message());
        return {};
    }
};

Conn::Conn(std::shared_ptr<yamux::Stream> s) : impl_(std::make_unique<Impl>()) {
    impl_->stream = std::move(s);
}

Conn::~Conn() {
    if (impl_ && impl_->stream)
        impl_->stream->Close();
}

base::Result<Reply> Conn::Do(std::string_view method, std::string_view target,
                             std::string_view body) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    // A method Beast has no verb for comes back as unknown, and its text is then set as given. The
    // 11 above stands for HTTP/1.1.
    if (req.method() == http::verb::unknown)
        req.method_string(method);
    req.set(http::field::host, "oxa-vpn");
    req.body() = std::string(body);
    // Must follow the body, as it works out the length header from it.
    req.prepare_payload();
    auto [ec, n] = asio::Await<boost::system::error_code, std::size_t>(
        [&](auto h) { http::async_write(*impl_->stream, req, std::move(h)); });
    (void)n;
    if (ec)
        return base::Errorf("write request: {}", ec.message());
    return impl_->read();
}

base::Result<Reply> Conn::Raw(std::string_view bytes) {
    if (auto err = impl_->write(bytes))
        return err;
    return impl_->read();
}

base::Result<std::unique_ptr<Backend>> Backend::Spawn(const std::string &program,
                                                      const std::vector<std::string> &args,
                                                      int errFd, bool ownGroup) {
    // The child reads from in[0] and writes to out[1]; we keep in[1] and out[0]. The pipe ends
    // close on exec, while the copies made by dup2 as descriptors 0 and 1 stay open in the child.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return base::Errorf("pipe: {}", std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return base::Errorf("pipe: {}", std::strerror(errno));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The child starts with no signal blocked, whatever the caller blocks to take its
    // signals synchronously.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
        // Group 0 means a new group numbered after the child's own process id.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawn returns the error number itself, so rc is used here and not errno.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return base::Errorf("start {}: {}", program, std::strerror(rc));
    }
    std::signal(SIGPIPE, SIG_IGN); // a dead back end fails our writes instead
    std::unique_ptr<Backend> b(new Backend());
    b->pid_ = pid;
    // Taken before out[0] goes to the transport, so this copy has a lifetime of its own. Should
    // the call fail, the -1 is skipped in Wait.
    b->outKeep_ = ::fcntl(out[0], F_DUPFD_CLOEXEC, 0);
    b->session_ = yamux::Session::Client(yamux::NewFdTransport(out[0], in[1], true),
                                         boost::asio::make_strand(asio::Io()));
    return b;
}

// Closing first ends the child's input; waiting on a child that still expects requests could block
// for good.
Backend::~Backend() {
    Close();
    Wait();
}

base::Result<std::unique_ptr<Conn>> Backend::Open() {
    auto s = session_->Open();
    if (!s.ok())
        return s.err();
    // The constructor is private to Conn and its friend Backend, so std::make_unique cannot call
    // it.
    return std::unique_ptr<Conn>(new Conn(std::move(s).value()));
}

base::Result<Reply> Backend::Do(std::string_view method, std::string_view target,
                                std::string_view body) {
    auto c = Open();
    if (!c.ok())
        return c.err();
    // The Conn is destroyed on return, which closes the stream; by then the response has been read
    // in full.
    return (*c)->Do(method, target, body);
}

void Backend::Close() {
    if (session_)
        session_->Close();
}

// Later calls return the saved status. An exit with 3 gives 3, and a child ended by signal 9 gives
// 128 + 9 = 137.
int Backend::Wait() {
    if (pid_ < 0)
        return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as reaped, so the destructor does not wait again on an id the system may
    // have given to another process.
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (outKeep_ >= 0)
        ::close(outKeep_);
    outKeep_ = -1;
    return status_;
}

std::string DefaultBackendPath() {
    if (const char *p = std::getenv("OXA_VPN"))
        return p;
    char self[PATH_MAX];
    // readlink writes no terminating null, so one byte of the array is held back for it.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "oxa-vpn";
    self[n] = 0;
    std::string dir(self);
    // Keeps the last slash: "/opt/bin/oxactl" becomes "/opt/bin/". With no slash, rfind's npos
    // plus 1 wraps to 0 and the whole text is erased.
    dir.erase(dir.rfind('/') + 1);
    return dir + "oxa-vpn";
}

} // namespace oxa::frontend
