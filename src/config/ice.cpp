/*
 * Chooses ICE servers for a peer by comparing tags and turns each chosen string into an entry for
 * the WebRTC stack. GetICEs takes the peer's tags from iceTags and a server's tags from its URL
 * fragment, and keeps the server when the two lists share one. The same peer tags also decide the
 * transport policy and whether the "nowsc" switch is set.
 */
#include "config/ice.h"

#include "config/endpoint.h"
#include "config/url.h"

#include <algorithm>
#include <set>

namespace oxa::config {

namespace {

bool has(const std::vector<std::string> &l, std::string_view t) {
    return std::find(l.begin(), l.end(), t) != l.end();
}

// A server's tags are its fragment split at ","; an untagged server is a relay.
std::vector<std::string> serverTags(const boost::urls::url_view &u) {
    std::string frag = u.fragment();
    if (frag.empty())
        return {"relay"};
    std::vector<std::string> tags;
    std::size_t start = 0;
    for (;;) {
        auto comma = frag.find(',', start);
        // Without a further comma the length is huge and substr clamps it to the rest of the text.
        // Empty tags are kept: "a,,b" gives "a", "" and "b".
        tags.push_back(frag.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return tags;
}

} // namespace

std::vector<std::string> iceTags(const Peer *p) {
    if (p && p->ICE && !p->ICE->empty())
        return *p->ICE;
    return {"relay", "direct"};
}

bool match(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string &t) { return has(b, t); });
}

ICETransportPolicy Peer::ICEPolicy() const {
    // A peer tagged only "eu" gets Relay, because All requires "direct" among its tags.
    return has(iceTags(this), "direct") ? ICETransportPolicy::All : ICETransportPolicy::Relay;
}

bool Peer::WsTransportDisabled() const {
    return has(iceTags(this), "nowsc");
}

ICEServer ParseICEServer(const boost::urls::url_view &u) {
    std::string url = std::string(u.scheme()) + ":" + std::string(HostPort(u));
    // Only the first transport pair counts, valid or not: "transport=tls&transport=udp" adds no
    // suffix.
    for (auto &[k, v] : parseQuery(u.encoded_query())) {
        if (k != "transport")
            continue;
        if (v == "tcp" || v == "udp")
            url += "?transport=" + v;
        break;
    }
    ICEServer s;
    s.URLs.push_back(std::move(url));
    s.CredentialType = "password";
    if (u.has_userinfo()) {
        s.Username = u.user();
        s.Credential = u.password();
    }
    return s;
}

std::vector<ICEServer> Config::GetICEs(const config::Peer *p) const {
    std::vector<ICEServer> out;
    if (!ICE)
        return out;
    auto tags = iceTags(p);
    for (const auto &s : *ICE) {
        auto u = ParseURL(s);
        if (!u)
            continue;
        // A server ending in "#relay,eu" suits a peer tagged "eu" as well as one without tags,
        // which falls back to "relay" and "direct".
        if (match(tags, serverTags(*u)))
            out.push_back(ParseICEServer(*u));
    }
    return out;
}

std::vector<std::string> Config::GetICETags() const {
    // The set removes tags repeated across servers; servers that fail to parse add none.
    std::set<std::string> set{"direct", "relay", "nowsc"};
    if (ICE)
        for (const auto &s : *ICE)
            if (auto u = ParseURL(s))
                for (auto &t : serverTags(*u))
                    set.insert(std::move(t));
    return {set.begin(), set.end()};
}

} // namespace oxa::config
