/*
 * Writes log lines and hex dumps straight to the standard output descriptor, without buffering in
 * the process. A line is composed completely first, with local time, task label and source
 * location, and then handed to the writer. The two dump functions log a heading line and then
 * write the dump as separate output.
 */
#include "quelmarksql/Log.h"

#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "platform/Format.h"
#include "platform/Task.h"

namespace quelmarksql {
namespace {

// write may take only part of the data, so the loop goes on with the remainder. On an error the
// rest is dropped and the caller is not told.
void WriteAll(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string BaseName(const char* path) {
  std::string_view p = path ? path : "";
  const std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

std::string routineName() {
  const std::string header = qm::CurrentTaskHeader().substr(0, 64);
  // Searching from index 10 passes over a blank at index 9, so "abcdefghi 17 xyz" gives "abcdefghi
  // 17". With no later blank the first nine characters are used.
  const std::size_t blank = header.find(' ', 10);
  if (blank == std::string::npos) return header.substr(0, 9);
  return header.substr(0, blank);
}

void logMsg(std::string_view sProduct, std::string_view sCategory, std::string_view s,
            qm::SourceLocation where) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d.%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  std::string file = where.file && *where.file ? BaseName(where.file) : ".";
  WriteAll(qm::Sprintf("%v [%v] %v-%v %v:%v %v\n", stamp, routineName(), sProduct, sCategory, file, where.line, s));
}

std::string hexDump(std::span<const std::uint8_t> aby) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t off = 0; off < aby.size(); off += 16) {
    qm::Appendf(out, "%08x  ", off);
    const std::size_t n = std::min<std::size_t>(16, aby.size() - off);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < n) {
        out += kHex[aby[off + i] >> 4];
        out += kHex[aby[off + i] & 15];
        out += ' ';
      } else {
        // Three blanks stand for each missing byte of a short last row, so the text column stays
        // aligned. With 17 bytes the second row pads 15 places.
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
  return out;
}

void debugLogHexDump(std::string_view s, std::span<const std::uint8_t> aby, qm::SourceLocation where) {
  logMsg("HWSQL", "DEBUG", s, where);
  WriteAll(hexDump(aby));
}

void dumpLogHexDump(std::string_view s, std::span<const std::uint8_t> aby, qm::SourceLocation where) {
  logMsg("HWSQL", "DUMP", s, where);
  WriteAll(hexDump(aby));
}

}  // namespace quelmarksql
