#include "quelmarksql/base/Log.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/Format.h"
#include "platform/Task.h"

namespace quelmarksql {
namespace {

// The log's writes, one at a time: a text goes out whole before another
// thread's begins. A pipe takes at most 4,096 bytes of a write in one piece
// (a hex dump is more), and a short write is finished with further writes,
// between which another writer must not come.
std::mutex& logWriteMutex() {
  static auto* m = new std::mutex();  // never destroyed: threads may log at exit
  return *m;
}

// One write(2) for the whole text; a short write (a full pipe) is finished
// with further writes of the rest. Called with the log's lock held.
void WriteAllLocked(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteAll(std::string_view s) {
  std::lock_guard<std::mutex> lock(logWriteMutex());
  WriteAllLocked(s);
}

// The bytes of a dump made and written at a time, between which a stop is
// looked at.
constexpr std::size_t kDumpPiece = 0x100000;

// Appends the hex dump's lines of aby[off, end) (off a multiple of 16).
void appendDumpLines(std::string& out, std::span<const std::uint8_t> aby, std::size_t off, std::size_t end) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (; off < end; off += 16) {
    qm::Appendf(out, "%08x  ", off);
    const std::size_t n = std::min<std::size_t>(16, aby.size() - off);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < n) {
        out += kHex[aby[off + i] >> 4];
        out += kHex[aby[off + i] & 15];
        out += ' ';
      } else {
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |";
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t c = aby[off + i];
      out += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
    }
    out += "|\n";
  }
}

std::string dumpCutMark(std::size_t nLeft) {
  return qm::Sprintf("(the call ended: the last %v bytes are not dumped)\n", nLeft);
}

// A line and the hex dump under it, together. With a stop, nothing is
// written once it has ended; the dump is made and written a piece at a
// time, so that a large one stops at the stop's end (a line then says how
// much was not dumped) and is never held whole.
void WriteLineAndDump(const std::string& sLine, std::span<const std::uint8_t> aby,
                      const qm::Context* pStop = nullptr) {
  if (pStop == nullptr) {
    const std::string sDump = hexDump(aby);
    std::lock_guard<std::mutex> lock(logWriteMutex());
    WriteAllLocked(sLine);
    WriteAllLocked(sDump);
    return;
  }
  if (pStop->Done()) return;
  std::lock_guard<std::mutex> lock(logWriteMutex());
  WriteAllLocked(sLine);
  std::string sPiece;
  for (std::size_t off = 0; off < aby.size(); off += kDumpPiece) {
    if (off != 0 && pStop->Done()) {
      WriteAllLocked(dumpCutMark(aby.size() - off));
      return;
    }
    sPiece.clear();
    appendDumpLines(sPiece, aby, off, std::min(aby.size(), off + kDumpPiece));
    WriteAllLocked(sPiece);
  }
}

std::string_view BaseName(const char* path) {
  std::string_view p = path ? path : "";
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::int64_t NowMicros() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

std::string routineName() {
  const std::string header = qm::CurrentTaskHeader().substr(0, 64);
  const std::size_t blank = header.find(' ', 10);
  if (blank == std::string::npos) return header.substr(0, 9);
  return header.substr(0, blank);
}

std::string formatLogTime(std::int64_t nUnixMicros) {
  std::int64_t secs = nUnixMicros / 1000000;
  std::int64_t micros = nUnixMicros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d.%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros / 1000));
  return stamp;
}

std::string formatLogLine(std::int64_t nUnixMicros, std::string_view sTaskLabel, std::string_view sProduct,
                          std::string_view sCategory, qm::SourceLocation where, std::string_view s) {
  const bool known = where.file != nullptr && *where.file != '\0';
  const std::string_view file = known ? BaseName(where.file) : std::string_view(".");
  const int line = known ? where.line : 0;
  return qm::Sprintf("%v [%v] %v-%v %v:%v %v\n", formatLogTime(nUnixMicros), sTaskLabel, sProduct, sCategory, file,
                     line, s);
}

void logMsg(std::string_view sProduct, std::string_view sCategory, std::string_view s, qm::SourceLocation where) {
  WriteAll(formatLogLine(NowMicros(), routineName(), sProduct, sCategory, where, s));
}

std::string hexDump(std::span<const std::uint8_t> aby) { return hexDump(aby, nullptr); }

std::string hexDump(std::span<const std::uint8_t> aby, const qm::Context* pStop) {
  std::string out;
  out.reserve((aby.size() / 16 + 1) * 79);
  for (std::size_t off = 0; off < aby.size(); off += kDumpPiece) {
    if (pStop != nullptr && off != 0 && pStop->Done()) {
      out += dumpCutMark(aby.size() - off);
      break;
    }
    appendDumpLines(out, aby, off, std::min(aby.size(), off + kDumpPiece));
  }
  return out;
}

void logMsgWithDump(std::string_view sProduct, std::string_view sCategory, std::string_view s,
                    std::span<const std::uint8_t> aby, qm::SourceLocation where) {
  WriteLineAndDump(formatLogLine(NowMicros(), routineName(), sProduct, sCategory, where, s), aby);
}

// Nothing is written once pStop has ended; the dump is made and written
// 1 MiB of aby at a time (never held whole) and stops at pStop's end, with
// hexDump's line saying how many bytes it left out.
void logMsgWithDump(std::string_view sProduct, std::string_view sCategory, std::string_view s,
                    std::span<const std::uint8_t> aby, const qm::Context* pStop, qm::SourceLocation where) {
  WriteLineAndDump(formatLogLine(NowMicros(), routineName(), sProduct, sCategory, where, s), aby, pStop);
}

void debugLogHexDump(std::string_view s, std::span<const std::uint8_t> aby, qm::SourceLocation where) {
  logMsgWithDump(LOG_TAG_DRIVER, "DEBUG", s, aby, where);
}

void dumpLogHexDump(std::string_view s, std::span<const std::uint8_t> aby, qm::SourceLocation where) {
  logMsgWithDump(LOG_TAG_DRIVER, "DUMP", s, aby, where);
}

std::string secretForLog(std::string_view sName, std::string_view sValue) {
  return qm::Sprintf("%v len=%v", sName, sValue.size());
}

void TraceScope::Enter(std::string sText) {
  if (!m_bOn) return;
  m_bEntered = true;
  logMsg(m_sProduct, "TRACE", "> enter " + sText, m_caller);
  m_sEnter = std::move(sText);
}

TraceScope::~TraceScope() {
  if (!m_bOn || !m_bEntered) return;
  logMsg(m_sProduct, "TRACE", "< leave " + (m_sLeave.empty() ? m_sEnter : m_sLeave), m_here);
}

}  // namespace quelmarksql
