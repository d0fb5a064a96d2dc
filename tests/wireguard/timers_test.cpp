// Timer decisions with an injected clock and a fixed jitter: each scenario is a list of
// events and ticks with the actions expected at each tick.
#include "wireguard/timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace oxa::wireguard;

namespace {

// Every time in these tests is this point plus an offset, handed in as now, so minutes of timer
// behaviour run without waiting.
const Time t0 = Time{} + std::chrono::hours(1000);
// Fixed rather than random, so a deadline can be compared exactly: a retransmission falls due 5 s
// + 100 ms = 5.1 s after its initiation.
constexpr Duration kJitter = milliseconds(100);

// Actions as a compact string, e.g. "clear+init(retry,3)", "keepalive", "".
std::string str(const TimerActions &a) {
    // The parts come out in the order of these checks, so an expected string must follow it too:
    // zero, giveup, clear, init, keepalive. An empty result means that none of the five flags was
    // set.
    std::string s;
    auto add = [&](const std::string &x) { s += (s.empty() ? "" : "+") + x; };
    if (a.zeroKeys)
        add("zero");
    if (a.gaveUp)
        add("giveup");
    if (a.clearSrc)
        add("clear");
    // The attempt number is shown for a retransmission only; a fresh initiation reads just "init".
    if (a.sendInitiation)
        add(a.retry ? "init(retry," + std::to_string(a.attempt) + ")" : "init");
    if (a.sendKeepalive)
        add("keepalive");
    return s;
}

// Each value stands for one call on Timers, made in run(). Only tick yields actions to compare;
// the others just feed the state.
enum class Ev {
    initiated,
    complete,
    derived,
    dataSent,
    dataRecv,
    authSent,
    authRecv,
    traversal,
    lost,
    tick
};

// `at` counts from t0, not from the step before, so the steps of a list must be written in time
// order.
struct Step {
    Duration at;
    Ev ev;
    std::string want = ""; // for ticks
};

void run(Timers &t, const std::vector<Step> &steps) {
    for (const auto &s : steps) {
        const Time now = t0 + s.at;
        switch (s.ev) {
        case Ev::initiated:
            // The false marks a fresh initiation, as opposed to a retransmission, which the
            // give-up test reports with true.
            t.onHandshakeInitiated(now, false);
            break;
        case Ev::complete:
            t.onHandshakeComplete(now);
            break;
        case Ev::derived:
            t.onSessionDerived(now);
            break;
        case Ev::dataSent:
            t.onDataSent(now);
            break;
        case Ev::dataRecv:
            t.onDataReceived(now);
            break;
        case Ev::authSent:
            t.onAnyAuthenticatedPacketSent(now);
            break;
        case Ev::authRecv:
            t.onAnyAuthenticatedPacketReceived(now);
            break;
        case Ev::traversal:
            t.onAnyAuthenticatedPacketTraversal(now);
            break;
        case Ev::lost:
            t.onTransportLost(now);
            break;
        case Ev::tick:
            // Ticking is not a mere query: an action handed out is spent, which is why a scenario
            // can expect "keepalive" at 10 s and nothing at 30 s.
            EXPECT_EQ(str(t.Tick(now)), s.want)
                << "tick at " << std::chrono::duration_cast<milliseconds>(s.at).count() << " ms";
            break;
        }
    }
}

// Timers that have not been started arm nothing, as StoppedPeerArmsNothing shows, so the other
// tests begin from this type.
struct StartedTimers : Timers {
    StartedTimers() : Timers([] { return kJitter; }) { Start(); }
};

} // namespace

