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

qm::Result<std::shared_ptr<fileExporter>> createFileExporter(const QuelmarkConnection* con, const std::string& sPath,
                                                             const std::vector<std::string>& asColumnNames,
                                                             const std::string& sFieldSeparator,
                                                             const std::string& sFieldQuote);
// The file of result set n: the path itself for n <= 0; else "_n" goes before
// the last "." of the final path component, or at the end when it has none.
std::string getExportFilePathName(const std::string& sPath, std::int64_t n);

}  // namespace quelmarksql
