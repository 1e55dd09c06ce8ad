/*
 * Reads input that holds one JSON object per line. The opening step skips leading white space,
 * across as many buffer fills as that takes, and turns down a file without content or one that
 * starts with an array. After that each step fetches the next line with content and passes its
 * text to the base class, which makes the record. Blank lines give no record and no record number.
 */
#include "quelmarksql/files/FileImporterJSON.h"

#include "platform/Format.h"
#include "quelmarksql/errors/Messages.h"

namespace quelmarksql {

namespace {

bool isBlankLine(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

}  // namespace

qm::Result<std::shared_ptr<fileImporter>> newFileImporterJSONL(OpenDataFile& file, const ParameterDataTypes& mapParmDataTypes,
                                                               const std::vector<std::string>& aParamNames) {
  auto r = std::make_shared<fileImporterJSONL>(file, mapParmDataTypes, aParamNames);
  if (qm::Error err = r->open()) return err;
  return std::shared_ptr<fileImporter>(std::move(r));
}

fileImporterJSONL::fileImporterJSONL(OpenDataFile& file, const ParameterDataTypes& mapParmDataTypes,
                                     std::vector<std::string> aParamNames)
    : fileImporterJSONBase(file, FILE_TYPE_JSONL, mapParmDataTypes, std::move(aParamNames)) {}

qm::Error fileImporterJSONL::open() {
  for (;;) {
    const std::span<const std::uint8_t> b = m_reader.peek();
    if (b.empty()) {
      if (m_reader.err()) return qm::Error::New(Rep2(M_017, m_sFileName, m_reader.err().Text()).Message());
      return qm::Error::New(Rep1(M_013, m_sFileName).Message());
    }
    std::size_t i = 0;
    while (i < b.size() && qm::json::IsSpace(b[i])) ++i;
    if (i < b.size()) {
      // Only the white space is taken; the line itself stays to be read.
      m_reader.consume(i);
      if (b[i] == '[') return qm::Error::New(Rep1(M_018, m_sFileName).Message());
      return {};
    }
    m_reader.consume(b.size());
  }
}

qm::Result<bool> fileImporterJSONL::readNextLine() {
  for (;;) {
    DataFileReader::LineEnd e = m_reader.readLine(m_sLine, false);
    if (e.err) return qm::Error::New(Rep2(M_017, m_sFileName, e.err.Text()).Message());
    // The last line may lack a newline, so a line end is removed only where one was read; a
    // carriage return goes only together with its newline.
    if (!m_sLine.empty() && m_sLine.back() == '\n') {
      m_sLine.pop_back();
      if (!m_sLine.empty() && m_sLine.back() == '\r') m_sLine.pop_back();
    }
    // Content is tested before the end flag, so a last line without a newline is still returned
    // and the end is left for a later call.
    if (!isBlankLine(m_sLine)) return true;
    if (e.bEndOfFile) return false;
  }
}

RecordStep fileImporterJSONL::processRecord(std::vector<QuelmarkValue>& aRecord) {
  m_nRecordByteCount = 0;
  auto r = readNextLine();
  if (!r.ok()) return RecordStep{false, false, false, r.error()};
  if (!*r) return RecordStep{false, true, false, {}};
  // Counted once a line with content is in hand, so error texts number records, not lines.
  ++m_nRecordNumber;
  return recordFromText(m_sLine, aRecord);
}

}  // namespace quelmarksql
