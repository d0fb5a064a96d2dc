/*
 * Exercises path MTU discovery on invented time, without a network. PmtuLadder chooses the sizes
 * worth trying; a PathMtuDiscovery then hands out probes from Poll, takes answers through OnAck
 * and reports the size in use through Mtu. Scripts replay exact sequences of polls and answers,
 * and a long random run checks what must hold in any order of events. Every call is given the
 * current time and nonces come from a counter, so each run is repeatable.
 */
#include "webrtc/sctp/pmtu.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace oxa::webrtc::sctp {
namespace {

using namespace std::chrono_literals;
using State = PathMtuDiscovery::State;

constexpr std::size_t kBase = 1163; // an AES-GCM record at a 1200-byte link
// As the scripts show, in order: the wait before an unanswered probe is repeated, the pause before
// the size in use is confirmed, and the pause before a finished search is tried again.
const PmtuTimers kTimers{1s, 5s, 60s};

TEST(PmtuLadder, StaysWithinWhatAnEthernetPathCarriesForTheCipherInUse) {
    // The first two ladders give the same record sizes on the wire: 1260 + 37 and 1268 + 29 are
    // both 1297, and the tops, 1360 + 37 and 1368 + 29, are both 1397. In the last case the base
    // already makes a 1400-byte record, above that top, so no rung is left.
    struct Case {
        std::size_t base, linkMtu;
        std::vector<std::size_t> want;
    } cases[] = {
        {1163, 1200, {1260, 1352, 1360}}, // AES-GCM: 37 bytes of record overhead
        {1171, 1200, {1268, 1360, 1368}}, // ChaCha20-Poly1305: 29
        {1363, 1400, {}},                 // a base already at the top leaves nothing to probe
    };
    for (auto &c : cases) {
        auto ladder = PmtuLadder(c.base, c.linkMtu);
        EXPECT_EQ(ladder, c.want) << c.base;
        for (auto s : ladder) // one record, relayed over IPv6 on a 1500-byte link
            EXPECT_LE(s + (c.linkMtu - c.base) + kTurnOverhead, kEthernetUdpPayload);
    }
}

// A script of events against one discovery; every step checks the probe Poll hands out
// (0: none) and the size in use afterwards.
enum class Op { poll, ack, ackForeign, ackOtherSize };
// Times count from Start, not from the previous step. The size in use is compared after every kind
// of step, so a refused answer must be shown to leave it alone.
struct Step {
    Op op;
    int atMs;
    std::size_t probe; // poll: the probe size expected, 0 for none
    std::size_t mtu;
    int nonceBack = 1;    // ack: which probe sent so far, counted from the latest
    bool accepted = true; // ack: whether it counts
};

struct Script {
    std::string name;
    std::vector<Step> steps;
    State end;
};

// Each answer frees the next rung at once: the probe of 1352 goes out in the same millisecond as
// the answer for 1260. It ends at 30 ms with 1360 in use, so the scripts that extend it expect the
// first confirmation at 30 + 5000 = 5030.
std::vector<Step> climb() {
    return {{Op::poll, 0, 1260, kBase}, {Op::ack, 10, 0, 1260},         {Op::poll, 10, 1352, 1260},
            {Op::ack, 20, 0, 1352},     {Op::poll, 20, 1352 + 8, 1352}, {Op::ack, 30, 0, 1360}};
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PathMtuDiscovery, FollowsAnswersLossesAndTimers) {
    // In the second script 1352 goes out at 5, 1005 and 2005 ms, and the third loss is noticed at
    // 3005. Both later timers run from there: confirmation at 3005 + 5000 = 8005, and a new try of
    // 1352 at 3005 + 60000 = 63005, which the confirmation in between does not postpone. In the
    // fourth the third lost confirmation shows at 8030, so the size drops to the base and the
    // search restarts at 68030. Polls one millisecond early, such as 62999, show that no timer
    // fires ahead of time.
    const Script scripts[] = {
        {"acks climb the ladder, then the top is only confirmed",
         climb() + std::vector<Step>{{Op::poll, 31, 0, 1360},
                                     {Op::poll, 5029, 0, 1360},
                                     {Op::poll, 5030, 1360, 1360},
                                     {Op::ack, 5040, 0, 1360},
                                     {Op::poll, 5041, 0, 1360},
                                     {Op::poll, 10040, 1360, 1360}},
         State::searchComplete},
        {"three lost probes end the search below that size; the raise timer tries it again",
         {{Op::poll, 0, 1260, kBase},
          {Op::ack, 5, 0, 1260},
          {Op::poll, 5, 1352, 1260},
          {Op::poll, 1004, 0, 1260},
          {Op::poll, 1005, 1352, 1260},
          {Op::poll, 2005, 1352, 1260},
          {Op::poll, 3005, 0, 1260},
          {Op::poll, 8005, 1260, 1260}, // confirming the size kept
          {Op::ack, 8010, 0, 1260},
          {Op::poll, 63005, 1352, 1260}},
         State::searching},
        {"a first size that never passes leaves the base in use, unconfirmed",
         {{Op::poll, 0, 1260, kBase},
          {Op::poll, 1000, 1260, kBase},
          {Op::poll, 2000, 1260, kBase},
          {Op::poll, 3000, 0, kBase},
          {Op::poll, 62999, 0, kBase},
          {Op::poll, 63000, 1260, kBase}},
         State::searching},
        {"three lost confirmations fall back to the base; a new search after the raise timer",
         climb() + std::vector<Step>{{Op::poll, 5030, 1360, 1360},
                                     {Op::poll, 6030, 1360, 1360},
                                     {Op::poll, 7030, 1360, 1360},
                                     {Op::poll, 8030, 0, kBase},
                                     {Op::poll, 68029, 0, kBase},
                                     {Op::poll, 68030, 1260, kBase}},
         State::searching},
        {"only an answer to a probe of the size under test counts",
         {{Op::poll, 0, 1260, kBase},
          {Op::ackForeign, 1, 0, kBase},
          {Op::ackOtherSize, 2, 0, kBase},
          {Op::poll, 1000, 1260, kBase},
          {Op::ack, 1001, 0, 1260, 2}, // the first of the two probes of this size
          {Op::poll, 1001, 1352, 1260},
          {Op::ack, 1002, 0, 1260, 2, false}, // stale: it answered 1260
          {Op::ack, 1003, 0, 1352}},
         State::searching},
    };
    for (auto &s : scripts) {
        SCOPED_TRACE(s.name);
        // This is the nonce that will be issued next, so every value from here up is still unknown
        // to the discovery.
        std::uint64_t next = 100;
        PathMtuDiscovery d(kBase, {1260, 1352, 1360}, kTimers, [&] { return next++; });
        auto t0 = PathMtuDiscovery::Clock::time_point{} + 1h;
        d.Start(t0);
        std::vector<PathMtuDiscovery::Probe> sent;
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            auto &st = s.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            auto now = t0 + std::chrono::milliseconds(st.atMs);
            switch (st.op) {
            case Op::poll: {
                auto p = d.Poll(now);
                EXPECT_EQ(p ? p->size : 0, st.probe);
                if (p)
                    sent.push_back(*p);
                break;
            }
            case Op::ack: {
                // Stops the test before the unsigned subtraction below could wrap and index
                // outside the vector.
                ASSERT_GE(sent.size(), std::size_t(st.nonceBack));
                auto &p = sent[sent.size() - std::size_t(st.nonceBack)];
                EXPECT_EQ(d.OnAck(p.nonce, p.size, now), st.accepted);
                break;
            }
            case Op::ackForeign:
                // The size is right and the nonce was never issued, so the nonce alone must cause
                // the refusal.
                EXPECT_FALSE(d.OnAck(next + 7, sent.back().size, now));
                break;
            case Op::ackOtherSize:
                // The reverse: a genuine nonce with a size four bytes off.
                EXPECT_FALSE(d.OnAck(sent.back().nonce, sent.back().size + 4, now));
                break;
            }
            EXPECT_EQ(d.Mtu(), st.mtu);
        }
        EXPECT_EQ(d.state(), s.end);
    }
}

