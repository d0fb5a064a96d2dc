#include "crypto/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

namespace oxa::crypto {
namespace {

// Algorithms are fetched once; fetching is a provider lookup far costlier than hashing.
EVP_MD *blake2sMd() {
    static EVP_MD *md = [] {
        EVP_MD *m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
        if (!m)
            std::abort();
        return m;
    }();
    return md;
}

EVP_MAC *fetchMac(const char *name) {
    EVP_MAC *m = EVP_MAC_fetch(nullptr, name, nullptr);
    if (!m)
        std::abort();
    return m;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX *c) const { EVP_MAC_CTX_free(c); }
};

// Failures below mean OpenSSL itself is broken (allocation, missing provider): not
// recoverable input errors, so they end the process rather than yield a wrong digest.
void must(int ok) {
    if (ok != 1)
        std::abort();
}

// Per-thread contexts avoid an allocation per hash on the handshake path.
EVP_MD_CTX *mdCtx() {
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> c(EVP_MD_CTX_new());
    return c.get();
}

EVP_MAC_CTX *hmacCtx() {
    static EVP_MAC *mac = fetchMac("HMAC");
    thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c = [] {
        std::unique_ptr<EVP_MAC_CTX, MacCtxFree> p(EVP_MAC_CTX_new(mac));
        char digest[] = "BLAKE2S-256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        must(EVP_MAC_CTX_set_params(p.get(), params));
        return p;
    }();
    return c.get();
}

EVP_MAC_CTX *blakeMacCtx() {
    static EVP_MAC *mac = fetchMac("BLAKE2SMAC");
    thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(EVP_MAC_CTX_new(mac));
    return c.get();
}

} // namespace

void Hash(std::span<std::uint8_t, kHashSize> out, std::initializer_list<Bytes> parts) {
    EVP_MD_CTX *c = mdCtx();
    must(EVP_DigestInit_ex2(c, blake2sMd(), nullptr));
    for (auto p : parts)
        must(EVP_DigestUpdate(c, p.data(), p.size()));
    unsigned int n = 0;
    must(EVP_DigestFinal_ex(c, out.data(), &n));
}

void Hmac(std::span<std::uint8_t, kHashSize> out, Bytes key, std::initializer_list<Bytes> parts) {
    EVP_MAC_CTX *c = hmacCtx();
    // HMAC copies the key at init, so out may alias key.
    must(EVP_MAC_init(c, key.data(), key.size(), nullptr));
    for (auto p : parts)
        must(EVP_MAC_update(c, p.data(), p.size()));
    std::size_t n = 0;
    must(EVP_MAC_final(c, out.data(), &n, out.size()));
}

void Mac16(std::span<std::uint8_t, kMac16Size> out, Bytes key, Bytes data) {
    EVP_MAC_CTX *c = blakeMacCtx();
    // OpenSSL 3.0 takes the output size as an init parameter ("size"); it must be set
    // before the key so the BLAKE2s parameter block carries digest length 16.
    std::size_t size = kMac16Size;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_end()};
    must(EVP_MAC_init(c, key.data(), key.size(), params));
    must(EVP_MAC_update(c, data.data(), data.size()));
    std::size_t n = 0;
    must(EVP_MAC_final(c, out.data(), &n, out.size()));
    if (n != kMac16Size)
        std::abort();
}

void Kdf1(std::span<std::uint8_t, kHashSize> t1, Bytes key, Bytes input) {
    Secret<kHashSize> t0;
    Hmac(t0.span(), key, {input});
    const std::uint8_t one = 1;
    Hmac(t1, t0.span(), {Bytes(&one, 1)});
}

void Kdf2(std::span<std::uint8_t, kHashSize> t1, std::span<std::uint8_t, kHashSize> t2, Bytes key,
          Bytes input) {
    Secret<kHashSize> t0, a;
    Hmac(t0.span(), key, {input});
    const std::uint8_t one = 1, two = 2;
    Hmac(a.span(), t0.span(), {Bytes(&one, 1)});
    Hmac(t2, t0.span(), {a.span(), Bytes(&two, 1)});
    std::copy(a.bytes().begin(), a.bytes().end(), t1.begin());
}

void Kdf3(std::span<std::uint8_t, kHashSize> t1, std::span<std::uint8_t, kHashSize> t2,
          std::span<std::uint8_t, kHashSize> t3, Bytes key, Bytes input) {
    Secret<kHashSize> t0, a, b;
    Hmac(t0.span(), key, {input});
    const std::uint8_t one = 1, two = 2, three = 3;
    Hmac(a.span(), t0.span(), {Bytes(&one, 1)});
    Hmac(b.span(), t0.span(), {a.span(), Bytes(&two, 1)});
    Hmac(t3, t0.span(), {b.span(), Bytes(&three, 1)});
    std::copy(a.bytes().begin(), a.bytes().end(), t1.begin());
    std::copy(b.bytes().begin(), b.bytes().end(), t2.begin());
}

} // namespace oxa::crypto
