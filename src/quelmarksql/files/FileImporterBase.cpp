/*
 * Opens a data file, picks the reader for its type, and cuts the records that reader yields into
 * segments. getBatchSegment calls the reader's processRecord until a limit, the end of the file, a
 * fatal error or a stop. A record that does not fit stays in the object with its byte count and
 * opens the next segment, so calls depend on the state the previous one left.
 */
#include "quelmarksql/files/FileImporterBase.h"

#include <unistd.h>

#include "platform/Format.h"
#include "quelmarksql/base/FileOpen.h"
#include "quelmarksql/errors/ErrorUtil.h"

namespace quelmarksql {

std::string_view readFileEscFuncName(std::int32_t nFileType) {
  switch (nFileType) {
    case FILE_TYPE_CSV: return "QUELMARK_READ_CSV";
    case FILE_TYPE_PARQUET: return "QUELMARK_READ_PARQUET";
    case FILE_TYPE_JSON: return "QUELMARK_READ_JSON";
    case FILE_TYPE_JSONL: return "QUELMARK_READ_JSONL";
    default: return {};
  }
}

qm::Result<OpenDataFile> openDataFile(const std::string& sFileName) {
  // Only a regular file is read: a FIFO or a device would hold the request
  // at the open or at a read for ever (base/FileOpen.h).
  qm::Result<OpenedFile> opened = openRegularFile(sFileName);
  if (!opened) return opened.error();
  OpenDataFile f;
  f.sFileName = sFileName;
  f.fd = opened->fd;
  f.fileInfo = opened->st;
  return f;
}

qm::Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& sFileName, std::int32_t nFileType,
                                                          const std::string& sFieldSeparator,
                                                          const std::string& sFieldQuote,
                                                          const ParameterDataTypes& mapParmDataTypes,
                                                          const std::vector<std::string>& aParamNames) {
  // The range test relies on the four file types being consecutive, 1 to 4.
  if (nFileType < FILE_TYPE_CSV || nFileType > FILE_TYPE_JSONL)
    return qm::Error::New(qm::Sprintf("newFileImporter: unsupported file type %v", nFileType));
  auto f = openDataFile(sFileName);
  if (!f.ok()) return f.error();
  qm::Result<std::shared_ptr<fileImporter>> r = qm::Error::New("newFileImporter: no reader");
  switch (nFileType) {
    case FILE_TYPE_CSV: r = newFileImporterCSV(*f, mapParmDataTypes, sFieldSeparator, sFieldQuote); break;
    case FILE_TYPE_PARQUET: r = newFileImporterParquet(*f, false, mapParmDataTypes); break;
    case FILE_TYPE_JSON: r = newFileImporterJSON(*f, mapParmDataTypes, aParamNames); break;
    case FILE_TYPE_JSONL: r = newFileImporterJSONL(*f, mapParmDataTypes, aParamNames); break;
    default: break;
  }
  // A reader that took the descriptor set fd to -1, so this closes it only when no reader did;
  // closing it otherwise would pull the file from under the reader.
  if (f->fd >= 0) ::close(f->fd);
  return r;
}

fileImporterBase::fileImporterBase(OpenDataFile& file, std::int32_t nFileType,
                                   const ParameterDataTypes& mapParmDataTypes)
    : m_sFileName(file.sFileName),
      m_file(file.fd),
      m_fileInfo(file.fileInfo),
      m_nFileType(nFileType),
      m_mapParameterDataTypes(mapParmDataTypes) {
  // Ownership moves here: the caller's close is skipped and the destructor or close() does it.
  file.fd = -1;
}

fileImporterBase::~fileImporterBase() {
  if (m_file >= 0) ::close(m_file);
}

void fileImporterBase::releaseBlocks() {
  // Blocks of the segment still out are freed when it is; none come back.
  if (m_blockPool) m_blockPool->release();
  m_blockPool.reset();
}

qm::Error fileImporterBase::close() {
  // Blocks are released even when the file is already closed and an error is answered.
  releaseBlocks();
  if (m_file < 0) return qm::Error::New(qm::Sprintf("close %v: %v", m_sFileName, std::string(std::strerror(EINVAL))));
  const int fd = m_file;
  m_file = -1;
  if (::close(fd) != 0) return qm::Error::New(qm::Sprintf("close %v: %v", m_sFileName, std::string(std::strerror(errno))));
  return {};
}

FileColumnDataType fileImporterBase::getColumnDataType(std::int64_t) const { return FileColumnDataType{}; }

