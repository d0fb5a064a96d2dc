/*
 * Converts keys between bytes, hex and Base64, using the text length to tell the forms apart. Both
 * decoders return whatever was read before the first error, so callers that need a full key must
 * check the size themselves.
 */
#include "config/keytext.h"

#include "base/hex.h"

#include <sodium.h>

namespace oxa::config {

namespace {
constexpr std::size_t kHexKeyLen = 64;
constexpr std::size_t kBase64Group = 4; // four characters carry three bytes
} // namespace

std::vector<std::uint8_t> decodeHexPrefix(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    // Digits are taken in pairs, so an odd last one is ignored: "abc" gives the single byte 0xAB.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = base::HexDigit(text[i]), lo = base::HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            break;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string encodeHex(const std::uint8_t *p, std::size_t n) {
    // libsodium also writes a terminating zero, which needs the extra character and is removed
    // afterwards.
    std::string s(n * 2 + 1, '\0');
    sodium_bin2hex(s.data(), s.size(), p, n);
    s.pop_back();
    return s;
}

std::string encodeBase64(const std::uint8_t *p, std::size_t n) {
    constexpr int v = sodium_base64_VARIANT_ORIGINAL;
    // This length already counts the terminator: 32 bytes need 45, leaving 44 characters after
    // pop_back.
    std::string s(sodium_base64_ENCODED_LEN(n, v), '\0');
    sodium_bin2base64(s.data(), s.size(), p, n, v);
    s.pop_back();
    return s;
}

std::vector<std::uint8_t> decodeBase64(std::string_view text) {
    // A 32-byte key is 44 characters in Base64, so it cannot be mistaken for hex here.
    if (text.size() == kHexKeyLen)
        return decodeHexPrefix(text);
    std::vector<std::uint8_t> out;
    // Group by group, so that a bad group keeps what came before it.
    for (std::size_t i = 0; i + kBase64Group <= text.size(); i += kBase64Group) {
        std::uint8_t buf[3];
        std::size_t n = 0;
        if (sodium_base642bin(buf, sizeof buf, text.data() + i, kBase64Group, nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) != 0)
            break;
        out.insert(out.end(), buf, buf + n);
        if (n < 3)
            break; // padding ends the text
    }
    return out;
}

std::string Base64ToHex(std::string_view text) {
    if (text.size() == kHexKeyLen)
        return std::string(text);
    auto b = decodeBase64(text);
    return encodeHex(b.data(), b.size());
}

std::string HexToBase64(std::string_view text) {
    auto b = decodeHexPrefix(text);
    // This keeps a missing preshared key empty when ParseEndpoint passes an empty path.
    if (b.empty())
        return {};
    return encodeBase64(b.data(), b.size());
}

} // namespace oxa::config
