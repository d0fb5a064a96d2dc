#pragma once
// Decimal integers as the control API reads them: an optional sign and digits, nothing
// else, within the type's range.
#include "base/error.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace oxa::base {

template <class Int> Result<Int> ParseInt(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    const bool syntax = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    Int v{};
    std::errc ec = std::errc::invalid_argument;
    if (syntax) {
        // from_chars takes '-' but not '+'.
        std::string_view num = s[0] == '+' ? s.substr(1) : s;
        ec = std::from_chars(num.data(), num.data() + num.size(), v).ec;
    }
    if (ec == std::errc()) return v;
    return Errorf("strconv.ParseInt: parsing \"{}\": {}", s,
                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
}

} // namespace oxa::base
