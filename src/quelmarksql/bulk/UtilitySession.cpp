#include "quelmarksql/bulk/UtilitySession.h"

#include <chrono>
#include <optional>

#include "quelmarksql/base/JSONString.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/Reconnect.h"
#include "quelmarksql/session/SessionLifecycle.h"

namespace quelmarksql {

qm::Error ownSessionError(const qm::Error& err) { return err.IsNil() ? err : qm::Error::New(err.Text()); }

void cutIfAnswerOwed(const std::shared_ptr<QuelmarkConnection>& con, const qm::Error& err) {
  if (err && con && con->m_socket && !isDatabaseError(err)) closeSocket(*con, true);
}

qm::Result<std::shared_ptr<QuelmarkConnection>> openUtilitySession(QuelmarkConnection& app,
                                                                   const std::map<std::string, std::string>& keys,
                                                                   const qm::ContextPtr& ctx) {
  std::string sJSON = "{";
  bool bFirst = true;
  for (const auto& [k, v] : keys) {
    if (!bFirst) sJSON += ",";
    bFirst = false;
    appendJSONString(sJSON, k, JSONStringStyle::Plain);
    sJSON += ":";
    appendJSONString(sJSON, v, JSONStringStyle::Plain);
  }
  sJSON += "}";
  auto p = ParseConParams(sJSON);
  if (!p.ok()) return p.error();
  // The close's own steps (the rollback of a load, which opens sessions to
  // release it) run within the close's bounds, which no later close ends.
  std::optional<CloseStoppableWork> work;
  if (!app.m_bClosing) work.emplace(app, ctx);
  const qm::ContextPtr& ctxWork = work ? work->ctx() : ctx;
  const std::chrono::seconds bound =
      p->M_uLogonTimeout != 0 ? std::chrono::seconds(p->M_uLogonTimeout) : promptAnswerBound(app);
  const qm::ScopedTimeout attempt(ctxWork, bound);
  auto c = newQuelmarkConnection(std::move(*p), attempt.ctx());
  if (c.ok()) {
    // A reconnect of the session, when its line is lost, waits for the
    // request as well: a close of the application's session ends it.
    if (work) stopReconnectingWith(app, *c);
    return *c;
  }
  if (c.has_value() && *c) (void)closeQuelmarkConnection(**c);
  const qm::Error errOpen = ownSessionError(c.error());
  if (work && work->stopped()) {
    const qm::Error errClosed =
        qm::Error::New("the connection was closed by another thread while a session of its bulk work logged on");
    return makeDriverError(&app, concatErrors(errClosed, "Caused by ", errOpen), E_503);
  }
  // The request's own end (a cancel, request_timeout) is told as such, once.
  return withInterruptionTold(app, ctx, errOpen);
}

}  // namespace quelmarksql
