// The row cursor against the simulated server when the line or the server
// fails in the middle of a result: a result ends only at its end of request,
// every other end is an error, and no wait outlasts the request's deadline or
// its cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/dbi/Pool.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/net/CertCheckHook.h"
#include "quelmarksql/net/TlsSocket.h"

using simserver::SimServer;
using namespace quelmarksql;

namespace {

bool hasCode(const qm::Error& e, int code) {
  return e.Text().find("[Error " + std::to_string(code) + "]") != std::string::npos;
}

// Accepts every certificate: the server's is self-signed.
CertCheckResult acceptAll(const NetParams&, int, const socketAddress&, const TlsSocket&) { return {"U", {}}; }

struct CertCheckerScope {
  CertChecker prev = setCertChecker(&acceptAll);
  ~CertCheckerScope() { setCertChecker(prev); }
};

// One pinned connection of a pool over the driver.
struct Pinned {
  std::shared_ptr<qm::dbi::Pool> pool;
  std::shared_ptr<qm::dbi::Conn> conn;
  Pinned(const SimServer& srv, const std::string& sslmode, const std::string& extra = "") {
    auto p = qm::dbi::Pool::Open("quelmark", srv.params(sslmode, extra));
    EXPECT_TRUE(p.ok()) << p.error().Text();
    if (!p.ok()) return;
    pool = *p;
    auto c = pool->Pin(qm::Context::Background());
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (c.ok()) conn = *c;
  }
  ~Pinned() {
    if (conn) conn->Close();
    if (pool) pool->Close();
  }
};

// Reads every row of the first result; the rows read and the cursor's error.
struct Drained {
  std::int64_t nRows = 0;
  qm::Error err;
};
Drained drain(qm::dbi::Cursor& c) {
  Drained d;
  std::vector<qm::dbi::Value> row;
  while (c.Next(row)) ++d.nRows;
  d.err = c.Err();
  return d;
}

}  // namespace

TEST(RowsCursor, ConnectionClosedInsideAResultIsALostConnection) {
  // The server closes the line normally (a bare FIN, also beneath TLS without
  // close_notify) after part of a long answer: the rows read so far arrive,
  // then error 301, never a normal end of the rows.
  CertCheckerScope certs;
  for (const char* sslmode : {"DISABLE", "REQUIRE"}) {
    SimServer srv({"--replay-rows", "20000", "--fault", "close-after-bytes=300000"});
    ASSERT_TRUE(srv.ok());
    Pinned pin(srv, sslmode, "\"max_message_body\":\"64000\"");
    ASSERT_TRUE(pin.conn) << sslmode;
    auto c = pin.conn->Query(qm::Context::Background(), "SELECT * FROM replay");
    ASSERT_TRUE(c.ok()) << sslmode << ": " << c.error().Text();
    const Drained d = drain(**c);
    EXPECT_GT(d.nRows, 0) << sslmode;
    EXPECT_LT(d.nRows, 20000) << sslmode;
    EXPECT_TRUE(hasCode(d.err, 301)) << sslmode << ": " << d.err.Text();
    EXPECT_TRUE(d.err.Is(qm::ErrBadConnection())) << sslmode;
    EXPECT_FALSE(d.err.Is(qm::ErrEndOfData())) << sslmode;
  }
}

