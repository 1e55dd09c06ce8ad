/*
 * Checks the Error value type. A default-built Error is nil, CausedBy and FollowedBy chain errors
 * into one multi-line text, and Is looks through every level of that chain for a sentinel by
 * identity.
 */
#include "platform/Error.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Error, NilPrintsAndCompares) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "<nil>");
  EXPECT_TRUE(none.Is(Error()));
  EXPECT_FALSE(none.Is(ErrBadConnection()));
}

TEST(Error, SentinelsSurviveTwoLevelsOfChaining) {
  const Error first = Error::New("first");
  const Error bad = ErrorKeepingSentinels("lost the line", {&ErrBadConnection()});
  const Error level1 = first.FollowedBy(bad);
  const Error level2 = Error::New("outer").CausedBy(level1);
  EXPECT_EQ(level2.Text(), "outer\nCaused by first\nFollowed by lost the line");
  EXPECT_TRUE(level2.Is(ErrBadConnection()));
  EXPECT_FALSE(level2.Is(ErrEndOfData()));

  const Error both = level2.FollowedBy(ErrEndOfData());
  EXPECT_TRUE(both.Is(ErrBadConnection()));
  EXPECT_TRUE(both.Is(ErrEndOfData()));
}

TEST(Error, JoinWithNilKeepsTheOtherSide) {
  const Error e = Error::New("x");
  EXPECT_EQ(e.FollowedBy(Error()).Text(), "x");
  // Nil is the argument above and the receiver here; in both cases the join adds no label and the
  // text stays "x".
  EXPECT_EQ(Error().CausedBy(e).Text(), "x");
  EXPECT_TRUE(ErrEndOfData().Is(ErrEndOfData()));
  EXPECT_FALSE(Error::New("EOF").Is(ErrEndOfData()));  // identity, not text
}

}  // namespace
}  // namespace qm
