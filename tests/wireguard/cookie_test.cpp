// mac1, mac2, cookie replies, the load decision and the per-address rate limiter.
#include "wireguard/cookie.h"
#include "wireguard/noise.h"
#include "wireguard/ratelimiter.h"

#include <gtest/gtest.h>

using namespace oxa::wireguard;

namespace {

const Time t0 = Time{} + std::chrono::hours(1000);

struct Fixture {
    StaticIdentity responder = StaticIdentity::FromPrivate(oxa::crypto::GeneratePrivateKey());
    StaticIdentity initiator = StaticIdentity::FromPrivate(oxa::crypto::GeneratePrivateKey());
    CookieChecker checker;
    CookieGenerator generator;
    Fixture() {
        checker.Init(responder.publicKey);
        generator.Init(responder.publicKey);
    }
    std::array<std::uint8_t, MessageInitiation::kSize> initiation(Time now) {
        Handshake h(initiator, responder.publicKey);
        auto b = h.CreateInitiation(initiator, 5, Tai64n::Now())->Encode();
        generator.AddMacs(b, now);
        return b;
    }
};

const std::uint8_t kSrc[] = {192, 0, 2, 1, 0x1f, 0x90};
const std::uint8_t kOtherSrc[] = {192, 0, 2, 2, 0x1f, 0x90};

} // namespace

TEST(Cookie, Mac1BindsMessageAndReceiver) {
    Fixture f;
    auto b = f.initiation(t0);
    EXPECT_TRUE(f.checker.CheckMac1(b));
    // Addressed to someone else's key.
    CookieChecker other;
    other.Init(f.initiator.publicKey);
    EXPECT_FALSE(other.CheckMac1(b));
    // Any byte before mac1 changed, or mac1 itself.
    for (std::size_t i : {0ul, 4ul, 100ul, MessageInitiation::kMac1Offset + 3}) {
        auto c = b;
        c[i] ^= 1;
        EXPECT_FALSE(f.checker.CheckMac1(c)) << i;
    }
    // mac2 is outside mac1's coverage.
    auto c = b;
    c[MessageInitiation::kMac2Offset] ^= 1;
    EXPECT_TRUE(f.checker.CheckMac1(c));
    // Wrong lengths.
    EXPECT_FALSE(f.checker.CheckMac1(std::span(b).first(147)));
}

TEST(Cookie, ReplyGivesCookieThatMakesMac2Valid) {
    Fixture f;
    auto first = f.initiation(t0);
    // No cookie yet: mac2 is zero and does not check.
    EXPECT_FALSE(f.checker.CheckMac2(first, kSrc, t0));
    auto reply = f.checker.CreateReply(first, 5, kSrc, t0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->receiver, 5u);
    auto decoded = std::get<MessageCookieReply>(*Decode(reply->Encode()));
    // A reply that was tampered with is refused.
    auto bad = decoded;
    bad.encryptedCookie[0] ^= 1;
    EXPECT_FALSE(f.generator.ConsumeReply(bad, t0));
    ASSERT_TRUE(f.generator.ConsumeReply(decoded, t0));

    auto second = f.initiation(t0 + seconds(1));
    EXPECT_TRUE(f.checker.CheckMac1(second));
    EXPECT_TRUE(f.checker.CheckMac2(second, kSrc, t0 + seconds(1)));
    // The cookie is bound to the source address.
    EXPECT_FALSE(f.checker.CheckMac2(second, kOtherSrc, t0 + seconds(1)));
    // After the secret's two minutes the old cookie is worthless.
    EXPECT_FALSE(f.checker.CheckMac2(second, kSrc, t0 + seconds(121)));
    // And the initiator stops using a cookie older than two minutes.
    auto late = f.initiation(t0 + seconds(121));
    EXPECT_TRUE(std::all_of(late.begin() + MessageInitiation::kMac2Offset, late.end(),
                            [](std::uint8_t v) { return v == 0; }));
}

TEST(Cookie, ReplyOnlyForTheMessageWeSent) {
    Fixture f;
    auto sent = f.initiation(t0);
    // A reply made for some other message (its mac1 differs) does not open.
    auto otherMsg = sent;
    otherMsg[MessageInitiation::kMac1Offset] ^= 1;
    auto reply = f.checker.CreateReply(otherMsg, 5, kSrc, t0);
    EXPECT_FALSE(f.generator.ConsumeReply(*reply, t0));
    // A generator that never sent anything accepts no reply.
    CookieGenerator fresh;
    fresh.Init(f.responder.publicKey);
    EXPECT_FALSE(fresh.ConsumeReply(*f.checker.CreateReply(sent, 5, kSrc, t0), t0));
    EXPECT_FALSE(f.checker.CreateReply(std::span(sent).first(100), 5, kSrc, t0));
}

TEST(LoadMonitor, ThresholdAndHoldTime) {
    LoadMonitor load;
    EXPECT_FALSE(load.UnderLoad(127, t0));
    EXPECT_TRUE(load.UnderLoad(128, t0));
    EXPECT_TRUE(load.UnderLoad(0, t0 + milliseconds(999)));
    EXPECT_FALSE(load.UnderLoad(0, t0 + seconds(1)));
}

TEST(RateLimiter, BurstThenRatePerAddress) {
    RateLimiter rl;
    const std::uint8_t a[] = {10, 0, 0, 1}, b[] = {10, 0, 0, 2};
    int allowed = 0;
    for (int i = 0; i < 10; ++i)
        allowed += rl.Allow(a, t0);
    EXPECT_EQ(allowed, int(RateLimiter::kPacketsBurstable));
    EXPECT_TRUE(rl.Allow(b, t0)); // another address has its own bucket
    // Refills at 20 per second: one more every 50 ms.
    EXPECT_FALSE(rl.Allow(a, t0 + milliseconds(49)));
    EXPECT_TRUE(rl.Allow(a, t0 + milliseconds(100)));
    // IPv6 sources share a bucket per /64.
    std::uint8_t v6a[16] = {0x20, 0x01, 0x0d, 0xb8}, v6b[16] = {0x20, 0x01, 0x0d, 0xb8};
    v6b[15] = 1;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(rl.Allow(v6a, t0));
    EXPECT_FALSE(rl.Allow(v6b, t0));
    // Idle entries are swept.
    EXPECT_EQ(rl.Size(), 3u);
    rl.Allow(a, t0 + seconds(3));
    EXPECT_EQ(rl.Size(), 1u);
    EXPECT_FALSE(rl.Allow(std::span(a).first(3), t0));
}

TEST(RateLimiter, TableIsBounded) {
    RateLimiter rl;
    std::uint8_t ip[4] = {10, 0, 0, 0};
    for (std::size_t i = 0; i < RateLimiter::kMaxEntries; ++i) {
        ip[1] = std::uint8_t(i >> 16);
        ip[2] = std::uint8_t(i >> 8);
        ip[3] = std::uint8_t(i);
        ASSERT_TRUE(rl.Allow(ip, t0));
    }
    const std::uint8_t fresh[] = {11, 0, 0, 1};
    EXPECT_FALSE(rl.Allow(fresh, t0));
    EXPECT_TRUE(rl.Allow(fresh, t0 + seconds(2))); // after the sweep
}
