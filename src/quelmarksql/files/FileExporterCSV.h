// The CSV writer (file type 1). Format as written: fields joined by the
// separator, each record ended by a line feed; a field is quoted exactly
// when it is an empty text or holds the quote, the separator, a carriage
// return or a line feed (quotes doubled inside); a null is an empty,
// unquoted field; floating-point numbers in their shortest exponent form
// (1.5e+00, 1e+02, NaN, +Inf, -Inf); integers in decimal; byte strings as
// their bytes in decimal between brackets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quelmarksql/files/FileExporterBase.h"

namespace quelmarksql {

class fileExporterCSV final : public fileExporterBase {
 public:
  // sSep and sQuote: the UTF-8 bytes of one character each, different.
  fileExporterCSV(std::string sPath, int fd, std::string sSep, std::string sQuote);
  ~fileExporterCSV() override;

  qm::Error close() override;
  qm::Error exportRecord(std::span<const HostValue> aRecord, std::int64_t nRow, bool bRushdraining) override;

  static constexpr std::size_t kBufferSize = 10240;

 private:
  void put(std::string_view s);
  void putField(std::string_view s);
  void putValue(const HostValue& v);
  void flush();
  void writeAll(const char* p, std::size_t n);

  std::string m_sFieldSeparator;  // the separator's UTF-8 bytes
  std::string m_sFieldQuote;      // the quote's UTF-8 bytes
  std::int32_t m_nQuoteLen = 1;
  std::int64_t m_nRecordNumber = -1;
  std::string m_writer;           // the buffer, at most kBufferSize bytes
  qm::Error m_err;                // the first write failure
};

// The shortest exponent form of a double that reads back to it.
std::string formatExportFloat(double d);

}  // namespace quelmarksql
