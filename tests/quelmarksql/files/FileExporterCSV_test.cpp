/*
 * Writes rows through the CSV exporter into scratch directories and compares the resulting files
 * byte for byte with the expected text. Tests of content go through one helper that opens,
 * exports, closes and reads back, while tests of failures call the factory themselves to inspect
 * its errors. Closing matters in both, because a record can stay in the exporter's buffer until
 * then.
 */
#include "quelmarksql/files/FileExporterCSV.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "quelmarksql/files/FileTestSupport.h"

using namespace quelmarksql;
using filetest::ScratchDir;

namespace {

// Returns the contents of the finished file, or an empty string if the exporter could not be
// opened. It uses EXPECT because the ASSERT macros can't be used in a function that returns a
// value.
std::string exportRows(const std::string& path, const std::vector<std::vector<HostValue>>& rows,
                       const std::string& sep = ",", const std::string& quote = "\"") {
  auto w = newFileExporter(path, EXPORT_FILE_TYPE_CSV, sep, quote);
  EXPECT_TRUE(w.ok()) << w.error().Text();
  if (!w.ok()) return {};
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE((*w)->exportRecord(rows[i], static_cast<std::int64_t>(i), false).IsNil());
  // Has to come before the read: rows still in the buffer reach the file only here.
  EXPECT_TRUE((*w)->close().IsNil());
  return filetest::readFile(path);
}

TEST(CSVExporter, QuotingOnlyWhenNeeded) {
  ScratchDir dir;
  // A null writes nothing between the separators and an empty text writes two quotes, which keeps
  // them apart when the file is read again. Spaces at the ends don't cause quoting. A lone quote
  // becomes four: the opening one, the doubled one and the closing one. A row without fields is a
  // bare line feed.
  const std::string out = exportRows(
      dir.file("out.csv"),
      {{"a", "b", "c"},
       {"x", HostNull{}, "y"},
       {"x", "", "y"},
       {"p,q", "line\nfeed", "carriage\rreturn"},
       {"say \"hi\"", " spaced ", "\""},
       {}});
  EXPECT_EQ(out,
            "a,b,c\n"
            "x,,y\n"
            "x,\"\",y\n"
            "\"p,q\",\"line\nfeed\",\"carriage\rreturn\"\n"
            "\"say \"\"hi\"\"\", spaced ,\"\"\"\"\n"
            "\n");
}

TEST(CSVExporter, NumbersAndBytes) {
  ScratchDir dir;
  const double inf = std::numeric_limits<double>::infinity();
  // Floats take the fewest digits that read back as the same value, with an exponent of at least
  // two digits. 9007199254740993 is 2^53 + 1, which a double can't hold, so a detour through
  // floating point would show. An int8 is written as a number, not as a character, and nullable
  // values marked invalid become empty fields.
  const std::string out = exportRows(
      dir.file("out.csv"),
      {{1.5, 100.0, 0.001, 0.1, 1.0 / 3, -2.5e-300},
       {std::nan(""), inf, -inf, 0.0, -0.0, 1e21},
       {std::int8_t{-8}, std::int16_t{1600}, std::int32_t{-70000}, std::int64_t{9007199254740993}, HostNullInt64{3, true},
        HostNullFloat64{0, false}},
       {std::vector<std::uint8_t>{1, 2, 255}, std::vector<std::uint8_t>{}, HostNullString{"n", true},
        HostNullString{"", false}, HostNullString{"", true}, HostNull{}}});
  EXPECT_EQ(out,
            "1.5e+00,1e+02,1e-03,1e-01,3.333333333333333e-01,-2.5e-300\n"
            "NaN,+Inf,-Inf,0e+00,-0e+00,1e+21\n"
            "-8,1600,-70000,9007199254740993,3,\n"
            "[1 2 255],[],n,,\"\",\n");
}

TEST(CSVExporter, SeparatorAndQuoteOfTheRequest) {
  ScratchDir dir;
  // With these settings a comma is plain data and only the chosen quote is doubled.
  EXPECT_EQ(exportRows(dir.file("a.csv"), {{"a,b", "it's", "x;y"}}, ";", "'"), "a,b;'it''s';'x;y'\n");
  // Characters of two and three bytes are written whole.
  EXPECT_EQ(exportRows(dir.file("b.csv"), {{"x§y", "€¤", "plain"}}, "§", "¤"), "¤x§y¤§¤€¤¤¤§plain\n");
}

TEST(CSVExporter, LongFieldsPassTheBuffer) {
  ScratchDir dir;
  // More than three buffers long and not a multiple of the buffer size, so each field is spread
  // over several writes and the boundaries fall at different offsets from row to row.
  const std::string big(3 * fileExporterCSV::kBufferSize + 17, 'z');
  std::vector<std::vector<HostValue>> rows;
  for (int i = 0; i < 50; ++i) rows.push_back({std::int32_t{i}, big});
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += std::to_string(i) + "," + big + "\n";
  EXPECT_EQ(exportRows(dir.file("out.csv"), rows), expected);
}

// A new export file takes the process's file-creation mask (0666 less it);
// an existing file is truncated; a link at the path is followed, to an
// existing file or to one it makes.
TEST(CSVExporter, FileCreatedUnderTheMaskOrTruncatedThroughLinks) {
  ScratchDir dir;
  // The old text is longer than the new, so any tail left behind would show in the comparison.
  const std::string path = dir.write("out.csv", "old contents that are longer\n");
  EXPECT_EQ(exportRows(path, {{"new"}}), "new\n");
  for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
    // A name for each mask, since a file that already exists would keep its old mode.
    const std::string fresh = dir.file(qm::Sprintf("fresh%o.csv", mask));
    // The mask belongs to the whole process, so it is put back right after the export.
    const mode_t old = ::umask(mask);
    EXPECT_EQ(exportRows(fresh, {{"x"}}), "x\n");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // For example, 0666 less 022 is 0644, and less 077 it is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << qm::Sprintf("umask %o", mask);
  }
  const std::string target = dir.write("day.csv", "yesterday's rows\n");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("current.csv").c_str()), 0);
  EXPECT_EQ(exportRows(dir.file("current.csv"), {{"today"}}), "today\n");
  // Reading the target itself shows that the rows went through the link and did not replace it.
  EXPECT_EQ(filetest::readFile(target), "today\n");
  ASSERT_EQ(::symlink(dir.file("made.csv").c_str(), dir.file("dangling.csv").c_str()), 0);
  EXPECT_EQ(exportRows(dir.file("dangling.csv"), {{"made"}}), "made\n");
  EXPECT_EQ(filetest::readFile(dir.file("made.csv")), "made\n");
  // A link to a FIFO is refused at once, as the FIFO itself is.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.file("pipe").c_str(), dir.file("to-pipe.csv").c_str()), 0);
  auto w = newFileExporter(dir.file("to-pipe.csv"), EXPORT_FILE_TYPE_CSV, ",", "\"");
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().Text().find("not a regular file"), std::string::npos) << w.error().Text();
}

