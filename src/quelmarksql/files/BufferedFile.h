// Buffered reading of a data file's descriptor: bytes on demand, and lines
// through their line feed. The descriptor stays the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/Error.h"

namespace quelmarksql {

class DataFileReader {
 public:
  DataFileReader(int fd, std::size_t nBufferSize)
      : m_fd(fd), m_aby(new std::uint8_t[nBufferSize]), m_nSize(nBufferSize) {}

  // The buffered bytes, reading more when none are left; empty at the end of
  // the file or after a read failure (err() tells which).
  std::span<const std::uint8_t> peek() {
    if (m_nPos == m_nEnd) fill();
    return {m_aby.get() + m_nPos, m_nEnd - m_nPos};
  }
  // Drops n bytes of what peek returned.
  void consume(std::size_t n) { m_nPos += n; }
  const qm::Error& err() const { return m_err; }

  struct LineEnd {
    bool bEndOfFile = false;  // the file ended before a line feed
    qm::Error err;            // a read failure
  };
  // Reads through the next line feed (kept), or to the end of the file,
  // into sLine (replacing it, or appended with bAppend). A line longer
  // than the buffer is taken whole.
  LineEnd readLine(std::string& sLine, bool bAppend);

 private:
  void fill();

  int m_fd;
  std::unique_ptr<std::uint8_t[]> m_aby;  // not cleared: only what read() filled is looked at
  std::size_t m_nSize;
  std::size_t m_nPos = 0;
  std::size_t m_nEnd = 0;
  bool m_bEOF = false;
  qm::Error m_err;
};

}  // namespace quelmarksql
