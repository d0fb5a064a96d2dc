#pragma once
// The framing check a datagram passes before OpenSSL sees it. RFC 6347 §4.1.2.7 asks that
// invalid records be discarded silently, but OpenSSL fails the handshake on a malformed
// handshake message, so a datagram goes through only if every record in it is well framed
// and every plaintext handshake fragment fits its message.
#include <cstddef>
#include <cstdint>
#include <span>

namespace oxa::webrtc::dtls {

// RFC 6347 §4.1: content type, version, epoch, sequence number, length.
inline constexpr std::size_t kRecordHeader = 13;
// RFC 6347 §4.2.2: type, length, message sequence, fragment offset, fragment length.
inline constexpr std::size_t kHandshakeHeader = 12;
// RFC 7983: the first byte of a DTLS record on a multiplexed port is 20..63.
inline constexpr std::uint8_t kFirstDtlsByte = 20, kLastDtlsByte = 63;

// True for one or more whole records, back to back, that fill the datagram exactly.
bool WellFramed(std::span<const std::uint8_t> datagram);

} // namespace oxa::webrtc::dtls
