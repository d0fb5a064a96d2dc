/*
 * Exercises channels from real threads: plain and non-blocking sends and receives, closing,
 * cancellation, selects over several channels, and a task group's limit. A task blocks on a
 * channel, awaitParked spins until the channel counts it as parked, and then the test thread acts,
 * so the tests need no sleeps to fix the order. Tasks store their outcome in captured locals, and
 * the test reads these after the group's Wait has returned, which is what lets plain ints and
 * optionals be shared without a lock.
 */
#include "base/chan.h"
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

using namespace oxa::base;

namespace {

// Waits, without sleeping, until n receivers are parked on ch.
template <class T> void awaitParked(const Chan<T> &ch, std::size_t n = 1) {
    // The count is a lower bound, so more receivers than n also satisfy it. A receiver that fails
    // to park makes the test hang here instead of failing.
    while (ch.ParkedReceivers() < n)
        std::this_thread::yield();
}

} // namespace

// With no buffer an item has nowhere to rest, so TrySend must hand it straight to a waiting
// receiver: 1 is refused, 7 is taken, and 8 is refused because the one receiver has left.
TEST(Chan, UnbufferedTrySendNeedsAParkedReceiver) {
    Chan<int> ch;
    EXPECT_FALSE(ch.TrySend(1));
    TaskGroup g;
    Result<int> got = ErrChanEmpty;
    g.Go([&] { got = ch.Recv(Background()); });
    awaitParked(ch);
    EXPECT_TRUE(ch.TrySend(7));
    g.Wait();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 7);
    EXPECT_FALSE(ch.TrySend(8));
}

TEST(Chan, TrySendReachesAReceiverParkedInSelectOnlyOnce) {
    Chan<int> a, b;
    std::optional<int> fromA, fromB;
    int fired = -2;
    TaskGroup g;
    // Select returns the position of the case that fired, here 0 for a and 1 for b. The start
    // value -2 is neither a position nor the -1 that means no case fired.
    g.Go([&] { fired = Select(Background(), OnRecv(a, fromA), OnRecv(b, fromB)); });
    awaitParked(a);
    awaitParked(b);
    EXPECT_TRUE(b.TrySend(2));
    EXPECT_FALSE(a.TrySend(1)); // the select was claimed by b
    g.Wait();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(fromB, 2);
    EXPECT_FALSE(fromA);
    // Winning through b must also withdraw the select from a, or a would go on counting a receiver
    // that has left.
    EXPECT_EQ(a.ParkedReceivers(), 0u);
}

// Two TrySends released together at one parked receiver: exactly one delivers. The
// receiver waits in Recv or in a Select over both channels.
TEST(Chan, RacingTrySendsDeliverOnce) {
    for (bool viaSelect : {false, true}) {
        // The outcome of a race depends on timing, so one round proves little; many rounds give
        // different interleavings a chance.
        for (int round = 0; round < 200; ++round) {
            Chan<int> a, b;
            std::optional<int> fromA, fromB;
            TaskGroup g;
            g.Go([&] {
                if (viaSelect) {
                    Select(Background(), OnRecv(a, fromA), OnRecv(b, fromB));
                } else {
                    auto r = a.Recv(Background());
                    if (r.ok())
                        fromA = *r;
                }
            });
            awaitParked(a);
            // Waiting in Recv, both senders contend for the same receiver on a. Waiting in Select,
            // they come in through different channels and contend for the same select.
            Chan<int> &second = viaSelect ? b : a;
            // Both senders spin on this flag, so neither gets a head start from its thread having
            // been created first.
            std::atomic<bool> go{false};
            std::atomic<int> delivered{0};
            TaskGroup senders;
            senders.Go([&] {
                while (!go)
                    std::this_thread::yield();
                delivered += a.TrySend(1);
            });
            senders.Go([&] {
                while (!go)
                    std::this_thread::yield();
                delivered += second.TrySend(2);
            });
            go = true;
            senders.Wait();
            g.Wait();
            ASSERT_EQ(delivered, 1) << "select " << viaSelect << " round " << round;
            // Checks the receiving side as well: an item reported as delivered but lost would give
            // 0 here.
            ASSERT_EQ(fromA.has_value() + fromB.has_value(), 1);
        }
    }
}

TEST(Chan, SendBlocksUntilTakenAndBufferHoldsCapacity) {
    Chan<std::string> ch;
    TaskGroup g;
    // An Error tests true while it holds an error, so starting with one shows that Send really
    // stored its empty result.
    Error sent = Errorf("not yet");
    g.Go([&] { sent = ch.Send(Background(), "x"); });
    auto r = ch.Recv(Background());
    g.Wait();
    EXPECT_FALSE(sent);
    EXPECT_EQ(*r, "x");

    // Capacity 2: items 1 and 2 fill the buffer and 3 is refused. Taking 1 frees a slot, 3 then
    // fits, and the length is 2 again.
    Chan<int> buf(2);
    EXPECT_TRUE(buf.TrySend(1));
    EXPECT_TRUE(buf.TrySend(2));
    EXPECT_FALSE(buf.TrySend(3));
    EXPECT_EQ(*buf.TryRecv(), 1);
    EXPECT_TRUE(buf.TrySend(3));
    EXPECT_EQ(buf.Len(), 2u);

    // Move-only items; a refused TrySend leaves the item with the caller.
    Chan<std::unique_ptr<int>> owned(1);
    auto p = std::make_unique<int>(1);
    EXPECT_TRUE(owned.TrySend(std::move(p)));
    auto q = std::make_unique<int>(2);
    // std::move is just a cast; q is emptied if the callee moves from it. A refusing TrySend must
    // therefore decide before it touches the item.
    EXPECT_FALSE(owned.TrySend(std::move(q)));
    ASSERT_TRUE(q);
    EXPECT_EQ(**owned.TryRecv(), 1);
}

