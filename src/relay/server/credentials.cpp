/*
 * Reads stored user and password entries, checks an offered pair against them, and finds that pair
 * in a WebSocket request's subprotocols. Load reads a file and passes its text to Parse, which
 * splits it into lines and has parseStored decode the part after the colon. Check then derives a
 * hash from the offered password with an entry's own salt and rounds and compares it with the
 * stored one. HashPassword writes the form that parseStored reads, so the two must change
 * together.
 */
#include "relay/server/credentials.h"

#include "base/hex.h"
#include "base/strconv.h"
#include "crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

namespace oxa::relay::server {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::vector<std::string> SplitSubprotocols(const std::vector<std::string_view> &headers) {
    std::vector<std::string> out;
    for (std::string_view h : headers) {
        for (;;) {
            const std::size_t comma = h.find(',');
            // Without a comma, npos makes substr take the whole rest. Empty items are dropped, so
            // "link, bob,,pw" yields "link", "bob", "pw", and whatever follows a gap moves up one
            // place.
            std::string_view item = trim(h.substr(0, comma));
            if (!item.empty())
                out.emplace_back(item);
            if (comma == std::string_view::npos)
                break;
            h.remove_prefix(comma + 1);
        }
    }
    return out;
}

std::optional<Offered> OfferedCredentials(const std::vector<std::string> &subprotocols) {
    for (std::size_t i = 0; i < subprotocols.size(); ++i) {
        if (subprotocols[i] != kLinkSubprotocol)
            continue;
        // With {"link", "bob", "pw"}, i is 0 and after is 2, giving user "bob" and password "pw".
        // Items past the second are ignored.
        const std::size_t after = subprotocols.size() - i - 1;
        // "link" alone is still an offer, with both strings empty, which a caller can tell apart
        // from nullopt.
        if (after == 0)
            return Offered{};
        if (after == 1)
            return Offered{{}, subprotocols[i + 1]};
        return Offered{subprotocols[i + 1], subprotocols[i + 2]};
    }
    return std::nullopt;
}

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltLen = 16;

// Brings user names of any length to 32 bytes, so that Check can compare them over one fixed size.
std::array<unsigned char, 32> sha256(std::string_view s) {
    std::array<unsigned char, 32> d{};
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}

// Shared by HashPassword and Check: changing the digest or the output length here would stop
// existing entries from matching.
std::array<unsigned char, 32> derive(std::string_view password,
                                     const std::vector<unsigned char> &salt, unsigned iterations) {
    std::array<unsigned char, 32> out{};
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                      static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                      static_cast<int>(out.size()), out.data());
    return out;
}

// "pbkdf2-sha256$ROUNDS$SALT$HASH"; false for anything else.
bool parseStored(std::string_view s, unsigned &iterations, std::vector<unsigned char> &salt,
                 std::array<unsigned char, 32> &hash) {
    std::string_view parts[4];
    for (int i = 0; i < 3; ++i) {
        const std::size_t d = s.find('$');
        if (d == std::string_view::npos)
            return false;
        parts[i] = s.substr(0, d);
        s.remove_prefix(d + 1);
    }
    // Only three '$' are split on, so any further one stays in the hash part and goes to the hex
    // decoder.
    parts[3] = s;
    if (parts[0] != kScheme)
        return false;
    auto rounds = base::ParseInt<unsigned>(parts[1]);
    auto saltBytes = base::DecodeHexBytes(parts[2]);
    auto hashBytes = base::DecodeHexBytes(parts[3]);
    // Each ok() is tested before its value is used. Rounds must be 1 to kMaxPasswordIterations,
    // the salt 1 to 64 bytes, and the hash exactly 32 bytes.
    if (!rounds.ok() || *rounds == 0 || *rounds > kMaxPasswordIterations || !saltBytes.ok() ||
        saltBytes->empty() || saltBytes->size() > 64 || !hashBytes.ok() ||
        hashBytes->size() != hash.size())
        return false;
    // The outputs are written only after every check has passed, so a false return leaves them as
    // they were.
    iterations = *rounds;
    salt.assign(saltBytes->begin(), saltBytes->end());
    std::copy(hashBytes->begin(), hashBytes->end(), hash.begin());
    return true;
}

} // namespace

// The 16 salt bytes become 32 hex digits and the hash 64. The rounds are not checked here, but
// parseStored turns down 0 or more than kMaxPasswordIterations, so a caller must stay within that
// range.
std::string HashPassword(std::string_view password, unsigned iterations) {
    std::vector<unsigned char> salt(kSaltLen);
    crypto::RandomBytes(salt);
    const auto hash = derive(password, salt, iterations);
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + base::EncodeHex(salt) +
           "$" + base::EncodeHex(hash);
}

base::Result<Credentials> Credentials::Parse(std::string_view text) {
    Credentials c;
    std::size_t lineNo = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Blank and comment lines count too, so the number in an error matches the one an editor
        // shows.
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (trim(line).empty() || trim(line).front() == '#')
            continue;
        const std::size_t colon = line.find(':');
        // Line numbers only: the line itself may hold a password.
        if (colon == std::string_view::npos)
            return base::Errorf("credentials line {}: want user:{}$...", lineNo, kScheme);
        Entry e;
        // The first colon ends the user name, which therefore cannot contain one. The name is
        // hashed untrimmed, so a blank before the colon belongs to it, while blanks around the
        // stored part are dropped.
        e.user = sha256(line.substr(0, colon));
        if (!parseStored(trim(line.substr(colon + 1)), e.iterations, e.salt, e.hash))
            return base::Errorf("credentials line {}: the password is not stored as "
                                "{}$ROUNDS$SALT$HASH (oxa-relay --hash-password makes it)",
                                lineNo, kScheme);
        // Tested before the push, so exactly kMaxCredentials entries are accepted and one more
        // fails the whole parse.
        if (c.entries_.size() == kMaxCredentials)
            return base::Errorf("credentials: more than {} entries", kMaxCredentials);
        c.entries_.push_back(std::move(e));
    }
    if (c.entries_.empty())
        return base::Error::New("credentials: no entries");
    return c;
}

base::Result<Credentials> Credentials::Load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return base::Errorf("credentials: cannot read {}", path);
    std::string text;
    // One byte over the limit is asked for, so a file that is too large shows itself without being
    // read whole. A shorter file ends the read early, and gcount gives its real length.
    text.resize(kMaxCredentialsFile + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxCredentialsFile)
        return base::Errorf("credentials: {} is larger than {} bytes", path, kMaxCredentialsFile);
    auto r = Parse(text);
    // The parsed entries hold digests and copied bytes, not views of the text, so it can be wiped
    // before r is returned.
    OPENSSL_cleanse(text.data(), text.size());
    return r;
}

bool Credentials::Check(std::string_view user, std::string_view password) const {
    const Digest u = sha256(user);
    int match = 0;
    bool userKnown = false;
    for (const Entry &e : entries_) {
        if (CRYPTO_memcmp(e.user.data(), u.data(), u.size()) != 0)
            continue;
        userKnown = true;
        const Digest d = derive(password, e.salt, e.iterations);
        // A user may have several entries, and any one that matches is enough: two lines for "bob"
        // with different passwords make both work.
        match |= CRYPTO_memcmp(e.hash.data(), d.data(), d.size()) == 0 ? 1 : 0;
    }
    if (!userKnown) {
        static const std::vector<unsigned char> standIn(kSaltLen, 0);
        (void)derive(password, standIn, kPasswordIterations);
    }
    return match != 0;
}

} // namespace oxa::relay::server
