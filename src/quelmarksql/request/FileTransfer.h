// Data files of requests: the readers that import CSV, JSON, JSON-lines and
// Parquet files in segments of rows, and the CSV writer that exports result
// sets. The request layer only sees these interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/values/HostValue.h"
#include "quelmarksql/values/ParamDataType.h"

namespace quelmarksql {

// File types of the import and export directives.
inline constexpr std::int32_t FILE_TYPE_CSV = 1;
inline constexpr std::int32_t FILE_TYPE_PARQUET = 2;
inline constexpr std::int32_t FILE_TYPE_JSON = 3;
inline constexpr std::int32_t FILE_TYPE_JSONL = 4;

// One segment of an import file.
struct FileSegment {
  std::vector<std::vector<NamedValue>> aRecords;  // each a list of QuelmarkValues, same length
  std::int64_t nLastRecordProcessed = 0;          // number of the last record read
  bool bParseError = false;                       // err is a parse error of the segment
  qm::Error err;
};

class fileImporter {
 public:
  virtual ~fileImporter() = default;
  // The next segment: stops before uMaxSegmentSize bytes are passed and at
  // every 16383rd record; no records and no error: the file is exhausted.
  virtual FileSegment getBatchSegment(std::uint32_t uMaxSegmentSize, bool bBulkLoad) = 0;
  virtual qm::Error close() = 0;
  virtual std::string String() const = 0;
};

class fileExporter {
 public:
  virtual ~fileExporter() = default;
  // One record; an absent value (host null) is an empty field.
  virtual qm::Error exportRecord(const std::vector<HostValue>& aValues, std::int64_t nRecord, bool bBulkExport) = 0;
  virtual qm::Error close() = 0;
};

// Opens an import file. Readers come from the data-file layer; a build
// without it answers with an error naming the file.
qm::Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& sPath, std::int32_t nFileType,
                                                          const std::string& sFieldSeparator,
                                                          const std::string& sFieldQuote,
                                                          const ParameterDataTypes& mapParameterDataTypes,
                                                          const std::vector<std::string>& asColumnNames);
// The data-file layer installs its reader maker here.
using FileImporterMaker = qm::Result<std::shared_ptr<fileImporter>> (*)(const std::string&, std::int32_t,
                                                                          const std::string&, const std::string&,
                                                                          const ParameterDataTypes&,
                                                                          const std::vector<std::string>&);
void setFileImporterMaker(FileImporterMaker maker);

// Creates or truncates the file (mode 0666) and returns a CSV writer for
// type 1 (10240-byte buffer); no writer and no error for other types.
qm::Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& sPath, std::int32_t nFileType,
                                                          const std::string& sFieldSeparator,
                                                          const std::string& sFieldQuote);

}  // namespace quelmarksql
