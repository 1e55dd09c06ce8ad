// Bulk export into CSV files: the export of a request that also names a CSV
// path writes the result set of each SELECT statement to a file of its own
// (the path, then path_1, path_2, ...) instead of returning rows. Each
// export session writes the block it receives through the manager's writer,
// found under the request text in the application session's manager map.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quelmarksql/bulk/RushdrainManagerBase.h"

namespace quelmarksql {

// VARBYTE, BYTE and LONG VARBYTE: exportable, but not into a CSV file.
bool isRushdrainByteType(std::uint16_t uCookedType);

class rushdrainManagerCSV : public rushdrainManagerBase {
 public:
  explicit rushdrainManagerCSV(const std::shared_ptr<QuelmarkRows>& appRows);

  std::string String() const override;

  // The separator and the quote of the files (error 550 when they are the same).
  qm::Error initFieldDelimiters();
  qm::Error isQuelmarkTypeSupported(const QuelmarkRows& prepared, bool& bWarned) override;

  // Opens the sessions, begins the export and writes every statement's file.
  qm::Error executeSelect(std::vector<NamedValue>& aBindValues, const qm::ContextPtr& ctx) override;
  // Statement after statement until the control rows have no more.
  qm::Error writeExportedData(const qm::ContextPtr& ctx);
  // One cycle of receives, each block written to the current file.
  qm::Error receiveResults(const qm::ContextPtr& ctx) override;
  qm::Error nextExportResultSet(const qm::ContextPtr& ctx) override;
  qm::Error closeRushdrain(const qm::ContextPtr& ctx) override;

  qm::Result<std::shared_ptr<QuelmarkRows>> receiveBlock(std::size_t i, const qm::ContextPtr& ctx) override;

 private:
  // One statement's file; end of data when the control rows have no more.
  qm::Error writeStatement(const qm::ContextPtr& ctx);
  bool statementDone() const;
};

}  // namespace quelmarksql
