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
};

// Makes and checks a manager for the request (with warnings in try mode).
// Whether or not it fails it returns the manager it made, if any.
using RushfillManagerMaker = std::function<qm::Result<std::shared_ptr<rushfillManager>>(
    QuelmarkRows& rows, const qm::ContextPtr& ctx, std::vector<NamedValue>& aBindValues)>;
RushfillManagerMaker setRushfillManagerMaker(RushfillManagerMaker maker);
// No maker installed: an error that says bulk loads are not available.
qm::Result<std::shared_ptr<rushfillManager>> newRushfillManager(QuelmarkRows& rows, const qm::ContextPtr& ctx,
                                                                std::vector<NamedValue>& aBindValues);

// The bulk-load manager kept under the request text (trimmed), if any.
std::shared_ptr<rushfillManager> findRushfillManager(const QuelmarkConnection& con, const std::string& sKey);

}  // namespace quelmarksql
