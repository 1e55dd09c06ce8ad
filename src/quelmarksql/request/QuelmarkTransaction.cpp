#include "quelmarksql/request/QuelmarkTransaction.h"

#include "platform/Format.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"

namespace quelmarksql {

std::shared_ptr<quelmarkTransaction> newQuelmarkTransaction(std::shared_ptr<QuelmarkConnection> con) {
  return std::make_shared<quelmarkTransaction>(std::move(con));
}

std::string quelmarkTransaction::String() const {
  return qm::Sprintf("%v tx=%p", m_con ? m_con->String() : std::string("<nil>"),
                     static_cast<const void*>(this));
}

qm::Error quelmarkTransaction::Commit() {
  if (hasLog(m_con.get(), LOG_TRACE)) {
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("> enter Tx.Commit %v", String()));
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave Tx.Commit %v", String()));
  }
  return {};
}

qm::Error quelmarkTransaction::Rollback() {
  if (hasLog(m_con.get(), LOG_TRACE)) {
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("> enter Tx.Rollback %v", String()));
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave Tx.Rollback %v", String()));
  }
  return {};
}

qm::Result<std::shared_ptr<qm::dbi::Transaction>> beginQuelmarkTransaction(
    const std::shared_ptr<QuelmarkConnection>& con, const qm::ContextPtr& ctx, const qm::dbi::TxOptions& opts) {
  QuelmarkConnection* c = con.get();
  if (!con->m_socket) return makeBadConnectionError(c, {}, E_570);
  if (opts.readOnly) return makeDriverError(c, {}, E_371);
  if (con->m_bInTransaction) return makeDriverError(c, {}, E_370);
  const int nLevel = static_cast<int>(opts.isolation);
  if (nLevel < 0 || nLevel > 7) return makeDriverError(c, {}, Rep1(E_364, nLevel));
  const char* sCommand = nullptr;
  switch (nLevel) {
    case 2: return makeDriverError(c, {}, E_369);
    case 3: return makeDriverError(c, {}, E_368);
    case 4: return makeDriverError(c, {}, E_367);
    case 5: return makeDriverError(c, {}, E_366);
    case 7: return makeDriverError(c, {}, E_365);
    case 1: sCommand = "set session characteristics as transaction isolation level ru"; break;
    default: sCommand = "set session characteristics as transaction isolation level sr"; break;
  }
  qm::Error err = executeSessionCommand(*con, ctx, sCommand);
  if (err) return err;
  return std::shared_ptr<qm::dbi::Transaction>(newQuelmarkTransaction(con));
}

}  // namespace quelmarksql
