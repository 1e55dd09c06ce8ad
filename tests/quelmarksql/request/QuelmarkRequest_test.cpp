// Requests end to end: the database-interface layer over the driver against
// the simulated server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "quelmarksql/BindBlockBuilder.h"
#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/DbiSession.h"
#include "quelmarksql/SimServer.h"
#include "platform/dbi/Pool.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/driver/QuelmarkDriver.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/request/QuelmarkResult.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/request/QuelmarkTransaction.h"
#include "quelmarksql/values/ValueParsers.h"
#include "quelmarksql/request/QuelmarkRequest.h"
#include "platform/Stack.h"
#include "quelmarksql/base/Version.h"

using namespace quelmarksql;
using simserver::DbiSession;
using simserver::SimServer;
using DNV = qm::dbi::NamedValue;
using qm::dbi::Value;

namespace {

qm::ContextPtr bg() { return qm::Context::Background(); }

// The closing bracket belongs to the searched text, so code 53 does not match an error 530. The
// code is looked for anywhere in the text, so an error that carries another one answers to both
// codes, as the cancelled batch does with 528 and 530.
bool hasCode(const qm::Error& e, int code) {
  return e.Text().find("[Error " + std::to_string(code) + "]") != std::string::npos;
}

// Opens a driver session without the layer's pool around it, so a test can look at the
// connection's own fields. The extra text is one or more further JSON members for the connection
// parameters. A failure is recorded with EXPECT and comes back as nullptr, so callers must assert
// on the pointer before they use it, and they close the session themselves.
std::shared_ptr<QuelmarkConnection> openSession(const SimServer& srv, const std::string& extra = "") {
  auto p = ParseConParams(srv.params("DISABLE", extra));
  EXPECT_TRUE(p.ok()) << p.error().Text();
  if (!p.ok()) return nullptr;
  auto r = newQuelmarkConnection(std::move(*p));
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.has_value() ? *r : nullptr;
}

// Hands a driver-typed value to the layer as an object reference. Types such as DECIMAL, NUMBER
// and DATE are bound this way in the tests below, since their values come from the driver's own
// text parsers and not from a plain C++ kind.
Value qv(QuelmarkValue v) { return Value(qm::dbi::ObjectRef(std::make_shared<QuelmarkValueObject>(std::move(v)))); }

// Counts matches by searching again one character past the start of the last one. A shorter phrase
// also counts inside a longer one: "Request message dump" is found in "Continue Request message
// dump", and the cancel check below relies on that.
std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

// One row of values and one row of nulls go through bind, insert, select and decode, and are
// compared as text. After that the same table is read for its column types, and through a second
// session for typed values.
TEST(Requests, SelectDecodesEveryEmittedType) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (i INTEGER, si SMALLINT, bi BYTEINT, gi BIGINT, f FLOAT, d DECIMAL(10,2), "
                     "v VARCHAR(20), c CHAR(3), vb VARBYTE(10), dt DATE, n NUMBER)")
                  .IsNil());
  // The BIGINT is 2 to the power 53 plus 1, which a double cannot hold; if it passed through a
  // floating-point value on the way it would come back ending in 992. The accented letter in the
  // VARCHAR makes its byte length differ from its character count.
  ASSERT_TRUE(s.exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {DNV(std::int32_t{-2147483647}), DNV(std::int16_t{-300}), DNV(std::int8_t{-5}),
                      DNV(std::int64_t{9007199254740993}), DNV(2.5), qv(ParseQuelmarkValueDecimal("12.34")),
                      DNV("héllo"), DNV("abc"), DNV(qm::dbi::Bytes{1, 2, 255}),
                      qv(ParseQuelmarkValueDateInteger("2024-02-29")), qv(ParseQuelmarkValueNumber("-1.5"))})
                  .IsNil());
  ASSERT_TRUE(s.exec("INSERT INTO t VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)").IsNil());
  // Descending order puts the row of values first and the row of nulls second, and the checks on
  // r[0] and r[1] depend on it.
  auto r = s.rows("SELECT i, si, bi, gi, f, d, v, c, vb, dt, n FROM t ORDER BY i DESC");
  ASSERT_EQ(r.size(), 2u);
  // The CHAR(3) field is 9 bytes: 3 a character, padded with blanks.
  const std::vector<std::string> want{"-2147483647", "-300",      "-5",        "9007199254740993",
                                      "2.5",         "12.34",     "héllo",     "abc      ",
                                      "[1 2 255]",   "2024-02-29", "-1.5"};
  EXPECT_EQ(r[0], want);
  // A null prints as "<nil>" whatever the column's type, so one loop covers all eleven columns.
  for (const auto& v : r[1]) EXPECT_EQ(v, "<nil>");

  // Column types as the layer sees them.
  auto c = s.conn->Query(bg(), "SELECT i, f, v, vb FROM t");
  ASSERT_TRUE(c.ok());
  auto types = (*c)->ColumnTypes();
  ASSERT_TRUE(types.ok());
  ASSERT_EQ(types->size(), 4u);
  EXPECT_EQ((*types)[0].databaseTypeName, "INTEGER");
  EXPECT_EQ((*types)[2].databaseTypeName, "VARCHAR");
  (*c)->Close();

  // Typed values on request.
  DbiSession q(srv, "\"quelmark_values\":\"true\"");
  // This is another session on the same server, so it sees the table the first session filled. The
  // condition leaves out the row of nulls, which would otherwise be able to come first and hold no
  // typed object.
  auto cq = q.conn->Query(bg(), "SELECT d FROM t WHERE d IS NOT NULL");
  ASSERT_TRUE(cq.ok());
  std::vector<Value> row;
  ASSERT_TRUE((*cq)->Next(row));
  // With quelmark_values set, the column arrives as the driver's own value object instead of a
  // native kind, so its database type and its exact decimal text can both be read from it.
  auto obj = row[0].GetObject<QuelmarkValueObject>();
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->value().CookedDataType(), T_DECIMAL);
  EXPECT_EQ(obj->value().String(), "12.34");
}

TEST(Requests, MultiStatementResultsFollowOneAnother) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  // The helper strings the rows of all the result sets into one list, so the expected list has one
  // row from the first statement, two from the second and one from the third. The second column's
  // text type also shows that column descriptions are replaced between results.
  auto r = s.rows("SELECT 1 AS a; SELECT 'x' AS b UNION ALL SELECT 'y'; SELECT 3 AS c");
  const std::vector<std::vector<std::string>> want{{"1"}, {"x"}, {"y"}, {"3"}};
  EXPECT_EQ(r, want);
}

