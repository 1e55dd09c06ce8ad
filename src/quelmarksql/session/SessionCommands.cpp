/*
 * Runs the driver's own request texts on a session through two executors that can be installed at
 * run time. A command copies the current executor under a mutex and calls it; when none is
 * installed, the leading directives are stripped and the text goes out as one Start message whose
 * answer decides the returned error. The single-row query has no such fallback and fails without
 * an executor. Ping and the logon sequence number query are thin callers of these two paths.
 */
#include "quelmarksql/session/SessionCommands.h"

#include <mutex>

#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/session/Exchange.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/wire/StatusParcels.h"

namespace quelmarksql {

namespace {

std::mutex g_mutexExecutor;
// Never destroyed: read by requests that may still run while the host exits.
SessionCommandExecutor& g_executor = *new SessionCommandExecutor;
SessionQueryRowExecutor& g_queryRowExecutor = *new SessionQueryRowExecutor;

// Built-in session command: the text alone in a Start message.
qm::Error builtinSessionCommand(QuelmarkConnection& con, const qm::ContextPtr& ctx, const std::string& sText) {
  if (!con.m_socket) return makeBadConnectionError(&con, {}, E_570);
  std::uint8_t resp[2] = {0xFF, 0xFF};
  NetworkIO io;
  io.ctx = ctx;
  io.bAbortable = true;
  io.abyMsgToSend = makeMessage(
      con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START, NEW_CRYPTO_NONCE, NEW_REQUEST_NUMBER,
      std::vector<Bytes>{makeParcel(PCLREQUEST, {ByteView(reinterpret_cast<const std::uint8_t*>(sText.data()),
                                                          sText.size())}),
                         makeParcel(PCLRESP, {ByteView(resp)})});
  ExchangeResult r = sendAndReceive(con, io);
  // A failed exchange is returned as it is; the status parcels are read after a successful
  // exchange.
  if (!r.err.IsNil()) return r.err;
  return processMessageSuccessOrError(con, r.message, true);
}

std::string stripDirectives(const std::string& s) {
  // The built-in command sender has no escape processing: leading
  // directives are dropped.
  std::string t = s;
  // "{fn quelmark_bypass_tx_commands}--ping" becomes "--ping". A directive behind other text
  // stays, and one without a closing brace ends the loop.
  while (t.rfind("{fn ", 0) == 0) {
    auto e = t.find('}');
    if (e == std::string::npos) break;
    t = t.substr(e + 1);
  }
  return t;
}

}  // namespace

SessionCommandExecutor setSessionCommandExecutor(SessionCommandExecutor exec) {
  std::lock_guard<std::mutex> l(g_mutexExecutor);
  // The swap hands the previous executor back, so a caller can reinstall it later. Installing an
  // empty function brings the built-in sender back.
  std::swap(g_executor, exec);
  return exec;
}

qm::Error executeSessionCommand(QuelmarkConnection& con, const qm::ContextPtr& ctx, const std::string& sText) {
  SessionCommandExecutor exec;
  {
    std::lock_guard<std::mutex> l(g_mutexExecutor);
    // Copied so that the call runs outside the lock: a slow request holds up no other caller, and
    // an install meanwhile cannot destroy the function being run.
    exec = g_executor;
  }
  if (exec) return exec(con, ctx, sText);
  return builtinSessionCommand(con, ctx, stripDirectives(sText));
}

qm::Error pingQuelmarkConnection(QuelmarkConnection& con, const qm::ContextPtr& ctx) {
  if (!con.m_socket) return makeBadConnectionError(&con, {}, E_570);
  return executeSessionCommand(con, ctx, "{fn quelmark_bypass_tx_commands}--ping");
}

SessionQueryRowExecutor setSessionQueryRowExecutor(SessionQueryRowExecutor exec) {
  std::lock_guard<std::mutex> l(g_mutexExecutor);
  std::swap(g_queryRowExecutor, exec);
  return exec;
}

qm::Result<std::vector<qm::dbi::Value>> executeSessionQueryRow(QuelmarkConnection& con, const qm::ContextPtr& ctx,
                                                               const std::string& sText) {
  SessionQueryRowExecutor exec;
  {
    std::lock_guard<std::mutex> l(g_mutexExecutor);
    exec = g_queryRowExecutor;
  }
  if (!con.m_socket) return makeBadConnectionError(&con, {}, E_570);
  const std::string sQuery = "{fn quelmark_rpo(E)}{fn quelmark_fake_result_sets_off}{fn quelmark_values_off}" + sText;
  if (!exec) return qm::Error::New("no request layer is installed to run a query on the session");
  return exec(con, ctx, sQuery);
}

qm::Result<std::uint32_t> queryDatabaseLSN(QuelmarkConnection& con, const qm::ContextPtr& ctx) {
  // The expression swaps the bytes within each half of the four-byte value: 01 02 03 04 is read as
  // 02 01 04 03, which is 33620995.
  auto row = executeSessionQueryRow(
      con, ctx,
      "select cast(from_bytes('00'xb || substring(LogonSequenceNo from 2 for 1) || substring(LogonSequenceNo from 1 "
      "for 1) || substring(LogonSequenceNo from 4 for 1) || substring(LogonSequenceNo from 3 for 1), 'base10') as "
      "integer) as LSN from SYX.SessionInfoV where SessionNo = session");
  if (!row.ok()) return row.error();
  // A result without values counts as number 0, not as an error.
  if (row->empty()) return std::uint32_t{0};
  const qm::dbi::Value& v = (*row)[0];
  if (const auto* n = v.Get<std::int32_t>()) return static_cast<std::uint32_t>(*n);
  if (const auto* n = v.Get<std::int64_t>()) return static_cast<std::uint32_t>(*n);
  return qm::Error::New(qm::Sprintf("LSN column has the unexpected type %v", v.TypeName()));
}

}  // namespace quelmarksql
