// The data-file road end to end: files loaded into the simulated server's
// tables through the read directives, and what the tables then hold.
#include "quelmarksql/request/FileImport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/dbi/Pool.h"
#include "quelmarksql/DbiSession.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/files/FileTestSupport.h"
#include "quelmarksql/files/ParquetFileSupport.h"

using namespace quelmarksql;
using filetest::ScratchDir;
using simserver::DbiSession;
using simserver::SimServer;

namespace {

// The closing bracket keeps code 31 from matching 311. The whole text is searched, so a code is
// found wherever it stands among several joined errors.
bool hasCode(const qm::Error& e, int code) {
  return e.Text().find("[Error " + std::to_string(code) + "]") != std::string::npos;
}

// The rows every format loads: an id, a name (with commas, quotes and line
// ends now and then), an amount with two decimals and a note that is null
// every tenth row and empty every tenth row after that.
constexpr int kRows = 100000;

// Row 7 gets a line end, row 1 quotes and row 2 a comma, and the same again later, such as 5007,
// 1001 and 1002. The remainders differ, so the order of the tests does not matter. The SQL text in
// kParquetSelect repeats these rules and has to change with them.
std::string nameOf(int i) {
  if (i % 5000 == 7) return "two\nlines " + std::to_string(i);
  if (i % 1000 == 1) return "say \"hi\" " + std::to_string(i);
  if (i % 1000 == 2) return "a, b " + std::to_string(i);
  return "name " + std::to_string(i);
}
// i is the amount in hundredths: 5 gives "0.05" and 12345 gives "123.45". Without the padding 5
// would read as 0.5.
std::string amountOf(int i) {
  return std::to_string(i / 100) + "." + (i % 100 < 10 ? "0" : "") + std::to_string(i % 100);
}
std::optional<std::string> noteOf(int i) {
  if (i % 10 == 0) return std::nullopt;
  if (i % 10 == 5) return std::string();
  return "note é " + std::to_string(i);
}

// An empty string fails the first test and comes out as "", which sets it apart from a null,
// written as nothing at all by csvFile.
std::string csvField(const std::string& s) {
  if (!s.empty() && s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}
// Escaping the quote and the line feed is enough for the texts made here. One with a backslash or
// another control character would need more.
std::string jsonString(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += "\\\"";
    else if (c == '\n') q += "\\n";
    else q += c;
  }
  return q + "\"";
}
std::string jsonNote(int i) { return noteOf(i) ? jsonString(*noteOf(i)) : "null"; }

std::string csvFile() {
  std::string s = "id,name,amount,note\r\n";
  for (int i = 0; i < kRows; ++i)
    s += std::to_string(i) + "," + csvField(nameOf(i)) + "," + amountOf(i) + "," + (noteOf(i) ? csvField(*noteOf(i)) : "") + "\r\n";
  return s;
}
// Nested: the name and the amount sit in an object of their own.
std::string jsonFile() {
  std::string s = "[\n";
  for (int i = 0; i < kRows; ++i) {
    s += (i ? ",\n" : "") + std::string("{\"id\": ") + std::to_string(i) + ", \"info\": {\"name\": " + jsonString(nameOf(i)) +
         ", \"amount\": " + amountOf(i) + ", \"extra\": [1, 2]}, \"note\": " + jsonNote(i) + "}";
  }
  return s + "\n]\n";
}
// The keys come in another order than the table's columns, so the values have to find their
// parameters by name.
std::string jsonlFile() {
  std::string s;
  for (int i = 0; i < kRows; ++i)
    s += "{\"note\": " + jsonNote(i) + ", \"amount\": " + amountOf(i) + ", \"id\": " + std::to_string(i) +
         ", \"name\": " + jsonString(nameOf(i)) + "}\n";
  return s;
}
const char* kParquetSelect = R"(SELECT i::INTEGER AS id,
    CASE WHEN i % 5000 = 7 THEN 'two' || chr(10) || 'lines ' || i
         WHEN i % 1000 = 1 THEN 'say "hi" ' || i
         WHEN i % 1000 = 2 THEN 'a, b ' || i
         ELSE 'name ' || i END AS name,
    (i::DECIMAL(18,2) / 100)::DECIMAL(12,2) AS amount,
    CASE WHEN i % 10 = 0 THEN NULL WHEN i % 10 = 5 THEN '' ELSE 'note é ' || i END AS note
  FROM range(100000) t(i))";

struct Totals {
  std::vector<std::string> aggregate;
  std::vector<std::vector<std::string>> spots;
};