TEST(Requests, ContinueFetchesRowsBeyondOneResponseAndCloseCancelsOnce) {
  // The slice setting makes the server answer in small pieces, so that 500 short rows need many
  // Continue requests instead of fitting into one response.
  SimServer srv({"--fault", "slice=300"});
  ASSERT_TRUE(srv.ok());
  // Log level 4 prints a dump of the messages to standard output. The test counts those dumps to
  // learn what was sent, so lowering the level would leave the counts at zero.
  auto con = openSession(srv, "\"log\":\"4\"");
  ASSERT_TRUE(con);
  auto run = [&](const std::string& q) {
    auto stmt = std::make_shared<quelmarkStatement>(con, q);
    return newQuelmarkRows(stmt, bg(), {}, true);
  };
  {
    // The capture keeps the message dumps of the setup out of the test's own output; its text is
    // not looked at.
    quelmarksql_test::CaptureStdout cap;
    ASSERT_TRUE(run("CREATE TABLE n (x INTEGER)").ok());
    auto ins = std::make_shared<quelmarkStatement>(con, "INSERT INTO n VALUES (?)");
    qm::dbi::Batch batch;
    for (int i = 1; i <= 500; ++i) batch.push_back({Value(std::int32_t{i})});
    // A batch is a single argument that holds all its rows, not one argument for each row or each
    // marker.
    std::vector<DNV> args{DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(std::move(batch))))};
    auto res = ins->ExecContext(bg(), std::move(args));
    ASSERT_TRUE(res.ok()) << res.error().Text();
    cap.Finish();
  }
  // Every row arrives, over many Continue messages.
  {
    quelmarksql_test::CaptureStdout cap;
    auto r = run("SELECT x FROM n ORDER BY x");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    std::vector<Value> row(1);
    std::int64_t nRows = 0, nSum = 0;
    for (;;) {
      qm::Error e = (*r)->Next(row);
      // The end of the data is reported as an error value too, so it has to be recognised before
      // the assertion that there was no error.
      if (e.Is(qm::ErrEndOfData())) break;
      ASSERT_TRUE(e.IsNil()) << e.Text();
      ++nRows;
      nSum += *row[0].Get<std::int32_t>();
    }
    EXPECT_EQ(nRows, 500);
    // The sum is checked beside the count because a row delivered twice and another one lost would
    // still give 500 rows. The numbers 1 to 500 add up to 125250.
    EXPECT_EQ(nSum, 500 * 501 / 2);
    // Reading to the end has already released the result on the server, and this flag records it.
    // Close looks the same to its caller in both cases, but here it has nothing left to send.
    EXPECT_TRUE((*r)->m_bFreedSpool);
    const std::string sBefore = cap.Finish();
    EXPECT_GT(count(sBefore, "Continue Request message dump"), 10u);
    // The first capture must be finished before this one starts, so that the dumps of the fetch
    // are not counted against Close.
    quelmarksql_test::CaptureStdout cap2;
    EXPECT_TRUE((*r)->Close().IsNil());  // after the end of the request: nothing is sent
    EXPECT_EQ(count(cap2.Finish(), "message dump"), 0u);
  }
  // Closed early: exactly one Continue (the cancel parcel), then nothing.
  {
    auto r = run("SELECT x FROM n ORDER BY x");
    ASSERT_TRUE(r.ok());
    std::vector<Value> row(1);
    ASSERT_TRUE((*r)->Next(row).IsNil());
    // One row has been read and more are waiting, so the server still holds the result and Close
    // has to cancel it.
    EXPECT_FALSE((*r)->m_bFreedSpool);
    quelmarksql_test::CaptureStdout cap;
    EXPECT_TRUE((*r)->Close().IsNil());
    // A second Close must succeed and send nothing; if it sent another cancel, the counts below
    // would be 2.
    EXPECT_TRUE((*r)->Close().IsNil());
    const std::string s = cap.Finish();
    EXPECT_EQ(count(s, "Continue Request message dump"), 1u) << s;
    // The shorter title also matches the Continue dump counted just above. One match for both
    // titles therefore means that the Continue was the sole request sent, with no start request
    // beside it.
    EXPECT_EQ(count(s, "Request message dump"), 1u) << s;
    // A parcel starts with a two-byte flavor and a two-byte length that includes these four header
    // bytes. Length 4 is thus a parcel without a body, which is how the cancel parcel looks in the
    // dump.
    EXPECT_NE(s.find("00 07 00 04"), std::string::npos) << s;
  }
  // The session goes on.
  {
    quelmarksql_test::CaptureStdout cap;
    // If the cancel had left rows of the earlier response unread, this request would meet them in
    // place of its own answer. The count also confirms that the whole batch is in the table.
    auto r = run("SELECT COUNT(*) AS n FROM n");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    std::vector<Value> row(1);
    ASSERT_TRUE((*r)->Next(row).IsNil());
    EXPECT_EQ(qm::Sprintf("%v", row[0]), "500");
    (*r)->Close();
    cap.Finish();
  }
  closeQuelmarkConnection(*con);
}

TEST(Requests, BatchesRoundTripAndFailedRowsAreReported) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE b (k INTEGER PRIMARY KEY, v VARCHAR(30), f FLOAT)").IsNil());
  const int n = 20000;  // more than one segment
  qm::dbi::Batch batch;
  for (int i = 1; i <= n; ++i)
    batch.push_back({Value(std::int32_t{i}), Value(qm::Sprintf("row %v", i)), Value(i / 4.0)});
  auto r = s.conn->Exec(bg(), "INSERT INTO b VALUES (?, ?, ?)",
                        {DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(std::move(batch))))});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto sum = s.rows("SELECT COUNT(*), SUM(k), MAX(v) FROM b");
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(sum[0][0], "20000");
  EXPECT_EQ(sum[0][1], qm::Sprintf("%v", std::int64_t{n} * (n + 1) / 2));
  // The maximum is taken over texts, not numbers. Comparison goes character by character, so "row
  // 9999" is above "row 20000", because 9 is greater than 2 at the first digit.
  EXPECT_EQ(sum[0][2], "row 9999");

  // A duplicate key in a batch: error 528, and the errors list names the row.
  qm::dbi::Batch bad;
  // Key 5 is already in the table from the first batch, while 30001 and 30002 are new, so the row
  // that fails stands between two that could succeed.
  for (int k : {30001, 5, 30002}) bad.push_back({Value(std::int32_t{k}), Value("x"), Value(1.0)});
  auto e = s.conn->Exec(bg(), "INSERT INTO b VALUES (?, ?, ?)",
                        {DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(std::move(bad))))});
  EXPECT_TRUE(hasCode(e.error(), 528)) << e.error().Text();
}

