/*
 * Checks the log's hex dumps, line layout, task labels and trace scopes. Pure formatters are
 * compared with literal text or with the system's hexdump, while functions that write to standard
 * output run under CaptureStdout and are checked once Finish has returned the text. Several tests
 * compute the expected line number from __LINE__ + 1, so nothing may be put between such a
 * statement and the call after it. Tests with a stop context cancel it by hand to get the ended
 * state without any timing.
 */
#include "quelmarksql/base/Log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Task.h"
#include "quelmarksql/CaptureStdout.h"

namespace quelmarksql {
namespace {

using quelmarksql_test::CaptureStdout;

// Runs the system's hexdump -C on the bytes and drops its closing offset line.
std::string SystemHexDump(const std::vector<std::uint8_t>& bytes) {
  // mkstemp replaces the X characters in place, so the array must be writable and afterwards holds
  // the real file name.
  char path[] = "/tmp/qm_hexdump_XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  if (!bytes.empty()) EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  std::string out;
  FILE* p = ::popen((std::string("hexdump -C ") + path).c_str(), "r");
  EXPECT_NE(p, nullptr) << "hexdump (package bsdextrautils) is needed";
  if (p != nullptr) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  ::unlink(path);
  // The last line holds only the total length.
  const std::size_t cut = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  // The search starts before the final newline and so finds the one that ends the last data row;
  // the total after it is dropped. With no such newline, as for an empty buffer, the result is
  // empty.
  return cut == std::string::npos ? std::string() : out.substr(0, cut + 1);
}

TEST(LogTest, HexDumpEqualsTheCanonicalDisplay) {
  std::vector<std::vector<std::uint8_t>> buffers;
  buffers.push_back({});
  buffers.push_back({0x41});
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  buffers.push_back(all);
  // Lengths around 8 and 16 cover the gap in the middle of a row, a full row and the start of the
  // next.
  for (std::size_t n : {7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u}) {
    std::vector<std::uint8_t> b(n);
    // Without -v, hexdump folds repeated rows into an asterisk. A step of 37 keeps neighbouring
    // rows different: 16 * 37 = 592, which is 80 modulo 256.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 0x1F);
    buffers.push_back(b);
  }
  const std::string text = "POST /token HTTP/1.0\r\nHost: idp\r\n\r\n~\x7f\x80 end";
  buffers.emplace_back(text.begin(), text.end());
  for (const auto& b : buffers) {
    EXPECT_EQ(hexDump(b), SystemHexDump(b)) << "bytes: " << b.size();
  }
}

// The 17th byte stands alone at offset 0x10. Its hex columns are filled with blanks so that the
// text column stays aligned, and the zero byte shows as a dot.
TEST(LogTest, HexDumpShortLastLine) {
  std::vector<std::uint8_t> b(17, 'a');
  b[16] = 0x00;
  EXPECT_EQ(hexDump(b),
            "00000000  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
            "00000010  00                                                |.|\n");
  EXPECT_EQ(hexDump({}), "");
}

// The debug dump of a large block stops at an ended stop context (its
// call was cancelled): the dump says how much it left out; a running
// context dumps it all.
TEST(LogTest, HexDumpStopsAtAnEndedStop) {
  // The block is 3 MiB, or 3145728 bytes. With 2097152 reported as left out, 1048576 were dumped
  // although the context had ended before the call.
  const std::vector<std::uint8_t> b(3u << 20, 'a');
  EXPECT_EQ(hexDump(b, qm::Context::Background().get()), hexDump(b));
  auto [stop, cancel] = qm::Context::WithCancel(qm::Context::Background());
  cancel();
  const std::string cut = hexDump(b, stop.get());
  EXPECT_LT(cut.size(), hexDump(b).size() / 2);
  EXPECT_NE(cut.find("(the call ended: the last 2097152 bytes are not dumped)\n"), std::string::npos);
}

// Fixes the process's time zone to UTC for one test, so that the expected local times do not
// depend on the machine. TearDown puts the earlier setting back, and tzset makes the C library
// take up each change.
class LocalTimeUTC : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    if (tz != nullptr) savedTZ_ = tz;
    // Kept apart from the text, since an empty TZ and an unset one must be restored differently.
    hadTZ_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadTZ_) {
      ::setenv("TZ", savedTZ_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // timegm reads the fields as UTC whatever TZ says. Years count from 1900 and months from 0, so
  // December 2026 is stored as 126 and 11.
  static std::int64_t Micros(int y, int mo, int d, int h, int mi, int s, int us) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000000 + us;
  }

 private:
  std::string savedTZ_;
  bool hadTZ_ = false;
};

TEST_F(LocalTimeUTC, LineLayout) {
  struct Case {
    std::int64_t micros;
    qm::SourceLocation where;
    std::string text;
    std::string want;
  };
  // Microseconds are cut, not rounded: 120999 gives .120, and 999999 stays .999 without moving
  // into the next year. Directories are removed from the source path, and an empty or null file
  // name prints .:0 whatever line was given.
  const Case cases[] = {
      {Micros(2026, 12, 14, 8, 5, 53, 120999), {"/src/quelmarksql/Logon.cpp", 321}, "hello",
       "2026-12-14.08:05:53.120 [hwroutine 7] HWSQL-TRACE Logon.cpp:321 hello\n"},
      // Five milliseconds after midnight.
      {Micros(2026, 1, 2, 0, 0, 0, 5000), {"Plain.cpp", 1}, "x",
       "2026-01-02.00:00:00.005 [hwroutine 7] HWSQL-TRACE Plain.cpp:1 x\n"},
      // Unknown location; continuation lines carry no prefix.
      {Micros(2026, 12, 31, 23, 59, 59, 999999), {"", 55}, "a\nb",
       "2026-12-31.23:59:59.999 [hwroutine 7] HWSQL-TRACE .:0 a\nb\n"},
      {Micros(2026, 12, 31, 23, 59, 59, 0), {nullptr, 9}, "",
       "2026-12-31.23:59:59.000 [hwroutine 7] HWSQL-TRACE .:0 \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLogLine(c.micros, "hwroutine 7", "HWSQL", "TRACE", c.where, c.text), c.want);
  }
}

TEST(LogTest, LogMsgWritesOneWholeLineNamingTheCaller) {
  CaptureStdout capture;
  // Must stay directly above the logMsg call, whose own line number the log has to show.
  const int line = __LINE__ + 1;
  logMsg("HWSQL", "DEBUG", "first\nsecond");
  const std::string out = capture.Finish();
  // The pattern is anchored at both ends, so a second prefix on the continuation line would fail
  // the match.
  const std::regex re("^\\d{4}-\\d{2}-\\d{2}\\.\\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[" + routineName() +
                      "\\] HWSQL-DEBUG Log_test\\.cpp:" + std::to_string(line) + " first\nsecond\n$");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST(LogTest, TaskLabels) {
  const std::string mine = routineName();
  EXPECT_EQ(mine, "hwroutine " + std::to_string(qm::CurrentTaskNumber()));
  // Written by the thread and read only after join, so the string needs no lock.
  std::string other;
  std::thread t([&] { other = routineName(); });
  t.join();
  EXPECT_TRUE(std::regex_match(other, std::regex("hwroutine [0-9]+")));
  EXPECT_NE(other, mine);
}

TEST(LogTest, HexDumpLines) {
  const std::vector<std::uint8_t> bytes = {'h', 'i', 0x00};
  CaptureStdout capture;
  // The two calls below must stay on consecutive lines: the second is expected at line + 1.
  const int line = __LINE__ + 1;
  debugLogHexDump("Received 3 bytes", bytes);
  dumpLogHexDump("Nothing", {});
  const std::string out = capture.Finish();
  const std::string where = " Log_test.cpp:" + std::to_string(line) + " ";
  EXPECT_NE(out.find("HWSQL-DEBUG" + where + "Received 3 bytes\n" + hexDump(bytes)), std::string::npos) << out;
  EXPECT_NE(out.find("HWSQL-DUMP Log_test.cpp:" + std::to_string(line + 1) + " Nothing\n"), std::string::npos);
  // "Nothing" and its newline make 8 characters, so this compares the very end of the output.
  EXPECT_EQ(out.substr(out.size() - 8), "Nothing\n");  // an empty dump adds no line
}

// A line with a block's dump under a stop context: written whole while the
// context runs, not at all once it has ended (the call's cancel came
// before or while the dump was made).
TEST(LogTest, LineWithDumpWrittenOnlyWhileItsStopRuns) {
  // Unlike hexDump, which keeps a cut dump with a note, logMsgWithDump drops the message too once
  // the context has ended.
  const std::vector<std::uint8_t> b(3u << 20, 'a');
  auto [stop, cancel] = qm::Context::WithCancel(qm::Context::Background());
  CaptureStdout capture;
  logMsgWithDump(LOG_TAG_DRIVER, "DEBUG", "running", b, stop.get());
  cancel();
  logMsgWithDump(LOG_TAG_DRIVER, "DEBUG", "ended", b, stop.get());
  const std::string out = capture.Finish();
  EXPECT_NE(out.find(" running\n" + hexDump(b)), std::string::npos);
  EXPECT_EQ(out.find("ended"), std::string::npos);
}

// A traced operation as the driver writes them.
int tracedOperation(bool on, int n, bool leaveText, int* scopeLine,
                    qm::SourceLocation where = qm::SourceLocation::Current()) {
  *scopeLine = __LINE__ + 1;
  TraceScope trace(on, where);
  // The condition keeps the text from being built when tracing is off.
  if (trace) trace.Enter("tracedOperation n=" + std::to_string(n));
  // No Leave text has been set here, so the closing line repeats the Enter text, as in "< leave
  // tracedOperation n=-1".
  if (n < 0) return -1;  // an early way out still writes the leave line
  if (trace && leaveText) trace.Leave("tracedOperation result=" + std::to_string(n * 2));
  return n * 2;
}

TEST(LogTest, TraceScopeLinesAndLocations) {
  int scopeLine = 0;
  CaptureStdout capture;
  // The enter line names the caller's line, through the default argument, and the leave line names
  // the one where the TraceScope stands. The first two calls must therefore stay on consecutive
  // lines.
  const int callLine = __LINE__ + 1;
  tracedOperation(true, 4, true, &scopeLine);
  tracedOperation(true, -1, true, &scopeLine);
  tracedOperation(false, 4, true, &scopeLine);
  const std::string out = capture.Finish();
  const std::string at = " HWSQL-TRACE Log_test.cpp:";
  const std::string want[] = {
      at + std::to_string(callLine) + " > enter tracedOperation n=4\n",
      at + std::to_string(scopeLine) + " < leave tracedOperation result=8\n",
      at + std::to_string(callLine + 1) + " > enter tracedOperation n=-1\n",
      at + std::to_string(scopeLine) + " < leave tracedOperation n=-1\n",
  };
  // Each search begins where the last match ended, which checks the order of the lines as well as
  // their presence.
  std::size_t pos = 0;
  for (const std::string& w : want) {
    const std::size_t found = out.find(w, pos);
    ASSERT_NE(found, std::string::npos) << w << "\nin:\n" << out;
    pos = found + w.size();
  }
  EXPECT_EQ(pos, out.size());  // nothing for the call with trace off
}

// Only the name and the byte count appear, not the value; the last case shows that zero bytes
// count too.
TEST(LogTest, SecretsAppearAsNameAndLength) {
  EXPECT_EQ(secretForLog("password", "hunter2"), "password len=7");
  EXPECT_EQ(secretForLog("refresh_token", ""), "refresh_token len=0");
  EXPECT_EQ(secretForLog("key", std::string("\x00\x01\x02", 3)), "key len=3");
}

}  // namespace
}  // namespace quelmarksql
