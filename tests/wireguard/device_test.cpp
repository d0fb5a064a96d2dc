// Two devices joined by in-memory binds: handshakes and data, the NAT hook's place in the
// receive path, when endpoints are told to clear their source, how the device reacts to a
// TUN that fails and a Bind whose receive fails, and what a flood leaves behind.
#include "wireguard/device.h"

#include "crypto/x25519.h"
#include "wireguard/cookie.h"
#include "wireguard/fake_net.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"

#include "base/hex.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace oxa::wireguard;
using namespace oxa::wireguard::testing;
using oxa::base::Errorf;

namespace {

std::string hex(std::span<const uint8_t> b) {
    return oxa::base::EncodeHex(b);
}

// An IPv4 packet of `len` bytes (header and zero payload).
Bytes ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t len = 28) {
    Bytes p(len, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    p[8] = 64;
    p[9] = 17;
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    return p;
}

constexpr std::array<uint8_t, 4> kA{10, 0, 0, 1}, kB{10, 0, 0, 2};

struct Side {
    std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
    std::shared_ptr<FakeBind> bind = std::make_shared<FakeBind>();
    LogSink log;
    std::shared_ptr<Device> dev;
    oxa::crypto::PrivateKey priv = oxa::crypto::GeneratePrivateKey();
    std::string pubHex = hex(oxa::crypto::PublicKeyOf(priv));
};

class DevicePair : public ::testing::Test {
  protected:
    Signal signal;
    Side a, b;

    void SetUp() override {
        for (Side *s : {&a, &b}) {
            s->tun->signal = &signal;
            s->bind->signal = &signal;
            s->log.signal = &signal;
            s->dev = NewDevice(s->tun, s->bind, s->log.Make());
        }
        a.bind->peer = b.bind.get();
        b.bind->peer = a.bind.get();
    }
    void TearDown() override {
        a.dev->Close();
        b.dev->Close();
    }
    // Configures both sides as each other's peer and brings them up.
    void Connect(int keepaliveA = 0) {
        ASSERT_FALSE(a.dev->IpcSetOperation(
            fmt::format("private_key={}\npublic_key={}\nendpoint=b\nallowed_ip=10.0.0.2/32\n"
                        "persistent_keepalive_interval={}\n",
                        hex(a.priv.bytes()), b.pubHex, keepaliveA)));
        ASSERT_FALSE(b.dev->IpcSetOperation(
            fmt::format("private_key={}\npublic_key={}\nendpoint=a\nallowed_ip=10.0.0.1/32\n",
                        hex(b.priv.bytes()), a.pubHex)));
        ASSERT_FALSE(b.dev->Up());
        ASSERT_FALSE(a.dev->Up());
    }
    // Sends `p` into `from`'s TUN and waits until `to`'s TUN has written `want` packets.
    bool Through(Side &from, Side &to, const Bytes &p, std::size_t want) {
        from.tun->Inject(p);
        return signal.WaitFor([&] { return to.tun->Written().size() >= want; });
    }
};

std::string getText(Device &d) {
    auto t = d.IpcGet();
    return t.ok() ? *t : "";
}

} // namespace

// A number the configuration-get text holds for its one peer, or -1.
long long field(Device &d, const std::string &key) {
    auto text = getText(d);
    auto at = text.find("\n" + key + "=");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 2));
}

TEST_F(DevicePair, HandshakeMessagesCountOnBothSidesOfTheLedger) {
    // a's keepalive starts a handshake and, once it completes, goes out itself: the
    // initiation (148 bytes) and the keepalive (32) cross to b, the response (92) to a.
    Connect(25);
    // A sender counts after its send returns, so the ledgers agree only once both have.
    EXPECT_TRUE(signal.WaitFor([&] {
        return field(*b.dev, "rx_bytes") == 148 + 32 && field(*a.dev, "rx_bytes") == 92 &&
               field(*a.dev, "tx_bytes") == 148 + 32 && field(*b.dev, "tx_bytes") == 92;
    })) << getText(*a.dev)
        << getText(*b.dev);
}

TEST_F(DevicePair, AFailedSendStillArmsTheKeepalive) {
    Connect(1);
    ASSERT_TRUE(signal.WaitFor([&] { return field(*b.dev, "rx_bytes") >= 148 + 32; }));
    // The transport dies for one keepalive; the next one, a second later, must still come.
    a.bind->failSend = true;
    const auto sent = a.bind->Sent().size();
    ASSERT_TRUE(signal.WaitFor([&] { return a.bind->Sent().size() > sent; }));
    a.bind->failSend = false;
    const long long heard = field(*b.dev, "rx_bytes");
    EXPECT_TRUE(signal.WaitFor([&] { return field(*b.dev, "rx_bytes") > heard; }));
}

