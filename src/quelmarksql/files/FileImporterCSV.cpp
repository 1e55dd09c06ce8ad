#include "quelmarksql/files/FileImporterCSV.h"

#include <algorithm>

#include "platform/Format.h"
#include "platform/Utf8.h"

namespace quelmarksql {

namespace {

// The first character of a text and its UTF-8 bytes (U+FFFD for an empty or
// undecodable start, which never equals a character of the file).
struct FirstChar {
  char32_t cp = 0xFFFD;
  std::string sBytes;
};

FirstChar firstChar(std::string_view s) {
  FirstChar c;
  const std::size_t n = qm::Utf8SequenceLength(s, 0);
  if (n == 0) return c;
  const auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (n) {
    case 1: c.cp = b(0); break;
    case 2: c.cp = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu); break;
    case 3: c.cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu); break;
    default: c.cp = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu); break;
  }
  c.sBytes.assign(s.substr(0, n));
  return c;
}

}  // namespace

qm::Result<std::shared_ptr<fileImporter>> newFileImporterCSV(OpenDataFile& file, const ParameterDataTypes& mapParmDataTypes,
                                                             const std::string& sFieldSeparator,
                                                             const std::string& sFieldQuote) {
  const FirstChar sep = firstChar(sFieldSeparator);
  const FirstChar quote = firstChar(sFieldQuote);
  if (sep.sBytes.empty()) return qm::Error::New(qm::Sprintf("newFileImporter: invalid field separator %q", sFieldSeparator));
  if (quote.sBytes.empty()) return qm::Error::New(qm::Sprintf("newFileImporter: invalid field quote %q", sFieldQuote));
  if (sep.cp == quote.cp || sep.cp == '\r' || sep.cp == '\n' || quote.cp == '\r' || quote.cp == '\n')
    return qm::Error::New(qm::Sprintf("newFileImporter: field separator %q and quote %q cannot be used together",
                                      sep.sBytes, quote.sBytes));
  return std::shared_ptr<fileImporter>(
      std::make_shared<fileImporterCSV>(file, mapParmDataTypes, sep.sBytes, quote.sBytes));
}

fileImporterCSV::fileImporterCSV(OpenDataFile& file, const ParameterDataTypes& mapParmDataTypes, std::string sSep,
                                 std::string sQuote)
    : fileImporterBase(file, FILE_TYPE_CSV, mapParmDataTypes),
      m_sSep(std::move(sSep)),
      m_sQuote(std::move(sQuote)),
      m_rFieldSeparator(firstChar(m_sSep).cp),
      m_rFieldQuote(firstChar(m_sQuote).cp),
      m_reader(m_file, kReadBufferSize),
      m_null(newQuelmarkBoundNull(T_VARCHAR, 0, 0, 0, 0)) {
  m_nRecordNumber = -1;
}

std::string fileImporterCSV::String() const {
  return qm::Sprintf("fileImporterCSV: %v m_rFieldSeparator=%v m_rFieldQuote=%v m_nSegmentNumber=%v "
                     "m_nRecordNumber=%v m_errChain=%v",
                     baseString(), static_cast<std::uint32_t>(m_rFieldSeparator),
                     static_cast<std::uint32_t>(m_rFieldQuote), m_nSegmentNumber, m_nRecordNumber, errChainText());
}

qm::Error fileImporterCSV::endOfFileError(std::size_t nSegmentRecords, bool bRecordsSkipped) {
  if (m_nSegmentNumber == 1 && nSegmentRecords == 0 && !bRecordsSkipped)
    return qm::Error::New(qm::Sprintf("the file %v contains no records", m_sFileName));
  return {};
}

DataFileReader::LineEnd fileImporterCSV::readLine(bool bAppend) {
  const std::size_t nBefore = bAppend ? m_abyLine.size() : 0;
  DataFileReader::LineEnd e = m_reader.readLine(m_abyLine, bAppend);
  // A read that met the end of the file at once read no line.
  if (m_abyLine.size() > nBefore) ++m_nLineNumber;
  m_nColumnNumber = -1;
  return e;
}

std::size_t fileImporterCSV::lengthOfNewLine() const {
  const std::size_t n = m_abyLine.size();
  if (n == 0 || m_abyLine[n - 1] != '\n') return 0;
  std::size_t i = n - 1;
  while (i > 0 && m_abyLine[i - 1] == '\r') --i;
  return n - i;
}

bool fileImporterCSV::isEndOfLine(std::size_t nPos) const {
  while (nPos < m_abyLine.size() && m_abyLine[nPos] == '\r') ++nPos;
  // Carriage returns at the very end of the file end the line as well.
  return nPos == m_abyLine.size() || m_abyLine[nPos] == '\n';
}

RecordStep fileImporterCSV::parseError(const std::string& sErrMsg) const {
  RecordStep st;
  st.err = qm::Error::New(qm::Sprintf("parse error in record %v; line %v: %v", m_nRecordNumber, m_nLineNumber, sErrMsg));
  // A header that does not parse leaves no way to tell data from header:
  // it ends the reading instead of being skipped.
  st.bParseError = m_nRecordNumber != 0;
  return st;
}

