#include "pkg/wgtypes/types.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace oxa::pkg::wgtypes {

std::string Key::String() const {
    constexpr int v = sodium_base64_VARIANT_ORIGINAL;
    std::string s(sodium_base64_ENCODED_LEN(KeyLen, v), '\0');
    sodium_bin2base64(s.data(), s.size(), data(), size(), v);
    s.pop_back();
    return s;
}

Key Key::PublicKey() const {
    Key pub{};
    // libsodium clamps the scalar as RFC 7748 §5 prescribes.
    if (crypto_scalarmult_curve25519_base(pub.data(), data()) != 0) pub.fill(0);
    return pub;
}

base::Result<Key> NewKey(const std::uint8_t *p, std::size_t n) {
    if (n != KeyLen) return base::Errorf("wgtypes: incorrect key size: {}", n);
    Key k;
    std::memcpy(k.data(), p, KeyLen);
    return k;
}

base::Result<Key> ParseKey(std::string_view b64) {
    std::vector<std::uint8_t> buf(b64.size() / 4 * 3 + 3);
    std::size_t n = 0;
    const char *end = nullptr;
    int rc = sodium_base642bin(buf.data(), buf.size(), b64.data(), b64.size(), nullptr, &n, &end,
                               sodium_base64_VARIANT_ORIGINAL);
    if (rc != 0 || end != b64.data() + b64.size()) {
        std::size_t at = end ? static_cast<std::size_t>(end - b64.data()) : 0;
        return base::Errorf("wgtypes: failed to parse base64-encoded key: "
                            "illegal base64 data at input byte {}",
                            at);
    }
    auto k = NewKey(buf.data(), n);
    sodium_memzero(buf.data(), buf.size());
    return k;
}

} // namespace oxa::pkg::wgtypes
