/*
 * Fits the core's sessions, statements and transactions to the qm::dbi interfaces and registers
 * the driver through a startup step. Open parses the connection parameters, opens a session and
 * wraps it in a connection object. That object turns a request text into a statement and runs it,
 * after testing that the session still has its socket. Sessions with the host "-none" have no
 * socket, so they pass this test, and bad-connection errors from running their requests are turned
 * into 579. The connection object closes its session when it is destroyed.
 */
#include "quelmarksql/driver/QuelmarkDriver.h"

#include "platform/Startup.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/request/QuelmarkTransaction.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/session/SessionLifecycle.h"

namespace quelmarksql {

namespace {

// Shares the session with the statements and transactions it creates, but it is this object that
// closes it. The session pointer must not be null, as the methods dereference it untested.
class QuelmarkDbiConnection : public qm::dbi::Connection {
 public:
  explicit QuelmarkDbiConnection(std::shared_ptr<QuelmarkConnection> con) : m_con(std::move(con)) {}
  // Runs even after Close, so closeQuelmarkConnection can be called twice for one session. It also
  // closes the session while statements still hold the pointer; they keep the object in memory,
  // not the session open.
  ~QuelmarkDbiConnection() override { closeQuelmarkConnection(*m_con); }

  qm::Result<std::shared_ptr<qm::dbi::Statement>> Prepare(const std::string& q) override {
    return PrepareContext(nullptr, q);
  }
  qm::Result<std::shared_ptr<qm::dbi::Statement>> PrepareContext(const qm::ContextPtr& ctx,
                                                                 const std::string& q) override {
    if (qm::Error err = checkSocket()) return err;
    auto r = newQuelmarkStatement(m_con, ctx, q);
    if (!r.ok()) return r.error();
    return std::shared_ptr<qm::dbi::Statement>(*r);
  }
  // The forms without a context refuse before looking at the text or arguments: Exec with 363,
  // Query with 362 and Begin with 372. Callers must use ExecContext, QueryContext and BeginTx.
  qm::Result<std::shared_ptr<qm::dbi::ExecResult>> Exec(const std::string&, std::vector<qm::dbi::Value>) override {
    return makeDriverError(m_con.get(), {}, E_363);
  }
  qm::Result<std::shared_ptr<qm::dbi::Rows>> Query(const std::string&, std::vector<qm::dbi::Value>) override {
    return makeDriverError(m_con.get(), {}, E_362);
  }
  qm::Result<std::shared_ptr<qm::dbi::Transaction>> Begin() override { return makeDriverError(m_con.get(), {}, E_372); }
  qm::Result<std::shared_ptr<qm::dbi::ExecResult>> ExecContext(const qm::ContextPtr& ctx, const std::string& q,
                                                               std::vector<qm::dbi::NamedValue> args) override {
    if (qm::Error err = checkSocket()) return err;
    auto r = newQuelmarkStatement(m_con, ctx, q);
    if (!r.ok()) return r.error();
    auto e = (*r)->ExecContext(ctx, std::move(args));
    return e.ok() ? e : qm::Result<std::shared_ptr<qm::dbi::ExecResult>>(refuseWithoutDatabase(e.error()));
  }
  qm::Result<std::shared_ptr<qm::dbi::Rows>> QueryContext(const qm::ContextPtr& ctx, const std::string& q,
                                                          std::vector<qm::dbi::NamedValue> args) override {
    // Copies the caller's text once and moves the copy on, so both query entries share one path.
    return QueryContextTaking(ctx, std::string(q), std::move(args));
  }
  // The statement keeps the text: taken, not copied.
  qm::Result<std::shared_ptr<qm::dbi::Rows>> QueryContextTaking(const qm::ContextPtr& ctx, std::string&& q,
                                                                std::vector<qm::dbi::NamedValue> args) override {
    TraceScope trace(hasLog(m_con.get(), LOG_TRACE), qm::SourceLocation::Current());
    if (trace) trace.Enter(qm::Sprintf("Conn.QueryContext %v sql=%v", m_con->String(), q));
    // Only a placeholder; both branches below assign r. A single exit lets the trace line at the
    // end cover refusals as well as results.
    qm::Result<std::shared_ptr<qm::dbi::Rows>> r = qm::Error();
    std::shared_ptr<quelmarkStatement> stmt;
    if (qm::Error err = checkSocket()) {
      r = err;
    } else {
      // After this move q can no longer be counted on to hold the text. The statement is therefore
      // kept in stmt, and the leave line reads the text from it, turning to q only when there is
      // no statement.
      auto s = newQuelmarkStatement(m_con, ctx, std::move(q));
      if (s.ok()) stmt = *s;
      r = s.ok() ? stmt->QueryContext(ctx, std::move(args)) : qm::Result<std::shared_ptr<qm::dbi::Rows>>(s.error());
      if (!r.ok()) {
        qm::Error err = refuseWithoutDatabase(r.error());
        // A result can carry rows and an error together. Rows that came with the error are passed
        // on with it; returning the error alone would drop them.
        r = r.has_value() ? qm::Result<std::shared_ptr<qm::dbi::Rows>>(std::move(r).value(), err)
                          : qm::Result<std::shared_ptr<qm::dbi::Rows>>(err);
      }
    }
    if (trace)
      trace.Leave(qm::Sprintf("Conn.QueryContext %v sql=%v ErrBadConn=%v err=%v", m_con->String(),
                              stmt ? stmt->m_sRequestText : q, r.error().Is(qm::ErrBadConnection()), r.error()));
    return r;
  }
  qm::Result<std::shared_ptr<qm::dbi::Transaction>> BeginTx(const qm::ContextPtr& ctx,
                                                            const qm::dbi::TxOptions& opts) override {
    // Tested first, so that a session without a database gets 579 rather than an attempt to begin
    // a transaction.
    if (withoutDatabase()) return makeDriverError(m_con.get(), {}, E_579);
    return beginQuelmarkTransaction(m_con, ctx, opts);
  }
  // Leaves the argument as it is; the log line names its ordinal and type but not its value, which
  // may be confidential.
  qm::Error CheckNamedValue(qm::dbi::NamedValue& arg) override {
    if (qm::Error err = checkSocket()) return err;
    if (hasLog(m_con.get(), LOG_DEBUG))
      logMsg(LOG_TAG_DRIVER, "DEBUG", qm::Sprintf("CheckNamedValue: Ordinal=%v TypeOf=%v", arg.ordinal, arg.value.TypeName()));
    return {};
  }
  // A logged-on session without a database is alive: there is nothing to
  // reach.
  qm::Error Ping(const qm::ContextPtr& ctx) override {
    if (withoutDatabase()) return {};
    return pingQuelmarkConnection(*m_con, ctx);
  }
  qm::Error Close() override { return closeQuelmarkConnection(*m_con); }

