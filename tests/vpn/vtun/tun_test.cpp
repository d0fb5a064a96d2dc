// The virtual TUN over the lwIP core: what the stack answers for its own addresses, what
// Write accepts, the bounded outbound queue, closing, and runs that follow one another.
#include "vpn/vtun/tun.h"

#include "config/prefix.h"
#include "net/ip_packets.h"

#include "lwip/tcp.h"

#include <gtest/gtest.h>

#include <future>

using namespace oxa;
using namespace oxa::testing::ip;
using vpn::vtun::CreateTUN;
using vpn::vtun::StackProvider;
using wireguard::TunDevice;

namespace {

constexpr V4 kSelf4{10, 7, 0, 1}, kPeer4{10, 7, 0, 2}, kSecond4{192, 168, 77, 1};
constexpr V6 kSelf6{0xfd, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr V6 kPeer6{0xfd, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr std::size_t kOffset = 16; // where the engine places packets in its buffers

base::Error addAddress(TunDevice &t, const std::string &text) {
    auto p = config::ParsePrefix(text);
    if (!p)
        return p.err();
    auto &sp = dynamic_cast<StackProvider &>(t);
    return sp.GetStack().AddProtocolAddress(
        sp.NIC(), p->addr.v4 ? vpn::vtun::kProtoIPv4 : vpn::vtun::kProtoIPv6, *p);
}

base::Result<int> writeAll(TunDevice &t, std::vector<Bytes> packets) {
    std::vector<Bytes> storage;
    std::vector<std::span<uint8_t>> bufs;
    for (auto &p : packets) {
        Bytes b(kOffset + p.size(), 0xee);
        std::copy(p.begin(), p.end(), b.begin() + static_cast<long>(kOffset));
        storage.push_back(std::move(b));
    }
    for (auto &b : storage)
        bufs.emplace_back(b);
    return t.Write(bufs, kOffset);
}

// One Read, bounded: a stack that never answers closes the TUN, which ends the Read.
base::Result<Bytes> readOne(TunDevice &t) {
    auto f = std::async(std::launch::async, [&t]() -> base::Result<Bytes> {
        Bytes buf(65535);
        std::span<uint8_t> one(buf);
        std::size_t size = 0;
        auto n = t.Read(std::span(&one, 1), std::span(&size, 1), kOffset);
        if (!n)
            return n.err();
        return Bytes(buf.begin() + kOffset, buf.begin() + static_cast<long>(kOffset + size));
    });
    if (f.wait_for(std::chrono::seconds(10)) == std::future_status::timeout)
        t.Close();
    return f.get();
}

bool multicast(const Bytes &p) {
    return isV6(p) ? p[24] == 0xff : (p[16] & 0xf0) == 0xe0;
}

// The next packet that is not the stack's own multicast chatter (MLD reports).
Bytes nextUnicast(TunDevice &t) {
    for (;;) {
        auto r = readOne(t);
        if (!r)
            return {};
        if (!multicast(*r))
            return *r;
    }
}

class VirtualTun : public ::testing::Test {
  protected:
    std::shared_ptr<TunDevice> tun;

    void SetUp() override {
        auto r = CreateTUN("vt0", 2320);
        ASSERT_TRUE(r) << r.err().Text();
        tun = *r;
        ASSERT_FALSE(addAddress(*tun, "10.7.0.1/24"));
        ASSERT_FALSE(addAddress(*tun, "192.168.77.1/32"));
        ASSERT_FALSE(addAddress(*tun, "fd07::1/64"));
    }
    void TearDown() override {
        if (tun)
            tun->Close();
    }
};

template <class A> void expectEchoReply(const Bytes &r, const A &from, const A &to, uint16_t id) {
    ASSERT_GE(r.size(), headerLen(r) + 8);
    EXPECT_EQ(proto(r), sizeof(A) == 4 ? kICMP : kICMPv6);
    EXPECT_EQ(payload(r)[0], sizeof(A) == 4 ? 0 : 129) << "echo reply";
    EXPECT_EQ(LoadBe16(payload(r), 4), id);
    std::size_t at = sizeof(A) == 4 ? 12 : 8;
    EXPECT_TRUE(std::equal(from.begin(), from.end(), r.begin() + static_cast<long>(at)));
    EXPECT_TRUE(std::equal(to.begin(), to.end(), r.begin() + static_cast<long>(at + sizeof(A))));
    EXPECT_TRUE(headerChecksumOK(r));
    EXPECT_TRUE(transportChecksumOK(r));
}

} // namespace

TEST(VirtualTunCreate, UpEventMTUNameAndCountingNIC) {
    auto a = CreateTUN("oxa-vt", 2320);
    ASSERT_TRUE(a) << a.err().Text();
    auto &pa = dynamic_cast<StackProvider &>(**a);
    EXPECT_EQ(pa.NIC(), vpn::vtun::globalNIC.load());
    EXPECT_EQ((*a)->Events().TryPop(), std::optional<int>(wireguard::EventUp));
    EXPECT_EQ((*a)->Events().TryPop(), std::nullopt);
    EXPECT_EQ(*(*a)->MTU(), 2320);
    EXPECT_EQ(*(*a)->Name(), "oxa-vt");
    EXPECT_EQ((*a)->BatchSize(), 1);
    auto nicA = pa.NIC();
    (*a)->Close();

    auto b = CreateTUN("oxa-vt", 2320);
    ASSERT_TRUE(b) << b.err().Text();
    EXPECT_EQ(dynamic_cast<StackProvider &>(**b).NIC(), nicA + 1);
    (*b)->Close();
}

TEST_F(VirtualTun, AnswersEchoOnEveryAddress) {
    ASSERT_EQ(*writeAll(*tun, {echoRequest(kPeer4, kSelf4, 1, 1)}), 1);
    expectEchoReply(nextUnicast(*tun), kSelf4, kPeer4, 1);
    // The second IPv4 address lives on a netif of its own.
    ASSERT_EQ(*writeAll(*tun, {echoRequest(kPeer4, kSecond4, 2, 1)}), 1);
    expectEchoReply(nextUnicast(*tun), kSecond4, kPeer4, 2);
    // Preferred at once: a tentative address would not answer.
    ASSERT_EQ(*writeAll(*tun, {echoRequest(kPeer6, kSelf6, 3, 1)}), 1);
    expectEchoReply(nextUnicast(*tun), kSelf6, kPeer6, 3);
    // More IPv6 addresses than one netif holds (six) spill into another netif.
    V6 last{0xfd, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 1; i <= 7; ++i)
        ASSERT_FALSE(addAddress(*tun, fmt::format("fd08::{}/64", i)));
    last[15] = 7;
    ASSERT_EQ(*writeAll(*tun, {echoRequest(kPeer6, last, 4, 1)}), 1);
    expectEchoReply(nextUnicast(*tun), last, kPeer6, 4);
}

TEST_F(VirtualTun, TcpAndUdpToItsAddresses) {
    struct tcp_pcb *listener = nullptr;
    vpn::vtun::WithCore([&] {
        auto *pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
        ASSERT_EQ(tcp_bind(pcb, IP_ANY_TYPE, 8080), ERR_OK);
        listener = tcp_listen(pcb);
    });
    ASSERT_NE(listener, nullptr);

    constexpr uint8_t kSyn = 0x02, kAck = 0x10, kRst = 0x04;
    struct Case {
        const char *name;
        Bytes in;
        uint8_t wantProto;
        uint8_t wantFlags; // TCP flags, or the ICMP type for an ICMP answer
    } cases[] = {
        {"SYN to listener v4", tcp(kPeer4, kSelf4, 40000, 8080, 1000, 0, kSyn), kTCP, kSyn | kAck},
        {"SYN to listener v6", tcp(kPeer6, kSelf6, 40001, 8080, 2000, 0, kSyn), kTCP, kSyn | kAck},
        {"SYN to closed port", tcp(kPeer4, kSelf4, 40002, 8081, 3000, 0, kSyn), kTCP, kRst | kAck},
        {"UDP to closed port", udp(kPeer4, kSelf4, 5000, 9, {1, 2, 3}), kICMP, 3},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(*writeAll(*tun, {c.in}), 1);
        auto r = nextUnicast(*tun);
        ASSERT_FALSE(r.empty());
        ASSERT_EQ(proto(r), c.wantProto);
        EXPECT_TRUE(headerChecksumOK(r));
        EXPECT_TRUE(transportChecksumOK(r));
        if (c.wantProto == kTCP) {
            auto t = payload(r);
            EXPECT_EQ(t[13] & 0x3f, c.wantFlags);
            EXPECT_EQ(LoadBe16(t, 0), LoadBe16(payload(c.in), 2)) << "from the port asked";
            EXPECT_EQ(LoadBe32(t, 8), LoadBe32(payload(c.in), 4) + 1) << "acknowledges the SYN";
        } else {
            EXPECT_EQ(payload(r)[0], c.wantFlags);
        }
    }
    vpn::vtun::WithCore([&] { tcp_close(listener); });
}

// Only the stack's own addresses are answered: a packet for another address is neither
// forwarded back out nor answered, so the next packet out is the reply to the next ping.
TEST_F(VirtualTun, PacketsForOtherAddressesGoNowhere) {
    V4 other4{10, 7, 0, 99}, far4{8, 8, 8, 8};
    V6 other6{0xfd, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    auto lastHop = echoRequest(kPeer4, far4, 7, 5);
    lastHop[8] = 1; // a router would answer "time exceeded"
    seal(lastHop);
    ASSERT_EQ(
        *writeAll(*tun, {echoRequest(kPeer4, other4, 7, 1), echoRequest(kPeer4, far4, 7, 2),
                         tcp(kPeer4, far4, 1, 80, 1, 0, 0x02), lastHop,
                         echoRequest(kPeer6, other6, 7, 3), echoRequest(kPeer4, kSelf4, 8, 4)}),
        6);
    expectEchoReply(nextUnicast(*tun), kSelf4, kPeer4, 8);
}

TEST_F(VirtualTun, WriteSkipsEmptyRefusesOtherVersionsAndSurvivesMalformed) {
    EXPECT_EQ(*writeAll(*tun, {{}, echoRequest(kPeer4, kSelf4, 1, 1)}), 2);
    expectEchoReply(nextUnicast(*tun), kSelf4, kPeer4, 1);

    auto bad = writeAll(*tun, {echoRequest(kPeer4, kSelf4, 2, 1), Bytes{0x50, 1, 2, 3}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.err(), vpn::vtun::ErrAddrFamily);
    EXPECT_EQ(bad.err().Text(), "address family not supported by protocol");
    expectEchoReply(nextUnicast(*tun), kSelf4, kPeer4, 2); // injected before the refusal

    auto good = echoRequest(kPeer4, kSelf4, 3, 1);
    auto good6 = echoRequest(kPeer6, kSelf6, 3, 2);
    auto tcpLongOffset = tcp(kPeer4, kSelf4, 1, 8080, 1, 0, 0x02);
    tcpLongOffset[20 + 12] = 0xf0; // TCP header longer than the segment
    seal(tcpLongOffset);
    auto udpLong = udp(kPeer4, kSelf4, 1, 9, {1});
    StoreBe16(udpLong, 20 + 4, 400); // UDP length past the end
    seal(udpLong);
    std::vector<Bytes> malformed = {
        {0x45},
        {0x60},
        Bytes(good.begin(), good.begin() + 19),
        [&] {
            auto p = good;
            p[0] = 0x4f;
            return p;
        }(), // header past the end
        [&] {
            auto p = good;
            StoreBe16(p, 2, 4000);
            return p;
        }(), // total length past the end
        [&] {
            auto p = good;
            StoreBe16(p, 2, 3);
            return p;
        }(), // total length inside the header
        [&] {
            auto p = good;
            p[10] ^= 0xff;
            return p;
        }(), // bad header checksum
        Bytes(good6.begin(), good6.begin() + 39),
        [&] {
            auto p = good6;
            StoreBe16(p, 4, 60000);
            return p;
        }(), // payload length past the end
        [&] {
            auto p = good6;
            p[6] = 0;
            return p;
        }(), // hop-by-hop header cut short
        tcpLongOffset,
        udpLong,
    };
    for (auto &m : malformed)
        EXPECT_EQ(*writeAll(*tun, {m}), 1);
    ASSERT_EQ(*writeAll(*tun, {good, good6}), 2);
    // The stack may answer some of them with ICMP errors; the pings are answered after them.
    auto isEchoReply = [](const Bytes &p) {
        return p.size() >= 28 && p.size() >= headerLen(p) + 8 &&
               proto(p) == (isV6(p) ? kICMPv6 : kICMP) && payload(p)[0] == (isV6(p) ? 129 : 0);
    };
    Bytes r;
    for (std::size_t n = 0; n <= malformed.size() && !isEchoReply(r); ++n)
        r = nextUnicast(*tun);
    expectEchoReply(r, kSelf4, kPeer4, 3);
    expectEchoReply(nextUnicast(*tun), kSelf6, kPeer6, 3);
}

// The stack never waits for the engine: what it emits beyond the queue is dropped, and the
// queue's packets stay in order.
TEST_F(VirtualTun, OutboundQueueHoldsAtMostItsBound) {
    constexpr int kOver = static_cast<int>(vpn::vtun::kOutboundQueue) + 50;
    for (int i = 0; i < kOver; ++i)
        ASSERT_EQ(*writeAll(*tun, {echoRequest(kPeer4, kSelf4, 1, static_cast<uint16_t>(i))}), 1);
    int next = 0;
    for (std::size_t n = 0; n < vpn::vtun::kOutboundQueue;) {
        auto r = readOne(*tun);
        ASSERT_TRUE(r);
        if (multicast(*r))
            continue;
        ASSERT_EQ(LoadBe16(payload(*r), 6), next++);
        ++n;
    }
    // Replies to the requests past the bound were dropped: the next one out answers a
    // request made now.
    ASSERT_EQ(*writeAll(*tun, {echoRequest(kPeer4, kSelf4, 2, 0)}), 1);
    expectEchoReply(nextUnicast(*tun), kSelf4, kPeer4, 2);
}

// A Read that waits when the engine closes is covered where the engine closes it
// (engine_test): the device's close waits for its TUN reader.
TEST_F(VirtualTun, CloseEndsReadsWritesAndEvents) {
    // The stack answers within Write, so the reply is queued when Close comes.
    ASSERT_EQ(*writeAll(*tun, {echoRequest(kPeer4, kSelf4, 1, 1)}), 1);
    EXPECT_FALSE(tun->Close());
    auto r = readOne(*tun);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.err(), wireguard::ErrFileClosed);
    auto w = writeAll(*tun, {echoRequest(kPeer4, kSelf4, 1, 2)});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.err(), wireguard::ErrFileClosed);
    EXPECT_TRUE(tun->Events().Closed());
    EXPECT_FALSE(tun->Close()) << "a second close succeeds";
    EXPECT_TRUE(addAddress(*tun, "10.7.0.5/24")) << "no NIC left to hold it";
}

TEST_F(VirtualTun, RefusesDuplicateAddress) {
    auto err = addAddress(*tun, "10.7.0.1/16");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("10.7.0.1"), std::string::npos) << err.Text();
    EXPECT_TRUE(addAddress(*tun, "fd07::1/128"));
}

// A run's NIC is alone in the core: the next run's TUN waits for it, within a bound, and
// works once it is gone, with the same addresses.
TEST(VirtualTunRuns, NextRunWaitsForThePreviousNIC) {
    auto first = CreateTUN("vt-run", 2320);
    ASSERT_TRUE(first) << first.err().Text();
    ASSERT_FALSE(addAddress(**first, "10.7.0.1/24"));
    ASSERT_EQ(*writeAll(**first, {echoRequest(kPeer4, kSelf4, 1, 1)}), 1);
    expectEchoReply(nextUnicast(**first), kSelf4, kPeer4, 1);

    auto refused = CreateTUN("vt-run", 2320); // the first never closes within the bound
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.err().Text().find("CreateNIC"), std::string::npos);

    auto second = std::async(std::launch::async, [] { return CreateTUN("vt-run", 2320); });
    (*first)->Close();
    auto r = second.get();
    ASSERT_TRUE(r) << r.err().Text();
    ASSERT_FALSE(addAddress(**r, "10.7.0.1/24"));
    ASSERT_EQ(*writeAll(**r, {echoRequest(kPeer4, kSelf4, 2, 1)}), 1);
    expectEchoReply(nextUnicast(**r), kSelf4, kPeer4, 2);
    (*r)->Close();
}
