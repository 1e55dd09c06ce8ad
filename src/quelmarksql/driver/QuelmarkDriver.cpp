#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/driver/QuelmarkDriver.h"

#include <atomic>
#include <map>
#include <shared_mutex>

#include "hwquelgss/Davudor.h"
#include "platform/Startup.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/ConnectThread.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/session/LogonController.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/DecryptPass.h"
#include "quelmarksql/net/NetUtil.h"
#include "quelmarksql/session/NetworkIO.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/StatusParcels.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/request/QuelmarkTransaction.h"

namespace quelmarksql {

namespace {

std::shared_mutex g_mutexConnHandles;
std::map<std::uint64_t, std::weak_ptr<QuelmarkConnection>> g_mapConnHandles;
std::atomic<std::uint64_t> g_uConnectionCount{0};

std::mutex g_mutexExecutor;
SessionCommandExecutor g_executor;
SessionQueryRowExecutor g_queryRowExecutor;


void debugLine(const QuelmarkConnection& con, const std::string& s) {
  if (hasLog(&con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}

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
  if (!r.err.IsNil()) return r.err;
  return processMessageSuccessOrError(con, r.message, true);
}

std::string stripDirectives(const std::string& s) {
  // The built-in command sender has no escape processing: leading
  // directives are dropped.
  std::string t = s;
  while (t.rfind("{fn ", 0) == 0) {
    auto e = t.find('}');
    if (e == std::string::npos) break;
    t = t.substr(e + 1);
  }
  return t;
}

void unfile(QuelmarkConnection& con) {
  if (con.m_uConnHandle == 0) return;
  std::unique_lock<std::shared_mutex> lock(g_mutexConnHandles);
  auto it = g_mapConnHandles.find(con.m_uConnHandle);
  if (it != g_mapConnHandles.end()) {
    auto sp = it->second.lock();
    if (!sp || sp.get() == &con) g_mapConnHandles.erase(it);
  }
  con.m_uConnHandle = 0;
}

}  // namespace

SessionCommandExecutor setSessionCommandExecutor(SessionCommandExecutor exec) {
  std::lock_guard<std::mutex> l(g_mutexExecutor);
  std::swap(g_executor, exec);
  return exec;
}

qm::Error executeSessionCommand(QuelmarkConnection& con, const qm::ContextPtr& ctx, const std::string& sText) {
  SessionCommandExecutor exec;
  {
    std::lock_guard<std::mutex> l(g_mutexExecutor);
    exec = g_executor;
  }
  if (exec) return exec(con, ctx, sText);
  return builtinSessionCommand(con, ctx, stripDirectives(sText));
}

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

qm::Error closeSteps(QuelmarkConnection& con, qm::Error& errSoFar) {
  if (!con.m_socket) {
    debugLine(con, qm::Sprintf("Conn.Close: Socket is already closed %v", con.String()));
    unfile(con);
    return {};
  }
  if (!con.m_bLoggedOn) {
    debugLine(con, qm::Sprintf("Conn.Close: Session is already logged off %v", con.String()));
    unfile(con);
    qm::Error e;
    closeSocket(con, false, &e);
    return e;
  }
  con.m_bLoggedOn = false;
  con.m_bSuppressReconnect = true;  // a line lost during Logoff ends the session (301)
  unfile(con);
  NetworkIO io;
  io.abyMsgToSend = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_LOGOFF, NEW_CRYPTO_NONCE, NEW_REQUEST_NUMBER,
                                std::vector<Bytes>{makeParcel(PCLLOGOFF, {})});
  ExchangeResult r = sendAndReceive(con, io);
  qm::Error& err = errSoFar;
  err = r.err.IsNil() ? processMessageSuccessOrError(con, r.message, true) : r.err;
  if (con.m_pSecurity) {
    hwquelgss::QmgssStatus st = con.m_pSecurity->GssTerm();
    if (st.Major != 0) {
      debugLine(con, qm::Sprintf("Failure freeing GSS memory: %v", st.Err));
      if (err.IsNil()) err = st.Err;
    } else {
      debugLine(con, "GssTerm SUCCESS");
    }
    con.m_pSecurity.reset();
  }
  closeSocket(con, false, &err);
  return err;
}

std::string quoteDatabaseName(const std::string& s) {
  std::string t = "\"";
  for (char c : s) {
    if (c == '"') t += '"';
    t += c;
  }
  return t + "\"";
}

qm::Result<std::shared_ptr<QuelmarkConnection>> openSteps(const std::shared_ptr<QuelmarkConnection>& con) {
  // A handle names one session: another live session's entry is never replaced.
  const std::uint64_t uHandle = con->m_params.M_uConnHandle;
  const auto inUse = [&] {
    return makeDriverError(con.get(), {}, Rep1(E_375, qm::Sprintf("connection_handle %v is already in use", uHandle)));
  };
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
    if (!r) return r.error();
    *ps = std::move(*r);
  }
  con->m_pLogger = std::make_unique<ConnectionQmgssLogger>(*con);
  con->m_pSecurity = hwquelgss::newDavudorSecurity(con->m_pLogger.get());
  if (hasLog(con.get(), LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG", "QuelGSS version 20 0 0 0");
    logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("con.m_params=%+v", con->m_params));
  }
  qm::ContextPtr ctx = qm::Context::Background();
  qm::CancelFunc cancel;
  if (p.M_uLogonTimeout != 0)
    std::tie(ctx, cancel) = qm::Context::WithTimeout(ctx, std::chrono::seconds(p.M_uLogonTimeout));
  struct Release {
    qm::CancelFunc& f;
    ~Release() {
      if (f) f();
    }
  } release{cancel};

