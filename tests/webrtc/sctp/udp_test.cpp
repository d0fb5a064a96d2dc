// Two processes over real UDP sockets on loopback; with loss, inside a network namespace
// of the test's own whose nftables rule drops a share of all UDP.
#include "webrtc/sctp/udp_pair.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace oxa::webrtc::test {
namespace {

struct Case {
    std::size_t size;
    int lossPercent;
};

void expectDelivery(const SideResult &r, const Case &c, std::uint32_t count) {
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.corrupt, 0u);
    EXPECT_EQ(r.duplicate, 0u);
    EXPECT_LE(r.received, count);
    // A message of f fragments survives with probability (1-p)^f; 3 points of slack.
    double fragments = double((c.size + 1134) / 1135);
    // Integer division rounds the size up to whole fragments: 1200 gives 2334 / 1135 = 2, and 2368
    // gives 3. At 5 percent loss two fragments give 0.95^2 - 0.03 = 0.8725, so at least 8725 of
    // 10000 messages must arrive.
    double floor = std::pow(1 - c.lossPercent / 100.0, fragments) - 0.03;
    if (c.lossPercent == 0) {
        EXPECT_EQ(r.received, count);
    } else {
        EXPECT_GE(double(r.received), floor * count);
    }
}

class OverUdp : public ::testing::TestWithParam<Case> {};

TEST_P(OverUdp, TenThousandMessagesEachWayBetweenTwoProcesses) {
    auto c = GetParam();
    constexpr std::uint32_t kCount = 10000;
    std::optional<std::pair<SideResult, SideResult>> res;
    if (c.lossPercent == 0) {
        res = RunPair(c.size, kCount);
    } else {
        // A child in a fresh network namespace (gone when it exits) runs the pair there.
        if (geteuid() != 0)
            GTEST_FAIL() << "needs root for a network namespace";
        if (std::system("command -v nft >/dev/null") != 0)
            GTEST_FAIL() << "nft is missing; scripts/bootstrap installs nftables";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            std::string rule =
                "ip link set lo up && nft add table inet oxadtls && nft add chain inet oxadtls out "
                "'{ type filter hook output priority 0; }' && nft add rule inet oxadtls out meta "
                "l4proto udp numgen random mod 100 '<' " +
                std::to_string(c.lossPercent) + " drop";
            // The namespace has to come first: the filter and the sockets opened under RunPair
            // then belong to it, and the host's traffic is untouched. A new namespace starts with
            // loopback down, so the command brings it up before adding the rule.
            if (unshare(CLONE_NEWNET) != 0 || std::system(rule.c_str()) != 0)
                _exit(2);
            auto r = RunPair(c.size, kCount);
            bool ok = r && write(fds[1], &*r, sizeof *r) == sizeof *r;
            // _exit leaves at once, so the forked copy of the test runner runs no further tests or
            // exit handlers. Code 2 means the setup failed, 3 that the pair or the write did.
            _exit(ok ? 0 : 3);
        }
        // With the parent's write end closed, read returns 0 if the child side ends without a
        // result; left open, it would wait for ever.
        close(fds[1]);
        std::pair<SideResult, SideResult> got;
        ssize_t n = read(fds[0], &got, sizeof got);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // Checked before the byte count, so a failed child is reported with its status rather than
        // as a short read.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "namespace child failed, status " << status;
        ASSERT_EQ(n, ssize_t(sizeof got));
        res = got;
    }
    ASSERT_TRUE(res) << "the pair did not run";
    expectDelivery(res->first, c, kCount);
    expectDelivery(res->second, c, kCount);
    std::printf("udp size %zu loss %d%%: delivered %lu and %lu of %u, open in %.1f ms\n", c.size,
                c.lossPercent, (unsigned long)res->first.received,
                (unsigned long)res->second.received, kCount, res->first.openMs);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OverUdp,
                         ::testing::Values(Case{1200, 0}, Case{2368, 0}, Case{1200, 1},
                                           Case{2368, 1}, Case{1200, 5}, Case{2368, 5}),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, hence
                             // 1200_loss5 with no percent sign.
                             return std::to_string(info.param.size) + "_loss" +
                                    std::to_string(info.param.lossPercent);
                         });

} // namespace
} // namespace oxa::webrtc::test
