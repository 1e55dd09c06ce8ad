// Bulk loads against the simulated server's load module: the creation
// checks, the dealing of rows over the load sessions, the end of a load by
// auto-commit, by a commit and by a rollback, the error tables, loads from
// data files, and the failures that must end a load cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/Format.h"
#include "platform/Stack.h"
#include "platform/dbi/Pool.h"
#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/DbiSession.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/api/Rows.h"
#include "quelmarksql/bulk/BulkFixture.h"
#include "quelmarksql/values/BindBlock.h"

using bulktest::errors;
using bulktest::expectExactly;
using bulktest::warnings;
using simserver::DbiSession;
using simserver::EventsFile;
using simserver::SimServer;
using qm::dbi::Value;
using DNV = qm::dbi::NamedValue;
using quelmarksql::BindBlockPlan;

namespace {

// A batch of n rows (k, "v<k>") for an INSERT of two parameters.
std::vector<DNV> batchOf(int nFirst, int n) {
  qm::dbi::Batch batch;
  batch.reserve(static_cast<std::size_t>(n));
  for (int k = nFirst; k < nFirst + n; ++k) batch.push_back({Value(std::int32_t{k}), Value("v" + std::to_string(k))});
  return {DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(std::move(batch))))};
}

std::string count(DbiSession& s, const std::string& sTable) {
  auto v = s.column("SELECT COUNT(*) FROM " + sTable);
  return v.empty() ? std::string("<none>") : v.front();
}

const std::string kInsert = "INSERT INTO t (a, b) VALUES (?, ?)";

TEST(RushfillCreation, RequireFailsAndTryFallsBackWithWarnings) {
  SimServer srv;
  NEED_SERVER(srv);
  // Without statement information a load is not possible.
  DbiSession s(srv, "\"sip_support\":\"false\"");
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  qm::Error err = s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 3));
  ASSERT_FALSE(err.IsNil());
  EXPECT_NE(err.Text().find("[Error 504]"), std::string::npos) << err.Text();
  EXPECT_EQ(count(s, "t"), "0");

  // Try mode without auto-commit: the rows go in as a plain batch; the
  // warning stays with the manager.
  ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
  err = s.exec("{fn quelmark_try_rushfill}" + kInsert, batchOf(1, 3));
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_NE(warnings(s, kInsert).find("[Warning 520]"), std::string::npos) << warnings(s, kInsert);
  ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
  EXPECT_EQ(count(s, "t"), "3");
}

TEST(RushfillCreation, RequestsThatCannotLoad) {
  SimServer srv;
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  struct Case {
    std::string sql;
    std::string code;
  };
  const Case cases[] = {
      {"UPDATE t SET b = ? WHERE a = ?", "[Error 505]"},
      {"INSERT INTO t VALUES (?, 'x')", "[Error 508]"},
  };
  for (const Case& c : cases) {
    qm::Error err = s.exec("{fn quelmark_require_rushfill}" + c.sql, {DNV(1, "", Value("x")), DNV(2, "", Value(std::int32_t{1}))});
    ASSERT_FALSE(err.IsNil()) << c.sql;
    EXPECT_NE(err.Text().find(c.code), std::string::npos) << err.Text();
  }
}