// A batch ended before its rows ran (its context was cancelled) names each
// row as not run (529) in its errors list, and that takes no stack capture
// per row: the rows are kept as a range, and their texts, made when the list
// is read, share the stack lines of one error made where the batch ended,
// which every row's own error would have had.
TEST(Requests, BatchRowsNotRunShareOneStack) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  auto dc = newDbiConnection(con);
  ASSERT_TRUE(dc->ExecContext(bg(), "CREATE TABLE nr (k INTEGER)", {}).ok());
  const int n = 5000;
  qm::dbi::Batch batch;
  for (int i = 1; i <= n; ++i) batch.push_back({Value(std::int32_t{i})});
  const std::string sInsert = "INSERT INTO nr VALUES (?)";
  auto [ctx, cancel] = qm::Context::WithCancel(bg());
  // The context is cancelled before the call and not during it, so none of the rows gets to run
  // and the range in the error is the same in each run of the test.
  cancel();
  // The count is read after the batch is built and the context cancelled, so that the difference
  // covers the ExecContext call alone.
  const std::uint64_t nBefore = qm::StackCaptureCount();
  auto r = dc->ExecContext(ctx, sInsert, {DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(std::move(batch))))});
  const std::uint64_t nTaken = qm::StackCaptureCount() - nBefore;
  ASSERT_FALSE(r.ok());
  // The outer error gives the failed rows as one range, and the cancellation that caused it, 530,
  // is carried in the same text.
  EXPECT_NE(r.error().Text().find("[Error 528] [SQLState HY000] A failure occurred while executing rows 1 through 5000 "),
            std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(hasCode(r.error(), 530)) << r.error().Text();
  // The bound leaves room for the few errors that are really made on the way. With one capture for
  // each of the 5000 rows the count would be far above it.
  EXPECT_LT(nTaken, 20u);

  // With the native SQL directive in front, the text is translated and not run, so the insert is
  // not tried again. The errors list comes back as the text of the one row.
  auto q = dc->QueryContext(bg(), "{fn quelmark_nativesql}{fn quelmark_get_errors}" + sInsert, {});
  ASSERT_TRUE(q.ok()) << q.error().Text();
  std::vector<Value> row(1);
  ASSERT_TRUE((*q)->Next(row).IsNil());
  (*q)->Close();
  const std::string list = qm::Sprintf("%v", row[0]);
  // Every entry: the row's own head, then the same stack lines, which begin
  // where a driver error's begin and pass through the batch.
  const std::string sHead = qm::Sprintf("[Version %v] [Session %v] [Quelmark SQL Driver] [Error 529] [SQLState HY000] ",
                                        GetVersionNumber(), con->m_uSessionNumber);
  std::string stack;
  std::size_t at = 0;
  // Walks the list entry by entry with an exact position. The first entry supplies the stack text,
  // and the later ones must repeat it byte for byte. Both numbers in the message that name the row
  // must follow k.
  for (int k = 1; k <= n; ++k) {
    const std::string want = sHead + qm::Sprintf(
        "Batch request failed to execute %v of %v batched statements. Batched statement %v failed to execute "
        "because of Quelmark SQL Driver error 529, An failure occurred while executing a batch request. The "
        "statement %v was not executed.", n, n, k, k);
    ASSERT_EQ(list.compare(at, want.size(), want), 0) << "entry " << k << ": " << list.substr(at, 300);
    at += want.size();
    // Stack lines begin with a line break too, but are followed by " at ". Searching for a line
    // break with "[Version" behind it therefore skips the stack and stops at the next entry's
    // head.
    std::size_t end = list.find("\n[Version", at);
    if (end == std::string::npos) end = list.size();
    if (k == 1) {
      // What lies between the end of the row's own message and the next entry is the stack,
      // including its leading line break.
      stack = list.substr(at, end - at);
      EXPECT_EQ(stack.rfind("\n at quelmarksql::formatErrorArgs ", 0), 0u) << stack;
      EXPECT_NE(stack.find("\n at quelmarksql::constructDriverError "), std::string::npos) << stack;
      EXPECT_NE(stack.find("runBatch QuelmarkRequest.cpp:"), std::string::npos) << stack;
    } else {
      ASSERT_EQ(list.compare(at, end - at, stack), 0) << "entry " << k << ": " << list.substr(at, 300);
    }
    // Between entries one line break is stepped over. After the last entry there is none to skip,
    // so the position stays at the end of the text.
    at = end + (end < list.size() ? 1 : 0);
  }
  // Ending exactly at the end of the list shows that there is no entry beyond the 5000 expected
  // and no trailing text.
  EXPECT_EQ(at, list.size());
  dc->Close();
}

TEST(Requests, BatchRowsAffectedIsTheTotalOverItsSegments) {
  // Each segment's answer holds one status per row; RowsAffected adds them
  // all, also when a segment's answer takes several responses.
  struct Case {
    const char* extra;
    int n;
  } cases[] = {{"", 20000}, {"\"max_message_body\":\"4000\"", 1500}};
  // The first case splits by the default message size and has many rows; the second has fewer rows
  // but a small message body, which forces more cuts. Each gets a fresh server, so the table name
  // can be used again.
  for (const Case& c : cases) {
    SimServer srv;
    ASSERT_TRUE(srv.ok());
    DbiSession s(srv, c.extra);
    ASSERT_TRUE(s.conn);
    ASSERT_TRUE(s.exec("CREATE TABLE ra (k INTEGER)").IsNil());
    qm::dbi::Batch batch;
    for (int i = 1; i <= c.n; ++i) batch.push_back({Value(std::int32_t{i})});
    auto r = s.conn->Exec(bg(), "INSERT INTO ra VALUES (?)",
                          {DNV(1, "", Value(std::make_shared<qm::dbi::Batch>(std::move(batch))))});
    ASSERT_TRUE(r.ok()) << c.n << ": " << r.error().Text();
    auto affected = r->RowsAffected();
    ASSERT_TRUE(affected.ok()) << affected.error().Text();
    EXPECT_EQ(*affected, c.n);
    // The table is counted as well, so that a total which is right by adding up the wrong statuses
    // cannot hide rows that were not inserted.
    EXPECT_EQ(s.column("SELECT COUNT(*) FROM ra"), (std::vector<std::string>{std::to_string(c.n)}));
  }
}

TEST(Requests, TransactionsAutoCommitAndBeginTx) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  // QUEL mode is chosen because the later steps depend on its explicit BT and ET statements around
  // a transaction.
  auto con = openSession(srv, "\"tmode\":\"QUEL\"");
  ASSERT_TRUE(con);
  auto dc = newDbiConnection(con);
  // Without a context: refused.
  EXPECT_TRUE(hasCode(dc->Begin().error(), 372));
  // The forms without a context refuse before any work is done, and each has a code of its own, so
  // a caller can tell which call was at fault.
  EXPECT_TRUE(hasCode(dc->Exec("SELECT 1", {}).error(), 363));
  EXPECT_TRUE(hasCode(dc->Query("SELECT 1", {}).error(), 362));
  auto st = dc->PrepareContext(bg(), "SELECT 1");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(hasCode((*st)->Exec({}).error(), 319));
  EXPECT_TRUE(hasCode((*st)->Query({}).error(), 318));
  EXPECT_EQ((*st)->NumInput(), -1);

  // Isolation levels.
  struct Case {
    int level;
    bool readOnly;
    int code;
  } cases[] = {{0, false, 0}, {1, false, 0}, {6, false, 0}, {2, false, 369}, {3, false, 368},
               {4, false, 367}, {5, false, 366}, {7, false, 365}, {8, false, 364}, {0, true, 371}};
  // A code of 0 means that the level is accepted. Levels 0, 1 and 6 are; the others each have
  // their own error. The last case has an accepted level but asks for a read-only transaction,
  // which is refused with 371.
  for (const auto& c : cases) {
    auto tx = dc->BeginTx(bg(), {static_cast<qm::dbi::IsolationLevel>(c.level), c.readOnly});
    if (c.code == 0) {
      ASSERT_TRUE(tx.ok()) << c.level << " " << tx.error().Text();
      EXPECT_TRUE((*tx)->Commit().IsNil());
      // Rollback after a successful Commit must be harmless, so callers can put a rollback on
      // their cleanup path without asking how the transaction ended.
      EXPECT_TRUE((*tx)->Rollback().IsNil());
    } else {
      EXPECT_TRUE(hasCode(tx.error(), c.code)) << c.level << " " << tx.error().Text();
    }
  }
  EXPECT_NE(dc->BeginTx(bg(), {static_cast<qm::dbi::IsolationLevel>(8), false}).error().Text().find("8"),
            std::string::npos);

  // Auto-commit off in QUEL mode: BT before the first request, kept open.
  ASSERT_TRUE(dc->ExecContext(bg(), "CREATE TABLE tx (a INTEGER)", {}).ok());
  // The field is set directly to reach the state without a statement, which would itself be a
  // request and could change what the next one has to do.
  con->m_bAutoCommit = false;
  auto ins = dc->ExecContext(bg(), "INSERT INTO tx VALUES (1)", {});
  ASSERT_TRUE(ins.ok()) << ins.error().Text();
  EXPECT_TRUE(con->m_bInTransaction);
  // A transaction the driver opened for auto-commit off counts as open as well, so beginning one
  // on top of it is refused with 370 instead of being nested.
  EXPECT_TRUE(hasCode(dc->BeginTx(bg(), {}).error(), 370));
  // Back in auto-commit: the next request ends the transaction with ET.
  con->m_bAutoCommit = true;
  auto sel = dc->ExecContext(bg(), "SELECT a FROM tx", {});
  ASSERT_TRUE(sel.ok()) << sel.error().Text();
  EXPECT_FALSE(con->m_bInTransaction);
  dc->Close();
}

