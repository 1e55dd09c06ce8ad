/*
 * Opens the two ends of a request's data-file traffic. Imports go to a maker function installed at
 * run time and held in one process-wide pointer; exports get a CSV writer built here. Each record
 * becomes field texts that collect in a memory buffer and reach the descriptor when the buffer
 * fills or the writer closes. The writer owns its descriptor, so the last bytes are in the file
 * only after close, which the destructor also runs.
 */
#include "quelmarksql/request/FileTransfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/Format.h"

namespace quelmarksql {

namespace {

// Null until a maker is installed; atomic, so installing and opening may happen on different
// threads.
std::atomic<FileImporterMaker> g_importerMaker{nullptr};

std::string shortestFloat(double d) {
  // Shortest exponent form that reads back exactly.
  char buf[64];
  // Tries 1 to 17 significant digits and stops at the first text that parses back to the same
  // double: 1.5 fails as a one-digit text and ends as 1.5e+00. Seventeen digits are enough for
  // every finite double.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

class CsvExporter : public fileExporter {
 public:
  // Separator and quote are cut to their first byte, with comma and double quote standing in for
  // empty ones; putField relies on the quote being one byte long.
  CsvExporter(int fd, std::string sSep, std::string sQuote)
      : m_fd(fd), m_sSep(sSep.empty() ? "," : sSep.substr(0, 1)), m_sQuote(sQuote.empty() ? "\"" : sQuote.substr(0, 1)) {
    m_buf.reserve(kBufferSize);
  }
  ~CsvExporter() override { close(); }

  qm::Error exportRecord(const std::vector<HostValue>& aValues, std::int64_t, bool) override {
    for (std::size_t i = 0; i < aValues.size(); ++i) {
      if (i) put(m_sSep);
      putField(aValues[i]);
    }
    put("\n");
    return {};
  }

  // A second call does nothing, because m_fd is -1 after the first; this lets the destructor
  // follow an explicit close. A flush error takes precedence over one from closing the descriptor.
  qm::Error close() override {
    if (m_fd < 0) return {};
    qm::Error err = flush();
    if (::close(m_fd) != 0 && err.IsNil()) err = qm::Error::New(std::strerror(errno));
    m_fd = -1;
    return err;
  }

 private:
  static constexpr std::size_t kBufferSize = 10240;

  void put(std::string_view s) {
    m_buf.append(s);
    if (m_buf.size() >= kBufferSize) flush();
  }

  qm::Error flush() {
    std::size_t off = 0;
    // write may take only part of the buffer, so the loop goes on from off; an interrupted call is
    // repeated.
    while (off < m_buf.size() && m_fd >= 0) {
      const ssize_t n = ::write(m_fd, m_buf.data() + off, m_buf.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        m_buf.clear();
        return qm::Error::New(std::strerror(errno));
      }
      off += static_cast<std::size_t>(n);
    }
    m_buf.clear();
    return {};
  }

  void putField(const HostValue& v) {
    std::string s;
    bool bText = false;
    std::visit(
        [&](auto&& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, HostNull>) {
          } else if constexpr (std::is_same_v<T, std::string>) {
            s = x;
            bText = true;
          } else if constexpr (std::is_same_v<T, double>) {
            s = shortestFloat(x);
          } else if constexpr (std::is_integral_v<T>) {
            s = std::to_string(x);
          } else if constexpr (std::is_same_v<T, ByteSeq>) {
            s = qm::Sprintf("%v", x ? *x : std::vector<std::uint8_t>{});
          } else if constexpr (std::is_same_v<T, QuelmarkValue>) {
            if (x.Valid()) s = x.String();
          } else if constexpr (std::is_same_v<T, HostNullString>) {
            if (x.valid) {
              s = x.s;
              bText = true;
            }
          } else if constexpr (std::is_same_v<T, HostNullInt64>) {
            if (x.valid) s = std::to_string(x.n);
          } else if constexpr (std::is_same_v<T, HostNullFloat64>) {
            if (x.valid) s = shortestFloat(x.d);
          }
        },
        v.v());
    // An empty string goes out as two quotes, while a null leaves nothing between the separators,
    // so the two stay distinct.
    if (bText && s.empty()) {
      put(m_sQuote);
      put(m_sQuote);
      return;
    }
    // The test covers numbers too: with "." as separator, 1.5e+00 is quoted.
    const bool bQuote = s.find(m_sQuote) != std::string::npos || s.find(m_sSep) != std::string::npos ||
                        s.find_first_of("\r\n") != std::string::npos;
    if (!bQuote) {
      put(s);
      return;
    }
    std::string q = m_sQuote;
    for (char c : s) {
      // A quote inside the field is doubled, so a"b becomes "a""b".
      if (std::string_view(&c, 1) == m_sQuote) q += m_sQuote;
      q += c;
    }
    q += m_sQuote;
    put(q);
  }

  int m_fd;
  std::string m_sSep;
  std::string m_sQuote;
  std::string m_buf;
};

}  // namespace

void setFileImporterMaker(FileImporterMaker maker) { g_importerMaker.store(maker); }

qm::Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& sPath, std::int32_t nFileType,
                                                          const std::string& sFieldSeparator,
                                                          const std::string& sFieldQuote,
                                                          const ParameterDataTypes& mapParameterDataTypes,
                                                          const std::vector<std::string>& asColumnNames) {
  // Loaded once, so the pointer tested is the one called.
  if (FileImporterMaker m = g_importerMaker.load())
    return m(sPath, nFileType, sFieldSeparator, sFieldQuote, mapParameterDataTypes, asColumnNames);
  return qm::Error::New(qm::Sprintf("no reader for file type %v of %v is available", nFileType, sPath));
}

qm::Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& sPath, std::int32_t nFileType,
                                                          const std::string& sFieldSeparator,
                                                          const std::string& sFieldQuote) {
  const int fd = ::open(sPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return qm::Error::New(qm::Sprintf("open %v: %v", sPath, std::strerror(errno)));
  // The file has already been created or emptied here, and the caller receives a null pointer as a
  // success, to be checked before use.
  if (nFileType != FILE_TYPE_CSV) {
    ::close(fd);
    return std::shared_ptr<fileExporter>();
  }
  return std::shared_ptr<fileExporter>(std::make_shared<CsvExporter>(fd, sFieldSeparator, sFieldQuote));
}

}  // namespace quelmarksql
