/*
 * Converts bytes to hexadecimal text and back. Both encoders share one loop and both decoders one
 * template, which stops at the first bad character and returns an error instead of partial output.
 */
#include "base/hex.h"

namespace oxa::base {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
namespace {

Error invalidByte(unsigned char c) {
    // The byte as a code point, followed by the character itself when it is printable.
    bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
    if (!printable)
        return Errorf("encoding/hex: invalid byte: U+{:04X}", c);
    std::string ch;
    if (c < 0x80) {
        ch = char(c);
    } else {
        // Two-byte UTF-8 for U+0080 to U+00FF: 0xe9 gives 0xc0 | 3 = 0xc3, then 0x80 | 0x29 =
        // 0xa9.
        ch += char(0xc0 | c >> 6);
        ch += char(0x80 | (c & 0x3f));
    }
    return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", c, ch);
}

template <class Out> Result<Out> decode(std::string_view s) {
    Out out;
    out.reserve(s.size() / 2);
    std::size_t i = 0;
    // Written as i + 1 < size, since size() - 1 would wrap round on empty input.
    for (; i + 1 < s.size(); i += 2) {
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0)
            return invalidByte(static_cast<unsigned char>(s[i]));
        if (lo < 0)
            return invalidByte(static_cast<unsigned char>(s[i + 1]));
        // "4f" gives 4 << 4 | 15 = 79.
        out.push_back(static_cast<typename Out::value_type>(hi << 4 | lo));
    }
    if (i < s.size()) {
        // A bad last character is reported ahead of the odd length: "61g" complains about 'g',
        // "616" about its length.
        if (HexDigit(s[i]) < 0)
            return invalidByte(static_cast<unsigned char>(s[i]));
        return Errorf("encoding/hex: odd length hex string");
    }
    return out;
}

std::string encode(const std::uint8_t *p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(n * 2, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // High digit first: 0x4f becomes '4', then 'f'.
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 15];
    }
    return out;
}

} // namespace

std::string EncodeHex(std::span<const std::uint8_t> d) {
    return encode(d.data(), d.size());
}
std::string EncodeHex(std::string_view d) {
    return encode(reinterpret_cast<const std::uint8_t *>(d.data()), d.size());
}
Result<std::string> DecodeHex(std::string_view t) {
    return decode<std::string>(t);
}
Result<std::vector<std::uint8_t>> DecodeHexBytes(std::string_view t) {
    return decode<std::vector<std::uint8_t>>(t);
}

} // namespace oxa::base
