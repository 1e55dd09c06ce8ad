/*
 * Feeds small hand-written JSON arrays and JSON-lines texts through the file importer and compares
 * the rows and exact error texts that come back. Each reading test writes a scratch file, opens it
 * for a list of column names and pulls segments until it has what it checks. Failures show up at
 * two stages: some make the opening fail, others arrive in a segment's err. There, bParseError
 * tells records that were skipped while reading went on (true) from an error that ended the
 * reading (false). The last tests call the duplicate-key check and the raw value conversion
 * directly, without a file.
 */
#include "quelmarksql/files/FileImporterJSON.h"

#include <gtest/gtest.h>

#include "quelmarksql/files/FileTestSupport.h"

using namespace quelmarksql;
using filetest::Row;
using filetest::ScratchDir;

namespace {

// The expected cell for SQL NULL, distinct from "", which is an empty string.
constexpr std::optional<std::string> N = std::nullopt;

// The names pick the keys that become columns and fix the order of the cells in each row.
qm::Result<std::shared_ptr<fileImporter>> openJSON(const std::string& path, int nType,
                                                   std::vector<std::string> names) {
  return newFileImporter(path, nType, "", "", {}, names);
}

// A JSON array file of these objects, and the same objects as JSON lines.
std::string arrayOf(const std::vector<std::string>& objects) {
  std::string s = "[";
  // The separator goes in front of each object but the first, so two objects A and B give "[\n
  // A,\n B\n]\n" with no trailing comma, which the reader would reject.
  for (std::size_t i = 0; i < objects.size(); ++i) s += (i ? ",\n " : "\n ") + objects[i];
  return s + "\n]\n";
}
// Every object must be free of line breaks, since each line is read as a record of its own.
std::string linesOf(const std::vector<std::string>& objects) {
  std::string s;
  for (const auto& o : objects) s += o + "\n";
  return s;
}

// One input with its expected outcome. It is run through both readers, so the objects must be
// valid in either layout and the expected errors must differ only where a placeholder stands.
struct RecordCase {
  const char* name;
  std::vector<std::string> objects;
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::string sErrors;  // the joined errors; FILE stands for the path
};

class JSONRecords : public ::testing::TestWithParam<std::tuple<RecordCase, int>> {};

// Lays the same objects out as an array or as lines, depending on the second parameter, and
// expects the same rows and errors from both.
TEST_P(JSONRecords, BothReaders) {
  const auto& [c, nType] = GetParam();
  ScratchDir dir;
  const std::string path =
      dir.write("in.json", nType == FILE_TYPE_JSON ? arrayOf(c.objects) : linesOf(c.objects));
  auto r = openJSON(path, nType, c.columns);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto reading = filetest::readAll(**r);
  EXPECT_EQ(reading.rows, c.rows);
  std::string sErrors;
  // The texts are appended without a separator. A "\nFollowed by " in an expectation is therefore
  // written by the importer itself, when it joins several errors of one segment.
  for (const auto& s : reading.segments)
    if (s.err) sErrors += s.err.Text();
  std::string expected = c.sErrors;
  // Each search starts again from the beginning, so the loop ends only if the inserted path does
  // not itself contain FILE. TYPE is replaced afterwards and would also be found inside the path.
  for (std::size_t p; (p = expected.find("FILE")) != std::string::npos;) expected.replace(p, 4, path);
  for (std::size_t p; (p = expected.find("TYPE")) != std::string::npos;)
    expected.replace(p, 4, nType == FILE_TYPE_JSON ? "JSON" : "JSONL");
  EXPECT_EQ(sErrors, expected);
}

// Columns are settled by the first record: a name missing there yields no rows at all. In later
// records a missing column skips just that record, while an explicit null loads as NULL. So with
// columns a and b, {"a": 3} is reported as record 2 and {"a": 5, "b": null} becomes a row. A null
// or missing parent object counts as a missing column, but a parent that holds a plain value is a
// parse error.
INSTANTIATE_TEST_SUITE_P(
    Records, JSONRecords,
    ::testing::Combine(
        ::testing::Values(
            RecordCase{"numberAndString", {R"({"a": 1, "b": "x"})"}, {"a", "b"}, {{"1", "x"}}, ""},
            RecordCase{"spacedMembers", {"{ \"a\" : 1 ,\t\"b\"\t:\"x\" , \"o\" : { \"c\" : null } }"}, {"a", "b", "c"},
                       {{"1", "x", N}}, ""},
            RecordCase{"columnsInParameterOrder", {R"({"a": 1, "b": "x"})"}, {"b", "a"}, {{"x", "1"}}, ""},
            RecordCase{"nestedObjectAndItsKey",
                       {R"({"c": {"d": 5}, "e": [1, {"f": 2}]})"},
                       {"d", "c", "e"},
                       {{"5", R"({"d": 5})", R"([1, {"f": 2}])"}},
                       ""},
            RecordCase{"rawValues",
                       {R"({"t": true, "f": false, "n": null, "x": -1.5e3, "s": "", "u": "caf\u00e9 \"q\"", "p": "plain"})"},
                       {"t", "f", "n", "x", "s", "u", "p"},
                       {{"true", "false", N, "-1.5e3", "", "café \"q\"", "plain"}},
                       ""},
            RecordCase{"invalidUtf8IsReplaced", {"{\"a\": \"x\xff\"}"}, {"a"}, {{"x\xEF\xBF\xBD"}}, ""},
            RecordCase{"namesMatchExactly", {R"({"a": 1})"}, {"A"}, {},
                       "Destination column A is not present in any flattened key of the first record in file FILE"},
            RecordCase{"laterRecordWithoutTheColumn",
                       {R"({"a": 1, "b": 2})", R"({"a": 3})", R"({"a": 5, "b": null})", R"({"b": 6, "a": 7})"},
                       {"a", "b"},
                       {{"1", "2"}, {"5", N}, {"7", "6"}},
                       "Destination column b is absent from record 2 in file FILE"},
            RecordCase{"parentObjectNullOrMissing",
                       {R"({"o": {"k": 1}})", R"({"o": null})", R"({"p": 1})", R"({"o": {"k": 2}})"},
                       {"k"},
                       {{"1"}, {"2"}},
                       "Destination column k is absent from record 2 in file FILE\nFollowed by Destination column k "
                       "is absent from record 3 in file FILE"},
            RecordCase{"parentThatIsNotAnObject", {R"({"o": {"k": 1}})", R"({"o": 5})"}, {"k"}, {{"1"}},
                       "TYPE parse error in record 2 of file FILE: value is not an object (offset 0)"},
            RecordCase{"duplicateKeySkipsItsRecord",
                       {R"({"a": 1})", R"({"a": 2, "x": {"y": 1, "y": 2}})", R"({"a": 3})"},
                       {"a"},
                       {{"1"}, {"3"}},
                       "Duplicate key y in record 2 of file FILE"},
            RecordCase{"keyAtTwoDepthsOfTheFirstRecord", {R"({"a": 1, "o": {"a": 2}})"}, {"a"}, {},
                       "Field name collision: key a appears more than once in first record of file FILE"},
            RecordCase{"firstRecordWithoutKeys", {"{}"}, {"a"}, {},
                       "First record in file FILE yields no leaf columns; cannot derive column schema"},
            RecordCase{"notAnObject", {R"({"a": 1})", "[2]"}, {"a"}, {{"1"}},
                       "Array element is not a JSON object in file FILE record 2: first byte is '['"}),
        ::testing::Values(FILE_TYPE_JSON, FILE_TYPE_JSONL)),
    [](const auto& i) {
      // The same case name occurs once per file type, and gtest demands unique test names, hence
      // the suffix.
      return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) == FILE_TYPE_JSON ? "_json" : "_jsonl");
    });