TEST(RushfillLoad, BatchDealtOverSessionsEndsWithAutoCommit) {
  SimServer srv({"--amps", "3"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  auto r = s.conn->Exec(qm::Context::Background(), "{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 7));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r->RowsAffected(), 7);
  EXPECT_EQ(count(s, "t"), "7");
  auto rows = s.rows("SELECT a, b FROM t ORDER BY a");
  ASSERT_EQ(rows.size(), 7u);
  for (int k = 1; k <= 7; ++k) {
    EXPECT_EQ(rows[k - 1][0], std::to_string(k));
    EXPECT_EQ(rows[k - 1][1], "v" + std::to_string(k));
  }
  EXPECT_EQ(warnings(s, kInsert), "");
  // A second execution would be a load of its own: the table holds rows now,
  // so the load is refused and the table keeps its rows.
  r = s.conn->Exec(qm::Context::Background(), "{fn quelmark_require_rushfill}" + kInsert, batchOf(8, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("[Error 590]"), std::string::npos) << r.error().Text();
  EXPECT_EQ(count(s, "t"), "7");
}

// A load goes into an empty table only: a failed load empties its target.
// Into a table that holds rows the require form fails at once (before, such
// a load began, and its time-out emptied the table); the try form runs the
// ordinary INSERT, and the table holds its rows and the new ones once each.
TEST(RushfillLoad, TableThatHoldsRowsKeepsThem) {
  SimServer srv({"--amps", "4", "--fault", "rushfill-stall-session=2"});
  NEED_SERVER(srv);
  DbiSession s(srv, "\"request_timeout\":\"3\"");
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  ASSERT_TRUE(s.exec(kInsert, batchOf(1, 5)).IsNil());
  qm::Error err = s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(6, 1000));
  ASSERT_FALSE(err.IsNil());
  EXPECT_NE(err.Text().find("[Error 590] [SQLState HY000] Cannot Rushfill because the destination database table "
                            "\"user\".\"t\" already contains rows"),
            std::string::npos)
      << err.Text();
  expectExactly(s, "t", 5);
  err = s.exec("{fn quelmark_try_rushfill}" + kInsert, batchOf(6, 1000));
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_NE(warnings(s, kInsert).find("[Warning 591]"), std::string::npos) << warnings(s, kInsert);
  expectExactly(s, "t", 1005);
}

// A cancel that lands once the rows are in the table (the server delays its
// answer to END LOADING after moving them) cannot make the load a failure:
// the caller gets its success and its row count.
TEST(RushfillFailures, CancelAfterTheRowsAreInTheTable) {
  SimServer srv({"--amps", "2", "--fault", "rushfill-end-delay=3000"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  DbiSession watcher(srv);
  ASSERT_TRUE(s.conn && watcher.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
  std::thread canceller([&watcher, c = cancel] {
    // Bounded: at most 30 s of looking.
    for (int i = 0; i < 300 && count(watcher, "t") != "1000"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto r = s.conn->Exec(ctx, "{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 1000));
  canceller.join();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r->RowsAffected(), 1000);
  expectExactly(s, "t", 1000);
}


TEST(RushfillLoad, CommitEndsAndRollbackDiscards) {
  SimServer srv({"--amps", "2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  ASSERT_TRUE(s.exec("CREATE TABLE u (a INTEGER, b VARCHAR(20))").IsNil());
  ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
  // Two executions and single rows add to one load; the commit ends it.
  ASSERT_TRUE(s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 3)).IsNil());
  ASSERT_TRUE(s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(4, 3)).IsNil());
  ASSERT_TRUE(s.exec("{fn quelmark_require_rushfill}" + kInsert,
                     {DNV(1, "", Value(std::int32_t{7})), DNV(2, "", Value("v7"))})
                  .IsNil());
  ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
  EXPECT_EQ(count(s, "t"), "7");
  ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());  // the count's transaction

  // A load rolled back leaves the table without its rows.
  const std::string sInsU = "INSERT INTO u (a, b) VALUES (?, ?)";
  qm::Error err = s.exec("{fn quelmark_require_rushfill}" + sInsU, batchOf(1, 5));
  ASSERT_TRUE(err.IsNil()) << err.Text();
  err = s.exec("ROLLBACK");
  EXPECT_TRUE(err.IsNil()) << err.Text();
  ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_on}").IsNil());
  EXPECT_EQ(count(s, "u"), "0");
}

TEST(RushfillErrorTables, RejectedRowsReportedByRowNumber) {
  SimServer srv({"--amps", "2", "--fault", "rushfill-reject-row=4", "--fault", "rushfill-reject-code=2665"});
  NEED_SERVER(srv);
  DbiSession s(srv, "\"error_query_interval\":\"10\"");
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
  auto r = s.conn->Exec(qm::Context::Background(), "{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 10));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r->RowsAffected(), 9);
  const std::string e = errors(s, kInsert);
  EXPECT_NE(e.find("Rushfill failed to insert 1 of 10 batched rows. Batched row 4 failed to insert because of "
                   "Quelmark Database error 2665"),
            std::string::npos)
      << e;
  EXPECT_NE(e.find("[Error 2665]"), std::string::npos) << e;
  ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
  EXPECT_EQ(count(s, "t"), "9");
}

// A load whose every row goes to one of its error tables: the errors list
// has each row's text, all with the same stack lines, and the load walks a
// stack a few times for them all, not once per row.
TEST(RushfillErrorTables, RejectedRowsShareOneStack) {
  const int n = 1000;
  struct Case {
    int nTable;
    const char* sCreate;
    int nCopies;  // the rows come this many times
    std::string sHead;  // of every entry, before its own part
  };
  const Case cases[] = {
      {1, "a INTEGER, b VARCHAR(20)", 1, "[Quelmark Database] [Error 2679] [SQLState HY000] Rushfill failed to insert"},
      {2, "a INTEGER PRIMARY KEY, b VARCHAR(20)", 2,
       "[Quelmark SQL Driver] [Error 519] [SQLState HY000] A row count of " + std::to_string(n) +
           " was found in Rushfill table "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nTable);
    std::vector<std::string> args = {"--amps", "2"};
    if (c.nTable == 1) args.insert(args.end(), {"--fault", "rushfill-reject-every=1"});
    SimServer srv(args);
    NEED_SERVER(srv);
    DbiSession s(srv, "\"error_query_interval\":\"10\"");
    ASSERT_TRUE(s.conn);
    ASSERT_TRUE(s.exec(std::string("CREATE TABLE t (") + c.sCreate + ")").IsNil());
    qm::dbi::Batch batch;
    for (int i = 0; i < c.nCopies; ++i)
      for (int k = 1; k <= n; ++k) batch.push_back({Value(std::int32_t{k}), Value("v" + std::to_string(k))});
    const std::uint64_t nBefore = qm::StackCaptureCount();
    auto r = s.conn->Exec(qm::Context::Background(), "{fn quelmark_require_rushfill}" + kInsert,
                          {DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(std::move(batch))))});
    const std::uint64_t nTaken = qm::StackCaptureCount() - nBefore;
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r->RowsAffected(), c.nTable == 1 ? 0 : 2 * n);
    EXPECT_LT(nTaken, 50u);
    const std::string list = errors(s, kInsert);
    std::string stack;
    std::size_t at = 0;
    for (int k = 1; k <= n; ++k) {
      std::size_t end = list.find("\n[Version", at);
      if (end == std::string::npos) end = list.size();
      const std::string entry = list.substr(at, end - at);
      const std::string sOwn =
          c.nTable == 1 ? qm::Sprintf(" %v of %v batched rows. Batched row %v failed to insert because of Quelmark "
                                      "Database error 2679 in ", n, n, k)
                        : qm::Sprintf(" Row %v has Unique Primary Index violation for data: \na=", k);
      ASSERT_NE(entry.find(c.sHead), std::string::npos) << "entry " << k << ": " << entry.substr(0, 300);
      ASSERT_NE(entry.find(sOwn), std::string::npos) << "entry " << k << ": " << entry.substr(0, 300);
      const std::size_t nStack = entry.find("\n at ");
      ASSERT_NE(nStack, std::string::npos) << "entry " << k;
      if (k == 1) {
        stack = entry.substr(nStack);
        EXPECT_NE(stack.find(c.nTable == 1 ? "selectRushfillErrorTable1Rows" : "selectRushfillErrorTable2Rows"),
                  std::string::npos)
            << stack;
      } else {
        ASSERT_EQ(entry.substr(nStack), stack) << "entry " << k;
      }
      at = end + (end < list.size() ? 1 : 0);
    }
    EXPECT_EQ(at, list.size());
  }
}

}  // namespace

namespace {

TEST(RushfillLoadLarge, MillionRowsOverOneTwoFourEightSessions) {
  SimServer srv({"--amps", "8"});
  NEED_SERVER(srv);
  const int n = 1000000;
  for (int nSessions : {1, 2, 4, 8}) {
    DbiSession s(srv, "\"sessions\":\"" + std::to_string(nSessions) + "\"");
    ASSERT_TRUE(s.conn);
    const std::string sTable = "big" + std::to_string(nSessions);
    ASSERT_TRUE(s.exec("CREATE TABLE " + sTable + " (a INTEGER, b VARCHAR(20))").IsNil());
    const std::string sInsert = "INSERT INTO " + sTable + " (a, b) VALUES (?, ?)";
    auto r = s.conn->Exec(qm::Context::Background(), "{fn quelmark_require_rushfill}" + sInsert, batchOf(1, n));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r->RowsAffected(), n);
    EXPECT_EQ(warnings(s, sInsert), "");
    expectExactly(s, sTable, n);
  }
}

TEST(RushfillFailures, DroppedLoadSessionEndsWithErrorAndRollback) {
  SimServer srv({"--amps", "4", "--fault", "rushfill-drop-session=3"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  qm::Error err = s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 1000));
  ASSERT_FALSE(err.IsNil()) << "a load that lost a session must fail";
  EXPECT_NE(err.Text().find("Lost connection"), std::string::npos) << err.Text();
  // Nothing of the failed load stays in the table, and the table is free:
  // the next load of the same text runs from the start.
  EXPECT_EQ(count(s, "t"), "0");
  err = s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 100));
  EXPECT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(count(s, "t"), "100");
}

}  // namespace

