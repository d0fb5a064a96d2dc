/*
 * Turns the engine's text into a Device, line by line. ParseDevice splits off each line and passes
 * its key and value to deviceParser::Parse, which fills the device until the first public_key line
 * and the newest peer after it, so line order matters. A bad value does not stop the loop: the
 * parser keeps the first such error, later numbers, keys and prefixes are not converted, and
 * ParseDevice returns the error at the end. A malformed line returns at once, ahead of an error
 * already held.
 */
#include "pkg/wguser/parse.h"

#include "config/keytext.h"

#include <cctype>
#include <charconv>
#include <type_traits>

namespace oxa::pkg::wguser {

namespace {

using wgtypes::Key;

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8Len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xc0) != 0x80)
            return 0;
    if (n == 3 && c == 0xe0 && b(i + 1) < 0xa0)
        return 0; // overlong
    if (n == 3 && c == 0xed && b(i + 1) >= 0xa0)
        return 0; // surrogate
    if (n == 4 && c == 0xf0 && b(i + 1) < 0x90)
        return 0; // overlong
    if (n == 4 && c == 0xf4 && b(i + 1) >= 0x90)
        return 0; // past U+10FFFF
    return n;
}

class deviceParser {
  public:
    void Parse(std::string_view key, std::string_view value);
    base::Error Err() const { return err; }
    wgtypes::Device &Dev() { return d; }

  private:
    wgtypes::Peer &peer() { return d.Peers.back(); }
    template <class T> T parseInt(std::string_view v);
    Key parseKey(std::string_view v);
    void setErr(base::Error e) {
        if (!err)
            err = std::move(e);
    }

    wgtypes::Device d;
    base::Error err; // the first error; later values are not parsed
    bool parsePeers = false;
    int peers = 0;
    // The two halves of a handshake time come on separate lines, so they are kept here between
    // Parse calls.
    std::int64_t hsSec = 0;
    std::int64_t hsNano = 0;
};

// Returns 0 on failure as well as for a real zero; only Err() tells them apart. T sets the range:
// 2147483648 fails as int but fits std::int64_t.
template <class T> T deviceParser::parseInt(std::string_view v) {
    if (err)
        return 0;
    T out = 0;
    const char *b = v.data(), *e = v.data() + v.size();
    if (b != e && *b == '+')
        ++b; // a sign is allowed, as strconv allows it
    if (b != e && *b == '-' && std::is_unsigned_v<T>)
        b = e;
    auto [p, ec] = std::from_chars(b, e, out);
    // from_chars stops at the first character it cannot use, so p != e catches trailing text:
    // "12x" is a syntax error. A number too large is still consumed to its last digit and goes on
    // to the range check.
    if (b == e || ec == std::errc::invalid_argument || p != e) {
        setErr(base::Errorf("parse integer {}: invalid syntax", quote(v)));
        return 0;
    }
    if (ec == std::errc::result_out_of_range) {
        setErr(base::Errorf("parse integer {}: value out of range", quote(v)));
        return 0;
    }
    return out;
}

