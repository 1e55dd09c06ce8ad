/*
 * Reads a descriptor through one fixed buffer, refilled only when every buffered byte is consumed.
 * End of file and a read failure are both sticky: fill then leaves the buffer empty without
 * reading again.
 */
#include "quelmarksql/files/BufferedFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelmarksql {

void DataFileReader::fill() {
  m_nPos = m_nEnd = 0;
  if (m_bEOF || m_err) return;
  for (;;) {
    const ssize_t n = ::read(m_fd, m_aby.get(), m_nSize);
    if (n > 0) {
      m_nEnd = static_cast<std::size_t>(n);
      return;
    }
    if (n == 0) {
      m_bEOF = true;
      return;
    }
    if (errno == EINTR) continue;
    m_err = qm::Error::New(std::string("read: ") + std::strerror(errno));
    return;
  }
}

DataFileReader::LineEnd DataFileReader::readLine(std::string& sLine, bool bAppend) {
  if (!bAppend) sLine.clear();
  for (;;) {
    const std::span<const std::uint8_t> b = peek();
    // At the end of the file sLine may still hold a last line without its line feed.
    if (b.empty()) return LineEnd{m_err.IsNil(), m_err};
    const void* lf = std::memchr(b.data(), '\n', b.size());
    // With "ab\ncd" buffered, n is 3.
    const std::size_t n = lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - b.data()) + 1 : b.size();
    sLine.append(reinterpret_cast<const char*>(b.data()), n);
    consume(n);
    if (lf) return {};
  }
}

}  // namespace quelmarksql
