/*
 * Moves 32-byte keys between raw bytes and Base64 and derives public keys with libsodium; ParseKey
 * only decodes and leaves the length rule to NewKey.
 */
#include "pkg/wgtypes/types.h"

#include "base/b64.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace oxa::pkg::wgtypes {

std::string Key::String() const {
    constexpr int v = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length counts a terminating NUL: 32 bytes give 44 characters plus one, and the
    // extra one is dropped below.
    std::string s(sodium_base64_ENCODED_LEN(KeyLen, v), '\0');
    sodium_bin2base64(s.data(), s.size(), data(), size(), v);
    s.pop_back();
    return s;
}

Key Key::PublicKey() const {
    Key pub{};
    // libsodium clamps the scalar as RFC 7748 §5 prescribes.
    if (crypto_scalarmult_curve25519_base(pub.data(), data()) != 0)
        pub.fill(0);
    return pub;
}

base::Result<Key> NewKey(const std::uint8_t *p, std::size_t n) {
    if (n != KeyLen)
        return base::Errorf("wgtypes: incorrect key size: {}", n);
    Key k;
    std::memcpy(k.data(), p, KeyLen);
    return k;
}

base::Result<Key> ParseKey(std::string_view b64) {
    auto bytes = base::DecodeBase64Bytes(b64);
    if (!bytes)
        return base::Wrapf(bytes.err(), "wgtypes: failed to parse base64-encoded key: {}",
                           bytes.err().Text());
    auto k = NewKey(bytes->data(), bytes->size());
    // k holds its own copy by now, so the decoded bytes are wiped whether or not NewKey accepted
    // them.
    sodium_memzero(bytes->data(), bytes->size());
    return k;
}

} // namespace oxa::pkg::wgtypes
