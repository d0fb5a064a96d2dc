// oxactl as a user runs it: requests from the command line and from a file.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct CtlRun {
    // The exit code, or -1 when the shell could not be started or did not exit normally.
    int status;
    std::string out;
};

// The shell splits args into words, so a caller can pass several arguments in one string. Only
// standard output is captured; standard error is dropped.
CtlRun oxactl(const std::string &args) {
    const char *dir = std::getenv("OXA_BUILD_DIR");
    std::string cmd = std::string(dir ? dir : ".") + "/bin/oxactl " + args + " 2>/dev/null";
    CtlRun r{-1, {}};
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
        r.out.append(buf.data(), n);
    int st = ::pclose(p);
    // popen runs a shell, so a missing binary shows as the shell's 127, not as -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace

TEST(Oxactl, RequestsFromArgumentsAndFile) {
    const std::string file = "/tmp/oxactl-test-" + std::to_string(::getpid());
    {
        // The inner scope closes the stream, which flushes the file before oxactl opens it.
        std::ofstream f(file);
        f << "# comment\n"
          << "set whatever - a body with spaces\n"
          << "stop 0\n";
    }
    CtlRun r = oxactl("get genpsk --file " + file);
    std::remove(file.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("> GET /get?selector=genpsk\n< 200\n"), std::string::npos) << r.out;
    // The "-" in the file's set line stands for an empty action, hence "action=" with nothing
    // after it.
    EXPECT_NE(r.out.find("> PUT /set?selector=whatever&action=\n< 204\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("> POST /stop?target=0\n< 204\n"), std::string::npos) << r.out;
}

TEST(Oxactl, ExitStatusTellsFailuresAndUsageErrors) {
    struct Case {
        std::string args;
        int status;
    } cases[] = {
        {"get nope", 1},       // the back end refused
        {"get", 2},            // missing selector
        {"frobnicate", 2},     // unknown request
        {"--no-such-flag", 2}, // unknown option
        {"--help", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(oxactl(c.args).status, c.status) << c.args;
}

// With --file -, each line of standard input is answered as it arrives, while the back end
// keeps running: a script can drive a node over time.
TEST(Oxactl, StandardInputIsAnsweredLineByLine) {
    const char *dir = std::getenv("OXA_BUILD_DIR");
    std::string prog = std::string(dir ? dir : ".") + "/bin/oxactl";
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // Both pipes exist before the fork, so each process inherits all four ends and has to close
    // those it does not use.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        // The copies on 0, 1 and 2 stay open. Were in[1] left open here, the child would hold the
        // write end of its own input and never see it end.
        for (int fd : {in[0], in[1], out[0], out[1], null})
            ::close(fd);
        ::execl(prog.c_str(), prog.c_str(), "--file", "-", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Reads one byte at a time so that nothing after `end` is taken from the next call. If the
    // child exits first, the read returns 0 and the caller gets what had arrived.
    auto readUntil = [&](const std::string &end) {
        std::string got;
        char c;
        while (got.find(end) == std::string::npos && ::read(out[0], &c, 1) == 1)
            got += c;
        return got;
    };
    const std::string first = "get nope\n";
    ASSERT_EQ(::write(in[1], first.data(), first.size()), ssize_t(first.size()));
    // Answered while our end of its input is still open.
    EXPECT_NE(readUntil("unkown selector\"}\n").find("< 500\n"), std::string::npos);
    // Closing in[1] after this request ends the child's input, which lets it exit and waitpid
    // return.
    const std::string second = "stop 0\n";
    ASSERT_EQ(::write(in[1], second.data(), second.size()), ssize_t(second.size()));
    ::close(in[1]);
    EXPECT_NE(readUntil("< 204\n").find("> POST /stop?target=0\n"), std::string::npos);
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // The later success does not clear the earlier 500: the exit status covers the whole run.
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1) << "one request failed";
}
