/*
 * Provides random numbers and memory wiping through libsodium, with each random function
 * initialising the library first.
 */
#include "crypto/random.h"

#include "crypto/secret.h"
#include "crypto/sodium_init.h"

#include <sodium.h>

namespace oxa::crypto {

void Wipe(void *p, std::size_t n) {
    sodium_memzero(p, n);
}

void EnsureSodium() {
    // sodium_init returns 1 if the library was already set up, so only negative values count as
    // failure.
    static const int rc = sodium_init();
    if (rc < 0)
        std::abort(); // no usable entropy source: nothing here can run safely
}

void RandomBytes(std::span<std::uint8_t> out) {
    EnsureSodium();
    randombytes_buf(out.data(), out.size());
}

std::uint32_t RandomU32() {
    EnsureSodium();
    return randombytes_random();
}

std::uint32_t RandomUniform(std::uint32_t bound) {
    EnsureSodium();
    return randombytes_uniform(bound);
}

} // namespace oxa::crypto