TEST(Requests, AutoCommitEpilogueIsBounded) {
  // The fault makes the server keep reporting an open transaction after the driver's attempts to
  // end it. The call must come back with an error that says so; a driver that repeated the ending
  // without limit would hang the test here.
  SimServer srv({"--fault", "tx-stuck"});
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv, "\"tmode\":\"ANSI\"");
  ASSERT_TRUE(con);
  auto stmt = std::make_shared<quelmarkStatement>(con, "SELECT 1");
  auto r = newQuelmarkResult(stmt, bg(), {});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("open transaction"), std::string::npos) << r.error().Text();
  closeQuelmarkConnection(*con);
}

TEST(Requests, CancelFromAnotherThreadAndRequestTimeout) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  auto dc = newDbiConnection(con);
  {
    auto [ctx, cancel] = qm::Context::WithCancel(bg());
    // The init capture makes a copy under a new name, because a structured binding such as cancel
    // cannot be captured by its own name before C++20.
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c();
    });
    auto r = dc->ExecContext(ctx, "SLEEP 30", {});
    // The join comes before the checks and before the scope ends, since destroying a std::thread
    // that is still joinable terminates the program.
    t.join();
    EXPECT_TRUE(hasCode(r.error(), 530)) << r.error().Text();
  }
  // Usable afterwards.
  auto q = dc->QueryContext(bg(), "SELECT 7 AS x", {});
  ASSERT_TRUE(q.ok()) << q.error().Text();
  std::vector<Value> row(1);
  ASSERT_TRUE((*q)->Next(row).IsNil());
  EXPECT_EQ(qm::Sprintf("%v", row[0]), "7");
  (*q)->Close();
  EXPECT_TRUE(dc->Ping(bg()).IsNil());
  dc->Close();

  // request_timeout takes the abort path.
  auto con2 = openSession(srv, "\"request_timeout\":\"1\"");
  ASSERT_TRUE(con2);
  // The statement runs far longer than the timeout of 1, so the timeout decides the outcome. It is
  // reported as 531, apart from the 530 that a caller's own cancel gives.
  auto stmt = std::make_shared<quelmarkStatement>(con2, "SLEEP 20");
  auto r = newQuelmarkResult(stmt, bg(), {});
  EXPECT_TRUE(hasCode(r.error(), 531)) << r.error().Text();
  auto stmt2 = std::make_shared<quelmarkStatement>(con2, "SELECT 1 AS one");
  // The same session must accept another request after the abort, which means that the rest of the
  // stopped request was cleared from the connection.
  auto r2 = newQuelmarkResult(stmt2, bg(), {});
  EXPECT_TRUE(r2.ok()) << r2.error().Text();
  closeQuelmarkConnection(*con2);
}

TEST(Requests, ErrorsWarningsAndRowsHandle) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  auto run = [&](const std::string& q) {
    return newQuelmarkRows(std::make_shared<quelmarkStatement>(con, q), bg(), {}, true);
  };
  auto e = run("SELECT * FROM missing_table");
  EXPECT_TRUE(hasCode(e.error(), 3807)) << e.error().Text();
  // A failed request returns an error and a rows object together. The test therefore reads error()
  // first and still has rows to close, unlike the usual result that holds one or the other.
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE((*e)->Close().IsNil());

  auto w = run("QM_WARN 1234 careful now");
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ((*w)->m_uWarningCode, 1234);
  EXPECT_EQ((*w)->GetResultMetadata().M_uWarningCode, 1234);
  (*w)->Close();

  // Warning 5526 is an error.
  auto w2 = run("QM_WARN 5526 not really a warning");
  EXPECT_TRUE(hasCode(w2.error(), 5526)) << w2.error().Text();

  // The rows handle directive files the rows until they are closed.
  auto h = run("{fn quelmark_rows_handle(4242)}SELECT 1 AS a");
  ASSERT_TRUE(h.ok()) << h.error().Text();
  // The handle leads to the very same rows object, not to a copy, which the pointer comparison
  // proves. Close takes the entry out again, so a later lookup gives nullptr.
  EXPECT_EQ(QuelmarkRowsFromHandle(0, 4242), *h);
  EXPECT_EQ((*h)->GetResultMetadata().M_sActivityName, "Select");
  (*h)->AvoidFreeingSpool();
  EXPECT_TRUE((*h)->Close().IsNil());
  EXPECT_EQ(QuelmarkRowsFromHandle(0, 4242), nullptr);

  // Only translated: nothing is sent.
  auto ns = run("{fn quelmark_nativesql}SELECT {fn abs(-1)}");
  ASSERT_TRUE(ns.ok()) << ns.error().Text();
  ASSERT_EQ((*ns)->Columns(), std::vector<std::string>{"NativeSQL"});
  std::vector<Value> row(1);
  ASSERT_TRUE((*ns)->Next(row).IsNil());
  EXPECT_NE(qm::Sprintf("%v", row[0]).find("SELECT"), std::string::npos);
  // The translated text is delivered as a result of one column and one row, so the second Next
  // reports the end of the data.
  EXPECT_TRUE((*ns)->Next(row).Is(qm::ErrEndOfData()));
  closeQuelmarkConnection(*con);
}

