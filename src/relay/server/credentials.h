#pragma once
// Who may link a node. A credentials file holds one "user:password" per line (the
// password runs to the end of the line and may hold ':'; the user may be empty; blank
// lines and lines starting with '#' are skipped). A node offers its credentials as the
// subprotocols after "link": the user name if it has one, then the password.
#include "base/error.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::relay::server {

// The subprotocol a link offers first.
inline constexpr std::string_view kLinkSubprotocol = "link";
// Entries a credentials file may hold; checking a link compares against every one.
inline constexpr std::size_t kMaxCredentials = 4096;
// Longest credentials file: kMaxCredentials lines of generous length.
inline constexpr std::size_t kMaxCredentialsFile = 1u << 20;

// The Sec-WebSocket-Protocol values of a request (one or more headers), split at commas
// and trimmed, in order.
std::vector<std::string> SplitSubprotocols(const std::vector<std::string_view> &headers);

// What a link offers after "link": the user name and password, as the node puts them.
struct Offered {
    std::string user, password;
};
// nullopt when "link" is not offered at all. One item after it is a password (a node
// never sends a user name without one here: both are required to pass).
std::optional<Offered> OfferedCredentials(const std::vector<std::string> &subprotocols);

class Credentials {
  public:
    static base::Result<Credentials> Parse(std::string_view text);
    static base::Result<Credentials> Load(const std::string &path);

    // True when some entry has this user and password. Takes the same time whichever
    // entry matches and however much of a password is right: every entry is compared, by
    // digests of equal length, without an early exit.
    bool Check(std::string_view user, std::string_view password) const;
    std::size_t Size() const { return entries_.size(); }

  private:
    using Digest = std::array<unsigned char, 32>;
    struct Entry {
        Digest user, password;
    };
    std::vector<Entry> entries_;
};

} // namespace oxa::relay::server
