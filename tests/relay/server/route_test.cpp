/*
 * Checks how a request target is sorted into link, public or refused kinds and which node name
 * comes out of it. A table pairs each target with its expected result, and one loop parses the
 * targets in turn, comparing both parts and printing the target on a mismatch.
 */
#include "relay/server/route.h"

#include <gtest/gtest.h>

#include <string>

namespace oxa::relay::server {
namespace {

using K = Route::Kind;

TEST(Route, TargetsLeadToLinksAndCallers) {
    // Pins both sides of the length limit: this name still gives Public, while one more letter
    // gives BadName.
    const std::string longest(kMaxNodeName, 'n');
    struct Case {
        std::string target;
        K kind;
        std::string node;
    } cases[] = {
        {"/link/alice", K::Link, "alice"},
        {"/link/alice/", K::Link, "alice"},
        {"/link/a.b-c_9?x=1", K::Link, "a.b-c_9"},
        {"/link/", K::BadLinkName, ""},
        {"/link", K::BadLinkName, ""},
        {"/link/alice/more", K::BadLinkName, ""},
        {"/link/al%20ice", K::BadLinkName, ""},
        {"/link/..", K::BadLinkName, ""},
        {"/link/link", K::BadLinkName, ""},
        {"/alice", K::Public, "alice"},
        {"/alice/", K::Public, "alice"},
        {"/alice/whip/x?y=/z", K::Public, "alice"},
        {"/alice?q", K::Public, "alice"},
        {"/" + longest + "/x", K::Public, longest},
        {"/" + longest + "n", K::BadName, ""},
        {"/al ice/", K::BadName, ""},
        {"/%61lice", K::BadName, ""},
        {"/.", K::BadName, ""},
        {"/", K::None, ""},
        {"", K::None, ""},
        {"//alice", K::None, ""},
        {"http://host/alice", K::None, ""},
        {"*", K::None, ""},
    };
    for (const auto &c : cases) {
        const Route r = ParseTarget(c.target);
        EXPECT_EQ(r.kind, c.kind) << c.target;
        // Kinds without a usable name must leave the node empty. Percent escapes are not decoded,
        // so /%61lice is refused instead of becoming alice.
        EXPECT_EQ(r.node, c.node) << c.target;
    }
}

} // namespace
} // namespace oxa::relay::server
