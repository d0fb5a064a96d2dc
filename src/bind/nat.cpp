#include "bind/nat.h"

#include "base/bytes.h"
#include "config/prefix.h"

#include <algorithm>

namespace oxa::bind {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr std::size_t kIPv4Header = 20;
constexpr std::size_t kIPv6Header = 40;
constexpr std::size_t kTCPChecksumAt = 16; // RFC 9293 §3.1
constexpr std::size_t kUDPChecksumAt = 6;  // RFC 768

// RFC 1624 eqn. 3, HC' = ~(~HC + ~m + m'), over every 16-bit word that changed from `from`
// to `to`; never yields the negative zero that a sum of changes could.
uint16_t adjust(uint16_t sum, std::span<const uint8_t> from, std::span<const uint8_t> to) {
    uint32_t acc = static_cast<uint16_t>(~sum);
    for (std::size_t i = 0; i + 1 < from.size(); i += 2)
        acc += static_cast<uint16_t>(~base::LoadBe16(from, i)) + uint32_t{base::LoadBe16(to, i)};
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
}

// Updates the TCP or UDP checksum in `segment` for address changes in the pseudo-header.
template <std::size_t N>
void adjustTransport(std::span<uint8_t> segment, uint8_t proto, bool v4,
                     const std::array<uint8_t, N> &oldSrc, const std::array<uint8_t, N> &newSrc,
                     const std::array<uint8_t, N> &oldDst, const std::array<uint8_t, N> &newDst) {
    std::size_t at;
    if (proto == kProtoTCP)
        at = kTCPChecksumAt;
    else if (proto == kProtoUDP)
        at = kUDPChecksumAt;
    else
        return;
    if (segment.size() < at + 2)
        return;
    uint16_t sum = base::LoadBe16(segment, at);
    if (proto == kProtoUDP && v4 && sum == 0)
        return; // RFC 768: sent without a checksum
    sum = adjust(sum, oldSrc, newSrc);
    sum = adjust(sum, oldDst, newDst);
    if (proto == kProtoUDP && sum == 0)
        sum = 0xffff; // RFC 768: a computed zero is sent as all ones
    base::StoreBe16(segment, at, sum);
}

void rewrite4(std::span<uint8_t> p, const NATAddrs &a) {
    if (p.size() < kIPv4Header || !a.src4 || !a.dst4)
        return;
    std::array<uint8_t, 4> oldSrc, oldDst;
    std::copy_n(p.begin() + 12, 4, oldSrc.begin());
    std::copy_n(p.begin() + 16, 4, oldDst.begin());
    std::copy(a.src4->begin(), a.src4->end(), p.begin() + 12);
    uint16_t sum = adjust(base::LoadBe16(p, 10), oldSrc, *a.src4);
    std::copy(a.dst4->begin(), a.dst4->end(), p.begin() + 16);
    base::StoreBe16(p, 10, adjust(sum, oldDst, *a.dst4));

    std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
    std::size_t total = base::LoadBe16(p, 2);
    if (ihl < kIPv4Header || total < ihl || total > p.size())
        return;
    if ((base::LoadBe16(p, 6) & 0x1fff) != 0)
        return; // a later fragment: its payload holds no transport header
    adjustTransport(p.subspan(ihl, total - ihl), p[9], true, oldSrc, *a.src4, oldDst, *a.dst4);
}

void rewrite6(std::span<uint8_t> p, const NATAddrs &a) {
    if (p.size() < kIPv6Header || !a.src6 || !a.dst6)
        return;
    std::array<uint8_t, 16> oldSrc, oldDst;
    std::copy_n(p.begin() + 8, 16, oldSrc.begin());
    std::copy_n(p.begin() + 24, 16, oldDst.begin());
    std::copy(a.src6->begin(), a.src6->end(), p.begin() + 8);
    std::copy(a.dst6->begin(), a.dst6->end(), p.begin() + 24);

    // Extension headers are not followed: the next header names the transport or nothing
    // this rewrite knows.
    std::size_t len = base::LoadBe16(p, 4);
    if (len > p.size() - kIPv6Header)
        return;
    adjustTransport(p.subspan(kIPv6Header, len), p[6], false, oldSrc, *a.src6, oldDst, *a.dst6);
}

} // namespace

std::optional<NATAddrs> SelectNAT(const std::vector<std::string> &natRoutes,
                                  const std::vector<std::string> &allow) {
    NATAddrs out;
    for (auto &r : natRoutes) {
        auto route = config::ParsePrefix(r);
        if (!route)
            continue;
        for (auto &al : allow) {
            auto a = config::ParsePrefix(al);
            if (!a || !route->Contains(a->addr))
                continue;
            if (a->addr.v4) {
                out.src4.emplace();
                out.dst4.emplace();
                std::copy_n(a->addr.bytes.begin(), 4, out.src4->begin());
                std::copy_n(route->addr.bytes.begin(), 4, out.dst4->begin());
            } else {
                out.src6 = a->addr.bytes;
                out.dst6 = route->addr.bytes;
            }
        }
    }
    if (!out.src4)
        return std::nullopt;
    return out;
}

void RewriteNAT(std::span<uint8_t> packet, const NATAddrs &addrs) {
    if (packet.empty())
        return;
    switch (packet[0] >> 4) {
    case 4:
        rewrite4(packet, addrs);
        break;
    case 6:
        rewrite6(packet, addrs);
        break;
    }
}

} // namespace oxa::bind
