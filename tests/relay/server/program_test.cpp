// The built oxa-relay program: its help, refusal of bad flags, and a run that forwards
// for a linked node, logs links without their secrets and ends cleanly on SIGTERM.
#include "node.h"
#include "relay/server/credentials.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child runs
// with the environment of the test.
extern char **environ;

namespace oxa::relay::server {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Falls back to the current directory when OXA_BUILD_DIR is not set.
std::string program() {
    const char *dir = std::getenv("OXA_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/bin/oxa-relay";
}

// The program with its standard error collected as it comes.
class Process {
  public:
    // Standard output and standard error go into one pipe, which a thread drains from the start,
    // so the child cannot block on a full pipe while a test sits in Wait. When the pipe or the
    // spawn fails, pid_ is -1 and Started tells.
    explicit Process(std::vector<std::string> args) {
        args.insert(args.begin(), program());
        // These point into the strings of args, which must not change or move until the spawn is
        // done.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        // The argument list has to end with a null pointer.
        argv.push_back(nullptr);
        int p[2];
        // Close-on-exec keeps the pipe's own descriptors out of the child. The copies made by
        // adddup2 as 1 and 2 do not carry the flag and stay open there.
        if (::pipe2(p, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        // This process has closed its write end, so read returns 0 once the child's copies are
        // gone, or at once after a failed spawn. The thread owns the read end and closes it.
        reader_ = std::thread([this, fd = p[0]] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                std::lock_guard lk(mu_);
                out_.append(buf, static_cast<std::size_t>(n));
                cv_.notify_all();
            }
            ::close(fd);
            std::lock_guard lk(mu_);
            eof_ = true;
            cv_.notify_all();
        });
    }
    ~Process() {
        // A negative status_ means the child has not been reaped, as when an assertion left the
        // test early. Killing it also closes its end of the pipe, without which the join below
        // would wait on.
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (reader_.joinable())
            reader_.join();
    }

    bool Started() const { return pid_ > 0; }
    // The first match of re's group 1 in the output, waiting until it appears or the
    // output ends.
    std::string Await(const std::regex &re) {
        std::unique_lock lk(mu_);
        std::smatch m;
        // Searches all the output again at each wake, so a line that arrives in two reads is still
        // found. There is no timeout: a program that stays up and never prints the text blocks the
        // caller.
        cv_.wait(lk, [&] { return std::regex_search(out_, m, re) || eof_; });
        // The wait may have ended on eof_ alone, which gives an empty string here. The match
        // points into out_, so it is copied out while the lock is held.
        return std::regex_search(out_, m, re) ? m[1].str() : "";
    }
    // Gives the exit code, or 128 plus the signal number: a child killed by SIGKILL, 9, yields
    // 137. A second call finds no child to reap and returns the stored status.
    int Wait() {
        int st = 0;
        if (::waitpid(pid_, &st, 0) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    // Joins the reader, so it returns only after the child has closed its output. With the thread
    // gone, out_ can be read without the lock.
    std::string Output() {
        if (reader_.joinable())
            reader_.join();
        return out_;
    }
    void Signal(int sig) { ::kill(pid_, sig); }

  private:
    pid_t pid_ = -1;
    // Stays -1 until Wait has reaped the child, which the destructor relies on.
    int status_ = -1;
    std::thread reader_;
    std::mutex mu_; // guards out_, eof_
    std::condition_variable cv_;
    std::string out_;
    bool eof_ = false;
};

TEST(Program, HelpAndBadFlags) {
    ASSERT_EQ(::access(program().c_str(), X_OK), 0) << program() << " is not built";
    struct Case {
        std::vector<std::string> args;
        int status;
        // Must occur somewhere in the combined output. Port 99999, for one, is above 65535 and is
        // reported as a bad --listen.
        std::string says;
    } cases[] = {
        {{"--help"}, 0, "/link/NODE"},
        {{"--help"}, 0, "--callers-per-source N"},
        {{"--callers-per-node", "0"}, 1, "bad --callers-per-node 0"},
        {{"--callers-per-source", "x"}, 1, "bad --callers-per-source x"},
        {{"--listen"}, 1, "Usage: oxa-relay"},
        {{"--bogus", "x"}, 1, "Usage: oxa-relay"},
        {{"--listen", "127.0.0.1:99999"}, 1, "bad --listen"},
        {{"--credentials", "/nonexistent/creds"}, 1, "cannot read"},
        {{"--cert", "/nonexistent/cert.pem", "--listen", "127.0.0.1:0"}, 1, "needs both"},
    };
    for (auto &c : cases) {
        Process p(c.args);
        ASSERT_TRUE(p.Started());
        EXPECT_EQ(p.Wait(), c.status) << c.args[0];
        EXPECT_THAT(p.Output(), ::testing::HasSubstr(c.says)) << c.args[0];
    }
}

TEST(Program, ForwardsForALinkedNodeAndStopsOnSigterm) {
    // The process id keeps test runs at the same time from sharing the file.
    const std::string creds = "/tmp/relay_program_creds_" + std::to_string(::getpid());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // relay starts.
    std::ofstream(creds) << "nodeuser:" << HashPassword("Sup3rSecret", 1000) << "\n";
    Process relay({"--listen", "127.0.0.1:0", "--credentials", creds});
    ASSERT_TRUE(relay.Started());
    // Port 0 lets the system choose, so the real port is taken from the log line. Waiting for that
    // line also means the relay is listening before anyone dials.
    const std::string port = relay.Await(std::regex("relay listening addr=127\\.0\\.0\\.1:(\\d+)"));
    // The file goes before the first node dials, so both logins below are decided on what the
    // relay has already read.
    std::remove(creds.c_str());
    ASSERT_FALSE(port.empty()) << relay.Output();

    testing::Node refused(testing::NodeOptions{
        "ws://127.0.0.1:" + port + "/link/alice", {"nodeuser", "wrong"}, nullptr});
    // The refusal arrives as a close status on the link, which can be read only after the link has
    // ended.
    refused.WaitEnded();
    ASSERT_TRUE(refused.RelayClose().has_value());
    EXPECT_EQ(refused.RelayClose()->code, 4401);

    testing::Node alice(testing::NodeOptions{
        "ws://127.0.0.1:" + port + "/link/alice", {"nodeuser", "Sup3rSecret"}, nullptr});
    ASSERT_TRUE(alice.linked);
    // The node's side of the handshake completes before the relay files the link.
    ASSERT_EQ(relay.Await(std::regex("(link up node=alice)")), "link up node=alice");
    {
        // The block closes this connection before SIGTERM is sent, so no caller is open during the
        // shutdown.
        tcp::socket s(asio::Io());
        s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                static_cast<std::uint16_t>(std::stoi(port))));
        http::request<http::string_body> req{http::verb::get, "/alice/hello?who=prog", 11};
        req.set(http::field::host, "relay.test");
        http::write(s, req);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(s, buf, res);
        EXPECT_EQ(res.body(), "hello prog");
    }
    relay.Signal(SIGTERM);
    // Exit code 0 shows that the signal was handled. A process that died of SIGTERM, 15, would
    // give 143 here.
    EXPECT_EQ(relay.Wait(), 0);
    alice.WaitEnded();
    ASSERT_TRUE(alice.RelayClose().has_value());
    // 1001 is the WebSocket status for going away.
    EXPECT_EQ(alice.RelayClose()->code, 1001);
    // Complete only because Wait came first and Output reads to the end.
    const std::string log = relay.Output();
    EXPECT_THAT(log, ::testing::HasSubstr("link refused node=alice"));
    EXPECT_THAT(log, ::testing::HasSubstr("reason=\"bad credentials\""));
    EXPECT_THAT(log, ::testing::HasSubstr("link up node=alice"));
    EXPECT_THAT(log, ::testing::HasSubstr("link down node=alice"));
    EXPECT_THAT(log, ::testing::HasSubstr("relay stopped"));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Sup3rSecret")));
    // The refused password must stay out of the log just as the accepted one does.
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("wrong")));
}

} // namespace
} // namespace oxa::relay::server
