// Readers of data files for requests that take their rows from a file: the
// reader interface the request layer (and a bulk load) drives, the base every
// reader embeds, the factory, and the batch-segment contract they all keep.
//
//   auto r = newFileImporter(sPath, FILE_TYPE_CSV, ",", "\"", mapDeclaredTypes, {});
//   if (!r.ok()) ... r.error() ...            // the file is closed again
//   for (;;) {
//     FileSegment seg = (*r)->getBatchSegment(uMaxMessageBody, false);
//     if (seg.err && !seg.bParseError) ...   // a read failure: stop
//     if (seg.size() == 0 && !seg.err) break; // the file is done
//     ... send seg.aaBatchRecords, report seg.err (skipped records) ...
//   }
//   (*r)->close();
//
// A segment holds at most 16383 records and, once it holds a data record, no
// more than nMaxSize bytes of values; a record that would pass a limit is held
// over and opens the next segment. Records are rows of typed values, one per
// destination column, all of one width.
//
// Readers report their failures as plain errors carrying only a text; the
// request layer wraps them in its numbered errors.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/values/HostValue.h"
#include "quelmarksql/values/ParamDataType.h"
#include "quelmarksql/values/QuelmarkValue.h"
#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {

// File types of the read directives.
inline constexpr std::int32_t FILE_TYPE_CSV = 1;
inline constexpr std::int32_t FILE_TYPE_PARQUET = 2;
inline constexpr std::int32_t FILE_TYPE_JSON = 3;
inline constexpr std::int32_t FILE_TYPE_JSONL = 4;

// Records per segment: one batch request, whose statement numbers fit.
inline constexpr std::int64_t MAX_SEGMENT_RECORDS = 16383;
// Longest text (and byte string) kept in a request; longer ones travel as
// deferred large objects and count 4 bytes in a segment.
inline constexpr std::uint64_t MAX_UTF8_VARCHAR_BYTE_LENGTH = 32000;
inline constexpr std::uint64_t MAX_VARBYTE_BYTE_LENGTH = 64000;
inline constexpr std::uint32_t DEFERRED_TOKEN_BYTES = 4;

// "QUELMARK_READ_CSV", "QUELMARK_READ_PARQUET", "QUELMARK_READ_JSON",
// "QUELMARK_READ_JSONL"; empty for another type.
std::string_view readFileEscFuncName(std::int32_t nFileType);

// One segment of a file.
struct FileSegment {
  std::shared_ptr<NamedBatchRows> aaBatchRecords;  // null when the segment holds no record
  std::int64_t nLastRecordProcessed = 0;           // number of the last record read
  bool bParseError = false;                        // err names records that were skipped
  qm::Error err;
  std::size_t size() const { return aaBatchRecords ? aaBatchRecords->size() : 0; }
};

// The SQL type a reader delivers for one column.
struct FileColumnDataType {
  std::int64_t nPrecision = 0;
  std::int64_t nScale = 0;
  std::uint16_t nBindType = T_VARCHAR;
  std::string sBindName = "VARCHAR";
  std::uint64_t nByteCount = 0;
  bool operator==(const FileColumnDataType&) const = default;
};

class fileImporter {
 public:
  virtual ~fileImporter() = default;
  // Closes the file (a reader whose file is not open answers an error).
  virtual qm::Error close() = 0;
  // The next segment. An error with bParseError false ends the reading: the
  // segment's records are not to be used. With bRushfilling the first bad
  // record ends the segment as well.
  virtual FileSegment getBatchSegment(std::uint32_t nMaxSize, bool bRushfilling) = 0;
  // A context whose end hands out the segment being read as it stands, at
  // the next record that fails: the records of a segment that fail do not
  // end it, so a file of a million failing records is otherwise read to its
  // end by one call, which a cancel or request_timeout would wait for.
  virtual void setStopContext(qm::ContextPtr ctx) = 0;
  // The type of column `col` (from 1).
  virtual FileColumnDataType getColumnDataType(std::int64_t col) const = 0;
  virtual std::string getFileName() const = 0;
  virtual std::int32_t getFileType() const = 0;
  // The destination column names (JSON readers; the others ignore them).
  virtual void setParamNames(std::vector<std::string> aParamNames) = 0;
  // The reader for a DEBUG line.
  virtual std::string String() const = 0;
};

// Opens sFileName read-only and makes the reader of nFileType: CSV with the
// first character of the separator and quote texts, JSON and JSON lines with
// the destination column names. On failure no reader is returned and the
// file is closed.
qm::Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& sFileName, std::int32_t nFileType,
                                                          const std::string& sFieldSeparator,
                                                          const std::string& sFieldQuote,
                                                          const ParameterDataTypes& mapParmDataTypes,
                                                          const std::vector<std::string>& aParamNames);

// The open data file of a reader.
struct OpenDataFile {
  std::string sFileName;
  int fd = -1;
  struct stat fileInfo {};
};
// Opens the file for reading (no reader). Directories are refused.
qm::Result<OpenDataFile> openDataFile(const std::string& sFileName);

