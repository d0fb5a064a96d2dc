#include "relay/server/credentials.h"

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
        const std::size_t after = subprotocols.size() - i - 1;
        if (after == 0)
            return Offered{};
        if (after == 1)
            return Offered{{}, subprotocols[i + 1]};
        return Offered{subprotocols[i + 1], subprotocols[i + 2]};
    }
    return std::nullopt;
}

namespace {
std::array<unsigned char, 32> sha256(std::string_view s) {
    std::array<unsigned char, 32> d{};
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
}
} // namespace

base::Result<Credentials> Credentials::Parse(std::string_view text) {
    Credentials c;
    std::size_t lineNo = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (trim(line).empty() || trim(line).front() == '#')
            continue;
        const std::size_t colon = line.find(':');
        // Line numbers only: the line itself may hold a password.
        if (colon == std::string_view::npos)
            return base::Errorf("credentials line {}: want user:password", lineNo);
        if (colon + 1 == line.size())
            return base::Errorf("credentials line {}: empty password", lineNo);
        if (c.entries_.size() == kMaxCredentials)
            return base::Errorf("credentials: more than {} entries", kMaxCredentials);
        c.entries_.push_back({sha256(line.substr(0, colon)), sha256(line.substr(colon + 1))});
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
    text.resize(kMaxCredentialsFile + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxCredentialsFile)
        return base::Errorf("credentials: {} is larger than {} bytes", path, kMaxCredentialsFile);
    auto r = Parse(text);
    OPENSSL_cleanse(text.data(), text.size());
    return r;
}

bool Credentials::Check(std::string_view user, std::string_view password) const {
    const Digest u = sha256(user), p = sha256(password);
    int match = 0;
    for (const Entry &e : entries_) {
        const int differs = CRYPTO_memcmp(e.user.data(), u.data(), u.size()) |
                            CRYPTO_memcmp(e.password.data(), p.data(), p.size());
        match |= differs == 0 ? 1 : 0;
    }
    return match != 0;
}

} // namespace oxa::relay::server
