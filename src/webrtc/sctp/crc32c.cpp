#include "webrtc/sctp/crc32c.h"

#include <boost/crc.hpp>

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace oxa::webrtc::sctp {
namespace {

constexpr std::size_t kChecksumOffset = 8;

// The running register, before the final inversion.
using Update = std::uint32_t (*)(std::uint32_t, const std::uint8_t *, std::size_t);

std::uint32_t updateTable(std::uint32_t crc, const std::uint8_t *p, std::size_t n) {
    // Boost's register is the un-inverted state when both init and xor-out are zero.
    boost::crc_optimal<32, 0x1EDC6F41, 0, 0, true, true> c(crc);
    c.process_bytes(p, n);
    return c.checksum();
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t
updateHardware(std::uint32_t crc, const std::uint8_t *p, std::size_t n) {
    std::uint64_t c = crc;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
    }
    auto c32 = std::uint32_t(c);
    for (; n > 0; ++p, --n)
        c32 = _mm_crc32_u8(c32, *p);
    return c32;
}
#endif

Update pick() {
#if defined(__x86_64__)
    // This runs among the static initialisers, which may come before the compiler's own
    // CPU detection has run.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.2"))
        return updateHardware;
#endif
    return updateTable;
}

const Update update = pick();

std::uint32_t packetCrc(std::span<const std::uint8_t> packet) {
    const std::uint8_t zero[4] = {};
    std::uint32_t c = update(0xFFFFFFFF, packet.data(), kChecksumOffset);
    c = update(c, zero, 4);
    c = update(c, packet.data() + kCommonHeaderSize, packet.size() - kCommonHeaderSize);
    return ~c;
}

} // namespace

std::uint32_t Crc32c(std::span<const std::uint8_t> bytes) {
    return ~update(0xFFFFFFFF, bytes.data(), bytes.size());
}

std::uint32_t detail::Crc32cPortable(std::span<const std::uint8_t> bytes) {
    return ~updateTable(0xFFFFFFFF, bytes.data(), bytes.size());
}

void SealPacket(std::span<std::uint8_t> packet) {
    if (packet.size() < kCommonHeaderSize)
        return;
    // RFC 4960 Appendix B: the reflected CRC goes on the wire least significant byte first.
    auto c = packetCrc(packet);
    for (int i = 0; i < 4; ++i)
        packet[kChecksumOffset + i] = std::uint8_t(c >> (8 * i));
}

bool ChecksumValid(std::span<const std::uint8_t> packet) {
    if (packet.size() < kCommonHeaderSize)
        return false;
    auto c = packetCrc(packet);
    for (int i = 0; i < 4; ++i)
        if (packet[kChecksumOffset + i] != std::uint8_t(c >> (8 * i)))
            return false;
    return true;
}

} // namespace oxa::webrtc::sctp
