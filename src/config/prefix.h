#pragma once
// Route prefixes: an IPv4 (dotted decimal, no leading zeros) or IPv6 (no zone) address,
// "/" and a decimal length. Host bits are allowed and kept as written.
#include "base/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxa::config {

struct Addr {
    std::array<std::uint8_t, 16> bytes{}; // IPv4 in the first four
    bool v4 = false;

    int Bits() const { return v4 ? 32 : 128; }
    // The address one above, carried across the whole width; none past the last one.
    std::optional<Addr> Next() const;
    // Canonical text: dotted decimal, or RFC 5952 for IPv6.
    std::string String() const;
    // Same family only; unsigned order.
    bool Less(const Addr &o) const;
    bool operator==(const Addr &) const = default;
};

struct Prefix {
    Addr addr; // as written, host bits included
    int bits = 0;

    // Same family and the first `bits` bits equal.
    bool Contains(const Addr &a) const;
    // The network with host bits cleared.
    Prefix Masked() const;
    std::string String() const;
    bool operator==(const Prefix &) const = default;
};

std::optional<Addr> ParseAddr(std::string_view s);
base::Result<Prefix> ParsePrefix(std::string_view s);

} // namespace oxa::config
