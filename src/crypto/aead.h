#pragma once
// Authenticated encryption as WireGuard uses it.
//
// ChaChaPoly: ChaCha20-Poly1305 (RFC 8439) through OpenSSL 3, the data path's cipher. The
// nonce is 4 zero bytes and the 64-bit little-endian counter. One object per worker
// thread (not thread-safe); the cipher is fetched once per process and each direction's
// context keeps its key, so a packet under the same key as the previous one only sets
// the nonce. Out-of-place or in-place (out == in) both work.
//
//   ChaChaPoly aead;
//   aead.Seal(key, counter, plain, ad, out);          // out: plain.size() + kTagSize bytes
//   if (!aead.Open(key, counter, sealed, ad, out))    // out: sealed.size() - kTagSize bytes
//       drop();
//
// XSeal/XOpen: XChaCha20-Poly1305 (libsodium, 24-byte nonce), used for cookie replies.
#include "crypto/secret.h"

#include <cstdint>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace oxa::crypto {

constexpr std::size_t kAeadKeySize = 32;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kXNonceSize = 24;
using AeadKey = Secret<kAeadKeySize>;

class ChaChaPoly {
  public:
    ChaChaPoly();
    ~ChaChaPoly();
    ChaChaPoly(const ChaChaPoly &) = delete;
    ChaChaPoly &operator=(const ChaChaPoly &) = delete;

    void Seal(const AeadKey &key, std::uint64_t counter, std::span<const std::uint8_t> plain,
              std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);
    [[nodiscard]] bool Open(const AeadKey &key, std::uint64_t counter,
                            std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad,
                            std::span<std::uint8_t> out);

  private:
    struct Dir {
        EVP_CIPHER_CTX *ctx = nullptr;
        AeadKey key; // the key ctx holds
        bool keyed = false;
    };
    void prepare(Dir &d, const AeadKey &key, std::uint64_t counter, int enc);
    Dir seal_, open_;
};

// A ChaChaPoly owned by the calling thread, for the handshake's few operations.
ChaChaPoly &ThreadChaChaPoly();

void XSeal(std::span<const std::uint8_t, kAeadKeySize> key,
           std::span<const std::uint8_t, kXNonceSize> nonce, std::span<const std::uint8_t> plain,
           std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);
[[nodiscard]] bool XOpen(std::span<const std::uint8_t, kAeadKeySize> key,
                         std::span<const std::uint8_t, kXNonceSize> nonce,
                         std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad,
                         std::span<std::uint8_t> out);

} // namespace oxa::crypto