TEST(RowsCursor, UnansweredContinueEndsAtTheRequestTimeoutOrACancel) {
  // The server answers the request but never a Continue: the wait for more
  // rows ends at request_timeout or when the request's context is
  // cancelled, and the Abort then sent, which the server answers, keeps the
  // session in step: it runs the next request. The cancel parcel at Close,
  // never answered either, is awaited for request_timeout; its answer could
  // still come afterwards, so the session is then lost, never reused.
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> args{"--replay-rows", "5000", "--fault", "never-answer=6"};
  const std::string small = "\"max_message_body\":\"64000\"";
  // A hang check only: a cancel that comes before the Continue goes out (a
  // slow start under load) leaves the cancel parcel to be sent, and its
  // answer, which this server never gives, is awaited for 30 seconds.
  const auto bound = std::chrono::seconds(45);
  {
    SimServer srv(args);
    ASSERT_TRUE(srv.ok());
    Pinned pin(srv, "DISABLE", small + ",\"request_timeout\":\"1\"");
    ASSERT_TRUE(pin.conn);
    auto c = pin.conn->Query(qm::Context::Background(), "SELECT * FROM replay");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    const auto t0 = Clock::now();
    const Drained d = drain(**c);
    EXPECT_LT(Clock::now() - t0, bound);
    EXPECT_GT(d.nRows, 0);
    EXPECT_LT(d.nRows, 5000);
    EXPECT_TRUE(hasCode(d.err, 531)) << d.err.Text();
    EXPECT_FALSE(d.err.Is(qm::ErrBadConnection())) << d.err.Text();
    (*c)->Close();
    auto next = pin.conn->Query(qm::Context::Background(), "SELECT * FROM replay");
    ASSERT_TRUE(next.ok()) << next.error().Text();
    std::vector<qm::dbi::Value> row;
    EXPECT_TRUE((*next)->Next(row)) << (*next)->Err().Text();
  }
  {
    SimServer srv(args);
    ASSERT_TRUE(srv.ok());
    Pinned pin(srv, "DISABLE", small);
    ASSERT_TRUE(pin.conn);
    auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
    auto c = pin.conn->Query(ctx, "SELECT * FROM replay");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancel();
    });
    const auto t0 = Clock::now();
    const Drained d = drain(**c);
    t.join();
    EXPECT_LT(Clock::now() - t0, bound);
    EXPECT_LT(d.nRows, 5000);
    EXPECT_FALSE(d.err.IsNil());
  }
  {
    SimServer srv(args);
    ASSERT_TRUE(srv.ok());
    Pinned pin(srv, "DISABLE", small + ",\"request_timeout\":\"1\"");
    ASSERT_TRUE(pin.conn);
    auto c = pin.conn->Query(qm::Context::Background(), "SELECT * FROM replay");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::vector<qm::dbi::Value> row;
    ASSERT_TRUE((*c)->Next(row));
    const auto t0 = Clock::now();
    const qm::Error e = (*c)->Close();  // the cancel parcel is never answered
    EXPECT_LT(Clock::now() - t0, bound);
    EXPECT_TRUE(hasCode(e, 317)) << e.Text();
    EXPECT_TRUE(e.Is(qm::ErrBadConnection()));
  }
}

TEST(RowsCursor, AStatementsHeadSplitOverResponsesIsReadWhole) {
  // The server cuts its answers into slices of 300 bytes at parcel
  // boundaries: a statement's status may end one, and a description longer
  // than a slice lies in several. The first statement's head and the one a
  // next result reaches are read across them, and their rows follow.
  SimServer srv({"--fault", "slice=300"});
  ASSERT_TRUE(srv.ok());
  Pinned pin(srv, "DISABLE");
  ASSERT_TRUE(pin.conn);
  std::string create = "CREATE TABLE wide (";
  for (int i = 0; i < 30; ++i)
    create += (i ? ", " : "") + std::string("a_rather_long_column_name_") + (i < 10 ? "0" : "") + std::to_string(i) +
              " INTEGER";
  create += ")";
  const auto bg = qm::Context::Background();
  ASSERT_TRUE(pin.conn->Exec(bg, create).ok());
  ASSERT_TRUE(pin.conn->Exec(bg, "INSERT INTO wide (a_rather_long_column_name_00) VALUES (7)").ok());
  ASSERT_TRUE(pin.conn->Exec(bg, "CREATE TABLE narrow (a INTEGER)").ok());
  for (int k = 1; k <= 3; ++k)
    ASSERT_TRUE(pin.conn->Exec(bg, "INSERT INTO narrow VALUES (" + std::to_string(k) + ")").ok());
  {
    auto c = pin.conn->Query(bg, "SELECT * FROM wide");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    const Drained d = drain(**c);
    EXPECT_EQ(d.nRows, 1) << d.err.Text();
  }
  {
    // The first result's three rows and the second statement's status fill
    // the first slice; the wide description comes in the next ones.
    auto c = pin.conn->Query(bg, "SELECT a FROM narrow ORDER BY a; SELECT * FROM wide");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_TRUE((*c)->NextResultSet()) << (*c)->Err().Text();
    const Drained d = drain(**c);
    EXPECT_EQ(d.nRows, 1) << d.err.Text();
  }
}
