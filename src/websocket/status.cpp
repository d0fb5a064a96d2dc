#include "websocket/status.h"

#include <charconv>

namespace oxa::websocket {

const base::Error ErrCloseReceived = base::Error::New("websocket: close received");

namespace {
// The reason in double quotes with backslash escapes, so that any bytes read plainly.
std::string quote(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}
} // namespace

// The status travels in a middle link of the chain, "<code> <reason>" verbatim, so that it
// is recovered exactly whatever the outer text says and whatever wraps it later.
base::Error CloseError(const CloseStatus &s) {
    if (s.code == kStatusNormalClosure || s.code == kStatusGoingAway)
        return ErrEOF;
    auto carrier = base::Error::Wrap(fmt::format("{} {}", s.code, s.reason), ErrCloseReceived);
    return base::Wrapf(carrier, "websocket closed: status = StatusCode({}) and reason = {}", s.code,
                       quote(s.reason));
}

std::optional<CloseStatus> CloseStatusOf(const base::Error &err) {
    for (const base::Error *e = &err; *e; e = &e->Cause()) {
        if (!(e->Cause() == ErrCloseReceived))
            continue;
        const std::string &t = e->Text();
        auto sp = t.find(' ');
        if (sp == std::string::npos)
            return std::nullopt;
        CloseStatus s;
        auto [p, ec] = std::from_chars(t.data(), t.data() + sp, s.code);
        if (ec != std::errc() || p != t.data() + sp)
            return std::nullopt;
        s.reason = t.substr(sp + 1);
        return s;
    }
    return std::nullopt;
}

} // namespace oxa::websocket
