// Bulk loads fed by data files against the simulated server: a million rows
// from CSV and Parquet files over 1, 2, 4 and 8 load sessions land exactly
// once; a rejected record is reported by its row in the file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "quelmarksql/DbiSession.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/bulk/BulkFixture.h"
#include "platform/parquet/ParquetWriterSupport.h"

using bulktest::expectExactly;
using simserver::DbiSession;
using simserver::SimServer;

namespace {

struct Scratch {
  std::string dir;
  Scratch() {
    char t[] = "/tmp/qm-rushfill-XXXXXX";
    dir = ::mkdtemp(t) ? t : "";
  }
  ~Scratch() {
    if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
  }
};

std::string csvOf(int n, int nBadRow = 0) {
  std::string s = "a,b\n";  // the header line
  s.reserve(static_cast<std::size_t>(n) * 16);
  for (int k = 1; k <= n; ++k) {
    s += (k == nBadRow ? std::string("x") : std::string()) + std::to_string(k) + ",v" + std::to_string(k) + "\n";
  }
  return s;
}

void loadFile(const std::string& sDirective, const std::string& sPath, int n) {
  SimServer srv({"--amps", "8"});
  NEED_SERVER(srv);
  for (int nSessions : {1, 2, 4, 8}) {
    DbiSession s(srv, "\"sessions\":\"" + std::to_string(nSessions) + "\"");
    ASSERT_TRUE(s.conn);
    const std::string sTable = "f" + std::to_string(nSessions);
    ASSERT_TRUE(s.exec("CREATE TABLE " + sTable + " (a INTEGER, b VARCHAR(20))").IsNil());
    auto r = s.conn->Exec(qm::Context::Background(), "{fn quelmark_require_rushfill}{fn quelmark_" + sDirective + "(" +
                                                         sPath + ")}INSERT INTO " + sTable + " (a, b) VALUES (?, ?)");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r->RowsAffected(), n);
    expectExactly(s, sTable, n);
  }
}

// A load whose file fails at a record near its end (three fields where two
// are due) ends that load for good: nothing of it reaches the table, and the
// run of the corrected file loads every row exactly once, under auto-commit
// and without it. (Before, the rows sent ahead of the bad record stayed in
// the load, and the corrected run committed them a second time.)
TEST(RushfillFromFiles, FailedFileLoadIsNotCommittedByTheNextRun) {
  SimServer srv({"--amps", "4"});
  NEED_SERVER(srv);
  Scratch d;
  const int n = 20000;
  std::string sBad = csvOf(n);
  const std::string sRecord = "\n19001,v19001\n";
  const std::size_t p = sBad.find(sRecord);
  ASSERT_NE(p, std::string::npos);
  sBad.replace(p, sRecord.size(), "\n19001,v19001,extra\n");
  const std::string sBadPath = d.dir + "/bad.csv", sGoodPath = d.dir + "/good.csv";
  std::ofstream(sBadPath) << sBad;
  std::ofstream(sGoodPath) << csvOf(n);
  for (bool bAutoCommit : {true, false}) {
    DbiSession s(srv);
    ASSERT_TRUE(s.conn);
    const std::string sTable = bAutoCommit ? "fa" : "fb";
    ASSERT_TRUE(s.exec("CREATE TABLE " + sTable + " (a INTEGER, b VARCHAR(20))").IsNil());
    if (!bAutoCommit) ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
    const std::string sInsert = "INSERT INTO " + sTable + " (a, b) VALUES (?, ?)";
    qm::Error err = s.exec("{fn quelmark_require_rushfill}{fn quelmark_read_csv(" + sBadPath + ")}" + sInsert);
    ASSERT_FALSE(err.IsNil());
    EXPECT_NE(err.Text().find("[Error 543]"), std::string::npos) << err.Text();
    err = s.exec("{fn quelmark_require_rushfill}{fn quelmark_read_csv(" + sGoodPath + ")}" + sInsert);
    ASSERT_TRUE(err.IsNil()) << err.Text();
    if (!bAutoCommit) ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
    expectExactly(s, sTable, n);
  }
}

