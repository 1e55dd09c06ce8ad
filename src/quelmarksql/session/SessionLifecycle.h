// The life of a session: opening (connect, log on, file under the
// connection handle, start-up and DATABASE requests), closing (Logoff,
// security context, socket), the driver's connection table, and the fault
// boundary of both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/SourceLocation.h"
#include "quelmarksql/errors/ErrorDescriptor.h"

namespace quelmarksql {

class QuelmarkConnection;
struct ConParams;

// Connects, logs on, files the session under its connection handle and runs
// the start-up and DATABASE requests, all within `ctx` (none: a context that
// never ends by itself) and logon_timeout. A session may come back together
// with an error (the start-up or DATABASE request failed; it is already
// closed).
qm::Result<std::shared_ptr<QuelmarkConnection>> newQuelmarkConnection(
    ConParams params, const qm::ContextPtr& ctx = nullptr, qm::SourceLocation where = qm::SourceLocation::Current());

// Sends one Logoff (when logged on), ends the security context and closes
// the socket. A second call sends nothing.
// A fault escaping the close becomes error 373.
qm::Error closeQuelmarkConnection(QuelmarkConnection& con, qm::SourceLocation where = qm::SourceLocation::Current());

// Runs `fn` and turns a fault (exception) escaping it into the driver error
// `desc` ($1: the fault and where it happened), chained after `errSoFar`.
qm::Error runFaultGuarded(const QuelmarkConnection* con, const Error1Factory& desc, const qm::Error& errSoFar,
                          const std::function<qm::Error()>& fn);

std::shared_ptr<QuelmarkConnection> QuelmarkConnectionFromHandle(std::uint64_t uLog, std::uint64_t uConnHandle);

}  // namespace quelmarksql
