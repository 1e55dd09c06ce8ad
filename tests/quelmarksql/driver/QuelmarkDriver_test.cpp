// The driver's registration with the database-interface layer, end to end
// against the simulated server on loopback.
#include "quelmarksql/driver/QuelmarkDriver.h"

#include <gtest/gtest.h>

#include "platform/dbi/Pool.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/session/QuelmarkConnection.h"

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

// A token-mode session to host "-none" never has a socket; the arguments of
// its requests (the host families always pass one) must not count as a
// closed connection. Any other session without a socket is closed.
TEST(Driver, ArgumentsOfASessionWithoutSocket) {
  for (const std::string host : {"-none", "db.invalid"}) {
    quelmarksql::ConParams p;
    p.M_sHostName = host;
    auto dc = quelmarksql::newDbiConnection(std::make_shared<quelmarksql::QuelmarkConnection>(std::move(p)));
    qm::dbi::NamedValue arg(1, "", qm::dbi::Value(std::string("extras")));
    const qm::Error e = dc->CheckNamedValue(arg);
    if (host == "-none") {
      EXPECT_TRUE(e.IsNil()) << e.Text();
    } else {
      EXPECT_TRUE(e.Is(qm::ErrBadConnection())) << e.Text();
      EXPECT_NE(e.Text().find("[Error 570]"), std::string::npos) << e.Text();
      EXPECT_NE(e.Text().find("Connection is closed"), std::string::npos) << e.Text();
    }
  }
}