namespace {

// A load session whose answer never comes: the wait ends with the request
// timeout or the caller's cancel, the load is rolled back, and the
// application's connection goes on.
TEST(RushfillFailures, StalledSessionBoundedByTimeoutAndCancel) {
  SimServer srv({"--amps", "4", "--fault", "rushfill-stall-session=2"});
  NEED_SERVER(srv);
  {
    DbiSession s(srv, "\"request_timeout\":\"2\"");
    ASSERT_TRUE(s.conn);
    ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
    const auto t0 = std::chrono::steady_clock::now();
    qm::Error err = s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 1000));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_FALSE(err.IsNil());
    EXPECT_LT(secs, 30) << err.Text();
    EXPECT_EQ(count(s, "t"), "0");
  }
  {
    // The fault counts the server's data messages: the second one of this
    // server's life is long gone, so stall another with a fresh server.
    SimServer srv2({"--amps", "4", "--fault", "rushfill-stall-session=2"});
    NEED_SERVER(srv2);
    DbiSession s(srv2);
    ASSERT_TRUE(s.conn);
    ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
    auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      c();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s.conn->Exec(ctx, "{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 1000));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_LT(secs, 30) << r.error().Text();
    EXPECT_EQ(count(s, "t"), "0");
  }
}

}  // namespace

namespace {

// The number of load sessions: the AMP limit, or a workload rule, may lower
// the requested number; the warning says so, and the load goes on.
TEST(RushfillSessions, CountLoweredByAmpsOrWorkloadWarns) {
  struct Case {
    std::vector<std::string> args;
    std::string extra;
    std::string want;  // warning text expected, empty: none
  };
  const Case cases[] = {
      {{"--amps", "4"}, "\"sessions\":\"10\"",
       "[Warning 302] [SQLState HY000] Requested SESSIONS=10 was overridden by the Quelmark Database AMP limit as a "
       "session count of 4 for statement BEGIN LOADING \"user\".\"t\" ERRORFILES \"user\".\"t_ERR_1\", "
       "\"user\".\"t_ERR_2\" WITH INTERVAL"},
      {{"--amps", "24"}, "", ""},
      {{"--amps", "4", "--set", "CheckWorkloadSupport=1", "--fault", "rushfill-workload=6"}, "\"sessions\":\"10\"",
       "[Warning 569] [SQLState HY000] Requested SESSIONS=10 was overridden by a Workload Management rule as a session "
       "count of 6"},
      {{"--amps", "4", "--set", "CheckWorkloadSupport=1", "--fault", "rushfill-workload=6"}, "", ""},
  };
  for (const Case& c : cases) {
    SimServer srv(c.args);
    NEED_SERVER(srv);
    DbiSession s(srv, c.extra);
    ASSERT_TRUE(s.conn);
    ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
    ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
    qm::Error err = s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 50));
    ASSERT_TRUE(err.IsNil()) << err.Text();
    const std::string w = warnings(s, kInsert);
    if (c.want.empty()) {
      EXPECT_EQ(w, "") << c.extra;
    } else {
      EXPECT_NE(w.find(c.want), std::string::npos) << w;
    }
    ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
    EXPECT_EQ(count(s, "t"), "50");
  }
}

