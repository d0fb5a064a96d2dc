#pragma once
// Curve25519 Diffie-Hellman (RFC 7748), as WireGuard keys use it.
//
//   auto priv = GeneratePrivateKey();          // clamped random scalar
//   PublicKey pub = PublicKeyOf(priv);         // X25519 with the base point 9
//   Secret<32> shared;
//   if (!X25519(shared, priv, peerPub)) ...    // all-zero result: low-order point, reject
#include "crypto/secret.h"

#include <array>
#include <cstdint>

namespace oxa::crypto {

constexpr std::size_t kKeySize = 32;
using PublicKey = std::array<std::uint8_t, kKeySize>;
using PrivateKey = Secret<kKeySize>;

// A random private key, clamped as RFC 7748 §5 describes.
PrivateKey GeneratePrivateKey();
// Clamps an arbitrary 32-byte scalar in place (what WireGuard does to configured keys).
void ClampPrivateKey(PrivateKey &k);
PublicKey PublicKeyOf(const PrivateKey &priv);
// out = X25519(priv, pub). False (and out zeroed) when the result is all zeros, which a
// peer can force with a low-order point.
[[nodiscard]] bool X25519(Secret<kKeySize> &out, const PrivateKey &priv, const PublicKey &pub);

} // namespace oxa::crypto
