/*
 * Generates Curve25519 keys and derives shared secrets with libsodium's scalar multiplication.
 */
#include "crypto/x25519.h"

#include "crypto/random.h"
#include "crypto/sodium_init.h"

#include <sodium.h>

namespace oxa::crypto {

void ClampPrivateKey(PrivateKey &k) {
    // Clears the low three bits, making the scalar a multiple of 8; the next line clears bit 255
    // and sets bit 254, so a last byte of 0xff becomes 0x7f.
    k.data()[0] &= 248;
    k.data()[31] = (k.data()[31] & 127) | 64;
}

PrivateKey GeneratePrivateKey() {
    PrivateKey k;
    RandomBytes(k.span());
    ClampPrivateKey(k);
    return k;
}

PublicKey PublicKeyOf(const PrivateKey &priv) {
    EnsureSodium();
    PublicKey pub{};
    crypto_scalarmult_base(pub.data(), priv.data());
    return pub;
}

bool X25519(Secret<kKeySize> &out, const PrivateKey &priv, const PublicKey &pub) {
    EnsureSodium();
    if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) {
        out.Clear();
        return false;
    }
    return true;
}

} // namespace oxa::crypto
