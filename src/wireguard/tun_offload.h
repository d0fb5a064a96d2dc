#pragma once
// The kernel TUN's offloads (virtio-net header in front of every packet): the kernel may
// hand over one TCP super-packet to be cut into MTU-sized segments, and packets whose
// transport checksum is left to us. Pure functions over buffers, so they can be tested
// without a TUN.
#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace oxa::wireguard {

// struct virtio_net_hdr without the kernel header: flags, gso_type, hdr_len, gso_size,
// csum_start, csum_offset (little-endian on x86).
constexpr std::size_t kVirtioNetHdrLen = 10;

struct VirtioNetHdr {
    uint8_t flags = 0;
    uint8_t gsoType = 0;
    uint16_t hdrLen = 0;
    uint16_t gsoSize = 0;
    uint16_t csumStart = 0;
    uint16_t csumOffset = 0;

    static VirtioNetHdr Decode(std::span<const uint8_t, kVirtioNetHdrLen> b);
};

constexpr uint8_t kVirtioNeedsCsum = 1; // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr uint8_t kVirtioGsoNone = 0;   // VIRTIO_NET_HDR_GSO_NONE
constexpr uint8_t kVirtioGsoTCPv4 = 1;  // VIRTIO_NET_HDR_GSO_TCPV4
constexpr uint8_t kVirtioGsoTCPv6 = 4;  // VIRTIO_NET_HDR_GSO_TCPV6
constexpr uint8_t kVirtioGsoECN = 0x80; // VIRTIO_NET_HDR_GSO_ECN

// The ones'-complement sum of `b` added to `initial` (RFC 1071), not yet folded.
uint64_t ChecksumAdd(std::span<const uint8_t> b, uint64_t initial = 0);
// Folds a sum to 16 bits and complements it.
uint16_t ChecksumFinish(uint64_t sum);

// Turns the packet read from the TUN (after its virtio header `h`) into plain IP packets
// written at out[i][offset...], their lengths in sizes[i]. Returns how many; an error when
// they would be more than out.size() or the packet is malformed.
base::Result<int> SplitOffloaded(const VirtioNetHdr &h, std::span<uint8_t> pkt,
                                 std::span<std::span<uint8_t>> out, std::span<std::size_t> sizes,
                                 std::size_t offset);

} // namespace oxa::wireguard
