// Identifying the caller from its handshake initiation: one captured from wireguard-go,
// and ones our engine core makes with chosen timestamps.
#include "config/peer_ident.h"

#include "base/b64.h"
#include "base/hex.h"
#include "wireguard/noise.h"

#include <gtest/gtest.h>

using namespace oxa;
using namespace std::chrono;
using config::Config;

namespace {

// Captured from Debian's wireguard-go v0.0.20220316 (persistent keepalive to a responder key
// it was configured with), with the wall clock read just after it arrived.
const char *kCapturedResponderPriv = "0Fb6QJRvqgC2YelT3c6FuO6QSHxOYO5iPUuy6eJEg20=";
const char *kCapturedInitiatorPub = "rtkmExR1rDDfJPQ2Qn5Ug1B7WSwwJgJLBFzUQoeECFU=";
const char *kCapturedInitiation =
    "01000000a9a8cb3b6d3e934457ed40e510f4052e4c47494039a3b9388400abd56ee8107a06bf1d7325411dedb6"
    "263eae94833b26620aff4c0ad2b67787770afd0e9d898961bcfe87daae86d24c153314089080ec7102ab0ed961"
    "d5276847266d53b88ec17ec80b5edd44299b353b22ec529ceb29e2b3fa451f4dbc58f4f1d0ee4558ee2e000000"
    "00000000000000000000000000";
const system_clock::time_point kCapturedAt{nanoseconds(1797336517623698384ll)};

std::vector<std::uint8_t> unhex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

config::Peer peer(std::string name, std::string pub) {
    config::Peer p;
    p.Name = std::move(name);
    p.Pubkey = std::move(pub);
    return p;
}

// A node (its Config) and initiations addressed to it by other keys.
struct Node {
    wireguard::StaticIdentity id =
        wireguard::StaticIdentity::FromPrivate(crypto::GeneratePrivateKey());
    Config cfg;
    Node() { cfg.Key = base::EncodeBase64(id.privateKey.span()); }

    static std::vector<std::uint8_t> initiation(const wireguard::StaticIdentity &from,
                                                const crypto::PublicKey &to,
                                                system_clock::time_point at) {
        wireguard::Handshake hs(from, to);
        auto b = hs.CreateInitiation(from, 1, wireguard::Tai64n::FromTime(at))->Encode();
        return {b.begin(), b.end()};
    }
};

} // namespace

TEST(PeerIdent, CapturedWireguardGoInitiation) {
    Config c;
    c.Key = kCapturedResponderPriv;
    c.Peer = {peer("other", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="),
              peer("caller", kCapturedInitiatorPub), peer("dup", kCapturedInitiatorPub)};
    const auto msg = unhex(kCapturedInitiation);
    ASSERT_EQ(msg.size(), 148u);
    auto got = config::GetPeer(c, msg, kCapturedAt);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Name, "caller"); // the first match
    // Presented again within the window: still recognised (no per-peer state here).
    EXPECT_TRUE(config::GetPeer(c, msg, kCapturedAt + seconds(20)));
    // Half a minute later it is a replay.
    EXPECT_FALSE(config::GetPeer(c, msg, kCapturedAt + seconds(31)));
    auto err = config::UnpackPubkey(msg, *c.key(), kCapturedAt + seconds(31)).err();
    EXPECT_TRUE(err.Text().starts_with(std::string(kCapturedInitiatorPub) +
                                       " - ConsumeMessageInitiation: handshake replay @ 2026-"))
        << err.Text();
    EXPECT_TRUE(err.Text().ends_with(" +0000 UTC")) << err.Text();
}

TEST(PeerIdent, TimestampWindow) {
    Node n, caller;
    n.cfg.Peer = {peer("caller", base::EncodeBase64(caller.id.publicKey))};
    const auto t = system_clock::now();
    const auto msg = Node::initiation(caller.id, n.id.publicKey, t);
    struct Case {
        nanoseconds age;
        bool found;
    };
    const Case cases[] = {
        {seconds(0), true},   {seconds(30) - nanoseconds(1), true},
        {seconds(30), false},                           // 30 seconds old or older: refused
        {hours(24), false},   {-hours(24 * 365), true}, // from the future: passes
    };
    for (const auto &c : cases)
        EXPECT_EQ(config::GetPeer(n.cfg, msg, t + duration_cast<system_clock::duration>(c.age))
                      .has_value(),
                  c.found)
            << c.age.count() << " ns";
}

TEST(PeerIdent, NoneForEveryFailure) {
    Node n, caller, stranger, elsewhere;
    n.cfg.Peer = {peer("caller", base::EncodeBase64(caller.id.publicKey)),
                  peer("hex", base::EncodeHex(stranger.id.publicKey))};
    const auto now = system_clock::now();
    const auto good = Node::initiation(caller.id, n.id.publicKey, now);

    auto longer = good;
    longer.resize(200, 0xee);
    EXPECT_TRUE(config::GetPeer(n.cfg, longer, now)); // bytes past 148 ignored
    EXPECT_FALSE(config::GetPeer(n.cfg, std::span(good).first(147), now));
    EXPECT_EQ(config::UnpackPubkey(std::span(good).first(147), *n.cfg.key(), now).err().Text(),
              "unexpected EOF");
    EXPECT_EQ(config::UnpackPubkey({}, *n.cfg.key(), now).err().Text(), "EOF");

    // Made for another node's key: does not authenticate.
    EXPECT_FALSE(
        config::GetPeer(n.cfg, Node::initiation(caller.id, elsewhere.id.publicKey, now), now));
    // A well-formed initiation from a key that is not configured, or configured only as hex.
    EXPECT_FALSE(config::GetPeer(n.cfg, Node::initiation(elsewhere.id, n.id.publicKey, now), now));
    EXPECT_FALSE(config::GetPeer(n.cfg, Node::initiation(stranger.id, n.id.publicKey, now), now));
    // A low-order ephemeral key.
    auto zero = good;
    std::fill(zero.begin() + 8, zero.begin() + 40, 0);
    EXPECT_EQ(config::UnpackPubkey(zero, *n.cfg.key(), now).err().Text(), "errInvalidPublicKey");
    // Damaged timestamp field.
    auto bad = good;
    bad[100] ^= 1;
    EXPECT_FALSE(config::GetPeer(n.cfg, bad, now));
    // No key configured.
    Config nokey = n.cfg;
    nokey.Key = "";
    EXPECT_FALSE(config::GetPeer(nokey, good, now));
}

TEST(PeerIdent, ReturnsACopy) {
    Node n, caller;
    n.cfg.Peer = {peer("caller", base::EncodeBase64(caller.id.publicKey))};
    const auto now = system_clock::now();
    auto got = config::GetPeer(n.cfg, Node::initiation(caller.id, n.id.publicKey, now), now);
    ASSERT_TRUE(got);
    got->Name = "changed";
    EXPECT_EQ((*n.cfg.Peer)[0].Name, "caller");
}
