// The factory's refusals of what is not a regular file, and the errors of
// many skipped records joined into one.
#include "quelmarksql/files/FileImporterBase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "platform/Context.h"
#include "quelmarksql/files/FileTestSupport.h"

using namespace quelmarksql;
using filetest::FifoRescue;
using filetest::ScratchDir;

namespace {

// A FIFO or a device never reaches a reader: refused at once (a FIFO
// without a writer would hold the open for ever), with a clear error and no
// descriptor left open.
TEST(FileImporterFactory, OnlyRegularFilesAreRead) {
  ScratchDir dir;
  const std::string fifo = dir.file("pipe.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int nBefore = filetest::openDescriptors();
  for (const std::int32_t nType : {FILE_TYPE_CSV, FILE_TYPE_JSON, FILE_TYPE_JSONL, FILE_TYPE_PARQUET}) {
    SCOPED_TRACE(nType);
    FifoRescue rescue(fifo, O_WRONLY);
    auto r = newFileImporter(fifo, nType, ",", "\"", {}, {"a"});
    EXPECT_FALSE(rescue.Rescued()) << "the open waited for a writer";
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "open " + fifo + ": not a regular file");
    auto dev = newFileImporter("/dev/null", nType, ",", "\"", {}, {"a"});
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().Text(), "open /dev/null: not a regular file");
  }
  auto folder = newFileImporter(dir.path(), FILE_TYPE_CSV, ",", "\"", {}, {});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Text(), "open " + dir.path() + ": is a directory");
  // A symbolic link to a regular file is read as the file.
  const std::string target = dir.write("target.csv", "a\n1\n");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link.csv").c_str()), 0);
  auto linked = newFileImporter(dir.file("link.csv"), FILE_TYPE_CSV, ",", "\"", {}, {});
  ASSERT_TRUE(linked.ok()) << linked.error().Text();
  EXPECT_EQ(filetest::readAll(**linked).rows, (std::vector<filetest::Row>{{"1"}}));
  linked = qm::Error::New("done");
  EXPECT_EQ(filetest::openDescriptors(), nBefore);
}

// The errors of a segment's skipped records are joined once, and their text
// is bounded: the records past the bound are counted on a last line.
TEST(FileImporterSegments, ManySkippedRecordsGiveABoundedErrorWithACount) {
  ScratchDir dir;
  constexpr int kBad = 20000;
  std::string body = "a,b\n";
  for (int i = 0; i < kBad; ++i) body += "bad\n";
  body += "1,2\n";
  auto r = newFileImporter(dir.write("in.csv", body), FILE_TYPE_CSV, ",", "\"", {}, {});
  ASSERT_TRUE(r.ok());
  FileSegment seg = (*r)->getBatchSegment(0, false);
  ASSERT_TRUE(seg.bParseError);
  EXPECT_EQ(filetest::rowsOf(seg), (std::vector<filetest::Row>{{"1", "2"}}));
  const std::string& text = seg.err.Text();
  EXPECT_LE(text.size(), ErrorChain::kDefaultMaxTextBytes + 64);
  EXPECT_EQ(text.rfind("parse error in record 1; line 2: wrong number of fields", 0), 0u) << text.substr(0, 200);
  std::size_t nShown = 0;
  for (std::size_t p = 0; (p = text.find("parse error in record", p)) != std::string::npos; ++p) ++nShown;
  const std::string sTail = "\nFollowed by " + std::to_string(kBad - nShown) + " more errors not shown";
  ASSERT_GT(text.size(), sTail.size());
  EXPECT_EQ(text.substr(text.size() - sTail.size()), sTail);
  EXPECT_GT(nShown, 100u);
  // The next segment starts without the errors of this one.
  FileSegment next = (*r)->getBatchSegment(0, false);
  EXPECT_FALSE(next.err);
  EXPECT_EQ(next.size(), 0u);
}