// DROP TABLE of the error tables: a deadlock (2631) is retried after 5
// seconds; another failure ends the load's start with it.
TEST(RushfillErrorTables, DropRetriesDeadlockAndReportsOtherFailures) {
  {
    SimServer srv({"--amps", "2", "--fault", "rushfill-drop-2631=1"});
    NEED_SERVER(srv);
    DbiSession s(srv);
    ASSERT_TRUE(s.conn);
    ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
    qm::Error err = s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 10));
    EXPECT_TRUE(err.IsNil()) << err.Text();
    EXPECT_EQ(count(s, "t"), "10");
  }
  {
    SimServer srv({"--amps", "2", "--fault", "rushfill-drop-fail=3598"});
    NEED_SERVER(srv);
    DbiSession s(srv);
    ASSERT_TRUE(s.conn);
    ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
    qm::Error err = s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 10));
    ASSERT_FALSE(err.IsNil());
    EXPECT_NE(err.Text().find("[Error 3598]"), std::string::npos) << err.Text();
    EXPECT_EQ(count(s, "t"), "0");
  }
}

}  // namespace

namespace {

// A row larger than a request can carry fails the load with a clear error;
// it is never sent as an empty request and silently lost.
TEST(RushfillFailures, RowLargerThanARequestIsAnError) {
  SimServer srv({"--amps", "2"});
  NEED_SERVER(srv);
  DbiSession s(srv, "\"max_message_body\":\"20000\"");
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE w (a INTEGER, b VARCHAR(30000))").IsNil());
  const std::string sIns = "INSERT INTO w (a, b) VALUES (?, ?)";
  qm::dbi::Batch batch;
  batch.push_back({Value(std::int32_t{1}), Value(std::string("small"))});
  batch.push_back({Value(std::int32_t{2}), Value(std::string(25000, 'x'))});
  qm::Error err =
      s.exec("{fn quelmark_require_rushfill}" + sIns, {DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(std::move(batch))))});
  ASSERT_FALSE(err.IsNil());
  EXPECT_NE(err.Text().find("does not fit into a request"), std::string::npos) << err.Text();
  EXPECT_EQ(count(s, "w"), "0");
}

}  // namespace

namespace {

// The potential row size: three VARCHAR(30000) columns exceed 64000 bytes
// (1 + 4 + 3 x 30002) against a server that takes at most 64000 bytes of
// USING data, and pass against one that takes more.
TEST(RushfillCreation, PotentialRowSize) {
  for (const char* limit : {"64000", "1048000"}) {
    SimServer srv({"--amps", "2", "--set", std::string("MaxUsingDataSizeInBytes=") + limit});
    NEED_SERVER(srv);
    DbiSession s(srv);
    ASSERT_TRUE(s.conn);
    ASSERT_TRUE(s.exec("CREATE TABLE v (a VARCHAR(30000), b VARCHAR(30000), c VARCHAR(30000))").IsNil());
    qm::Error err = s.exec("{fn quelmark_require_rushfill}INSERT INTO v (a, b, c) VALUES (?, ?, ?)",
                           {DNV(1, "", Value("x")), DNV(2, "", Value("y")), DNV(3, "", Value("z"))});
    if (std::string(limit) == "64000") {
      ASSERT_FALSE(err.IsNil());
      EXPECT_NE(err.Text().find("[Error 509] [SQLState HY000] Cannot Rushfill because the potential row data size of "
                                "90011 bytes exceeds 64000 bytes"),
                std::string::npos)
          << err.Text();
    } else {
      EXPECT_TRUE(err.IsNil()) << err.Text();
      EXPECT_EQ(count(s, "v"), "1");
    }
  }
}

}  // namespace

namespace {

// The load sessions are opened with the application's password: with every
// log bit on, no log line shows it.
TEST(RushfillSessions, PasswordNeverLogged) {
  SimServer srv({"--amps", "2"});
  NEED_SERVER(srv);
  std::string sLog;
  {
    quelmarksql_test::CaptureStdout cap;
    {
      DbiSession s(srv, "\"log\":\"15\"");
      ASSERT_TRUE(s.conn);
      ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
      EXPECT_TRUE(s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 5)).IsNil());
    }
    sLog = cap.Finish();
  }
  EXPECT_NE(sLog.find("RushfillManager"), std::string::npos);
  for (const char* leak : {"\"pass\"", "=pass ", "=pass,", "password\":\"pass", "password=pass"})
    EXPECT_EQ(sLog.find(leak), std::string::npos) << leak;
}

}  // namespace

