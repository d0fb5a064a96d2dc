/*
 * Carries a relay's refusal through an ordinary error chain. NewServerRejected builds three
 * levels: readable text outside, a "code reason" carrier in the middle and the errRejected marker
 * at the bottom. AsServerRejected walks down to the carrier and parses it back, so a refusal can
 * still be recognised after callers wrap it further.
 */
#include "relay/client/client.h"

#include <charconv>

namespace oxa::relay::client {
namespace {

// Marks the link of an error chain that carries a refusal as "<code> <reason>".
const base::Error errRejected = base::Error::New("relay: server rejected");

// Double-quoted with backslash escapes: printable ASCII and well-formed UTF-8 as they are,
// the usual escapes for control characters, \xNN for any other byte.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xe  ? 3
                          : (c >> 3) == 0x1e ? 4
                                             : 0;
        // ASCII has length 1 and goes on to the switch, since it may need escaping. The size test
        // comes before the loop so that s[i + k] stays in range.
        bool valid = len > 1 && i + len <= s.size();
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
        if (valid) {
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        default:
            if (c >= 0x20 && c < 0x7f)
                out += static_cast<char>(c);
            else
                out += fmt::format("\\x{:02x}", c);
        }
        // The loop header has no increment: a multi-byte sequence has already advanced by its own
        // length, other bytes advance here.
        ++i;
    }
    return out + "\"";
}

} // namespace

std::string ServerRejected::Text() const {
    return fmt::format("status = StatusCode({}) and reason = {}", Code, quote(Reason));
}

base::Error NewServerRejected(int code, std::string reason) {
    ServerRejected r{code, std::move(reason)};
    // The code comes first because it has no spaces, so the first space is the divider even if the
    // reason has more. An empty reason still leaves one: "4401 ".
    auto carrier = base::Error::Wrap(fmt::format("{} {}", r.Code, r.Reason), errRejected);
    return base::Error::Wrap(r.Text(), carrier);
}

std::optional<ServerRejected> AsServerRejected(const base::Error &err) {
    for (const base::Error *e = &err; *e; e = &e->Cause()) {
        // The marker is matched as the cause, which makes e the carrier whose text holds the code.
        if (!(e->Cause() == errRejected))
            continue;
        const std::string &t = e->Text();
        auto sp = t.find(' ');
        if (sp == std::string::npos)
            return std::nullopt;
        ServerRejected r;
        auto [p, ec] = std::from_chars(t.data(), t.data() + sp, r.Code);
        // The number must fill everything before the space: "44x1 gone" gives no result rather
        // than code 44.
        if (ec != std::errc() || p != t.data() + sp)
            return std::nullopt;
        r.Reason = t.substr(sp + 1);
        return r;
    }
    return std::nullopt;
}

bool IsRefusal(int code) {
    // Both ends are included: 4400 and 4499 are refusals, 4500 and 1008 are not.
    return (code >= 3400 && code <= 3499) || (code >= 4400 && code <= 4499);
}

} // namespace oxa::relay::client