// What one step of a reader produced.
struct RecordStep {
  bool bRecord = false;     // the record was filled
  bool bEndOfFile = false;  // the file ended (alone or after the record)
  bool bParseError = false; // err is the failure of this one record
  qm::Error err;            // a failure other than the end of the file
};

// The base of every reader: the file, its status, the declared types, and
// the batch-segment contract over the reader's own step (processRecord).
class fileImporterBase : public fileImporter {
 public:
  ~fileImporterBase() override;
  fileImporterBase(const fileImporterBase&) = delete;
  fileImporterBase& operator=(const fileImporterBase&) = delete;

  qm::Error close() override;
  FileSegment getBatchSegment(std::uint32_t nMaxSize, bool bRushfilling) override;
  void setStopContext(qm::ContextPtr ctx) override { m_ctxStop = std::move(ctx); }
  FileColumnDataType getColumnDataType(std::int64_t col) const override;
  std::string getFileName() const override { return m_sFileName; }
  std::int32_t getFileType() const override { return m_nFileType; }
  void setParamNames(std::vector<std::string>) override {}

  // "{path size rushfilling}"
  std::string baseString() const;

 protected:
  // Takes the file's descriptor (file.fd becomes -1).
  fileImporterBase(OpenDataFile& file, std::int32_t nFileType, const ParameterDataTypes& mapParmDataTypes);

  // The reader's step: fills aRecord (values in column order) or says why not.
  virtual RecordStep processRecord(std::vector<QuelmarkValue>& aRecord) = 0;
  // The record just read ends the segment (it is held over), given the data
  // records the segment holds already.
  virtual bool atRecordLimit(std::size_t nSegmentRecords) const = 0;
  // The reader's first record is a header: taken in segment 1, never handed out.
  virtual bool hasHeader() const { return false; }
  // The reader's step at the end of the file for a segment holding
  // nSegmentRecords data records (bRecordsSkipped: records of it were
  // skipped for errors); returns the segment's error, if any.
  virtual qm::Error endOfFileError(std::size_t nSegmentRecords, bool bRecordsSkipped) = 0;

  // The counted size of a present value of n bytes.
  std::uint32_t countedTextBytes(std::uint64_t n) const {
    if (!m_bRushfilling && n > MAX_UTF8_VARCHAR_BYTE_LENGTH) return DEFERRED_TOKEN_BYTES;
    return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
  }
  // Frees the blocks kept for the next segments (the reading is over).
  void releaseBlocks();
  std::string errChainText() const {
    return m_errChain.Empty() ? std::string("<nil>") : m_errChain.Join().Text();
  }

  // fileImporterBase fields
  std::string m_sFileName;
  int m_file = -1;
  struct stat m_fileInfo {};
  bool m_bRushfilling = false;
  std::int32_t m_nFileType = 0;
  ParameterDataTypes m_mapParameterDataTypes;

  // state of the batch-segment contract
  // Errors of the records skipped in the segment being gathered, joined by
  // "Followed by " when the segment is handed out (bounded text, with a
  // count of the errors left out).
  ErrorChain m_errChain{"Followed by "};
  std::int64_t m_nRecordNumber = 0;   // number of the record read last
  std::int64_t m_nSegmentNumber = 0;  // segments handed out so far
  std::int64_t m_nFieldsPerRecord = 0;
  std::uint32_t m_nRecordByteCount = 0;  // counted bytes of the record read last
  std::vector<QuelmarkValue> m_aoLastRecord;  // the held-over record
  bool m_bHaveLastRecord = false;
  bool m_bHeaderTaken = false;

 private:
  std::vector<QuelmarkValue> m_aRecord;  // the record being read (storage kept)
  qm::ContextPtr m_ctxStop;              // setStopContext
  // The blocks of the segments handed out come back here when the request
  // lets go of a segment, and fill the next one (made with the first record).
  std::shared_ptr<NamedBatchBlockPool> m_blockPool;
};

// The readers, made by newFileImporter over a file it has opened. A reader
// takes the descriptor once it exists and closes it when it is destroyed;
// newFileImporter closes a descriptor that no reader took.
qm::Result<std::shared_ptr<fileImporter>> newFileImporterCSV(OpenDataFile& file, const ParameterDataTypes& mapParmDataTypes,
                                                             const std::string& sFieldSeparator,
                                                             const std::string& sFieldQuote);
qm::Result<std::shared_ptr<fileImporter>> newFileImporterJSON(OpenDataFile& file, const ParameterDataTypes& mapParmDataTypes,
                                                              const std::vector<std::string>& aParamNames);
qm::Result<std::shared_ptr<fileImporter>> newFileImporterJSONL(OpenDataFile& file, const ParameterDataTypes& mapParmDataTypes,
                                                               const std::vector<std::string>& aParamNames);
qm::Result<std::shared_ptr<fileImporter>> newFileImporterParquet(OpenDataFile& file, bool bRushfilling,
                                                                 const ParameterDataTypes& mapParmDataTypes);

}  // namespace quelmarksql