// Builds one object nDepth levels deep with a different key at each level, so that no key collides
// with another. nested(3) gives {"k1": {"k2": {"leaf": 1}}}.
std::string nested(int nDepth) {
  std::string s;
  for (int i = 1; i < nDepth; ++i) s += "{\"k" + std::to_string(i) + "\": ";
  s += "{\"leaf\": 1}";
  for (int i = 1; i < nDepth; ++i) s += "}";
  return s;
}

// Pins both sides of the limit: 50 levels load, 51 do not. The opening succeeds in both cases,
// because the depth error comes with the first segment.
TEST(JSONImporter, NestingOfTheFirstRecord) {
  ScratchDir dir;
  auto ok = openJSON(dir.write("50.json", "[" + nested(50) + "]"), FILE_TYPE_JSON, {"leaf"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(filetest::readAll(**ok).rows, (std::vector<Row>{{"1"}}));
  const std::string path = dir.write("51.json", "[" + nested(51) + "]");
  auto deep = openJSON(path, FILE_TYPE_JSON, {"leaf"});
  ASSERT_TRUE(deep.ok());
  FileSegment s = (*deep)->getBatchSegment(0, false);
  EXPECT_FALSE(s.bParseError);
  EXPECT_EQ(s.err.Text(), "Nesting depth exceeds 50 in first record of file " + path);
}

// Inputs that must already fail in newFileImporter, before a segment can be asked for. An array
// file needs its opening bracket, while a JSON-lines file needs at least one line that is not
// blank.
TEST(JSONImporter, OpeningChecks) {
  ScratchDir dir;
  struct Case {
    int nType;
    std::string body;
    std::string sError;  // FILE for the path
  } cases[] = {
      {FILE_TYPE_JSON, "", "Cannot read file FILE: EOF"},
      {FILE_TYPE_JSON, " \n\t ", "Cannot read file FILE: EOF"},
      {FILE_TYPE_JSON, "{\"a\": 1}", "File FILE: did not find expected opening '['"},
      {FILE_TYPE_JSONL, "", "The file FILE contains no records"},
      {FILE_TYPE_JSONL, "\n \r\n", "The file FILE contains no records"},
      {FILE_TYPE_JSONL, "\n  [{\"a\": 1}]", "File FILE: first non-empty line starts with '['; JSONL files must contain "
                                              "one JSON object per line, not a JSON array"},
  };
  // Counted before and after the loop to show that an importer whose opening fails leaves no file
  // open.
  const int nBefore = filetest::openDescriptors();
  for (const auto& c : cases) {
    const std::string path = dir.write("in", c.body);
    auto r = openJSON(path, c.nType, {"a"});
    ASSERT_FALSE(r.ok()) << c.body;
    std::string expected = c.sError;
    // Each expected text must contain FILE: find would otherwise return npos and replace would
    // throw.
    expected.replace(expected.find("FILE"), 4, path);
    EXPECT_EQ(r.error().Text(), expected);
  }
  EXPECT_EQ(filetest::openDescriptors(), nBefore);
}

// Unlike a JSON-lines file without records, an empty array passes the opening, since its bracket
// is there. The lack of records is reported by the first segment.
TEST(JSONImporter, EmptyArrayHasNoRecords) {
  ScratchDir dir;
  const std::string path = dir.write("in.json", "[ ]");
  auto r = openJSON(path, FILE_TYPE_JSON, {"a"});
  ASSERT_TRUE(r.ok());
  FileSegment s = (*r)->getBatchSegment(0, false);
  EXPECT_EQ(s.err.Text(), "The file " + path + " contains no records");
  EXPECT_FALSE(s.bParseError);
}

// Two skipped records in one segment leave the good row in place, and their errors are joined in
// record order.
TEST(JSONImporter, EveryLaterRecordWithoutTheColumn) {
  ScratchDir dir;
  const std::string path = dir.write("in.json", arrayOf({R"({"a": 1})", R"({"b": 1})", R"({"b": 2})"}));
  auto r = openJSON(path, FILE_TYPE_JSON, {"a"});
  FileSegment s = (*r)->getBatchSegment(0, false);
  EXPECT_EQ(filetest::rowsOf(s), (std::vector<Row>{{"1"}}));
  EXPECT_TRUE(s.bParseError);
  EXPECT_EQ(s.err.Text(), "Destination column a is absent from record 2 in file " + path +
                              "\nFollowed by Destination column a is absent from record 3 in file " + path);
}

// The array must be closed: a file cut after an element, or after a comma,
// is not taken as complete. After the closing bracket only white space may
// follow: anything else ends the reading, its records unused.
TEST(JSONImporter, TruncatedArraysAndTrailingTextFail) {
  ScratchDir dir;
  // In each body the first object is complete and the fault comes after it. The error therefore
  // names record 2, even where no second object was begun, as in "[{\"a\": 1}".
  for (const char* body : {"[{\"a\": 1}", "[{\"a\": 1},", "[{\"a\": 1}, {\"a\":", "[{\"a\": 1},]", "[{\"a\": 1} {\"a\": 2}]"}) {
    auto r = openJSON(dir.write("cut.json", body), FILE_TYPE_JSON, {"a"});
    ASSERT_TRUE(r.ok()) << body;
    FileSegment s = (*r)->getBatchSegment(0, false);
    EXPECT_FALSE(s.bParseError) << body;
    EXPECT_NE(s.err.Text().find("JSON parse error in record 2 of file"), std::string::npos) << body << ": " << s.err.Text();
  }
  // Here the array is closed properly, so the error carries the number of the last record read, 1.
  // The further check on "after top-level value" tells this failure from a fault inside that
  // record.
  for (const char* body : {"[{\"a\": 1}] garbage ]]]", "[{\"a\": 1}]]", "[{\"a\": 1}]\n\n[{\"a\": 2}]\n"}) {
    auto r = openJSON(dir.write("tail.json", body), FILE_TYPE_JSON, {"a"});
    ASSERT_TRUE(r.ok()) << body;
    FileSegment s = (*r)->getBatchSegment(0, false);
    EXPECT_FALSE(s.bParseError) << body;
    EXPECT_NE(s.err.Text().find("JSON parse error in record 1 of file"), std::string::npos) << body << ": " << s.err.Text();
    EXPECT_NE(s.err.Text().find("after top-level value"), std::string::npos) << s.err.Text();
  }
  // White space after the bracket is no content.
  auto r = openJSON(dir.write("tail.json", "[{\"a\": 1}] \r\n\t\n"), FILE_TYPE_JSON, {"a"});
  auto reading = filetest::readAll(**r);
  EXPECT_EQ(reading.rows, (std::vector<Row>{{"1"}}));
  EXPECT_FALSE(reading.segments.back().err);
}

TEST(JSONImporter, JSONLinesLayout) {
  ScratchDir dir;
  // Mixes a leading empty line, CRLF endings, lines of blanks and tabs, and a last line without a
  // line break.
  auto r = openJSON(dir.write("in.jsonl", "\n{\"a\": 1}\r\n   \n\t\r\n{\"a\": \"two\"}\r\n{\"a\": 3}"), FILE_TYPE_JSONL, {"a"});
  ASSERT_TRUE(r.ok());
  FileSegment s = (*r)->getBatchSegment(0, false);
  EXPECT_EQ(filetest::rowsOf(s), (std::vector<Row>{{"1"}, {"two"}, {"3"}}));
  EXPECT_EQ(s.nLastRecordProcessed, 3);  // blank lines take no number
  // A line that is not one JSON object ends the reading.
  auto bad = openJSON(dir.write("bad.jsonl", "{\"a\": 1}\n{\"a\": 2} extra\n"), FILE_TYPE_JSONL, {"a"});
  FileSegment b = (*bad)->getBatchSegment(0, false);
  EXPECT_FALSE(b.bParseError);
  EXPECT_NE(b.err.Text().find("JSONL parse error in record 2 of file"), std::string::npos) << b.err.Text();
}

// One record more than a full segment holds, so the second segment must carry exactly the record
// left over. With 0 as the first argument, the record count is what closes the first segment.
TEST(JSONImporter, SegmentsOf16383Records) {
  ScratchDir dir;
  for (int nType : {FILE_TYPE_JSON, FILE_TYPE_JSONL}) {
    std::vector<std::string> objects;
    for (int i = 1; i <= 16384; ++i) objects.push_back("{\"n\": " + std::to_string(i) + "}");
    auto r = openJSON(dir.write("in", nType == FILE_TYPE_JSON ? arrayOf(objects) : linesOf(objects)), nType, {"n"});
    ASSERT_TRUE(r.ok());
    FileSegment s1 = (*r)->getBatchSegment(0, false);
    EXPECT_EQ(s1.size(), 16383u);
    // The number runs on through the whole file and does not restart with each segment: 16383
    // after the first, 16384 after the second.
    EXPECT_EQ(s1.nLastRecordProcessed, 16383);
    FileSegment s2 = (*r)->getBatchSegment(0, false);
    ASSERT_EQ(s2.size(), 1u);
    EXPECT_EQ(filetest::rowsOf(s2)[0][0], "16384");
    EXPECT_EQ(s2.nLastRecordProcessed, 16384);
    // Past the end, a file that did have records gives an empty segment without an error. That is
    // how a caller sees that the reading is finished.
    FileSegment s3 = (*r)->getBatchSegment(0, false);
    EXPECT_EQ(s3.size(), 0u);
    EXPECT_FALSE(s3.err) << s3.err.Text();
  }
}

// The new names arrive before the first segment is read and replace the old list instead of adding
// to it, so the row has one cell.
TEST(JSONImporter, NamesGivenLaterReplaceTheFirst) {
  ScratchDir dir;
  auto r = openJSON(dir.write("in.json", arrayOf({R"({"a": 1, "b": 2})"})), FILE_TYPE_JSON, {"a"});
  (*r)->setParamNames({"b"});
  EXPECT_EQ(filetest::readAll(**r).rows, (std::vector<Row>{{"2"}}));
}

TEST(JSONImporter, DuplicateKeysAtAnyDepth) {
  EXPECT_EQ(checkDuplicateKeysAllLevels(R"({"a": 1, "b": {"a": 2}, "c": [{"x": 1}, {"x": 2}]})"), "");
  EXPECT_EQ(checkDuplicateKeysAllLevels(R"({"a": 1, "b": [{"x": 1, "x": 2}]})"), "x");
  EXPECT_EQ(checkDuplicateKeysAllLevels(R"({"a": 1, "\u0061": 2})"), "a");
  EXPECT_EQ(checkDuplicateKeysAllLevels(R"({"a": {"b": 1}, "a": 2})"), "a");
  std::string deep = nested(80);
  // The text ends in 80 closing braces, so this position lies just inside the innermost object,
  // which becomes {"leaf": 1, "leaf": 2}. At 80 levels the text is also deeper than the 50 allowed
  // for a first record, and the check must still find the key.
  deep.insert(deep.size() - 80, ", \"leaf\": 2");
  EXPECT_EQ(checkDuplicateKeysAllLevels(deep), "leaf");
  EXPECT_EQ(checkDuplicateKeysAllLevels("{\"a\": 1, \"a"), "");  // malformed: left to the later steps
  // One scratch over many texts, as a reader keeps it: objects of few and of
  // many keys (a duplicate before and after the keys compared one by one),
  // none of whose keys is remembered into the next text or object.
  auto keys = [](int n, const std::string& sLast) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // sLast comes on top of the n numbered keys: keys(3, "k1") holds k0, k1, k2 and k1 again, and
    // keys(15, "k15") holds 16 different keys.
    return s + "\"" + sLast + "\": 0}";
  };
  DuplicateKeyScratch scratch;
  // The order matters, because all cases share the scratch. The first text leaves k0 to k39
  // behind, and the later texts that use the same names must not be reported for them.
  const std::pair<std::string, std::string> cases[] = {
      {keys(40, "k39"), "k39"}, {keys(40, "z"), ""},        {keys(3, "k1"), "k1"},
      {keys(3, "z"), ""},       {keys(15, "k0"), "k0"},     {keys(15, "k15"), ""},
      {keys(16, "k3"), "k3"},   {"[" + keys(20, "z") + ", " + keys(20, "y") + "]", ""},
      {R"({"a": {"b": 1, "c": 2}, "d": {"b": 1, "c": 2}, "b": 3})", ""}};
  for (const auto& [sText, sWant] : cases) EXPECT_EQ(checkDuplicateKeysAllLevels(sText, scratch), sWant) << sText;
}

TEST(JSONImporter, RawValueTable) {
  struct Case {
    std::string raw;
    std::optional<std::string> value;
    std::uint64_t nBytes;
  } cases[] = {
      {"", N, 0},
      {"null", N, 0},
      {" \"text\" ", "text", 4},
      {"\"a\\nb\"", "a\nb", 3},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80", 4},
      {"\"\\ud83d\"", "\xEF\xBF\xBD", 3},
      {"12.50", "12.50", 5},
      {"[1, 2]", "[1, 2]", 6},
      {"{\"k\": null}", "{\"k\": null}", 11},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so that the 0 for a null has to be written by the call.
    std::uint64_t n = 99;
    QuelmarkValue v = jsonRawBytesToQuelmarkValue(c.raw, n);
    EXPECT_EQ(filetest::text(v), c.value) << c.raw;
    EXPECT_EQ(n, c.nBytes) << c.raw;
    EXPECT_EQ(v.CookedDataType(), T_VARCHAR);
  }
}

}  // namespace
