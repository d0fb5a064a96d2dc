// Two of the stack's peer connections in one process over loopback: the tunnel's channel
// opens with its parameters, messages of every size flow both ways, closes are seen on
// both sides, the selected pair is named; a wrong fingerprint or a bad description fails;
// many open/close cycles leave no threads, descriptors or heap behind.
#include "pair.h"
#include "webrtc/channel.h"

#include "support/resources.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>

namespace oxa::webrtc::test {
namespace {

bool Has(const std::vector<PeerConnectionState> &v, PeerConnectionState s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; i++)
        v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

TEST(PeerConnection, TunnelChannelCarriesMessagesBothWaysAndClosesOnBothSides) {
    Pair p;
    auto ch = p.a.pc->CreateDataChannel("oxa-vpn", TunnelInit()).value();
    p.Watch(p.a, ch);
    p.Negotiate();
    ASSERT_TRUE(p.Wait([&] { return p.a.opens == 1 && p.b.remote.size() == 1 && p.b.opens == 1; }));
    EXPECT_TRUE(Has(p.a.states, PeerConnectionState::Connected));
    EXPECT_EQ(p.b.pc->ConnectionState(), PeerConnectionState::Connected);
    auto theirs = p.Locked([&] { return p.b.remote[0]; });
    EXPECT_EQ(theirs->Label(), "oxa-vpn");
    // What the remote read from the open message, not what we asked for locally.
    auto &init = dynamic_cast<Channel &>(*theirs).Init();
    EXPECT_FALSE(init.ordered);
    EXPECT_EQ(init.maxRetransmits, std::optional<std::uint16_t>(0));
    EXPECT_EQ(theirs->ReadyState(), DataChannelState::Open);

    // The sizes that matter: a datagram that fits one chunk, a full tunnel packet that
    // spans several, the smallest, and one empty message.
    const std::vector<std::size_t> sizes = {1200, 2368, 1, 0};
    constexpr int kEach = 20;
    for (int i = 0; i < kEach; i++)
        for (auto n : sizes) {
            ASSERT_FALSE(ch->Send(Pattern(n, i)));
            ASSERT_FALSE(theirs->Send(Pattern(n, 100 + i)));
        }
    ASSERT_FALSE(ch->SendText("text"));
    // Larger than a block of the queue that carries sends from other threads to the stack.
    const auto big = Pattern(100000, 7);
    ASSERT_FALSE(ch->Send(big));
    const std::size_t want = kEach * sizes.size() + 2;
    ASSERT_TRUE(p.Wait([&] {
        return p.a.messages.size() == want - 2 && p.b.messages.size() == want;
    })) << p.a.messages.size()
        << " " << p.b.messages.size();
    p.Locked([&] {
        for (auto [side, seed] : {std::pair{&p.a, 100}, std::pair{&p.b, 0}}) {
            std::multiset<std::vector<std::uint8_t>> got, sent;
            for (auto &m : side->messages)
                if (!m.isString)
                    got.insert(m.data);
            for (int i = 0; i < kEach; i++)
                for (auto n : sizes)
                    sent.insert(Pattern(n, seed + i));
            if (side == &p.b)
                sent.insert(big);
            EXPECT_EQ(got, sent);
        }
        auto text = std::find_if(p.b.messages.begin(), p.b.messages.end(),
                                 [](auto &m) { return m.isString; });
        ASSERT_NE(text, p.b.messages.end());
        EXPECT_EQ(std::string(text->data.begin(), text->data.end()), "text");
    });

    for (auto [pc, other] : {std::pair{p.a.pc, p.b.api}, std::pair{p.b.pc, p.a.api}}) {
        auto r = pc->SelectedRemote();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->address == "127.0.0.1" || r->address == "::1") << r->address;
        EXPECT_NE(r->port, 0);
    }

