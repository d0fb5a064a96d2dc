#pragma once
// CRC32c (Castagnoli), the checksum of every SCTP packet (RFC 4960 Appendix B). usrsctp's
// own is a plain table loop, the largest single cost of a packet; ours uses the CPU's
// CRC32 instruction where it has one (SSE4.2) and the table form otherwise.
#include <cstddef>
#include <cstdint>
#include <span>

namespace oxa::webrtc::sctp {

// RFC 4960 §3.1: ports and verification tag, then the checksum.
inline constexpr std::size_t kCommonHeaderSize = 12;

// CRC32c over the bytes given.
std::uint32_t Crc32c(std::span<const std::uint8_t> bytes);
// Writes the checksum of a whole packet into its common header (zeroed while computed).
void SealPacket(std::span<std::uint8_t> packet);
// True when the packet's checksum is right.
bool ChecksumValid(std::span<const std::uint8_t> packet);

namespace detail {
// The table form alone, which CPUs without the instruction use.
std::uint32_t Crc32cPortable(std::span<const std::uint8_t> bytes);
} // namespace detail

} // namespace oxa::webrtc::sctp