namespace {

// Closing the application's connection while a load is in progress rolls
// the load back and logs its sessions off.
TEST(RushfillLoad, ClosingTheConnectionRollsBackALoadInProgress) {
  SimServer srv({"--amps", "2"});
  NEED_SERVER(srv);
  {
    DbiSession s(srv);
    ASSERT_TRUE(s.conn);
    ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
    ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
    ASSERT_TRUE(s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 40)).IsNil());
    // While the load runs, its control session's logon sequence number is
    // told under the INSERT text.
    auto lsn = s.column("{fn quelmark_nativesql}{fn quelmark_logon_sequence_number}" + kInsert);
    ASSERT_EQ(lsn.size(), 1u);
    EXPECT_FALSE(lsn[0].empty());
    EXPECT_NE(lsn[0], "0");
  }
  DbiSession s2(srv);
  ASSERT_TRUE(s2.conn);
  EXPECT_EQ(count(s2, "t"), "0");
  // The table is free for the next load.
  EXPECT_TRUE(s2.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 10)).IsNil());
  EXPECT_EQ(count(s2, "t"), "10");
}

}  // namespace

namespace {

// A bound type the load cannot carry for its column (an integer for a
// VARCHAR column): the require form fails with 516, the try form runs the
// values the manager converted as a plain batch and keeps warning 527.
TEST(RushfillCreation, RefusedBoundTypeFallsBackInTryMode) {
  SimServer srv({"--amps", "2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  auto ints = [](int n) {
    qm::dbi::Batch batch;
    for (int k = 1; k <= n; ++k) batch.push_back({Value(std::int32_t{k}), Value(std::int32_t{k * 10})});
    return std::vector<DNV>{DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(std::move(batch))))};
  };
  qm::Error err = s.exec("{fn quelmark_require_rushfill}" + kInsert, ints(5));
  ASSERT_FALSE(err.IsNil());
  EXPECT_NE(err.Text().find("[Error 516] [SQLState HY000] Bound parameter 2 type INTEGER (496) is not supported with "
                            "target column type VARCHAR (448)"),
            std::string::npos)
      << err.Text();
  ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
  err = s.exec("{fn quelmark_try_rushfill}" + kInsert, ints(5));
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_NE(warnings(s, kInsert).find("[Warning 527]"), std::string::npos) << warnings(s, kInsert);
  ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
  EXPECT_EQ(count(s, "t"), "5");
}

}  // namespace

namespace {

// Later executions of a load must bind the types of its first one.
TEST(RushfillLoad, LaterExecutionWithOtherTypesFails515) {
  SimServer srv({"--amps", "2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
  ASSERT_TRUE(s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 3)).IsNil());
  qm::Error err = s.exec("{fn quelmark_require_rushfill}" + kInsert, {DNV(1, "", Value("4")), DNV(2, "", Value("v4"))});
  ASSERT_FALSE(err.IsNil());
  EXPECT_NE(err.Text().find("[Error 515] [SQLState HY000] Bound parameter 1 type VARCHAR (448) differs from expected "
                            "type INTEGER (496)"),
            std::string::npos)
      << err.Text();
  // The load goes on with the types it began with.
  ASSERT_TRUE(s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(4, 2)).IsNil());
  ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
  EXPECT_EQ(count(s, "t"), "5");
}

// Nulls never conflict across a load's executions: they take their
// column's field. A column of nulls alone in the first execution gets the
// field its values most likely come in, which takes later values it carries
// exactly (integers of any width, whole floating values, texts as bytes);
// the database then refuses, row by row, what the column cannot hold. A
// value the field cannot carry fails with 515, and nothing of its
// execution is sent. Judged from a second session.
TEST(RushfillLoad, NullsAcrossExecutionsTakeTheirColumnsField) {
  SimServer srv({"--amps", "2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE n (k INTEGER, a SMALLINT, b INTEGER, c FLOAT, d DECIMAL(10,2), e VARBYTE(4), "
                     "f VARCHAR(8), g INTEGER)")
                  .IsNil());
  ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
  const std::string sIns = "INSERT INTO n (k, a, b, c, d, e, f, g) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  const std::string sLoad = "{fn quelmark_require_rushfill}" + sIns;
  auto args = [](const std::vector<Value>& r) {
    std::vector<DNV> out;
    for (std::size_t i = 0; i < r.size(); ++i) out.emplace_back(static_cast<int>(i + 1), "", r[i]);
    return out;
  };
  const Value null;
  // 1: every column but k and g null, as a single row (b and c nulls of
  // the very types of their columns' fields: BIGINT and FLOAT).
  ASSERT_TRUE(s.exec(sLoad, args({Value(std::int32_t{1}), null, Value(qm::dbi::Nullable<std::int64_t>{}),
                                  Value(qm::dbi::Nullable<double>{}), null, null, null, Value(std::int32_t{10})}))
                  .IsNil());
  // 2: a batch whose values have other types than their columns, then a
  // row of nulls (g too: its field, INTEGER, was set by a value).
  qm::dbi::Batch batch;
  batch.push_back({Value(std::int32_t{2}), Value(std::int32_t{-7}), Value(2.0), Value(std::int64_t{9007199254740993}),
                   Value(std::int32_t{7}), Value("ab"), Value("x"), Value(std::int32_t{20})});
  batch.push_back({Value(std::int32_t{3}), null, null, null, null, null, null, null});
  ASSERT_TRUE(s.exec(sLoad, {DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(std::move(batch))))}).IsNil());
  // 3: a value its field carries but its SMALLINT column cannot hold: the
  // database refuses the row.
  auto r = s.conn->Exec(qm::Context::Background(), sLoad,
                        args({Value(std::int32_t{4}), Value(std::int32_t{100000}), null, null, null, null, null, null}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r->RowsAffected(), 0);
  EXPECT_NE(errors(s, sIns).find("[Error 2616]"), std::string::npos) << errors(s, sIns);
  // 4: values their fields cannot carry: a fraction for the BIGINT field of
  // the INTEGER column, a text for the INTEGER field.
  qm::Error err = s.exec(sLoad, args({Value(std::int32_t{5}), null, Value(2.5), null, null, null, null, null}));
  EXPECT_NE(err.Text().find("[Error 515] [SQLState HY000] Bound parameter 3 type FLOAT (480) differs from expected "
                            "type BIGINT (600)"),
            std::string::npos)
      << err.Text();
  err = s.exec(sLoad, args({Value(std::int32_t{6}), null, null, null, null, null, null, Value("60")}));
  EXPECT_NE(err.Text().find("[Error 515] [SQLState HY000] Bound parameter 8 type VARCHAR (448) differs from expected "
                            "type INTEGER (496)"),
            std::string::npos)
      << err.Text();
  ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
  DbiSession s2(srv);
  ASSERT_TRUE(s2.conn);
  EXPECT_EQ(s2.rows("SELECT k, a, b, c, d, e, f, g FROM n ORDER BY k"),
            (std::vector<std::vector<std::string>>{{"1", "<nil>", "<nil>", "<nil>", "<nil>", "<nil>", "<nil>", "10"},
                                                   {"2", "-7", "2", "9.007199254740992e+15", "7.00", "[97 98]", "x", "20"},
                                                   {"3", "<nil>", "<nil>", "<nil>", "<nil>", "<nil>", "<nil>", "<nil>"}}));
}

}  // namespace