// Once the stop context has ended, the segment being read is handed out at
// the next record that fails, with what was read so far; the reading goes
// on from there. Each reader (CSV, JSON lines, JSON) takes the same road.
TEST(FileImporterSegments, AnEndedStopContextHandsOutTheSegmentAtTheNextFailingRecord) {
  ScratchDir dir;
  constexpr int kBad = 5000;
  struct Case {
    std::int32_t nType;
    std::string sHead, sGood, sBad, sSep, sTail;  // a record that fails lacks b
  };
  const Case cases[] = {
      {FILE_TYPE_CSV, "a,b\n", "1,2", "bad", "\n", "\n"},
      {FILE_TYPE_JSONL, "", "{\"a\":\"1\",\"b\":\"2\"}", "{\"a\":\"1\"}", "\n", "\n"},
      {FILE_TYPE_JSON, "[", "{\"a\":\"1\",\"b\":\"2\"}", "{\"a\":\"1\"}", ",", "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nType);
    std::string body = c.sHead + c.sGood;
    for (int i = 0; i < kBad; ++i) body += c.sSep + c.sBad;
    body += c.sSep + c.sGood + c.sTail;
    auto r = newFileImporter(dir.write("in" + std::to_string(c.nType), body), c.nType, ",", "\"", {}, {"a", "b"});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
    (*r)->setStopContext(ctx);
    cancel();
    FileSegment seg = (*r)->getBatchSegment(0, false);
    ASSERT_TRUE(seg.bParseError) << seg.err.Text();
    EXPECT_EQ(seg.size(), 1u);
    EXPECT_EQ(seg.nLastRecordProcessed, 2);
    // Without the context the rest is read in one segment.
    (*r)->setStopContext(nullptr);
    FileSegment rest = (*r)->getBatchSegment(0, false);
    ASSERT_TRUE(rest.bParseError);
    EXPECT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest.nLastRecordProcessed, kBad + 2);
  }
}

// A segment the caller lets go of gives its memory to the next one; a
// segment still held keeps its rows whatever is read after it.
TEST(FileImporterSegments, ReleasedSegmentsAreFilledAgainAndHeldOnesKeepTheirRows) {
  ScratchDir dir;
  std::string body = "id,text\n";
  auto textOf = [](int i) { return "value " + std::to_string(i) + (i % 2 ? std::string(40, 'x') : std::string()); };
  for (int i = 0; i < 3000; ++i) body += std::to_string(i) + "," + textOf(i) + "\n";
  auto r = newFileImporter(dir.write("in.csv", body), FILE_TYPE_CSV, ",", "\"", {}, {});
  ASSERT_TRUE(r.ok());
  auto rowsFrom = [&](int first, int n) {
    std::vector<filetest::Row> rows;
    for (int i = first; i < first + n; ++i) rows.push_back({std::to_string(i), textOf(i)});
    return rows;
  };
  constexpr std::uint32_t kBytes = 20000;  // a segment of about 700 records
  std::vector<const QuelmarkValue*> aBlocks;
  int nNext = 0;
  {
    FileSegment first = (*r)->getBatchSegment(kBytes, false);
    ASSERT_FALSE(first.err);
    ASSERT_GT(first.size(), 300u);
    for (std::size_t i = 0; i < first.size(); ++i) aBlocks.push_back((*first.aaBatchRecords)[i].data());
    nNext = static_cast<int>(first.size());
  }
  FileSegment held = (*r)->getBatchSegment(kBytes, false);
  ASSERT_FALSE(held.err);
  EXPECT_NE(std::find(aBlocks.begin(), aBlocks.end(), (*held.aaBatchRecords)[0].data()), aBlocks.end())
      << "the first segment's memory holds the second";
  const int nHeld = nNext;
  nNext += static_cast<int>(held.size());
  std::vector<filetest::Row> rest;
  for (;;) {
    FileSegment seg = (*r)->getBatchSegment(kBytes, false);
    ASSERT_FALSE(seg.err);
    if (seg.size() == 0) break;
    for (auto& row : filetest::rowsOf(seg)) rest.push_back(row);
  }
  EXPECT_EQ(filetest::rowsOf(held), rowsFrom(nHeld, static_cast<int>(held.size())));
  EXPECT_EQ(rest, rowsFrom(nNext, 3000 - nNext));
}

}  // namespace