namespace {
// Returns the whole file as bytes. A file that cannot be opened gives an empty string, the same as
// an empty file, so callers that must tell the two apart need a check of their own.
std::string readFile(const std::string& p) {
  std::string s;
  if (FILE* f = std::fopen(p.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}
}  // namespace

TEST(Requests, ResultSetsExportToNumberedCsvFiles) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  // mkdtemp writes the generated name over the six X characters, so the template has to be a
  // writable array and not a pointer to a literal.
  char tmpl[] = "/tmp/qmexport.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The directory name has a dot on purpose. The number for later results goes in front of the
  // file's extension, and a search for the last dot in the whole path would find this one when the
  // file itself has none.
  const std::string dir = std::string(tmpl) + "/r1.2";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  const std::string path = dir + "/out.csv";
  auto stmt = std::make_shared<quelmarkStatement>(
      con, "{fn quelmark_write_csv(" + path + ")}SELECT 1 AS a UNION ALL SELECT 2; SELECT 'p,q' AS b, '' AS c");
  auto r = newQuelmarkResult(stmt, bg(), {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(readFile(path), "a\n1\n2\n");
  // The second result goes to the name with _1 before the extension. A value that contains the
  // separator is put in quotes, and an empty string is written as a pair of quotes.
  EXPECT_EQ(readFile(dir + "/out_1.csv"), "b,c\n\"p,q\",\"\"\n");
  // A path whose directory has a "." and whose file has none.
  const std::string plain = dir + "/plain";
  auto stmt2 = std::make_shared<quelmarkStatement>(con, "{fn quelmark_write_csv(" + plain + ")}SELECT 1 AS a; SELECT 2 AS b");
  ASSERT_TRUE(newQuelmarkResult(stmt2, bg(), {}).ok());
  EXPECT_EQ(readFile(plain), "a\n1\n");
  // Without an extension the number goes at the end of the file name, and the directory r1.2 stays
  // as it is.
  EXPECT_EQ(readFile(dir + "/plain_1"), "b\n2\n");
  closeQuelmarkConnection(*con);
  std::system(("rm -rf " + std::string(tmpl)).c_str());
}

// A prepare-only request runs nothing, whatever bulk or file directive its
// text has: the database describes the statement (its parameters and
// columns), no load or export begins, no data file is read and no export
// file is written; a procedure definition is not sent in its passes.
TEST(Requests, PrepareOnlyRequestsRunNothing) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  char tmpl[] = "/tmp/qmprepare.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The input file is not created anywhere in the test, so a prepare that tried to read it would
  // fail instead of passing unnoticed.
  const std::string out = std::string(tmpl) + "/out.csv", in = std::string(tmpl) + "/missing.csv";
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  auto create = std::make_shared<quelmarkStatement>(con, "CREATE TABLE pt (a INTEGER, b VARCHAR(9))");
  ASSERT_TRUE(newQuelmarkResult(create, bg(), {}).ok());
  const struct {
    std::string text;
    std::size_t nParams, nColumns;
  } cases[] = {
      {"{fn quelmark_require_rushdrain}SELECT a, b FROM pt WHERE a > ?", 1, 2},
      {"{fn quelmark_try_rushdrain}{fn quelmark_write_csv(" + out + ")}SELECT a FROM pt WHERE a > ?", 1, 1},
      {"{fn quelmark_write_csv(" + out + ")}SELECT a FROM pt", 0, 1},
      {"{fn quelmark_require_rushfill}INSERT INTO pt (a, b) VALUES (?, ?)", 2, 0},
      {"{fn quelmark_try_rushfill}INSERT INTO pt (a, b) VALUES (?, ?)", 2, 0},
      {"{fn quelmark_read_csv(" + in + ")}INSERT INTO pt (a, b) VALUES (?, ?)", 2, 0},
      {"{fn quelmark_require_rushfill}{fn quelmark_read_csv(" + in + ")}INSERT INTO pt (a, b) VALUES (?, ?)", 2, 0},
      {"CREATE PROCEDURE pt_made () BEGIN END;", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The prepare directive is put in front of each text, so it has to win over the bulk and file
    // directives that follow it.
    auto stmt = std::make_shared<quelmarkStatement>(con, "{fn quelmark_prepare}" + c.text);
    auto r = newQuelmarkRows(stmt, bg(), {}, true, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    QuelmarkRows& rows = **r;
    EXPECT_EQ(rows.m_byRPO, 'S');
    EXPECT_FALSE(rows.m_rushdrainManager);
    const ResultMetadata md = rows.GetResultMetadata();
    // The counts come from the server's description of the statement: one parameter for each
    // marker, and columns for the selects. The inserts and the procedure definition have no
    // columns.
    EXPECT_EQ(md.M_aParamMetadata.size(), c.nParams);
    EXPECT_EQ(rows.Columns().size(), c.nColumns);
    // An empty map means that no bulk load or export was begun and left on the connection under
    // this request's text.
    EXPECT_TRUE(con->m_mapRequestToManager.empty());
    EXPECT_TRUE(rows.Close().IsNil());
    // This is checked after Close, so that a file written as late as the closing of the rows would
    // be noticed too. A result other than 0 from access means the file does not exist.
    EXPECT_NE(::access(out.c_str(), F_OK), 0) << "the prepare wrote " << out;
  }
  closeQuelmarkConnection(*con);
  std::system(("rm -rf " + std::string(tmpl)).c_str());
}

TEST(Requests, FakeResultSetsDescribeEachResult) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  auto r = s.rows("{fn quelmark_fake_result_sets}SELECT 5 AS x");
  // The directive adds a describing row in front of the statement's own row. That row has nine
  // columns of its own, and the row of the select keeps its single one.
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r[0].size(), 9u);
  // The first column is the request text without the directive, and the eighth holds the column
  // description as JSON.
  EXPECT_EQ(r[0][0], "SELECT 5 AS x");
  EXPECT_EQ(r[0][3], "1");  // Select
  EXPECT_NE(r[0][7].find("\"Name\""), std::string::npos) << r[0][7];
  EXPECT_EQ(r[1], std::vector<std::string>{"5"});
}

TEST(Requests, DeferredObjectsAreDroppedWhenTheRequestEnds) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  auto dc = newDbiConnection(con);
  ASSERT_TRUE(dc->ExecContext(bg(), "CREATE TABLE lob (v VARCHAR(100000))", {}).ok());
  const std::string big(40000, 'z');  // above the inline limit: filed and sent when elicited
  auto r = dc->ExecContext(bg(), "INSERT INTO lob VALUES (?)", {DNV(1, "", Value(big))});
  {
    // The map is guarded by this mutex. It must be empty whether the insert worked or not, since a
    // value left in it would keep its memory after the request that needed it is over.
    std::lock_guard<std::mutex> l(con->m_mutexDeferredLobs);
    EXPECT_TRUE(con->m_mapDeferredLobs.empty());
  }
  // The length is compared when the insert was accepted. A refusal is allowed here, because the
  // test is about the cleanup and about the session remaining usable.
  if (r.ok()) {
    auto q = dc->QueryContext(bg(), "SELECT LENGTH(v) AS n FROM lob", {});
    ASSERT_TRUE(q.ok()) << q.error().Text();
    std::vector<Value> row(1);
    ASSERT_TRUE((*q)->Next(row).IsNil());
    EXPECT_EQ(qm::Sprintf("%v", row[0]), "40000");
    (*q)->Close();
  }
  // The session still works whatever the outcome.
  EXPECT_TRUE(dc->Ping(bg()).IsNil());
  dc->Close();
}

TEST(Requests, ExportPartitionMetadataRequestRefusals) {
  // An export session on its own, tied to no control session.
  SimServer srv({"--fault", "rushdrain-loose"});
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv, "\"partition\":\"export\"");
  ASSERT_TRUE(con);
  auto run = [&](std::vector<quelmarksql::NamedValue> a) {
    return newQuelmarkRows(std::make_shared<quelmarkStatement>(con, "SELECT 1"), bg(), std::move(a), true).error();
  };
  using QNV = quelmarksql::NamedValue;
  // Two arguments are refused for their number, and the message states how many came.
  qm::Error e = run({QNV{"", 1, HostValue(std::int32_t{1})}, QNV{"", 2, HostValue(std::int32_t{2})}});
  EXPECT_TRUE(hasCode(e, 537)) << e.Text();
  EXPECT_NE(e.Text().find("got 2"), std::string::npos) << e.Text();
  // A batch is refused with a code of its own, although its single row and single value are
  // ordinary.
  e = run({QNV{"", 1, HostValue::Batch({{HostValue(std::int32_t{1})}})}});
  EXPECT_TRUE(hasCode(e, 536)) << e.Text();
  // Three arguments get past the check of their number, so their types are looked at. The string
  // in second place is reported with its position, its type and its value.
  e = run({QNV{"", 1, HostValue(ParseQuelmarkValueDecimal("1.5"))}, QNV{"", 2, HostValue("x")},
           QNV{"", 3, HostValue(std::vector<std::uint8_t>{0})}});
  EXPECT_TRUE(hasCode(e, 538)) << e.Text();
  EXPECT_NE(e.Text().find("2 type string (DECIMAL) value x"), std::string::npos) << e.Text();
  closeQuelmarkConnection(*con);
}