 private:
  // A token-mode session with host "-none" has no socket by design: the
  // requests that need no database (the token-mode directives under
  // quelmark_nativesql) are served, with their arguments, without one.
  bool withoutDatabase() const { return m_con->m_params.M_sHostName == "-none"; }
  // 570 (bad connection) when the session has lost its socket.
  qm::Error checkSocket() const {
    // A missing socket is an error only for a session that should have one, so "-none" sessions
    // get past this test.
    if (!m_con->m_socket && !withoutDatabase()) return makeBadConnectionError(m_con.get(), {}, E_570);
    return {};
  }
  // A request of a session without a database that reached for the socket
  // is refused with 579: not a bad-connection error, which would make the
  // layer above discard the session and fail the directives after it.
  qm::Error refuseWithoutDatabase(const qm::Error& err) const {
    if (withoutDatabase() && err.Is(qm::ErrBadConnection())) return makeDriverError(m_con.get(), {}, E_579);
    return err;
  }

  std::shared_ptr<QuelmarkConnection> m_con;
};

class QuelmarkDbiDriver : public qm::dbi::Driver {
 public:
  qm::Result<std::shared_ptr<qm::dbi::Connection>> Open(const std::string& dataSource) override {
    auto params = ParseConParams(dataSource);
    if (!params) return params.error();
    // Must be read before params is moved into newQuelmarkConnection, as the leave line needs it
    // afterwards.
    const bool bTrace = params->hasTraceLog();
    if (bTrace) logMsg(LOG_TAG_DRIVER, "TRACE", "> enter Driver.Open");
    auto r = newQuelmarkConnection(std::move(*params));
    if (bTrace) logMsg(LOG_TAG_DRIVER, "TRACE", qm::Sprintf("< leave Driver.Open %v err=%v", r.has_value() ? (*r)->String() : std::string("<nil>"), r.error()));
    std::shared_ptr<qm::dbi::Connection> dc;
    // Opening can yield a session and an error together. The session is wrapped even then and
    // returned beside the error, so the caller can still reach it, and dropping the wrapper closes
    // it.
    if (r.has_value()) dc = newDbiConnection(*r);
    if (!r.ok()) {
      if (dc) return qm::Result<std::shared_ptr<qm::dbi::Connection>>(dc, r.error());
      return r.error();
    }
    return dc;
  }
};

void registerQuelmarkDriver() { qm::dbi::RegisterDriver(QUELMARK_DRIVER_NAME, quelmarkDriver()); }

// Hands registerQuelmarkDriver to the DriverRegistration stage; nothing else in this file calls
// it.
const qm::StartupStep g_registerStep(qm::StartupStage::DriverRegistration, 0, "quelmark driver",
                                     &registerQuelmarkDriver);

}  // namespace

// Each call makes a new wrapper, and a wrapper closes the session when destroyed. Two wrappers
// around one session would thus end it with the first to go.
std::shared_ptr<qm::dbi::Connection> newDbiConnection(std::shared_ptr<QuelmarkConnection> con) {
  return std::make_shared<QuelmarkDbiConnection>(std::move(con));
}

std::shared_ptr<qm::dbi::Driver> quelmarkDriver() {
  // The static is a reference to a heap object, so no destructor runs at exit and code that still
  // uses the driver then finds it intact. Its initialization happens once, even with several
  // threads, and every caller gets the same driver.
  static auto& d = *new std::shared_ptr<qm::dbi::Driver>(std::make_shared<QuelmarkDbiDriver>());  // never destroyed
  return d;
}

}  // namespace quelmarksql
