// The handshake between two in-memory cores, both roles, and every way an inbound
// handshake message can be wrong.
#include "wireguard/cookie.h"
#include "wireguard/noise.h"
#include "wireguard/transport.h"

#include <gtest/gtest.h>

using namespace oxa::wireguard;
using oxa::crypto::ChaChaPoly;

namespace {

const Time t0 = Time{} + std::chrono::hours(1000);

struct Node {
    StaticIdentity id = StaticIdentity::FromPrivate(oxa::crypto::GeneratePrivateKey());
};

// Two peers that know each other, optionally with a preshared key.
struct Pair {
    Node a, b;
    Handshake ha{a.id, b.id.publicKey}; // a's view of b
    Handshake hb{b.id, a.id.publicKey}; // b's view of a
    explicit Pair(bool psk = false) {
        if (psk) {
            PresharedKey k;
            oxa::crypto::RandomBytes(k.span());
            ha.SetPresharedKey(k);
            hb.SetPresharedKey(k);
        }
    }
};

// Runs a whole handshake a -> b and returns the two keypairs (initiator's first).
std::pair<KeypairPtr, KeypairPtr> handshake(Pair &p, Time now, Tai64n ts) {
    auto init = p.ha.CreateInitiation(p.a.id, 111, ts);
    if (!init)
        return {};
    auto opened = OpenInitiation(p.b.id, MessageInitiation::Decode(init->Encode()));
    if (!opened || p.hb.AcceptInitiation(*opened, now) != AcceptResult::accepted)
        return {};
    auto resp = p.hb.CreateResponse(222);
    if (!resp)
        return {};
    if (!p.ha.ConsumeResponse(p.a.id, MessageResponse::Decode(resp->Encode())))
        return {};
    return {p.ha.BeginSession(now), p.hb.BeginSession(now)};
}

void expectTraffic(const Keypair &from, const Keypair &to) {
    ChaChaPoly aead;
    std::vector<std::uint8_t> buf(kTransportHeaderSize + 64 + 16);
    for (std::size_t i = 0; i < 20; ++i)
        buf[kTransportHeaderSize + i] = std::uint8_t(i + 1);
    const std::size_t n = SealTransport(aead, from, 7, buf, 20, 1420);
    ASSERT_EQ(n, kTransportHeaderSize + 32 + 16);
    auto msg = Decode(std::span(buf).first(n));
    ASSERT_TRUE(msg && std::holds_alternative<MessageTransport>(*msg));
    EXPECT_EQ(std::get<MessageTransport>(*msg).receiver, from.remoteIndex);
    auto plain = OpenTransport(aead, to, 7, std::span(buf).first(n));
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), 32u); // padded to 16
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ((*plain)[i], i + 1);
    for (std::size_t i = 20; i < 32; ++i)
        EXPECT_EQ((*plain)[i], 0);
}

} // namespace

TEST(Noise, ConstructionConstants) {
    // HASH("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s") as published with the protocol.
    static const std::uint8_t ck[] = {0x60, 0xe2, 0x6d, 0xae, 0xf3, 0x27, 0xef, 0xc0,
                                      0x2e, 0xc3, 0x35, 0xe2, 0xa0, 0x25, 0xd2, 0xd0,
                                      0x16, 0xeb, 0x42, 0x06, 0xf8, 0x72, 0x77, 0xf5,
                                      0x2d, 0x38, 0xd1, 0x98, 0x8b, 0x78, 0xcd, 0x36};
    EXPECT_TRUE(std::equal(std::begin(ck), std::end(ck), InitialChainKey().begin()));
}

TEST(Noise, HandshakeDerivesMatchingKeys) {
    for (bool psk : {false, true}) {
        SCOPED_TRACE(psk ? "with psk" : "without psk");
        Pair p(psk);
        auto [ki, kr] = handshake(p, t0, Tai64n::Now());
        ASSERT_TRUE(ki && kr);
        EXPECT_TRUE(ki->isInitiator);
        EXPECT_FALSE(kr->isInitiator);
        EXPECT_EQ(ki->localIndex, 111u);
        EXPECT_EQ(ki->remoteIndex, 222u);
        EXPECT_EQ(kr->localIndex, 222u);
        EXPECT_EQ(kr->remoteIndex, 111u);
        EXPECT_TRUE(ki->send == kr->receive);
        EXPECT_TRUE(ki->receive == kr->send);
        EXPECT_FALSE(ki->send == ki->receive);
        expectTraffic(*ki, *kr);
        expectTraffic(*kr, *ki);
        // Both handshakes are wiped once the session began.
        EXPECT_EQ(p.ha.State(), HandshakeState::zeroed);
        EXPECT_EQ(p.hb.State(), HandshakeState::zeroed);
    }
}

TEST(Noise, PresharedKeyMismatchFailsResponse) {
    Pair p;
    PresharedKey k;
    k.data()[0] = 1;
    p.hb.SetPresharedKey(k);
    auto init = p.ha.CreateInitiation(p.a.id, 1, Tai64n::Now());
    auto opened = OpenInitiation(p.b.id, *init);
    ASSERT_TRUE(opened);
    ASSERT_EQ(p.hb.AcceptInitiation(*opened, t0), AcceptResult::accepted);
    auto resp = p.hb.CreateResponse(2);
    EXPECT_FALSE(p.ha.ConsumeResponse(p.a.id, *resp));
    EXPECT_EQ(p.ha.State(), HandshakeState::createdInitiation);
}

