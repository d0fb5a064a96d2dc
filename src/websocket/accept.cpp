/*
 * Judges a client's opening request and builds the HTTP answer for one that fails. checkHandshake
 * puts the request through its tests one after another and returns at the first failure, with a
 * Verdict whose status is the HTTP code to send; status 0 lets Accept go on to the upgrade. The
 * header tests work on repeated fields flattened into one list, and the Origin test runs last.
 * refusal turns a failed Verdict into a response for the stream to write, and the instantiations
 * at the end give the templates of accept.h their code for three stream types.
 */
#include "websocket/accept.h"

#include "base/b64.h"

#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>

#include <cctype>

namespace oxa::websocket::detail {

namespace {

// Every value of a header that may be repeated, as one comma-separated list.
std::string joined(const http::fields &f, http::field name) {
    std::string out;
    for (auto [it, end] = f.equal_range(name); it != end; ++it) {
        // The comma goes in only once something has been collected, so "a" and "b" give "a,b" and
        // an absent header gives an empty string.
        if (!out.empty())
            out += ',';
        out.append(it->value().data(), it->value().size());
    }
    return out;
}

// Whole tokens are compared, letter case ignored: "keep-alive, Upgrade" contains "upgrade", while
// "upgrade-later" does not.
bool hasToken(const http::fields &f, http::field name, std::string_view token) {
    auto all = joined(f, name);
    return http::token_list{all}.exists(token);
}

// Splits at commas, trims spaces and tabs and drops items left empty: "a, ,b" gives "a" and "b".
std::vector<std::string> listItems(const std::string &s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // The bound includes s.size() so that what follows the last comma is handled too. The last
    // pass sets j to s.size(), which moves i past it and ends the loop; an empty string takes one
    // pass and yields nothing.
    while (i <= s.size()) {
        auto j = s.find(',', i);
        if (j == std::string::npos)
            j = s.size();
        auto item = s.substr(i, j - i);
        auto b = item.find_first_not_of(" \t");
        auto e = item.find_last_not_of(" \t");
        if (b != std::string::npos)
            out.push_back(item.substr(b, e - b + 1));
        i = j + 1;
    }
    return out;
}

// The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can be.
bool lowerEq(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
}

// Glob match with '*' and '?', letter case ignored; backtracks only to the last '*'.
bool matchPattern(std::string_view p, std::string_view s) {
    // star is the place of the last '*' seen in the pattern, mark where the text after its run
    // starts. For "*ab" against "aab", the '*' first takes nothing, 'a' matches, then 'b' meets
    // the second 'a'; the retry sets mark to 1, and "ab" matches from there.
    std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
    while (si < s.size()) {
        // A '*' in the pattern is kept out of the literal comparison, or a '*' in the text would
        // use it up as an ordinary character.
        if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && lowerEq(p[pi], s[si])))) {
            ++pi;
            ++si;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (star != std::string_view::npos) {
            // Mismatch after a '*': let it take one more character and try the rest of the pattern
            // again from there.
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    // The text is used up; what remains of the pattern may only be '*', each matching nothing.
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

// Equal sizes are checked first, which keeps b[i] in range.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!lowerEq(a[i], b[i]))
            return false;
    return true;
}

Verdict refuse(int status, std::string text) {
    Verdict v;
    v.status = status;
    v.text = std::move(text);
    return v;
}

// RFC 6455 §4.2.1 item 6 (and §10.2): a browser's request must come from the same host or
// an allowed one.
std::optional<Verdict> checkOrigin(const http::fields &f, const AcceptOptions &opts) {
    auto it = f.find(http::field::origin);
    if (it == f.end())
        return std::nullopt;
    std::string origin(it->value());
    // The parsed result is a view into origin, so that string has to outlive it.
    auto u = boost::urls::parse_uri(origin);
    if (!u || u->encoded_host().empty()) {
        // An opaque origin ("null" from sandboxed pages and file:// documents) has no host
        // to compare; a pattern that admits every origin admits it too.
        for (auto &p : opts.originPatterns)
            if (matchPattern(p, origin))
                return std::nullopt;
        return refuse(403, fmt::format("failed to parse Origin header {:?}", origin));
    }
    std::string authority(u->encoded_host_and_port());
    std::string host(f[http::field::host]);
    if (iequals(authority, host))
        return std::nullopt;
    for (auto &p : opts.originPatterns)
        if (matchPattern(p, authority))
            return std::nullopt;
    return refuse(403,
                  fmt::format("request Origin {:?} is not authorized for Host {:?}", origin, host));
}

} // namespace

// version is in Beast's form, 11 for HTTP/1.1. The order of the tests decides the answer when
// several fail: a POST without upgrade headers gets 426, not 405.
Verdict checkHandshake(http::verb method, unsigned version, const http::fields &f,
                       const AcceptOptions &opts) {
    if (version < 11)
        return refuse(400, "WebSocket protocol violation: handshake request must be at least "
                           "HTTP/1.1");
    if (!hasToken(f, http::field::connection, "upgrade")) {
        auto v = refuse(426, fmt::format("WebSocket protocol violation: Connection header {:?} "
                                         "does not contain Upgrade",
                                         joined(f, http::field::connection)));
        // A 426 response has to name the protocol to switch to in Upgrade, and Connection must
        // list that header.
        v.headers = {{http::field::connection, "Upgrade"}, {http::field::upgrade, "websocket"}};
        return v;
    }
    if (!hasToken(f, http::field::upgrade, "websocket")) {
        auto v = refuse(426, fmt::format("WebSocket protocol violation: Upgrade header {:?} does "
                                         "not contain websocket",
                                         joined(f, http::field::upgrade)));
        v.headers = {{http::field::connection, "Upgrade"}, {http::field::upgrade, "websocket"}};
        return v;
    }
    if (method != http::verb::get) {
        auto v = refuse(405, fmt::format("WebSocket protocol violation: handshake request method "
                                         "is not GET but {:?}",
                                         std::string(http::to_string(method))));
        // A 405 response has to carry Allow.
        v.headers = {{http::field::allow, "GET"}};
        return v;
    }
    if (f.find(http::field::host) == f.end())
        return refuse(400, "WebSocket protocol violation: handshake request has no Host");
    // An absent header reads as an empty value, so a request without a version is refused here as
    // well.
    if (auto ver = f[http::field::sec_websocket_version]; ver != "13") {
        // §4.4: name the versions this side speaks.
        auto v = refuse(400, fmt::format("unsupported WebSocket protocol version (only 13 is "
                                         "supported): {:?}",
                                         std::string(ver)));
        v.headers = {{http::field::sec_websocket_version, "13"}};
        return v;
    }
    // §4.2.1 item 5: the key is 16 random bytes in base64.
    std::string key(f[http::field::sec_websocket_key]);
    // The decoded length is what counts. A missing key is refused too, since it cannot yield 16
    // bytes.
    auto raw = base::DecodeBase64(key);
    if (!raw.ok() || raw->size() != 16)
        return refuse(400, fmt::format("WebSocket protocol violation: invalid Sec-WebSocket-Key "
                                       "{:?}",
                                       key));
    if (auto refused = checkOrigin(f, opts))
        return *refused;

    Verdict ok;
    auto offered = listItems(joined(f, http::field::sec_websocket_protocol));
    // The outer loop runs over this side's list, so its order wins: with {"b", "a"} here and "a,
    // b" offered, "b" is selected. Without a match subprotocol stays empty and the handshake is
    // still valid.
    for (auto &mine : opts.subprotocols) {
        if (std::find(offered.begin(), offered.end(), mine) != offered.end()) {
            ok.subprotocol = mine;
            break;
        }
    }
    return ok;
}

std::shared_ptr<http::response<http::string_body>> refusal(const Verdict &v) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(v.status), 11);
    // These go in first: set replaces a field, so the Content-Type below wins over one in
    // v.headers.
    for (auto &[k, val] : v.headers)
        res->set(k, val);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    // Must follow the loop, where a 426 sets Connection: this adds "close" to that value and keeps
    // its "Upgrade", while a later set would wipe out "close".
    res->keep_alive(false);
    res->body() = v.text + "\n";
    // Derives Content-Length from the body, so the body must be final by now.
    res->prepare_payload();
    return res;
}

} // namespace oxa::websocket::detail

namespace oxa::websocket {

// Each line here pairs with an extern declaration in accept.h; one declared there but not
// instantiated here would leave its callers with an undefined symbol at link time.
template base::Error Refuse(detail::Tcp, int, std::string, detail::RefusalHeaders);
template base::Error Refuse(detail::Tls, int, std::string, detail::RefusalHeaders);
template base::Error Refuse(yamux::Stream, int, std::string, detail::RefusalHeaders);
template base::Result<std::shared_ptr<Conn>> Accept(const detail::RawRequest &, detail::Tcp,
                                                    const AcceptOptions &);
template base::Result<std::shared_ptr<Conn>> Accept(const detail::RawRequest &, detail::Tls,
                                                    const AcceptOptions &);
template base::Result<std::shared_ptr<Conn>> Accept(const detail::RawRequest &, yamux::Stream,
                                                    const AcceptOptions &);

} // namespace oxa::websocket
