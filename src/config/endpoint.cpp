/*
 * Packs a Peer into a single URL and reads it back, with the public key as host, the preshared key
 * as path and the other fields as query pairs. Peer::Endpoint escapes each pair with formEscape;
 * ParseEndpoint cuts the query off, parses the remaining URL, and feeds the pairs from parseQuery
 * into a fresh Peer. SplitAuth is separate and takes the credentials out of a URL.
 */
#include "config/endpoint.h"

#include "base/hex.h"

#include "config/keytext.h"
#include "config/url.h"

#include <boost/url/url.hpp>

#include <charconv>

namespace oxa::config {

namespace urls = boost::urls;

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// The whole text must be decimal digits that fit in 64 bits: "25" gives 25, while "", "+5", "5s"
// and "18446744073709551616" give none.
std::optional<std::uint64_t> parseU64(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty() || s[0] == '+' || s[0] == '-')
        return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size())
        return std::nullopt;
    return v;
}

// Creates the list on its first value, so a key that does not occur in the query leaves its list
// null rather than empty.
void appendTo(StringList &l, std::string v) {
    if (!l)
        l.emplace();
    l->push_back(std::move(v));
}

} // namespace

std::string formEscape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // The unsigned type keeps bytes above 127 from turning negative, which would break the table
    // index below. The byte 0x2F, a slash, becomes "%2F".
    for (unsigned char c : s) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> formUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text: "%41" has them and gives "A", while "%4" is
            // refused.
            if (i + 2 >= s.size())
                return std::nullopt;
            int hi = base::HexDigit(s[i + 1]), lo = base::HexDigit(s[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// For example, "a=1&&b;c&d" yields ("a", "1") and ("d", ""): the empty piece and the one with the
// semicolon are skipped. Splitting comes before unescaping, so an escaped "&" or "=" stays part of
// its key or value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view piece = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (piece.empty() || piece.find(';') != std::string_view::npos)
            continue;
        auto eq = piece.find('=');
        std::string_view k = piece.substr(0, eq);
        std::string_view v =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        auto uk = formUnescape(k);
        auto uv = formUnescape(v);
        if (!uk || !uv)
            continue;
        out.emplace_back(std::move(*uk), std::move(*uv));
    }
    return out;
}

std::string Peer::Endpoint() const {
    if (!WHIP || WHIP->empty())
        return {};
    std::string q;
    auto add = [&q](std::string_view k, std::string_view v) {
        if (!q.empty())
            q += '&';
        q += formEscape(k);
        q += '=';
        q += formEscape(v);
    };
    // Keys in byte order, values in list order: the string must be a pure function of
    // the record because its bytes identify the outbound session.
    if (Allow)
        for (const auto &a : *Allow)
            add("allow", a);
    if (Auto != 0)
        add("auto", std::to_string(Auto));
    if (ICE)
        for (const auto &t : *ICE)
            add("ice", t);
    if (!Name.empty())
        add("name", Name);
    for (const auto &w : *WHIP)
        add("whip", w);

    // Hex is used because Base64 may contain "/", "+" and "=", which would not survive as a host
    // or a single path segment.
    std::string s = "oxa://" + Base64ToHex(Pubkey);
    if (!PSK.empty())
        s += "/" + Base64ToHex(PSK);
    s += "?" + q;
    return s;
}

base::Result<config::Peer> ParseEndpoint(std::string_view text) {
    // The query is split off before URL parsing: a bad escape there drops one pair,
    // it does not make the whole string unreadable.
    std::string_view rest = text.substr(0, text.find('#'));
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    auto r = ParseURL(rest);
    if (!r)
        return r.err();
    const urls::url_view &u = *r;
    config::Peer p;
    // A port adds no key bytes: decoding stops at the ":" because it is not a hex digit.
    p.Pubkey = HexToBase64(std::string(u.host()) +
                           (u.has_port() ? ":" + std::string(u.port()) : std::string()));
    std::string path = u.path();
    if (!path.empty() && path[0] == '/')
        path.erase(0, 1);
    p.PSK = HexToBase64(path);
    bool sawAuto = false, sawName = false;
    // The first auto and the first name win, even when that auto is malformed: "auto=x&auto=25"
    // leaves Auto at 0. List keys add up in order, and unknown keys are ignored.
    for (auto &[k, v] : parseQuery(query)) {
        if (k == "auto") {
            if (!sawAuto)
                p.Auto = parseU64(v).value_or(0);
            sawAuto = true;
        } else if (k == "name") {
            if (!sawName)
                p.Name = v;
            sawName = true;
        } else if (k == "allow") {
            appendTo(p.Allow, v);
        } else if (k == "whip") {
            appendTo(p.WHIP, v);
        } else if (k == "ice") {
            appendTo(p.ICE, v);
        }
    }
    return p;
}

base::Result<SplitURL> SplitAuth(std::string_view text) {
    auto r = ParseURL(text);
    if (!r)
        return r.err();
    if (!r->has_userinfo())
        return SplitURL{std::string(text), std::nullopt};
    urls::url u(*r);
    // The credentials are copied out, percent-decoded, before remove_userinfo deletes them from
    // the owned copy.
    UserInfo ui{u.user(), u.password()};
    u.remove_userinfo();
    return SplitURL{std::string(u.buffer()), std::move(ui)};
}

} // namespace oxa::config
