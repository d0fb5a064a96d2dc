#include "relay/server/links.h"

#include <gtest/gtest.h>

#include <string>

namespace oxa::relay::server {
namespace {

std::shared_ptr<Link> link(std::string node, std::string user) {
    auto l = std::make_shared<Link>();
    l->node = std::move(node);
    l->user = std::move(user);
    return l;
}

// No session in these tests: the table only files what Attach starts.
std::shared_ptr<yamux::Session> noSession() {
    return nullptr;
}

TEST(Links, SameUserReplacesOtherUserIsRefused) {
    Links t;
    auto a1 = link("alice", "u1");
    EXPECT_EQ(t.Put(a1).outcome, Links::Outcome::Added);
    // Filed but without its session yet: callers do not find it.
    EXPECT_EQ(t.Get("alice"), nullptr);
    t.Attach(a1, noSession);
    EXPECT_EQ(t.Put(link("alice", "u2")).outcome, Links::Outcome::Taken);
    EXPECT_EQ(t.Get("alice"), a1);

    auto a2 = link("alice", "u1");
    auto r = t.Put(a2);
    EXPECT_EQ(r.outcome, Links::Outcome::Replaced);
    EXPECT_EQ(r.old, a1);
    t.Attach(a2, noSession);
    EXPECT_EQ(t.Get("alice"), a2);
    // The replaced link's end must not take its successor out of the table.
    EXPECT_FALSE(t.Remove(a1));
    EXPECT_EQ(t.Get("alice"), a2);
    EXPECT_TRUE(t.Remove(a2));
    EXPECT_EQ(t.Get("alice"), nullptr);
    EXPECT_EQ(t.Size(), 0u);
}

TEST(Links, BoundedTable) {
    Links t;
    for (std::size_t i = 0; i < kMaxLinks; ++i)
        ASSERT_EQ(t.Put(link("n" + std::to_string(i), "")).outcome, Links::Outcome::Added);
    EXPECT_EQ(t.Put(link("one-more", "")).outcome, Links::Outcome::Full);
    // A node already linked may still be replaced when the table is full.
    EXPECT_EQ(t.Put(link("n0", "")).outcome, Links::Outcome::Replaced);
    EXPECT_EQ(t.TakeAll().size(), kMaxLinks);
    EXPECT_EQ(t.Size(), 0u);
}

} // namespace
} // namespace oxa::relay::server
