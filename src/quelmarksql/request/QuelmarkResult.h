// The outcome of an execution through the database-interface layer.
#pragma once

#include <memory>
#include <vector>

#include "platform/Context.h"
#include "platform/Result.h"
#include "platform/dbi/Driver.h"
#include "quelmarksql/values/HostValue.h"

namespace quelmarksql {

class QuelmarkRows;
class quelmarkStatement;
class RequestExtrasObject;

class quelmarkResult : public qm::dbi::ExecResult {
 public:
  std::shared_ptr<QuelmarkRows> m_rows;

  qm::Result<std::int64_t> LastInsertId() override;  // 0 and error 361
  qm::Result<std::int64_t> RowsAffected() override;  // the activity count
  std::string String() const;
};

// Runs the request without a result set expected and closes its rows
// (unless the request failed, or is send-only).
qm::Result<std::shared_ptr<quelmarkResult>> newQuelmarkResult(const std::shared_ptr<quelmarkStatement>& stmt,
                                                              const qm::ContextPtr& ctx,
                                                              std::vector<NamedValue> aBindValues,
                                                              const RequestExtrasObject* pExtras = nullptr);

}  // namespace quelmarksql
