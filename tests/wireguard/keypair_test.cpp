// Keypair rotation, send/receive limits, the index table and transport seal/open edges.
#include "wireguard/keypair.h"
#include "wireguard/messages.h"
#include "wireguard/transport.h"

#include <gtest/gtest.h>

#include <set>

using namespace oxa::wireguard;

namespace {

// Exercises keypair bookkeeping and transport sealing without running a handshake. The helper
// fills in keypairs by hand and gives both directions the same random key, so one keypair can open
// what it sealed itself. Times are offsets from a fixed t0 handed to the calls, so expiry is
// checked without waiting.
const Time t0 = Time{} + std::chrono::hours(1000);

KeypairPtr make(bool initiator, std::uint32_t idx) {
    auto kp = std::make_shared<Keypair>();
    kp->isInitiator = initiator;
    kp->localIndex = idx;
    kp->created = t0;
    oxa::crypto::RandomBytes(kp->send.span());
    kp->receive = kp->send;
    return kp;
}

} // namespace

TEST(Keypairs, InitiatorAndResponderRotation) {
    Keypairs k;
    auto a = make(true, 1), b = make(true, 2), c = make(false, 3), d = make(false, 4);
    EXPECT_TRUE(k.Install(a).empty());
    EXPECT_EQ(k.Current(), a);
    EXPECT_TRUE(k.Install(b).empty());
    EXPECT_EQ(k.Current(), b);
    EXPECT_EQ(k.Previous(), a);
    // Responder keys wait as next; the old previous goes.
    auto dropped = k.Install(c);
    // Before this install b was current and a previous. Installing c as next leaves b in place and
    // hands a back in the returned list.
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], a);
    EXPECT_EQ(k.Current(), b);
    EXPECT_EQ(k.Next(), c);
    // A newer responder handshake replaces the unconfirmed next.
    dropped = k.Install(d);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], c);
    // Traffic under current does not rotate; traffic under next does.
    std::vector<KeypairPtr> out;
    EXPECT_FALSE(k.ReceivedWith(b, out));
    EXPECT_TRUE(k.ReceivedWith(d, out));
    // The rotation moves d from next to current and b from current to previous. Nothing is pushed
    // out, because a had already left the previous slot when c was installed.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(k.Current(), d);
    EXPECT_EQ(k.Previous(), b);
    EXPECT_EQ(k.Next(), nullptr);
    EXPECT_FALSE(k.ReceivedWith(d, out));

    k.ExpireCurrent();
    EXPECT_FALSE(k.Current()->UsableForSend(t0));
    EXPECT_TRUE(k.Current()->UsableForReceive(t0));
    // The two are d as current and b as previous; next has been empty since d was promoted.
    EXPECT_EQ(k.Clear().size(), 2u);
    EXPECT_EQ(k.Current(), nullptr);
}

TEST(Keypair, LimitsOnTimeAndMessages) {
    auto kp = make(true, 1);
    EXPECT_TRUE(kp->UsableForSend(t0 + seconds(179)));
    // The age limit is exclusive: 179 seconds still works, 180 does not, for sending and receiving
    // alike.
    EXPECT_FALSE(kp->UsableForSend(t0 + seconds(180)));
    EXPECT_FALSE(kp->UsableForReceive(t0 + seconds(180)));
    EXPECT_EQ(kp->NextSendCounter(), 0u);
    EXPECT_EQ(kp->NextSendCounter(), 1u);
    // Jumps to the last permitted counter, so one more call succeeds and the following ones return
    // nullopt. UsableForSend then fails even at t0, where age is no obstacle.
    kp->sendCounter = kRejectAfterMessages - 1;
    EXPECT_EQ(kp->NextSendCounter(), kRejectAfterMessages - 1);
    EXPECT_EQ(kp->NextSendCounter(), std::nullopt);
    EXPECT_EQ(kp->NextSendCounter(), std::nullopt); // stays exhausted
    EXPECT_FALSE(kp->UsableForSend(t0));
}

TEST(IndexTable, RandomUniqueIndices) {
    IndexTable<int> t;
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 1000; ++i)
        seen.insert(t.Insert(i));
    // A set drops duplicates, so a full count of 1000 shows that no index was handed out twice.
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_FALSE(seen.count(0));
    const auto idx = *seen.begin();
    const int v = *t.Lookup(idx);
    EXPECT_TRUE(t.Swap(idx, v + 5000));
    EXPECT_EQ(t.Lookup(idx), v + 5000);
    t.Remove(idx);
    EXPECT_FALSE(t.Lookup(idx));
    EXPECT_FALSE(t.Swap(idx, 1));
}

TEST(Transport, PaddingKeepaliveAndTampering) {
    EXPECT_EQ(PaddedLength(0, 1420), 0u);
    EXPECT_EQ(PaddedLength(1, 1420), 16u);
    EXPECT_EQ(PaddedLength(16, 1420), 16u);
    EXPECT_EQ(PaddedLength(1419, 1420), 1420u); // capped at the MTU
    EXPECT_EQ(PaddedLength(1500, 1420), 1500u); // longer than the MTU: left alone

    oxa::crypto::ChaChaPoly aead;
    auto kp = make(true, 1);
    kp->remoteIndex = 0x55;
    // Larger than the 32-byte keepalive, which leaves room for the case with one extra byte.
    std::vector<std::uint8_t> buf(64);
    // A keepalive is an empty packet: header and tag only.
    const std::size_t n = SealTransport(aead, *kp, 3, buf, 0, 1420);
    ASSERT_EQ(n, kMessageKeepaliveSize);
    auto msg = std::span(buf).first(n);
    auto m = std::get<MessageTransport>(*Decode(msg));
    EXPECT_EQ(m.receiver, 0x55u);
    EXPECT_EQ(m.counter, 3u);
    auto plain = OpenTransport(aead, *kp, 3, msg);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
    // Another counter, a flipped byte, the limit counter, garbage appended: refused.
    EXPECT_FALSE(OpenTransport(aead, *kp, 4, msg));
    EXPECT_FALSE(OpenTransport(aead, *kp, kRejectAfterMessages, msg));
    // Byte 20 lies past the 16-byte header, inside the tag. It is flipped back afterwards so that
    // the two length cases below fail for their length alone.
    buf[20] ^= 1;
    EXPECT_FALSE(OpenTransport(aead, *kp, 3, msg));
    buf[20] ^= 1;
    EXPECT_FALSE(OpenTransport(aead, *kp, 3, std::span(buf).first(n + 1)));
    EXPECT_FALSE(OpenTransport(aead, *kp, 3, std::span(buf).first(31)));
}
