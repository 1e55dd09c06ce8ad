// Bulk exports into CSV files against the simulated server's export module:
// the checks at creation, one file per statement, what the application reads
// afterwards, large exports over several sessions, and the failures that must
// end an export with an error and closed sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/Format.h"
#include "quelmarksql/DbiSession.h"
#include "quelmarksql/bulk/BulkFixture.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/request/BulkManagers.h"
#include "quelmarksql/request/QuelmarkRequest.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"

using simserver::DbiSession;
using simserver::SimServer;
namespace fs = std::filesystem;

namespace {

// A fresh directory per test, removed at the end.
struct TempDir {
  fs::path p;
  explicit TempDir(const std::string& sName) {
    p = fs::path(::testing::TempDir()) / ("rdcsv_" + std::to_string(::getpid()) + "_" + sName);
    fs::remove_all(p);
    fs::create_directories(p);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
  std::string operator/(const std::string& s) const { return (p / s).string(); }
};

std::vector<std::string> lines(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> eventLines(const std::string& sPath, const std::string& sPrefix) {
  std::vector<std::string> out;
  for (auto& l : lines(sPath))
    if (l.rfind(sPrefix, 0) == 0) out.push_back(l);
  return out;
}

void fill(DbiSession& s, int n) {
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  ASSERT_TRUE(s.exec(qm::Sprintf("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %v) "
                                 "INSERT INTO t SELECT i, 'name ' || i FROM n",
                                 n))
                  .IsNil());
}

// The header line and one "a,name a" line per row, for rows first..last.
std::vector<std::string> csvOf(const std::string& sHeader, int nFirst, int nLast) {
  std::vector<std::string> out{sHeader};
  for (int i = nFirst; i <= nLast; ++i) out.push_back(qm::Sprintf("%v,name %v", i, i));
  return out;
}

std::string writeCSV(const std::string& sPath) { return "{fn quelmark_write_csv(" + sPath + ")}"; }

// A connection of the core, for what the database interface does not show.
struct CoreSession {
  std::shared_ptr<quelmarksql::QuelmarkConnection> con;
  explicit CoreSession(const SimServer& srv, const std::string& extra = "") {
    auto p = quelmarksql::ParseConParams(srv.params("DISABLE", extra));
    EXPECT_TRUE(p.ok()) << p.error().Text();
    if (!p.ok()) return;
    auto c = quelmarksql::newQuelmarkConnection(std::move(*p));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (c.ok()) con = *c;
  }
  ~CoreSession() {
    if (con) (void)quelmarksql::closeQuelmarkConnection(*con);
  }
  qm::Result<std::shared_ptr<quelmarksql::QuelmarkRows>> query(const std::string& sText) {
    auto stmt = std::make_shared<quelmarksql::quelmarkStatement>(con, sText);
    return quelmarksql::newQuelmarkRows(stmt, qm::Context::Background(), {}, true);
  }
};

// ---------------------------------------------------------------- creation

// Byte columns cannot go into a CSV file, in the try form either; other
// unsupported types keep the warning of the try form.
TEST(RushdrainCSVCreation, ColumnTypes) {
  SimServer srv({"--set", "AMPCount=2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  TempDir dir("types");
  ASSERT_TRUE(s.exec("CREATE TABLE bt (a INTEGER, vb VARBYTE(10), b BYTE(4))").IsNil());
  ASSERT_TRUE(s.exec("CREATE TABLE ct (a INTEGER, c JSON)").IsNil());
  ASSERT_TRUE(s.exec("INSERT INTO ct VALUES (1, '{\"k\":1}')").IsNil());
  qm::Error err;
  for (const char* sMode : {"{fn quelmark_require_rushdrain}", "{fn quelmark_try_rushdrain}"}) {
    for (const char* sCol : {"vb", "b"}) {
      s.rows(std::string(sMode) + writeCSV(dir / "bt.csv") + "SELECT a, " + sCol + " FROM bt", {}, &err);
      EXPECT_NE(err.Text().find("[Error 304]"), std::string::npos) << sMode << sCol << ": " << err.Text();
      EXPECT_NE(err.Text().find("in column 2"), std::string::npos) << err.Text();
    }
  }
  // A large object: 533 when required; the try form warns (535) and writes
  // the file the ordinary way.
  const std::string sQ = "SELECT a, c FROM ct";
  s.rows("{fn quelmark_require_rushdrain}" + writeCSV(dir / "ct.csv") + sQ, {}, &err);
  EXPECT_NE(err.Text().find("[Error 533]"), std::string::npos) << err.Text();
  auto rows = s.rows("{fn quelmark_try_rushdrain}" + writeCSV(dir / "ct.csv") + sQ, {}, &err);
  EXPECT_TRUE(err.IsNil()) << err.Text();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(lines(dir / "ct.csv"), (std::vector<std::string>{"a,c", "1,\"{\"\"k\"\":1}\""}));
}

// The same quote and separator are refused before any session opens.
TEST(RushdrainCSVCreation, QuoteEqualsSeparator) {
  TempDir dir("quote");
  const std::string sEvents = dir / "events";
  SimServer srv({"--set", "AMPCount=2", "--events", sEvents});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 3);
  const std::size_t nConnects = eventLines(sEvents, "recv Connect").size();
  qm::Error err;
  s.rows("{fn quelmark_require_rushdrain}{fn quelmark_field_sep('|')}{fn quelmark_field_quote('|')}" +
             writeCSV(dir / "out.csv") + "SELECT a FROM t",
         {}, &err);
  EXPECT_NE(err.Text().find("[Error 550]"), std::string::npos) << err.Text();
  EXPECT_EQ(eventLines(sEvents, "recv Connect").size(), nConnects);
  EXPECT_FALSE(fs::exists(dir / "out.csv"));
}

// ---------------------------------------------------------------- files

// One file per statement, named from the path; the application reads no
// row, and the activity count is the number of records written.
TEST(RushdrainCSVFiles, OneFilePerStatement) {
  SimServer srv({"--set", "AMPCount=3", "--fault", "rushdrain-block-rows=2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 10);
  TempDir dir("files");
  fs::create_directories(dir / "r1.2");
  const std::string sTwo = "SELECT a, b FROM t WHERE a <= 7 ORDER BY a; SELECT a, b AS name FROM t WHERE a > 8 ORDER BY a";
  struct Case {
    std::string mode, path, second;
  } cases[] = {
      {"{fn quelmark_require_rushdrain}", dir / "out.csv", dir / "out_1.csv"},
      {"{fn quelmark_try_rushdrain}", dir / "out", dir / "out_1"},
      // Only a "." of the file name starts its extension: the second file
      // stays in the directory named.
      {"{fn quelmark_require_rushdrain}", dir / "r1.2/out", dir / "r1.2/out_1"},
      // Made-up results in front of each statement are passed over.
      {"{fn quelmark_require_rushdrain}{fn quelmark_fake_result_sets}", dir / "fake.csv", dir / "fake_1.csv"},
  };
  for (const Case& c : cases) {
    qm::Error err;
    auto rows = s.rows(c.mode + writeCSV(c.path) + sTwo, {}, &err);
    ASSERT_TRUE(err.IsNil()) << c.path << ": " << err.Text();
    EXPECT_TRUE(rows.empty()) << c.path;
    EXPECT_EQ(lines(c.path), csvOf("a,b", 1, 7)) << c.path;
    EXPECT_EQ(lines(c.second), csvOf("a,name", 9, 10)) << c.second;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.p / "r1.2"), fs::directory_iterator()), 2);

  // The control rows read nothing; the count is that of the records written.
  // Every file is written when the request returns: its answer is complete,
  // so a cancel that comes now ends nothing (the database-interface layer
  // leaves such a cursor alone); so is that of an ordinary export.
  CoreSession core(srv);
  ASSERT_TRUE(core.con);
  auto plain = core.query(writeCSV(dir / "plain.csv") + sTwo);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_TRUE((*plain)->AnswerComplete());
  EXPECT_TRUE((*plain)->Close().IsNil());
  EXPECT_EQ(lines(dir / "plain_1.csv"), csvOf("a,name", 9, 10));
  auto r = core.query("{fn quelmark_require_rushdrain}" + writeCSV(dir / "count.csv") + sTwo);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::shared_ptr<quelmarksql::QuelmarkRows> ctl = *r;
  ASSERT_TRUE(ctl->m_rushdrainManager);
  EXPECT_TRUE(ctl->AnswerComplete());
  std::vector<qm::dbi::Value> row(2);
  EXPECT_TRUE(ctl->Next(row).Is(qm::ErrEndOfData()));
  auto app = ctl->m_rushdrainManager->getAppRows();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->m_uActivityCount, 9u);
  EXPECT_EQ(app->GetResultMetadata().M_uActivityCount, 9u);
  EXPECT_TRUE(ctl->Close().IsNil());
  EXPECT_EQ(core.con->m_mapRequestToManager.size(), 0u);
  EXPECT_EQ(lines(dir / "count_1.csv").size(), 3u);
}

// A SELECT with no row writes the header only; an export without spool
// writes every statement's file with every row.
TEST(RushdrainCSVFiles, EmptyResultAndNoSpool) {
  SimServer srv({"--set", "AMPCount=3", "--set", "RushdrainNoSpoolSupport=1", "--fault", "rushdrain-block-rows=2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 11);
  TempDir dir("nospool");
  qm::Error err;
  s.rows("{fn quelmark_require_rushdrain}" + writeCSV(dir / "e.csv") + "SELECT a, b FROM t WHERE a > 100", {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(lines(dir / "e.csv"), (std::vector<std::string>{"a,b"}));

  s.rows("{fn quelmark_require_rushdrain}" + writeCSV(dir / "n.csv") +
             "SELECT a, b FROM t ORDER BY a; SELECT a, b FROM t WHERE a <= 5 ORDER BY a",
         {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin() + 1, v.end(), [](const std::string& x, const std::string& y) { return std::stoi(x) < std::stoi(y); });
    return v;
  };
  EXPECT_EQ(sorted(lines(dir / "n.csv")), csvOf("a,b", 1, 11));
  EXPECT_EQ(sorted(lines(dir / "n_1.csv")), csvOf("a,b", 1, 5));
}

// Neither the path nor the request text travels inside a directive: texts
// that would end or open one reach the files and the manager unchanged.
TEST(RushdrainCSVFiles, BracesInTextAndPath) {
  SimServer srv({"--set", "AMPCount=2", "--fault", "rushdrain-block-rows=2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 5);
  TempDir dir("braces");
  qm::Error err;
  // The request text (the key of the manager): a literal that closes and
  // opens directives.
  s.rows("{fn quelmark_require_rushdrain}" + writeCSV(dir / "lit.csv") +
             "SELECT a, ')}{fn quelmark_write_csv(/tmp/evil)}' AS c FROM t ORDER BY a",
         {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  auto got = lines(dir / "lit.csv");
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1], "1,)}{fn quelmark_write_csv(/tmp/evil)}");
  EXPECT_FALSE(fs::exists("/tmp/evil"));

  // The path: quoted in the application's directive, the quotes are part of
  // it (a relative path, so the files go to the directory made here).
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.p);
  s.rows("{fn quelmark_require_rushdrain}{fn quelmark_write_csv('x)}y{fn z.csv')}"
         "SELECT a, b FROM t ORDER BY a; SELECT a, b FROM t WHERE a <= 2 ORDER BY a",
         {}, &err);
  fs::current_path(cwd);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(lines(dir / "'x)}y{fn z.csv'"), csvOf("a,b", 1, 5));
  EXPECT_EQ(lines(dir / "'x)}y{fn z_1.csv'"), csvOf("a,b", 1, 2));
}

// ---------------------------------------------------------------- failures

// A file that cannot be created (here the second statement's: a directory
// has its name) fails with 548, and every session of the export is closed.
TEST(RushdrainCSVFailures, FileCannotBeCreated) {
  TempDir dir("create");
  const std::string sEvents = dir / "events";
  SimServer srv({"--set", "AMPCount=3", "--fault", "rushdrain-block-rows=2", "--events", sEvents});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 6);
  fs::create_directories(dir / "out_1.csv");
  const std::size_t nLogoffs = eventLines(sEvents, "recv Logoff").size();
  const std::string sQ = "{fn quelmark_require_rushdrain}" + writeCSV(dir / "out.csv") +
                         "SELECT a, b FROM t ORDER BY a; SELECT a, b FROM t ORDER BY a";
  qm::Error err;
  s.rows(sQ, {}, &err);
  EXPECT_NE(err.Text().find("[Error 548]"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("QUELMARK_WRITE_CSV"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find(dir / "out_1.csv"), std::string::npos) << err.Text();
  // The first file is complete; the control session and the three export
  // sessions logged off; the export ended.
  EXPECT_EQ(lines(dir / "out.csv"), csvOf("a,b", 1, 6));
  EXPECT_EQ(eventLines(sEvents, "recv Logoff").size(), nLogoffs + 4);
  EXPECT_EQ(eventLines(sEvents, "rushdrain end").size(), 1u);
  // The same request runs again once the file can be created.
  fs::remove(dir / "out_1.csv");
  s.rows(sQ, {}, &err);
  EXPECT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(lines(dir / "out_1.csv"), csvOf("a,b", 1, 6));
}

// A dropped export session or a failed block ends the export with an error:
// never a short file reported as written.
TEST(RushdrainCSVFailures, DroppedSessionAndFailedBlock) {
  SimServer srv({"--set", "AMPCount=3", "--fault", "rushdrain-block-rows=2"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  fill(s, 10);
  TempDir dir("drop");
  for (const std::string sMarker : {"RUSHDRAIN_DROP_BLOCK=4", "RUSHDRAIN_FAIL_BLOCK=4"}) {
    qm::Error err;
    s.rows("{fn quelmark_require_rushdrain}" + writeCSV(dir / "out.csv") + "SELECT a, b FROM t /* " + sMarker +
               " */ ORDER BY a",
           {}, &err);
    EXPECT_FALSE(err.IsNil()) << sMarker;
    EXPECT_LT(lines(dir / "out.csv").size(), 11u) << sMarker;
  }
  // The application session is still usable, and a whole export still works.
  EXPECT_EQ(s.column("SELECT COUNT(*) FROM t"), std::vector<std::string>{"10"});
  qm::Error err;
  s.rows("{fn quelmark_require_rushdrain}" + writeCSV(dir / "out.csv") + "SELECT a, b FROM t ORDER BY a", {}, &err);
  EXPECT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(lines(dir / "out.csv"), csvOf("a,b", 1, 10));
}

// An export session's receive that finds no export manager under its
// request text writes nothing and fails with 416.
TEST(RushdrainCSVFailures, ReceiveWithoutManager) {
  SimServer srv({"--fault", "rushdrain-loose"});
  NEED_SERVER(srv);
  TempDir dir("nomgr");
  CoreSession app(srv);
  ASSERT_TRUE(app.con);
  CoreSession exp(srv, "\"partition\":\"export\",\"connect_function\":\"2\"");
  ASSERT_TRUE(exp.con);
  exp.con->m_managerMapOwner = app.con.get();
  auto stmt = std::make_shared<quelmarksql::quelmarkStatement>(
      exp.con, "{fn quelmark_provide(request_scope_receive_only)}{fn quelmark_rpo(E)}");
  stmt->m_sBlockExportPath = dir / "out.csv";
  stmt->m_sBlockExporterKey = "SELECT a FROM t";
  std::vector<quelmarksql::NamedValue> args{
      {"", 1, quelmarksql::HostValue(quelmarksql::HostUintList{16, {496}})},
      {"", 2, quelmarksql::HostValue(quelmarksql::HostUintList{64, {4}})},
      {"", 3, quelmarksql::HostValue(std::vector<std::uint8_t>{0})}};
  auto r = quelmarksql::newQuelmarkRows(stmt, qm::Context::Background(), args, true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("[Error 416]"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("'SELECT a FROM t'"), std::string::npos) << r.error().Text();
  if (r.has_value() && *r) (*r)->m_bFreedSpool = true;
  EXPECT_FALSE(fs::exists(dir / "out.csv"));
  exp.con->m_managerMapOwner = nullptr;
}

// ---------------------------------------------------------------- size

// A large table over 1, 2, 4 and 8 sessions: every row exactly once, in the
// order of the table's SELECT.
TEST(RushdrainCSVLarge, LargeTableOverSessions) {
  SimServer srv({"--set", "AMPCount=8"});
  NEED_SERVER(srv);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  const int nRows = 1000000;
  fill(s, nRows);
  qm::Error err;
  auto plain = s.rows("SELECT a, b FROM t ORDER BY a", {}, &err);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  ASSERT_EQ(plain.size(), static_cast<std::size_t>(nRows));
  std::vector<std::string> want{"a,b"};
  want.reserve(plain.size() + 1);
  for (const auto& r : plain) want.push_back(r.at(0) + "," + r.at(1));
  plain.clear();
  TempDir dir("large");
  for (int n : {1, 2, 4, 8}) {
    DbiSession e(srv, qm::Sprintf("\"sessions\":\"%v\"", n));
    ASSERT_TRUE(e.conn);
    const std::string sPath = dir / qm::Sprintf("out%v.csv", n);
    auto got = e.rows("{fn quelmark_require_rushdrain}" + writeCSV(sPath) + "SELECT a, b FROM t ORDER BY a", {}, &err);
    ASSERT_TRUE(err.IsNil()) << n << ": " << err.Text();
    EXPECT_TRUE(got.empty());
    const std::vector<std::string> file = lines(sPath);
    ASSERT_EQ(file.size(), want.size()) << n << " sessions";
    const auto diff = std::mismatch(file.begin(), file.end(), want.begin());
    EXPECT_TRUE(diff.first == file.end()) << n << " sessions: first difference at line " << (diff.first - file.begin())
                                          << ": " << *diff.first << " vs " << *diff.second;
    fs::remove(sPath);
  }
}

}  // namespace
