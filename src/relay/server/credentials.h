#pragma once
// Who may link a node. A credentials file holds one "user:STORED" per line, STORED being a
// password as HashPassword keeps it (the user may be empty; blank lines and lines starting
// with '#' are skipped): the file never holds a password itself, so reading it does not
// give anyone a link. A node offers its credentials as the subprotocols after "link": the
// user name if it has one, then the password.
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
// PBKDF2-HMAC-SHA256 rounds of a new entry: about 0.1 s per check here, which a link
// attempt (one a second when refused) can afford and a guesser cannot.
inline constexpr unsigned kPasswordIterations = 200000;
// Rounds an entry may ask for: a file with more would stall every link attempt.
inline constexpr unsigned kMaxPasswordIterations = 10000000;

// The stored form of a password: "pbkdf2-sha256$ROUNDS$SALT$HASH" (hex salt and hash,
// a fresh random salt each time).
std::string HashPassword(std::string_view password, unsigned iterations = kPasswordIterations);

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

    // True when some entry has this user and password. Every entry's user is compared
    // without an early exit; the password is derived once per entry of that user, or once
    // against a stand-in when there is none, so a wrong user costs what a wrong password
    // does.
    bool Check(std::string_view user, std::string_view password) const;
    std::size_t Size() const { return entries_.size(); }

  private:
    using Digest = std::array<unsigned char, 32>;
    struct Entry {
        Digest user;
        unsigned iterations = 0;
        std::vector<unsigned char> salt;
        Digest hash;
    };
    std::vector<Entry> entries_;
};

} // namespace oxa::relay::server