    ch->Close();
    ASSERT_TRUE(p.Wait([&] { return p.a.closes == 1 && p.b.closes == 1; }));
    EXPECT_EQ(theirs->ReadyState(), DataChannelState::Closed);
    EXPECT_TRUE(theirs->Send(Pattern(10, 0))); // refused once closed
    p.a.pc->Close();
    ASSERT_TRUE(p.Wait([&] { return Has(p.a.states, PeerConnectionState::Closed); }));
    EXPECT_EQ(p.a.pc->SelectedRemote(), std::nullopt);
}

// A burst from another thread, many times the association's send buffer, arrives whole on
// a clean path: the sender waits for room instead of the stack dropping what does not fit.
TEST(PeerConnection, ABurstLargerThanTheSendBufferArrivesWhole) {
    Pair p;
    auto ch = p.a.pc->CreateDataChannel("oxa-vpn", TunnelInit()).value();
    p.Watch(p.a, ch);
    p.Negotiate();
    ASSERT_TRUE(p.Wait([&] { return p.a.opens == 1 && p.b.remote.size() == 1; }));
    constexpr std::size_t kBurst = 4000; // 4.8 MB of tunnel-sized messages
    for (std::size_t i = 0; i < kBurst; i++)
        ASSERT_FALSE(ch->Send(Pattern(1200, std::uint8_t(i))));
    ASSERT_TRUE(p.Wait([&] { return p.b.messages.size() == kBurst; }))
        << p.Locked([&] { return p.b.messages.size(); }) << " of " << kBurst;
    EXPECT_EQ(dynamic_cast<Channel &>(*ch).Drops().Total(), 0u);
}

TEST(PeerConnection, ClosingTheConnectionClosesItsChannelsOnBothSides) {
    Pair p;
    auto ch = p.a.pc->CreateDataChannel("oxa-vpn", TunnelInit()).value();
    p.Watch(p.a, ch);
    p.Negotiate();
    ASSERT_TRUE(p.Wait([&] { return p.b.opens == 1 && p.a.opens == 1; }));
    p.b.pc->Close();
    ASSERT_TRUE(p.Wait([&] { return p.a.closes == 1 && p.b.closes == 1; }));
    EXPECT_TRUE(Has(p.b.states, PeerConnectionState::Closed));
    // The peer's ABORT and close_notify end our side as well: it can carry nothing again.
    EXPECT_TRUE(p.Wait([&] { return Has(p.a.states, PeerConnectionState::Failed); }));
}

// b is never told a's candidates: it learns a's address from a's checks, and names it.
TEST(PeerConnection, PeerReflexiveRemoteShowsTheAddressItsChecksCameFrom) {
    Pair p;
    auto ch = p.a.pc->CreateDataChannel("oxa-vpn", TunnelInit()).value();
    p.Watch(p.a, ch);
    p.Negotiate();
    ASSERT_TRUE(p.Wait([&] {
        p.a.outbox.clear();
        return p.a.opens == 1 && p.b.opens == 1;
    }));
    auto r = p.b.pc->SelectedRemote();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->address == "127.0.0.1" || r->address == "::1") << r->address;
    EXPECT_NE(r->port, 0);
}

TEST(PeerConnection, ConnectsOverASocketOpenedBeforeTheStack) {
    auto mux = ListenUDPMux(0).value();
    ASSERT_NE(mux->LocalPort(), 0);
    auto shared = Loopback();
    shared.udpMux = mux;
    Pair p(shared, Loopback(), {});
    auto ch = p.a.pc->CreateDataChannel("oxa-vpn", TunnelInit()).value();
    p.Watch(p.a, ch);
    p.Negotiate();
    ASSERT_TRUE(p.Wait([&] { return p.a.opens == 1 && p.b.opens == 1; }));
    // b reaches a on the port the socket was opened on.
    auto r = p.b.pc->SelectedRemote();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->port, mux->LocalPort());
    // Closing the socket cuts a off as if its process died: b's next datagram there comes
    // back as port unreachable, its checks go unanswered, and it fails the connection without
    // waiting out consent.
    mux->Close();
    EXPECT_FALSE(ch->Send(Pattern(10, 0))); // queued; the datagram goes nowhere
    ASSERT_TRUE(p.Wait([&] { return Has(p.b.states, PeerConnectionState::Failed); }, 20s));
}

TEST(PeerConnection, WrongFingerprintFailsTheConnection) {
    Pair p;
    auto ch = p.a.pc->CreateDataChannel("oxa-vpn", TunnelInit()).value();
    p.Watch(p.a, ch);
    p.Negotiate([](std::string &sdp) {
        // One digest byte changed: the certificate b shows no longer matches.
        auto at = sdp.find("a=fingerprint:sha-256 ") + 22;
        sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
    });
    ASSERT_TRUE(p.Wait([&] { return Has(p.a.states, PeerConnectionState::Failed); }));
    EXPECT_EQ(p.Locked([&] { return p.a.opens; }), 0);
    EXPECT_FALSE(Has(p.a.states, PeerConnectionState::Connected));
}

