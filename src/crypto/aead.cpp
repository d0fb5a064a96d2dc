/*
 * Seals and opens messages with two authenticated ciphers, one held in reusable OpenSSL contexts,
 * the other called statelessly through libsodium. ChaChaPoly's Seal and Open both start in
 * prepare, then feed associated data, then text, and finish with the tag, which sits directly
 * behind the ciphertext. An output buffer that is too small or an OpenSSL fault ends the process,
 * while a message that does not authenticate only yields false.
 */
#include "crypto/aead.h"

#include "crypto/sodium_init.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace oxa::crypto {
namespace {

// The static initialiser runs once even when several threads arrive together; the cipher is then
// shared and kept until the process ends.
EVP_CIPHER *chachaCipher() {
    static EVP_CIPHER *c = [] {
        EVP_CIPHER *p = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        if (!p)
            std::abort();
        return p;
    }();
    return c;
}

// OpenSSL failing here is an allocation or provider fault, not bad input.
void must(int ok) {
    if (ok != 1)
        std::abort();
}

void nonceFor(std::uint64_t counter, std::uint8_t nonce[12]) {
    std::memset(nonce, 0, 4);
    // Shifting makes the byte order independent of the host: counter 0x0102 gives nonce[4] = 0x02,
    // nonce[5] = 0x01 and zeros after that.
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

} // namespace

ChaChaPoly::ChaChaPoly() {
    seal_.ctx = EVP_CIPHER_CTX_new();
    open_.ctx = EVP_CIPHER_CTX_new();
    if (!seal_.ctx || !open_.ctx)
        std::abort();
    // Binds the cipher and direction without a key, so prepare can pass a null cipher and keep
    // this one.
    must(EVP_CipherInit_ex2(seal_.ctx, chachaCipher(), nullptr, nullptr, 1, nullptr));
    must(EVP_CipherInit_ex2(open_.ctx, chachaCipher(), nullptr, nullptr, 0, nullptr));
}

ChaChaPoly::~ChaChaPoly() {
    EVP_CIPHER_CTX_free(seal_.ctx);
    EVP_CIPHER_CTX_free(open_.ctx);
}

void ChaChaPoly::prepare(Dir &d, const AeadKey &key, std::uint64_t counter, int enc) {
    std::uint8_t nonce[12];
    nonceFor(counter, nonce);
    // keyed covers the first call, when d.key holds just its default and ctx has no key yet;
    // comparing keys alone could mistake one for the other.
    if (d.keyed && d.key == key) {
        must(EVP_CipherInit_ex2(d.ctx, nullptr, nullptr, nonce, enc, nullptr));
    } else {
        // d.key is updated after the context took the key, so the two stay in step for the next
        // comparison.
        must(EVP_CipherInit_ex2(d.ctx, nullptr, key.data(), nonce, enc, nullptr));
        d.key = key;
        d.keyed = true;
    }
}

void ChaChaPoly::Seal(const AeadKey &key, std::uint64_t counter,
                      std::span<const std::uint8_t> plain, std::span<const std::uint8_t> ad,
                      std::span<std::uint8_t> out) {
    if (out.size() < plain.size() + kTagSize)
        std::abort();
    prepare(seal_, key, counter, 1);
    int n = 0;
    // A null output pointer marks the input as associated data, which has to go in before any
    // text.
    if (!ad.empty())
        must(EVP_CipherUpdate(seal_.ctx, nullptr, &n, ad.data(), int(ad.size())));
    if (!plain.empty())
        must(EVP_CipherUpdate(seal_.ctx, out.data(), &n, plain.data(), int(plain.size())));
    // Final writes no further text for this cipher but completes the tag, so the tag can be
    // fetched only afterwards.
    must(EVP_CipherFinal_ex(seal_.ctx, out.data() + plain.size(), &n));
    must(EVP_CIPHER_CTX_ctrl(seal_.ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagSize),
                             out.data() + plain.size()));
}

bool ChaChaPoly::Open(const AeadKey &key, std::uint64_t counter,
                      std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad,
                      std::span<std::uint8_t> out) {
    // Keeps the subtraction below from wrapping. Exactly 16 bytes is a valid message with empty
    // plaintext, giving len 0.
    if (sealed.size() < kTagSize)
        return false;
    const std::size_t len = sealed.size() - kTagSize;
    if (out.size() < len)
        std::abort();
    prepare(open_, key, counter, 0);
    // The tag is copied first: with in-place decryption out overlaps it only from len on,
    // but keep it independent of the output buffer anyway.
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, sealed.data() + len, kTagSize);
    // The expected tag must be in the context before Final, which does the comparison.
    must(EVP_CIPHER_CTX_ctrl(open_.ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag));
    int n = 0;
    if (!ad.empty())
        must(EVP_CipherUpdate(open_.ctx, nullptr, &n, ad.data(), int(ad.size())));
    if (len)
        must(EVP_CipherUpdate(open_.ctx, out.data(), &n, sealed.data(), int(len)));
    // Not wrapped in must: failure here is the normal outcome for a forged or damaged message.
    if (EVP_CipherFinal_ex(open_.ctx, out.data() + len, &n) != 1) {
        // Never hand out plaintext that did not authenticate.
        sodium_memzero(out.data(), len);
        return false;
    }
    return true;
}

// Built on a thread's first call and freed when that thread ends, so the reference must not be
// handed to another thread.
ChaChaPoly &ThreadChaChaPoly() {
    thread_local ChaChaPoly p;
    return p;
}

void XSeal(std::span<const std::uint8_t, kAeadKeySize> key,
           std::span<const std::uint8_t, kXNonceSize> nonce, std::span<const std::uint8_t> plain,
           std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
    EnsureSodium();
    if (out.size() < plain.size() + kTagSize)
        std::abort();
    unsigned long long n = 0;
    // Combined mode: the tag is written after the ciphertext, hence the kTagSize extra bytes
    // demanded above. The null argument is a secret nonce this construction does not use.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, plain.data(), plain.size(),
                                               ad.data(), ad.size(), nullptr, nonce.data(),
                                               key.data());
}

bool XOpen(std::span<const std::uint8_t, kAeadKeySize> key,
           std::span<const std::uint8_t, kXNonceSize> nonce, std::span<const std::uint8_t> sealed,
           std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
    EnsureSodium();
    if (sealed.size() < kTagSize)
        return false;
    if (out.size() < sealed.size() - kTagSize)
        std::abort();
    unsigned long long n = 0;
    // libsodium returns 0 for an authentic message and -1 otherwise.
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, sealed.data(),
                                                      sealed.size(), ad.data(), ad.size(),
                                                      nonce.data(), key.data()) == 0;
}

} // namespace oxa::crypto
