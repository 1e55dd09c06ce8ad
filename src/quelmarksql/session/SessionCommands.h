// Session commands: request texts the driver runs on a session for itself
// (start-up, DATABASE, ping, HELP SESSION, the logon sequence number). The
// request layer installs the executors that run them as ordinary requests
// (installRequestLayer); until then a command goes out alone in a Start
// message and a single-row query fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/dbi/Value.h"

namespace quelmarksql {

class QuelmarkConnection;

// "{fn quelmark_bypass_tx_commands}--ping" as a session command; 570 without socket.
qm::Error pingQuelmarkConnection(QuelmarkConnection& con, const qm::ContextPtr& ctx);

// Runs one request text and drops its result. The request layer installs
// the full implementation; the built-in one sends the text alone in a Start
// message and checks the answer's status.
using SessionCommandExecutor = std::function<qm::Error(QuelmarkConnection&, const qm::ContextPtr&, const std::string&)>;
SessionCommandExecutor setSessionCommandExecutor(SessionCommandExecutor exec);
qm::Error executeSessionCommand(QuelmarkConnection& con, const qm::ContextPtr& ctx, const std::string& sText);

// One single-row query on the session: the row's values and the error of
// its one Next (the end-of-data sentinel when the query gave no row). The
// request layer installs the executor that runs it through a statement;
// tests may install one of their own.
using SessionQueryRowExecutor = std::function<qm::Result<std::vector<qm::dbi::Value>>(
    QuelmarkConnection&, const qm::ContextPtr&, const std::string&)>;
SessionQueryRowExecutor setSessionQueryRowExecutor(SessionQueryRowExecutor exec);
// Prefixes the text with the directives of a plain single-row query and runs it.
qm::Result<std::vector<qm::dbi::Value>> executeSessionQueryRow(QuelmarkConnection& con, const qm::ContextPtr& ctx,
                                                               const std::string& sText);
// The session's logon sequence number as the database reports it.
qm::Result<std::uint32_t> queryDatabaseLSN(QuelmarkConnection& con, const qm::ContextPtr& ctx);

}  // namespace quelmarksql
