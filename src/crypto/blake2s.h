#pragma once
// BLAKE2s-256 (RFC 7693) and what WireGuard builds on it, all through OpenSSL 3 EVP:
//   Hash      BLAKE2s-256 over the concatenation of the parts.
//   Hmac      HMAC-BLAKE2s-256 (RFC 2104), key of any length.
//   Mac16     keyed BLAKE2s with a 16-byte output (OpenSSL "BLAKE2SMAC", size 16) — a true
//             keyed BLAKE2s of that length, not a truncated hash; key up to 32 bytes.
//   Kdf1/2/3  HKDF (RFC 5869) over HMAC-BLAKE2s as the WireGuard paper defines KDF_n:
//             t0 = HMAC(key, input), t1 = HMAC(t0, 0x1), ti = HMAC(t0, t(i-1) || i).
// Buffers may alias (a KDF's output may be its own key).
#include "crypto/secret.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace oxa::crypto {

constexpr std::size_t kHashSize = 32;
constexpr std::size_t kMac16Size = 16;
using Bytes = std::span<const std::uint8_t>;
using HashValue = std::array<std::uint8_t, kHashSize>;

void Hash(std::span<std::uint8_t, kHashSize> out, std::initializer_list<Bytes> parts);
inline HashValue Hash(std::initializer_list<Bytes> parts) {
    HashValue h;
    Hash(h, parts);
    return h;
}
void Hmac(std::span<std::uint8_t, kHashSize> out, Bytes key, std::initializer_list<Bytes> parts);
void Mac16(std::span<std::uint8_t, kMac16Size> out, Bytes key, Bytes data);

void Kdf1(std::span<std::uint8_t, kHashSize> t1, Bytes key, Bytes input);
void Kdf2(std::span<std::uint8_t, kHashSize> t1, std::span<std::uint8_t, kHashSize> t2, Bytes key,
          Bytes input);
void Kdf3(std::span<std::uint8_t, kHashSize> t1, std::span<std::uint8_t, kHashSize> t2,
          std::span<std::uint8_t, kHashSize> t3, Bytes key, Bytes input);

// Views of text as bytes, for labels and construction strings.
inline Bytes AsBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

} // namespace oxa::crypto
