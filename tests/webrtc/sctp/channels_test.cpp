/*
 * Drives two SCTP peers in one io_context over an in-memory link and checks how data channels
 * open, carry messages, refuse bad input, fill up, stall and close. Most tests start from
 * Connected, which returns once both associations are up, and take the two ends of a channel from
 * its open(). Handlers queued on the io_context run only while RunUntil or poll turns it, so a
 * test can install callbacks after a call and before the next wait, and read what they captured
 * without locks.
 */
#include "support/resources.h"
#include "webrtc/sctp/channels.h"

#include "webrtc/memory_link.h"
#include "webrtc/run_until.h"
#include "webrtc/sctp/dcep.h"
#include "webrtc/sctp/peer.h"
#include "webrtc/sctp/traffic.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>

namespace oxa::webrtc::sctp {
namespace {

using test::MemoryLink;
using test::RunUntil;

// The channel the VPN uses: one WireGuard packet per message, late is as bad as lost.
DataChannelInit vpnChannel() {
    DataChannelInit in;
    in.label = "oxa-vpn";
    in.ordered = false;
    // Zero is a setting of its own, not "unset": a lost message is not sent again. With ordered
    // off, the gap it leaves does not hold back later messages either.
    in.maxRetransmits = 0;
    return in;
}

// Nothing announces a negotiated channel to the peer, so each side has to create it itself with
// the same id.
DataChannelInit controlChannel() {
    DataChannelInit in;
    in.label = "control";
    in.negotiated = true;
    in.id = 10;
    return in;
}

// Two peers with their association up. The io_context is declared first and so destroyed last,
// after the link and the peers that use it.
struct Connected {
    boost::asio::io_context io;
    MemoryLink link;
    std::unique_ptr<test::Peer> a, b;
    explicit Connected(std::uint64_t seed = 1) : link(io, seed) {
        std::tie(a, b) = test::MakePeers(io, link.a, link.b);
        // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
        // constructor. A failed connect is therefore recorded and the test body still runs.
        EXPECT_TRUE(RunUntil(io, [&] { return a->up() && b->up(); }));
    }
    // Opens the VPN channel from a; returns both ends.
    std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<DataChannel>> open(DataChannelInit in) {
        auto ch = a->channels->CreateDataChannel(std::move(in)).value();
        // Counted before the loop turns, so that the new remote channel is told apart from those
        // that earlier calls left in the list.
        std::size_t before = b->remote.size();
        bool opened = false;
        ch->onOpen = [&] { opened = true; };
        EXPECT_TRUE(RunUntil(io, [&] { return opened && b->remote.size() > before; }));
        // On a timeout back() would give an older channel or read an empty vector. Callers get
        // null instead and have to check it before use.
        if (b->remote.size() == before)
            return {ch, nullptr};
        return {ch, b->remote.back()};
    }
};

// A view, not a copy: the text has to outlive its use. The callers pass string literals, which do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

TEST(Channels, InBandOpenCarriesTheParametersAndEveryKindOfMessageBothWays) {
    Connected c;
    auto [local, remote] = c.open(vpnChannel());
    ASSERT_TRUE(remote);
    EXPECT_EQ(local->id() % 2, 0); // the DTLS client opens even streams
    // Both ends name the channel by the same stream number, whichever side opened it.
    EXPECT_EQ(remote->id(), local->id());
    EXPECT_EQ(remote->label(), "oxa-vpn");
    EXPECT_EQ(remote->protocol(), "");
    EXPECT_FALSE(remote->ordered());
    EXPECT_EQ(remote->maxRetransmits(), std::optional<std::uint16_t>(0));
    EXPECT_FALSE(remote->maxPacketLifeTime());
    EXPECT_EQ(remote->state(), ChannelState::open);

    // A channel from the other side gets an odd id and the timed policy.
    DataChannelInit timed{"t", "proto", true, std::nullopt, 250, false, std::nullopt};
    auto fromB = c.b->channels->CreateDataChannel(timed).value();
    // The list at a was empty until now, as a opened the first channel itself; the one entry is
    // b's channel.
    ASSERT_TRUE(RunUntil(c.io, [&] { return c.a->remote.size() == 1; }));
    EXPECT_EQ(fromB->id() % 2, 1);
    EXPECT_EQ(c.a->remote[0]->maxPacketLifeTime(), std::optional<std::uint16_t>(250));
    EXPECT_EQ(c.a->remote[0]->protocol(), "proto");

    std::vector<ChannelMessage> atA, atB;
    local->onMessage = [&](ChannelMessage m) { atA.push_back(std::move(m)); };
    remote->onMessage = [&](ChannelMessage m) { atB.push_back(std::move(m)); };
    std::vector<std::uint8_t> big(200000, 7); // many fragments, under the message limit
    ASSERT_FALSE(local->Send(bytes("bin")));
    ASSERT_FALSE(local->SendText("text"));
    // Empty messages have to arrive too and keep their kind: the two empties differ only in the
    // binary flag, which is why the expected set holds both.
    ASSERT_FALSE(local->Send({}));
    ASSERT_FALSE(local->SendText(""));
    ASSERT_FALSE(remote->Send(big));
    ASSERT_FALSE(remote->SendText("back"));
    ASSERT_TRUE(RunUntil(c.io, [&] { return atB.size() == 4 && atA.size() == 2; }));
    // Unordered: compare as sets of (bytes, binary).
    std::multiset<std::pair<std::string, bool>> got,
        want = {{"bin", true}, {"text", false}, {"", true}, {"", false}};
    for (auto &m : atB)
        got.insert({std::string(m.data.begin(), m.data.end()), m.binary});
    EXPECT_EQ(got, want);
    // The big message and "back" may arrive in either order, so both are searched instead of
    // indexing. All 200000 bytes are compared, which catches fragments joined wrongly.
    bool sawBig = false;
    for (auto &m : atA)
        sawBig = sawBig || (m.data == big && m.binary);
    EXPECT_TRUE(sawBig);
}

TEST(Channels, NegotiatedChannelsOpenWithoutDcepOnTheAgreedId) {
    Connected c;
    auto x = c.a->channels->CreateDataChannel(controlChannel()).value();
    auto y = c.b->channels->CreateDataChannel(controlChannel()).value();
    std::string got;
    y->onMessage = [&](ChannelMessage m) { got.assign(m.data.begin(), m.data.end()); };
    ASSERT_TRUE(RunUntil(c.io, [&] { return x->state() == ChannelState::open; }));
    ASSERT_FALSE(x->SendText("hello"));
    ASSERT_TRUE(RunUntil(c.io, [&] { return got == "hello"; }));
    // No OPEN was sent, so neither side reports a channel made by its peer.
    EXPECT_TRUE(c.a->remote.empty() && c.b->remote.empty());
    EXPECT_FALSE(c.a->channels->CreateDataChannel(controlChannel())); // id in use
}

TEST(Channels, ChannelsCreatedBeforeTheAssociationOpenWhenItComesUp) {
    boost::asio::io_context io;
    MemoryLink link(io);
    // The loop has not run since the peers were made, so the association cannot be up when the
    // channel is created.
    auto [a, b] = test::MakePeers(io, link.a, link.b);
    auto ch = a->channels->CreateDataChannel(vpnChannel()).value();
    EXPECT_EQ(ch->state(), ChannelState::connecting);
    // A send before the open is refused and counted, not queued for later.
    EXPECT_EQ(ch->Send(bytes("early")), ErrChannelNotOpen);
    EXPECT_EQ(ch->droppedMessages(), 1u);
    ASSERT_TRUE(
        RunUntil(io, [&] { return ch->state() == ChannelState::open && b->remote.size() == 1; }));
}

TEST(Channels, CloseIsSeenOnBothSidesAndFreesTheStream) {
    Connected c;
    auto [local, remote] = c.open(vpnChannel());
    ASSERT_TRUE(remote);
    int closedA = 0, closedB = 0;
    local->onClose = [&] { ++closedA; };
    remote->onClose = [&] { ++closedB; };
    local->Close();
    // Close only starts the exchange with the peer. The state stays at closing until the loop has
    // run, and closed comes with the wait below.
    EXPECT_EQ(local->state(), ChannelState::closing);
    ASSERT_TRUE(RunUntil(c.io, [&] { return closedA == 1 && closedB == 1; }));
    EXPECT_EQ(local->state(), ChannelState::closed);
    EXPECT_EQ(local->Send(bytes("x")), ErrChannelNotOpen);
    // The remote side closes the next one; the id is reused.
    auto [l2, r2] = c.open(vpnChannel());
    ASSERT_TRUE(r2);
    // Getting the same id again shows that the stream was given back; otherwise each open and
    // close would use up one more.
    EXPECT_EQ(l2->id(), local->id());
    bool closed2 = false;
    l2->onClose = [&] { closed2 = true; };
    r2->Close();
    ASSERT_TRUE(RunUntil(c.io, [&] { return closed2; }));
    // Closing the association closes what is left, on both sides.
    auto [l3, r3] = c.open(vpnChannel());
    ASSERT_TRUE(r3);
    bool c3a = false, c3b = false;
    l3->onClose = [&] { c3a = true; };
    r3->onClose = [&] { c3b = true; };
    c.a->Close();
    ASSERT_TRUE(RunUntil(c.io, [&] { return c3a && c3b; }));
    // Only a was closed: b has to learn of it over the link and end its own association.
    EXPECT_EQ(c.b->assoc->state(), State::closed);
}

TEST(Channels, BadDcepAndDataOnUnopenedStreamsAreDropped) {
    Connected c;
    auto [local, remote] = c.open(vpnChannel());
    ASSERT_TRUE(remote);
    // Sending on the association itself goes around the channel layer of a, which would not
    // produce these messages.
    auto &raw = c.a->channels->association(); // a peer that speaks SCTP but not DCEP well
    auto open = dcep::Encode({dcep::ChannelType::reliable, 0, 0, "x", ""});
    auto longLabel = open;
    // Byte 9 is the low byte of the label length. The label "x" is one byte long, so a claim of 9
    // runs past the end of the 13-byte message.
    longLabel[9] = 9; // label length beyond the message
    auto badType = open;
    // Byte 1 is the channel type. DCEP defines 0x00 to 0x02 and the same three with the top bit
    // set, so 0x05 is none of them.
    badType[1] = 0x05;
    struct Case {
        const char *what;
        std::uint16_t stream;
        Ppid ppid;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"unknown message type", 2, Ppid::dcep, {0x07, 0, 0}},
        {"short OPEN", 2, Ppid::dcep, {0x03, 0x00, 0, 0}},
        {"label past the end", 2, Ppid::dcep, longLabel},
        {"unknown channel type", 2, Ppid::dcep, badType},
        {"ACK with a tail", local->id(), Ppid::dcep, {0x02, 0}},
        {"ACK for no channel", 4, Ppid::dcep, {0x02}},
        {"OPEN on the receiver's parity", 3, Ppid::dcep, open},
        {"OPEN on a stream in use", local->id(), Ppid::dcep, open},
        {"data on an unopened stream", 6, Ppid::binary, {1, 2, 3}},
        {"unknown PPID", local->id(), Ppid(99), {1}},
    };
    // The sender has to accept each message, or the receiver would never see it and the drop count
    // below would prove nothing.
    for (auto &k : cases)
        ASSERT_FALSE(raw.Send(k.stream, k.ppid, k.bytes, {})) << k.what;
    // A good message after the bad ones shows they have all been processed.
    std::string got;
    remote->onMessage = [&](ChannelMessage m) { got.assign(m.data.begin(), m.data.end()); };
    (void)local->SendText("after");
    ASSERT_TRUE(RunUntil(c.io, [&] { return got == "after"; }));
    // Exactly one drop per case: a message ignored without being counted, or counted twice, fails
    // here.
    EXPECT_EQ(c.b->channels->stats().inboundDropped, std::size(cases));
    // Still only the channel opened at the start: none of the bad OPENs created another.
    EXPECT_EQ(c.b->remote.size(), 1u);
    EXPECT_TRUE(c.b->up());
}

TEST(Channels, ASendBufferFullOfUnsentDataRefusesAndCountsUntilItDrains) {
    Connected c;
    auto [local, remote] = c.open(vpnChannel());
    ASSERT_TRUE(remote);
    c.link.a->blackhole = true; // nothing is acknowledged, so nothing leaves the buffer
    std::vector<std::uint8_t> m(1200, 1);
    std::size_t accepted = 0;
    base::Error err;
    // Stops at the first refusal. The loop does not turn the io_context, and err keeps the reason
    // for the checks below.
    while (!(err = local->Send(m)))
        ++accepted;
    EXPECT_EQ(err, ErrSendBufferFull);
    // Only payload is counted here, so the bounds are loose: between a quarter of the buffer and
    // all of it.
    EXPECT_LE(accepted * m.size(), kSendBuffer);
    EXPECT_GE(accepted * m.size(), kSendBuffer / 4);
    // The single refused send shows up once in the channel's count and once in the association's.
    EXPECT_EQ(local->droppedMessages(), 1u);
    EXPECT_EQ(c.a->assoc->stats().sendDropped, 1u);
    bool writable = false;
    local->onWritable = [&] { writable = true; };
    c.link.a->blackhole = false;
    ASSERT_TRUE(RunUntil(c.io, [&] { return writable; }));
    EXPECT_FALSE(local->Send(m));
}

// The watchdog wired in: a peer that stops acknowledging (its packets vanish) leaves
// every send refused, and the association fails instead of hanging on.
TEST(Channels, AnAssociationThatStopsMovingFailsAsStalled) {
    boost::asio::io_context io;
    MemoryLink link(io);
    // Connected cannot pass this time limit on, so the peers are made by hand; one second lets the
    // stall show well within RunUntil's 20.
    auto [a, b] = test::MakePeers(io, link.a, link.b, std::chrono::seconds(1));
    auto ch = a->channels->CreateDataChannel(vpnChannel()).value();
    ASSERT_TRUE(RunUntil(io, [&] { return ch->state() == ChannelState::open; }));
    // Only b's packets vanish: a's data can still arrive, but no acknowledgement gets back.
    link.b->blackhole = true;
    std::vector<std::uint8_t> m(1200, 3);
    boost::asio::steady_timer keepSending(io);
    // A std::function, since the timer's handler has to call it again by name. Each round sends
    // until refused, then waits 100 ms, so the buffer stays under pressure until the channel is no
    // longer open.
    std::function<void()> send = [&] {
        while (!ch->Send(m)) {
        }
        keepSending.expires_after(std::chrono::milliseconds(100));
        keepSending.async_wait([&](auto ec) {
            if (!ec && ch->state() == ChannelState::open)
                send();
        });
    };
    send();
    ASSERT_TRUE(RunUntil(io, [&] { return a->failed; }));
    EXPECT_EQ(a->error, ErrStalled);
    EXPECT_EQ(ch->state(), ChannelState::closed);
    keepSending.cancel();
}

// One load case: message size in bytes and a probability from 0 to 1, used alike for loss,
// duplication and reordering.
struct Load {
    std::size_t size;
    double loss;
};

class ChannelLoad : public ::testing::TestWithParam<Load> {};

// Both directions at once, through loss, duplication and reordering: what arrives is
// intact and arrives once, nothing is lost beyond what the link dropped, and the
// association keeps going to the end (no stall with fragments and FORWARD-TSN).
TEST_P(ChannelLoad, TenThousandMessagesEachWay) {
    auto [size, loss] = GetParam();
    // Each case gets its own fixed seed: 1200 bytes at 0.01 gives 1200 * 1000 + 1 = 1200001.
    Connected c(std::uint64_t(size * 1000 + loss * 100));
    auto [la, ra] = c.open(vpnChannel());
    ASSERT_TRUE(ra);
    auto ca = c.a->channels->CreateDataChannel(controlChannel()).value();
    auto cb = c.b->channels->CreateDataChannel(controlChannel()).value();
    ASSERT_TRUE(RunUntil(c.io, [&] {
        return ca->state() == ChannelState::open && cb->state() == ChannelState::open;
    }));
    // Impaired only now, with all channels open, so that the losses fall on the traffic and not on
    // the setup.
    for (auto &end : {c.link.a, c.link.b})
        end->impairment = {loss, loss, loss};
    constexpr std::uint32_t kCount = 10000;
    test::Traffic ta(la, ca, kCount, size), tb(ra, cb, kCount, size);
    // Hooked up before the first pump, so that a drain during the run finds its callback in place.
    c.a->assoc->onSenderDry = [&] { ta.drained(); };
    c.b->assoc->onSenderDry = [&] { tb.drained(); };
    ta.pump();
    tb.pump();
    ASSERT_TRUE(RunUntil(
        c.io, [&] { return ta.finished && tb.finished; }, std::chrono::seconds(120)))
        << ta.next << " " << tb.next << " " << ta.in.seen.size() << " " << tb.in.seen.size();
    // A message of f fragments survives with probability (1-loss)^f; allow 3 points of
    // noise beneath that.
    double fragments = double((size + 1134) / 1135);
    // The fragment count is rounded up: 1200 bytes make 2 and 2368 make 3. At 5% loss the larger
    // size gives 0.95^3 - 0.03 = 0.827, so at least 8274 of 10000 have to arrive.
    double floor = std::pow(1 - loss, fragments) - 0.03;
    for (auto *t : {&ta, &tb}) {
        EXPECT_EQ(t->in.corrupt, 0u);
        EXPECT_EQ(t->in.duplicate, 0u);
        EXPECT_LE(t->in.seen.size(), kCount);
        EXPECT_GE(double(t->in.seen.size()), floor * kCount) << size << " " << loss;
        // Without loss the floor would still let 3% go missing, so here the full count is
        // required.
        if (loss == 0) {
            EXPECT_EQ(t->in.seen.size(), kCount);
        }
    }
    EXPECT_TRUE(c.a->up() && c.b->up());
    std::printf("size %zu loss %.0f%%: delivered %zu and %zu of %u; send buffer full %lu times\n",
                size, loss * 100, ta.in.seen.size(), tb.in.seen.size(), kCount,
                (unsigned long)(ta.refused + tb.refused));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChannelLoad,
                         ::testing::Values(Load{1200, 0}, Load{2368, 0}, Load{1200, 0.01},
                                           Load{2368, 0.01}, Load{1200, 0.05}, Load{2368, 0.05}),
                         [](const auto &info) {
                             // Test names allow only letters, digits and underscores, so the loss
                             // is written as a whole percentage: 0.05 at 1200 bytes becomes
                             // 1200_loss5.
                             return std::to_string(info.param.size) + "_loss" +
                                    std::to_string(int(info.param.loss * 100));
                         });

TEST(Channels, TwoHundredOpenCloseCyclesLeaveNoThreadsOrDescriptorsBehind) {
    boost::asio::io_context io;
    // Counted after the first cycle: the io_context makes its reactor's descriptors then.
    std::size_t fds = 0, threads = 0;
    // One warm-up round and 200 measured ones; the counts are taken as round 1 begins, when round
    // 0 has been torn down.
    for (int i = 0; i < 201; ++i) {
        if (i == 1)
            fds = oxa::testing::OpenDescriptors(), threads = oxa::testing::Threads();
        MemoryLink link(io, std::uint64_t(i));
        auto [a, b] = test::MakePeers(io, link.a, link.b);
        auto ch = a->channels->CreateDataChannel(vpnChannel()).value();
        ASSERT_TRUE(RunUntil(io, [&] { return b->remote.size() == 1; })) << i;
        std::string got;
        b->remote[0]->onMessage = [&](ChannelMessage m) {
            got.assign(m.data.begin(), m.data.end());
        };
        (void)ch->SendText("ping");
        ASSERT_TRUE(RunUntil(io, [&] { return got == "ping"; })) << i;
        bool closed = false;
        b->remote[0]->onClose = [&] { closed = true; };
        a->Close();
        ASSERT_TRUE(RunUntil(io, [&] { return closed; })) << i;
        // The peers go while the link they use still exists. The poll then runs handlers that are
        // already due, without waiting, before the next round starts on the same io_context.
        b.reset();
        a.reset();
        io.poll();
    }
    // Compared for equality, so even one descriptor or thread left over from 200 rounds fails the
    // test.
    EXPECT_EQ(oxa::testing::OpenDescriptors(), fds);
    EXPECT_EQ(oxa::testing::Threads(), threads);
}

} // namespace
} // namespace oxa::webrtc::sctp