Totals expectedTotals() {
  long long nNotes = 0, nEmpty = 0, nNameLen = 0, nNoteLen = 0;
  for (int i = 0; i < kRows; ++i) {
    nNameLen += static_cast<long long>(nameOf(i).size());
    if (noteOf(i)) {
      ++nNotes;
      nNoteLen += static_cast<long long>(noteOf(i)->size());
      if (noteOf(i)->empty()) ++nEmpty;
    }
  }
  // Entries follow the SELECT list in tableTotals, position by position. The sum of ids and the
  // sum of amounts in hundredths are the same 4999950000, too large for 32 bits. Each of the 80000
  // notes that are neither null nor empty has one "é" of two bytes, so one is taken off per such
  // note to turn bytes into characters.
  Totals t;
  // SQLite's LENGTH counts characters: "é" is one.
  t.aggregate = {std::to_string(kRows), std::to_string(nNotes), std::to_string(static_cast<long long>(kRows) * (kRows - 1) / 2),
                 std::to_string(nNameLen), std::to_string(nEmpty), std::to_string(nNoteLen - (nNotes - nEmpty)),
                 std::to_string(static_cast<long long>(kRows) * (kRows - 1) / 2)};
  // The picks cover a null note (0), quotes (1), a comma (2), an empty note (5), a line end (7)
  // and the last row. The list must match the ids in tableTotals, in ascending order.
  for (int i : {0, 1, 2, 5, 7, 12345, 99999}) {
    t.spots.push_back({std::to_string(i), nameOf(i), std::to_string(i), noteOf(i) ? *noteOf(i) : "<nil>"});
  }
  return t;
}

Totals tableTotals(DbiSession& s) {
  Totals t;
  // Amounts are compared as rounded whole hundredths, so that a sum built in floating point still
  // gives an exact text. COUNT(note) leaves out nulls, which makes it 90000.
  auto a = s.rows("SELECT COUNT(*), COUNT(note), SUM(id), SUM(LENGTH(name)), SUM(CASE WHEN note = '' THEN 1 ELSE 0 END), "
                  "SUM(LENGTH(note)), CAST(ROUND(SUM(amount) * 100) AS INTEGER) FROM t");
  if (!a.empty()) t.aggregate = a[0];
  t.spots = s.rows("SELECT id, name, CAST(ROUND(amount * 100) AS INTEGER), note FROM t "
                   "WHERE id IN (0, 1, 2, 5, 7, 12345, 99999) ORDER BY id");
  return t;
}

// The directive does two jobs: it decides which file the test writes and completes the name of the
// escape function.
struct LoadCase {
  const char* name;
  std::string directive;
  std::string insert;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadHundredThousandRows : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadHundredThousandRows, IntoTheServersTable) {
  const LoadCase& c = GetParam();
  ScratchDir dir;
  std::string path;
  if (c.directive == "read_csv") {
    path = dir.write("in.csv", csvFile());
  } else if (c.directive == "read_json") {
    path = dir.write("in.json", jsonFile());
  } else if (c.directive == "read_jsonl") {
    path = dir.write("in.jsonl", jsonlFile());
  } else {
    QM_REQUIRE_DUCKDB();
    path = dir.file("in.parquet");
    ASSERT_TRUE(filetest::runDuckDB(std::string("COPY (") + kParquetSelect + ") TO '" + path + "' (FORMAT parquet)",
                                    dir.file("duck.log")));
  }
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (id INTEGER, name VARCHAR(50), amount DECIMAL(12,2), note VARCHAR(100))").IsNil());
  auto r = s.conn->Exec(qm::Context::Background(), "{fn quelmark_" + c.directive + "(" + path + ")}" + c.insert);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto n = r->RowsAffected();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, kRows);
  const Totals want = expectedTotals();
  const Totals got = tableTotals(s);
  EXPECT_EQ(got.aggregate, want.aggregate);
  EXPECT_EQ(got.spots, want.spots);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LoadHundredThousandRows,
    ::testing::Values(LoadCase{"CSV", "read_csv", "INSERT INTO t (id, name, amount, note) VALUES (?, ?, ?, ?)"},
                      LoadCase{"JSON", "read_json", "INSERT INTO t (id, name, amount, note) VALUES (?, ?, ?, ?)"},
                      // The server names the parameters of an INSERT without a column list after the table's columns.
                      LoadCase{"JSONL", "read_jsonl", "INSERT INTO t VALUES (?, ?, ?, ?)"},
                      LoadCase{"Parquet", "read_parquet", "INSERT INTO t (id, name, amount, note) VALUES (?, ?, ?, ?)"}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.name); });

