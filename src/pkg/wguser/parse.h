#pragma once
// Reader of a WireGuard engine's configuration-get text ("key=value" lines).
#include "base/error.h"
#include "pkg/wgtypes/types.h"

#include <string_view>

namespace oxa::pkg::wguser {

// Longest line accepted, not counting its end.
constexpr std::size_t kMaxLine = 65535;

// Parses the text up to the first empty line or its end. Returns the first error met:
// a malformed line, a value that does not parse, or a non-zero errno.
base::Result<wgtypes::Device> ParseDevice(std::string_view text);

// Double-quoted with Go-style escapes, as error texts quote offending input.
std::string quote(std::string_view s);

} // namespace oxa::pkg::wguser
