#pragma once
// The peer endpoint string: a whole Peer packed into one "oxa://" URL, the value of the
// WireGuard "endpoint=" line and the identity of an outbound session. Peer::Endpoint
// writes it (declared with the record); this header reads it back.
#include "base/error.h"
#include "config/config.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxa::config {

// Inverse of Peer::Endpoint. Fails only when the text is not a URL; a malformed query
// pair is dropped and bad key hex yields a short key.
base::Result<config::Peer> ParseEndpoint(std::string_view text);

struct UserInfo {
    std::string user;
    std::string password;
};
struct SplitURL {
    std::string url;              // without user information
    std::optional<UserInfo> auth; // none when the URL carried none
};
// Separates credentials from a signalling or relay URL before it is dialled.
base::Result<SplitURL> SplitAuth(std::string_view url);

// Form encoding of a query component: unreserved bytes as they are, space as "+",
// every other byte as %XX with upper-case digits.
std::string formEscape(std::string_view s);
// Inverse of formEscape; none for a malformed escape.
std::optional<std::string> formUnescape(std::string_view s);
// Splits a query into key/value pairs in order: pieces with a bad escape or a ";" are
// dropped, empty pieces ignored, a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q);

} // namespace oxa::config