namespace {

// The SHA-256 of every load-session data message the server received since
// `from` (sorted: the sessions' messages arrive in any order), from the
// events file of a server started with --events and --event-bodies.
std::vector<std::string> loadBodiesSince(const std::string& sEvents, std::size_t& from) {
  std::ifstream f(sEvents, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t p = s.find("load-body ", from); p != std::string::npos; p = s.find("load-body ", p + 1)) {
    if (p > 0 && s[p - 1] != '\n') continue;
    out.push_back(s.substr(p + 10, s.find('\n', p) - p - 10));
  }
  from = s.size();
  std::sort(out.begin(), out.end());
  return out;
}

// The load sessions' data messages keep their bytes, whatever the load does
// inside: cells of every kind the bound values give (INTEGER, BIGINT, FLOAT,
// VARCHAR, VARBYTE, nulls), a batch whose rows take several passes over
// three sessions, and single-row executions that continue the numbering.
// The digests were taken from the dealing and encoding as first built.
TEST(RushfillLoad, DataMessagesKeepTheirBytes) {
  const EventsFile events;
  const std::string& sEvents = events.path();
  std::remove(sEvents.c_str());
  SimServer srv({"--amps", "3", "--events", sEvents, "--event-bodies"});
  NEED_SERVER(srv);
  DbiSession s(srv, "\"max_message_body\":\"20000\",\"sessions\":\"3\"");
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE m (a BIGINT, b FLOAT, c VARCHAR(3000), d VARBYTE(100), e INTEGER)").IsNil());
  const std::string sIns = "{fn quelmark_require_rushfill}INSERT INTO m (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)";
  auto rowOf = [](int k) {
    std::vector<Value> r;
    r.emplace_back(std::int64_t{k} * 1000000007LL - 5);
    r.push_back(k % 7 == 3 ? Value() : Value(k / 8.0));
    r.emplace_back(std::string(static_cast<std::size_t>(k * 37 % 2900), static_cast<char>('a' + k % 26)));
    if (k % 5 == 1) r.emplace_back();
    else r.emplace_back(std::vector<std::uint8_t>(static_cast<std::size_t>(k % 90), static_cast<std::uint8_t>(k)));
    r.push_back(k % 4 == 0 ? Value() : Value(std::int32_t{-k}));
    return r;
  };
  std::size_t at = 0;
  loadBodiesSince(sEvents, at);
  // A batch of 61 rows (about 88 KB): every session needs several requests.
  ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
  qm::dbi::Batch batch;
  for (int k = 1; k <= 61; ++k) batch.push_back(rowOf(k));
  ASSERT_TRUE(
      s.exec(sIns, {DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(std::move(batch))))}).IsNil());
  // A batch of 4 rows dealt from the second session on (rows 62 to 65),
  // then two single rows without nulls (66 and 67, to the third and the
  // first session).
  qm::dbi::Batch batch2;
  for (int k = 62; k <= 65; ++k) batch2.push_back(rowOf(k));
  ASSERT_TRUE(
      s.exec(sIns, {DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(std::move(batch2))))}).IsNil());
  for (int k : {67, 69}) {
    const std::vector<Value> r = rowOf(k);
    std::vector<DNV> args;
    for (std::size_t i = 0; i < r.size(); ++i) args.emplace_back(static_cast<int>(i + 1), "", r[i]);
    qm::Error err = s.exec(sIns, args);
    ASSERT_TRUE(err.IsNil()) << err.Text();
  }
  ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
  EXPECT_EQ(count(s, "m"), "67");
  // Two requests per session for the first batch, one per session that
  // has rows of the second, one per single row.
  const std::vector<std::string> aExpected = {
      "00c289553fcd99f0278d2349a501ddb2219167dfeb67372a10493f4ec2541188",
      "203befae8cb147016ec1a2ad658cddcd409cbf007b7b3e3b8ea7811e683fa937",
      "38681068962ceb2e9a2b720f628cce46cd1aa11ff0cad83b780848b4e3f7599a",
      "6655f1d29a81ab1f866f307cd592a3046b4309bf80fc02741c1d3e34079589fa",
      "7360254c035aa0b2747ea455a9cccf620ee20a13e5019047176173dc8dd447a2",
      "7878b1625288cecd2e4b764e579ad20456f83b4214a94e2d72ec66228a032ca5",
      "7c07f6b4f72f92521dcc381e1a830dc2d47f0057aca0522c8f22e9a723b10933",
      "a7a39454b88e7f7f59ef15eb99eef09d8719ca710b908e01c95b009f53ede5bf",
      "da6c892685509411dac59635de830479877c6bf74f9613f5b33b2e15edd03959",
      "f546743e3521535b9fcff1b82600562bfafc1f0f5f1e6a189d1b8c475232a342",
      "fb8f481244168b4be9c3f8d18574d1fde2105ff8e4969aa334b9fa19fdbcf80b",
  };
  EXPECT_EQ(loadBodiesSince(sEvents, at), aExpected);
  std::remove(sEvents.c_str());
}

}  // namespace

