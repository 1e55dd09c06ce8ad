// Result sets written to CSV files by the write directive, end to end
// against the simulated server.
#include "quelmarksql/request/ResultExport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <sstream>

#include "platform/dbi/Pool.h"
#include "quelmarksql/DbiSession.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/files/FileTestSupport.h"

using namespace quelmarksql;
using filetest::ScratchDir;
using simserver::DbiSession;
using simserver::SimServer;

namespace {

bool hasCode(const qm::Error& e, int code) {
  return e.Text().find("[Error " + std::to_string(code) + "]") != std::string::npos;
}

// Runs a query whose results go to the export file; the rows object comes
// back at its end.
qm::Error exportQuery(DbiSession& s, const std::string& q) {
  auto c = s.conn->Query(qm::Context::Background(), q);
  if (!c.ok()) return c.error();
  std::vector<qm::dbi::Value> row;
  while ((*c)->Next(row)) ADD_FAILURE() << "a row came back from an exported result";
  qm::Error err = (*c)->Err();
  (*c)->Close();
  return err;
}

std::string shortestExponent(double d) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, d, std::chars_format::scientific);
  return std::string(b, r.ptr);
}

// The table the server makes itself: 100000 rows of every kind of field.
const char* kFill = R"(INSERT INTO t WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 99999)
  SELECT i,
         CASE WHEN i % 1000 = 1 THEN 'say "hi" ' || i WHEN i % 1000 = 2 THEN 'a, b ' || i
              WHEN i % 5000 = 7 THEN 'two' || char(10) || 'lines ' || i ELSE 'name ' || i END,
         i / 4.0,
         CASE WHEN i % 10 = 0 THEN NULL WHEN i % 10 = 5 THEN '' ELSE ' note é ' || i END
  FROM c)";

