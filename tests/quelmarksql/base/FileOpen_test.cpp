// The one way the driver opens the files it is named: what is refused (and
// that nothing waits), what a write never goes through, the read's cap and
// its context.
#include "quelmarksql/base/FileOpen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "quelmarksql/base/OutsideText.h"
#include "quelmarksql/files/FileTestSupport.h"

using namespace quelmarksql;
using filetest::FifoRescue;
using filetest::ScratchDir;

namespace {

// Every kind of name a parameter can hold, opened for reading and for
// writing: only a regular file is taken, at once, and no descriptor stays.
TEST(FileOpen, OnlyRegularFilesAndNothingWaits) {
  ScratchDir dir;
  const std::string file = dir.write("file.pem", "text\n");
  const std::string fifo = dir.file("pipe.pem");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(file.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), dir.file("link-to-fifo").c_str()), 0);
  const std::string nul = file + std::string(1, '\0') + ".other";
  struct Case {
    std::string path;
    const char* read;   // the read's reason, or none: read
    const char* write;  // a private file's write: the reason, or none: written
    const char* data;   // a data file's write
  } cases[] = {
      {file, nullptr, nullptr, nullptr},
      {dir.file("link"), nullptr, "the path is a symbolic link", nullptr},
      {fifo, "not a regular file", "not a regular file", "not a regular file"},
      {dir.file("link-to-fifo"), "not a regular file", "the path is a symbolic link", "not a regular file"},
      {"/dev/zero", "not a regular file", "not a regular file", "not a regular file"},
      {"/dev/null", "not a regular file", "not a regular file", "not a regular file"},
      {dir.path(), "is a directory", "is a directory", "is a directory"},
      {nul, "the name holds a NUL byte", "the name holds a NUL byte", "the name holds a NUL byte"},
      {dir.file("missing"), "No such file or directory", nullptr, nullptr},
  };
  const int nBefore = filetest::openDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(outsideText(c.path));
    for (const int nUse : {0, 1, 2}) {  // read, private write, data write
      const bool bWrite = nUse != 0;
      FifoRescue rescue(fifo, bWrite ? O_RDONLY : O_WRONLY);
      bool bRefused = false;
      auto r = openRegularFile(c.path, bWrite ? O_WRONLY | O_APPEND | O_CREAT : O_RDONLY, &bRefused,
                               nUse == 2 ? WrittenFile::Data : WrittenFile::Private);
      EXPECT_FALSE(rescue.Rescued()) << "the open waited";
      const char* why = nUse == 0 ? c.read : nUse == 1 ? c.write : c.data;
      if (why == nullptr) {
        ASSERT_TRUE(r.ok()) << r.error().Text();
        EXPECT_TRUE(S_ISREG(r->st.st_mode));
        ::close(r->fd);
        continue;
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "open " + outsideText(c.path) + ": " + why);
      EXPECT_EQ(bRefused, std::string(why) != "No such file or directory");
    }
  }
  // The NUL's file was not made, the link's target not written.
  EXPECT_EQ(filetest::readFile(file), "text\n");
  EXPECT_NE(::access((file + ".other").c_str(), F_OK), 0);
  EXPECT_EQ(filetest::openDescriptors(), nBefore);
}

// A new private file is its owner's alone whatever the mask, and another
// user's is not written; a new data file takes the mask, and the system's
// permissions alone decide whose data file is written.
TEST(FileOpen, PrivateFilesAreTheUsersOwnDataFilesTakeTheMask) {
  ScratchDir dir;
  const mode_t old = ::umask(002);
  auto r = openRegularFile(dir.file("new.msg"), O_WRONLY | O_CREAT);
  auto d = openRegularFile(dir.file("new.csv"), O_WRONLY | O_CREAT, nullptr, WrittenFile::Data);
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(r->st.st_mode & 0777, 0600u);
  EXPECT_EQ(d->st.st_mode & 0777, 0664u);
  ::close(r->fd);
  ::close(d->fd);
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  const std::string foreign = dir.write("foreign.csv", "kept\n");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  r = openRegularFile(foreign, O_WRONLY | O_APPEND);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + foreign + ": the file belongs to another user");
  EXPECT_TRUE(openRegularFile(foreign).ok()) << "read all the same";
  d = openRegularFile(foreign, O_WRONLY | O_APPEND, nullptr, WrittenFile::Data);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  ::close(d->fd);
}

// A whole-file read stops at its cap and at the end of its context.
TEST(FileOpen, ReadsStopAtTheCapAndTheContext) {
  ScratchDir dir;
  const std::string file = dir.write("ca.pem", std::string(1000, 'x'));
  auto r = readRegularFile(file, 1000);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->size(), 1000u);
  r = readRegularFile(file, 999);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read " + file + ": file is larger than 999 bytes");
  auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
  cancel();
  r = readRegularFile(file, 1000, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read " + file + ": context canceled");
  r = readRegularFile("/dev/zero", 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open /dev/zero: not a regular file");
}

}  // namespace
