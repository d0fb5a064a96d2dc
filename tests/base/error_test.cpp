/*
 * Checks that wrapped errors still match their sentinel by identity, and that a raised error comes
 * back as a value.
 */
#include "base/error.h"

#include <gtest/gtest.h>

using namespace oxa::base;

TEST(Error, IsFollowsWrapsAndComparesByIdentity) {
    const Error closed = Error::New("use of closed network connection");
    const Error other = Error::New("use of closed network connection");
    Error wrapped = Wrapf(closed, "send: {}", closed.Text());
    EXPECT_EQ(wrapped.Text(), "send: use of closed network connection");
    EXPECT_TRUE(Is(wrapped, closed));
    EXPECT_FALSE(Is(wrapped, other)); // same text, different sentinel
    EXPECT_FALSE(Is(Error{}, closed));
    EXPECT_FALSE(Error{});
}

TEST(Error, CatchReturnsTheRaisedErrorOnce) {
    // Try raises the error held in the Result and Catch hands it back; a Result with a value
    // raises nothing.
    Error e = Catch([] { Result<int>(Errorf("bad {}", 7)).Try(); });
    EXPECT_EQ(e.Text(), "bad 7");
    EXPECT_FALSE(Catch([] { EXPECT_EQ(Result<int>(3).Try(), 3); }));
}
