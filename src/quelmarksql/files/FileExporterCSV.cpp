/*
 * Turns rows of host values into CSV text, gathered in a memory buffer and written to the
 * descriptor in large pieces. exportRecord passes each value through putValue, which picks the
 * text form, and put, which buffers it. The first failure stays in m_err, stops all later output
 * and is answered by every later exportRecord and by close.
 */
#include "quelmarksql/files/FileExporterCSV.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>

#include "platform/Format.h"

namespace quelmarksql {

std::string formatExportFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

fileExporterCSV::fileExporterCSV(std::string sPath, int fd, std::string sSep, std::string sQuote)
    : fileExporterBase(std::move(sPath), fd),
      m_sFieldSeparator(std::move(sSep)),
      m_sFieldQuote(std::move(sQuote)),
      m_nQuoteLen(static_cast<std::int32_t>(m_sFieldQuote.size())) {
  m_writer.reserve(kBufferSize);
}

fileExporterCSV::~fileExporterCSV() {
  // The buffer must be flushed here, because the base destructor only closes the descriptor and
  // the buffered tail would be lost.
  if (m_file >= 0) close();
}

void fileExporterCSV::writeAll(const char* p, std::size_t n) {
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (n > 0 && m_err.IsNil()) {
    const ssize_t w = ::write(m_file, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      m_err = qm::Error::New(qm::Sprintf("write %v: %v", m_sExportFilePath, std::string(std::strerror(errno))));
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void fileExporterCSV::flush() {
  if (!m_writer.empty() && m_file >= 0) writeAll(m_writer.data(), m_writer.size());
  m_writer.clear();
}

void fileExporterCSV::put(std::string_view s) {
  if (m_err) return;
  // With 10000 bytes buffered, a 300-byte piece would pass 10240, so the buffer is flushed first
  // and the piece then starts it anew. A piece of 10240 bytes or more goes straight to the file,
  // after the flush so that order is kept.
  if (m_writer.size() + s.size() > kBufferSize) {
    flush();
    if (s.size() >= kBufferSize) {
      writeAll(s.data(), s.size());
      return;
    }
  }
  m_writer.append(s);
}

void fileExporterCSV::putField(std::string_view s) {
  // The quote pair tells an empty text from a null, which leaves the field bare.
  if (s.empty()) {
    put(m_sFieldQuote);
    put(m_sFieldQuote);
    return;
  }
  if (s.find(m_sFieldQuote) == std::string_view::npos && s.find(m_sFieldSeparator) == std::string_view::npos &&
      s.find_first_of("\r\n") == std::string_view::npos) {
    put(s);
    return;
  }
  put(m_sFieldQuote);
  for (std::size_t i = 0;;) {
    const std::size_t q = s.find(m_sFieldQuote, i);
    if (q == std::string_view::npos) {
      put(s.substr(i));
      break;
    }
    // Copies up to and including the quote, then adds a second one. For a"b the first pass puts a"
    // and ", the second puts b, giving "a""b" with the outer quotes.
    put(s.substr(i, q + m_sFieldQuote.size() - i));
    put(m_sFieldQuote);
    i = q + m_sFieldQuote.size();
  }
  put(m_sFieldQuote);
}

void fileExporterCSV::putValue(const HostValue& v) {
  std::visit(
      [this](auto&& x) {
        using T = std::decay_t<decltype(x)>;
        char num[32];
        auto putInt = [this, &num](auto n) {
          const auto r = std::to_chars(num, num + sizeof num, n);
          put(std::string_view(num, static_cast<std::size_t>(r.ptr - num)));
        };
        auto putBytes = [this](const ByteSeq& b) {
          std::string s = "[";
          for (std::uint8_t c : byteSpan(b)) {
            // A size above 1 means a byte follows the bracket already: bytes 1 and 255 become [1
            // 255].
            if (s.size() > 1) s += ' ';
            s += std::to_string(c);
          }
          s += ']';
          put(s);
        };
        if constexpr (std::is_same_v<T, HostNull>) {
        } else if constexpr (std::is_same_v<T, std::string>) {
          putField(x);
        } else if constexpr (std::is_same_v<T, double>) {
          put(formatExportFloat(x));
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          putInt(x);
        } else if constexpr (std::is_same_v<T, ByteSeq>) {
          putBytes(x);
        } else if constexpr (std::is_same_v<T, HostRawBytes>) {
          putBytes(x.bytes);
        } else if constexpr (std::is_same_v<T, HostNullString>) {
          if (x.valid) putField(x.s);
        } else if constexpr (std::is_same_v<T, HostNullInt64>) {
          if (x.valid) putInt(x.n);
        } else if constexpr (std::is_same_v<T, HostNullFloat64>) {
          if (x.valid) put(formatExportFloat(x.d));
        } else if constexpr (std::is_same_v<T, QuelmarkValue>) {
          if (x.Valid()) putField(x.String());
        } else {
          // An unsupported type is kept like a write failure, unless an earlier failure is already
          // held.
          if (m_err.IsNil())
            m_err = qm::Error::New(qm::Sprintf("write %v: a %v value has no CSV form", m_sExportFilePath,
                                               HostValue(x).TypeName()));
        }
      },
      v.v());
}

qm::Error fileExporterCSV::exportRecord(std::span<const HostValue> aRecord, std::int64_t, bool) {
  // With a failure held, the calls below write nothing and the held failure is returned instead of
  // this one.
  if (m_file < 0 && m_err.IsNil())
    return qm::Error::New(qm::Sprintf("write %v: the file is closed", m_sExportFilePath));
  for (std::size_t i = 0; i < aRecord.size(); ++i) {
    if (i > 0) put(m_sFieldSeparator);
    putValue(aRecord[i]);
  }
  put("\n");
  // Records are buffered, so a failure can surface on a later record or only at close.
  return m_err;
}

qm::Error fileExporterCSV::close() {
  if (m_file >= 0) flush();
  // Runs even after a failed flush, so that the descriptor is released; the earlier failure is
  // still the one answered.
  qm::Error errClose = closeFile();
  return m_err ? m_err : errClose;
}

}  // namespace quelmarksql
