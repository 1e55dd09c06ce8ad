// Export of result sets into CSV files (the export-path directive): the
// file of each result set and its writer with the column names as header.
// QuelmarkRows::exportResultSets writes them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"
#include "quelmarksql/files/FileExporterBase.h"

namespace quelmarksql {

class QuelmarkConnection;

// The writer's header line is written: a failure to write it is told as a
// failed write of the file (exportWriteError).
qm::Result<std::shared_ptr<fileExporter>> createFileExporter(const QuelmarkConnection* con, const std::string& sPath,
                                                             const std::vector<std::string>& asColumnNames,
                                                             const std::string& sFieldSeparator,
                                                             const std::string& sFieldQuote);
// A writer's failure to write or close the file (a full disk, the file-size
// limit): catalogue entry 597 naming the file, the system's text, escaped,
// as its cause. None for none.
qm::Error exportWriteError(const QuelmarkConnection* con, const std::string& sPath, const qm::Error& err);
// The file of result set n: the path itself for n <= 0; else "_n" goes before
// the last "." of the final path component, or at the end when it has none.
std::string getExportFilePathName(const std::string& sPath, std::int64_t n);

}  // namespace quelmarksql
