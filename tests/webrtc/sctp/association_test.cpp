#include "webrtc/sctp/association.h"
#include "webrtc/sctp/crc32c.h"

#include "webrtc/memory_link.h"
#include "webrtc/run_until.h"
#include "webrtc/sctp/peer.h"
#include "webrtc/sctp/traffic.h"

#include <gtest/gtest.h>

namespace oxa::webrtc::sctp {
namespace {

using namespace std::chrono_literals;
using test::MemoryLink;
using test::RunUntil;
using PmtuState = PathMtuDiscovery::State;

// Short timers so that losses and confirmations play out in a test's time; the black
// hole bound is confirm + 3 probe timers = 0.9 s.
const PmtuTimers kFast{200ms, 300ms, 60s};
constexpr std::size_t kRecordOverhead = 37; // AES-GCM: header, explicit nonce, tag
constexpr std::size_t kMessage = 1200;      // a message that needs more than the base size

struct Connected {
    boost::asio::io_context io;
    MemoryLink link{io, 5};
    std::unique_ptr<test::Peer> a, b;
    std::size_t base = 0, top = 0;
    // maxDatagram: the path's limit from the start (the handshake fits any path).
    explicit Connected(std::size_t maxDatagram = SIZE_MAX) {
        link.a->maxDatagram = link.b->maxDatagram = maxDatagram;
        std::tie(a, b) = test::MakePeers(io, link.a, link.b, 10s, kFast);
        EXPECT_TRUE(RunUntil(io, [&] { return a->up() && b->up(); }));
        base = a->dtls->DataMtu();
        top = PmtuLadder(base, dtls::kLinkMtu).back();
    }
    bool settled(std::size_t mtu) {
        return a->assoc->PathMtu() == mtu && b->assoc->PathMtu() == mtu &&
               a->assoc->PathMtuState() == PmtuState::searchComplete &&
               b->assoc->PathMtuState() == PmtuState::searchComplete;
    }
    // Sends n numbered messages from a on the tunnel's channel; true when all arrive intact.
    bool carries(int n) {
        DataChannelInit in;
        in.ordered = false;
        in.maxRetransmits = 0;
        auto ch = a->channels->CreateDataChannel(in).value();
        auto before = b->remote.size();
        if (!RunUntil(
                io, [&] { return ch->state() == ChannelState::open && b->remote.size() > before; }))
            return false;
        test::Receiver rx;
        rx.size = kMessage;
        b->remote.back()->onMessage = [&](ChannelMessage m) { rx.take(m.data); };
        for (int i = 0; i < n; ++i)
            if (ch->Send(test::Numbered(std::uint32_t(i), kMessage)))
                return false;
        bool all = RunUntil(
            io, [&] { return rx.seen.size() == std::size_t(n); }, 5s);
        return all && rx.corrupt == 0;
    }
};

TEST(AssociationPathMtu, RisesAfterConnectSoAFullSizeMessageIsOnePacket) {
    Connected c;
    ASSERT_TRUE(RunUntil(
        c.io, [&] { return c.settled(c.top); }, 5s))
        << c.a->assoc->PathMtu() << " " << c.b->assoc->PathMtu();
    EXPECT_GT(c.a->assoc->stats().probesAnswered, 0u);
    auto before = c.link.a->sent;
    constexpr int kCount = 200;
    ASSERT_TRUE(c.carries(kCount));
    // At the base size each message is two DATA packets; raised, one (plus the channel's
    // open and a probe or two).
    EXPECT_LT(c.link.a->sent - before, std::uint64_t(kCount * 3 / 2));
}

TEST(AssociationPathMtu, APathThatDropsLargeDatagramsSettlesAtASizeItCarries) {
    struct Case {
        std::size_t maxDatagram;
        int rungsPassing; // how many ladder sizes fit, 0: the base only
    } cases[] = {{1260 + kRecordOverhead, 1}, {dtls::kLinkMtu, 0}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.maxDatagram);
        Connected c(k.maxDatagram);
        auto ladder = PmtuLadder(c.base, dtls::kLinkMtu);
        auto want = k.rungsPassing ? ladder[std::size_t(k.rungsPassing - 1)] : c.base;
        ASSERT_TRUE(RunUntil(
            c.io, [&] { return c.settled(want); }, 5s))
            << c.a->assoc->PathMtu() << " " << c.b->assoc->PathMtu();
        EXPECT_LE(want + kRecordOverhead, k.maxDatagram);
        auto dropped = c.link.a->dropped;
        ASSERT_TRUE(c.carries(100));
        EXPECT_EQ(c.link.a->dropped, dropped); // nothing usrsctp sent exceeded the path
    }
}

TEST(AssociationPathMtu, APathThatShrinksAfterTheRaiseFallsBackAndCarriesAgain) {
    Connected c;
    ASSERT_TRUE(RunUntil(
        c.io, [&] { return c.settled(c.top); }, 5s));
    c.link.a->maxDatagram = c.link.b->maxDatagram = dtls::kLinkMtu;
    // Bounded by confirm + 3 probe timers (0.9 s), with room for a loaded machine.
    ASSERT_TRUE(RunUntil(
        c.io, [&] { return c.a->assoc->PathMtu() == c.base && c.b->assoc->PathMtu() == c.base; },
        3s))
        << c.a->assoc->PathMtu() << " " << c.b->assoc->PathMtu();
    EXPECT_EQ(c.a->assoc->PathMtuState(), PmtuState::fellBack);
    EXPECT_TRUE(c.carries(100));
    EXPECT_TRUE(c.a->up() && c.b->up());
}

// usrsctp is told to leave the checksum to us: what we send must carry it, and what we
// take must be checked, or a damaged packet would act on the association.
TEST(AssociationChecksum, ADamagedPacketIsDroppedAndCountedAndASealedOneActs) {
    Connected c;
    std::vector<std::uint8_t> last; // the latest packet a sent b, as b's DTLS opened it
    auto deliver = c.b->dtls->onReceive;
    c.b->dtls->onReceive = [&](std::span<const std::uint8_t> p) {
        last.assign(p.begin(), p.end());
        deliver(p);
    };
    ASSERT_TRUE(c.carries(10));
    ASSERT_TRUE(ChecksumValid(last));
    // An ABORT (RFC 4960 §3.3.7) under the tag a uses towards b.
    std::vector<std::uint8_t> abort(last.begin(), last.begin() + kCommonHeaderSize);
    abort.insert(abort.end(), {6, 0, 0, 4});
    SealPacket(abort);
    auto damaged = abort;
    damaged[8] ^= 1; // the checksum itself: the chunk is sound
    deliver(damaged);
    EXPECT_EQ(c.b->assoc->stats().badChecksums, 1u);
    EXPECT_TRUE(c.carries(10));
    EXPECT_TRUE(c.a->up() && c.b->up());
    deliver(abort);
    EXPECT_EQ(c.b->assoc->stats().badChecksums, 1u);
    EXPECT_TRUE(RunUntil(
        c.io, [&] { return !c.b->up(); }, 5s));
}

} // namespace
} // namespace oxa::webrtc::sctp
