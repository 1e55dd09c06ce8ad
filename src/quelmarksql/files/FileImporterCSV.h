// The CSV reader (file type 1): a delimited text file whose first record is
// a header, read into records of VARCHAR values bound by position.
//
// Format as read: records end at a line feed (carriage returns right before
// it belong to the line end); lines made only of line ends are skipped; a
// field is quoted when it starts with the quote, may then hold separators,
// line ends and doubled quotes, and is present even when empty; an empty
// unquoted field is a null; no spaces are trimmed and no character set is
// converted. The separator and the quote are single characters of any
// Unicode value (UTF-8 in the file).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quelmarksql/files/BufferedFile.h"
#include "quelmarksql/files/FileImporterBase.h"

namespace quelmarksql {

class fileImporterCSV final : public fileImporterBase {
 public:
  // sSep and sQuote are each one UTF-8 character.
  fileImporterCSV(OpenDataFile& file, const ParameterDataTypes& mapParmDataTypes, std::string sSep,
                  std::string sQuote);

  std::string String() const override;

 protected:
  RecordStep processRecord(std::vector<QuelmarkValue>& aRecord) override;
  bool atRecordLimit(std::size_t) const override {
    return m_nRecordNumber % MAX_SEGMENT_RECORDS == MAX_SEGMENT_RECORDS - 1;
  }
  bool hasHeader() const override { return true; }
  qm::Error endOfFileError(std::size_t nSegmentRecords, bool bRecordsSkipped) override;

 private:
  static constexpr std::size_t kReadBufferSize = 4096;

  DataFileReader::LineEnd readLine(bool bAppend);
  std::size_t lengthOfNewLine() const;
  bool isEndOfLine(std::size_t nPos) const;
  bool startsWith(std::size_t nPos, const std::string& s) const {
    if (nPos > m_abyLine.size() || m_abyLine.size() - nPos < s.size()) return false;
    if (s.size() == 1) return m_abyLine[nPos] == s[0];
    return std::memcmp(m_abyLine.data() + nPos, s.data(), s.size()) == 0;
  }
  // The first s in sText from nPos (a one-byte s, the usual separator and
  // quote, is sought as a byte).
  static std::size_t findText(std::string_view sText, const std::string& s, std::size_t nPos = 0) {
    return s.size() == 1 ? sText.find(s[0], nPos) : sText.find(s, nPos);
  }
  RecordStep parseError(const std::string& sErrMsg) const;
  void addValue(std::vector<QuelmarkValue>& aRecord, std::string_view sField, bool bPresent);

  std::string m_sSep;      // the separator's UTF-8 bytes
  std::string m_sQuote;    // the quote's UTF-8 bytes
  char32_t m_rFieldSeparator = 0;
  char32_t m_rFieldQuote = 0;
  std::int64_t m_nLineNumber = 0;
  std::int64_t m_nColumnNumber = -1;
  DataFileReader m_reader;
  std::string m_abyLine;   // the record's line(s), line ends included
  std::string m_sPieces;   // a quoted field joined from its pieces
  std::size_t m_nBufferIndex = 0;
  QuelmarkValue m_null;    // the null of every empty unquoted field
};

}  // namespace quelmarksql
