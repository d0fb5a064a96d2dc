// Who keeps a node's places when callers keep arriving: those that have spoken, whatever
// their number, within their source's share; the rest give way, the longest held first.
#include "relay/server/places.h"

#include "asio/source.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace oxa::relay::server {
namespace {

// Drives the table without sockets or threads. The tests compare shared pointers, so each arriving
// caller needs an object of its own.
struct FakeCaller : CallerBase {
    void Shutdown() override { ++shutdowns; }
    bool Spoken() const override { return false; } // Places keeps its own record
    int shutdowns = 0;
};

// Each step: a caller named `name` from `source` arrives (spoken: it has completed its
// first message at once), or the caller `name` speaks (source empty).
struct Step {
    // An empty source turns the step into the named caller speaking. The loop then goes straight
    // on, and want and evicted are not looked at.
    std::string name, source;
    bool spoken;
    Places::Outcome want;
    std::string evicted; // whose place it takes, if anyone's
};

TEST(Places, NewcomersTakeThePlacesOfCallersThatHaveNotSpoken) {
    // Four places for the whole node, two of them for one source.
    const PlaceLimits limits{4, 2};
    using O = Places::Outcome;
    // In the first case a1 to d1 fill the node, e1 gets the place of a1, and f1 that of b1, by
    // then the longest held silent one. In the full share case a4 displaces a3 although b1 is
    // silent and older, because source A is at two while the node has room. With a2 and a4 both
    // speakers, a5 is refused and b1 stays.
    struct Case {
        std::string name;
        std::vector<Step> steps;
    } cases[] = {
        {"silent callers give way, the longest held first",
         {{"a1", "A", false, O::Taken, ""},
          {"b1", "B", false, O::Taken, ""},
          {"c1", "C", false, O::Taken, ""},
          {"d1", "D", false, O::Taken, ""},
          {"e1", "E", false, O::Taken, "a1"},
          {"f1", "F", true, O::Taken, "b1"}}},
        {"a full node of speakers refuses",
         {{"a1", "A", true, O::Taken, ""},
          {"a2", "A", true, O::Taken, ""},
          {"b1", "B", true, O::Taken, ""},
          {"c1", "C", true, O::Taken, ""},
          {"d1", "D", false, O::NodeBusy, ""}}},
        {"a silent one among speakers gives way",
         {{"a1", "A", true, O::Taken, ""},
          {"b1", "B", false, O::Taken, ""},
          {"c1", "C", true, O::Taken, ""},
          {"c2", "C", true, O::Taken, ""},
          {"d1", "D", true, O::Taken, "b1"},
          {"d2", "D", false, O::NodeBusy, ""}}},
        {"one source holds at most its share, even of speakers",
         {{"a1", "A", true, O::Taken, ""},
          {"a2", "A", true, O::Taken, ""},
          {"a3", "A", true, O::SourceBusy, ""},
          {"b1", "B", true, O::Taken, ""}}},
        {"a full share is relieved by the source's own silent callers only",
         {{"a1", "A", false, O::Taken, ""},
          {"b1", "B", false, O::Taken, ""},
          {"a2", "A", true, O::Taken, ""},
          {"a3", "A", false, O::Taken, "a1"},
          {"a4", "A", true, O::Taken, "a3"},
          {"a5", "A", false, O::SourceBusy, ""}}},
        {"a caller that has spoken keeps its place",
         {{"a1", "A", false, O::Taken, ""},
          {"b1", "B", false, O::Taken, ""},
          {"c1", "C", false, O::Taken, ""},
          {"d1", "D", false, O::Taken, ""},
          {"a1", "", true, O::Taken, ""}, // a1 speaks
          {"e1", "E", false, O::Taken, "b1"}}},
    };
    for (const auto &c : cases) {
        Places p;
        // Keeps every caller of the case by name, evicted ones included, so that a later step can
        // name whose place it expects to take.
        std::map<std::string, std::shared_ptr<FakeCaller>> callers;
        std::map<std::string, std::uint64_t> ids;
        for (const auto &s : c.steps) {
            if (s.source.empty()) {
                // at() throws when the name has not taken a place before, so a mistyped step
                // cannot pass unnoticed.
                p.Spoke(ids.at(s.name));
                continue;
            }
            auto fc = std::make_shared<FakeCaller>();
            callers[s.name] = fc;
            auto r = p.Take(fc, s.source, s.spoken, limits);
            EXPECT_EQ(r.outcome, s.want) << c.name << ": " << s.name;
            // Compared for refusals too: a caller that gets no place must not cost another one its
            // own.
            EXPECT_EQ(r.evicted, s.evicted.empty() ? nullptr : callers.at(s.evicted))
                << c.name << ": " << s.name;
            // Only a taken place has an id that a later speaking step can use.
            if (r.outcome == O::Taken)
                ids[s.name] = r.id;
        }
        // An eviction swaps one caller for another, so the count stays within the four places.
        EXPECT_LE(p.Held(), limits.perNode) << c.name;
    }
}

// A place belongs to the id that Take returned, not to the caller object, so a late Release of an
// evicted id must change nothing.
TEST(Places, AGivenAwayPlaceIsNotGivenBackTwice) {
    Places p;
    // With a single place every further Take has to evict the silent holder or be refused.
    const PlaceLimits limits{1, 1};
    auto a = std::make_shared<FakeCaller>(), b = std::make_shared<FakeCaller>();
    auto ra = p.Take(a, "A", false, limits);
    auto rb = p.Take(b, "A", false, limits);
    ASSERT_EQ(rb.evicted, a);
    p.Release(ra.id); // the evicted caller ends and gives back what it no longer holds
    EXPECT_EQ(p.Held(), 1u);
    // The same object takes a place again, now under a new id and from another source. It evicts
    // b, which has not spoken.
    EXPECT_EQ(p.Take(a, "B", true, limits).evicted, b);
    // The id of b is stale by now. Were it counted, Held would fall to 0 while a still has its
    // place.
    p.Release(rb.id);
    EXPECT_EQ(p.Held(), 1u);
}

TEST(Places, SourceIsAnIPv4AddressOrAnIPv6Slash64) {
    using boost::asio::ip::make_address;
    // The second pair shares its first 64 bits, 2001:db8:1:2, and is one source. The third differs
    // in the fourth group, inside those bits, and is two. An IPv4 address mapped into IPv6 counts
    // as the plain IPv4 address.
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"192.0.2.1", "192.0.2.2", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:192.0.2.1", "192.0.2.1", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(asio::SourceOf(make_address(c.a)) == asio::SourceOf(make_address(c.b)), c.same)
            << c.a << " " << c.b;
}

} // namespace
} // namespace oxa::relay::server
