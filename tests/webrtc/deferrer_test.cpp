/*
 * Checks when deferred callbacks run: at the end of the outermost scope, or else in one handler
 * posted to the io_context. A table of cases drives the first test, each on a fresh Fixture whose
 * log gathers deliveries and markers in the order they happen; the io_context is then polled and
 * the handler count, log and pending count compared. The second test ends the owner or clears the
 * batch at awkward moments.
 */
#include "webrtc/deferrer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace oxa::webrtc {
namespace {

struct Fixture {
    // Declared before d, which is built on it, so that it is destroyed after d.
    boost::asio::io_context io;
    // The owner: the deferrer is part of it, and its callbacks hold it weakly, as the
    // stack's do.
    std::shared_ptr<int> owner = std::make_shared<int>();
    std::optional<Deferrer> d{std::in_place, io};
    std::string log; // what was delivered, in order; "|" marks where the caller saw it happen
    // The weak pointer is locked at delivery, not when deferring, so a callback that runs after
    // the owner is gone leaves the log unchanged.
    void note(char c) {
        d->Defer([this, c, weak = std::weak_ptr<int>(owner)] {
            if (weak.lock())
                log += c;
        });
    }
    void end() {
        d.reset();
        owner.reset();
    }
};

TEST(Deferrer, DeliversInOrderAtTheOutermostEnd) {
    struct Case {
        const char *name;
        std::function<void(Fixture &)> run; // the stack's work, before the io_context runs
        std::string delivered;              // log once the io_context has run
        std::size_t handlers;               // handlers that ran for it
    };
    const std::vector<Case> cases = {
        {"outside any scope: one handler of its own for the batch",
         [](Fixture &f) {
             f.note('a');
             f.note('b');
             f.log += '|';
             f.note('c');
         },
         "|abc", 1},
        {"inside a scope: at its end, no handler",
         [](Fixture &f) {
             {
                 Deferrer::Scope s(*f.d);
                 f.note('a');
                 f.note('b');
                 f.log += '|';
             }
             f.log += '|';
         },
         "|ab|", 0},
        {"a nested scope delivers nothing; the outermost one delivers all",
         [](Fixture &f) {
             Deferrer::Scope outer(*f.d);
             f.note('a');
             {
                 Deferrer::Scope inner(*f.d);
                 f.note('b');
             }
             f.log += '|';
         },
         "|ab", 0},
        {"a scope that ends before the posted handler delivers the earlier ones too",
         [](Fixture &f) {
             // The handler posted for a is still queued when the scope delivers a and b. The count
             // of 1 shows that this same handler then serves c.
             f.note('a');
             {
                 Deferrer::Scope s(*f.d);
                 f.note('b');
             }
             f.log += '|';
             f.note('c');
         },
         "ab|c", 1},
        {"a callback that causes others, directly or in a call of its own, sees them after "
         "the batch",
         [](Fixture &f) {
             // The batch is this callback and b. It logs a, queues c and d, and the inner scope
             // delivers nothing because a delivery is under way; then come the marker, b, c and d.
             f.d->Defer([&f] {
                 f.log += 'a';
                 f.note('c');
                 {
                     Deferrer::Scope call(*f.d); // the callback calls back into the stack
                     f.note('d');
                 }
                 f.log += '|';
             });
             f.note('b');
         },
         "a|bcd", 1},
        {"a callback deferred after a posted delivery gets a handler of its own",
         [](Fixture &f) {
             f.note('a');
             // This delivers a, and its handler is not in the count below, which covers the final
             // poll alone. Without the restart that poll would return 0 at once.
             f.io.poll();
             f.io.restart(); // out of work, as a stack's io_context never is
             f.note('b');
         },
         "ab", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.run(f);
        EXPECT_EQ(f.io.poll(), c.handlers);
        EXPECT_EQ(f.log, c.delivered);
        EXPECT_EQ(f.d->Pending(), 0u);
    }
}

TEST(Deferrer, NothingReachesAGoneOwner) {
    {
        SCOPED_TRACE("the owner ends before the posted handler runs");
        Fixture f;
        f.note('a');
        f.end();
        // The posted handler outlives the deferrer: it still runs and is counted, but delivers
        // nothing.
        EXPECT_EQ(f.io.poll(), 1u);
        EXPECT_EQ(f.log, "");
    }
    {
        SCOPED_TRACE("a callback ends the owner: the rest of its batch finds it gone");
        Fixture f;
        f.note('a');
        // Destroys the deferrer from inside its own delivery loop.
        f.d->Defer([&f] { f.end(); });
        f.note('b');
        f.io.poll();
        EXPECT_EQ(f.log, "a");
    }
    {
        SCOPED_TRACE("a callback clears the batch (its owner closed)");
        Fixture f;
        f.d->Defer([&f] { f.d->Clear(); });
        f.note('a');
        f.io.poll();
        EXPECT_EQ(f.log, "");
        f.io.restart();
        f.note('b'); // the owner still works after it
        f.io.poll();
        EXPECT_EQ(f.log, "b");
    }
}

} // namespace
} // namespace oxa::webrtc