TEST(Chan, CloseDrainsThenReportsClosedAndWakesWaiters) {
    Chan<int> ch(1);
    ASSERT_TRUE(ch.TrySend(5));
    ch.Close();
    // Closing twice is allowed and changes nothing.
    ch.Close();
    EXPECT_EQ(*ch.Recv(Background()), 5);
    EXPECT_TRUE(Is(ch.Recv(Background()).err(), ErrChanClosed));
    EXPECT_TRUE(Is(ch.TryRecv().err(), ErrChanClosed));
    EXPECT_TRUE(Is(ch.Send(Background(), 1), ErrSendOnClosed));
    EXPECT_FALSE(ch.TrySend(1));

    Chan<int> unbuf;
    Chan<int> other;
    Result<int> got = 0;
    // Starts with a value so that the reset to empty by the closed channel can be seen.
    std::optional<int> fromSel = 9;
    int fired = -2;
    TaskGroup g;
    g.Go([&] { got = unbuf.Recv(Background()); });
    g.Go([&] { fired = Select(Background(), OnRecv(other, fromSel), OnRecv(unbuf, fromSel)); });
    // One receiver waits in Recv and one in Select, and a single Close has to wake both.
    awaitParked(unbuf, 2);
    unbuf.Close();
    g.Wait();
    EXPECT_TRUE(Is(got.err(), ErrChanClosed));
    // A closed channel counts as a ready case: the select reports its position, 1, and leaves the
    // optional empty.
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(fromSel);
}

TEST(Chan, ContextEndsBlockedRecvAndSend) {
    Chan<int> ch;
    auto [ctx, cancel] = WithCancel(Background());
    Result<int> got = 0;
    Error sent;
    TaskGroup g;
    g.Go([&, ctx = ctx] { got = ch.Recv(ctx); });
    awaitParked(ch);
    cancel(Errorf("shutting down"));
    g.Wait();
    // The receive reports Canceled although the cancel gave a cause of its own.
    EXPECT_TRUE(Is(got.err(), Canceled));
    EXPECT_EQ(ch.ParkedReceivers(), 0u);
    EXPECT_FALSE(ch.TrySend(1)); // the cancelled receiver is gone

    auto [tctx, tcancel] = WithTimeout(Background(), std::chrono::milliseconds(5));
    EXPECT_TRUE(Is(ch.Send(tctx, 1), DeadlineExceeded));
    // tctx has already ended when the Send above returns, and ch has no receiver, so the select
    // gives up with -1.
    EXPECT_EQ(Select(tctx, OnSend(ch, 2)), -1);
}

TEST(Chan, SelectSendsAndPicksReadyCases) {
    Chan<int> in(1), out(1);
    ASSERT_TRUE(in.TrySend(4));
    std::optional<int> v;
    bool delivered = false;
    // Both ready: each is picked some of the time.
    int seen[2] = {0, 0};
    // Each round undoes the case that fired, by refilling in or emptying out, so both are ready
    // again. With an even choice, the odds of one side being missed in 100 rounds are negligible.
    for (int i = 0; i < 100; ++i) {
        int k = TrySelect(OnRecv(in, v), OnSend(out, 1, &delivered));
        ASSERT_GE(k, 0);
        ++seen[k];
        if (k == 0)
            ASSERT_TRUE(in.TrySend(4));
        else
            (void)out.TryRecv();
    }
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    // Stays true even if later rounds pick the receive, so a case that does not fire leaves its
    // flag alone.
    EXPECT_TRUE(delivered);
    Chan<int> empty;
    EXPECT_EQ(TrySelect(OnRecv(empty, v)), -1);
}

TEST(TaskGroup, WaitCoversAllTasksAndTryGoHonoursTheLimit) {
    Chan<int> release;
    std::atomic<int> done{0};
    TaskGroup g(2);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(g.TryGo([&] {
            (void)release.Recv(Background());
            ++done;
        }));
    // Both slots are held by tasks blocked on release, so a third task is refused rather than
    // queued.
    EXPECT_FALSE(g.TryGo([] {}));
    awaitParked(release, 2);
    // One Close frees both tasks, with no item needed for either.
    release.Close();
    g.Wait();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(g.Running(), 0u);
    EXPECT_TRUE(g.TryGo([] {}));
}
