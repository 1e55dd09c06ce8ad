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

// A token-mode session to host "-none" never has a socket: the requests that
// need no database run, with their arguments (the host families always pass
// one); the calls that need the database are refused with 579, never with a
// bad-connection error, which would make the layer above discard the
// session; a ping finds it alive. Any other session without a socket is
// closed (570, bad connection) for all of them.
TEST(Driver, SessionWithoutSocket) {
  const qm::ContextPtr ctx = qm::Context::Background();
  for (const std::string host : {"-none", "db.invalid"}) {
    SCOPED_TRACE(host);
    const bool bNone = host == "-none";
    quelmarksql::ConParams p;
    p.M_sHostName = host;
    auto dc = quelmarksql::newDbiConnection(std::make_shared<quelmarksql::QuelmarkConnection>(std::move(p)));
    auto expect = [&](const qm::Error& e, int nNone, const char* what) {
      SCOPED_TRACE(what);
      if (bNone && nNone == 0) {
        EXPECT_TRUE(e.IsNil()) << e.Text();
        return;
      }
      const int nCode = bNone ? nNone : 570;
      EXPECT_EQ(e.Is(qm::ErrBadConnection()), !bNone) << e.Text();
      EXPECT_NE(e.Text().find("[Error " + std::to_string(nCode) + "]"), std::string::npos) << e.Text();
    };
    qm::dbi::NamedValue arg(1, "", qm::dbi::Value(std::string("extras")));
    expect(dc->CheckNamedValue(arg), 0, "CheckNamedValue");
    expect(dc->Ping(ctx), 0, "Ping");
    auto native = dc->QueryContext(ctx, "{fn quelmark_nativesql}select 1", {});
    expect(native.error(), 0, "a request that needs no database");
    if (native.has_value() && *native) (*native)->Close();
    auto rows = dc->QueryContext(ctx, "select 1", {});
    expect(rows.error(), 579, "a request that needs the database");
    if (rows.has_value() && *rows) (*rows)->Close();
    expect(dc->ExecContext(ctx, "select 1", {}).error(), 579, "ExecContext");
    auto stmt = dc->PrepareContext(ctx, "{fn quelmark_nativesql}select 1");
    expect(stmt.error(), 0, "PrepareContext");
    if (stmt.has_value() && *stmt) (*stmt)->Close();
    expect(dc->BeginTx(ctx, {}).error(), 579, "BeginTx");
  }
}
