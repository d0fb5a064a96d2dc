#pragma once
// Building and checking IP packets in tests: full (non-incremental) Internet checksums,
// ICMP echo, TCP and UDP over IPv4 and IPv6.
#include "base/bytes.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace oxa::testing::ip {

using Bytes = std::vector<uint8_t>;
using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

constexpr uint8_t kICMP = 1, kTCP = 6, kUDP = 17, kICMPv6 = 58;

inline uint32_t sum16(std::span<const uint8_t> b, uint32_t acc = 0) {
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        acc += uint32_t(b[i]) << 8 | b[i + 1];
    if (b.size() % 2)
        acc += uint32_t(b.back()) << 8;
    return acc;
}
inline uint16_t fold(uint32_t acc) {
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(acc);
}
using base::LoadBe16;
using base::LoadBe32;
using base::StoreBe16;

inline bool isV6(std::span<const uint8_t> p) {
    return (p[0] >> 4) == 6;
}
inline std::size_t headerLen(std::span<const uint8_t> p) {
    return isV6(p) ? 40 : std::size_t(p[0] & 0x0f) * 4;
}
inline uint8_t proto(std::span<const uint8_t> p) {
    return isV6(p) ? p[6] : p[9];
}
inline std::span<const uint8_t> payload(std::span<const uint8_t> p) {
    return p.subspan(headerLen(p));
}

// The one's complement sum of the pseudo-header (RFC 793, RFC 8200 §8.1).
inline uint32_t pseudo(std::span<const uint8_t> p) {
    auto len = static_cast<uint32_t>(p.size() - headerLen(p));
    if (isV6(p))
        return sum16(p.subspan(8, 32)) + (len >> 16) + (len & 0xffff) + proto(p);
    return sum16(p.subspan(12, 8)) + len + proto(p);
}

// Offset of the transport checksum field, 0 for none covered here.
inline std::size_t checksumAt(std::span<const uint8_t> p) {
    switch (proto(p)) {
    case kTCP:
        return headerLen(p) + 16;
    case kUDP:
        return headerLen(p) + 6;
    case kICMP:
        return headerLen(p) + 2;
    case kICMPv6:
        return headerLen(p) + 2;
    }
    return 0;
}

// The checksum a sender computes from scratch over the whole packet as it is now (the
// field itself counted as zero).
inline uint16_t fullTransportChecksum(std::span<const uint8_t> p) {
    Bytes c(p.begin(), p.end());
    StoreBe16(c, checksumAt(c), 0);
    uint32_t acc = sum16(payload(c));
    if (proto(c) != kICMP)
        acc += pseudo(c);
    uint16_t s = static_cast<uint16_t>(~fold(acc));
    return (s == 0 && proto(c) == kUDP) ? 0xffff : s;
}
inline uint16_t fullHeaderChecksum(std::span<const uint8_t> p) {
    Bytes c(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(headerLen(p)));
    StoreBe16(c, 10, 0);
    return static_cast<uint16_t>(~fold(sum16(c)));
}
// True when the stored checksums verify (both encodings of zero accepted).
inline bool headerChecksumOK(std::span<const uint8_t> p) {
    return isV6(p) || fold(sum16(p.subspan(0, headerLen(p)))) == 0xffff;
}
inline bool transportChecksumOK(std::span<const uint8_t> p) {
    uint32_t acc = sum16(payload(p));
    if (proto(p) != kICMP)
        acc += pseudo(p);
    return fold(acc) == 0xffff;
}

// Fills in every checksum of a packet from scratch.
inline void seal(Bytes &p) {
    if (!isV6(p))
        StoreBe16(p, 10, fullHeaderChecksum(p));
    if (checksumAt(p))
        StoreBe16(p, checksumAt(p), fullTransportChecksum(p));
}

// An IP packet around `body`; checksums filled in.
template <class A> Bytes packet(const A &src, const A &dst, uint8_t protocol, const Bytes &body) {
    Bytes p;
    if constexpr (sizeof(A) == 4) {
        p.assign(20, 0);
        p[0] = 0x45;
        StoreBe16(p, 2, static_cast<uint16_t>(20 + body.size()));
        StoreBe16(p, 4, 0x1234);
        p[8] = 64;
        p[9] = protocol;
        std::copy(src.begin(), src.end(), p.begin() + 12);
        std::copy(dst.begin(), dst.end(), p.begin() + 16);
    } else {
        p.assign(40, 0);
        p[0] = 0x60;
        StoreBe16(p, 4, static_cast<uint16_t>(body.size()));
        p[6] = protocol;
        p[7] = 64;
        std::copy(src.begin(), src.end(), p.begin() + 8);
        std::copy(dst.begin(), dst.end(), p.begin() + 24);
    }
    p.insert(p.end(), body.begin(), body.end());
    seal(p);
    return p;
}

template <class A> Bytes echoRequest(const A &src, const A &dst, uint16_t id, uint16_t seq) {
    Bytes b{static_cast<uint8_t>(sizeof(A) == 4 ? 8 : 128), 0, 0, 0, 0, 0, 0, 0, 'o', 'x', 'a'};
    StoreBe16(b, 4, id);
    StoreBe16(b, 6, seq);
    return packet(src, dst, sizeof(A) == 4 ? kICMP : kICMPv6, b);
}

// A TCP segment with no options and no payload unless given.
template <class A>
Bytes tcp(const A &src, const A &dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
          uint8_t flags, const Bytes &data = {}) {
    Bytes b(20, 0);
    StoreBe16(b, 0, sport);
    StoreBe16(b, 2, dport);
    StoreBe16(b, 4, static_cast<uint16_t>(seq >> 16));
    StoreBe16(b, 6, static_cast<uint16_t>(seq));
    StoreBe16(b, 8, static_cast<uint16_t>(ack >> 16));
    StoreBe16(b, 10, static_cast<uint16_t>(ack));
    b[12] = 5 << 4;
    b[13] = flags;
    StoreBe16(b, 14, 65535);
    b.insert(b.end(), data.begin(), data.end());
    return packet(src, dst, kTCP, b);
}

template <class A>
Bytes udp(const A &src, const A &dst, uint16_t sport, uint16_t dport, const Bytes &data) {
    Bytes b(8, 0);
    StoreBe16(b, 0, sport);
    StoreBe16(b, 2, dport);
    StoreBe16(b, 4, static_cast<uint16_t>(8 + data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return packet(src, dst, kUDP, b);
}

} // namespace oxa::testing::ip
