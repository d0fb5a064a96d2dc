// NAT address selection and the in-place rewrite: every checksum the rewrite adjusts is
// compared with one computed from scratch, and nothing outside the packet is touched.
#include "bind/nat.h"

#include "net/ip_packets.h"

#include <gtest/gtest.h>

#include <random>

using namespace oxa::testing::ip;
using oxa::bind::NATAddrs;
using oxa::bind::RewriteNAT;
using oxa::bind::SelectNAT;

namespace {

const std::vector<std::string> kDefaultNAT = {"100.64.0.1/10", "fdd9:f800::1/24"};

constexpr V4 kFrom4{10, 0, 0, 2}, kTo4{10, 0, 0, 1};
constexpr V4 kPeer4{100, 64, 0, 9}, kSelf4{100, 64, 0, 1};
constexpr V6 kFrom6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr V6 kTo6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr V6 kPeer6{0xfd, 0xd9, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
constexpr V6 kSelf6{0xfd, 0xd9, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The peer's address goes in as the new source and our own as the new destination, for both
// families. Tests that need one family missing build their own value with std::nullopt.
NATAddrs full() {
    return {kPeer4, kSelf4, kPeer6, kSelf6};
}

// Compares as many bytes as the address type holds, 4 or 16, without checking bounds: the packet
// must have at least off plus that many bytes.
template <class A> bool at(const Bytes &p, std::size_t off, const A &want) {
    return std::equal(want.begin(), want.end(), p.begin() + static_cast<long>(off));
}

} // namespace

TEST(SelectNAT, PairsAllowedAddressesWithTheNATPrefixHoldingThem) {
    struct Case {
        const char *name;
        std::vector<std::string> nat, allow;
        std::optional<NATAddrs> want;
    } cases[] = {
        {"no NAT prefixes", {}, {"100.64.0.9/32"}, std::nullopt},
        {"both families", kDefaultNAT, {"100.64.0.9/32", "fdd9:f800::9/128"}, full()},
        {"IPv6 alone is not translated", kDefaultNAT, {"fdd9:f800::9/128"}, std::nullopt},
        {"outside every NAT prefix", kDefaultNAT, {"10.1.0.0/16"}, std::nullopt},
        {"the later allowed prefix wins",
         kDefaultNAT,
         {"100.64.0.7/32", "100.64.0.9/32"},
         NATAddrs{kPeer4, kSelf4, std::nullopt, std::nullopt}},
        {"the later NAT prefix wins",
         {"100.64.0.1/10", "100.64.0.3/16"},
         {"100.64.0.9/32"},
         NATAddrs{kPeer4, V4{100, 64, 0, 3}, std::nullopt, std::nullopt}},
        {"unparsable entries skipped",
         {"bogus", "100.64.0.1", "100.64.0.1/10", "fdd9:f800::1/24"},
         {"x/1", "100.64.0.9/32", "fdd9:f800::9", "fdd9:f800::9/128"},
         full()},
        {"address as written, not masked: 100.64.0.9/8 lies in 100.64.0.0/10",
         kDefaultNAT,
         {"100.64.0.9/8"},
         NATAddrs{kPeer4, kSelf4, std::nullopt, std::nullopt}},
        {"host bits of the allowed prefix outside", kDefaultNAT, {"100.128.0.9/8"}, std::nullopt},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto got = SelectNAT(c.nat, c.allow);
        // Presence is compared first because the lines below dereference both optionals. A
        // mismatch ends the whole test, so the cases after it do not run.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got)
            continue;
        EXPECT_EQ(got->src4, c.want->src4);
        EXPECT_EQ(got->dst4, c.want->dst4);
        EXPECT_EQ(got->src6, c.want->src6);
        EXPECT_EQ(got->dst6, c.want->dst6);
    }
}

TEST(RewriteNAT, NewAddressesWithChecksumsAsIfComputedAfresh) {
    // Five payload bytes after the 20-byte TCP header give a 25-byte segment, so the last byte has
    // no partner in the 16-bit sum and counts as if followed by a zero.
    Bytes tcpOdd = tcp(kFrom4, kTo4, 4000, 80, 7, 9, 0x18, {1, 2, 3, 4, 5});
    Bytes withOptions = udp(kFrom4, kTo4, 53, 5353, {9, 9});
    // An IPv4 header with one option word: the transport starts after it.
    withOptions.insert(withOptions.begin() + 20, {1, 1, 1, 0});
    // Version 4 with a header length of 6 words, 24 bytes. The UDP checksum therefore sits at 24 +
    // 6 = 30 instead of 26.
    withOptions[0] = 0x46;
    // The total length must count the inserted word too: 24 + 8 + 2 = 34. The header checksum
    // covers this field and the first byte, so sealing comes after both edits.
    StoreBe16(withOptions, 2, static_cast<uint16_t>(withOptions.size()));
    seal(withOptions);
    struct Case {
        const char *name;
        Bytes in;
        bool transportAdjusted; // else the transport bytes stay as they were
    } cases[] = {
        {"IPv4 TCP", tcp(kFrom4, kTo4, 4000, 80, 1, 0, 0x02), true},
        {"IPv4 TCP, odd payload", tcpOdd, true},
        {"IPv4 UDP", udp(kFrom4, kTo4, 53, 5353, {'q', 'u', 'e', 'r', 'y'}), true},
        {"IPv4 UDP after header options", withOptions, true},
        {"IPv4 ICMP: its checksum covers no addresses", echoRequest(kFrom4, kTo4, 1, 1), false},
        {"IPv6 TCP", tcp(kFrom6, kTo6, 4000, 80, 1, 0, 0x02), true},
        {"IPv6 UDP", udp(kFrom6, kTo6, 53, 5353, {1, 2, 3}), true},
        {"ICMPv6: not adjusted", echoRequest(kFrom6, kTo6, 1, 1), false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rewrite works in place, so it gets a copy; c.in stays as the reference for the byte
        // comparison below.
        Bytes p = c.in;
        RewriteNAT(p, full());
        bool v6 = isV6(p);
        // Source and destination start at bytes 12 and 16 in an IPv4 header, and at 8 and 24 in an
        // IPv6 header.
        EXPECT_TRUE(v6 ? at(p, 8, kPeer6) : at(p, 12, kPeer4));
        EXPECT_TRUE(v6 ? at(p, 24, kSelf6) : at(p, 16, kSelf4));
        // An IPv6 header carries no checksum of its own.
        if (!v6) {
            EXPECT_EQ(LoadBe16(p, 10), fullHeaderChecksum(p));
        }
        std::size_t sum = checksumAt(p);
        if (c.transportAdjusted) {
            EXPECT_EQ(LoadBe16(p, sum), fullTransportChecksum(p));
            EXPECT_TRUE(transportChecksumOK(p));
        } else {
            EXPECT_EQ(LoadBe16(p, sum), LoadBe16(c.in, sum));
        }
        // Nothing else changed.
        for (std::size_t i = 0; i < p.size(); ++i) {
            // For IPv4 the range starts at 10 rather than 12 because the header checksum, bytes 10
            // and 11, changes along with the addresses.
            bool addr = v6 ? (i >= 8 && i < 40) : (i >= 10 && i < 20);
            bool field = i == sum || i == sum + 1;
            if (!addr && !(field && c.transportAdjusted)) {
                EXPECT_EQ(p[i], c.in[i]) << "byte " << i;
            }
        }
    }
}

// Random addresses, ports and payloads, so that sums cross every carry and zero case.
TEST(RewriteNAT, IncrementalSumsMatchRecomputationOverRandomPackets) {
    // The fixed seed repeats the same number sequence on each run. The draws inside one call's
    // argument list have no specified order, so another compiler may build different packets from
    // it.
    std::mt19937 rng(1624);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    for (int i = 0; i < 4000; ++i) {
        NATAddrs a;
        V4 s4, d4, ns4, nd4;
        V6 s6, d6, ns6, nd6;
        for (auto *v : {&s4, &d4, &ns4, &nd4})
            for (auto &b : *v)
                b = byte();
        for (auto *v : {&s6, &d6, &ns6, &nd6})
            for (auto &b : *v)
                b = byte();
        a = {ns4, nd4, ns6, nd6};
        // Lengths run from 0 to 39, which covers empty, odd and even payloads.
        Bytes data(rng() % 40);
        for (auto &b : data)
            b = byte();
        auto port = [&] { return static_cast<uint16_t>(rng()); };
        Bytes p;
        // The index rotates through TCP and UDP over IPv4, then both over IPv6, giving 1000
        // packets of each kind.
        switch (i % 4) {
        case 0:
            p = tcp(s4, d4, port(), port(), rng(), rng(), byte(), data);
            break;
        case 1:
            p = udp(s4, d4, port(), port(), data);
            break;
        case 2:
            p = tcp(s6, d6, port(), port(), rng(), rng(), byte(), data);
            break;
        case 3:
            p = udp(s6, d6, port(), port(), data);
            break;
        }
        RewriteNAT(p, a);
        ASSERT_TRUE(headerChecksumOK(p)) << i;
        ASSERT_TRUE(transportChecksumOK(p)) << i;
        if (!isV6(p)) {
            ASSERT_EQ(LoadBe16(p, 10), fullHeaderChecksum(p)) << i;
        }
        // Stricter than the validity checks above: one's complement has two zeros, 0x0000 and
        // 0xffff, and a sum can verify with either. Equality also pins which one is stored, which
        // matters for UDP, where zero means no checksum.
        ASSERT_EQ(LoadBe16(p, checksumAt(p)), fullTransportChecksum(p)) << i;
    }
}

TEST(RewriteNAT, LeavesWhatItMustNotTranslate) {
    auto udp4 = udp(kFrom4, kTo4, 1, 2, {3});
    StoreBe16(udp4, 26, 0); // sent without a checksum
    seal(udp4);
    // The field lies at 20 + 6 = 26, outside what the IPv4 header checksum covers, so clearing it
    // after sealing leaves the header sum valid.
    StoreBe16(udp4, 26, 0);
    Bytes rewritten = udp4;
    RewriteNAT(rewritten, full());
    EXPECT_EQ(LoadBe16(rewritten, 26), 0) << "a datagram without a checksum keeps none";
    EXPECT_TRUE(at(rewritten, 12, kPeer4));

    auto v6 = tcp(kFrom6, kTo6, 1, 2, 3, 4, 0x02);
    Bytes same = v6;
    RewriteNAT(same, NATAddrs{kPeer4, kSelf4, std::nullopt, std::nullopt});
    EXPECT_EQ(same, v6) << "no IPv6 addresses: IPv6 untouched";

    // No bytes at all, a version nibble of 5, and packets one byte short of the smallest IPv4 (20)
    // and IPv6 (40) headers. All must come back unchanged.
    for (Bytes p : {Bytes{}, Bytes{0x50, 0, 0, 0}, Bytes(19, 0x45), Bytes(39, 0x60)}) {
        Bytes q = p;
        RewriteNAT(q, full());
        EXPECT_EQ(q, p);
    }
}

// Lengths that do not fit the packet: the addresses change, the bytes past the packet's
// end (a guard in the same buffer) do not, and the transport is left alone.
TEST(RewriteNAT, StaysInsideThePacket) {
    auto t4 = tcp(kFrom4, kTo4, 1, 2, 3, 4, 0x02);
    auto t6 = udp(kFrom6, kTo6, 1, 2, {3, 4});
    auto frag = tcp(kFrom4, kTo4, 1, 2, 3, 4, 0x02);
    StoreBe16(frag, 6, 0x0001); // fragment offset 8: the payload is not a TCP header
    seal(frag);
    struct Case {
        const char *name;
        Bytes in;
        std::size_t transportAt;
    } cases[] = {
        {"total length past the end",
         [&] {
             auto p = t4;
             // The packet really has 40 bytes. The header is not sealed again after this edit, nor
             // in the two cases that follow.
             StoreBe16(p, 2, 400);
             return p;
         }(),
         36},
        {"header length past the total",
         [&] {
             auto p = t4;
             // 15 words claim a 60-byte header in a 40-byte packet.
             p[0] = 0x4f;
             return p;
         }(),
         36},
        {"header length under 20",
         [&] {
             auto p = t4;
             // 4 words claim 16 bytes, less than the fixed part of an IPv4 header.
             p[0] = 0x44;
             return p;
         }(),
         36},
        {"TCP header cut before its checksum", Bytes(t4.begin(), t4.begin() + 37), 36},
        {"a later fragment", frag, 36},
        {"IPv6 payload length past the end",
         [&] {
             auto p = t6;
             // The real payload is 8 + 2 = 10 bytes, so this claims just one byte too many.
             StoreBe16(p, 4, 11);
             return p;
         }(),
         46},
        {"UDP header cut before its checksum", Bytes(t6.begin(), t6.begin() + 47), 46},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes &in = c.in;
        Bytes buf = in;
        buf.insert(buf.end(), 8, 0xa5);
        // The span ends where the packet does, while the eight guard bytes follow directly in the
        // same allocation, so a write past the end shows up as a changed 0xa5.
        RewriteNAT(std::span(buf).first(in.size()), full());
        EXPECT_EQ(Bytes(buf.end() - 8, buf.end()), Bytes(8, 0xa5));
        bool v6 = isV6(in);
        EXPECT_TRUE(v6 ? at(buf, 8, kPeer6) : at(buf, 12, kPeer4));
        if (!v6) { // the header's sum, checksum included, is what the update preserves
            // Some of these headers were edited without resealing, so their checksum is already
            // stale and a fresh one would not match. An incremental update carries the same error
            // through, leaving the folded sum equal before and after.
            EXPECT_EQ(fold(sum16(std::span(buf).first(20))), fold(sum16(std::span(in).first(20))));
        }
        // The two cut packets hold only the first checksum byte (36 + 2 > 37 and 46 + 2 > 47), so
        // there is no whole field to compare.
        if (c.transportAt + 2 <= in.size()) {
            EXPECT_EQ(LoadBe16(buf, c.transportAt), LoadBe16(in, c.transportAt));
        }
    }
}
