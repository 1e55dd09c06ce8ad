// The driver's entry: opening and closing sessions, the connection table,
// and the database-interface registration under "quelmark".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/SourceLocation.h"
#include "platform/dbi/Value.h"
#include "quelmarksql/errors/ErrorDescriptor.h"
#include "platform/dbi/Driver.h"

namespace quelmarksql {

class QuelmarkConnection;
struct ConParams;

inline constexpr const char* QUELMARK_DRIVER_NAME = "quelmark";

// Connects, logs on, files the session under its connection handle and runs
// the start-up and DATABASE requests. A session may come back together with
// an error (the start-up or DATABASE request failed; it is already closed).
qm::Result<std::shared_ptr<QuelmarkConnection>> newQuelmarkConnection(
    ConParams params, qm::SourceLocation where = qm::SourceLocation::Current());

// Sends one Logoff (when logged on), ends the security context and closes
// the socket. A second call sends nothing.
// A fault escaping the close becomes error 373.
qm::Error closeQuelmarkConnection(QuelmarkConnection& con, qm::SourceLocation where = qm::SourceLocation::Current());

// Runs `fn` and turns a fault (exception) escaping it into the driver error
// `desc` ($1: the fault and where it happened), chained after `errSoFar`.
qm::Error runFaultGuarded(const QuelmarkConnection* con, const Error1Factory& desc, const qm::Error& errSoFar,
                          const std::function<qm::Error()>& fn);

// "{fn quelmark_bypass_tx_commands}--ping" as a session command; 570 without socket.
qm::Error pingQuelmarkConnection(QuelmarkConnection& con, const qm::ContextPtr& ctx);

// Runs one request text and drops its result. The request layer installs
// the full implementation; the built-in one sends the text alone in a Start
// message and checks the answer's status.
using SessionCommandExecutor = std::function<qm::Error(QuelmarkConnection&, const qm::ContextPtr&, const std::string&)>;
SessionCommandExecutor setSessionCommandExecutor(SessionCommandExecutor exec);
qm::Error executeSessionCommand(QuelmarkConnection& con, const qm::ContextPtr& ctx, const std::string& sText);

// One single-row query on the session: the row's values and the error of
// its one Next (the end-of-data sentinel when the query gave no row). It
// runs through the request layer's statement unless a test installs an
// executor of its own.
using SessionQueryRowExecutor = std::function<qm::Result<std::vector<qm::dbi::Value>>(
    QuelmarkConnection&, const qm::ContextPtr&, const std::string&)>;
SessionQueryRowExecutor setSessionQueryRowExecutor(SessionQueryRowExecutor exec);
// Prefixes the text with the directives of a plain single-row query and runs it.
qm::Result<std::vector<qm::dbi::Value>> executeSessionQueryRow(QuelmarkConnection& con, const qm::ContextPtr& ctx,
                                                               const std::string& sText);
// The session's logon sequence number as the database reports it.
qm::Result<std::uint32_t> queryDatabaseLSN(QuelmarkConnection& con, const qm::ContextPtr& ctx);

std::shared_ptr<QuelmarkConnection> QuelmarkConnectionFromHandle(std::uint64_t uLog, std::uint64_t uConnHandle);

// The dbi face of a session.
std::shared_ptr<qm::dbi::Connection> newDbiConnection(std::shared_ptr<QuelmarkConnection> con);
// The driver object registered under "quelmark".
std::shared_ptr<qm::dbi::Driver> quelmarkDriver();

}  // namespace quelmarksql