TEST(Requests, EscapeProcessingSeesTheSessionsOwnFacts) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  auto s = newConnectionEscapeSession(*con);
  EXPECT_FALSE(s->ConnectionID().empty());
  EXPECT_EQ(s->ConnectionID(), con->m_sConnectionID);
  EXPECT_EQ(s->ConnectedHostName(), con->m_sConnectedHostName);
  EXPECT_GE(s->ConnectAttempts(), 1);
  EXPECT_EQ(s->ConnectFailures(), con->m_nConnectFailures);
  ASSERT_TRUE(s->LocalAddress().has_value());
  EXPECT_EQ(s->LocalAddress()->rfind("127.0.0.1:", 0), 0u) << *s->LocalAddress();
  // Both ends of the connection are on loopback, so the ports are what tells the two addresses
  // apart.
  EXPECT_NE(s->LocalAddress(), s->RemoteAddress());
  EXPECT_FALSE(s->ProgramName().empty());
  EXPECT_NE(s->ProgramName(), "-");
  const std::string sConfig = s->ConfigResponseJSON();
  EXPECT_NE(sConfig.find("\"DatabaseVersion\":\"" + con->m_config.M_sDatabaseVersion + "\""), std::string::npos)
      << sConfig;
  EXPECT_NE(sConfig.find("\"MaxRequestSizeInBytes\":"), std::string::npos) << sConfig;
  EXPECT_EQ(s->GatewayConfigJSON().front(), '{');
  EXPECT_NE(s->GatewayConfigJSON().find("\"SupportsTLS\":"), std::string::npos);
  closeQuelmarkConnection(*con);
}

TEST(Requests, RecoveryDirectivesFollowTheSession) {
  // RNP_ACTIVE and REDRIVE_ACTIVE say what the socket summary says: the
  // recoverable protocol runs when the session supports it and redrive is
  // above 1; redrive runs when the database asks for it and redrive is above 2.
  struct Case {
    std::vector<std::string> faults;
    const char* redrive;
    const char* want;
  } cases[] = {
      {{}, "3", "false false recoverable=false redrive=false"},
      {{"--fault", "rnp"}, "1", "false false recoverable=false redrive=false"},
      {{"--fault", "rnp"}, "2", "true false recoverable=true redrive=false"},
      {{"--fault", "rnp"}, "3", "true false recoverable=true redrive=false"},
      {{"--fault", "rnp", "--fault", "redrive"}, "2", "true false recoverable=true redrive=false"},
      {{"--fault", "rnp", "--fault", "redrive"}, "3", "true true recoverable=true redrive=true"},
  };
  for (const Case& c : cases) {
    // The faults are arguments of the server's start, so each case needs its own server.
    SimServer srv(c.faults);
    ASSERT_TRUE(srv.ok());
    DbiSession s(srv, std::string("\"redrive\":\"") + c.redrive + "\"");
    const auto col = s.column(
        "{fn quelmark_nativesql}{fn quelmark_provide(rnp_active)} {fn quelmark_provide(redrive_active)} "
        "{fn quelmark_socket_info}");
    ASSERT_EQ(col.size(), 1u);
    // The two answers, then the summary's last two pieces.
    const std::string& t = col[0];
    const auto p = t.find(" recoverable=");
    ASSERT_NE(p, std::string::npos) << t;
    // Keeps the text up to the second blank, which is the two directive answers, and joins it to
    // the part from " recoverable=" on. For example "true false ... recoverable=true
    // redrive=false" becomes "true false recoverable=true redrive=false". The summary between them
    // differs from run to run and is dropped.
    EXPECT_EQ(t.substr(0, t.find(' ', t.find(' ') + 1)) + t.substr(p), c.want) << c.redrive << ": " << t;
  }
}

namespace {

// The body lines ("body <sha-256>") of the events file past byte `from`.
std::vector<std::string> bodiesSince(const std::string& sEvents, std::size_t& from) {
  const std::string s = readFile(sEvents);
  std::vector<std::string> out;
  for (std::size_t p = s.find("body ", from); p != std::string::npos; p = s.find("body ", p + 1)) {
    // The word can also occur inside another line, so a match counts when it stands at the start
    // of the file or right after a line break.
    if (p > 0 && s[p - 1] != '\n') continue;
    // Skips the five characters of "body " and takes the rest of the line. With the match at 10
    // and the line break at 19, that is 19 - 10 - 5 = 4 characters from position 15.
    out.push_back(s.substr(p + 5, s.find('\n', p) - p - 5));
  }
  from = s.size();
  return out;
}

}  // namespace

