/*
 * Wraps one request's rows object as an execution result: the request is run and its rows closed
 * up front, and the accessors then read what the rows object still holds.
 */
#include "quelmarksql/request/QuelmarkResult.h"

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/request/QuelmarkRequest.h"

namespace quelmarksql {

qm::Result<std::shared_ptr<quelmarkResult>> newQuelmarkResult(const std::shared_ptr<quelmarkStatement>& stmt,
                                                              const qm::ContextPtr& ctx,
                                                              std::vector<NamedValue> aBindValues,
                                                              const RequestExtrasObject* pExtras) {
  auto res = std::make_shared<quelmarkResult>();
  auto r = newQuelmarkRows(stmt, ctx, std::move(aBindValues), false, pExtras);
  if (r.has_value()) res->m_rows = *r;
  // A Result can carry rows and an error together, so the error is tested apart from the value;
  // returning it alone drops res and its hold on the rows.
  if (!r.ok()) return r.error();
  // Only the message has gone out, with no answer read yet, so the rows stay open.
  if (res->m_rows->m_bSendOnly) return res;
  qm::Error err = res->m_rows->Close();
  // The request itself succeeded, so its result goes back beside the close error.
  if (err) return qm::Result<std::shared_ptr<quelmarkResult>>(res, err);
  return res;
}

qm::Result<std::int64_t> quelmarkResult::LastInsertId() {
  return qm::Result<std::int64_t>(0, makeDriverError(m_rows ? m_rows->m_con : nullptr, {}, E_361));
}

qm::Result<std::int64_t> quelmarkResult::RowsAffected() {
  // Without rows the count is 0.
  return static_cast<std::int64_t>(m_rows ? m_rows->m_uActivityCount : 0);
}

std::string quelmarkResult::String() const {
  return qm::Sprintf("%v res=%p", m_rows ? m_rows->String() : std::string("<nil>"),
                     static_cast<const void*>(this));
}

}  // namespace quelmarksql
