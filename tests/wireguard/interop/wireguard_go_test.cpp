// Runs the namespace interop script against Debian's wireguard-go (see the script).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Runs an interop script in bash, collects stdout and stderr together and turns its exit status
// into the test result. Code 77 skips and 0 passes; another code, or death by a signal, fails with
// the output shown.
TEST(WireguardGoInterop, TunnelBothWaysSurvivesRestarts) {
    const char *build = std::getenv("OXA_BUILD_DIR");
    const char *source = std::getenv("OXA_SOURCE_DIR");
    if (!build || !source) GTEST_SKIP() << "run through ctest, which names the build and source";
    auto cmd = fmt::format("OXA_BUILD_DIR='{}' bash '{}/tests/interop/wireguard_go.sh' 2>&1", build,
                           source);
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The pipe was read to its end first, so the script can't stall on a full pipe while pclose
    // waits.
    int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    std::printf("%s", out.c_str());
}
