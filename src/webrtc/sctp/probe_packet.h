#pragma once
// The packets of path MTU probing (RFC 8899 §6.2.1): a HEARTBEAT whose Heartbeat Info is
// ours, padded to the probed size with a PAD chunk (RFC 4820), and the HEARTBEAT ACK that
// echoes that info. Built and parsed here, outside usrsctp, which cannot probe a path it
// reaches through AF_CONN.
#include "webrtc/sctp/crc32c.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace oxa::webrtc::sctp {

// HEARTBEAT chunk header, Heartbeat Info parameter header, our info, PAD chunk header: the
// smallest probe.
inline constexpr std::size_t kMinProbeSize = kCommonHeaderSize + 4 + 4 + 16 + 4;

struct ProbeHeader {
    std::uint16_t sourcePort = 0, destinationPort = 0;
    std::uint32_t verificationTag = 0; // the peer's
};

// A probe of exactly `size` bytes (a multiple of 4, at least kMinProbeSize).
std::vector<std::uint8_t> BuildProbe(const ProbeHeader &h, std::uint64_t nonce, std::size_t size);

struct ProbeAck {
    std::uint64_t nonce = 0;
    std::size_t size = 0;        // the probe size the echoed info names
    std::size_t chunkOffset = 0; // where the HEARTBEAT ACK chunk starts in the packet
    std::size_t chunkLength = 0; // including its padding
};

// The HEARTBEAT ACK in a well-formed packet with a valid checksum that echoes one of our
// probes; none for anything else (usrsctp's own heartbeats included).
std::optional<ProbeAck> FindProbeAck(std::span<const std::uint8_t> packet);

// The packet without the chunk at [offset, offset + length), re-sealed; empty when no
// chunk would remain.
std::vector<std::uint8_t> WithoutChunk(std::span<const std::uint8_t> packet, std::size_t offset,
                                       std::size_t length);

} // namespace oxa::webrtc::sctp