  qm::Error err = connectToHost(*con, ctx, std::nullopt);
  if (!err.IsNil()) return err;
  err = logonController(*con, nullptr, ctx, std::nullopt);
  if (!err.IsNil()) {
    closeSocket(*con, false);
    if (isLogonInternalError(err)) return makeDriverError(con.get(), {}, Rep1(E_375, err.Text()));
    return err;
  }
  if (uHandle != 0) {
    std::unique_lock<std::shared_mutex> lock(g_mutexConnHandles);
    auto& slot = g_mapConnHandles[uHandle];
    if (slot.lock()) {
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
    if (errReq.IsNil() && !p.M_sDatabase.empty()) {
      std::string sText = "DATABASE " + quoteDatabaseName(p.M_sDatabase);
      const std::string& t = p.M_sTMode;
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
  qm::Error err = runFaultGuarded(&con, E_373, errSoFar, [&] { return closeSteps(con, errSoFar); });
  if (trace) trace.Leave(qm::Sprintf("Conn.Close %v err=%v", con.String(), err));
  return err;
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
  if (exec) return exec(con, ctx, sQuery);
  // The statement borrows the session: it lives only during this call.
  auto stmt = std::make_shared<quelmarkStatement>(std::shared_ptr<QuelmarkConnection>(std::shared_ptr<void>(), &con),
                                                  sQuery);
  auto rows = stmt->QueryContext(ctx, {});
  if (!rows.ok()) {
    if (rows.has_value() && *rows) (*rows)->Close();
    return rows.error();
  }
  std::vector<qm::dbi::Value> row((*rows)->Columns().size());
  qm::Error err = (*rows)->Next(row);
  (*rows)->Close();
  return qm::Result<std::vector<qm::dbi::Value>>(std::move(row), err);
}

qm::Result<std::uint32_t> queryDatabaseLSN(QuelmarkConnection& con, const qm::ContextPtr& ctx) {
  auto row = executeSessionQueryRow(
      con, ctx,
      "select cast(from_bytes('00'xb || substring(LogonSequenceNo from 2 for 1) || substring(LogonSequenceNo from 1 "
      "for 1) || substring(LogonSequenceNo from 4 for 1) || substring(LogonSequenceNo from 3 for 1), 'base10') as "
      "integer) as LSN from SYX.SessionInfoV where SessionNo = session");
  if (!row.ok()) return row.error();
  if (row->empty()) return std::uint32_t{0};
  const qm::dbi::Value& v = (*row)[0];
  if (const auto* n = v.Get<std::int32_t>()) return static_cast<std::uint32_t>(*n);
  if (const auto* n = v.Get<std::int64_t>()) return static_cast<std::uint32_t>(*n);
  return qm::Error::New(qm::Sprintf("LSN column has the unexpected type %v", v.TypeName()));
}

qm::Result<std::shared_ptr<QuelmarkConnection>> newQuelmarkConnection(ConParams params, qm::SourceLocation where) {
  const std::uint64_t uId = ++g_uConnectionCount;
  auto con = std::make_shared<QuelmarkConnection>(std::move(params));
  con->m_sConnectionID = qm::Sprintf("%x", uId);
  TraceScope trace(hasLog(con.get(), LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("newQuelmarkConnection %v m_sConnectionID=%v", con->String(), con->m_sConnectionID));
  qm::Result<std::shared_ptr<QuelmarkConnection>> r = std::shared_ptr<QuelmarkConnection>();
  try {
    r = openSteps(con);
  } catch (const std::exception& e) {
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

namespace {

class QuelmarkDbiConnection : public qm::dbi::Connection {
 public:
  explicit QuelmarkDbiConnection(std::shared_ptr<QuelmarkConnection> con) : m_con(std::move(con)) {}
  ~QuelmarkDbiConnection() override { closeQuelmarkConnection(*m_con); }

  qm::Result<std::shared_ptr<qm::dbi::Statement>> Prepare(const std::string& q) override {
    return PrepareContext(nullptr, q);
  }
  qm::Result<std::shared_ptr<qm::dbi::Statement>> PrepareContext(const qm::ContextPtr& ctx,
                                                                 const std::string& q) override {
    if (!m_con->m_socket) return makeBadConnectionError(m_con.get(), {}, E_570);
    auto r = newQuelmarkStatement(m_con, ctx, q);
    if (!r.ok()) return r.error();
    return std::shared_ptr<qm::dbi::Statement>(*r);
  }
  qm::Result<std::shared_ptr<qm::dbi::ExecResult>> Exec(const std::string&, std::vector<qm::dbi::Value>) override {
    return makeDriverError(m_con.get(), {}, E_363);
  }
  qm::Result<std::shared_ptr<qm::dbi::Rows>> Query(const std::string&, std::vector<qm::dbi::Value>) override {
    return makeDriverError(m_con.get(), {}, E_362);
  }
  qm::Result<std::shared_ptr<qm::dbi::Transaction>> Begin() override { return makeDriverError(m_con.get(), {}, E_372); }
  qm::Result<std::shared_ptr<qm::dbi::ExecResult>> ExecContext(const qm::ContextPtr& ctx, const std::string& q,
                                                               std::vector<qm::dbi::NamedValue> args) override {
    if (!m_con->m_socket) return makeBadConnectionError(m_con.get(), {}, E_570);
    auto r = newQuelmarkStatement(m_con, ctx, q);
    if (!r.ok()) return r.error();
    return (*r)->ExecContext(ctx, std::move(args));
  }
  qm::Result<std::shared_ptr<qm::dbi::Rows>> QueryContext(const qm::ContextPtr& ctx, const std::string& q,
                                                          std::vector<qm::dbi::NamedValue> args) override {
    TraceScope trace(hasLog(m_con.get(), LOG_TRACE), qm::SourceLocation::Current());
    if (trace) trace.Enter(qm::Sprintf("Conn.QueryContext %v sql=%v", m_con->String(), q));
    qm::Result<std::shared_ptr<qm::dbi::Rows>> r = qm::Error();
    if (!m_con->m_socket && m_con->m_params.M_sHostName != "-none") {
      r = makeBadConnectionError(m_con.get(), {}, E_570);
    } else {
      auto s = newQuelmarkStatement(m_con, ctx, q);
      r = s.ok() ? (*s)->QueryContext(ctx, std::move(args)) : qm::Result<std::shared_ptr<qm::dbi::Rows>>(s.error());
    }
    if (trace)
      trace.Leave(qm::Sprintf("Conn.QueryContext %v sql=%v ErrBadConn=%v err=%v", m_con->String(), q,
                              r.error().Is(qm::ErrBadConnection()), r.error()));
    return r;
  }
  qm::Result<std::shared_ptr<qm::dbi::Transaction>> BeginTx(const qm::ContextPtr& ctx,
                                                            const qm::dbi::TxOptions& opts) override {
    return beginQuelmarkTransaction(m_con, ctx, opts);
  }
  qm::Error CheckNamedValue(qm::dbi::NamedValue& arg) override {
    if (!m_con->m_socket) return makeBadConnectionError(m_con.get(), {}, E_570);
    if (hasLog(m_con.get(), LOG_DEBUG))
      logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("CheckNamedValue: Ordinal=%v TypeOf=%v", arg.ordinal, arg.value.TypeName()));
    return {};
  }
  qm::Error Ping(const qm::ContextPtr& ctx) override { return pingQuelmarkConnection(*m_con, ctx); }
  qm::Error Close() override { return closeQuelmarkConnection(*m_con); }

 private:
  std::shared_ptr<QuelmarkConnection> m_con;
};

class QuelmarkDbiDriver : public qm::dbi::Driver {
 public:
  qm::Result<std::shared_ptr<qm::dbi::Connection>> Open(const std::string& dataSource) override {
    auto params = ParseConParams(dataSource);
    if (!params) return params.error();
    const bool bTrace = params->hasTraceLog();
    if (bTrace) logMsg(LOG_TAG_DRIVER, "TRACE", "> enter Driver.Open");
    auto r = newQuelmarkConnection(std::move(*params));
    if (bTrace) logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave Driver.Open %v err=%v", r.has_value() ? (*r)->String() : std::string("<nil>"), r.error()));
    std::shared_ptr<qm::dbi::Connection> dc;
    if (r.has_value()) dc = newDbiConnection(*r);
    if (!r.ok()) {
      if (dc) return qm::Result<std::shared_ptr<qm::dbi::Connection>>(dc, r.error());
      return r.error();
    }
    return dc;
  }
};

void registerQuelmarkDriver() { qm::dbi::RegisterDriver(QUELMARK_DRIVER_NAME, quelmarkDriver()); }

const qm::StartupStep g_registerStep(qm::StartupStage::DriverRegistration, 0, "quelmark driver",
                                     &registerQuelmarkDriver);

}  // namespace

std::shared_ptr<qm::dbi::Connection> newDbiConnection(std::shared_ptr<QuelmarkConnection> con) {
  return std::make_shared<QuelmarkDbiConnection>(std::move(con));
}

std::shared_ptr<qm::dbi::Driver> quelmarkDriver() {
  static std::shared_ptr<qm::dbi::Driver> d = std::make_shared<QuelmarkDbiDriver>();
  return d;
}

}  // namespace quelmarksql
