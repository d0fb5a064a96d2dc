#pragma once
// The relay's URL shapes. A node keeps its link at /link/<node>; callers reach that node
// at /<node> and everything below it (/<node>/...), which is forwarded unchanged. Node
// names are short and URL-safe so that they never need escaping in either shape.
#include <cstddef>
#include <string>
#include <string_view>

namespace oxa::relay::server {

// Longest node name: a host label's length, plenty for a name a user picks.
inline constexpr std::size_t kMaxNodeName = 63;
// The first path segment that is not a node name but the place where links arrive.
inline constexpr std::string_view kLinkSegment = "link";

// Letters, digits, '-', '_' and '.', 1 to kMaxNodeName of them, not "." or "..", and not
// the link segment.
bool ValidNodeName(std::string_view name);

struct Route {
    enum class Kind {
        None,        // no node named: nothing to forward
        BadName,     // a caller of a node whose name no node can have
        Link,        // a node's link
        BadLinkName, // a link for a name no node can have
        Public,      // a caller of a node
    };
    Kind kind = Kind::None;
    std::string node;
};

// Where a request target (origin form, query allowed) leads.
Route ParseTarget(std::string_view target);

} // namespace oxa::relay::server
