// The NAT rewrite on arbitrary bytes: it must stay inside the packet (the input is copied
// into a buffer of exactly its size, so ASan sees any stray access), and a well-formed
// TCP or UDP packet whose checksums verified before must still verify after.
#include "base/bytes.h"
#include "bind/nat.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

uint32_t sum16(const uint8_t *b, std::size_t n, uint32_t acc = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2)
        acc += uint32_t(b[i]) << 8 | b[i + 1];
    if (n % 2)
        acc += uint32_t(b[n - 1]) << 8;
    return acc;
}
uint16_t fold(uint32_t acc) {
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(acc);
}

// Whether the packet is a complete TCP or UDP packet (no fragments, no extension headers)
// whose header and transport checksums verify; a zero IPv4 UDP checksum counts as none.
bool verifies(const std::vector<uint8_t> &p) {
    if (p.empty())
        return false;
    int version = p[0] >> 4;
    std::size_t hl, total;
    uint8_t proto;
    uint32_t acc;
    if (version == 4) {
        if (p.size() < 20)
            return false;
        hl = std::size_t(p[0] & 0x0f) * 4;
        total = oxa::base::LoadBe16(p, 2);
        if (hl < 20 || total < hl || total != p.size() || (p[6] & 0x3f) || p[7])
            return false;
        if (fold(sum16(p.data(), hl)) != 0xffff)
            return false;
        proto = p[9];
        acc = sum16(p.data() + 12, 8) + uint32_t(total - hl) + proto;
    } else if (version == 6) {
        if (p.size() < 40)
            return false;
        hl = 40;
        total = 40 + std::size_t(oxa::base::LoadBe16(p, 4));
        if (total != p.size())
            return false;
        proto = p[6];
        acc = sum16(p.data() + 8, 32) + uint32_t(total - hl) + proto;
    } else {
        return false;
    }
    std::size_t len = total - hl;
    if ((proto != 6 || len < 20) && (proto != 17 || len < 8))
        return false;
    if (proto == 17 && version == 4 && p[hl + 6] == 0 && p[hl + 7] == 0)
        return true;
    return fold(sum16(p.data() + hl, len, acc)) == 0xffff;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    oxa::bind::NATAddrs addrs;
    uint8_t sel = data[0];
    if (sel & 1) {
        addrs.src4 = {{100, 64, 0, 9}};
        addrs.dst4 = {{100, 64, 0, 1}};
    }
    if (sel & 2) {
        addrs.src6 = {{0xfd, 0xd9, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, sel, 9}};
        addrs.dst6 = {{0xfd, 0xd9, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    }
    std::vector<uint8_t> packet(data + 1, data + size);
    bool before = verifies(packet);
    oxa::bind::RewriteNAT(packet, addrs);
    bool translated = !packet.empty() && (((packet[0] >> 4) == 4 && (sel & 1)) ||
                                          ((packet[0] >> 4) == 6 && (sel & 2)));
    if (before && translated && !verifies(packet))
        std::abort();
    return 0;
}
