// Bulk exports against the simulated server's export module: the creation
// checks, the block requests over the export sessions, the order of the
// rows, and the failures that must end an export with an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/Format.h"
#include "platform/dbi/Pool.h"
#include "quelmarksql/DbiSession.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/bulk/BulkFixture.h"
#include "quelmarksql/bulk/RushdrainManagerBase.h"
#include "quelmarksql/codec/RecordDecoder.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/wire/WireProtocol.h"

using bulktest::warnings;
using simserver::DbiSession;
using simserver::EventsFile;
using simserver::SimServer;

namespace {

// rfind with position 0 can match only at the start of the line, so this is a starts-with test. A
// file that cannot be opened gives an empty list, just like a file without such lines.
std::vector<std::string> eventLines(const std::string& sPath, const std::string& sPrefix) {
  std::ifstream in(sPath);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(sPrefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// The process id in the name keeps test processes running at the same time from writing to the
// same file.
std::string tempPath(const std::string& sName) {
  return ::testing::TempDir() + "rushdrain_" + std::to_string(::getpid()) + "_" + sName;
}

// Creates t with the rows (1, 'name 1') to (n, 'name n'). The recursion adds i + 1 while i is
// below n, and its first row is there whatever n is, so n must be at least 1. A failed ASSERT
// leaves only this helper; the calling test goes on.
void fill(DbiSession& s, int n) {
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  ASSERT_TRUE(s.exec(qm::Sprintf("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %v) "
                                 "INSERT INTO t SELECT i, 'name ' || i FROM n",
                                 n))
                  .IsNil());
}

TEST(RushdrainBody, SpoolAndNoSpool) {
  // Each number is written as four bytes, highest byte first: 7 and then block 3. The lengths 8
  // and 4 must be given, since a plain literal would end at its first zero byte. With true the
  // block number is left out, so even a huge one changes nothing.
  EXPECT_EQ(quelmarksql::rushdrainBlockBody(false, 7, 3), std::string("\0\0\0\x07\0\0\0\x03", 8));
  EXPECT_EQ(quelmarksql::rushdrainBlockBody(true, 7, 0x7FFFFFFFFFFFFFFEull), std::string("\0\0\0\x07", 4));
}

TEST(RushdrainTypes, TheThirtySevenCodes) {
  int n = 0;
  // The count alone would not notice one code swapped for another, so the checks after it pin
  // single codes on both sides.
  for (int t = 0; t < 1000; ++t) n += quelmarksql::isRushdrainType(static_cast<std::uint16_t>(t)) ? 1 : 0;
  EXPECT_EQ(n, 37);
  EXPECT_FALSE(quelmarksql::isRushdrainType(828));
  EXPECT_TRUE(quelmarksql::isRushdrainType(824));
  EXPECT_TRUE(quelmarksql::isRushdrainType(848));
  EXPECT_FALSE(quelmarksql::isRushdrainType(852));
}

// at(0) throws on a row without columns instead of reading past its end.
std::vector<std::string> firstColumn(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at(0));
  return out;
}

// Both ends are included, so numbers(1, 3) gives 1, 2, 3; a first number above the last gives an
// empty list.
std::vector<std::string> numbers(int nFirst, int nLast) {
  std::vector<std::string> out;
  for (int i = nFirst; i <= nLast; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(RushdrainCreation, NotSelect) {
  SimServer srv;
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 3);
  // The INSERT makes the request unfit for export and also leaves a trace: the row count of t
  // tells whether the request ran.
  const std::string sMixed = "SELECT a FROM t ORDER BY a; INSERT INTO t VALUES (9, 'x')";
  qm::Error err;
  s.rows("{fn quelmark_require_rushdrain}" + sMixed, {}, &err);
  EXPECT_NE(err.Text().find("[Error 532]"), std::string::npos) << err.Text();
  // Still the three rows of fill: the refusal comes before any statement of the request has taken
  // effect.
  EXPECT_EQ(s.column("SELECT COUNT(*) FROM t"), std::vector<std::string>{"3"});
  // Try mode: the warning, and the request runs as an ordinary one.
  auto rows = s.rows("{fn quelmark_try_rushdrain}" + sMixed, {}, &err);
  EXPECT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(firstColumn(rows), numbers(1, 3));
  // The request is looked up by its text without the try prefix.
  EXPECT_NE(warnings(s, sMixed).find("[Warning 534]"), std::string::npos) << warnings(s, sMixed);
  // Four rows, not five: the try form ran the INSERT once, and asking for the warnings with the
  // same text did not run it again.
  EXPECT_EQ(s.column("SELECT COUNT(*) FROM t"), std::vector<std::string>{"4"});

}

// A column type outside the exportable ones: 533 when required; the try
// form keeps warning 535 and runs the request the ordinary way.
TEST(RushdrainCreation, UnsupportedType) {
  SimServer srv({"--set", "AMPCount=2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE ct (a INTEGER, c JSON)").IsNil());
  ASSERT_TRUE(s.exec("INSERT INTO ct VALUES (1, '{\"k\":1}')").IsNil());
  const std::string sQ = "SELECT a, c FROM ct";
  qm::Error err;
  s.rows("{fn quelmark_require_rushdrain}" + sQ, {}, &err);
  EXPECT_NE(err.Text().find("[Error 533]"), std::string::npos) << err.Text();
  // Columns are counted from 1 in the message, so c, the second of the select list, is column 2.
  EXPECT_NE(err.Text().find("in column 2"), std::string::npos) << err.Text();
  auto rows = s.rows("{fn quelmark_try_rushdrain}" + sQ, {}, &err);
  EXPECT_TRUE(err.IsNil()) << err.Text();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
  const std::string w = warnings(s, sQ);
  EXPECT_NE(w.find("[Warning 535]"), std::string::npos) << w;
  EXPECT_NE(w.find("in column 2"), std::string::npos) << w;
}

// Block bodies and the order of the rows: 5 blocks over 3 sessions, and 2
// blocks with more sessions than blocks.
TEST(RushdrainExport, BlocksOverSessionsInOrder) {
  const EventsFile events;
  const std::string& sEvents = events.path();
  std::remove(sEvents.c_str());
  // Blocks of two rows turn even a small table into several blocks: ten rows make five, which
  // three sessions have to share.
  SimServer srv({"--set", "AMPCount=3", "--fault", "rushdrain-block-rows=2", "--events", sEvents});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 10);
  qm::Error err;
  auto rows = s.rows("{fn quelmark_require_rushdrain}SELECT a, b FROM t ORDER BY a", {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  // The blocks travel over different sessions, yet the rows must come out in the order of the
  // SELECT, without any sorting here.
  EXPECT_EQ(firstColumn(rows), numbers(1, 10));
  EXPECT_EQ(rows.at(9).at(1), "name 10");
  auto blocks = eventLines(sEvents, "rushdrain block");
  ASSERT_EQ(blocks.size(), 5u);
  std::vector<std::string> bodies;
  std::vector<std::string> sessions;
  for (const auto& l : blocks) {
    std::istringstream in(l);
    std::string a, b, sess, body;
    in >> a >> b >> sess >> body;
    bodies.push_back(body);
    sessions.push_back(sess);
  }
  // The sessions ask side by side, so the order of the requests in the event file is not fixed and
  // is sorted away. Each body is eight hex digits that stay at 1 for this single statement and
  // eight for the block, so the list shows blocks 1 to 5 asked for once each.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"0000000100000001", "0000000100000002", "0000000100000003",
                                              "0000000100000004", "0000000100000005"}));
  // Three different session numbers show that every session allowed by AMPCount=3 took part.
  EXPECT_EQ(std::set<std::string>(sessions.begin(), sessions.end()).size(), 3u);

  // 2 blocks, 3 sessions: only two ask.
  std::remove(sEvents.c_str());
  rows = s.rows("{fn quelmark_require_rushdrain}SELECT a FROM t WHERE a <= 4 ORDER BY a", {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(firstColumn(rows), numbers(1, 4));
  EXPECT_EQ(eventLines(sEvents, "rushdrain block").size(), 2u);

  // 0 blocks: nothing is asked, no rows.
  std::remove(sEvents.c_str());
  rows = s.rows("{fn quelmark_require_rushdrain}SELECT a FROM t WHERE a > 100", {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(eventLines(sEvents, "rushdrain block").size(), 0u);
}

TEST(RushdrainExport, NoSpoolBodiesAndEnding) {
  const EventsFile events;
  const std::string& sEvents = events.path();
  // The request text below is the same as for an export with spool; the server setting alone
  // brings the other form.
  SimServer srv({"--set", "AMPCount=3", "--set", "RushdrainNoSpoolSupport=1", "--fault", "rushdrain-block-rows=2",
                 "--events", sEvents});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 10);
  qm::Error err;
  auto rows = s.rows("{fn quelmark_require_rushdrain}SELECT a FROM t ORDER BY a", {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  auto got = firstColumn(rows);
  // Without a spool the rows may come in any order, so they are sorted before the comparison. The
  // sort goes by number, since as text 10 would come before 2.
  std::sort(got.begin(), got.end(), [](const std::string& x, const std::string& y) { return std::stoi(x) < std::stoi(y); });
  EXPECT_EQ(got, numbers(1, 10));
  EXPECT_EQ(eventLines(sEvents, "rushdrain begin no-spool").size(), 1u);
  // The body holds no block number here. With one, the request for block 2 would end in 00000002
  // instead.
  for (const auto& l : eventLines(sEvents, "rushdrain block")) EXPECT_EQ(l.substr(l.size() - 8), "00000001") << l;
}

// An empty block in the middle does not end the export; a dropped export
// session or a failed block ends it with an error, never a short result.
TEST(RushdrainExport, EmptyBlockDroppedSessionAndFailedBlock) {
  SimServer srv({"--set", "AMPCount=3", "--fault", "rushdrain-block-rows=2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 10);
  qm::Error err;
  // The marker in the SQL comment makes the server send block 2 empty. All ten rows are still
  // expected, so a reader that took the empty block for the end would come up short.
  auto rows = s.rows("{fn quelmark_require_rushdrain}SELECT a FROM t /* RUSHDRAIN_EMPTY_BLOCK=2 */ ORDER BY a", {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(firstColumn(rows), numbers(1, 10));

  // At two rows a block, block 4 carries rows 7 and 8. Losing it must show as an error; the rows
  // read before it may still be handed over, but not all ten.
  for (const std::string sMarker : {"RUSHDRAIN_DROP_BLOCK=4", "RUSHDRAIN_FAIL_BLOCK=4"}) {
    rows = s.rows("{fn quelmark_require_rushdrain}SELECT a FROM t /* " + sMarker + " */ ORDER BY a", {}, &err);
    EXPECT_FALSE(err.IsNil()) << sMarker << " gave " << rows.size() << " rows";
    EXPECT_LT(rows.size(), 10u);
  }
  // The application session is still usable.
  EXPECT_EQ(s.column("SELECT COUNT(*) FROM t"), std::vector<std::string>{"10"});
}

// The AMP count lowers a requested count, with warning 302 kept for the text.
TEST(RushdrainSessions, CountLoweredByAmps) {
  const EventsFile events;
  const std::string& sEvents = events.path();
  std::remove(sEvents.c_str());
  // One row a block gives six blocks for six rows, enough for all four requested sessions to have
  // work, so the session count below reflects the limit and not a lack of blocks.
  SimServer srv({"--set", "AMPCount=2", "--fault", "rushdrain-block-rows=1", "--events", sEvents});
  NEED_SERVER(srv);
  DbiSession s(srv, "\"sessions\":\"4\"");
  ASSERT_TRUE(s.conn);
  fill(s, 6);
  const std::string sQ = "SELECT a FROM t ORDER BY a";
  // Query leaves the rows open, so the warning is read while the export is still running, and the
  // six rows must come in full afterwards.
  auto c = s.conn->Query(qm::Context::Background(), "{fn quelmark_require_rushdrain}" + sQ);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_NE(warnings(s, sQ).find("[Warning 302]"), std::string::npos) << warnings(s, sQ);
  std::vector<qm::dbi::Value> row;
  int n = 0;
  while ((*c)->Next(row)) ++n;
  EXPECT_EQ(n, 6);
  (*c)->Close();
  std::set<std::string> sessions;
  for (const auto& l : eventLines(sEvents, "rushdrain block")) {
    std::istringstream in(l);
    std::string a, b, sess;
    in >> a >> b >> sess;
    sessions.insert(sess);
  }
  // Four sessions were requested, but only two distinct ones asked for blocks.
  EXPECT_EQ(sessions.size(), 2u);
}

// Two statements: the second starts with block 1 after the first, also
// when the first was not read to its end.
TEST(RushdrainExport, TwoStatements) {
  SimServer srv({"--set", "AMPCount=3", "--fault", "rushdrain-block-rows=2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 10);
  qm::Error err;
  // Seven rows make four blocks, the last with a single row, and three rows make two. The rows of
  // both results are collected one after the other, the second result giving names instead of
  // numbers.
  auto rows = s.rows("{fn quelmark_require_rushdrain}SELECT a FROM t WHERE a <= 7 ORDER BY a; "
                     "SELECT b FROM t WHERE a <= 3 ORDER BY a",
                     {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  std::vector<std::string> want = numbers(1, 7);
  for (const char* x : {"name 1", "name 2", "name 3"}) want.push_back(x);
  EXPECT_EQ(firstColumn(rows), want);

  auto c = s.conn->Query(qm::Context::Background(), "{fn quelmark_require_rushdrain}SELECT a FROM t ORDER BY a; "
                                                    "SELECT a FROM t WHERE a <= 3 ORDER BY a");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::vector<qm::dbi::Value> row;
  ASSERT_TRUE((*c)->Next(row));
  // Only one of the ten rows has been read, so the first statement still has blocks outstanding
  // when the reader moves on.
  ASSERT_TRUE((*c)->NextResultSet());
  std::vector<std::string> got;
  while ((*c)->Next(row)) got.push_back(qm::Sprintf("%v", row.at(0)));
  EXPECT_TRUE((*c)->Err().IsNil()) << (*c)->Err().Text();
  // A block left over from the first statement would show here as extra or wrong numbers.
  EXPECT_EQ(got, numbers(1, 3));
  (*c)->Close();
}

// A statement skipped without a row read: the results after it and the end
// of the request come, no export session waits for a block never asked for.
TEST(RushdrainExport, SkippedStatementEnds) {
  SimServer srv({"--set", "AMPCount=2", "--fault", "rushdrain-block-rows=2"});
  NEED_SERVER(srv);
  DbiSession s(srv, "\"request_timeout\":\"20\"");
  ASSERT_TRUE(s.conn);
  fill(s, 10);
  auto c = s.conn->Query(qm::Context::Background(), "{fn quelmark_require_rushdrain}SELECT a FROM t ORDER BY a; "
                                                    "SELECT b FROM t ORDER BY a; SELECT a FROM t WHERE a <= 3");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::vector<qm::dbi::Value> row;
  ASSERT_TRUE((*c)->Next(row));
  ASSERT_TRUE((*c)->NextResultSet());
  // The second result is left without a single Next, so the reader has taken none of its blocks
  // when it moves to the third.
  ASSERT_TRUE((*c)->NextResultSet()) << (*c)->Err().Text();
  std::vector<std::string> got;
  while ((*c)->Next(row)) got.push_back(qm::Sprintf("%v", row.at(0)));
  EXPECT_TRUE((*c)->Err().IsNil()) << (*c)->Err().Text();
  EXPECT_EQ(got, numbers(1, 3));
  // False alone could also mean a failure; together with the nil Err after it, it shows that the
  // request reached its regular end.
  EXPECT_FALSE((*c)->NextResultSet());
  EXPECT_TRUE((*c)->Err().IsNil()) << (*c)->Err().Text();
  (*c)->Close();
}

TEST(RushdrainExport, RerunWhileOpenIsRefused) {
  SimServer srv({"--set", "AMPCount=2", "--fault", "rushdrain-block-rows=2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 6);
  const std::string sQ = "{fn quelmark_require_rushdrain}SELECT a FROM t ORDER BY a";
  auto c = s.conn->Query(qm::Context::Background(), sQ);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Same text on the same connection while c still holds its rows: the second run is refused and
  // does not take over the first one's export.
  auto c2 = s.conn->Query(qm::Context::Background(), sQ);
  ASSERT_FALSE(c2.ok());
  EXPECT_NE(c2.error().Text().find("[Error 592] [SQLState HY000] Cannot run the Rushdrain request again while its "
                                   "rows are open"),
            std::string::npos)
      << c2.error().Text();
  std::vector<qm::dbi::Value> row;
  int n = 0;
  while ((*c)->Next(row)) ++n;
  // The refusal leaves the open export alone, so all six rows still arrive.
  EXPECT_EQ(n, 6);
  (*c)->Close();
  qm::Error err;
  // Close lifts the refusal: the same text runs again in full.
  auto rows = s.rows(sQ, {}, &err);
  EXPECT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(rows.size(), 6u);
}

// An application that stops reading before the last row closes the export
// without error, whatever blocks its sessions still have in flight, and
// leaves no export session behind on the server.
TEST(RushdrainExport, ClosingBeforeTheLastRowSucceeds) {
  const EventsFile events;
  const std::string& sEvents = events.path();
  std::remove(sEvents.c_str());
  // 100000 rows at 1000 a block make 100 blocks, far more than four sessions have in flight at
  // once, so each early close leaves work unfinished.
  SimServer srv({"--set", "AMPCount=4", "--fault", "rushdrain-block-rows=1000", "--events", sEvents});
  NEED_SERVER(srv);
  {
    DbiSession s(srv);
    ASSERT_TRUE(s.conn);
    fill(s, 100000);
    const std::string sQ = "{fn quelmark_require_rushdrain}SELECT a, b FROM t ORDER BY a";
    for (int k : {0, 1, 2, 5, 9}) {
      auto c = s.conn->Query(qm::Context::Background(), sQ);
      ASSERT_TRUE(c.ok()) << c.error().Text();
      std::vector<qm::dbi::Value> row;
      // Reads 10, 3010, 6010, 15010 and 27010 rows, which stops ten rows into blocks 1, 4, 7, 16
      // and 28. Closing is thus tried at different depths of the export.
      const int nRead = 10 + k * 3000;
      // The count is tested before Next, so no row beyond nRead is fetched.
      int n = 0;
      while (n < nRead && (*c)->Next(row)) ++n;
      EXPECT_EQ(n, nRead);
      qm::Error err = (*c)->Close();
      EXPECT_TRUE(err.IsNil()) << "after " << nRead << " rows: " << err.Text();
    }
    // The export runs again in full afterwards.
    qm::Error err;
    // The five broken-off exports used the same text and connection, so a leftover of theirs would
    // show up as an error or a wrong count.
    auto rows = s.rows(sQ, {}, &err);
    EXPECT_TRUE(err.IsNil()) << err.Text();
    EXPECT_EQ(rows.size(), 100000u);
  }
  // The session s is gone by now. The server records the end of a session with a short delay, so
  // the check waits for it; application sessions are not counted, only control and export ones.
  EXPECT_EQ(bulktest::settledSessions(sEvents).bulkLeft(), std::vector<long>{});
  std::remove(sEvents.c_str());
}

// A cancel while an export is read ends the rows with the cancel error every
// request gives (530 and its SQLSTATE), not with the bare text of the
// context; a cancel during an export into CSV files says so once.
TEST(RushdrainExport, CancelGivesTheCancelError) {
  SimServer srv({"--set", "AMPCount=4", "--fault", "rushdrain-block-rows=500"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 100000);
  {
    auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
    auto c = s.conn->Query(ctx, "{fn quelmark_require_rushdrain}SELECT a, b FROM t ORDER BY a");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::vector<qm::dbi::Value> row;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*c)->Next(row));
    cancel();
    // Rows already fetched may still be handed out after the cancel, so reading goes on until Next
    // gives up. The bound lies above the 100000 rows of the table and stops a Next that would not
    // end.
    int n = 0;
    while ((*c)->Next(row) && n < 200000) ++n;
    const std::string e = (*c)->Err().Text();
    EXPECT_NE(e.find("[Error 530] [SQLState HY000] The context associated with this SQL request has been canceled"),
              std::string::npos)
        << e;
    (void)(*c)->Close();
  }
  {
    const std::string sPath = tempPath("cancelled.csv");
    auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
    // The init-capture copies cancel, because C++17 does not let a lambda capture a structured
    // binding by its name.
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c();
    });
    // 200 blocks, each a round trip: the cancel comes while they are written.
    auto r = s.conn->Exec(ctx, "{fn quelmark_require_rushdrain}{fn quelmark_write_csv(" + sPath +
                                   ")}SELECT a, b FROM t ORDER BY a");
    // The join must come before the ASSERT: a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the whole process.
    canceller.join();
    ASSERT_FALSE(r.ok());
    const std::string e = r.error().Text();
    std::size_t nTimes = 0;
    // Each search starts one character past the last hit, so every occurrence is counted. Several
    // sessions may notice the cancel, but the text must name it once.
    for (std::size_t p = e.find("[Error 530]"); p != std::string::npos; p = e.find("[Error 530]", p + 1)) ++nTimes;
    EXPECT_EQ(nTimes, 1u) << e;
    std::remove(sPath.c_str());
  }
  // The connection goes on.
  EXPECT_EQ(s.column("SELECT COUNT(*) FROM t"), std::vector<std::string>{"100000"});
}

// A large table over 1, 2, 4 and 8 sessions, compared with a plain SELECT.
TEST(RushdrainExport, LargeTableOverSessions) {
  // Eight AMPs allow the largest count tried below, so none of the requested counts is lowered.
  SimServer srv({"--set", "AMPCount=8"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 1000000);
  qm::Error err;
  // The plain result is the reference for row content and order alike; its size is checked first,
  // so a short reference cannot pass for a good one.
  auto plain = s.rows("SELECT a, b FROM t ORDER BY a", {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  ASSERT_EQ(plain.size(), 1000000u);
  for (int n : {1, 2, 4, 8}) {
    // The session count is a connection parameter, so each count needs a connection of its own;
    // the table is filled once and shared.
    DbiSession e(srv, qm::Sprintf("\"sessions\":\"%v\"", n));
    ASSERT_TRUE(e.conn);
    auto got = e.rows("{fn quelmark_require_rushdrain}SELECT a, b FROM t ORDER BY a", {}, &err);
    ASSERT_TRUE(err.IsNil()) << n << ": " << err.Text();
    ASSERT_EQ(got.size(), plain.size()) << n << " sessions";
    // Looks for the first differing row instead of comparing the vectors as a whole, so that a
    // failure prints one pair of rows and not a million.
    std::size_t iDiff = 0;
    while (iDiff < got.size() && got[iDiff] == plain[iDiff]) ++iDiff;
    EXPECT_EQ(iDiff, got.size()) << n << " sessions: first difference at row " << iDiff << ": "
                                 << (iDiff < got.size() ? got[iDiff].at(0) + " " + got[iDiff].at(1) + " vs " +
                                                              plain[iDiff].at(0) + " " + plain[iDiff].at(1)
                                                        : "");
  }
}

TEST(RushdrainExport, SmokeRowsInOrder) {
  const EventsFile events;
  const std::string& sEvents = events.path();
  SimServer srv({"--set", "AMPCount=3", "--fault", "rushdrain-block-rows=2", "--events", sEvents});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 10);
  qm::Error err;
  auto rows = s.rows("{fn quelmark_require_rushdrain}SELECT a, b FROM t ORDER BY a", {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  ASSERT_EQ(rows.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rows[i][0], std::to_string(i + 1));
  // The export is ended once, not once for each of the three sessions.
  EXPECT_EQ(eventLines(sEvents, "rushdrain end").size(), 1u);
}

// What a request's rows object hands, result after result: the records
// (raw-record road only) and every row's values as %v texts.
struct RoadRows {
  // Both lists run on across the results of a request without a mark between them: results of 11
  // and 5 rows give 16 entries. On the Next road records stays empty.
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<std::vector<std::string>> values;
};

// Reads every result of `sText` on a connection of its own, through
// NextRecord and recordLayout (bRaw) or through Next.
RoadRows readRoad(const SimServer& srv, const std::string& sExtra, const std::string& sText, bool bRaw) {
  using namespace quelmarksql;
  // The function returns a value, so ASSERT cannot be used; failures are noted with EXPECT and
  // followed by an early return or a guard, and the connection is closed even when the statement
  // fails.
  RoadRows out;
  auto params = ParseConParams(srv.params("DISABLE", sExtra));
  EXPECT_TRUE(params.ok()) << params.error().Text();
  if (!params.ok()) return out;
  auto con = newQuelmarkConnection(std::move(*params));
  EXPECT_TRUE(con.ok()) << con.error().Text();
  if (!con.ok()) return out;
  const qm::ContextPtr ctx = qm::Context::Background();
  auto stmt = newQuelmarkStatement(*con, ctx, sText);
  EXPECT_TRUE(stmt.ok()) << stmt.error().Text();
  if (stmt.ok()) {
    auto rows = (*stmt)->QueryContext(ctx, {});
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    // NextRecord and recordLayout are called on the concrete class, so the generic rows object is
    // cast down; with a null q the loop below does not start.
    auto* q = rows.ok() ? dynamic_cast<QuelmarkRows*>(rows->get()) : nullptr;
    EXPECT_NE(q, nullptr);
    // (bounded: a road that never ends fails here rather than hangs)
    constexpr std::size_t kMaxRows = 1000;
    int nResults = 0;
    // At most ten results are read, which bounds a NextResultSet that keeps succeeding.
    for (bool bMore = q != nullptr; bMore && ++nResults <= 10; bMore = q->NextResultSet().IsNil()) {
      qm::Error err = qm::ErrEndOfData();
      if (bRaw) {
        QuelmarkRows::RawRow raw;
        // A nil error counts as false, so the loop runs on while records come. If the row limit
        // ends it instead, err still holds the nil of the last success and the end-of-data check
        // after the loop fails.
        while (out.values.size() < kMaxRows && !(err = q->NextRecord(raw))) {
          EXPECT_FALSE(raw.bFakeRow);
          const QuelmarkRows::RecordLayout layout = q->recordLayout();
          // The bytes are copied, since the same raw is passed to NextRecord for the next row.
          out.records.emplace_back(raw.record.begin(), raw.record.end());
          RecordDecodeSettings d;
          d.con = layout.con;
          d.bConsolePartition = layout.bConsolePartition;
          std::vector<QuelmarkValue> values;
          const qm::Error e = decodeRecord(d, raw.record, layout.columns, values);
          EXPECT_TRUE(e.IsNil()) << e.Text();
          std::vector<std::string> texts;
          // The decoded values take the same last step to %v text as those of Next, so the two
          // roads can be compared as strings.
          for (const QuelmarkValue& v : values)
            texts.push_back(qm::Sprintf("%v", dbiValueFromQuelmark(v, layout.bTypedValues)));
          out.values.push_back(std::move(texts));
        }
      } else {
        // The row gets the column count of the current result, so it is made anew for each one.
        std::vector<qm::dbi::Value> row(q->Columns().size());
        while (out.values.size() < kMaxRows && !(err = q->Next(row))) {
          std::vector<std::string> texts;
          for (const qm::dbi::Value& v : row) texts.push_back(qm::Sprintf("%v", v));
          out.values.push_back(std::move(texts));
        }
      }
      EXPECT_TRUE(err.Is(qm::ErrEndOfData())) << err.Text();
    }
    if (rows.ok()) EXPECT_TRUE((*rows)->Close().IsNil());
    (*stmt)->Close();
  }
  // Closing runs against the order of opening: rows, statement, then the connection they were made
  // on.
  closeQuelmarkConnection(**con);
  return out;
}

// The raw-record road over the export blocks (several sessions, an empty
// block, two statements, NULLs): the records are the plain SELECT's, byte for
// byte, and they decode to the values Next hands for the same export.
TEST(RushdrainExport, RawRecordRoadMatchesNextAndPlain) {
  SimServer srv({"--set", "AMPCount=3", "--fault", "rushdrain-block-rows=2"});
  NEED_SERVER(srv);
  {
    DbiSession s(srv);
    ASSERT_TRUE(s.conn);
    fill(s, 11);
    // NULLs in two rows make the records differ in more than their text; row 4 also lies within
    // the second statement's a <= 5.
    ASSERT_TRUE(s.exec("UPDATE t SET b = NULL WHERE a = 4 OR a = 9").IsNil());
  }
  const std::string sSelect =
      "SELECT a, b FROM t /* RUSHDRAIN_EMPTY_BLOCK=2 */ ORDER BY a; SELECT b, a FROM t WHERE a <= 5 ORDER BY a";
  // The plain SELECT is read through the raw road as well, because only that road fills records.
  // The block marker stays in its text, so both forms run the same SQL.
  const RoadRows plain = readRoad(srv, "", sSelect, true);
  // Eleven rows of the first statement and five of the second.
  ASSERT_EQ(plain.values.size(), 16u);
  // Index 3 is the row with a = 4, whose NULL prints as <nil>; this proves that the reference
  // itself contains a NULL.
  EXPECT_EQ(plain.values[3], (std::vector<std::string>{"4", "<nil>"}));
  for (const char* sSessions : {"1", "3"}) {
    const std::string sExtra = std::string("\"sessions\":\"") + sSessions + "\"";
    const RoadRows raw = readRoad(srv, sExtra, "{fn quelmark_require_rushdrain}" + sSelect, true);
    const RoadRows next = readRoad(srv, sExtra, "{fn quelmark_require_rushdrain}" + sSelect, false);
    // Equal bytes mean that neither the split into blocks nor the number of sessions alters a
    // record. Eleven rows at two a block make six filled blocks, which three sessions share and a
    // single one fetches alone.
    EXPECT_EQ(raw.records, plain.records) << sSessions << " sessions";
    EXPECT_EQ(raw.values, next.values) << sSessions << " sessions";
    EXPECT_EQ(raw.values, plain.values) << sSessions << " sessions";
  }
}

}  // namespace