Key deviceParser::parseKey(std::string_view v) {
    if (err)
        return {};
    auto bytes = config::decodeHexPrefix(v);
    // The prefix decoder stops at the first bad pair; find out which error that was.
    if (bytes.size() * 2 != v.size()) {
        // Each decoded byte used two characters, so this is where the failed pair starts. "ab1"
        // gives 2, the lone last character; "ab1z" also gives 2, but there '1' is a hex digit and
        // 'z' gets the blame.
        std::size_t at = bytes.size() * 2;
        if (v.size() % 2 == 1 && at == v.size() - 1) {
            setErr(base::Error::New("hex: odd length hex string"));
        } else {
            char bad = std::isxdigit(static_cast<unsigned char>(v[at])) ? v[at + 1] : v[at];
            setErr(base::Errorf("hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                                quote(std::string_view(&bad, 1))));
        }
        return {};
    }
    auto k = wgtypes::NewKey(bytes.data(), bytes.size());
    if (!k) {
        setErr(k.err());
        return {};
    }
    return *k;
}

void deviceParser::Parse(std::string_view key, std::string_view value) {
    if (key == "errno") {
        // 0 is success; anything else is an errno value from the engine.
        if (auto n = parseInt<std::int64_t>(value); n != 0)
            setErr(base::Errorf("read: wguser: errno={}", n));
        return;
    }
    if (key == "public_key") {
        parsePeers = true;
        ++peers;
        // The entry must exist before peer() is used. Clearing the handshake halves below keeps
        // the previous peer's seconds from pairing with this peer's nanoseconds.
        d.Peers.emplace_back();
        peer().PublicKey = parseKey(value);
        hsSec = hsNano = 0;
        return;
    }
    // Device keys count only before the first peer; after it they match nothing below and are
    // ignored, as unknown keys are in both states.
    if (!parsePeers) {
        if (key == "private_key") {
            d.PrivateKey = parseKey(value);
        } else if (key == "listen_port") {
            d.ListenPort = parseInt<int>(value);
        } else if (key == "fwmark") {
            d.FirewallMark = parseInt<int>(value);
        }
        return;
    }
    wgtypes::Peer &p = peer();
    if (key == "preshared_key") {
        p.PresharedKey = parseKey(value);
    } else if (key == "endpoint") {
        p.Endpoint = std::string(value);
    } else if (key == "last_handshake_time_sec") {
        hsSec = parseInt<std::int64_t>(value);
    } else if (key == "last_handshake_time_nsec") {
        hsNano = parseInt<std::int64_t>(value);
        // Nanoseconds of a second or more carry into the seconds. A time the record
        // cannot hold (past the year 2262) is left unset rather than wrapped.
        std::int64_t ns = 0;
        // The time is built on this line, so the seconds must have come first. 1 and 500000000
        // give 1500000000 ns; 0 and 0 leave it unset.
        if (hsSec > 0 && hsNano > 0 && !__builtin_mul_overflow(hsSec, 1'000'000'000, &ns) &&
            !__builtin_add_overflow(ns, hsNano, &ns))
            p.LastHandshakeTime = wgtypes::Time(std::chrono::nanoseconds(ns));
    } else if (key == "tx_bytes") {
        p.TransmitBytes = parseInt<std::int64_t>(value);
    } else if (key == "rx_bytes") {
        p.ReceiveBytes = parseInt<std::int64_t>(value);
    } else if (key == "persistent_keepalive_interval") {
        p.PersistentKeepaliveInterval = std::chrono::seconds(parseInt<int>(value));
    } else if (key == "allowed_ip") {
        // parseInt and parseKey check err themselves; ParsePrefix has no access to it, so the
        // check is made here.
        if (err)
            return;
        auto n = config::ParsePrefix(value);
        if (!n) {
            setErr(base::Errorf("invalid CIDR address: {}", value));
            return;
        }
        p.AllowedIPs.push_back(n->Masked());
    } else if (key == "protocol_version") {
        p.ProtocolVersion = parseInt<int>(value);
    }
}

} // namespace

std::string quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // A continue inside the switch goes on to the next byte, so only bytes without a short escape
    // reach the tests after it.
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\a':
            out += "\\a";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\v':
            out += "\\v";
            continue;
        default:
            break;
        }
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (std::size_t n = c >= 0x80 ? utf8Len(s, i) : 0; n > 0) {
            out.append(s.substr(i, n));
            // The loop's own ++i covers the last byte: a two-byte sequence adds 1 here.
            i += n - 1;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    out += '"';
    return out;
}

base::Result<wgtypes::Device> ParseDevice(std::string_view text) {
    deviceParser dp;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Without a final newline nl is npos, and npos + 1 would wrap to 0 and yield the same text
        // for ever.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > kMaxLine)
            return base::Error::New("wguser: line too long");
        // A bare "\r\n" ends the record too, its '\r' being gone by now; what follows is not read.
        if (line.empty())
            break;
        auto eq = line.find('=');
        // Exactly one '=' is allowed: "a=b=c" fails, while "endpoint=" passes with an empty value.
        if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos)
            return base::Errorf("wguser: invalid key=value pair: {}", quote(line));
        dp.Parse(line.substr(0, eq), line.substr(eq + 1));
    }
    if (dp.Err())
        return dp.Err();
    // Parse never sets the device's own public key, so it is derived here, once the private key is
    // known to have parsed.
    dp.Dev().PublicKey = dp.Dev().PrivateKey.PublicKey();
    return std::move(dp.Dev());
}

} // namespace oxa::pkg::wguser
