/*
 * Opens and closes driver sessions and keeps a process-wide table from connection handle to
 * session. Opening decrypts the passwords, connects, logs on, files the handle and then sends the
 * start-up and DATABASE requests; a failure of those requests runs the full close. Closing a
 * logged-on session ends the bulk managers, removes the handle, sends the Logoff, ends the
 * security context and closes the socket, in that order. The table holds weak pointers under a
 * shared mutex, so it keeps no session alive. Both entry points turn an escaping exception into a
 * driver error.
 */
#include "quelmarksql/session/SessionLifecycle.h"

#include <atomic>
#include <chrono>
#include <tuple>
#include <map>
#include <shared_mutex>

#include "hwquelgss/Davudor.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/DecryptPass.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/ConnectThread.h"
#include "quelmarksql/session/LogonController.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/ConnectionQmgssLogger.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/wire/StatusParcels.h"

namespace quelmarksql {

namespace {

// Never destroyed: a call still running while the host exits reads them.
std::shared_mutex& g_mutexConnHandles = *new std::shared_mutex;
std::map<std::uint64_t, std::weak_ptr<QuelmarkConnection>>& g_mapConnHandles =
    *new std::map<std::uint64_t, std::weak_ptr<QuelmarkConnection>>;
std::atomic<std::uint64_t> g_uConnectionCount{0};

void lifecycleDebugLine(const QuelmarkConnection& con, const std::string& s) {
  if (hasLog(&con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

// Takes the session out of the handle table. Handle 0 means not filed, and it is set at the end,
// so a repeated call does nothing.
void unfile(QuelmarkConnection& con) {
  if (con.m_uConnHandle == 0) return;
  std::unique_lock<std::shared_mutex> lock(g_mutexConnHandles);
  auto it = g_mapConnHandles.find(con.m_uConnHandle);
  if (it != g_mapConnHandles.end()) {
    auto sp = it->second.lock();
    // The entry goes when its session is gone or is this one; an entry that belongs to another
    // live session stays.
    if (!sp || sp.get() == &con) g_mapConnHandles.erase(it);
  }
  con.m_uConnHandle = 0;
}

}  // namespace

// Returns null for an unknown handle and for one whose session has been destroyed. The returned
// pointer shares ownership, so the session stays alive while the caller uses it.
std::shared_ptr<QuelmarkConnection> QuelmarkConnectionFromHandle(std::uint64_t uLog, std::uint64_t uConnHandle) {
  if (uLog & LOG_TRACE)
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("> enter QuelmarkConnectionFromHandle uConnHandle=%v", uConnHandle));
  std::shared_ptr<QuelmarkConnection> con;
  {
    std::shared_lock<std::shared_mutex> lock(g_mutexConnHandles);
    auto it = g_mapConnHandles.find(uConnHandle);
    if (it != g_mapConnHandles.end()) con = it->second.lock();
  }
  if (uLog & LOG_TRACE)
    logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave QuelmarkConnectionFromHandle uConnHandle=%v", uConnHandle));
  return con;
}

qm::Error runFaultGuarded(const QuelmarkConnection* con, const Error1Factory& desc, const qm::Error& errSoFar,
                          const std::function<qm::Error()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    qm::Error f = makeDriverError(con, {}, Rep1(desc, formatStackTrace(e.what(), "")));
    return errSoFar.IsNil() ? f : concatErrors(errSoFar, "Followed by ", f);
  } catch (...) {
    qm::Error f = makeDriverError(con, {}, Rep1(desc, formatStackTrace("unknown fault", "")));
    return errSoFar.IsNil() ? f : concatErrors(errSoFar, "Followed by ", f);
  }
}

namespace {

// Seconds the close gives each bulk manager's end (a waiting load's
// rollback, the sessions' logoffs) when the session has no request timeout.
constexpr std::uint32_t kCloseBulkSeconds = 60;

// Expects to run inside runFaultGuarded. What is known of the failure is kept in errSoFar, so that
// an exception in a later step does not lose it.
qm::Error closeSteps(QuelmarkConnection& con, qm::Error& errSoFar) {
  if (!con.m_socket) {
    lifecycleDebugLine(con, qm::Sprintf("Conn.Close: Socket is already closed %v", con.String()));
    unfile(con);
    return {};
  }
  if (!con.m_bLoggedOn) {
    lifecycleDebugLine(con, qm::Sprintf("Conn.Close: Session is already logged off %v", con.String()));
    unfile(con);
    qm::Error e;
    closeSocket(con, false, &e);
    return e;
  }
  // Cleared before the work starts, so a second or nested close takes the branch above and sends
  // no second Logoff.
  con.m_bLoggedOn = false;
  con.m_bClosing = true;
  // Bulk work still kept for request texts: a load in progress is rolled
  // back, every manager's sessions are closed; each within the request
  // timeout, else kCloseBulkSeconds (the bound of a load's release).
  qm::Error errBulk;
  while (!con.m_mapRequestToManager.empty()) {
    auto it = con.m_mapRequestToManager.begin();
    // Key and manager are copied and the loop starts from begin() each time, so it does not depend
    // on an iterator or entry that the manager's close might remove.
    const std::string sKey = it->first;
    std::shared_ptr<bulkManagerEntry> mgr = it->second;
    lifecycleDebugLine(con, qm::Sprintf("found in con.m_mapRequestToManager key=%v", sKey));
    if (mgr) {
      // The bound holds for each manager, not for the loop: with no request timeout, three
      // managers may take 3 * 60 = 180 seconds.
      const std::uint32_t uSeconds =
          con.m_params.M_uRequestTimeout != 0 ? con.m_params.M_uRequestTimeout : kCloseBulkSeconds;
      auto [ctx, cancel] = qm::Context::WithTimeout(qm::Context::Background(), std::chrono::seconds(uSeconds));
      qm::Error e;
      try {
        e = mgr->closeForSessionClose(ctx);
      } catch (...) {
        if (cancel) cancel();
        // The entry is dropped before the exception travels on, so a later pass over the map does
        // not meet the same manager again.
        con.m_mapRequestToManager.erase(sKey);
        throw;
      }
      if (cancel) cancel();
      errBulk = concatErrors(errBulk, "Followed by ", e);
    }
    lifecycleDebugLine(con, qm::Sprintf("delete from con.m_mapRequestToManager key=%v", sKey));
    con.m_mapRequestToManager.erase(sKey);
  }
  con.m_bSuppressReconnect = true;  // a line lost during Logoff ends the session (301)
  // Unfiled before the Logoff wait, so a lookup by handle no longer finds a session that is going
  // away.
  unfile(con);
  NetworkIO io;
  io.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_LOGOFF, NEW_CRYPTO_NONCE, NEW_REQUEST_NUMBER,
                                std::vector<Bytes>{makeParcel(PCLLOGOFF, {})});
  // Closing never hangs on a database that does not answer the Logoff.
  ExchangeResult r =
      awaitPromptAnswer(con, io, "the Logoff", nullptr, [&](NetworkIO& ioLogoff) { return sendAndReceive(con, ioLogoff); });
  // A reference, not a copy: each assignment to err below also updates the caller's errSoFar.
  qm::Error& err = errSoFar;
  err = r.err.IsNil() ? processMessageSuccessOrError(con, r.message, true) : r.err;
  // Bulk failures happened first and so lead the chain, with the Logoff error behind them.
  err = concatErrors(errBulk, "Followed by ", err);
  if (con.m_pSecurity) {
    hwquelgss::QmgssStatus st = con.m_pSecurity->GssTerm();
    if (st.Major != 0) {
      lifecycleDebugLine(con, qm::Sprintf("Failure freeing GSS memory: %v", st.Err));
      // A failure to end the security context is reported when nothing failed before it; otherwise
      // it shows in the debug log alone.
      if (err.IsNil()) err = st.Err;
    } else {
      lifecycleDebugLine(con, "GssTerm SUCCESS");
    }
    con.m_pSecurity.reset();
  }
  closeSocket(con, false, &err);
  return err;
}

// Doubles embedded quotes so that the name stays one quoted identifier: a"b becomes "a""b".
std::string quoteDatabaseName(const std::string& s) {
  std::string t = "\"";
  for (char c : s) {
    if (c == '"') t += '"';
    t += c;
  }
  return t + "\"";
}

qm::Result<std::shared_ptr<QuelmarkConnection>> openSteps(const std::shared_ptr<QuelmarkConnection>& con,
                                                          const qm::ContextPtr& ctxOpen) {
  // A handle names one session: another live session's entry is never replaced.
  const std::uint64_t uHandle = con->m_params.M_uConnHandle;
  const auto inUse = [&] {
    return makeDriverError(con.get(), {}, Rep1(E_375, qm::Sprintf("connection_handle %v is already in use", uHandle)));
  };
  // An early check that spares a connect and logon for a handle already taken. It reserves
  // nothing, so the check is repeated under the lock when the session is filed.
  if (uHandle != 0 && QuelmarkConnectionFromHandle(0, uHandle)) return inUse();
  ConParams& p = con->m_params;
  // Encrypted password strings become clear passwords before anything is
  // sent: the password and the proxy passwords must be one such string
  // whole, the logon data may hold one among other text.
  for (auto [ps, bWhole] : {std::pair<std::string*, bool>{&p.M_sPassword, true},
                            {&p.M_sLogData, false},
                            {&p.M_sHTTPProxyPassword, true},
                            {&p.M_sHTTPSProxyPassword, true}}) {
    auto r = DecryptPass(con.get(), *ps, bWhole);
    // A failed decryption ends the open before a socket exists, so there is nothing to close.
    if (!r) return r.error();
    *ps = std::move(*r);
  }
  con->m_pLogger = std::make_unique<ConnectionQmgssLogger>(*con);
  // The security context gets a raw pointer to the logger, so the logger is created first and must
  // outlive it.
  con->m_pSecurity = hwquelgss::newDavudorSecurity(con->m_pLogger.get());
  if (hasLog(con.get(), LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG", "QuelGSS version 20 0 0 0");
    logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("con.m_params=%+v", con->m_params));
  }
  // One timeout spans connect, logon and the requests after it: with 30 seconds, a logon finished
  // after 25 leaves 5 for start-up and DATABASE.
  const qm::ScopedTimeout timeout(ctxOpen, std::chrono::seconds(p.M_uLogonTimeout));
  const qm::ContextPtr& ctx = timeout.ctx();

  qm::Error err = connectToHost(*con, ctx, std::nullopt);
  if (!err.IsNil()) return err;
  err = logonController(*con, nullptr, ctx, std::nullopt);
  if (!err.IsNil()) {
    // No session was established, so the socket is closed without a Logoff.
    closeSocket(*con, false);
    // A broken answer (an internal failure of the logon, a malformed parcel
    // of the configuration, assign or connect answer) is error 375.
    if (isLogonInternalError(err) || isMalformedParcelError(err))
      return makeDriverError(con.get(), {}, Rep1(E_375, err.Text()));
    return err;
  }
  if (uHandle != 0) {
    std::unique_lock<std::shared_mutex> lock(g_mutexConnHandles);
    auto& slot = g_mapConnHandles[uHandle];
    // Another open may have filed the same handle since the first check. A new or expired slot
    // locks to null and is taken over.
    if (slot.lock()) {
      // The lock is released first because the close waits on the network and would block every
      // lookup meanwhile. The session's own m_uConnHandle is still 0 here, so unfile leaves the
      // winner's entry in place.
      lock.unlock();
      closeQuelmarkConnection(*con);
      return inUse();
    }
    slot = con;
    con->m_uConnHandle = uHandle;
  }
  if (con->m_bLoggedOn) {
    qm::Error errReq;
    if (p.M_bRunStartup) errReq = executeSessionCommand(*con, ctx, "{fn quelmark_send_run_startup_parcel}");
    // A failed start-up request skips DATABASE, and its error is the one reported.
    if (errReq.IsNil() && !p.M_sDatabase.empty()) {
      std::string sText = "DATABASE " + quoteDatabaseName(p.M_sDatabase);
      const std::string& t = p.M_sTMode;
      // ANSI transactions stay open until they are ended, hence the COMMIT: database sales gives
      // DATABASE "sales" ; COMMIT. Mode DEFAULT follows the semantics the database reported in its
      // configuration.
      if (t == "ANSI" || (t == "DEFAULT" && con->m_config.M_sDefaultTransactionSemantics == "A")) sText += " ; COMMIT";
      errReq = executeSessionCommand(*con, ctx, sText);
    }
    if (!errReq.IsNil()) {
      // The server is told goodbye before the socket goes, so its session
      // is not left behind; the handle entry goes with it.
      closeQuelmarkConnection(*con);
      return qm::Result<std::shared_ptr<QuelmarkConnection>>(con, errReq);
    }
  }
  return con;
}

}  // namespace

qm::Error closeQuelmarkConnection(QuelmarkConnection& con, qm::SourceLocation where) {
  TraceScope trace(hasLog(&con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("Conn.Close %v", con.String()));
  qm::Error errSoFar;
  // errSoFar is shared by reference between the guard and closeSteps, so the guard sees what was
  // stored up to the exception.
  qm::Error err = runFaultGuarded(&con, E_373, errSoFar, [&] { return closeSteps(con, errSoFar); });
  if (trace) trace.Leave(qm::Sprintf("Conn.Close %v err=%v", con.String(), err));
  return err;
}

qm::Result<std::shared_ptr<QuelmarkConnection>> newQuelmarkConnection(ConParams params, const qm::ContextPtr& ctx,
                                                                       qm::SourceLocation where) {
  // The atomic increment gives concurrent opens different numbers. The id is its hexadecimal text,
  // so the 26th connection gets "1a".
  const std::uint64_t uId = ++g_uConnectionCount;
  auto con = std::make_shared<QuelmarkConnection>(std::move(params));
  con->m_sConnectionID = qm::Sprintf("%x", uId);
  TraceScope trace(hasLog(con.get(), LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("newQuelmarkConnection %v m_sConnectionID=%v", con->String(), con->m_sConnectionID));
  qm::Result<std::shared_ptr<QuelmarkConnection>> r = std::shared_ptr<QuelmarkConnection>();
  try {
    r = openSteps(con, ctx);
  } catch (const std::exception& e) {
    // After an exception the state of the exchange is unknown, so the socket is dropped without a
    // Logoff. Unfiling covers an exception thrown after the handle was filed.
    if (con->m_socket) closeSocket(*con, false);
    unfile(*con);
    r = makeDriverError(con.get(), {}, Rep1(E_375, formatStackTrace(e.what(), "")));
  } catch (...) {
    if (con->m_socket) closeSocket(*con, false);
    unfile(*con);
    r = makeDriverError(con.get(), {}, Rep1(E_375, formatStackTrace("unknown fault", "")));
  }
  if (trace) trace.Leave(qm::Sprintf("newQuelmarkConnection %v err=%v", con->String(), r.error()));
  return r;
}

}  // namespace quelmarksql
