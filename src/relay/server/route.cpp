/*
 * Decides what a request target names: a node's link, a node for a caller, or nothing usable.
 * ParseTarget works on views into the target, and named checks the name and copies it into the
 * Route.
 */
#include "relay/server/route.h"

namespace oxa::relay::server {

bool ValidNodeName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNodeName || name == "." || name == ".." ||
        name == kLinkSegment)
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

namespace {
// The first segment of path (which starts with '/') and what follows it.
std::pair<std::string_view, std::string_view> firstSegment(std::string_view path) {
    // path must not be empty, as removing a prefix from an empty view is undefined.
    path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos)
        return {path, {}};
    return {path.substr(0, slash), path.substr(slash)};
}

Route named(Route::Kind kind, Route::Kind bad, std::string_view name) {
    if (!ValidNodeName(name))
        return {bad, {}};
    return {kind, std::string(name)};
}
} // namespace

Route ParseTarget(std::string_view target) {
    // Without a '?' or '#' the search gives npos, and substr keeps the whole target.
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target[0] != '/')
        return {};
    auto [first, rest] = firstSegment(target);
    if (first.empty())
        return {};
    if (first == kLinkSegment) {
        // "/link/a/" splits into node "a" and tail "/", which is accepted; "/link/a/b" leaves "/b"
        // and is refused. A bare "/link" has no rest, so "/" stands in and yields an empty name,
        // hence BadLinkName.
        auto [node, tail] = firstSegment(rest.empty() ? std::string_view("/") : rest);
        // A link names exactly one node: /link/<node>, with at most a trailing slash.
        if (!tail.empty() && tail != "/")
            return {Route::Kind::BadLinkName, {}};
        return named(Route::Kind::Link, Route::Kind::BadLinkName, node);
    }
    return named(Route::Kind::Public, Route::Kind::BadName, first);
}

} // namespace oxa::relay::server
