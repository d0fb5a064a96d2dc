#pragma once
// Hexadecimal: written in lower case; read in either case, two digits per byte.
// Errors: "encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string".
#include "base/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::base {

// The value of one hexadecimal digit in either case, or -1.
int HexDigit(char c);

std::string EncodeHex(std::span<const std::uint8_t> data);
std::string EncodeHex(std::string_view data);
Result<std::string> DecodeHex(std::string_view text);
Result<std::vector<std::uint8_t>> DecodeHexBytes(std::string_view text);

} // namespace oxa::base
