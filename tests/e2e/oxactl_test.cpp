// oxactl as a user runs it: requests from the command line and from a file.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct CtlRun {
    int status;
    std::string out;
};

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
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace

TEST(Oxactl, RequestsFromArgumentsAndFile) {
    const std::string file = "/tmp/oxactl-test-" + std::to_string(::getpid());
    {
        std::ofstream f(file);
        f << "# comment\n"
          << "set whatever - a body with spaces\n"
          << "stop 0\n";
    }
    CtlRun r = oxactl("get genpsk --file " + file);
    std::remove(file.c_str());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("> GET /get?selector=genpsk\n< 200\n"), std::string::npos) << r.out;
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
