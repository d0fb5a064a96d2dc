#pragma once
// Base64 (RFC 4648 §4 standard alphabet with padding, §5 URL-safe alphabet without).
// Decoding is strict: no whitespace, and the unused bits of the last symbol must be zero,
// so that each byte string has exactly one text (keys are compared by their text).
// Errors read "illegal base64 data at input byte N".
#include "base/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::base {

std::string EncodeBase64(std::span<const std::uint8_t> data);
std::string EncodeBase64(std::string_view data);
Result<std::string> DecodeBase64(std::string_view text);
Result<std::vector<std::uint8_t>> DecodeBase64Bytes(std::string_view text);

std::string EncodeBase64URL(std::span<const std::uint8_t> data);
std::string EncodeBase64URL(std::string_view data);
Result<std::string> DecodeBase64URL(std::string_view text);
Result<std::vector<std::uint8_t>> DecodeBase64URLBytes(std::string_view text);

} // namespace oxa::base