TEST(PathMtuDiscovery, NeverLeavesTheLadderWhateverThePathDoes) {
    // Sizes below the base or not a whole number of words are never probed.
    const std::vector<std::size_t> given = {1000, 1261, 1360, 1260};
    // A fixed seed, so a failure can be reproduced.
    std::mt19937 rng(3);
    std::uint64_t next = 1;
    PathMtuDiscovery d(kBase, given, kTimers, [&] { return next++; });
    auto now = PathMtuDiscovery::Clock::time_point{} + 1h;
    d.Start(now);
    std::size_t answered = 0;
    for (int i = 0; i < 5000; ++i) {
        // Steps run from 0 to 2999 ms, on both sides of the one-second probe timer, so some polls
        // come early and others late.
        now += std::chrono::milliseconds(rng() % 3000);
        if (auto p = d.Poll(now)) {
            EXPECT_TRUE(p->size == 1260 || p->size == 1360) << p->size;
            // About one probe in three is answered. The answer is dated 5 ms ahead, so the next
            // poll may carry a slightly earlier time than the answer did.
            if (rng() % 3 == 0)
                answered += d.OnAck(p->nonce, p->size, now + 5ms);
        }
        EXPECT_TRUE(d.Mtu() == kBase || d.Mtu() == 1260 || d.Mtu() == 1360) << d.Mtu();
        // A deadline must remain after every step, or a caller that sleeps until the next one
        // would never poll again.
        ASSERT_TRUE(d.NextDeadline());
    }
    // Without a single accepted answer the checks above would hold trivially, with the size never
    // leaving the base.
    EXPECT_GT(answered, 0u);
}

} // namespace
} // namespace oxa::webrtc::sctp
