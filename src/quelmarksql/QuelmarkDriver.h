// The driver's entry: opening and closing sessions, the connection table,
// and the database-interface registration under "quelmark".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/dbi/Driver.h"

namespace quelmarksql {

class QuelmarkConnection;
struct ConParams;

inline constexpr const char* QUELMARK_DRIVER_NAME = "quelmark";

// Connects, logs on, files the session under its connection handle and runs
// the start-up and DATABASE requests. A session may come back together with
// an error (the start-up or DATABASE request failed; it is already closed).
qm::Result<std::shared_ptr<QuelmarkConnection>> newQuelmarkConnection(ConParams params);

// Sends one Logoff (when logged on), ends the security context and closes
// the socket. A second call sends nothing.
qm::Error closeQuelmarkConnection(QuelmarkConnection& con);

// "{fn quelmark_bypass_tx_commands}--ping" as a session command; 570 without socket.
qm::Error pingQuelmarkConnection(QuelmarkConnection& con, const qm::ContextPtr& ctx);

// Runs one request text and drops its result. The request layer installs
// the full implementation; the built-in one sends the text alone in a Start
// message and checks the answer's status.
using SessionCommandExecutor = std::function<qm::Error(QuelmarkConnection&, const qm::ContextPtr&, const std::string&)>;
SessionCommandExecutor setSessionCommandExecutor(SessionCommandExecutor exec);
qm::Error executeSessionCommand(QuelmarkConnection& con, const qm::ContextPtr& ctx, const std::string& sText);

std::shared_ptr<QuelmarkConnection> QuelmarkConnectionFromHandle(std::uint64_t uLog, std::uint64_t uConnHandle);

// The dbi face of a session.
std::shared_ptr<qm::dbi::Connection> newDbiConnection(std::shared_ptr<QuelmarkConnection> con);
// The driver object registered under "quelmark".
std::shared_ptr<qm::dbi::Driver> quelmarkDriver();

}  // namespace quelmarksql
