/*
 * Converts bytes to base64 text and back through one encoder and one decoder, both driven by an
 * Alphabet that holds the symbols, the reverse lookup table and whether padding applies. The
 * public functions only choose the alphabet and the output container. Encoding has no error
 * result; decoding stops at the first fault and returns an error with an offset, never a partial
 * result. Both alphabets are constants, so calls share no mutable state.
 */
#include "base/b64.h"

#include <array>

namespace oxa::base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Alphabet {
    const char *symbols;
    bool pad;
    // Maps a byte to its 6-bit value, or 0xff if it is no symbol; '=' also maps to 0xff, which is
    // how decode comes to its padding branch.
    std::array<std::uint8_t, 256> values{};

    constexpr Alphabet(const char *s, bool p) : symbols(s), pad(p) {
        values.fill(0xff);
        for (int i = 0; i < 64; ++i)
            values[static_cast<unsigned char>(s[i])] = std::uint8_t(i);
    }
};

constexpr Alphabet kStdAlphabet(kStd, true);
constexpr Alphabet kURLAlphabet(kURL, false);

std::string encode(const Alphabet &a, const std::uint8_t *p, std::size_t n) {
    std::string out;
    // Exact with padding; without it up to two characters too many, as for n = 4: 8 reserved, 6
    // written.
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8 | p[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += a.symbols[(v >> s) & 63];
    }
    // One or two bytes are left. A lone 0x4D gives v = 0x4D0000, symbols 19 and 16, so "TQ", plus
    // "==" when padded.
    if (std::size_t rest = n - i) {
        std::uint32_t v =
            std::uint32_t(p[i]) << 16 | (rest == 2 ? std::uint32_t(p[i + 1]) << 8 : 0);
        out += a.symbols[v >> 18 & 63];
        out += a.symbols[v >> 12 & 63];
        if (rest == 2)
            out += a.symbols[v >> 6 & 63];
        if (a.pad)
            out.append(rest == 2 ? 1 : 2, '=');
    }
    return out;
}

Error corrupt(std::size_t at) {
    return Errorf("illegal base64 data at input byte {}", at);
}

// Decodes quantum by quantum (four symbols, or fewer at the end), reporting the offset
// of the first byte that cannot be part of a valid text.
template <class Out> Error decode(const Alphabet &a, std::string_view src, Out &out) {
    // Enough for an unpadded tail: 7 symbols reserve 1 * 3 + 2 = 5 bytes, just what they decode
    // to.
    out.reserve(src.size() / 4 * 3 + 2);
    std::size_t si = 0;
    while (si < src.size()) {
        std::uint8_t q[4] = {0, 0, 0, 0};
        int len = 4; // symbols carrying data in this quantum
        for (int j = 0; j < 4; ++j) {
            if (si == src.size()) {
                // A lone symbol carries six bits, less than a byte, and padded text must fill its
                // quantum; the offset is the quantum's start. j is not 0 here, as the outer loop
                // has just tested si.
                if (j == 1 || a.pad)
                    return corrupt(si - j);
                len = j;
                break;
            }
            unsigned char in = static_cast<unsigned char>(src[si++]);
            if (a.values[in] != 0xff) {
                q[j] = a.values[in];
                continue;
            }
            // Padding needs two symbols before it, the least that yields a byte.
            if (!a.pad || in != '=' || j < 2)
                return corrupt(si - 1);
            if (j == 2) { // "==" expected; the first '=' is consumed
                if (si == src.size())
                    return corrupt(src.size());
                if (src[si] != '=')
                    return corrupt(si - 1);
                ++si;
            }
            if (si < src.size())
                return corrupt(si); // data after the padding
            len = j;
            break;
        }
        std::uint32_t v =
            std::uint32_t(q[0]) << 18 | std::uint32_t(q[1]) << 12 | std::uint32_t(q[2]) << 6 | q[3];
        // Unused low bits must be zero (RFC 4648 §3.5): one text per byte string.
        if (len == 3 && (v & 0xff) != 0)
            return corrupt(si - 1);
        // "TR==" gives v = 0x4D1000 and is refused; "TQ==" gives 0x4D0000, the byte 0x4D.
        if (len == 2 && (v & 0xffff) != 0)
            return corrupt(si - 2);
        out.push_back(static_cast<typename Out::value_type>(v >> 16));
        if (len >= 3)
            out.push_back(static_cast<typename Out::value_type>(v >> 8 & 0xff));
        if (len == 4)
            out.push_back(static_cast<typename Out::value_type>(v & 0xff));
    }
    return {};
}

template <class Out> Result<Out> decodeTo(const Alphabet &a, std::string_view text) {
    Out out;
    if (Error e = decode(a, text, out))
        return e;
    return out;
}

const std::uint8_t *bytes(std::string_view s) {
    return reinterpret_cast<const std::uint8_t *>(s.data());
}

} // namespace

std::string EncodeBase64(std::span<const std::uint8_t> d) {
    return encode(kStdAlphabet, d.data(), d.size());
}
std::string EncodeBase64(std::string_view d) {
    return encode(kStdAlphabet, bytes(d), d.size());
}
Result<std::string> DecodeBase64(std::string_view t) {
    return decodeTo<std::string>(kStdAlphabet, t);
}
Result<std::vector<std::uint8_t>> DecodeBase64Bytes(std::string_view t) {
    return decodeTo<std::vector<std::uint8_t>>(kStdAlphabet, t);
}

std::string EncodeBase64URL(std::span<const std::uint8_t> d) {
    return encode(kURLAlphabet, d.data(), d.size());
}
std::string EncodeBase64URL(std::string_view d) {
    return encode(kURLAlphabet, bytes(d), d.size());
}
Result<std::string> DecodeBase64URL(std::string_view t) {
    return decodeTo<std::string>(kURLAlphabet, t);
}
Result<std::vector<std::uint8_t>> DecodeBase64URLBytes(std::string_view t) {
    return decodeTo<std::vector<std::uint8_t>>(kURLAlphabet, t);
}

} // namespace oxa::base
