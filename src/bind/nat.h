#pragma once
// Address translation for peers whose address plans overlap ours: which addresses a peer's
// inbound packets get, and the in-place rewrite of one packet. No I/O; the NAT endpoint
// applies it to every decrypted inbound packet of its peer.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oxa::bind {

// The replacement addresses, fixed when an endpoint is made: the peer's address in our
// plan as source, our own address in that plan as destination.
struct NATAddrs {
    std::optional<std::array<uint8_t, 4>> src4, dst4;
    std::optional<std::array<uint8_t, 16>> src6, dst6;
};

// For each NAT prefix and each of the peer's allowed prefixes, in order, where the NAT
// prefix holds the allowed address as written: the allowed address becomes the source and
// the NAT prefix's address (host bits kept) the destination of its family; the last match
// wins and unparsable entries are skipped. None when no IPv4 pair matched: without one the
// peer is not translated at all.
std::optional<NATAddrs> SelectNAT(const std::vector<std::string> &natRoutes,
                                  const std::vector<std::string> &allow);

// Rewrites the packet's source and destination with the addresses of its version and keeps
// its IPv4 header, TCP and UDP checksums valid by incremental updates (RFC 1624). Touches
// only bytes inside the packet: when the stated lengths do not fit it, or the transport
// header is too short for its checksum, only the addresses change. An IPv4 UDP datagram
// without a checksum (zero) keeps none; later fragments, which carry no transport header,
// keep their payload.
void RewriteNAT(std::span<uint8_t> packet, const NATAddrs &addrs);

} // namespace oxa::bind
