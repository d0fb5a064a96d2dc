#include "bind/packet_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace oxa;
using bind::PacketMsg;
using bind::PacketQueue;

namespace {

PacketMsg packet(std::size_t size, std::uint8_t tag) {
    return PacketMsg{whip::Bytes(size, tag), nullptr};
}

} // namespace

// A burst past the byte bound keeps what fits, in order, and counts the rest; a tiny
// message is charged its overhead, so a flood of them cannot hold many times the bound.
TEST(PacketQueue, KeepsWhatFitsInBytesAndCountsTheRest) {
    constexpr std::size_t kSize = 1000;
    constexpr std::size_t kFits = 5;
    PacketQueue q(kFits * (kSize + bind::kPacketOverhead));
    const auto gen = q.Open();
    std::deque<PacketMsg> burst;
    for (std::uint8_t i = 0; i < 8; ++i)
        burst.push_back(packet(kSize, i));
    q.TryPushAll(burst);
    EXPECT_FALSE(q.TryPush(packet(1, 99))); // the overhead alone no longer fits
    EXPECT_EQ(q.Dropped(), 4u);
    for (std::uint8_t i = 0; i < kFits; ++i) {
        auto m = q.Pop(gen);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->data, whip::Bytes(kSize, i));
    }
    EXPECT_TRUE(q.TryPush(packet(kSize, 7)));
    EXPECT_EQ(q.Pop(gen)->data, whip::Bytes(kSize, 7));
}

// A waiting Push completes once a Pop makes room; Close ends waiting Pops and Pushes, and
// a receiver of an older opening sees its generation closed.
TEST(PacketQueue, PushWaitsForRoomAndCloseEndsEveryWait) {
    PacketQueue q(2 * (100 + bind::kPacketOverhead));
    auto gen = q.Open();
    ASSERT_TRUE(q.TryPush(packet(100, 1)));
    ASSERT_TRUE(q.TryPush(packet(100, 2)));
    auto pushed =
        std::async(std::launch::async, [&] { return q.Push(base::Background(), packet(100, 3)); });
    EXPECT_EQ(pushed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(q.Pop(gen)->data[0], 1);
    EXPECT_TRUE(pushed.get());
    EXPECT_EQ(q.Pop(gen)->data[0], 2);
    EXPECT_EQ(q.Pop(gen)->data[0], 3);
    EXPECT_EQ(q.Dropped(), 0u);

    // A full queue and a pusher whose context ends.
    ASSERT_TRUE(q.TryPush(packet(100, 4)));
    ASSERT_TRUE(q.TryPush(packet(100, 5)));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto abandoned =
        std::async(std::launch::async, [&, ctx = ctx] { return q.Push(ctx, packet(100, 6)); });
    cancel();
    EXPECT_FALSE(abandoned.get());

    auto waiting = std::async(std::launch::async, [&] {
        q.Pop(gen); // 4
        q.Pop(gen); // 5
        return q.Pop(gen);
    });
    while (q.Waiting() == 0)
        std::this_thread::yield();
    const auto next = q.Open(); // a reopen ends the old generation's receivers
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(q.Push(base::Background(), packet(1, 1)));
    q.Close();
    EXPECT_FALSE(q.Pop(next));
    EXPECT_FALSE(q.TryPush(packet(1, 1)));
    EXPECT_FALSE(q.Push(base::Background(), packet(1, 1)));
}
