/*
 * Splits one ICE server URL into scheme, host, port and transport. The scheme is read first
 * because it sets the default port and whether TCP is implied; the query is cut off next, and host
 * and port come from what is left. The first part that does not fit ends the parse with an error
 * quoting the whole URL.
 */
#include "webrtc/ice/ice_server.h"

#include <charconv>

namespace oxa::webrtc::ice {

base::Result<IceUrl> ParseIceUrl(const std::string &url) {
    IceUrl u;
    auto colon = url.find(':');
    if (colon == std::string::npos)
        return base::Errorf("ice server: bad url {}", url);
    auto scheme = url.substr(0, colon);
    if (scheme == "stun")
        u.scheme = IceUrl::Scheme::stun;
    else if (scheme == "stuns")
        u.scheme = IceUrl::Scheme::stuns;
    else if (scheme == "turn")
        u.scheme = IceUrl::Scheme::turn;
    else if (scheme == "turns")
        u.scheme = IceUrl::Scheme::turns;
    else
        return base::Errorf("ice server: unknown scheme {}", url);
    bool secure = u.scheme == IceUrl::Scheme::stuns || u.scheme == IceUrl::Scheme::turns;
    u.port = secure ? kStunsPort : kStunPort;
    u.tcp = secure;
    std::string rest = url.substr(colon + 1);
    if (rest.starts_with("//"))
        rest = rest.substr(2);
    // The query has to go before the port is looked for, or its text would end up in portText and
    // fail the number check.
    if (auto q = rest.find('?'); q != std::string::npos) {
        auto query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        // A secure scheme already means TCP, so transport=udp with it falls through to the error.
        if (query == "transport=tcp")
            u.tcp = true;
        else if (query == "transport=udp" && !secure)
            u.tcp = false;
        else
            return base::Errorf("ice server: bad transport {}", url);
    }
    std::string portText;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:3479" has close =
    // 4, host "::1" and port text from index 6.
    if (rest.starts_with("[")) {
        auto close = rest.find(']');
        if (close == std::string::npos)
            return base::Errorf("ice server: bad host {}", url);
        u.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                return base::Errorf("ice server: bad host {}", url);
            portText = rest.substr(close + 2);
        }
    } else {
        auto pc = rest.rfind(':');
        u.host = rest.substr(0, pc);
        if (pc != std::string::npos)
            portText = rest.substr(pc + 1);
    }
    if (u.host.empty() || u.host.find_first_of("/@ ") != std::string::npos)
        return base::Errorf("ice server: bad host {}", url);
    // No port text, as in "host" or "host:", keeps the scheme's default.
    if (!portText.empty()) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
        // The parse must use up all the text, so "80x" is refused; v is wider than 16 bits, so
        // 65536 is caught here instead of wrapping to 0.
        if (ec != std::errc() || p != portText.data() + portText.size() || v == 0 || v > 65535)
            return base::Errorf("ice server: bad port {}", url);
        u.port = std::uint16_t(v);
    }
    return u;
}

} // namespace oxa::webrtc::ice