// Small segments, so that the errors of one segment meet the rows of others.
TEST(FileImport, ErrorsOfSegmentsAndOfRecords) {
  ScratchDir dir;
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv, "\"max_message_body\":\"1000\"");
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v VARCHAR(20))").IsNil());
  // 300 records of 7 to 9 bytes: segments of about 140. Record 150 repeats
  // an id, so its segment fails as a whole; records 20 and 250 do not parse.
  std::string csv = "id,v\n";
  for (int i = 1; i <= 300; ++i) {
    if (i == 20) csv += "bad\n";
    else if (i == 250) csv += "\"250\"x,v\n";
    else csv += std::to_string(i == 150 ? 149 : i) + ",value\n";
  }
  const std::string path = dir.write("in.csv", csv);
  // One call reports everything: the load goes on past a bad record or a failed segment, and the
  // text of the one error holds both parse errors and the server's own.
  qm::Error err = s.exec("{fn quelmark_read_csv(" + path + ")}INSERT INTO t VALUES (?, ?)");
  ASSERT_FALSE(err.IsNil());
  EXPECT_TRUE(hasCode(err, 311)) << err.Text();
  EXPECT_TRUE(hasCode(err, 312)) << err.Text();
  EXPECT_NE(err.Text().find("parse error in record 20; line 21: wrong number of fields in record, expected value is 2 "
                            "actual value is 1"),
            std::string::npos);
  EXPECT_NE(err.Text().find("parse error in record 250; line 251: extraneous quote (\") in field"), std::string::npos)
      << err.Text();
  EXPECT_NE(err.Text().find("[Quelmark Database] [Error 2801]"), std::string::npos) << err.Text();
  // The segments around the failed one went in, without their bad records.
  EXPECT_EQ(s.rows("SELECT COUNT(*) FROM t WHERE id < 100")[0][0], "98");
  // Rows 145 to 155 share the segment of the repeated id, so the good ones among them are gone
  // too. The 98 above is ids 1 to 99 less record 20.
  EXPECT_EQ(s.rows("SELECT COUNT(*) FROM t WHERE id BETWEEN 145 AND 155")[0][0], "0");
  EXPECT_EQ(s.rows("SELECT COUNT(*) FROM t WHERE id > 290")[0][0], "10");
  EXPECT_EQ(s.rows("SELECT COUNT(*) FROM t WHERE id = 250")[0][0], "0");
}

TEST(FileImport, FilesThatCannotBeRead) {
  ScratchDir dir;
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(10))").IsNil());
  const std::string missing = dir.file("missing");
  // The last two files fail while being read: a header alone counts as no records, and the JSON
  // array stops after its first record, so the error names record 2.
  struct Case {
    std::string text;
    int code;
    std::string part;
  } cases[] = {
      {"{fn quelmark_read_csv(" + missing + ")}INSERT INTO t VALUES (?, ?)", 542,
       "Escape function QUELMARK_READ_CSV specifies an inaccessible file " + missing},
      {"{fn quelmark_read_parquet(" + missing + ")}INSERT INTO t VALUES (?, ?)", 316,
       "Escape function QUELMARK_READ_PARQUET specifies an inaccessible or corrupted file " + missing},
      {"{fn quelmark_read_json(" + missing + ")}INSERT INTO t VALUES (?, ?)", 575,
       "Escape function QUELMARK_READ_JSON specifies an inaccessible or malformed file " + missing},
      {"{fn quelmark_read_jsonl(" + dir.write("x.jsonl", "{\"a\": 1}\n") + ")}INSERT INTO nosuch VALUES (?, ?)", 574,
       "Escape function QUELMARK_READ_JSONL cannot prepare INSERT statement: INSERT INTO nosuch VALUES (?, ?)"},
      {"{fn quelmark_read_csv(" + dir.write("empty.csv", "a,b\n") + ")}INSERT INTO t VALUES (?, ?)", 541,
       "Read error: the file " + dir.file("empty.csv") + " contains no records"},
      {"{fn quelmark_read_json(" + dir.write("cut.json", "[{\"a\": 1, \"b\": \"x\"}") + ")}INSERT INTO t VALUES (?, ?)",
       541, "Read error: JSON parse error in record 2 of file " + dir.file("cut.json")},
  };
  for (const auto& c : cases) {
    qm::Error err = s.exec(c.text);
    EXPECT_TRUE(hasCode(err, c.code)) << err.Text();
    EXPECT_NE(err.Text().find(c.part), std::string::npos) << err.Text();
  }
  // Nothing of the cut JSON file went in.
  EXPECT_EQ(s.rows("SELECT COUNT(*) FROM t")[0][0], "0");
  // Bind values clash with a file that supplies them. The code is 540 and not the 542 of an
  // inaccessible file, though no file x is written here.
  qm::Error bound = s.exec("{fn quelmark_read_csv(x)}INSERT INTO t VALUES (?, ?)",
                           {qm::dbi::NamedValue(std::int32_t{1}), qm::dbi::NamedValue("b")});
  EXPECT_TRUE(hasCode(bound, 540)) << bound.Text();
}