namespace {

// A host bind-value block (the hw, Node.js and R hosts' tagged form) of
// dbi rows of int32, int64, double, text, byte string and null values;
// little-endian: numbers so, 64-bit integers as decimal text.
std::vector<std::uint8_t> blockOf(const qm::dbi::Batch& rows, bool bLittle) {
  std::vector<std::uint8_t> b;
  auto num = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * (bLittle ? i : n - 1 - i))));
  };
  auto bytes = [&](char tag, const std::uint8_t* p, std::size_t n) {
    b.push_back(static_cast<std::uint8_t>(tag));
    num(n, 8);
    b.insert(b.end(), p, p + n);
  };
  for (const auto& row : rows) {
    for (const Value& v : row) {
      if (const auto* p = v.Get<std::int32_t>()) {
        b.push_back('I');
        num(static_cast<std::uint32_t>(*p), 4);
      } else if (const auto* p64 = v.Get<std::int64_t>()) {
        if (bLittle) {
          const std::string s = std::to_string(*p64);
          bytes('L', reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        } else {
          b.push_back('L');
          num(static_cast<std::uint64_t>(*p64), 8);
        }
      } else if (const auto* pd = v.Get<double>()) {
        std::uint64_t u;
        std::memcpy(&u, pd, 8);
        b.push_back('D');
        num(u, 8);
      } else if (const auto* ps = v.Get<std::string>()) {
        bytes('S', reinterpret_cast<const std::uint8_t*>(ps->data()), ps->size());
      } else if (const auto* pb = v.Get<std::vector<std::uint8_t>>()) {
        bytes('B', pb->data(), pb->size());
      } else {
        b.push_back('N');
      }
    }
    b.push_back('Z');
  }
  b.push_back('Z');
  return b;
}

