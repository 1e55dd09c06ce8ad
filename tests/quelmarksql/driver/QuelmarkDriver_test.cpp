// The driver's registration with the database-interface layer, end to end
// against the simulated server on loopback.
#include "quelmarksql/driver/QuelmarkDriver.h"

#include <gtest/gtest.h>

#include "platform/dbi/Pool.h"
#include "quelmarksql/SimServer.h"

using simserver::SimServer;

TEST(Driver, RegisteredAndOpensThroughPool) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  ASSERT_NE(qm::dbi::FindDriver("quelmark"), nullptr);
  auto pool = qm::dbi::Pool::Open("quelmark", srv.params());
  ASSERT_TRUE(pool.ok()) << (pool.error()).Text();
  auto conn = (*pool)->Pin(qm::Context::Background());
  ASSERT_TRUE(conn.ok()) << (conn.error()).Text();
  EXPECT_TRUE((*conn)->Ping(qm::Context::Background()).IsNil());
  EXPECT_TRUE((*conn)->Close().IsNil());
  EXPECT_TRUE((*pool)->Close().IsNil());
}
