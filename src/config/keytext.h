#pragma once
// The two text forms of a WireGuard key: standard Base64 (records, JSON, control API)
// and 64 hex digits (WireGuard configuration text). Decoding never fails: bad text
// yields the bytes decoded before the first bad character, possibly none.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::config {

// Exactly 64 characters: hex (either case); otherwise padded standard Base64.
std::vector<std::uint8_t> decodeBase64(std::string_view text);
// A 64-character text is returned unchanged; anything else goes through decodeBase64.
std::string Base64ToHex(std::string_view text);
std::string HexToBase64(std::string_view text);

// Helpers shared by the configuration code.
std::vector<std::uint8_t> decodeHexPrefix(std::string_view text);
std::string encodeHex(const std::uint8_t *p, std::size_t n);
std::string encodeBase64(const std::uint8_t *p, std::size_t n);

} // namespace oxa::config