TEST_F(DevicePair, PacketsCrossAfterHandshakeBothWays) {
    Connect();
    auto toB = ipv4(kA, kB, 33);
    ASSERT_TRUE(Through(a, b, toB, 1));
    EXPECT_EQ(b.tun->Written()[0], toB); // trimmed back from its padded length
    auto toA = ipv4(kB, kA, 60);
    ASSERT_TRUE(Through(b, a, toA, 1));
    EXPECT_EQ(a.tun->Written()[0], toA);

    auto text = getText(*a.dev);
    EXPECT_EQ(text.find("last_handshake_time_sec=0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("tx_bytes=0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("rx_bytes=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("endpoint=peer\n"), std::string::npos)
        << "endpoint follows received packets";
    EXPECT_TRUE(a.log.Has("Sending handshake initiation"));
    EXPECT_TRUE(b.log.Has("Received handshake initiation"));
    EXPECT_TRUE(a.log.Has("Received handshake response"));

    // A source outside the sender's allowed IPs is dropped, the next good packet passes.
    b.tun->Inject(ipv4({10, 0, 0, 99}, kA));
    ASSERT_TRUE(signal.WaitFor([&] { return a.log.Has("packet with disallowed source address"); }));
    ASSERT_TRUE(Through(b, a, toA, 2));
    EXPECT_EQ(a.tun->Written().size(), 2u);
}

TEST_F(DevicePair, KeepaliveOnConfigureStartsHandshake) {
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(a.dev->IpcSetOperation(
        fmt::format("private_key={}\npublic_key={}\nendpoint=b\npersistent_keepalive_interval=25\n",
                    hex(a.priv.bytes()), b.pubHex)));
    ASSERT_TRUE(signal.WaitFor([&] { return !a.bind->Sent().empty(); }));
    EXPECT_EQ(PeekType(a.bind->Sent()[0]), uint32_t(MessageType::initiation));
}

TEST_F(DevicePair, NatRewritesBeforeTrimAndSourceCheck) {
    // B sees A's packets through an endpoint translating 10.99.0.1 to A's allowed 10.0.0.1.
    a.bind->asSeenByPeer->natFrom = std::array<uint8_t, 4>{10, 99, 0, 1};
    a.bind->asSeenByPeer->natTo = kA;
    Connect();
    ASSERT_TRUE(Through(a, b, ipv4({10, 99, 0, 1}, kB, 21), 1));
    EXPECT_EQ(b.tun->Written()[0], ipv4(kA, kB, 21));
    std::lock_guard lk(a.bind->asSeenByPeer->mu);
    // Shown once, padded to 32 bytes (before trimming); keepalives are never shown.
    EXPECT_EQ(a.bind->asSeenByPeer->natLengths, std::vector<std::size_t>{32});
}

TEST_F(DevicePair, ReopenedBindClearsSourceUntilPacketArrives) {
    Connect();
    ASSERT_TRUE(Through(a, b, ipv4(kA, kB), 1));
    ASSERT_TRUE(Through(b, a, ipv4(kB, kA), 1));
    auto bEp = b.bind->asSeenByPeer; // A's endpoint for B, learnt from B's packets
    ASSERT_EQ(bEp->clearSrc.load(), 0);

    // (c) re-opening marks every peer; the next send clears once.
    ASSERT_FALSE(a.dev->IpcSetOperation("listen_port=7\n"));
    ASSERT_TRUE(Through(a, b, ipv4(kA, kB), 2));
    ASSERT_TRUE(Through(a, b, ipv4(kA, kB), 3));
    EXPECT_EQ(bEp->clearSrc.load(), 1);

    // A message from the peer cancels a pending mark.
    ASSERT_FALSE(a.dev->IpcSetOperation("listen_port=8\n"));
    ASSERT_TRUE(Through(b, a, ipv4(kB, kA), 2));
    ASSERT_TRUE(Through(a, b, ipv4(kA, kB), 4));
    EXPECT_EQ(bEp->clearSrc.load(), 1);
}

TEST_F(DevicePair, RetransmittedInitiationClearsSourceFirst) {
    a.bind->cut = true;
    Connect();
    a.tun->Inject(ipv4(kA, kB));
    // The retransmission comes after 5 s and a jitter below 334 ms.
    ASSERT_TRUE(signal.WaitFor([&] { return a.bind->Sent().size() >= 2; }));
    auto sent = a.bind->Sent();
    EXPECT_EQ(PeekType(sent[0]), uint32_t(MessageType::initiation));
    EXPECT_EQ(PeekType(sent[1]), uint32_t(MessageType::initiation));
    // Exactly one clearing between the two (the first opening of the Bind marks too).
    auto cleared = a.bind->ClearSrcAtSend();
    EXPECT_EQ(cleared[1], cleared[0] + 1);
    EXPECT_TRUE(a.log.Has("retrying (try 2)"));
}

TEST_F(DevicePair, FailingTunClosesDevice) {
    std::atomic<bool> closed{false};
    a.dev->OnClosed([&] {
        closed = true;
        signal.Notify();
    });
    ASSERT_FALSE(a.dev->Up());
    a.tun->FailReads(Errorf("device vanished"));
    ASSERT_TRUE(signal.WaitFor([&] { return closed.load(); }));
    EXPECT_TRUE(a.log.Has("Failed to read packet from TUN device: device vanished"));
    EXPECT_TRUE(a.log.Has("Device closing"));
    EXPECT_TRUE(a.log.Has("Device closed"));
    EXPECT_TRUE(a.dev->Up()); // closed for good
    a.dev->Close();           // and closing again does nothing
}

TEST_F(DevicePair, ReceiveErrorsRetryWhenTemporaryElseCloseTheDevice) {
    a.bind->failReceive = Temporary(Errorf("no buffer space"));
    Connect();
    ASSERT_TRUE(Through(b, a, ipv4(kB, kA), 1)); // the receive task retried
    EXPECT_TRUE(a.log.Has("Failed to receive 0 packet: no buffer space"));

    b.bind->failReceive = Errorf("socket exploded");
    b.bind->Deliver(Bytes{1}, nullptr); // wakes the blocked receive
    a.tun->Inject(ipv4(kA, kB));
    ASSERT_TRUE(
        signal.WaitFor([&] { return b.log.Has("Failed to receive 0 packet: socket exploded"); }));
    // The device closes itself rather than stay up without receiving.
    ASSERT_TRUE(signal.WaitFor([&] { return b.log.Has("Device closed"); }));
    EXPECT_TRUE(b.log.Has("Receive 0 failed, closing the device: socket exploded"));
    EXPECT_FALSE(a.log.Has("Device closed"));
    b.dev->Close(); // closing again does nothing
}

TEST_F(DevicePair, WrongSizedHandshakeJunkNeverPutsDeviceUnderLoad) {
    Connect();
    auto attacker = std::make_shared<FakeEndpoint>("attacker");
    // Many times the handshake queue's size in junk of each handshake type: one byte short,
    // one byte long, as large as a datagram gets. Spread among it, work that keeps B's
    // handshake workers busy without making a load on its own: fewer than
    // kUnderLoadQueueSize initiations with a valid mac1 from a key B does not know, each
    // costing B two Diffie-Hellman steps.
    auto stranger = StaticIdentity::FromPrivate(oxa::crypto::GeneratePrivateKey());
    auto bPub = oxa::crypto::PublicKeyOf(b.priv);
    Handshake hs(stranger, bPub);
    auto init = hs.CreateInitiation(stranger, 1, Tai64n::Now());
    ASSERT_TRUE(init);
    auto stray = init->Encode();
    CookieGenerator macs;
    macs.Init(bPub);
    macs.AddMacs(stray, Clock::now());
    const std::pair<MessageType, std::size_t> types[] = {
        {MessageType::initiation, kMessageInitiationSize},
        {MessageType::response, kMessageResponseSize},
        {MessageType::cookieReply, kMessageCookieReplySize}};
    const std::size_t junkCount = 2 * kHandshakeQueueSize;
    const std::size_t strayEvery = junkCount / (kUnderLoadQueueSize / 2);
    for (std::size_t i = 0; i < junkCount; ++i) {
        auto [type, size] = types[i % 3];
        const std::size_t lens[] = {size - 1, size + 1, 65507};
        Bytes junk(i % 64 == 0 ? lens[2] : lens[i / 3 % 2], 0xa5);
        junk[0] = static_cast<uint8_t>(type);
        junk[1] = junk[2] = junk[3] = 0;
        b.bind->Deliver(std::move(junk), attacker);
        if (i % strayEvery == 0)
            b.bind->Deliver(Bytes(stray.begin(), stray.end()), attacker);
    }
    // A's first initiation is answered with a response, not a cookie.
    ASSERT_TRUE(Through(a, b, ipv4(kA, kB), 1));
    for (auto &m : b.bind->Sent())
        EXPECT_NE(PeekType(m), uint32_t(MessageType::cookieReply));
    std::size_t initiations = 0;
    for (auto &m : a.bind->Sent())
        initiations += PeekType(m) == uint32_t(MessageType::initiation);
    EXPECT_EQ(initiations, 1u);
}

TEST_F(DevicePair, BufferMemoryFallsBackAfterBurst) {
    Connect();
    ASSERT_TRUE(Through(a, b, ipv4(kA, kB), 1));
    const std::size_t before = b.dev->ResidentBufferBytes();
    // B's TUN stalls while A sends a burst of large packets: B holds them all at once.
    constexpr std::size_t kBurst = 1000, kLen = 16000;
    b.tun->HoldWrites(true);
    for (std::size_t i = 0; i < kBurst; ++i)
        a.tun->Inject(ipv4(kA, kB, kLen));
    ASSERT_TRUE(
        signal.WaitFor([&] { return b.dev->ResidentBufferBytes() >= before + kBurst * kLen; }));
    b.tun->HoldWrites(false);
    ASSERT_TRUE(signal.WaitFor([&] { return b.tun->Written().size() == kBurst + 1; }));
    // Once the burst is over the memory goes back, without waiting for more traffic.
    ASSERT_TRUE(signal.WaitFor([&] {
        return b.log.Has("Returned idle message buffers") &&
               b.dev->ResidentBufferBytes() <= before + kBurst * kLen / 4;
    })) << b.dev->ResidentBufferBytes()
        << " bytes resident, " << before << " before the burst";
    // And the path still carries large packets.
    ASSERT_TRUE(Through(a, b, ipv4(kA, kB, kLen), kBurst + 2));
    EXPECT_EQ(b.tun->Written().back(), ipv4(kA, kB, kLen));
}

TEST_F(DevicePair, LargeJunkLeavesNothingResidentOnceOver) {
    Connect();
    ASSERT_TRUE(Through(a, b, ipv4(kA, kB), 1));
    const std::size_t before = b.dev->ResidentBufferBytes();
    // Datagrams of the largest size that no peer sent: each is dropped, and its read slot
    // is read into again as it is.
    auto attacker = std::make_shared<FakeEndpoint>("attacker");
    for (int i = 0; i < 64; ++i) {
        Bytes junk(65507, 0xa5);
        junk[0] = static_cast<uint8_t>(MessageType::transport);
        junk[1] = junk[2] = junk[3] = 0;
        b.bind->Deliver(std::move(junk), attacker);
    }
    ASSERT_TRUE(signal.WaitFor([&] {
        return b.log.Has("Returned idle message buffers") &&
               b.dev->ResidentBufferBytes() <= before + 4 * 4096;
    })) << b.dev->ResidentBufferBytes()
        << " bytes resident, " << before << " before the flood";
    // Meanwhile the tunnel works as before.
    ASSERT_TRUE(Through(a, b, ipv4(kA, kB), 2));
}

namespace {
std::size_t threadsOfThisProcess() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}
} // namespace

TEST_F(DevicePair, ConfiguredPeersCostNoThreadUntilTheyHaveKeys) {
    ASSERT_FALSE(a.dev->IpcSetOperation(fmt::format("private_key={}\n", hex(a.priv.bytes()))));
    ASSERT_FALSE(b.dev->IpcSetOperation(
        fmt::format("private_key={}\npublic_key={}\nendpoint=a\nallowed_ip=10.0.0.1/32\n",
                    hex(b.priv.bytes()), a.pubHex)));
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
    const std::size_t idle = threadsOfThisProcess();
    std::string peers;
    for (int i = 0; i < 50; ++i)
        peers += fmt::format("public_key={}\nallowed_ip=10.1.{}.0/24\n",
                             hex(oxa::crypto::PublicKeyOf(oxa::crypto::GeneratePrivateKey())), i);
    ASSERT_FALSE(a.dev->IpcSetOperation(peers));
    EXPECT_EQ(threadsOfThisProcess(), idle);

    // A peer that completes a handshake gets its threads, and a restart takes them back.
    ASSERT_FALSE(a.dev->IpcSetOperation(
        fmt::format("public_key={}\nendpoint=b\nallowed_ip=10.0.0.2/32\n", b.pubHex)));
    ASSERT_TRUE(Through(a, b, ipv4(kA, kB), 1));
    ASSERT_TRUE(Through(b, a, ipv4(kB, kA), 1));
    EXPECT_GT(threadsOfThisProcess(), idle);
    for (Side *s : {&a, &b})
        ASSERT_FALSE(s->dev->Down());
    for (Side *s : {&a, &b})
        ASSERT_FALSE(s->dev->Up());
    EXPECT_EQ(threadsOfThisProcess(), idle);
}
