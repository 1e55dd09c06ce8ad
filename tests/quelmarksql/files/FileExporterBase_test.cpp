// Where a result set may be written: only a regular file, opened without
// waiting on a FIFO or a device.
#include "quelmarksql/files/FileExporterBase.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "quelmarksql/files/FileTestSupport.h"

using namespace quelmarksql;
using filetest::FifoRescue;
using filetest::ScratchDir;

namespace {

TEST(FileExporterOpen, OnlyRegularFilesAreWritten) {
  ScratchDir dir;
  const std::string fifo = dir.file("pipe.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int nBefore = filetest::openDescriptors();
  const std::string sRefused = "open " + fifo + ": not a regular file";
  // The writer: a FIFO with or without a reader, and devices.
  auto w = newFileExporter(fifo, EXPORT_FILE_TYPE_CSV, ",", "\"");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), sRefused);
  {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto withReader = newFileExporter(fifo, EXPORT_FILE_TYPE_CSV, ",", "\"");
    ::close(reader);
    ASSERT_FALSE(withReader.ok());
    EXPECT_EQ(withReader.error().Text(), sRefused);
  }
  for (const char* dev : {"/dev/null", "/dev/full"}) {
    auto d = newFileExporter(dev, EXPORT_FILE_TYPE_CSV, ",", "\"");
    ASSERT_FALSE(d.ok()) << dev;
    EXPECT_EQ(d.error().Text(), std::string("open ") + dev + ": not a regular file");
  }
  // The check before a request: the same refusals, and it never waits for a reader.
  {
    FifoRescue rescue(fifo, O_RDONLY);
    const qm::Error err = ensureWritableExportFile(fifo);
    EXPECT_FALSE(rescue.Rescued()) << "the open waited for a reader";
    EXPECT_EQ(err.Text(), sRefused);
  }
  EXPECT_EQ(ensureWritableExportFile("/dev/null").Text(), "open /dev/null: not a regular file");
  EXPECT_FALSE(ensureWritableExportFile(dir.path()).IsNil());
  EXPECT_EQ(filetest::openDescriptors(), nBefore);
}

TEST(FileExporterOpen, TheCheckCreatesButNeverTruncates) {
  ScratchDir dir;
  const std::string existing = dir.write("old.csv", "keep\n");
  EXPECT_TRUE(ensureWritableExportFile(existing).IsNil());
  EXPECT_EQ(filetest::readFile(existing), "keep\n");
  const std::string fresh = dir.file("new.csv");
  EXPECT_TRUE(ensureWritableExportFile(fresh).IsNil());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Through a link, as the export itself opens it.
  ASSERT_EQ(::symlink(existing.c_str(), dir.file("link.csv").c_str()), 0);
  EXPECT_TRUE(ensureWritableExportFile(dir.file("link.csv")).IsNil());
  EXPECT_EQ(filetest::readFile(existing), "keep\n");
  EXPECT_FALSE(ensureWritableExportFile(dir.file("no/such/dir/f.csv")).IsNil());
  // The writer truncates what it opens; the descriptor blocks as usual.
  auto w = newFileExporter(existing, EXPORT_FILE_TYPE_CSV, ",", "\"");
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_TRUE((*w)->close().IsNil());
  EXPECT_EQ(filetest::readFile(existing), "");
  auto fd = openExportFile(fresh, O_WRONLY, false);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(*fd);
}

}  // namespace
