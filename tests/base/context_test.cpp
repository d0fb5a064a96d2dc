/*
 * Checks contexts that end by cancel, by deadline or together with their parent. Err tells the
 * kind of end, while Cause keeps the reason given first and passes it down to descendants
 * unchanged. A child is tied to its parent by a hook registered there, so the tests also count
 * hooks, to show that ended or dropped children leave nothing behind. The races between
 * cancelling, stopping a hook and creating a child are repeated over many rounds.
 */
#include "base/context.h"
#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace oxa::base;
using namespace std::chrono_literals;

TEST(Context, FirstCancelWinsAndFixesCause) {
    auto [ctx, cancel] = WithCancel(Background());
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(ctx.Err());
    Error first = Errorf("read got error. EOF");
    // A copied cancel function acts on the same context, so the call through the copy settles the
    // cause and "later" is ignored.
    CancelFunc copy = cancel;
    copy(first);
    cancel(Errorf("later"));
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err(), Canceled);
    EXPECT_EQ(ctx.Err().Text(), "context canceled");
    EXPECT_EQ(ctx.Cause(), first);

    auto [plain, plainCancel] = WithCancel(Background());
    plainCancel();
    // With no reason given, Cause falls back to the same value as Err.
    EXPECT_EQ(plain.Cause(), Canceled);
}

TEST(Context, ChildrenEndWithParentNotTheOtherWay) {
    auto [parent, cancelParent] = WithCancel(Background());
    auto [child, cancelChild] = WithCancel(parent);
    auto [grandchild, cancelGrandchild] = WithCancel(child);
    auto [sibling, cancelSibling] = WithCancel(parent);
    // Ending one child must reach neither its parent nor the parent's other children.
    cancelSibling();
    EXPECT_FALSE(parent.Done());
    EXPECT_FALSE(child.Done());

    Error cause = Errorf("device stopped");
    cancelParent(cause);
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(grandchild.Done());
    // The cause travels two levels down unchanged, while Err still gives the plain kind of end.
    EXPECT_EQ(grandchild.Cause(), cause);
    EXPECT_EQ(grandchild.Err(), Canceled);

    // A child of an ended context is born ended.
    auto [late, lateCancel] = WithCancel(parent);
    EXPECT_EQ(late.Cause(), cause);
}

TEST(Context, DeadlinesEndWithDeadlineExceededAndInheritTheSoonerOne) {
    auto [ctx, cancel] = WithTimeout(Background(), 5ms);
    // The child asks for an hour but its parent ends in 5 ms, so it takes over the parent's
    // deadline and the Wait below is short.
    auto [child, cancelChild] = WithTimeout(ctx, 1h);
    EXPECT_EQ(child.Deadline(), ctx.Deadline());
    child.Wait();
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(child.Err(), DeadlineExceeded);
    EXPECT_EQ(child.Cause().Text(), "context deadline exceeded");
    // The deadline has already ended ctx, so this cancel cannot replace the cause.
    cancel(Errorf("too late"));
    EXPECT_EQ(ctx.Cause(), DeadlineExceeded);

    auto [past, pastCancel] = WithDeadline(Background(), Clock::now() - 1s);
    EXPECT_EQ(past.Err(), DeadlineExceeded);

    auto [long_, longCancel] = WithTimeout(Background(), 1h);
    EXPECT_FALSE(long_.WaitFor(1ms));
    longCancel();
    // Returns at once despite the hour, because the context has ended; true means ended, false
    // means the wait ran out first.
    EXPECT_TRUE(long_.WaitFor(1h));
    EXPECT_EQ(long_.Err(), Canceled);
}

TEST(Context, OnCancelRunsOnceAndStopsCleanly) {
    auto [ctx, cancel] = WithCancel(Background());
    int ran = 0, stopped = 0;
    CancelRegistration keep = ctx.OnCancel([&] { ++ran; });
    CancelRegistration drop = ctx.OnCancel([&] { ++stopped; });
    // True means that the hook was removed before it could run, so stopped stays 0 below.
    EXPECT_TRUE(drop.Stop());
    cancel();
    cancel();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(stopped, 0);
    EXPECT_FALSE(keep.Stop()); // it already ran
    // Registered after the end: runs at once.
    CancelRegistration late = ctx.OnCancel([&] { ++ran; });
    EXPECT_EQ(ran, 2);
    CancelRegistration never = Background().OnCancel([&] { ++ran; });
    // The background context does not end, so there is no pending hook to remove.
    EXPECT_FALSE(never.Stop());
}

// Stop() returns only once a hook running on another thread has finished, so the hook
// may use the registering function's locals.
TEST(Context, StopWaitsForARunningHook) {
    for (int round = 0; round < 100; ++round) {
        auto [ctx, cancel] = WithCancel(Background());
        auto local = std::make_unique<std::atomic<int>>(0);
        CancelRegistration reg = ctx.OnCancel([p = local.get()] { p->store(1); });
        TaskGroup g;
        g.Go([cancel = cancel] { cancel(); });
        bool removed = reg.Stop();
        // Both outcomes of the race are valid, but the answer must match the effect: true means
        // the hook has not run and will not, so 0; false means that it has finished, so 1.
        EXPECT_EQ(local->load(), removed ? 0 : 1);
        g.Wait();
        // Checked again after the cancelling thread is done, to catch a removed hook that ran
        // late.
        EXPECT_EQ(local->load(), removed ? 0 : 1);
    }
}

// A long-lived parent does not collect its children: a child's registration on it goes
// when the child ends or is dropped.
TEST(Context, EndedChildrenLeaveTheParent) {
    auto [parent, cancelParent] = WithCancel(Background());
    for (int i = 0; i < 100; ++i) {
        auto [child, cancelChild] = WithCancel(parent);
        auto [grandchild, cancelGrandchild] = WithTimeout(child, std::chrono::hours(1));
        // Just the child hooks onto the parent, since the grandchild hooks onto the child. A count
        // of 1 in every pass shows that earlier children are gone.
        EXPECT_EQ(detail::HookCount(parent), 1u);
        // Odd passes end the child by cancelling it, even ones by letting it go out of scope; both
        // must remove the hook.
        if (i % 2)
            cancelChild();
    }
    EXPECT_EQ(detail::HookCount(parent), 0u);
    cancelParent();
}

// A child created while its parent is being cancelled still ends with it.
TEST(Context, ChildBornDuringParentCancelEnds) {
    for (int round = 0; round < 200; ++round) {
        auto [parent, cancelParent] = WithCancel(Background());
        Context child;
        TaskGroup g;
        g.Go([&, parent = parent] {
            auto [c, cancel] = WithCancel(parent);
            // Keeps the child alive after the task's own handles are gone, so that its end can be
            // checked.
            child = c;
            if (round % 2)
                cancel();
        });
        // Races with WithCancel in the task: the child either is hooked in time to be told, or
        // finds the parent already ended.
        cancelParent(Errorf("stop"));
        g.Wait();
        ASSERT_TRUE(child.Done()) << round;
        // A hook added while the parent was ending must not stay behind on it.
        EXPECT_EQ(detail::HookCount(parent), 0u);
    }
}
