// The request layer's face of bulk loads: the interface through which a
// request drives a bulk-load manager, and the maker of managers, which the
// bulk folder installs at start-up (the request layer sits below it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "quelmarksql/files/FileExporterBase.h"
#include "quelmarksql/files/FileImporterBase.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/values/HostValue.h"

namespace quelmarksql {

class QuelmarkRows;

// A bulk load kept for one request text of one application session.
class rushfillManager : public bulkManagerEntry {
 public:
  // An execution under auto-commit has already ended this load.
  virtual bool alreadyAutoCommitted() const = 0;
  virtual qm::Error closeRushfill() = 0;
  virtual qm::Error endRushfill(const qm::ContextPtr& ctx) = 0;
  // The last endRushfill committed the load: END LOADING answered success
  // (what failed after it only added warnings). Its table, quoted.
  virtual bool committedAtLastEnd() const = 0;
  // The last endRushfill sent END LOADING and its answer did not come (593):
  // the rows may be in the table.
  virtual bool endUnknownAtLastEnd() const = 0;
  virtual std::string tableName() const = 0;
  // One execution of the INSERT as part of the load. `rows` is the
  // application's request of this execution (its settings, its activity
  // count, its declared parameter types).
  virtual qm::Error executeInsert(QuelmarkRows& rows, std::vector<NamedValue>& aBindValues,
                                  const qm::ContextPtr& ctx) = 0;
  // BEGIN LOADING was sent and the load is not yet ended.
  virtual bool rushfilling() const = 0;
  virtual QuelmarkConnection* getAppCon() const = 0;
  virtual std::vector<bindMetadata> getBindMetadata() const = 0;
  virtual QuelmarkConnection* getControlSession() const = 0;
  virtual std::vector<std::string> getWarnings() const = 0;
  virtual std::vector<std::string> getWarningsAtTypeCast() const = 0;
  virtual bool hadWarningsAtNew() const = 0;
  virtual bool isBatchInsert() const = 0;
  virtual bool isConnected() const = 0;
  virtual qm::Error rollbackRushfill(const qm::ContextPtr& ctx) = 0;
  // An execution ran under auto-commit: the end-of-request step leaves the load alone.
  virtual bool saveErrorsAndWarnings() const = 0;
  // Gives a data-file manager its reader; a manager of bound values ignores it.
  virtual void setFileImporter(std::shared_ptr<fileImporter> importer) = 0;
  virtual void setWarnings(std::vector<std::string> asWarnings) = 0;
  virtual void setWarningsAtNew(bool b) = 0;
  // A data-file manager takes only readers of the column types it was made
  // for, and no bound values; a manager of bound values takes no reader.
  virtual bool acceptsFileImporter(const fileImporter& importer) const = 0;
  virtual bool takesBoundValues() const = 0;
  // The last execution declined the request before taking any of its values
  // (try mode; the target table holds rows): it runs as an ordinary INSERT
  // with its own values, or reads its file from the start.
  virtual bool declinedExecution() const = 0;
  // A failed execution, or a failed end (endRushfill), discarded the load
  // after earlier executions had reported rows of it, and the transaction
  // it waited in goes on: the
  // commit that ends that transaction says so once (takeDiscardNotice); a
  // rollback of it forgets it. The manager is kept until then.
  virtual bool holdsDiscardNotice() const = 0;
  // The notice of that discard (595, with the rows the executions had
  // reported), once: none after, and none when the manager holds none. The
  // transaction it belongs to ends: its commit tells the notice, its
  // rollback drops it.
  virtual qm::Error takeDiscardNotice() = 0;
  // The database rolled back the transaction the load waited in (a failure
  // of another request of the application, or its Abort): the load is
  // rolled back with it. When its executions had reported rows, the answer
  // says they were discarded (595); the transaction ends there, so no later
  // commit says it again. A release that failed says that the rows may be
  // in (the note M_021).
  virtual qm::Error rollbackWithTransaction(const qm::ContextPtr& ctx) = 0;
  // The rows the executions of the waiting load reported to the
  // application (none once auto-commit committed each).
  virtual std::uint64_t reportedRows() const = 0;
};

// Makes and checks a manager for the request (with warnings in try mode).
// Whether or not it fails it returns the manager it made, if any.
using RushfillManagerMaker = std::function<qm::Result<std::shared_ptr<rushfillManager>>(
    QuelmarkRows& rows, const qm::ContextPtr& ctx, std::vector<NamedValue>& aBindValues)>;
RushfillManagerMaker setRushfillManagerMaker(RushfillManagerMaker maker);
// No maker installed: an error that says bulk loads are not available.
qm::Result<std::shared_ptr<rushfillManager>> newRushfillManager(QuelmarkRows& rows, const qm::ContextPtr& ctx,
                                                                std::vector<NamedValue>& aBindValues);

// A bulk export kept for one request text of one application session: a
// control session that runs the SELECT and export sessions that fetch its
// result in numbered blocks. The row cursor of the control rows draws the
// rows from the export sessions through this face.
class rushdrainManager : public bulkManagerEntry {
 public:
  virtual qm::Error closeRushdrain(const qm::ContextPtr& ctx) = 0;
  // The control rows show the prepared metadata of the statement exported.
  virtual void copyColMDToControlRows() = 0;
  // Runs the export up to the first delivered block (a CSV export: to the
  // end of the last file).
  virtual qm::Error executeSelect(std::vector<NamedValue>& aBindValues, const qm::ContextPtr& ctx) = 0;
  virtual QuelmarkConnection* getAppCon() const = 0;
  virtual std::shared_ptr<QuelmarkRows> getAppRows() const = 0;
  virtual std::uint64_t getBlkCount() const = 0;
  virtual std::uint64_t getBlkNumberReceive() const = 0;
  virtual std::shared_ptr<QuelmarkRows> getControlRows() const = 0;
  virtual QuelmarkConnection* getControlSession() const = 0;
  // The rows of the export session at the round-robin index while they hold
  // an unread block; none otherwise.
  virtual std::shared_ptr<QuelmarkRows> getRushdrainRows() const = 0;
  virtual std::int32_t getRushdrainRowsIndex() const = 0;
  virtual std::shared_ptr<fileExporter> getFileExporter() const = 0;
  virtual std::int32_t getFileExporterType() const = 0;
  // Advances the round robin to the next session that holds an unread block.
  virtual std::shared_ptr<QuelmarkRows> getNextRushdrainRows() = 0;
  virtual std::uint32_t getStatementNumber() const = 0;
  virtual std::vector<std::string> getWarnings() const = 0;
  virtual bool hadWarningsAtNew() const = 0;
  virtual void initBindMetadata() = 0;
  virtual void initStatementBlock() = 0;
  virtual bool isConnected() const = 0;
  // The block at the round-robin index has been read to its end.
  virtual void markRushdrainRowsRead() = 0;
  virtual qm::Error nextExportResultSet(const qm::ContextPtr& ctx) = 0;
  virtual qm::Error receiveResults(const qm::ContextPtr& ctx) = 0;
  virtual qm::Error requestResults(const qm::ContextPtr& ctx) = 0;
  virtual void setFileExportPath(std::string sPath) = 0;
  virtual void setWarnings(std::vector<std::string> asWarnings) = 0;
  virtual void setWarningsAtNew(bool b) = 0;
};

// Makes and checks an export manager for the request (with warnings in try
// mode). Whether or not it fails it returns the manager it made, if any.
using RushdrainManagerMaker =
    std::function<qm::Result<std::shared_ptr<rushdrainManager>>(QuelmarkRows& rows, const qm::ContextPtr& ctx)>;
RushdrainManagerMaker setRushdrainManagerMaker(RushdrainManagerMaker maker);
// No maker installed: an error that says bulk exports are not available.
qm::Result<std::shared_ptr<rushdrainManager>> newRushdrainManager(QuelmarkRows& rows, const qm::ContextPtr& ctx);
std::shared_ptr<rushdrainManager> findRushdrainManager(const QuelmarkConnection& con, const std::string& sKey);

// The bulk-load manager kept under the request text (trimmed), if any.
std::shared_ptr<rushfillManager> findRushfillManager(const QuelmarkConnection& con, const std::string& sKey);

}  // namespace quelmarksql
