/*
 * Parses address and prefix text and answers ordering, containment and masking questions on the
 * result. ParsePrefix splits at the last slash and leaves the address to ParseAddr, which relies
 * on inet_pton for the syntax. The v4 flag set there decides how many of the sixteen bytes the
 * other methods look at.
 */
#include "config/prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace oxa::config {

std::optional<Addr> ParseAddr(std::string_view s) {
    // inet_pton rejects zones, leading zeros in dotted decimal and short IPv4 forms.
    constexpr std::size_t kMaxText = INET6_ADDRSTRLEN + 8;
    if (s.empty() || s.size() > kMaxText)
        return std::nullopt;
    // inet_pton wants a terminated string, which a string_view does not promise, hence the bounded
    // copy.
    char buf[kMaxText + 1];
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    Addr a;
    if (s.find(':') == std::string_view::npos) {
        a.v4 = true;
        if (inet_pton(AF_INET, buf, a.bytes.data()) != 1)
            return std::nullopt;
    } else if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) {
        return std::nullopt;
    }
    return a;
}

std::optional<Addr> Addr::Next() const {
    Addr n = *this;
    for (int i = Bits() / 8 - 1; i >= 0; --i)
        if (++n.bytes[i] != 0)
            return n;
    return std::nullopt;
}

std::string Addr::String() const {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
}

bool Addr::Less(const Addr &o) const {
    return std::memcmp(bytes.data(), o.bytes.data(), Bits() / 8) < 0;
}

bool Prefix::Contains(const Addr &a) const {
    if (a.v4 != addr.v4)
        return false;
    // For /20, full is 2 and rest is 4, so two bytes are compared whole and the third under mask
    // 0xf0. A full-length prefix has rest 0 and returns before bytes[full] is read.
    int full = bits / 8, rest = bits % 8;
    if (std::memcmp(a.bytes.data(), addr.bytes.data(), full) != 0)
        return false;
    if (rest == 0)
        return true;
    std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a.bytes[full] & mask) == (addr.bytes[full] & mask);
}

Prefix Prefix::Masked() const {
    Prefix p = *this;
    for (int i = 0; i < addr.Bits() / 8; ++i) {
        // A /20 on IPv4 keeps 8, 8, 4 and 0 bits; 0xff00 >> 4 cut to a byte is 0xf0.
        int keep = std::clamp(bits - i * 8, 0, 8);
        p.addr.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
    }
    return p;
}

std::string Prefix::String() const {
    return addr.String() + "/" + std::to_string(bits);
}

base::Result<Prefix> ParsePrefix(std::string_view s) {
    auto slash = s.rfind('/');
    if (slash == std::string_view::npos)
        return base::Errorf("invalid prefix \"{}\": no '/'", s);
    auto a = ParseAddr(s.substr(0, slash));
    if (!a)
        return base::Errorf("invalid prefix \"{}\": bad address", s);
    std::string_view len = s.substr(slash + 1);
    // Stays -1 for an empty, signed, zero-padded or overflowing length, so the range check below
    // rejects them all.
    int bits = -1;
    bool digits = !len.empty() && len.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits && !(len.size() > 1 && len[0] == '0'))
        std::from_chars(len.data(), len.data() + len.size(), bits);
    if (bits < 0 || bits > a->Bits())
        return base::Errorf("invalid prefix \"{}\": bad prefix length", s);
    return Prefix{*a, bits};
}

} // namespace oxa::config
