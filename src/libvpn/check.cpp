/*
 * Tests input texts by parsing them and looking at the parts. The URL checks share partsTry and
 * then compare the scheme before the host, so the first failing test decides the message.
 * checkPeerTry builds on the route and WHIP checks and adds the keys.
 */
#include "libvpn/check.h"

#include "config/prefix.h"
#include "config/url.h"
#include "pkg/wgtypes/types.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>

namespace oxa::libvpn {

namespace {

struct Parts {
    std::string scheme; // lower case; empty when there is none
    bool host = false;
};

Parts partsTry(std::string_view text) {
    auto u = config::ParseURL(text).Try();
    Parts p;
    // Lower-cased so that oneOf can compare exactly: "TURN" becomes "turn". The unsigned char
    // parameter matters, since std::tolower is undefined for negative char values.
    p.scheme = std::string(u.scheme());
    std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    p.host = !config::HostPort(u).empty();
    return p;
}

bool oneOf(const std::string &s, std::initializer_list<std::string_view> l) {
    return std::find(l.begin(), l.end(), s) != l.end();
}

} // namespace

void checkICETry(std::string_view ice) {
    Parts p = partsTry(ice);
    if (p.scheme.empty())
        base::Raise(base::Errorf("not url. ice: {}", ice));
    if (!oneOf(p.scheme, {"stun", "turn", "turns"}))
        base::Raise(base::Errorf("unkown scheme. ice: {}", ice));
    if (!p.host)
        base::Raise(base::Errorf("lost host. ice: {}", ice));
}

void checkLinkerTry(std::string_view linker) {
    Parts p = partsTry(linker);
    if (p.scheme.empty())
        base::Raise(base::Errorf("not url. linker: {}", linker));
    if (!oneOf(p.scheme, {"ws", "wss", "http"}))
        base::Raise(base::Errorf("unkown scheme. linker: {}", linker));
    if (!p.host)
        base::Raise(base::Errorf("lost host. linker: {}", linker));
}

void checkWHIPTry(std::string_view whip) {
    Parts p = partsTry(whip);
    if (!oneOf(p.scheme, {"ws", "wss"}))
        base::Raise(base::Errorf("not wss link. whip: {}", whip));
    if (!p.host)
        base::Raise(base::Errorf("lost host. whip: {}", whip));
}

void checkRouteTry(std::string_view route) {
    // The parser's own error is dropped in favour of one that quotes the route.
    if (!config::ParsePrefix(route))
        base::Raise(base::Errorf("parse route failed. {}", route));
}

void checkPeerTry(const config::Peer &p) {
    pkg::wgtypes::ParseKey(p.Pubkey).Try();
    // An empty PSK means none is set, so it is not parsed. An absent Allow or WHIP is skipped as
    // well, and an empty list passes.
    if (!p.PSK.empty())
        pkg::wgtypes::ParseKey(p.PSK).Try();
    if (p.Allow)
        for (const auto &a : *p.Allow)
            checkRouteTry(a);
    if (p.WHIP)
        for (const auto &w : *p.WHIP)
            checkWHIPTry(w);
}

} // namespace oxa::libvpn
