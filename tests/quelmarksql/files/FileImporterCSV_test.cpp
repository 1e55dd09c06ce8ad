/*
 * Reads small CSV files through the importer and checks the rows, the errors and the way records
 * are divided into segments. A table of parse cases covers the field syntax, and the tests after
 * it cover headers, empty files, limits on records and bytes, bulk loads and refusals by the
 * factory. Each call to getBatchSegment goes on where the last one stopped, so the order of calls
 * on one reader matters, and a test that needs a fresh start opens the file again.
 */
#include "quelmarksql/files/FileImporterCSV.h"

#include <gtest/gtest.h>

#include "quelmarksql/files/FileTestSupport.h"

using namespace quelmarksql;
using filetest::Row;
using filetest::ScratchDir;

namespace {

// Stands for a null field in the expected rows, as distinct from "", which is an empty text.
constexpr std::optional<std::string> N = std::nullopt;

// Returns a null pointer after a failed expectation, so a caller has to check the result before
// using it.
std::shared_ptr<fileImporter> openCSV(const std::string& path, const std::string& sep = ",",
                                      const std::string& quote = "\"") {
  auto r = newFileImporter(path, FILE_TYPE_CSV, sep, quote, {}, {});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : nullptr;
}

// One file body with the rows and error text it must give. A body may yield both, since a bad
// record is skipped and the reading goes on behind it.
struct ParseCase {
  const char* name;
  std::string body;  // after the header "a,b,c\n"
  std::vector<Row> rows;
  std::string sErrors;  // the parse errors of the segment, joined as the reader joins them
};

class CSVParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CSVParse, RecordsAndErrors) {
  const ParseCase& c = GetParam();
  ScratchDir dir;
  auto r = openCSV(dir.write("in.csv", "a,b,c\n" + c.body));
  ASSERT_TRUE(r);
  auto reading = filetest::readAll(*r);
  EXPECT_EQ(reading.rows, c.rows);
  std::string sErrors;
  for (const auto& s : reading.segments) {
    if (s.err) {
      // An error that is not a parse error would mean the reading itself failed, which no case
      // here expects.
      EXPECT_TRUE(s.bParseError) << s.err.Text();
      // Nothing is put between the errors of different segments. The bodies are small enough for
      // one segment, in which the reader has already joined them.
      sErrors += s.err.Text();
    }
  }
  EXPECT_EQ(sErrors, c.sErrors);
  EXPECT_TRUE(r->close().IsNil());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, CSVParse,
    ::testing::Values(
        ParseCase{"plain", "x,y,z\n", {{"x", "y", "z"}}, ""},
        ParseCase{"nullBetweenSeparators", "x,,z\n", {{"x", N, "z"}}, ""},
        ParseCase{"quotedEmptyIsEmptyText", "x,\"\",z\n", {{"x", "", "z"}}, ""},
        ParseCase{"separatorBeforeLineEnd", "x,y,\n", {{"x", "y", N}}, ""},
        ParseCase{"separatorAtTheEndOfTheFile", "x,y,", {{"x", "y", N}}, ""},
        ParseCase{"crlfAndManyCarriageReturns", "x,y,z\r\nu,v,w\r\r\n", {{"x", "y", "z"}, {"u", "v", "w"}}, ""},
        ParseCase{"carriageReturnInsideStays", "x\ry,1,2\n", {{"x\ry", "1", "2"}}, ""},
        ParseCase{"quotedSeparatorAndDoubledQuote", "\"x,y\",\"say \"\"hi\"\"\",z\n", {{"x,y", "say \"hi\"", "z"}}, ""},
        ParseCase{"quotedFieldOverTwoLines", "\"one\r\ntwo\",y,z\n", {{"one\r\ntwo", "y", "z"}}, ""},
        ParseCase{"quotedFieldOverManyLinesWithDoubledQuotes", "\"a\nb\"\"\n\nc\n\"\"d\",y,z\nu,v,w\n",
                  {{"a\nb\"\n\nc\n\"d", "y", "z"}, {"u", "v", "w"}}, ""},
        ParseCase{"blankLinesAreNoRecords", "\n\r\nx,y,z\n\n", {{"x", "y", "z"}}, ""},
        ParseCase{"lastRecordWithoutLineFeed", "x,y,z", {{"x", "y", "z"}}, ""},
        ParseCase{"quotedLastFieldAtTheEndOfTheFile", "x,y,\"z\"", {{"x", "y", "z"}}, ""},
        ParseCase{"spacesStay", " x , y ,z \n", {{" x ", " y ", "z "}}, ""},
        ParseCase{"bareQuote", "x,y\"y,z\nu,v,w\n", {{"u", "v", "w"}},
                  "parse error in record 1; line 2: bare quote (\") in non-quoted-field"},
        ParseCase{"letterAfterClosingQuote", "\"x\"q,y,z\nu,v,w\n", {{"u", "v", "w"}},
                  "parse error in record 1; line 2: extraneous quote (\") in field"},
        ParseCase{"unterminatedQuoteAtTheEnd", "u,v,w\n\"x,y,z\n", {{"u", "v", "w"}},
                  "parse error in record 2; line 3: extraneous quote (\") in field"},
        ParseCase{"wrongFieldCount", "x,y\nu,v,w\n", {{"u", "v", "w"}},
                  "parse error in record 1; line 2: wrong number of fields in record, expected value is 3 actual "
                  "value is 2"},
        ParseCase{"laterLineNumbersCountMultiLineFields", "\"a\nb\",y,z\nbad\n", {{"a\nb", "y", "z"}},
                  "parse error in record 2; line 4: wrong number of fields in record, expected value is 3 actual "
                  "value is 1"},
        ParseCase{"threeBadRecordsJoined", "1\nx,y,z\n2\n3\n", {{"x", "y", "z"}},
                  "parse error in record 1; line 2: wrong number of fields in record, expected value is 3 actual "
                  "value is 1\nFollowed by parse error in record 3; line 4: wrong number of fields in record, "
                  "expected value is 3 actual value is 1\nFollowed by parse error in record 4; line 5: wrong number "
                  "of fields in record, expected value is 3 actual value is 1"}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

// In UTF-8 both characters start with the byte 0xC2, so comparing first bytes alone would take a
// quote for a separator.
TEST(CSVImporter, MultiByteSeparatorAndQuote) {
  ScratchDir dir;
  // "§" (2 bytes) separates, "¤" (2 bytes) quotes, "€" (3 bytes) is data.
  auto r = openCSV(dir.write("in.csv", "a§b§c\n€§¤x§y¤¤z¤§¤¤\n"), "§", "¤");
  ASSERT_TRUE(r);
  auto reading = filetest::readAll(*r);
  // The separator inside the quotes is data and the doubled quote gives one, so the second field
  // is x§y¤z. The last field is a pair of quotes around nothing: empty text, not null.
  EXPECT_EQ(reading.rows, (std::vector<Row>{{"€", "x§y¤z", ""}}));
  // A quoted field over many lines: the closing quote is found at the start
  // of a line, at its end and after a doubled quote.
  r = openCSV(dir.write("lines.csv", "a§b\n¤1\n2\n¤¤\n3¤§x\n¤\n¤§¤y\n¤\n"), "§", "¤");
  ASSERT_TRUE(r);
  reading = filetest::readAll(*r);
  // In the first record the doubled quote on its own line stands for one quote and does not end
  // the field. In the second, a field holding just a line feed closes at the very start of the
  // next line.
  EXPECT_EQ(reading.rows, (std::vector<Row>{{"1\n2\n¤\n3", "x"}, {"\n", "y\n"}}));
}

TEST(CSVImporter, HeaderThatDoesNotParseEndsTheReading) {
  ScratchDir dir;
  auto r = openCSV(dir.write("in.csv", "a,\"b\"x,c\n1,2,3\n"));
  ASSERT_TRUE(r);
  FileSegment s = r->getBatchSegment(0, false);
  // The flag marks errors of single records that were skipped. A bad header is not one of them: it
  // counts as record 0 and nothing after it is delivered, although the line below is well formed.
  EXPECT_FALSE(s.bParseError);
  EXPECT_EQ(s.err.Text(), "parse error in record 0; line 1: extraneous quote (\") in field");
  EXPECT_EQ(s.size(), 0u);
}

TEST(CSVImporter, FilesWithoutRecords) {
  ScratchDir dir;
  // An empty file, a header with and without its line end, and blank lines alone: all end in the
  // same error, which names the path.
  for (const char* body : {"", "a,b,c\n", "a,b,c", "\n\r\n"}) {
    const std::string path = dir.write("in.csv", body);
    auto r = openCSV(path);
    ASSERT_TRUE(r);
    FileSegment s = r->getBatchSegment(0, false);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_FALSE(s.bParseError);
    EXPECT_EQ(s.err.Text(), "the file " + path + " contains no records") << body;
  }
}

// 16382 data records: 16381 in segment 1 (with the header), 1 in segment 2,
// then an empty segment; with or without a line end after the last one.
TEST(CSVImporter, SegmentArithmetic) {
  ScratchDir dir;
  // The end of the file has to close the last record just as a line feed does, without losing it
  // or adding an empty one.
  for (bool bFinalLineEnd : {true, false}) {
    std::string body = "n\n";
    for (int i = 1; i <= 16382; ++i) {
      body += std::to_string(i);
      if (i < 16382 || bFinalLineEnd) body += '\n';
    }
    auto r = openCSV(dir.write("in.csv", body));
    ASSERT_TRUE(r);
    // A byte limit of 0 turns that limit off, so the count of records alone ends the segment: the
    // header and 16381 records make 16382.
    FileSegment s1 = r->getBatchSegment(0, false);
    EXPECT_EQ(s1.size(), 16381u);
    EXPECT_EQ(s1.nLastRecordProcessed, 16381);
    EXPECT_FALSE(s1.err);
    EXPECT_EQ(*filetest::text((*s1.aaBatchRecords)[0][0]), "1");
    FileSegment s2 = r->getBatchSegment(0, false);
    ASSERT_EQ(s2.size(), 1u);
    // This number runs through the whole file and does not start again with each segment.
    EXPECT_EQ(s2.nLastRecordProcessed, 16382);
    EXPECT_EQ(*filetest::text((*s2.aaBatchRecords)[0][0]), "16382");
    EXPECT_FALSE(s2.err);
    FileSegment s3 = r->getBatchSegment(0, false);
    EXPECT_EQ(s3.size(), 0u);
    // Reaching the end after some records is not an error, unlike a file that had none. A caller
    // can stop at the first empty segment without an error.
    EXPECT_FALSE(s3.err) << s3.err.Text();
    EXPECT_EQ(s3.nLastRecordProcessed, 16382);
  }
}

TEST(CSVImporter, ByteLimitHoldsRecordsOver) {
  ScratchDir dir;
  // Records of 10 bytes; the header counts toward segment 1 (3 bytes).
  auto r = openCSV(dir.write("in.csv", "h,hh\n" + std::string("aaaaa,bbbbb\n") + "ccccc,ddddd\n" + "eeeee,fffff\n"));
  ASSERT_TRUE(r);
  // Separators and line ends are not counted. The third record would bring the sum from 23 to 33,
  // over the limit of 24, so it is held for the next call and not dropped.
  EXPECT_EQ(r->getBatchSegment(24, false).size(), 2u);  // 3 + 10 + 10
  EXPECT_EQ(r->getBatchSegment(24, false).size(), 1u);
  // A record larger than the limit comes alone, also as the first one.
  auto big = openCSV(dir.write("big.csv", "h\n" + std::string(100, 'x') + "\ny\n"));
  // The record is ten times the limit and still has to be handed out, or the reading could never
  // get past it.
  FileSegment s = big->getBatchSegment(10, false);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(filetest::text((*s.aaBatchRecords)[0][0])->size(), 100u);
  EXPECT_EQ(big->getBatchSegment(10, false).size(), 1u);
  // With no byte limit only the record limits count.
  auto nolimit = openCSV(dir.write("nolimit.csv", "h\n" + std::string(100, 'x') + "\ny\n"));
  EXPECT_EQ(nolimit->getBatchSegment(0, false).size(), 2u);
}

// Outside a bulk load a large value counts with the size of its token, not with its own length, so
// the same file is divided differently in the two modes.
TEST(CSVImporter, LargeValuesCountTheirTokenOutsideBulkLoads) {
  ScratchDir dir;
  const std::string big(40000, 'v');
  const std::string path = dir.write("in.csv", "h\n" + big + "\n" + big + "\n" + big + "\n");
  // 4 bytes each: the three fit in 100 bytes.
  EXPECT_EQ(openCSV(path)->getBatchSegment(100, false).size(), 3u);
  // 40000 each when a bulk load reads the file.
  EXPECT_EQ(openCSV(path)->getBatchSegment(100, true).size(), 1u);
}

// An ordinary read skips a bad record and goes on. A bulk load gives up at the first one, so the
// bad record 4 does not appear in the error.
TEST(CSVImporter, BulkLoadsStopAtTheFirstBadRecord) {
  ScratchDir dir;
  auto r = openCSV(dir.write("in.csv", "a,b\n1,2\nbad\n3,4\nworse\n"));
  FileSegment s = r->getBatchSegment(0, true);
  EXPECT_TRUE(s.bParseError);
  // Stays 0 although record 1 parsed, so the caller is not told that any record was processed.
  EXPECT_EQ(s.nLastRecordProcessed, 0);
  EXPECT_EQ(s.err.Text(),
            "parse error in record 2; line 3: wrong number of fields in record, expected value is 2 actual value is 1");
}

TEST(CSVImporter, FactoryRefusals) {
  ScratchDir dir;
  const std::string path = dir.write("in.csv", "a\n1\n");
  // Compared again after the refusals to show that none of them leaves a file open. The reader
  // opened further down must stay outside this span.
  const int nBefore = filetest::openDescriptors();
  for (int t : {0, 5}) {
    auto r = newFileImporter(path, t, ",", "\"", {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "newFileImporter: unsupported file type " + std::to_string(t));
  }
  auto missing = newFileImporter(dir.file("missing.csv"), FILE_TYPE_CSV, ",", "\"", {}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("No such file"), std::string::npos);
  auto folder = newFileImporter(dir.path(), FILE_TYPE_CSV, ",", "\"", {}, {});
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().Text().find("is a directory"), std::string::npos);
  // The separator and the quote must differ.
  EXPECT_FALSE(newFileImporter(path, FILE_TYPE_CSV, ",", ",", {}, {}).ok());
  EXPECT_EQ(filetest::openDescriptors(), nBefore);
  // A closed reader's close is an error.
  auto r = openCSV(path);
  EXPECT_TRUE(r->close().IsNil());
  EXPECT_FALSE(r->close().IsNil());
  // These getters still answer after the close. The column type is the default value, since the
  // reader has none to report for this column.
  EXPECT_EQ(r->getColumnDataType(1), FileColumnDataType{});
  EXPECT_EQ(r->getFileName(), path);
  EXPECT_EQ(r->getFileType(), FILE_TYPE_CSV);
}

}  // namespace