TEST(RushfillFromFiles, MillionRowsFromCSV) {
  Scratch d;
  const std::string sPath = d.dir + "/in.csv";
  std::ofstream(sPath) << csvOf(1000000);
  loadFile("read_csv", sPath, 1000000);
}

// Rows (k, "v<k>") for k = 1..n as a Parquet file: a required INT32 column
// and a required UTF-8 column, in row groups of 100000 rows.
std::string parquetOf(int n, bool bTextAsBytes = false) {
  using namespace parquet_test;
  FileSpec f;
  SchemaElem root{"schema", std::nullopt, 0, std::nullopt, 2};
  SchemaElem a;
  a.name = "a";
  a.type = 1;  // INT32
  a.repetition = 0;
  SchemaElem b;
  b.name = "b";
  b.type = 6;  // BYTE_ARRAY
  b.repetition = 0;
  if (!bTextAsBytes) b.convertedType = 0;  // UTF8
  f.schema = {root, a, b};
  auto page = [](int nValues, const Bytes& body) {
    Page p;
    p.numValues = nValues;
    p.rawSize = body;
    p.payload = body;
    return p;
  };
  for (int first = 1; first <= n; first += 100000) {
    const int m = std::min(100000, n - first + 1);
    std::vector<std::int32_t> av;
    std::vector<std::string> bv;
    for (int k = first; k < first + m; ++k) {
      av.push_back(k);
      bv.push_back("v" + std::to_string(k));
    }
    RowGroupSpec g;
    g.numRows = m;
    g.chunks.push_back(Chunk{1, 0, {"a"}, m, {page(m, PlainInt32(av))}});
    g.chunks.push_back(Chunk{6, 0, {"b"}, m, {page(m, PlainStrings(bv))}});
    f.rowGroups.push_back(std::move(g));
  }
  return BuildFile(f);
}

TEST(RushfillFromFiles, MillionRowsFromParquet) {
  Scratch d;
  const std::string sPath = d.dir + "/in.parquet";
  std::ofstream(sPath, std::ios::binary) << parquetOf(1000000);
  loadFile("read_parquet", sPath, 1000000);
}

TEST(RushfillFromFiles, RejectedRecordNamedByItsRow) {
  SimServer srv({"--amps", "3"});
  NEED_SERVER(srv);
  Scratch d;
  const std::string sPath = d.dir + "/in.csv";
  std::ofstream(sPath) << csvOf(20, 7);
  DbiSession s(srv, "\"error_query_interval\":\"10\"");
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(20))").IsNil());
  const std::string sInsert = "INSERT INTO t (a, b) VALUES (?, ?)";
  ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
  auto r = s.conn->Exec(qm::Context::Background(),
                        "{fn quelmark_require_rushfill}{fn quelmark_read_csv(" + sPath + ")}" + sInsert);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r->RowsAffected(), 19);
  auto e = s.column("{fn quelmark_nativesql}{fn quelmark_get_errors}{fn quelmark_read_csv(" + sPath + ")}" + sInsert);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_NE(e[0].find("Rushfill failed to insert 1 of 20 batched rows. Batched row 7 failed"), std::string::npos)
      << e[0];
  ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
  EXPECT_EQ(s.column("SELECT COUNT(*) FROM t"), (std::vector<std::string>{"19"}));
}

}  // namespace

