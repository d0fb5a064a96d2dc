#pragma once
// RFC 3986 parsing of outside text, with the parser's failure as an error value.
#include "base/error.h"

#include <boost/url/url_view.hpp>

#include <string_view>

namespace oxa::config {

// Parses a URI or a relative reference. The view points into `text`.
base::Result<boost::urls::url_view> ParseURL(std::string_view text);

// The authority's host with its port, as written: empty for "stun:host" or "ws:///p".
std::string_view HostPort(const boost::urls::url_view &u);

} // namespace oxa::config