TEST(PeerConnection, RefusesDescriptionsThatDoNotFit) {
    Pair p;
    auto offer = p.a.pc->CreateOffer().value();
    struct Case {
        const char *name;
        std::function<void(SessionDescription &)> edit;
    };
    // Each applied as a's remote answer, against a's offer.
    const std::vector<Case> cases = {
        {"actpass in an answer",
         [](auto &d) {
             d.sdp = std::regex_replace(d.sdp, std::regex("setup:active"), "setup:actpass");
         }},
        {"another mid",
         [](auto &d) { d.sdp = std::regex_replace(d.sdp, std::regex("a=mid:0"), "a=mid:7"); }},
        {"no fingerprint",
         [](auto &d) {
             d.sdp = std::regex_replace(d.sdp, std::regex("a=fingerprint:[^\r]*\r\n"), "");
         }},
        {"no ICE password",
         [](auto &d) {
             d.sdp = std::regex_replace(d.sdp, std::regex("a=ice-pwd:[^\r]*\r\n"), "");
         }},
        {"not SDP", [](auto &d) { d.sdp = "hello"; }},
        {"an offer while offering", [](auto &d) { d.type = SdpType::offer; }},
    };
    ASSERT_FALSE(p.a.pc->SetLocalDescription(offer));
    ASSERT_FALSE(p.b.pc->SetRemoteDescription(offer));
    auto answer = p.b.pc->CreateAnswer().value();
    for (auto &c : cases) {
        auto d = answer;
        c.edit(d);
        EXPECT_TRUE(p.a.pc->SetRemoteDescription(d)) << c.name;
    }
    // An answer before any offer, and a candidate before any description.
    EXPECT_TRUE(p.b.pc->SetRemoteDescription(answer));
    auto fresh = p.a.api->NewPeerConnection({}).value();
    ICECandidateInit early;
    early.candidate = "candidate:1 1 udp 1 127.0.0.1 9 typ host";
    EXPECT_TRUE(fresh->AddICECandidate(early));
    fresh->Close();
    // The untouched answer still works after the refusals.
    EXPECT_FALSE(p.a.pc->SetRemoteDescription(answer));
}

// One arena for every thread, so that the main arena's figures are the whole heap: set
// before any thread of this process allocates.
const bool oneArena = mallopt(M_ARENA_MAX, 1) == 1;

// Bytes the program holds on the heap: chunks in use plus blocks mapped on their own.
std::size_t HeapInUse() {
    auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

std::size_t RssKiB() {
    long pages = 0, rss = 0;
    if (auto *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2)
            rss = 0;
        std::fclose(f);
    }
    return std::size_t(rss) * std::size_t(sysconf(_SC_PAGESIZE)) / 1024;
}

TEST(PeerConnection, OpenCloseCyclesLeaveThreadsDescriptorsAndHeapAsTheyWere) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the heap figures need glibc's allocator, which this sanitizer build "
                    "replaces (its own leak check covers the heap here)";
#endif
    ASSERT_TRUE(oneArena);
    std::size_t held = 0; // what one open pair holds on the heap, at its fullest
    auto cycle = [&] {
        auto before = HeapInUse();
        Pair p;
        auto ch = p.a.pc->CreateDataChannel("oxa-vpn", TunnelInit()).value();
        p.Watch(p.a, ch);
        p.Negotiate();
        ASSERT_TRUE(p.Wait([&] { return p.a.opens == 1 && p.b.opens == 1; }));
        ASSERT_FALSE(ch->Send(Pattern(2368, 1)));
        ASSERT_TRUE(p.Wait([&] { return p.b.messages.size() == 1; }));
        auto now = HeapInUse();
        held = std::max(held, now > before ? now - before : 0);
    };
    // The first cycles bring up what lives as long as the process (usrsctp, OpenSSL's
    // tables, the log) and let the allocator settle.
    for (int i = 0; i < 10 && !::testing::Test::HasFatalFailure(); i++)
        cycle();
    const auto threads = oxa::testing::Threads(), fds = oxa::testing::OpenDescriptors();
    const auto heap = HeapInUse(), rss = RssKiB();
    for (int i = 0; i < 200 && !::testing::Test::HasFatalFailure(); i++)
        cycle();
    EXPECT_TRUE(oxa::testing::ReturnsTo(fds, threads))
        << "threads " << oxa::testing::Threads() << "/" << threads << ", descriptors "
        << oxa::testing::OpenDescriptors() << "/" << fds;
    // A leak of even a small part of a connection per cycle adds up over 200 of them to
    // more than one whole connection holds.
    auto grown = std::int64_t(HeapInUse()) - std::int64_t(heap);
    std::printf("one open pair holds %zu KiB; heap after 200 cycles %+lld KiB, resident set "
                "%+lld KiB\n",
                held / 1024, (long long)grown / 1024, (long long)RssKiB() - (long long)rss);
    EXPECT_GT(held, 0u);
    EXPECT_LT(grown, std::int64_t(held));
}

} // namespace
} // namespace oxa::webrtc::test