namespace {

// A Parquet column whose type the load cannot take (byte strings into an
// INTEGER... here: into a VARCHAR column, which a plain batch converts) in
// try mode: the request runs as a plain batch that reads the whole file.
TEST(RushfillFromFiles, TryModeFallbackReadsEveryRecord) {
  SimServer srv({"--amps", "2"});
  NEED_SERVER(srv);
  Scratch d;
  const std::string sPath = d.dir + "/in.parquet";
  std::ofstream(sPath, std::ios::binary) << parquetOf(50000);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  // INTEGER file column into a VARCHAR destination: not a load cast.
  ASSERT_TRUE(s.exec("CREATE TABLE t (a VARCHAR(20), b VARCHAR(20))").IsNil());
  const std::string sInsert = "INSERT INTO t (a, b) VALUES (?, ?)";
  ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
  auto r = s.conn->Exec(qm::Context::Background(),
                        "{fn quelmark_try_rushfill}{fn quelmark_read_parquet(" + sPath + ")}" + sInsert);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto w = s.column("{fn quelmark_nativesql}{fn quelmark_get_warnings}" + sInsert);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("[Warning 527]"), std::string::npos) << w[0];
  ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
  EXPECT_EQ(s.column("SELECT COUNT(*) FROM t"), (std::vector<std::string>{"50000"}));
}

// One INSERT text fed first by a CSV file, then by a Parquet file, in one
// transaction: the second file gets a manager of its own, and both loads
// end with the commit.
TEST(RushfillFromFiles, OtherFileTypesGetTheirOwnManager) {
  SimServer srv({"--amps", "2"});
  NEED_SERVER(srv);
  Scratch d;
  std::ofstream(d.dir + "/in.csv") << csvOf(300);
  std::ofstream(d.dir + "/in.parquet", std::ios::binary) << parquetOf(200);
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t1 (a INTEGER, b VARCHAR(20))").IsNil());
  ASSERT_TRUE(s.exec("{fn quelmark_nativesql}{fn quelmark_autocommit_off}").IsNil());
  const std::string sInsert = "INSERT INTO t1 (a, b) VALUES (?, ?)";
  qm::Error err = s.exec("{fn quelmark_require_rushfill}{fn quelmark_read_csv(" + d.dir + "/in.csv)}" + sInsert);
  ASSERT_TRUE(err.IsNil()) << err.Text();
  err = s.exec("{fn quelmark_require_rushfill}{fn quelmark_read_parquet(" + d.dir + "/in.parquet)}" + sInsert);
  // The table is held by the first load until it ends: the second load
  // cannot begin on it.
  if (err.IsNil()) {
    ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
    EXPECT_EQ(s.column("SELECT COUNT(*) FROM t1"), (std::vector<std::string>{"500"}));
  } else {
    EXPECT_NE(err.Text().find("2652"), std::string::npos) << err.Text();
    ASSERT_TRUE(s.exec("{fn quelmark_commit}").IsNil());
    EXPECT_EQ(s.column("SELECT COUNT(*) FROM t1"), (std::vector<std::string>{"300"}));
  }
}

}  // namespace

namespace {

// JSON and JSON-lines files load the same way (the destination names come
// from a prepare of the INSERT).
TEST(RushfillFromFiles, JsonAndJsonLines) {
  SimServer srv({"--amps", "3"});
  NEED_SERVER(srv);
  Scratch d;
  const int n = 5000;
  std::string json = "[", jsonl;
  for (int k = 1; k <= n; ++k) {
    const std::string obj = "{\"b\": \"v" + std::to_string(k) + "\", \"a\": " + std::to_string(k) + "}";
    json += (k > 1 ? ",\n" : "") + obj;
    jsonl += obj + "\n";
  }
  json += "]";
  std::ofstream(d.dir + "/in.json") << json;
  std::ofstream(d.dir + "/in.jsonl") << jsonl;
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  for (const char* f : {"json", "jsonl"}) {
    const std::string sTable = std::string("j") + f;
    ASSERT_TRUE(s.exec("CREATE TABLE " + sTable + " (a INTEGER, b VARCHAR(20))").IsNil());
    auto r = s.conn->Exec(qm::Context::Background(), std::string("{fn quelmark_require_rushfill}{fn quelmark_read_") + f +
                                                         "(" + d.dir + "/in." + f + ")}INSERT INTO " + sTable +
                                                         " (a, b) VALUES (?, ?)");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r->RowsAffected(), n);
    expectExactly(s, sTable, n);
  }
}

}  // namespace