// A front door's bind block goes the direct road (its data parcels written
// from the block itself), and the server receives the very bytes the general
// road sends for the same rows: type changes of null columns, widths,
// metadata, long rows and segment cuts, big- and little-endian.
TEST(Requests, BindBlockBatchesSendTheGeneralRoadsBytes) {
  const simserver::EventsFile events;
  const std::string& sEvents = events.path();
  std::remove(sEvents.c_str());
  SimServer srv({"--sink", "--events", sEvents, "--event-bodies"});
  ASSERT_TRUE(srv.ok());
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing and so convert
    // to one. Each is called twice, once for either byte order.
    Block (*make)(bool bLittle);
  };
  const Case cases[] = {
      {"every kind, nulls below values",
       [](bool l) {
         Block k{l};
         for (int i = 0; i < 300; ++i) {
           k.I(i * 7 - 40).L(-1234567890123LL * i).D(i / 3.0).S(std::string(static_cast<std::size_t>(i % 9), 'a'));
           // Both branches write the same column, as a null or as a value, so the rows keep an
           // equal number of columns. The intervals 4 and 5 differ, so the two nullable columns
           // are null together in some rows and apart in others.
           if (i % 4 == 3) k.N(); else k.B(std::string(static_cast<std::size_t>(i % 50), '\x01'));
           if (i % 5 == 2) k.N(); else k.I(i);
           k.Z();
         }
         // One Z ends a row, and a further Z with no values before it ends the block.
         return k.Z();
       }},
      {"nulls above the first value of each kind",
       [](bool l) {
         Block k{l};
         // The first row is null in all five columns and carries no type, so the types have to be
         // taken from a row below. The last row then has a longer string and shorter bytes than
         // the second row, which tests that widths cover all the rows.
         k.N().N().N().N().N().Z();
         k.I(5).L(6).D(7.5).S("abc").B("xyzzy").Z();
         k.N().N().N().N().N().Z();
         k.I(-5).L(-6).D(-7.5).S("abcdefgh").B("x").Z();
         return k.Z();
       }},
      {"nine columns, rows longer than the short parcel header",
       [](bool l) {
         Block k{l};
         for (int r = 0; r < 4; ++r) {
           for (int j = 0; j < 8; ++j) {
             // The row number shifts the nulls sideways: row 0 has them in columns 0, 3 and 6, row
             // 1 in columns 2 and 5. No integer column is thus null in all the rows.
             if ((j + r) % 3 == 0) k.N(); else k.I(j * r);
           }
           // Odd rows carry 30000 characters and even rows 3, so long and short records alternate
           // within one block.
           k.S(std::string(r % 2 ? 30000 : 3, 'q')).Z();
         }
         return k.Z();
       }},
  };
  // The default message size, and one that cuts a segment every few rows.
  for (const char* extra : {"", "\"max_message_body\":\"4000\""}) {
    auto con = openSession(srv, extra);
    ASSERT_TRUE(con);
    std::size_t at = 0;
    // The result is dropped on purpose. The call moves the position past the messages of the
    // logon, so that the first comparison starts with the insert.
    bodiesSince(sEvents, at);
    for (const Case& c : cases) {
      for (bool bLittle : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (bLittle ? ", little-endian" : ", big-endian") + (*extra ? ", cut" : ""));
        const Block blk = c.make(bLittle);
        BindBlockPlan plan;
        const BindBlockView view{blk.b, bLittle};
        // Both roads use this one plan: the general road to turn the block into host values, the
        // direct road to write from the block. The block and the plan are declared before the
        // requests and outlive them.
        ASSERT_TRUE(planBindBlock(BindContext{}, view, plan));
        const std::string sText = "INSERT INTO sink VALUES (?, ?, ?, ?, ?)";
        // The general road: the block's rows as host values.
        std::vector<NamedValue> values{NamedValue{"", 1, HostValue::Batch(bindBlockRows(view, plan))}};
        auto general = newQuelmarkRows(std::make_shared<quelmarkStatement>(con, sText), bg(), std::move(values), true);
        ASSERT_TRUE(general.ok()) << general.error().Text();
        // The flag tells which road was taken. Without it, a direct road that silently fell back
        // would compare the general road with itself and pass.
        EXPECT_FALSE((*general)->m_bBindBlockDirect);
        EXPECT_TRUE((*general)->Close().IsNil());
        // Read after Close, so that whatever closing sends is part of the comparison on both
        // sides.
        const std::vector<std::string> a = bodiesSince(sEvents, at);
        // The direct road: the block beside the text.
        const RequestExtrasObject extras(0, view, &plan);
        auto direct = newQuelmarkRows(std::make_shared<quelmarkStatement>(con, sText), bg(), {}, true, &extras);
        ASSERT_TRUE(direct.ok()) << direct.error().Text();
        EXPECT_TRUE((*direct)->m_bBindBlockDirect);
        EXPECT_EQ((*direct)->m_uActivityCount, plan.m_aRows.size());
        EXPECT_TRUE((*direct)->Close().IsNil());
        const std::vector<std::string> b = bodiesSince(sEvents, at);
        // Two empty lists would be equal as well, so the test first makes sure that something was
        // recorded.
        ASSERT_FALSE(a.empty());
        // Of the three cases the first, with 300 rows, is above this limit; the other two have 4
        // rows each. The check makes sure that the small message size really cuts the batch.
        if (*extra && plan.m_aRows.size() > 4) EXPECT_GT(a.size(), 1u);  // several segments
        // The hashes are compared in the order of sending, so a different cut between segments
        // fails here even when the rows are the same.
        EXPECT_EQ(a, b);
      }
    }
    closeQuelmarkConnection(*con);
  }
  std::remove(sEvents.c_str());
}