TEST(Timers, RetransmitsEveryFiveSecondsThenGivesUpAndErasesKeys) {
    StartedTimers t;
    t.onHandshakeInitiated(t0, false);
    Time now = t0;
    // Starts at 2 because the call above was attempt 1. With 20 attempts the loop runs 19 times:
    // attempt 2 is due at 5.1 s, attempt 3 at 10.2 s, and attempt 20 at 19 * 5.1 = 96.9 s.
    for (int attempt = 2; attempt <= kMaxHandshakeAttempts; ++attempt) {
        const Time due = now + kRekeyTimeout + kJitter;
        ASSERT_EQ(t.NextDeadline(), due);
        // One millisecond early must give nothing, which together with the next check pins the
        // deadline from both sides.
        EXPECT_EQ(str(t.Tick(due - milliseconds(1))), "");
        ASSERT_EQ(str(t.Tick(due)), "clear+init(retry," + std::to_string(attempt) + ")");
        now = due;
        // The tick only asks for the retransmission. The next deadline is counted from this
        // report, so it has to carry the same time as the tick for `due` to stay exact.
        t.onHandshakeInitiated(now, true); // the device sent the retransmission
    }
    // After the 20th initiation goes unanswered: give up, erase keys 540 s later.
    const Time giveUp = now + kRekeyTimeout + kJitter;
    // At 102 s the answer is "giveup" alone, with no further initiation beside it.
    EXPECT_EQ(str(t.Tick(giveUp)), "giveup");
    EXPECT_EQ(t.NextDeadline(), giveUp + seconds(540));
    EXPECT_EQ(str(t.Tick(giveUp + seconds(539))), "");
    EXPECT_EQ(str(t.Tick(giveUp + seconds(540))), "zero");
    // Once the keys are erased no timer is left armed, so a caller has nothing to wake up for.
    EXPECT_EQ(t.NextDeadline(), std::nullopt);
}

TEST(Timers, Scenarios) {
    using S = std::vector<Step>;
    // A peer that received data answers with at least a keepalive within 10 s, so silence means
    // something only after that time plus one 5 s rekey timeout.
    const Duration newHs = kKeepaliveTimeout + kRekeyTimeout + kJitter; // 15.1 s
    struct Scenario {
        const char *name;
        S steps;
    };
    // Ticks just before and at a deadline fix its time, and a late empty tick shows that nothing
    // is left over. In the case with more data, the packet at 5 s finds a keepalive pending, so
    // the one at 10 s is followed by another at 20 s, not 15 s. In the lost-transport cases the
    // last initiation decides: 10 s old, the new one goes out at once; 2 s old, it waits until 5
    // s, without jitter.
    const Scenario scenarios[] = {
        {"answered handshake stops retransmission",
         {{seconds(0), Ev::initiated}, {seconds(3), Ev::complete}, {seconds(30), Ev::tick, ""}}},
        {"data sent without reply starts a new handshake after 15 s + jitter",
         {{seconds(0), Ev::dataSent},
          {seconds(10), Ev::dataSent}, // already pending: not pushed back
          {newHs - milliseconds(1), Ev::tick, ""},
          {newHs, Ev::tick, "clear+init"}}},
        {"an authenticated reply cancels the new handshake",
         {{seconds(0), Ev::dataSent}, {seconds(2), Ev::authRecv}, {seconds(20), Ev::tick, ""}}},
        {"data received with nothing sent back: keepalive after 10 s",
         {{seconds(0), Ev::dataRecv},
          {seconds(10) - milliseconds(1), Ev::tick, ""},
          {seconds(10), Ev::tick, "keepalive"},
          {seconds(30), Ev::tick, ""}}},
        {"sending anything cancels the keepalive",
         {{seconds(0), Ev::dataRecv}, {seconds(4), Ev::authSent}, {seconds(11), Ev::tick, ""}}},
        {"more data while a keepalive is pending asks for another one",
         {{seconds(0), Ev::dataRecv},
          {seconds(5), Ev::dataRecv},
          {seconds(10), Ev::tick, "keepalive"},
          {seconds(19), Ev::tick, ""},
          {seconds(20), Ev::tick, "keepalive"},
          {seconds(40), Ev::tick, ""}}},
        {"a lost transport starts a new handshake at once",
         {{seconds(30), Ev::initiated},
          {seconds(30), Ev::complete},
          {seconds(40), Ev::lost},
          {seconds(40), Ev::tick, "clear+init"},
          {seconds(60), Ev::tick, ""}}},
        {"a lost transport waits out the rekey timeout since the last initiation",
         {{seconds(0), Ev::initiated},
          {seconds(1), Ev::complete},
          {seconds(2), Ev::lost},
          {kRekeyTimeout - milliseconds(1), Ev::tick, ""},
          {kRekeyTimeout, Ev::tick, "clear+init"}}},
        {"keys are erased 540 s after the last session was derived",
         {{seconds(0), Ev::derived},
          {seconds(100), Ev::derived},
          {seconds(639), Ev::tick, ""},
          {seconds(640), Ev::tick, "zero"}}},
    };
    for (const auto &sc : scenarios) {
        SCOPED_TRACE(sc.name);
        // A new object for each scenario, so no timer armed by one can fire in the next.
        StartedTimers t;
        run(t, sc.steps);
    }
}