void fileImporterCSV::addValue(std::vector<QuelmarkValue>& aRecord, std::string_view sField, bool bPresent) {
  if (!bPresent) {
    aRecord.push_back(m_null);
    return;
  }
  // Made in place: the same value as newQuelmarkValueOfBytes makes, without
  // a temporary to move.
  QuelmarkValue& v = aRecord.emplace_back();
  v.m_bPresent = true;
  v.m_uCookedDataType = T_VARCHAR;
  v.m_abyValue.assign(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sField.data()), sField.size()));
  m_nRecordByteCount += countedTextBytes(sField.size());
}

RecordStep fileImporterCSV::processRecord(std::vector<QuelmarkValue>& aRecord) {
  m_nRecordByteCount = 0;
  bool bEndOfFile = false;
  for (;;) {
    DataFileReader::LineEnd e = readLine(false);
    if (e.err) return RecordStep{false, false, false, e.err};
    const std::size_t nNewLine = lengthOfNewLine();
    if (e.bEndOfFile) {
      // A last line without a line feed is a record when it holds more than
      // carriage returns.
      if (m_abyLine.find_first_not_of('\r') == std::string::npos) return RecordStep{false, true, false, {}};
      bEndOfFile = true;
      break;
    }
    if (m_abyLine.size() != nNewLine) break;
  }

  m_nBufferIndex = 0;
  ++m_nRecordNumber;
  bool bFieldPending = false;  // a separator was passed: another field follows
  while (m_nBufferIndex < m_abyLine.size()) {
    bFieldPending = false;
    if (startsWith(m_nBufferIndex, m_sQuote)) {
      // A quoted field: pieces up to each quote, a doubled quote kept once.
      std::size_t nStart = m_nBufferIndex + m_sQuote.size();
      std::size_t nSearch = nStart;
      m_sPieces.clear();
      bool bJoined = false;
      bool bRecordEnds = false;
      for (;;) {
        std::size_t q = findText(m_abyLine, m_sQuote, nSearch);
        while (q == std::string::npos) {
          if (bEndOfFile) return parseError(qm::Sprintf("extraneous quote (%v) in field", m_sQuote));
          // What was searched holds no quote: the search goes on in the
          // appended line only (from where a quote could still begin), so a
          // field of many lines is searched once, not once per line.
          const std::size_t nSearched = m_abyLine.size();
          const std::size_t nResume =
              std::max(nSearch, nSearched >= m_sQuote.size() ? nSearched - m_sQuote.size() + 1 : std::size_t{0});
          DataFileReader::LineEnd e = readLine(true);
          if (e.err) return RecordStep{false, false, false, e.err};
          bEndOfFile = e.bEndOfFile;
          q = findText(m_abyLine, m_sQuote, nResume);
        }
        const std::size_t nAfter = q + m_sQuote.size();
        if (startsWith(nAfter, m_sQuote)) {
          m_sPieces.append(m_abyLine, nStart, nAfter - nStart);
          bJoined = true;
          nStart = nSearch = nAfter + m_sQuote.size();
          continue;
        }
        if (startsWith(nAfter, m_sSep)) {
          m_nBufferIndex = nAfter + m_sSep.size();
          bFieldPending = true;
        } else if (isEndOfLine(nAfter)) {
          m_nBufferIndex = m_abyLine.size();
          bRecordEnds = true;
        } else {
          return parseError(qm::Sprintf("extraneous quote (%v) in field", m_sQuote));
        }
        if (bJoined) {
          m_sPieces.append(m_abyLine, nStart, q - nStart);
          addValue(aRecord, m_sPieces, true);
        } else {
          addValue(aRecord, std::string_view(m_abyLine).substr(nStart, q - nStart), true);
        }
        break;
      }
      if (bRecordEnds) break;
      continue;
    }
    // An unquoted field, up to the separator or the line end.
    const std::size_t nSep = findText(m_abyLine, m_sSep, m_nBufferIndex);
    std::string_view sField;
    bool bLast = false;
    if (nSep != std::string::npos) {
      sField = std::string_view(m_abyLine).substr(m_nBufferIndex, nSep - m_nBufferIndex);
      m_nBufferIndex = nSep + m_sSep.size();
      bFieldPending = true;
    } else {
      const std::size_t nEnd = m_abyLine.size() - lengthOfNewLine();
      sField = std::string_view(m_abyLine).substr(m_nBufferIndex, nEnd > m_nBufferIndex ? nEnd - m_nBufferIndex : 0);
      m_nBufferIndex = m_abyLine.size();
      bLast = true;
    }
    if (findText(sField, m_sQuote) != std::string_view::npos)
      return parseError(qm::Sprintf("bare quote (%v) in non-quoted-field", m_sQuote));
    addValue(aRecord, sField, !sField.empty());
    if (bLast) break;
  }
  // A separator as the very last byte of the file: the field after it is a
  // null, as it is when a line end follows the separator.
  if (bFieldPending) addValue(aRecord, {}, false);

  const auto nFields = static_cast<std::int64_t>(aRecord.size());
  if (m_nFieldsPerRecord == 0) {
    m_nFieldsPerRecord = nFields;
  } else if (m_nFieldsPerRecord != nFields) {
    m_nColumnNumber = 0;
    return parseError(qm::Sprintf("wrong number of fields in record, expected value is %v actual value is %v",
                                  m_nFieldsPerRecord, nFields));
  }
  return RecordStep{true, bEndOfFile, false, {}};
}

}  // namespace quelmarksql