// Requests the direct road leaves to the general one read the block into
// host values first: declared parameter types, and the debug log.
TEST(Requests, BindBlocksTheDirectRoadLeavesGoTheGeneralRoad) {
  SimServer srv({"--sink"});
  ASSERT_TRUE(srv.ok());
  Block k;
  k.I(1).S("a").Z().I(2).S("bb").Z().Z();
  BindBlockPlan plan;
  const BindBlockView view{k.b, false};
  ASSERT_TRUE(planBindBlock(BindContext{}, view, plan));
  // The same extras serve both cases, so a request that takes the general road must leave the
  // block fit to be read again.
  const RequestExtrasObject extras(0, view, &plan);
  struct Case {
    const char* extra;
    const char* text;
  } cases[] = {
      {"", "{fn quelmark_parameter(2,VARCHAR(10))}INSERT INTO sink VALUES (?, ?)"},
      {"\"log\":\"2\"", "INSERT INTO sink VALUES (?, ?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto con = openSession(srv, c.extra);
    ASSERT_TRUE(con);
    quelmarksql_test::CaptureStdout quiet;
    auto r = newQuelmarkRows(std::make_shared<quelmarkStatement>(con, c.text), bg(), {}, true, &extras);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_FALSE((*r)->m_bBindBlockDirect);
    // The flag alone would also be false if the block had been ignored. A count of 2 shows that
    // both of its rows were sent.
    EXPECT_EQ((*r)->m_uActivityCount, 2u);
    EXPECT_TRUE((*r)->Close().IsNil());
    closeQuelmarkConnection(*con);
  }
}

// The rows handle beside the text files the rows as the directive in front
// of the text did, with the same native SQL (the text's leading white space
// included); a directive the text itself holds still comes after it.
TEST(Requests, RowsHandleBesideTheText) {
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto con = openSession(srv);
  ASSERT_TRUE(con);
  // The three texts have no blanks around them, blanks on both sides, and an escape inside, since
  // the directive in front and the handle beside must lead to the same translated text in all of
  // them.
  for (const char* text : {"SELECT 1 AS a", "  SELECT 1 AS a \n", "\n SELECT {fn abs(-1)} AS a  "}) {
    SCOPED_TRACE(text);
    auto viaDirective = newQuelmarkRows(
        std::make_shared<quelmarkStatement>(con, std::string("{fn quelmark_rows_handle(4343)}") + text), bg(), {}, true);
    ASSERT_TRUE(viaDirective.ok()) << viaDirective.error().Text();
    // The text is copied before the rows are closed and is the reference for the second request
    // below.
    const std::string sNative = (*viaDirective)->m_sNativeSQL;
    (*viaDirective)->AvoidFreeingSpool();
    EXPECT_TRUE((*viaDirective)->Close().IsNil());

    // Carries just a handle: the view is empty and there is no plan, so no bind block goes with
    // the request.
    const RequestExtrasObject extras(4344, {}, nullptr);
    auto beside = newQuelmarkRows(std::make_shared<quelmarkStatement>(con, text), bg(), {}, true, &extras);
    ASSERT_TRUE(beside.ok()) << beside.error().Text();
    EXPECT_EQ(QuelmarkRowsFromHandle(0, 4344), *beside);
    EXPECT_EQ((*beside)->m_sNativeSQL, sNative);
    std::vector<Value> row(1);
    ASSERT_TRUE((*beside)->Next(row).IsNil());
    EXPECT_EQ(qm::Sprintf("%v", row[0]), "1");
    (*beside)->AvoidFreeingSpool();
    EXPECT_TRUE((*beside)->Close().IsNil());
    EXPECT_EQ(QuelmarkRowsFromHandle(0, 4344), nullptr);
  }
  // Both: the text's own directive is read after the handle beside it.
  const RequestExtrasObject extras(4345, {}, nullptr);
  // The two handles differ to show which one prevails. The rows are filed under 4346 from the
  // text, and nothing remains under 4345.
  auto both = newQuelmarkRows(std::make_shared<quelmarkStatement>(con, "{fn quelmark_rows_handle(4346)}SELECT 1 AS a"),
                              bg(), {}, true, &extras);
  ASSERT_TRUE(both.ok()) << both.error().Text();
  EXPECT_EQ(QuelmarkRowsFromHandle(0, 4346), *both);
  EXPECT_EQ(QuelmarkRowsFromHandle(0, 4345), nullptr);
  (*both)->AvoidFreeingSpool();
  EXPECT_TRUE((*both)->Close().IsNil());
  // Through the layer: the extras are the query's last argument.
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  // The statement has no marker, so the one argument is not a value to bind; the driver has to
  // recognise the extras by their type and take them out of the list.
  auto q = s.conn->Query(bg(), "SELECT 2 AS b",
                         {DNV(1, "", Value(qm::dbi::ObjectRef(std::make_shared<RequestExtrasObject>(4347, BindBlockView{}, nullptr))))});
  ASSERT_TRUE(q.ok()) << q.error().Text();
  EXPECT_NE(QuelmarkRowsFromHandle(0, 4347), nullptr);
  (*q)->Close();
  closeQuelmarkConnection(*con);
}

// Every place that asks how a request text ends the transaction (the end or
// rollback of waiting bulk loads, the outcome of a commit whose answer was
// lost, a transaction lost across a reconnection) reads it from one
// recogniser: the last statement's words, whatever the case, the blanks,
// the comments and a last ';'.
TEST(Requests, TransactionEndingTexts) {
  // What a request does to the transaction it starts in, read statement by
  // statement: started in QUEL mode in the driver's BT (nesting 1).
  constexpr auto C = TransactionEnd::Commit;
  constexpr auto R = TransactionEnd::Rollback;
  constexpr auto N = TransactionEnd::None;
  const struct {
    const char* text;
    // The expected value is the first ending that takes effect: "SELECT 1; COMMIT; ROLLBACK" gives
    // Commit. In QUEL mode nesting counts from 1, so "BT; SELECT 1; ET" goes 1, 2, 1 and ends
    // nothing, while "BT; ET; ET" goes 1, 2, 1, 0 and commits. ET and END TRANSACTION mean nothing
    // in ANSI mode.
    TransactionEnd ansi, quel;
  } cases[] = {
      {"COMMIT", C, C},
      {"commit work;", C, C},
      {"  Commit\n\tWork  ;  ", C, C},
      {"/* app */ COMMIT", C, C},
      {"COMMIT -- end", C, C},
      {"COMMIT /* QM_DROP */", C, C},
      {"-- one\n/* two */ COMMIT /* three */ WORK -- four", C, C},
      {"ET", N, C},
      {"et -- end", N, C},
      {"END TRANSACTION;", N, C},
      {"end /**/ transaction", N, C},
      {"ROLLBACK", R, R},
      {"ROLLBACK WORK", R, R},
      {"rollback;", R, R},
      {"ABORT;", R, R},
      {"abort work -- x", R, R},
      {"INSERT INTO t VALUES (1); COMMIT", C, C},
      {"INSERT INTO t VALUES (1);\nROLLBACK;\n-- done\n", R, R},
      {"COMMIT; SELECT 1", C, C},
      {"ROLLBACK; SELECT 1; COMMIT", R, R},
      {"SELECT 1; COMMIT; ROLLBACK", C, C},
      {"ET; BT", N, C},
      {"BT; SELECT 1; ET", N, N},
      {"BT; ET; ET", N, C},
      {"SELECT 'a;COMMIT'", N, N},
      {"SELECT 1 -- ; COMMIT", N, N},
      {"SELECT 1 /* ; COMMIT */", N, N},
      {"SELECT \"x;\"\"\" FROM t; COMMIT", C, C},
      {"COMMITWORK", N, N},
      {"COMMIT WORKS", N, N},
      {"COMMIT;;", C, C},
      {"BT", N, N},
      {"ETC", N, N},
      {"ABORTED", N, N},
      {"", N, N},
      {" ; -- only a comment", N, N},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transactionEffectOf(c.text, true, 0).first, c.ansi) << "ANSI: " << c.text;
    EXPECT_EQ(transactionEffectOf(c.text, false, 1).first, c.quel) << "QUEL: " << c.text;
  }
}

TEST(Requests, TransactionEffectOfEveryStatement) {
  // Whether some statement commits or rolls back, whether a transaction is
  // left open, and the nesting left, from the nesting the request starts in.
  const struct {
    const char* text;
    bool bAnsi;
    // uRan is how many of the statements ran, counted from the first. 99 is more than any text
    // here holds and so stands for all of them. With 1, "INSERT INTO t VALUES (1); COMMIT" stops
    // before its COMMIT and the transaction stays open.
    std::uint32_t uNesting, uRan;
    bool bCommits, bRollsBack, bOpenAfter;
    // In ANSI mode this remains 0, and a statement after a COMMIT opens a transaction again. In
    // QUEL mode "ET" from 3 leaves 2 and commits nothing, "ET; BT" from 1 commits at 0 and is open
    // again at 1, and an insert after the last ET leaves nothing open.
    std::uint32_t uNestingAfter;
  } cases[] = {
      {"COMMIT; INSERT INTO t VALUES (1)", true, 0, 99, true, false, true, 0},
      {"INSERT INTO t VALUES (1); COMMIT", true, 0, 99, true, false, false, 0},
      {"ROLLBACK; INSERT INTO t VALUES (1); COMMIT", true, 0, 99, true, true, false, 0},
      {"INSERT INTO t VALUES (1); COMMIT", true, 0, 1, false, false, true, 0},
      {"BT; ET", true, 0, 99, false, false, true, 0},  // no transaction statements in ANSI mode
      {"ET; SELECT 1", false, 1, 99, true, false, false, 0},
      {"INSERT INTO t VALUES (6); ET; INSERT INTO t VALUES (7)", false, 1, 99, true, false, false, 0},
      {"ET; BT", false, 1, 99, true, false, true, 1},
      {"BT; SELECT 1; ET", false, 1, 99, false, false, true, 1},
      {"ET", false, 3, 99, false, false, true, 2},
      {"SELECT 1; ET", false, 0, 99, false, false, false, 0},   // ET outside BT fails: nothing ends
      {"ABORT; SELECT 1; COMMIT", false, 1, 99, false, true, false, 0},  // the abort ends the request
      {"ET; SELECT 1", false, 1, 0, false, false, true, 1},  // nothing ran
  };
  for (const auto& c : cases) {
    const TransactionEffect e = transactionEffectOf(c.text, c.bAnsi, c.uNesting, c.uRan);
    EXPECT_EQ(e.bCommits, c.bCommits) << c.text;
    EXPECT_EQ(e.bRollsBack, c.bRollsBack) << c.text;
    EXPECT_EQ(e.bOpenAfter, c.bOpenAfter) << c.text;
    EXPECT_EQ(e.uNesting, c.uNestingAfter) << c.text;
  }
}
