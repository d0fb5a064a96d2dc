#include "webrtc/ice/checklist.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

namespace oxa::webrtc::ice {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

Candidate host(const char *ip, std::uint16_t port, std::uint32_t localPref = 65535) {
    Candidate c;
    c.address = ip;
    c.port = port;
    c.type = CandidateType::host;
    c.priority = Priority(CandidateType::host, localPref);
    c.foundation = Foundation(CandidateType::host, make_address(ip));
    return c;
}

// Two checklists joined by an in-memory network with an injected clock. `drop` decides,
// per datagram, whether the network loses it.
struct Net {
    struct Side {
        std::unique_ptr<Checklist> list;
        udp::endpoint addr;
        std::vector<IceState> states;
        std::optional<udp::endpoint> relayed; // its TURN allocation, sending as via 1
    };
    Side a, b;
    Time now{};
    std::function<bool(const Side &from, const Transmit &)> drop = [](auto &, auto &) {
        return false;
    };

    std::function<void()> onStep; // after every tick and delivery

    Net(bool aControlling, bool bControlling, std::uint64_t tieA = 2, std::uint64_t tieB = 1,
        AddressFilter bExcludes = {}) {
        a.addr = {make_address("10.0.0.1"), 5000};
        b.addr = {make_address("10.0.0.2"), 6000};
        a.list = make({"aaaa", "a-password-a-password-a"}, aControlling, tieA, a);
        b.list = make({"bbbb", "b-password-b-password-b"}, bControlling, tieB, b, bExcludes);
        a.list->AddLocal(host("10.0.0.1", 5000), 0);
        b.list->AddLocal(host("10.0.0.2", 6000), 0);
    }
    std::unique_ptr<Checklist> make(Credentials c, bool controlling, std::uint64_t tie, Side &s,
                                    AddressFilter excludes = {}) {
        auto l = std::make_unique<Checklist>(
            Checklist::Settings{c, controlling, tie, [](std::uint32_t n) { return n / 2; },
                                std::move(excludes)},
            now);
        l->onState = [&s](IceState st) { s.states.push_back(st); };
        return l;
    }
    void exchange(bool aToB = true, bool bToA = true) {
        a.list->SetRemoteCredentials({"bbbb", "b-password-b-password-b"}, now);
        b.list->SetRemoteCredentials({"aaaa", "a-password-a-password-a"}, now);
        if (aToB)
            b.list->AddRemote(host("10.0.0.1", 5000), now);
        if (bToA)
            a.list->AddRemote(host("10.0.0.2", 6000), now);
    }
    void deliver(Side &from, Side &to) {
        auto &out = from.list->Outbox();
        while (!out.empty()) {
            auto t = std::move(out.front());
            out.pop_front();
            if (drop(from, t))
                continue;
            // Through from's relay the datagram comes from the relayed address; one sent to
            // to's relayed address reaches to through its relay.
            const udp::endpoint source = t.via == 1 ? *from.relayed : from.addr;
            if (t.to == to.addr)
                to.list->OnStun(0, source, t.data, now);
            else if (to.relayed && t.to == *to.relayed)
                to.list->OnStun(1, source, t.data, now);
        }
    }
    void step() {
        if (onStep)
            onStep();
    }
    // Runs both sides until `until` (virtual time), jumping from deadline to deadline.
    void run(milliseconds d) {
        Time end = now + d;
        while (true) {
            a.list->Tick(now);
            b.list->Tick(now);
            step();
            for (int i = 0; i < 4; i++) {
                deliver(a, b);
                step();
                deliver(b, a);
                step();
            }
            auto next = std::min(a.list->NextDeadline(), b.list->NextDeadline());
            if (next > end)
                break;
            now = std::max(next, now + milliseconds(1));
        }
        now = end;
    }
};

TEST(Checklist, ControllingNominatesAndBothConnect) {
    Net n(true, false);
    n.exchange();
    n.run(milliseconds(2000));
    ASSERT_EQ(n.a.list->State(), IceState::connected);
    ASSERT_EQ(n.b.list->State(), IceState::connected);
    EXPECT_TRUE(n.a.list->Selected()->nominated);
    EXPECT_TRUE(n.b.list->Selected()->nominated);
    EXPECT_EQ(n.a.list->Selected()->remoteAddr, n.b.addr);
    EXPECT_EQ(n.b.list->Selected()->remoteAddr, n.a.addr);
    EXPECT_TRUE(n.a.list->Controlling());
    EXPECT_FALSE(n.b.list->Controlling());
    // Consent keeps it up far beyond the consent timeout.
    n.run(milliseconds(120000));
    EXPECT_EQ(n.a.states, std::vector<IceState>{IceState::connected});
    EXPECT_EQ(n.b.states, std::vector<IceState>{IceState::connected});
}

TEST(Checklist, RoleConflictLeavesOneControllingSide) {
    for (auto [aCtl, tieA, tieB] : {std::tuple{true, 1ull, 2ull},
                                    {true, 2ull, 1ull},
                                    {false, 1ull, 2ull},
                                    {false, 2ull, 1ull}}) {
        Net n(aCtl, aCtl, tieA, tieB);
        n.exchange();
        n.run(milliseconds(3000));
        EXPECT_NE(n.a.list->Controlling(), n.b.list->Controlling()) << aCtl << tieA;
        // RFC 8445 §7.3.1.1: the larger tie-breaker ends up controlling.
        EXPECT_EQ(n.a.list->Controlling(), tieA > tieB);
        EXPECT_EQ(n.a.list->State(), IceState::connected);
        EXPECT_EQ(n.b.list->State(), IceState::connected);
    }
}

TEST(Checklist, LearnsPeerReflexiveFromChecks) {
    // b never hears of a's candidate: it learns a's address from a's check.
    Net n(true, false);
    n.exchange(/*aToB=*/false, /*bToA=*/true);
    n.run(milliseconds(2000));
    ASSERT_EQ(n.b.list->State(), IceState::connected);
    ASSERT_EQ(n.b.list->Remotes().size(), 1u);
    EXPECT_EQ(n.b.list->Remotes()[0].type, CandidateType::prflx);
    EXPECT_EQ(n.b.list->Selected()->remoteAddr, n.a.addr);
    // The candidate signalled late names what the check taught: one host candidate remains.
    n.b.list->AddRemote(host("10.0.0.1", 5000), n.now);
    ASSERT_EQ(n.b.list->Remotes().size(), 1u);
    EXPECT_EQ(n.b.list->Remotes()[0].type, CandidateType::host);
}

// An address inside this node's own tunnel is never a path: neither a signalled candidate
// there nor one a check would teach is paired with, whichever side controls.
TEST(Checklist, NeverPairsWithAddressesItExcludes) {
    for (bool bControlling : {false, true}) {
        Net n(!bControlling, bControlling, 2, 1,
              [](const boost::asio::ip::address &a) { return a == make_address("10.0.0.1"); });
        n.exchange();
        n.run(milliseconds(3000));
        EXPECT_TRUE(n.b.list->Remotes().empty()) << bControlling;
        EXPECT_EQ(n.b.list->Selected(), nullptr) << bControlling;
        EXPECT_NE(n.b.list->State(), IceState::connected) << bControlling;
    }
}

TEST(Checklist, ConsentLossDisconnectsThenFails) {
    Net n(true, false);
    n.exchange();
    n.run(milliseconds(2000));
    ASSERT_EQ(n.a.list->State(), IceState::connected);
    // b goes silent; a keeps answering nothing new.
    n.drop = [&](const Net::Side &from, const Transmit &) { return &from == &n.b; };
    n.run(kDisconnectedAfter + kConsentMax);
    EXPECT_EQ(n.a.list->State(), IceState::disconnected);
    // b comes back before consent expires: connected again.
    n.drop = [](auto &, auto &) { return false; };
    n.run(kConsentMax + milliseconds(2000));
    EXPECT_EQ(n.a.list->State(), IceState::connected);
    n.drop = [&](const Net::Side &from, const Transmit &) { return &from == &n.b; };
    n.run(kConsentTimeout + milliseconds(1000));
    EXPECT_EQ(n.a.list->State(), IceState::failed);
    EXPECT_EQ(n.a.states, (std::vector<IceState>{IceState::connected, IceState::disconnected,
                                                 IceState::connected, IceState::disconnected,
                                                 IceState::failed}));
}

// Consent is ours to keep on either side: whichever side stops answering, the other
// marks the pair disconnected within seconds and fails it once consent has been missing for
// the consent timeout, even while the silent side's own checks still arrive.
TEST(Checklist, UnansweredConsentChecksEndTheConnectionOnEitherSide) {
    for (bool silentControlling : {false, true}) {
        for (bool silentStillChecks : {false, true}) {
            Net n(true, false);
            n.exchange();
            n.run(milliseconds(2000));
            ASSERT_EQ(n.a.list->State(), IceState::connected);
            ASSERT_EQ(n.b.list->State(), IceState::connected);
            Net::Side &silent = silentControlling ? n.a : n.b;
            Net::Side &alive = silentControlling ? n.b : n.a;
            // The silent side answers nothing; its own requests may still get through.
            n.drop = [&](const Net::Side &from, const Transmit &t) {
                bool response = t.data.size() >= 2 && (t.data[0] & 0x01) != 0;
                return &from == &silent && (response || !silentStillChecks);
            };
            n.run(kDisconnectedAfter + kConsentMax);
            EXPECT_EQ(alive.list->State(), IceState::disconnected)
                << silentControlling << silentStillChecks;
            n.run(kConsentTimeout);
            EXPECT_EQ(alive.list->State(), IceState::failed)
                << silentControlling << silentStillChecks;
            EXPECT_EQ(alive.states.back(), IceState::failed);
        }
    }
}

// An ICMP error is a hint, not proof: it fails the selected pair only when the checks it
// hastens go unanswered, and long before consent's timeout. Errors for other addresses, or
// while the peer answers, change nothing.
TEST(Checklist, AnUnreachablePeerFailsWithinTheGraceUnlessItAnswers) {
    struct Case {
        const char *name;
        bool peerAnswers;
        bool forTheSelected;
        IceState want;
    } cases[] = {
        {"peer gone", false, true, IceState::failed},
        {"forged while the peer answers", true, true, IceState::connected},
        {"for another address", false, false, IceState::connected},
    };
    for (const auto &c : cases) {
        Net n(true, false);
        n.exchange();
        n.run(milliseconds(2000));
        ASSERT_EQ(n.a.list->State(), IceState::connected) << c.name;
        // Consent was just refreshed, so only the error can end it within the grace.
        n.run(kConsentMin);
        if (!c.peerAnswers)
            n.drop = [&](const Net::Side &from, const Transmit &) { return &from == &n.b; };
        const std::size_t queued = n.a.list->Outbox().size();
        udp::endpoint where = c.forTheSelected ? n.b.addr : udp::endpoint(n.b.addr.address(), 1);
        n.a.list->OnUnreachable(0, where, n.now);
        if (c.forTheSelected) {
            EXPECT_GT(n.a.list->Outbox().size(), queued) << c.name << ": a check goes at once";
        }
        n.run(kUnreachableGrace + milliseconds(10));
        EXPECT_EQ(n.a.list->State(), c.want) << c.name;
    }
}

// A node restarted on the peer's port answers our consent checks with 401 (it knows no such
// ufrag): consent is lost at the next check and the grace after it, not after 30 s. The 401
// has no integrity, so one sent while the peer still answers changes nothing.
TEST(Checklist, A401ToAConsentCheckFailsWithinTheGraceUnlessThePeerAnswers) {
    for (bool peerAnswers : {false, true}) {
        Net n(true, false);
        n.exchange();
        n.run(milliseconds(2000));
        ASSERT_EQ(n.a.list->State(), IceState::connected);
        int refused = 0;
        n.drop = [&](const Net::Side &from, const Transmit &t) {
            auto m = stun::Decode(t.data);
            if (&from == &n.a && m.ok() && m->cls == stun::Class::request && refused++ == 0) {
                stun::Message r(m->method, stun::Class::error, m->transaction);
                r.AddErrorCode(stun::code::kUnauthorized, "Unauthorized");
                n.a.list->OnStun(0, n.b.addr, stun::Encode(r), n.now);
            }
            return !peerAnswers || (&from == &n.a && refused == 1);
        };
        n.run(kConsentMax + kUnreachableGrace + milliseconds(10));
        EXPECT_GE(refused, 1);
        EXPECT_EQ(n.a.list->State(), peerAnswers ? IceState::connected : IceState::failed)
            << "peer answers: " << peerAnswers;
    }
}

TEST(Checklist, FailsWhenNothingAnswers) {
    Net n(true, false);
    n.exchange();
    n.drop = [](auto &, auto &) { return true; };
    n.a.list->SetRemoteEndOfCandidates(n.now);
    n.a.list->SetLocalEndOfCandidates(n.now);
    n.run(milliseconds(15000));
    EXPECT_EQ(n.a.list->State(), IceState::failed);
    // Without end-of-candidates the peer might still trickle one: b waits for the timeout.
    EXPECT_EQ(n.b.list->State(), IceState::checking);
    n.run(kConnectTimeout);
    EXPECT_EQ(n.b.list->State(), IceState::failed);
}

// The peer may finish its candidates while our relay is still being allocated: with no
// pair yet, that must not fail the list before our own gathering ends.
TEST(Checklist, WaitsForItsOwnGatheringBeforeFailing) {
    Net n(true, false);
    auto late =
        std::make_unique<Checklist>(Checklist::Settings{{"cccc", "c-password-c-password-c"},
                                                        false,
                                                        1,
                                                        [](std::uint32_t v) { return v / 2; },
                                                        {}},
                                    n.now);
    late->SetRemoteCredentials({"aaaa", "a-password-a-password-a"}, n.now);
    late->AddRemote(host("10.0.0.1", 5000), n.now);
    late->SetRemoteEndOfCandidates(n.now);
    EXPECT_EQ(late->State(), IceState::checking);
    late->AddLocal(host("10.0.0.3", 7000), 0);
    late->SetLocalEndOfCandidates(n.now);
    EXPECT_EQ(late->State(), IceState::checking) << "its one pair has not been tried yet";
    late->Tick(n.now);
    EXPECT_EQ(late->Outbox().size(), 1u) << "the new pair is checked";
}

// The agent keeps a route per awaited transaction and sweeps them only when the count of
// ended transactions moves: every way a transaction ends must move it.
TEST(Checklist, CountsEveryEndOfAnAwaitedTransaction) {
    Net n(true, false);
    std::set<stun::TransactionId> sent;
    bool silentB = false;
    n.drop = [&](const Net::Side &from, const Transmit &t) {
        if (&from == &n.a && t.data.size() >= stun::kHeaderSize && t.data[1] == 0x01) {
            stun::TransactionId id;
            std::copy(t.data.begin() + 8, t.data.begin() + 20, id.begin());
            sent.insert(id);
        }
        return silentB && &from == &n.b;
    };
    auto ended = n.a.list->TransactionsEnded();
    std::vector<stun::TransactionId> awaited;
    std::size_t endings = 0, lost = 0;
    auto observe = [&] {
        auto now = n.a.list->TransactionsEnded();
        for (auto &id : awaited)
            if (!n.a.list->Awaits(id)) {
                lost++;
                EXPECT_NE(now, ended) << "an awaited transaction ended without a count";
            }
        endings += now - ended;
        ended = now;
        awaited.clear();
        for (auto &id : sent)
            if (n.a.list->Awaits(id))
                awaited.push_back(id);
    };
    n.onStep = observe;
    n.exchange();
    n.run(milliseconds(3000)); // answered checks, nomination
    silentB = true;
    n.run(kDisconnectedAfter + kConsentMax); // consent checks time out
    silentB = false;
    n.run(milliseconds(2000));
    silentB = true; // until a consent check is in flight
    while (awaited.empty() && n.now < Time{} + std::chrono::hours(1))
        n.run(milliseconds(10));
    ASSERT_FALSE(awaited.empty());
    n.a.list->FailVia(0, n.now);
    observe();
    EXPECT_GT(lost, 0u);
    EXPECT_GE(endings, lost);
    EXPECT_TRUE(awaited.empty()) << "a failed path awaits nothing";
}

TEST(Checklist, IgnoresChecksThatAreNotOursAndBoundsStrangers) {
    Net n(false, false);
    n.exchange(false, false);
    auto check = [&](const std::string &user, const std::string &pwd, std::uint32_t ip) {
        stun::Message m(stun::method::kBinding, stun::Class::request, stun::NewTransactionId());
        m.AddString(stun::attr::kUsername, user)
            .AddU32(stun::attr::kPriority, 1)
            .AddU64(stun::attr::kIceControlling, 7);
        auto raw = stun::Encode(m, stun::ShortTermKey(pwd));
        udp::endpoint from(boost::asio::ip::address_v4(ip), 7000);
        n.b.list->OnStun(0, from, raw, n.now);
        auto answered = !n.b.list->Outbox().empty();
        n.b.list->Outbox().clear();
        return answered;
    };
    const std::string pwd = "b-password-b-password-b";
    EXPECT_FALSE(check("zzzz:aaaa", pwd, 0x0A000101));                       // unknown ufrag
    EXPECT_FALSE(check("bbbb:aaaa", "wrong-password-wrong-pw", 0x0A000101)); // bad integrity
    EXPECT_TRUE(check("bbbb:aaaa", pwd, 0x0A000101));
    // A flood of authenticated checks from many addresses is answered but creates no more
    // than kMaxPeerReflexive candidates.
    for (std::uint32_t i = 0; i < 1000; i++)
        EXPECT_TRUE(check("bbbb:aaaa", pwd, 0x0A010000 + i));
    EXPECT_EQ(n.b.list->Remotes().size(), kMaxPeerReflexive);
    EXPECT_LE(n.b.list->Pairs().size(), kMaxPeerReflexive);
}

Candidate relayed(const char *ip, std::uint16_t port) {
    Candidate c = host(ip, port);
    c.type = CandidateType::relay;
    c.priority = Priority(CandidateType::relay, 65535);
    c.foundation = Foundation(CandidateType::relay, make_address(ip));
    return c;
}

// The path report's reason, read off the checklist of the side that gave up on direct
// pairs or on every pair.
TEST(Checklist, ExplainsARelayedPathOrNone) {
    struct Case {
        const char *name;
        bool aHost;      // a offers its host candidate (else relay only)
        bool aRelay;     // a holds a relay allocation
        bool dropDirect; // datagrams between host addresses are lost
        bool dropAll;
        bool relayOnly;
        IceState state;
        std::string why; // "*" stands for the seconds it took
    };
    const Case cases[] = {
        {"direct", true, true, false, false, false, IceState::connected, ""},
        {"relayed after direct checks failed", true, true, true, false, false, IceState::connected,
         "no direct pair succeeded in * s: peer offered host candidate, ours were host and "
         "relay"},
        {"relayed by policy", false, true, false, false, true, IceState::connected,
         "relay only: direct paths to this peer are not allowed by its ICE tags"},
        {"nothing answers", true, false, false, true, false, IceState::failed,
         "no pair succeeded in * s: peer offered host candidate, ours were host"},
    };
    for (const Case &c : cases) {
        Net n(true, false);
        if (!c.aHost)
            n.a.list = n.make({"aaaa", "a-password-a-password-a"}, true, 2, n.a);
        if (c.aRelay) {
            n.a.relayed = udp::endpoint(make_address("10.0.0.9"), 7000);
            n.a.list->AddLocal(relayed("10.0.0.9", 7000), 1);
            n.b.list->AddRemote(relayed("10.0.0.9", 7000), n.now);
        }
        n.a.list->SetLocalEndOfCandidates(n.now);
        n.exchange(true, true);
        n.a.list->SetRemoteEndOfCandidates(n.now);
        n.drop = [&](const Net::Side &, const Transmit &t) {
            return c.dropAll ||
                   (c.dropDirect && t.via == 0 && t.to.address() != make_address("10.0.0.9"));
        };
        n.run(kConnectTimeout + milliseconds(1000));
        EXPECT_EQ(n.a.list->State(), c.state) << c.name;
        std::string why = ExplainPath(*n.a.list, c.relayOnly);
        // The seconds depend on the check pacing: only their form is fixed.
        if (auto at = c.why.find('*'); at != std::string::npos) {
            auto end = why.find(" s:", at);
            ASSERT_NE(end, std::string::npos) << c.name << ": " << why;
            EXPECT_NE(why.substr(at, end - at).find('.'), std::string::npos) << why;
            why.replace(at, end - at, "*");
        }
        EXPECT_EQ(why, c.why) << c.name;
    }
}

// RFC 6298: the first sample is the smoothed RTT; a response to a retransmitted check is
// ambiguous and not sampled.
TEST(Checklist, MeasuresTheRoundTripOfChecksAnsweredAtOnce) {
    Net n(true, false);
    n.exchange();
    n.a.list->Tick(n.now);
    n.deliver(n.a, n.b);
    n.now += milliseconds(20);
    n.deliver(n.b, n.a);
    ASSERT_EQ(n.a.list->Pairs().size(), 1u);
    ASSERT_TRUE(n.a.list->Pairs()[0].rtt);
    EXPECT_EQ(*n.a.list->Pairs()[0].rtt, milliseconds(20));

    Net late(true, false);
    late.exchange();
    late.a.list->Tick(late.now);
    late.a.list->Outbox().clear(); // the first transmission is lost
    late.now += kCheckRto;
    late.a.list->Tick(late.now);
    late.deliver(late.a, late.b);
    late.deliver(late.b, late.a);
    ASSERT_EQ(late.a.list->Pairs()[0].state, PairState::succeeded);
    EXPECT_FALSE(late.a.list->Pairs()[0].rtt);
}

} // namespace
} // namespace oxa::webrtc::ice
