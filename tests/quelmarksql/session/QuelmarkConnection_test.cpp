/*
 * Checks a connection's store of deferred LOB bytes: registering returns an integer token, and
 * unregistering that token hands the bytes back and removes the entry.
 */
#include "quelmarksql/session/QuelmarkConnection.h"

#include <gtest/gtest.h>

namespace quelmarksql {
namespace {

TEST(DeferredLobRegistry, TokensCountFromOneAndAreTakenBackOnce) {
  QuelmarkConnection con{ConParams{}};
  EXPECT_EQ(registerDeferredLob(con, Bytes{1, 2, 3}), 1);
  EXPECT_EQ(registerDeferredLob(con, Bytes{4}), 2);
  EXPECT_TRUE(hasDeferredLob(con, 1));
  EXPECT_EQ(unRegisterDeferredLob(con, 1), (Bytes{1, 2, 3}));
  EXPECT_FALSE(hasDeferredLob(con, 1));
  EXPECT_TRUE(unRegisterDeferredLob(con, 1).empty());  // unknown token: empty, registry unchanged
  EXPECT_TRUE(hasDeferredLob(con, 2));
  clearDeferredLobs(con);
  EXPECT_FALSE(hasDeferredLob(con, 2));
  // Even an empty value gets a token, and 1 and 2 are not reused after the clear, so a stale token
  // cannot reach newer bytes.
  EXPECT_EQ(registerDeferredLob(con, Bytes{}), 3);  // tokens keep counting within the session
}

}  // namespace
}  // namespace quelmarksql