TEST(Noise, InitiationRules) {
    Pair p;
    const auto wall = std::chrono::system_clock::now();
    const Tai64n ts1 = Tai64n::FromTime(wall), ts2 = Tai64n::FromTime(wall + seconds(1));
    auto init1 = p.ha.CreateInitiation(p.a.id, 1, ts1);
    auto o1 = OpenInitiation(p.b.id, *init1);
    ASSERT_TRUE(o1);
    EXPECT_EQ(o1->remoteStatic, p.a.id.publicKey);
    EXPECT_EQ(o1->timestamp, ts1);
    ASSERT_EQ(p.hb.AcceptInitiation(*o1, t0), AcceptResult::accepted);
    // The same initiation again (a replay), even much later: refused.
    EXPECT_EQ(p.hb.AcceptInitiation(*o1, t0 + seconds(60)), AcceptResult::replay);
    // A later timestamp too soon after the last accepted initiation: a flood.
    auto o2 = OpenInitiation(p.b.id, *p.ha.CreateInitiation(p.a.id, 2, ts2));
    ASSERT_TRUE(o2);
    EXPECT_EQ(p.hb.AcceptInitiation(*o2, t0 + milliseconds(10)), AcceptResult::flood);
    EXPECT_EQ(p.hb.AcceptInitiation(*o2, t0 + milliseconds(60)), AcceptResult::accepted);
    // An initiation from a third node opened fine but belongs to another peer's handshake.
    Node c;
    Handshake hc(c.id, p.b.id.publicKey);
    auto o3 = OpenInitiation(p.b.id, *hc.CreateInitiation(c.id, 3, Tai64n::Now()));
    ASSERT_TRUE(o3);
    EXPECT_EQ(p.hb.AcceptInitiation(*o3, t0 + seconds(5)), AcceptResult::wrongPeer);
}

TEST(Noise, ForeignOrDamagedInitiationDoesNotOpen) {
    Pair p;
    Node other;
    const auto init = *p.ha.CreateInitiation(p.a.id, 1, Tai64n::Now());
    // Addressed to b: another node cannot open it.
    EXPECT_FALSE(OpenInitiation(other.id, init));
    // Every field whose bytes enter the handshake, flipped.
    for (auto field : {0, 1, 2}) {
        auto m = init;
        if (field == 0)
            m.ephemeral[3] ^= 1;
        if (field == 1)
            m.encryptedStatic[40] ^= 1;
        if (field == 2)
            m.encryptedTimestamp[0] ^= 1;
        EXPECT_FALSE(OpenInitiation(p.b.id, m)) << "field " << field;
    }
    // A low-order ephemeral key gives an all-zero shared secret.
    auto m = init;
    m.ephemeral = {};
    EXPECT_FALSE(OpenInitiation(p.b.id, m));
    // No private key configured.
    EXPECT_FALSE(OpenInitiation(StaticIdentity{}, init));
}

TEST(Noise, ResponseOnlyConsumedWhenItMatches) {
    Pair p;
    auto init = *p.ha.CreateInitiation(p.a.id, 77, Tai64n::Now());
    auto o = OpenInitiation(p.b.id, init);
    ASSERT_EQ(p.hb.AcceptInitiation(*o, t0), AcceptResult::accepted);
    const auto resp = *p.hb.CreateResponse(88);
    // A response is refused, leaving the handshake as it was, when it is for another
    // index, damaged, or arrives with no initiation outstanding.
    auto wrongIndex = resp;
    wrongIndex.receiver = 78;
    EXPECT_FALSE(p.ha.ConsumeResponse(p.a.id, wrongIndex));
    auto damaged = resp;
    damaged.encryptedNothing[0] ^= 1;
    EXPECT_FALSE(p.ha.ConsumeResponse(p.a.id, damaged));
    auto badEphemeral = resp;
    badEphemeral.ephemeral = {};
    EXPECT_FALSE(p.ha.ConsumeResponse(p.a.id, badEphemeral));
    EXPECT_EQ(p.ha.State(), HandshakeState::createdInitiation);
    ASSERT_TRUE(p.ha.ConsumeResponse(p.a.id, resp));
    EXPECT_FALSE(p.ha.ConsumeResponse(p.a.id, resp)); // already consumed
    // Responder cannot respond twice, nor without an initiation.
    ASSERT_TRUE(p.hb.BeginSession(t0));
    EXPECT_FALSE(p.hb.CreateResponse(89));
    EXPECT_FALSE(p.hb.BeginSession(t0));
}

TEST(Noise, LowOrderPeerKeyNeverHandshakes) {
    Node a;
    Handshake h(a.id, PublicKey{});
    EXPECT_FALSE(h.CreateInitiation(a.id, 1, Tai64n::Now()));
}
