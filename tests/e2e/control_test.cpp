// The control API through a real oxa-vpn process.
#include "frontend/backend.h"
#include "yamux/yamux.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace oxa::frontend;

namespace {

// A back end whose standard error is captured in a file.
struct Proc {
    // The file belongs to this object, which removes it in its destructor.
    std::string errPath;
    std::unique_ptr<Backend> b;

    // mkstemp writes the chosen name back into tmpl, so the path is copied after the call. The
    // descriptor is handed on as the process's standard error and then closed here; the tests read
    // the file through its path.
    Proc() {
        char tmpl[] = "/tmp/oxa-e2e-XXXXXX";
        int fd = ::mkstemp(tmpl);
        errPath = tmpl;
        auto r = Backend::Spawn(DefaultBackendPath(), {}, fd);
        ::close(fd);
        if (!r.ok())
            throw std::runtime_error(r.err().Text());
        b = std::move(r).value();
    }
    ~Proc() {
        // Members are destroyed after this body has run, so without the explicit reset the file
        // would be unlinked while the back end still existed.
        b.reset();
        ::unlink(errPath.c_str());
    }
    // A 4xx or 5xx answer is a normal result. A failed exchange is what marks the test as failed,
    // and the empty Reply returned then lets the caller's own comparisons run.
    Reply do_(std::string_view method, std::string_view target, std::string_view body = {}) {
        auto r = b->Do(method, target, body);
        EXPECT_TRUE(r.ok()) << r.err().Text();
        return r.ok() ? std::move(r).value() : Reply{};
    }
    // Opens the file afresh at each call. The text is sure to be complete once Wait() has
    // returned.
    std::string stderrText() {
        std::ifstream f(errPath);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

} // namespace

// The rows run in order on one process, and the first one sets up the failures of the later
// starts: its name has 16 bytes, while Linux allows 15 plus the terminating zero. The target is a
// set of bits, 1 for the linkers and 2 for the device, so target=1 succeeds, target=0 starts
// nothing, and 2 or no target runs into the name.
TEST(Control, RoutesStatusesAndBodies) {
    Proc p;
    struct Case {
        std::string method, target, body;
        int status;
        std::string replyBody, allow;
    } cases[] = {
        // A TUN name the kernel refuses makes every device start fail before it touches
        // the machine's interfaces.
        {"PUT", "/set?selector=settings", R"({"Tun":"oxa-sixteen-byte"})", 204, "", ""},
        // No target, or an empty one, means both: the device part fails.
        {"POST", "/start", "", 500, "{\"message\":\"interface name too long\"}\n", ""},
        {"POST", "/start?target=", "", 500, "{\"message\":\"interface name too long\"}\n", ""},
        {"POST", "/start?target=1", "", 204, "", ""},
        {"POST", "/start?target=0", "", 204, "", ""},
        {"POST", "/start?target=x", "", 400, "{\"message\":\"Bad Request\"}\n", ""},
        {"POST", "/start?target=99999999999999999999", "", 400, "{\"message\":\"Bad Request\"}\n",
         ""},
        {"POST", "/start?target=2", "", 500, "{\"message\":\"interface name too long\"}\n", ""},
        {"POST", "/stop?target=0", "", 204, "", ""},
        {"POST", "/stop?target=-1", "", 204, "", ""},
        {"POST", "/stop?target=1.5", "", 400, "{\"message\":\"Bad Request\"}\n", ""},
        {"GET", "/get", "", 500, "{\"message\":\"unkown selector\"}\n", ""},
        {"GET", "/get?selector=nope&pretty", "", 500, "{\n  \"message\": \"unkown selector\"\n}\n",
         ""},
        {"PUT", "/set?selector=whatever&action=x", "anything", 204, "", ""},
        {"PUT", "/set?selector=android_release_version", "33", 204, "", ""},
        {"PUT", "/set?selector=android_release_version", "a", 500,
         "{\"message\":\"strconv.ParseInt: parsing \\\"a\\\": invalid syntax\"}\n", ""},
        {"PUT", "/set?selector=fd", "7", 204, "", ""},
        {"PUT", "/set?selector=log_level", "warn-1", 204, "", ""},
        {"GET", "/start", "", 405, "{\"message\":\"Method Not Allowed\"}\n", "OPTIONS, POST"},
        {"OPTIONS", "/set", "", 204, "", "OPTIONS, PUT"},
        {"HEAD", "/set", "", 405, "", "OPTIONS, PUT"},
        {"POST", "/elsewhere", "", 404, "{\"message\":\"Not Found\"}\n", ""},
    };
    for (const auto &c : cases) {
        Reply r = p.do_(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.replyBody) << c.method << " " << c.target;
        EXPECT_EQ(r.allow, c.allow) << c.method << " " << c.target;
        // This includes the HEAD row, whose 405 has no body but still carries the content type.
        if (c.status >= 400) {
            EXPECT_EQ(r.contentType, "application/json; charset=UTF-8") << c.target;
        }
    }
}

TEST(Control, KeysAreFreshAndWellFormed) {
    Proc p;
    Reply k1 = p.do_("GET", "/get?selector=genkey");
    Reply k2 = p.do_("GET", "/get?selector=genkey");
    ASSERT_EQ(k1.status, 200);
    EXPECT_EQ(k1.contentType, "text/plain; charset=UTF-8");
    // ["<44 chars>","<44 chars>"]
    ASSERT_EQ(k1.body.size(), 2 + 46 + 1 + 46) << k1.body;
    // Two calls must not give the same pair.
    EXPECT_NE(k1.body, k2.body);
    Reply psk = p.do_("GET", "/get?selector=genpsk");
    ASSERT_EQ(psk.status, 200);
    // Unlike genkey's answer this is the bare text, with no quotes, brackets or newline.
    EXPECT_EQ(psk.body.size(), 44u);
    // 32 bytes leave two over in the last group of three, which base64 pads with a single '='.
    EXPECT_EQ(psk.body.back(), '=');
}

TEST(Control, LogLevelRefusalQuotesTheText) {
    Proc p;
    Reply r = p.do_("PUT", "/set?selector=log_level", "LOUD");
    EXPECT_EQ(r.status, 500);
    // Looks just for the rejected value, so the message around it may change.
    EXPECT_NE(r.body.find("LOUD"), std::string::npos) << r.body;
}

// The second request reuses the stream of the first, which shows that an answer does not end the
// stream. The other connection is opened while the first is still held.
TEST(Control, RequestsOnOneStreamAndOnAnother) {
    Proc p;
    auto c1 = p.b->Open();
    ASSERT_TRUE(c1.ok());
    auto a = (*c1)->Do("GET", "/get?selector=genpsk");
    auto b = (*c1)->Do("PUT", "/set?selector=x");
    auto c2 = p.b->Open();
    ASSERT_TRUE(c2.ok());
    auto c = (*c2)->Do("POST", "/stop?target=0");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(b->status, 204);
    EXPECT_EQ(c->status, 204);
}

TEST(Control, MalformedHttpGetsAnAnswerAndTheSessionLives) {
    Proc p;
    struct Case {
        std::string raw;
        int status;
    } cases[] = {
        {"NOT A REQUEST\r\n\r\n", 400},
        {"GET /get HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
        {"PUT /set HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 413},
    };
    // A stream is opened for each case, so what one bad request leaves behind cannot affect the
    // next. The 413 row sends no body at all: the answer has to come from the declared length, not
    // after waiting for 99999999 bytes. The request after the loop shows that the session outlived
    // them all.
    for (const auto &c : cases) {
        auto conn = p.b->Open();
        ASSERT_TRUE(conn.ok());
        auto r = (*conn)->Raw(c.raw);
        ASSERT_TRUE(r.ok()) << r.err().Text();
        EXPECT_EQ(r->status, c.status);
    }
    EXPECT_EQ(p.do_("GET", "/get?selector=genpsk").status, 200);
}

TEST(Control, ClosingThePipeEndsTheProcessWithStatus2) {
    Proc p;
    ASSERT_EQ(p.do_("POST", "/stop").status, 204);
    // Closing the pipe is the end of input for the process. Wait() comes before the log is read,
    // so that its last line is there.
    p.b->Close();
    EXPECT_EQ(p.b->Wait(), 2);
    std::string err = p.stderrText();
    // "YYYY/MM/DD HH:MM:SS oxa-libpvn ipc server is down EOF"
    auto pos = err.find("oxa-libpvn ipc server is down EOF\n");
    ASSERT_NE(pos, std::string::npos) << err;
    // The time stamp takes 10 characters for the date, a blank, 8 for the time and another blank,
    // 20 in all. The message therefore starts at 20 or later, and the character 4 into the stamp
    // is the first '/' after the year.
    ASSERT_GE(pos, 20u);
    EXPECT_EQ(err[pos - 1], ' ');
    EXPECT_EQ(err[pos - 20 + 4], '/');
}

// A front end that goes away leaves a running device: the process closes it before it
// exits (its peers are told), instead of dropping it mid-run.
TEST(Control, ClosingThePipeClosesARunningDeviceFirst) {
    Proc p;
    // Set before the device starts, so that its debug lines are in the log too.
    ASSERT_EQ(p.do_("PUT", "/set?selector=log_level", "DEBUG").status, 204);
    ASSERT_EQ(
        p.do_("PUT", "/set?selector=settings", R"({"VTun":true,"Route":["10.9.0.1/24"]})").status,
        204);
    ASSERT_EQ(p.do_("POST", "/start?target=2").status, 204);
    p.b->Close();
    EXPECT_EQ(p.b->Wait(), 2);
    std::string err = p.stderrText();
    auto down = err.find("oxa-libpvn ipc server is down");
    auto ended = err.find("Device run ended");
    ASSERT_NE(down, std::string::npos) << err;
    // Checks that both lines are present, not which came first. The exit status cannot tell the
    // cases apart, since it is 2 without a device as well.
    EXPECT_NE(ended, std::string::npos) << err;
}

namespace {

// The number after "Threads:" in the process's status.
std::size_t threadsOf(pid_t pid) {
    // "Threads:" is 8 characters long, and stoul skips the blanks before the number. A process
    // that is gone has no status file, which gives 0.
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoul(line.substr(8));
    return 0;
}

std::size_t descriptorsOf(pid_t pid) {
    // Each entry in this directory is one open descriptor, and the iterator leaves out "." and
    // "..". It throws if the directory cannot be read.
    auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return std::size_t(std::distance(it, std::filesystem::directory_iterator{}));
}

} // namespace

TEST(Control, IdleAndHalfSentStreamsBlockNothingAndHoldNoThread) {
    Proc p;
    // One request goes through before the counts are taken, so that whatever the process sets up
    // on first use belongs to the baseline.
    ASSERT_EQ(p.do_("GET", "/get?selector=genpsk").status, 200);
    const pid_t pid = p.b->Pid();
    const std::size_t threads0 = threadsOf(pid), fds0 = descriptorsOf(pid);
    // Keep-alive streams after one request each, as a client's connection pool leaves them.
    std::vector<std::unique_ptr<Conn>> idle;
    // Each connection completes a request before it is parked, so it is an idle stream that has
    // been served, not one still waiting to be accepted.
    for (int i = 0; i < 1000; ++i) {
        auto c = p.b->Open();
        ASSERT_TRUE(c.ok()) << c.err().Text();
        auto r = (*c)->Do("PUT", "/set?selector=none", "x");
        ASSERT_TRUE(r.ok() && r->status == 204) << i;
        idle.push_back(std::move(c).value());
    }
    // Streams stuck inside a header, and inside a body.
    std::vector<std::shared_ptr<oxa::yamux::Stream>> stuck;
    for (int i = 0; i < 300; ++i) {
        auto s = p.b->Session()->Open();
        ASSERT_TRUE(s.ok()) << s.err().Text();
        // The first 200 lack the blank line that ends a header; the other 100 promise 100 bytes of
        // body and send 4.
        std::string half = i < 200 ? "GET /get?selector=genpsk HTTP/1.1\r\nHost: x\r\n"
                                   : "PUT /set HTTP/1.1\r\nContent-Length: 100\r\n\r\nhalf";
        // Called without an error code, this throws if the write fails.
        boost::asio::write(**s, boost::asio::buffer(half));
        stuck.push_back(std::move(s).value());
    }
    // Answered while 1300 other streams are open, 300 of them in the middle of a request.
    EXPECT_EQ(p.do_("GET", "/get?selector=genpsk").status, 200);
    // No thread per stream: at most a handler thread or two beyond the start.
    EXPECT_LE(threadsOf(pid), threads0 + 2);

    // The connections are dropped before the waits below, which need every stream to be gone.
    idle.clear();
    for (auto &s : stuck)
        s->Close();
    stuck.clear();
    // The back end closes its half of every stream in turn, and a handler thread ends
    // when it has been idle a while.
    while (p.b->Session()->NumStreams() != 0)
        std::this_thread::yield();
    while (threadsOf(pid) > threads0)
        std::this_thread::yield();
    // Exact, unlike the thread bound above: descriptors must be back to the baseline, so none was
    // kept for a finished stream.
    EXPECT_EQ(descriptorsOf(pid), fds0);
    EXPECT_EQ(p.do_("GET", "/get?selector=genpsk").status, 200);
}

namespace {

// Starts oxa-vpn on raw pipes: its standard input, its standard output, and standard
// error in a file.
struct RawProc {
    pid_t pid = -1;
    // Write end of the process's standard input. It is set to -1 once a test has closed it, so
    // that the destructor does not close the same number again.
    int in = -1;
    // Read end of the process's standard output.
    int out = -1;
    std::string errPath;
    // The pipes are close-on-exec, and the copies dup2 makes are not, so the new program keeps
    // just descriptors 0, 1 and 2 of these. Were it to inherit the write end of its own input,
    // closing that end in the test would never reach it as end of file. If exec fails the child
    // exits with 127, which no test takes for the expected 2.
    RawProc() {
        char tmpl[] = "/tmp/oxa-e2e-XXXXXX";
        int errFd = ::mkstemp(tmpl);
        errPath = tmpl;
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        int outs[2];
        EXPECT_EQ(::pipe2(outs, O_CLOEXEC), 0);
        const std::string path = DefaultBackendPath(); // no allocation after fork
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[0], 0);
            ::dup2(outs[1], 1);
            ::dup2(errFd, 2);
            ::execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        ::close(outs[1]);
        // The parent's copy of the write end has been closed by now, so a read here ends when the
        // process does instead of blocking.
        out = outs[0];
        ::close(errFd);
        in = fds[1];
    }
    // Gives -1 for a process killed by a signal, so a crash cannot pass for an exit status. It
    // reaps the process, so it is meant to be called once.
    int wait() {
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~RawProc() {
        if (in >= 0)
            ::close(in);
        ::close(out);
        ::unlink(errPath.c_str());
    }
};

} // namespace

TEST(Control, ProtocolErrorsEndTheSessionAndTheProcess) {
    // The byte strings are built with an explicit length because they contain zeros, where a plain
    // literal would be cut off. A full yamux header has 12 bytes: version, type, two for flags,
    // four for the stream and four for the length.
    struct Case {
        std::string name, bytes, line;
    } cases[] = {
        // version 1
        {"bad version", std::string("\x01\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00", 12),
         "[ERR] yamux:"},
        // type 9
        {"unknown type", std::string("\x00\x09\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00", 12),
         "[ERR] yamux:"},
        // input ends inside a header
        {"short header", std::string("\x00\x00\x00", 3), "oxa-libpvn ipc server is down "},
    };
    for (const auto &c : cases) {
        RawProc p;
        ASSERT_EQ(::write(p.in, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        ::close(p.in);
        p.in = -1;
        EXPECT_EQ(p.wait(), 2) << c.name;
        std::ifstream f(p.errPath);
        std::stringstream ss;
        ss << f.rdbuf();
        EXPECT_NE(ss.str().find(c.line), std::string::npos) << c.name << ": " << ss.str();
        // Also required of the two yamux errors, which log their own line besides this one.
        EXPECT_NE(ss.str().find("oxa-libpvn ipc server is down "), std::string::npos) << c.name;
    }
}

TEST(Control, StreamsBeyondTheBacklogAreRefusedWithRST) {
    RawProc p;
    // A burst of SYNs in one write (one read for the back end): streams 1, 3, 5, ...
    constexpr int kStreams = 300;
    std::string burst;
    for (int i = 0; i < kStreams; ++i) {
        // The side that opens the session numbers its streams with odd values, here 1 to 599.
        std::uint32_t id = 2 * std::uint32_t(i) + 1;
        burst += std::string("\x00\x01\x00\x01", 4); // window update, SYN
        for (int shift = 24; shift >= 0; shift -= 8)
            burst += char((id >> shift) & 0xff);
        // A length of zero: the window update opens the stream without enlarging its window.
        burst += std::string(4, '\0');
    }
    // 300 headers of 12 bytes are 3600 bytes. A pipe write of at most PIPE_BUF, 4096 on Linux, is
    // not split up.
    ASSERT_LE(burst.size(), std::size_t(PIPE_BUF)); // written whole
    ASSERT_EQ(::write(p.in, burst.data(), burst.size()), ssize_t(burst.size()));
    int acks = 0, rsts = 0;
    std::string frame;
    // One answer is expected per stream, so the loop ends after 300. A read may return part of a
    // header, so bytes are collected until 12 are there, and the size passed to read never reaches
    // into the next header. Window updates have no body, which is why the next header follows
    // directly.
    while (acks + rsts < kStreams) {
        char b[12];
        ssize_t n = ::read(p.out, b, sizeof b - frame.size());
        ASSERT_GT(n, 0);
        frame.append(b, std::size_t(n));
        if (frame.size() < 12)
            continue;
        // The low byte of the big-endian flags: 8 is RST and 2 is ACK.
        auto flags = std::uint8_t(frame[3]);
        if (frame[1] == 1 && (flags & 8))
            ++rsts;
        else if (frame[1] == 1 && (flags & 2))
            ++acks;
        frame.clear();
    }
    // 256 wait in the backlog, plus the one an accept may already be waiting for.
    EXPECT_GE(acks, 256);
    // Of the 300 streams, 43 or 44 are therefore reset.
    EXPECT_LE(acks, 257);
    ::close(p.in);
    p.in = -1;
    // Once the process has exited, the warning is sure to be in the file.
    EXPECT_EQ(p.wait(), 2);
    std::ifstream f(p.errPath);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("[WARN] yamux: backlog exceeded, forcing connection reset"),
              std::string::npos)
        << ss.str();
}