TEST(Timers, PersistentKeepalive) {
    StartedTimers t;
    t.SetPersistentKeepalive(seconds(25), t0);
    // The packet at 10 s moves the deadline from 25 s to 35 s, hence silence at 34 s.
    run(t, {{seconds(0), Ev::traversal},
            {seconds(10), Ev::traversal}, // pushed back by every authenticated packet
            {seconds(34), Ev::tick, ""},
            {seconds(35), Ev::tick, "keepalive"}});
    // This arms the keepalive for 65 s. Setting the interval to zero one second later must also
    // cancel what is already armed, or the tick at 100 s would report it.
    t.onAnyAuthenticatedPacketTraversal(t0 + seconds(40));
    t.SetPersistentKeepalive(seconds(0), t0 + seconds(41));
    EXPECT_EQ(str(t.Tick(t0 + seconds(100))), "");
}

TEST(Timers, StoppedPeerArmsNothing) {
    // Uses the plain Timers, since Start() has to be left out at first.
    Timers t([] { return kJitter; });
    t.onHandshakeInitiated(t0, false);
    t.onDataSent(t0);
    t.onDataReceived(t0);
    EXPECT_EQ(t.NextDeadline(), std::nullopt);
    EXPECT_EQ(str(t.Tick(t0 + seconds(100))), "");
    t.Start();
    t.onDataReceived(t0);
    // Stop() must drop the keepalive armed by the line above, which would otherwise be due at 10
    // s.
    t.Stop();
    EXPECT_EQ(str(t.Tick(t0 + seconds(100))), "");
}

TEST(Timers, InitiationRateAndRekeyDecisions) {
    StartedTimers t;
    EXPECT_TRUE(t.InitiationAllowed(t0));
    t.onHandshakeInitiated(t0, false);
    EXPECT_FALSE(t.InitiationAllowed(t0 + milliseconds(4999)));
    EXPECT_TRUE(t.InitiationAllowed(t0 + seconds(5)));
    // Lifts the rate limit although only 1 s has passed since the initiation at t0.
    t.AllowInitiationNow();
    EXPECT_TRUE(t.InitiationAllowed(t0 + seconds(1)));

    Keypair initiator, responder;
    // Both keypairs have the same age, so any difference in the answers comes from the role.
    initiator.created = responder.created = t0;
    initiator.isInitiator = true;
    struct Case {
        Keypair *kp;
        Duration age;
        bool send;
    };
    // The limit is exclusive: at exactly 120 s the initiator's keypair still serves.
    const Case sendCases[] = {
        {&initiator, seconds(120), false},
        {&initiator, seconds(121), true},
        {&responder, seconds(170), false}, // only the initiator rekeys on time
    };
    for (const auto &c : sendCases)
        EXPECT_EQ(t.WantRekeyAfterSend(c.kp, t0 + c.age), c.send) << c.age.count();
    // The message limit, unlike the age limit, applies to the responder as well, here at age zero.
    responder.sendCounter = kRekeyAfterMessages + 1;
    EXPECT_TRUE(t.WantRekeyAfterSend(&responder, t0));
    EXPECT_FALSE(t.WantRekeyAfterSend(nullptr, t0));

    EXPECT_FALSE(t.WantRekeyAfterReceive(&initiator, t0 + seconds(165)));
    EXPECT_FALSE(t.WantRekeyAfterReceive(&responder, t0 + seconds(170)));
    EXPECT_TRUE(t.WantRekeyAfterReceive(&initiator, t0 + seconds(166)));
    EXPECT_FALSE(t.WantRekeyAfterReceive(&initiator, t0 + seconds(167))); // once
    // A completed handshake rearms the one-time request. The same old keypair, still created at
    // t0, then asks again.
    t.onHandshakeComplete(t0 + seconds(168));
    EXPECT_TRUE(t.WantRekeyAfterReceive(&initiator, t0 + seconds(169)));
}