TEST(CSVExporter, FailedWritesAreReported) {
  ScratchDir dir;
  filetest::FileSizeLimit limit(4096);
  auto w = newFileExporter(dir.file("big.csv"), EXPORT_FILE_TYPE_CSV, ",", "\"");
  ASSERT_TRUE(w.ok()) << w.error().Text();
  // One field fills the buffer by itself, so the data has to reach the file, and meet the limit,
  // within a few records.
  const std::vector<HostValue> row{std::string(fileExporterCSV::kBufferSize, 'x')};
  qm::Error err;
  for (int i = 0; i < 3 && err.IsNil(); ++i) err = (*w)->exportRecord(row, i, false);
  ASSERT_FALSE(err.IsNil());
  EXPECT_NE(err.Text().find("File too large"), std::string::npos) << err.Text();
  // An exporter that has failed reports an error from close as well.
  EXPECT_FALSE((*w)->close().IsNil());
  // A record waiting in the buffer fails at close.
  auto w2 = newFileExporter(dir.file("late.csv"), EXPORT_FILE_TYPE_CSV, ",", "\"");
  ASSERT_TRUE(w2.ok());
  // 5000 bytes exceed the 4096 allowed but still fit in the buffer, so the export itself succeeds.
  // A caller that ignores the result of close would miss the loss of the record.
  EXPECT_TRUE((*w2)->exportRecord(std::vector<HostValue>{std::string(5000, 'a')}, 0, false).IsNil());
  const qm::Error errClose = (*w2)->close();
  EXPECT_NE(errClose.Text().find("File too large"), std::string::npos) << errClose.Text();
}

TEST(CSVExporter, Refusals) {
  ScratchDir dir;
  auto folder = newFileExporter(dir.path(), EXPORT_FILE_TYPE_CSV, ",", "\"");
  EXPECT_FALSE(folder.ok());
  auto other = newFileExporter(dir.file("x.parquet"), 2, ",", "\"");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "newFileExporter: unsupported file type 2");
  // The type is checked before the path is opened, so a refusal leaves no empty file behind.
  EXPECT_EQ(::access(dir.file("x.parquet").c_str(), F_OK), -1);
  // With the same character for both roles, a field's end could not be told from its quoting.
  EXPECT_FALSE(newFileExporter(dir.file("y.csv"), EXPORT_FILE_TYPE_CSV, "\"", "\"").ok());
  auto w = newFileExporter(dir.file("z.csv"), EXPORT_FILE_TYPE_CSV, ",", "\"");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->getFileExportPath(), dir.file("z.csv"));
  EXPECT_TRUE((*w)->close().IsNil());
  // Closing twice and exporting after the close are both errors, not silent no-ops.
  EXPECT_FALSE((*w)->close().IsNil());
  EXPECT_FALSE((*w)->exportRecord(std::vector<HostValue>{"late"}, 1, false).IsNil());
}

}  // namespace