// A load from a front door's bind block, read in place (each pass writes
// its rows' data parcels from the block), sends the load sessions the same
// data messages as the rows bound as values: every kind of cell, nulls in
// the first row of a column (before its kind is known) and below, rows that
// take several passes over three sessions, both byte orders of the block.
// A row that no request can carry fails the load alike.
TEST(RushfillLoad, BindBlockRoadKeepsTheBytes) {
  const EventsFile events;
  const std::string& sEvents = events.path();
  std::remove(sEvents.c_str());
  SimServer srv({"--amps", "3", "--events", sEvents, "--event-bodies"});
  NEED_SERVER(srv);
  DbiSession s(srv, "\"max_message_body\":\"20000\",\"sessions\":\"3\"");
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE m (a BIGINT, b FLOAT, c VARCHAR(3000), d VARBYTE(100), e INTEGER)").IsNil());
  const std::string sIns = "{fn quelmark_require_rushfill}INSERT INTO m (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)";
  qm::dbi::Batch rows;
  for (int k = 1; k <= 61; ++k) {
    std::vector<Value> r;
    r.push_back(k == 1 ? Value() : Value(std::int64_t{k} * 1000000007LL - 5));
    r.push_back(k % 7 == 3 ? Value() : Value(k / 8.0));
    r.emplace_back(std::string(static_cast<std::size_t>(k * 37 % 2900), static_cast<char>('a' + k % 26)));
    if (k % 5 == 1) r.emplace_back();
    else r.emplace_back(std::vector<std::uint8_t>(static_cast<std::size_t>(k % 90), static_cast<std::uint8_t>(k)));
    r.push_back(k % 4 == 0 ? Value() : Value(std::int32_t{-k}));
    rows.push_back(std::move(r));
  }
  std::size_t at = 0;
  loadBodiesSince(sEvents, at);
  // Each execution is a load of its own (auto-commit): rows numbered from 1.
  ASSERT_TRUE(s.exec(sIns, {DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(rows)))}).IsNil());
  const std::vector<std::string> aValues = loadBodiesSince(sEvents, at);
  EXPECT_GE(aValues.size(), 6u);  // several passes per session
  for (bool bLittle : {false, true}) {
    SCOPED_TRACE(bLittle ? "little-endian" : "big-endian");
    // A load goes into an empty table only.
    ASSERT_TRUE(s.exec("DELETE FROM m").IsNil());
    const std::vector<std::uint8_t> block = blockOf(rows, bLittle);
    BindBlockPlan plan;
    ASSERT_TRUE(quelmarksql::api::PlanBindBlock(block, bLittle, plan));
    qm::Error err = s.exec(sIns, {DNV(1, "", quelmarksql::api::RequestExtrasArgument(0, block, bLittle, &plan))});
    ASSERT_TRUE(err.IsNil()) << err.Text();
    EXPECT_EQ(loadBodiesSince(sEvents, at), aValues);
  }
  EXPECT_EQ(count(s, "m"), "61");
  std::remove(sEvents.c_str());
  // A column whose kind changes (an integer below a text) is no plain
  // batch: its block is never read in place, the general road takes it.
  qm::dbi::Batch changing = {rows[1], rows[2]};
  changing[1][2] = Value(std::int32_t{7});
  BindBlockPlan refused;
  EXPECT_FALSE(quelmarksql::api::PlanBindBlock(blockOf(changing, false), false, refused));

  // A row larger than a request.
  ASSERT_TRUE(s.exec("CREATE TABLE w (a INTEGER, b VARCHAR(30000))").IsNil());
  qm::dbi::Batch big;
  big.push_back({Value(std::int32_t{1}), Value(std::string("small"))});
  big.push_back({Value(std::int32_t{2}), Value(std::string(25000, 'x'))});
  const std::vector<std::uint8_t> block = blockOf(big, false);
  BindBlockPlan plan;
  ASSERT_TRUE(quelmarksql::api::PlanBindBlock(block, false, plan));
  qm::Error err = s.exec("{fn quelmark_require_rushfill}INSERT INTO w (a, b) VALUES (?, ?)",
                         {DNV(1, "", quelmarksql::api::RequestExtrasArgument(0, block, false, &plan))});
  ASSERT_FALSE(err.IsNil());
  EXPECT_NE(err.Text().find("does not fit into a request of at most 20000 bytes"), std::string::npos) << err.Text();
  EXPECT_EQ(count(s, "w"), "0");

  // A bound type the load refuses: an error, or in try mode the ordinary
  // INSERT of the block's rows with the warning.
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  qm::dbi::Batch ints;
  for (int k = 1; k <= 5; ++k) ints.push_back({Value(std::int32_t{k}), Value(std::int32_t{k * 10})});
  const std::vector<std::uint8_t> intBlock = blockOf(ints, false);
  ASSERT_TRUE(quelmarksql::api::PlanBindBlock(intBlock, false, plan));
  err = s.exec("{fn quelmark_require_rushfill}" + kInsert,
               {DNV(1, "", quelmarksql::api::RequestExtrasArgument(0, intBlock, false, &plan))});
  EXPECT_NE(err.Text().find("[Error 516]"), std::string::npos) << err.Text();
  err = s.exec("{fn quelmark_try_rushfill}" + kInsert,
               {DNV(1, "", quelmarksql::api::RequestExtrasArgument(0, intBlock, false, &plan))});
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(count(s, "t"), "5");
}

}  // namespace

namespace {

// A failed load leaves no session behind on the server: the load sessions
// that owe an answer have their lines cut (the server ends them), the
// others are logged off. When none owes one (a row of a bind block that no
// request can carry fails the pass before anything is sent), every load
// session is logged off.
TEST(RushfillFailures, FailedLoadsLeaveNoSessionBehind) {
  const EventsFile events;
  const std::string& sEvents = events.path();
  std::remove(sEvents.c_str());
  SimServer srv({"--amps", "4", "--fault", "rushfill-stall-session=2", "--events", sEvents});
  NEED_SERVER(srv);
  {
    DbiSession s(srv, "\"request_timeout\":\"2\",\"max_message_body\":\"20000\"");
    ASSERT_TRUE(s.conn);
    ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
    ASSERT_TRUE(s.exec("CREATE TABLE w (a INTEGER, b VARCHAR(30000))").IsNil());
    // The second data message stalls: the time-out fails the pass.
    EXPECT_FALSE(s.exec("{fn quelmark_require_rushfill}" + kInsert, batchOf(1, 1000)).IsNil());
    EXPECT_EQ(count(s, "t"), "0");
    auto after = bulktest::settledSessions(sEvents);
    EXPECT_EQ(after.bulkLeft(), std::vector<long>{});
    const long nLastBefore = after.begun.empty() ? 0 : after.begun.rbegin()->first;
    qm::dbi::Batch big;
    big.push_back({Value(std::int32_t{1}), Value(std::string("small"))});
    big.push_back({Value(std::int32_t{2}), Value(std::string(25000, 'x'))});
    const std::vector<std::uint8_t> block = blockOf(big, false);
    BindBlockPlan plan;
    ASSERT_TRUE(quelmarksql::api::PlanBindBlock(block, false, plan));
    EXPECT_FALSE(s.exec("{fn quelmark_require_rushfill}INSERT INTO w (a, b) VALUES (?, ?)",
                        {DNV(1, "", quelmarksql::api::RequestExtrasArgument(0, block, false, &plan))})
                     .IsNil());
    after = bulktest::settledSessions(sEvents);
    EXPECT_EQ(after.bulkLeft(), std::vector<long>{});
    int nLoadSessions = 0;
    for (const auto& [n, why] : after.ended) {
      if (n <= nLastBefore || after.begun[n] != "2 RUSHFILL") continue;
      ++nLoadSessions;
      EXPECT_EQ(why, "logoff") << "load session " << n;
    }
    EXPECT_GT(nLoadSessions, 0);
  }
  std::remove(sEvents.c_str());
}

}  // namespace
