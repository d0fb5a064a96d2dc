// The element pool driven with an injected clock: what a trim gives back and what it must
// leave alone, its bound after trimming, and when it asks for the timer again.
#include "wireguard/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace oxa::wireguard;

namespace {

constexpr std::size_t kPage = 4096;
// An element written through: its first page and every page of the buffer after it.
constexpr std::size_t kFull = (kMaxMessageSize / kPage + 2) * kPage;

// Writes the whole buffer, as a datagram of the largest size would.
void fill(Element *e, uint8_t v) {
    std::fill(e->buf.begin(), e->buf.end(), v);
}
bool holds(const Element *e, uint8_t v) {
    return std::all_of(e->buf.begin(), e->buf.end(), [v](uint8_t b) { return b == v; });
}

std::vector<Element *> take(ElementPool &pool, std::size_t n, uint8_t v) {
    std::vector<Element *> out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(pool.TryGet());
        fill(out.back(), v);
    }
    return out;
}

} // namespace

TEST(ElementPool, QuietIntervalGivesBurstBackButNotElementsInUse) {
    ElementPool pool;
    int woken = 0;
    pool.OnActive([&] { ++woken; });
    const Time t0{};

    auto inUse = take(pool, 10, 0x5a);
    auto burst = take(pool, 600, 0x77);
    EXPECT_EQ(woken, 1);
    EXPECT_GE(pool.ResidentBytes(), 610 * kMaxMessageSize);
    for (auto *e : burst)
        pool.Put(e);

    auto first = pool.Trim(t0);
    ASSERT_EQ(first.next, t0 + kPoolTrimInterval);
    EXPECT_EQ(first.unmapped + first.shrunk, 0u);
    EXPECT_EQ(pool.Trim(t0 + kPoolTrimInterval / 2).next, first.next); // not yet

    auto done = pool.Trim(*first.next);
    EXPECT_FALSE(done.next) << "a whole interval without use: settled";
    EXPECT_EQ(done.unmapped, 610 - kPoolKeepElements);
    // Elements in use keep every byte; the free ones left keep their first page only.
    for (auto *e : inUse)
        EXPECT_TRUE(holds(e, 0x5a));
    EXPECT_LE(pool.ResidentBytes(), 10 * kFull + kPoolKeepElements * kPage);

    // Nothing more to do until the pool is used again, which asks for the timer once.
    EXPECT_FALSE(pool.Trim(*first.next + kPoolTrimInterval).next);
    auto again = pool.Get();
    fill(again, 0x11); // trimmed pages come back zeroed and writable
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(pool.Trim(*first.next + kPoolTrimInterval).next);

    // The bound is as before: every element can be out at once, and no more.
    for (std::size_t i = inUse.size() + 1; i < kPoolElements; ++i) {
        auto *e = pool.TryGet();
        ASSERT_NE(e, nullptr) << i;
        e->buf.front() = e->buf.back() = 0x22;
    }
    EXPECT_EQ(pool.TryGet(), nullptr);
    for (auto *e : inUse)
        EXPECT_TRUE(holds(e, 0x5a));
    EXPECT_TRUE(holds(again, 0x11));
}

TEST(ElementPool, LightLoadKeepsWarmElementsAndTrimsTheIdleOnes) {
    ElementPool pool;
    Time now{};
    for (auto *e : take(pool, 600, 0x33))
        pool.Put(e);
    auto t = pool.Trim(now);
    // A few packets at a time keep reusing the same elements at the top of the stack.
    auto cycle = [&] {
        auto few = take(pool, 4, 0x44);
        for (auto *e : few)
            pool.Put(e);
    };
    cycle();
    t = pool.Trim(*t.next);
    ASSERT_TRUE(t.next) << "used in the interval: not settled";
    EXPECT_EQ(t.unmapped, 600 - kPoolKeepElements);
    EXPECT_EQ(t.shrunk, kPoolKeepElements - 4);
    const std::size_t warm = pool.ResidentBytes();
    EXPECT_GE(warm, 4 * kMaxMessageSize);
    EXPECT_LE(warm, 4 * kFull + kPoolKeepElements * kPage);

    cycle();
    t = pool.Trim(*t.next);
    EXPECT_EQ(t.shrunk, 0u) << "the warm ones stay warm while in use";
    EXPECT_EQ(pool.ResidentBytes(), warm);

    t = pool.Trim(*t.next);
    EXPECT_EQ(t.shrunk, 4u);
    EXPECT_FALSE(t.next);
    EXPECT_LE(pool.ResidentBytes(), kPoolKeepElements * kPage);
}

TEST(ElementPool, ShrinkKeepsTheFirstPageOfAnElementInUse) {
    ElementPool pool;
    auto *e = pool.TryGet();
    e->len = 1234;
    fill(e, 0x66);
    // Whether a message of that length reached past the first page.
    EXPECT_FALSE(ElementPool::Spills(e, 1500));
    EXPECT_TRUE(ElementPool::Spills(e, kPage));
    ElementPool::Shrink(e);
    EXPECT_LE(pool.ResidentBytes(), kPage);
    EXPECT_EQ(e->len, 1234u);
    EXPECT_EQ(e->buf[1500], 0x66);
    EXPECT_EQ(e->buf[kMaxMessageSize - 1], 0);
    fill(e, 0x67); // and it takes a message of any size again
    EXPECT_TRUE(holds(e, 0x67));
    pool.Put(e);
}
