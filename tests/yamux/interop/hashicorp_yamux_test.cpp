// Our server session against an independent client: hashicorp's Go yamux (Debian's
// golang-github-hashicorp-yamux-dev), built offline from tests/interop/yamux_client and run
// as a child process whose standard input and output are the session's pipes.
#include "harness.h"

#include <boost/asio/write.hpp>

#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

// getenv gives null for an unset variable, and a std::string must not be built from null. Unset
// therefore becomes empty, which callers test with empty().
std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

TEST(Interop, GoClientEchoesThroughOurServer) {
    if (std::system("command -v go >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "go is not installed (scripts/bootstrap installs golang-go)";
    std::string src = env("OXA_SOURCE_DIR"), build = env("OXA_BUILD_DIR");
    if (src.empty()) { // run by hand: this file is tests/yamux/interop/ of the source tree
        src = __FILE__;
        // Each pass cuts the last path component: the file name, then interop, yamux and tests,
        // which leaves the root of the source tree.
        for (int i = 0; i < 4; ++i)
            src = src.substr(0, src.rfind('/'));
    }
    if (build.empty())
        build = "/tmp";
    std::string bin = build + "/yamux_go_client";
    std::string cmd = "cd " + src + "/tests/interop/yamux_client && GO111MODULE=off " +
                      "GOPATH=/usr/share/gocode GOFLAGS= GOCACHE=" + build + "/go-cache " +
                      "go build -o " + bin + " main.go";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    int toChild[2], fromChild[2];
    // O_CLOEXEC keeps the four original descriptors out of the child. The dup2 copies on 0 and 1
    // do not carry the flag, so they are what the client is left with.
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    pid_t pid;
    char *argv[] = {bin.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up the child's ends. If it kept fromChild[1], its own reads would never
    // reach EOF after the client exits and the accept loop below would not end.
    close(toChild[0]);
    close(fromChild[1]);

    IoThreads io;
    auto server = yx::Session::Server(yx::NewFdTransport(fromChild[0], toChild[1], true), io.ex());
    std::vector<std::thread> echoes;
    oxa::base::Error end;
    for (;;) {
        auto s = server->Accept();
        if (!s.ok()) {
            end = s.err();
            break;
        }
        echoes.emplace_back([s = std::move(s).value()] {
            std::vector<std::byte> buf(32 * 1024);
            for (;;) {
                boost::system::error_code ec;
                std::size_t n = s->read_some(net::buffer(buf), ec);
                // The write reports into the same ec, so a failed write ends the loop just as EOF
                // on the read does.
                if (n)
                    net::write(*s, net::buffer(buf.data(), n), ec);
                if (ec)
                    break;
            }
            s->CloseWrite();
        });
    }
    for (auto &t : echoes)
        t.join();
    // Reached only after Accept has failed and every echo has finished, so waiting here cannot
    // hold up a client that still needs an answer.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "go client status " << status;
    EXPECT_EQ(echoes.size(), 7u);
    EXPECT_EQ(end.Text(), "EOF"); // the client closed its end
}

} // namespace