std::string expectedRow(int i) {
  auto quoted = [](const std::string& s) {
    if (!s.empty() && s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  std::string name = i % 1000 == 1 ? "say \"hi\" " + std::to_string(i)
                     : i % 1000 == 2 ? "a, b " + std::to_string(i)
                     : i % 5000 == 7 ? "two\nlines " + std::to_string(i)
                                     : "name " + std::to_string(i);
  std::string note = i % 10 == 0 ? "" : i % 10 == 5 ? "\"\"" : quoted(" note é " + std::to_string(i));
  return std::to_string(i) + "," + quoted(name) + "," + shortestExponent(i / 4.0) + "," + note + "\n";
}

TEST(ResultExport, HundredThousandRowsAsTheServerHoldsThem) {
  ScratchDir dir;
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (id INTEGER, name VARCHAR(50), f FLOAT, note VARCHAR(100))").IsNil());
  ASSERT_TRUE(s.exec(kFill).IsNil());
  ASSERT_EQ(s.rows("SELECT COUNT(*) FROM t")[0][0], "100000");
  const std::string path = dir.file("out.csv");
  ASSERT_TRUE(exportQuery(s, "{fn quelmark_write_csv(" + path + ")}SELECT id, name, f, note FROM t ORDER BY id").IsNil());
  std::string expected = "id,name,f,note\n";
  for (int i = 0; i < 100000; ++i) expected += expectedRow(i);
  const std::string got = filetest::readFile(path);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "first difference at byte "
                               << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
}

TEST(ResultExport, SeparatorAndQuoteOfTwoBytes) {
  ScratchDir dir;
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  const std::string path = dir.file("out.csv");
  ASSERT_TRUE(exportQuery(s, "{fn quelmark_field_sep('§')}{fn quelmark_field_quote('¤')}{fn quelmark_write_csv(" + path +
                                 ")}SELECT 'x§y' AS a, 'a,b' AS b, 'q¤' AS c, '' AS d")
                  .IsNil());
  EXPECT_EQ(filetest::readFile(path), "a§b§c§d\n¤x§y¤§a,b§¤q¤¤¤§¤¤\n");
}

TEST(ResultExport, ByteColumnsAreRefused) {
  ScratchDir dir;
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE b (id INTEGER, vb VARBYTE(10), bt BYTE(2), bl BLOB)").IsNil());
  ASSERT_TRUE(s.exec("INSERT INTO b VALUES (1, NULL, NULL, NULL)").IsNil());
  // Nulls of those types are empty fields.
  const std::string ok = dir.file("nulls.csv");
  ASSERT_TRUE(exportQuery(s, "{fn quelmark_write_csv(" + ok + ")}SELECT id, vb, bt, bl FROM b").IsNil());
  EXPECT_EQ(filetest::readFile(ok), "id,vb,bt,bl\n1,,,\n");
  ASSERT_TRUE(s.exec("INSERT INTO b VALUES (2, X'0102', X'0304', X'05')").IsNil());
  const std::string path = dir.file("out.csv");
  struct Case {
    std::string select;
    std::string type;
  } cases[] = {{"SELECT id, vb FROM b ORDER BY id", "VARBYTE (688) in column 2"},
               {"SELECT bt, id FROM b ORDER BY id", "BYTE (692) in column 1"},
               {"{fn quelmark_lobselect(L)}SELECT id, bl FROM b ORDER BY id", "LOCATOR(BLOB) (408) in column 2"},
               {"SELECT id, bl FROM b ORDER BY id", "VARBYTE (688) in column 2"}};
  for (const auto& c : cases) {
    qm::Error err = exportQuery(s, "{fn quelmark_write_csv(" + path + ")}" + c.select);
    EXPECT_TRUE(hasCode(err, 546)) << err.Text();
    EXPECT_NE(err.Text().find("Cannot export result set to file " + path + " because a data type of " + c.type +
                              " of the selected table "),
              std::string::npos)
        << err.Text();
  }
}

// CLOB columns come as locators when the request asks for them; the export
// reads each object's text on the same session while the rows are still
// being fetched, in answers of a few kilobytes.
TEST(ResultExport, ClobLocatorsAreReadAsText) {
  ScratchDir dir;
  const std::string events = dir.file("events");
  SimServer srv({"--events", events});
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv, "\"max_message_body\":\"2000\"");
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE c (id INTEGER, doc CLOB)").IsNil());
  ASSERT_TRUE(s.exec("INSERT INTO c WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                     "SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE 'doc, ' || i || ' ' || printf('%.*c', i, 'x') END FROM n")
                  .IsNil());
  auto count = [&events](const std::string& prefix) {
    std::istringstream in(filetest::readFile(events));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
  };
  const int nStarts = count("parcels Start"), nContinues = count("parcels Continue");
  const std::string path = dir.file("docs.csv");
  ASSERT_TRUE(exportQuery(s, "{fn quelmark_lobselect(L)}{fn quelmark_write_csv(" + path + ")}SELECT id, doc FROM c ORDER BY id")
                  .IsNil());
  // One request for the rows and one per object (the nulls have none), with
  // the rows' answer continued in between.
  EXPECT_EQ(count("parcels Start") - nStarts, 1 + 300 - 42);
  EXPECT_GT(count("parcels Continue") - nContinues, 3);
  std::string expected = "id,doc\n";
  for (int i = 1; i <= 300; ++i)
    expected += std::to_string(i) + "," + (i % 7 == 0 ? "" : "\"doc, " + std::to_string(i) + " " + std::string(i, 'x') + "\"") + "\n";
  EXPECT_EQ(filetest::readFile(path), expected);
}

// A write that fails (here past a file size limit, as on a full disk) fails
// the request. Only regular files are written: a device such as /dev/full is
// refused before the request runs.
TEST(ResultExport, FullDiskFailsTheRequest) {
  ScratchDir dir;
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  qm::Error err = exportQuery(s, "{fn quelmark_write_csv(/dev/full)}SELECT 1 AS a");
  EXPECT_TRUE(hasCode(err, 548)) << err.Text();
  EXPECT_NE(err.Text().find("open /dev/full: not a regular file"), std::string::npos) << err.Text();
  const std::string path = dir.file("out.csv");
  {
    filetest::FileSizeLimit limit(1);
    err = exportQuery(s, "{fn quelmark_write_csv(" + path + ")}SELECT 1 AS a");
  }
  ASSERT_FALSE(err.IsNil());
  EXPECT_NE(err.Text().find("write " + path + ": File too large"), std::string::npos) << err.Text();
}

// The path is opened as named: a link at it (today's file behind a fixed
// name) is written through.
TEST(ResultExport, SymbolicLinkIsFollowed) {
  ScratchDir dir;
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  const std::string target = dir.write("target.txt", "yesterday\n");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link.csv").c_str()), 0);
  qm::Error err = exportQuery(s, "{fn quelmark_write_csv(" + dir.file("link.csv") + ")}SELECT 1 AS a");
  EXPECT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(filetest::readFile(target), "a\n1\n");
}

}  // namespace