std::string fileImporterBase::baseString() const {
  return qm::Sprintf("{%v %v %v}", m_sFileName, static_cast<std::int64_t>(m_fileInfo.st_size), m_bRushfilling);
}

FileSegment fileImporterBase::getBatchSegment(std::uint32_t nMaxSize, bool bRushfilling) {
  ++m_nSegmentNumber;
  m_bRushfilling = bRushfilling;
  FileSegment seg;
  // Sizes are summed in 64 bits: a total can pass 4 GiB only by far
  // passing nMaxSize, and must then hold the record over, not wrap.
  std::uint64_t uTotal = 0;
  auto addRecord = [this, &seg](std::vector<QuelmarkValue>& aRecord) {
    if (!seg.aaBatchRecords) {
      // Enough blocks for a segment of the most records, and the held-over record.
      if (!m_blockPool)
        m_blockPool = std::make_shared<NamedBatchBlockPool>(
            static_cast<std::size_t>(MAX_SEGMENT_RECORDS) / NamedBatchRows::rowsPerBlock(aRecord.size()) + 2);
      seg.aaBatchRecords = std::make_shared<NamedBatchRows>(aRecord.size(), m_blockPool);
    }
    seg.aaBatchRecords->addRow(aRecord);
    // Emptied after copying into the rows, so the vector can be filled again for another record.
    aRecord.clear();
  };
  auto takeChain = [this, &seg]() {
    if (!m_errChain.Empty()) {
      seg.err = m_errChain.Take();
      seg.bParseError = true;
    }
  };

  // The held-over record is added without a limit check, so even one larger than nMaxSize gets
  // through. Its byte count is still in m_nRecordByteCount, as no record has been read since.
  if (m_bHaveLastRecord) {
    uTotal = m_nRecordByteCount;
    ++m_nRecordNumber;
    m_bHaveLastRecord = false;
    addRecord(m_aoLastRecord);
  }
  for (;;) {
    m_aRecord.clear();
    RecordStep st = processRecord(m_aRecord);
    if (st.err) {
      // A failure that is not tied to one record, or any failure with bRushfilling, ends the
      // segment at once. Errors chained from earlier records are dropped in favour of this one.
      if (!st.bParseError || bRushfilling) {
        seg.nLastRecordProcessed = 0;
        seg.bParseError = st.bParseError;
        seg.err = st.err;
        m_errChain.Clear();
        releaseBlocks();
        return seg;
      }
      m_errChain.Add(st.err);
      // The stop context is looked at only after a failing record; good records end a segment
      // through the limits below.
      if (m_ctxStop && m_ctxStop->Done()) {
        seg.nLastRecordProcessed = m_nRecordNumber;
        takeChain();
        return seg;
      }
      continue;
    }
    if (st.bRecord) {
      if (hasHeader() && !m_bHeaderTaken) {
        // The header: it sets the field count and counts toward the first
        // segment's bytes, but is no data record.
        m_bHeaderTaken = true;
        uTotal += m_nRecordByteCount;
      } else {
        // With nMaxSize 1000 and uTotal 900, a 200-byte record is held over. nMaxSize 0 means no
        // byte limit, and an empty segment takes its first record whatever its size, or reading
        // could not advance.
        const bool bOverBytes = nMaxSize != 0 && seg.size() > 0 && nMaxSize < uTotal + m_nRecordByteCount;
        if (bOverBytes || atRecordLimit(seg.size())) {
          m_aoLastRecord.swap(m_aRecord);
          m_bHaveLastRecord = true;
          // If record 501 is held over, this segment reports 500 as its last; the next call counts
          // it back to 501.
          --m_nRecordNumber;
          seg.nLastRecordProcessed = m_nRecordNumber;
          takeChain();
          return seg;
        }
        uTotal += m_nRecordByteCount;
        addRecord(m_aRecord);
      }
    }
    // Tested after the record is stored, since one step can deliver the last record and the end
    // together.
    if (st.bEndOfFile) {
      seg.nLastRecordProcessed = m_nRecordNumber;
      // An error from the reader's end step takes the place of the skipped-record errors and is
      // marked as no parse error, which tells the caller not to use the segment's records.
      qm::Error err = endOfFileError(seg.size(), !m_errChain.Empty());
      if (err) {
        seg.err = err;
        seg.bParseError = false;
      } else {
        takeChain();
      }
      releaseBlocks();
      return seg;
    }
  }
}

}  // namespace quelmarksql
