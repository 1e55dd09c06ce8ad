// The data-file road of a request: the readers of the read directives
// (CSV, Parquet, JSON, JSON lines), the destination column names of the JSON
// readers (learned by preparing the INSERT), and the import loop that sends
// the file segment by segment as batches of the INSERT.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/files/FileImporterBase.h"

namespace quelmarksql {

class QuelmarkRows;

// The readers a request opened; closes them (the last opened first) when
// it goes out of scope, whatever became of the request.
class OpenFileImporters {
 public:
  explicit OpenFileImporters(QuelmarkRows& rows) : m_rows(rows) {}
  ~OpenFileImporters();
  OpenFileImporters(const OpenFileImporters&) = delete;
  OpenFileImporters& operator=(const OpenFileImporters&) = delete;

  // Opens the reader of each read directive of the request, in the order
  // CSV, Parquet, JSON, JSON lines; each becomes the request's
  // m_fileImporter. A failure is the request's error (542, 316, 574, 575).
  qm::Error open(const qm::ContextPtr& ctx);

 private:
  QuelmarkRows& m_rows;
  std::vector<std::shared_ptr<fileImporter>> m_aOpened;
};

// The names of the INSERT's parameters, from a server prepare of the
// request's translated text.
qm::Result<std::vector<std::string>> prepareJSONInsert(QuelmarkRows& rows, const qm::ContextPtr& ctx);
// Opens a JSON (3) or JSON-lines (4) reader with those names into the
// request's m_fileImporter.
qm::Error prepareFileImporter(QuelmarkRows& rows, const qm::ContextPtr& ctx, const std::string& sPath,
                              std::int32_t nFileType, const std::string& sDirective);

// Reads the request's m_fileImporter to its end and executes each segment
// as one batch; returns the request's error (the failures of the segments
// gathered: 308 to 312, 541).
qm::Error runFileImport(QuelmarkRows& rows, const qm::ContextPtr& ctx);

}  // namespace quelmarksql