TEST(FileImport, SeparatorQuoteAndDeclaredTypes) {
  ScratchDir dir;
  SimServer srv;
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE t (a INTEGER, b VARCHAR(10))").IsNil());
  // Both characters take two bytes in UTF-8, so neither can be matched as a single byte. In row 1
  // the quoted separator stays in the value; row 2 has nothing after the separator and gives a
  // null; row 3 has an empty quoted field and gives an empty string.
  const std::string path = dir.write("in.csv", "a§b\n1§¤x§y¤\n2§\n3§¤¤\n");
  ASSERT_TRUE(s.exec("{fn quelmark_field_sep('§')}{fn quelmark_field_quote('¤')}{fn quelmark_read_csv(" + path +
                     ")}INSERT INTO t VALUES (?, ?)")
                  .IsNil());
  EXPECT_EQ(s.rows("SELECT a, b FROM t ORDER BY a"),
            (std::vector<std::vector<std::string>>{{"1", "x§y"}, {"2", "<nil>"}, {"3", ""}}));
}

}  // namespace

// The data parcels of a CSV load of three full segments, as the server
// received them: their count, total length and CRC-32 per request, fixed
// once from a load and compared since (the reader's batches reuse their
// storage from one segment to the next; the bytes must not change).
TEST(FileImport, DataParcelsOfACSVLoadAreUnchanged) {
  ScratchDir dir;
  std::string csv = "id,big,f,s,n\n";
  // The longest row is under 100 bytes. A row too long for the buffer would be cut by snprintf,
  // lose its line end and run into the next one.
  char line[160];
  for (long long i = 0; i < 40000; ++i) {
    std::string s;
    // The first match decides: row 1118 fits both the rule for an empty string and the one for a
    // padded text, and gets the empty string. Reordering the branches would change the fixed
    // checksums below.
    if (i % 997 == 3) s = "\"say \"\"hi\"\" " + std::to_string(i) + "\"";
    else if (i % 1009 == 5) s = "\"two\nlines " + std::to_string(i) + "\"";
    else if (i % 101 == 7) s = "\"\"";
    else if (i % 13 == 0) s = "row-" + std::to_string(i) + "-padded-past-the-inline-bytes-of-a-value";
    else s = "row-" + std::to_string(i);
    const std::string n = i % 10 == 9 ? std::string() : std::to_string(i * 7);
    // Row 1234 gets 154.234 in f, from 1234 / 8 and 1234 % 1000. The column big passes the 32-bit
    // range from row 2148 on, hence BIGINT in the table.
    std::snprintf(line, sizeof line, "%lld,%lld,%lld.%03lld,%s,%s\n", i, i * 1000003, i / 8, i % 1000, s.c_str(),
                  n.c_str());
    csv += line;
  }
  const std::string path = dir.write("in.csv", csv);
  const std::string events = dir.file("events");
  SimServer srv({"--events", events});
  ASSERT_TRUE(srv.ok());
  DbiSession s(srv);
  ASSERT_TRUE(s.conn);
  ASSERT_TRUE(s.exec("CREATE TABLE sink (id INTEGER, big BIGINT, f FLOAT, s VARCHAR(64), n INTEGER)").IsNil());
  ASSERT_TRUE(s.exec("{fn quelmark_read_csv(" + path + ")}INSERT INTO sink (id, big, f, s, n) VALUES (?, ?, ?, ?, ?)")
                  .IsNil());
  std::vector<std::string> got;
  std::istringstream in(filetest::readFile(events));
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("data Start ", 0) == 0) got.push_back(l);
  }
  // The three counts add up to the 40000 rows. The checksums hold for exactly these rows, column
  // types and segment size, so a change to any of them needs new figures.
  const std::vector<std::string> want{"data Start 16381 801387 f969c015", "data Start 16383 857809 34a62942",
                                      "data Start 7236 378939 06f52b02"};
  EXPECT_EQ(got, want);
}
