// The sessions a bulk manager opens for itself (control, load and export
// sessions), apart from the application's connection.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"

namespace quelmarksql {

class QuelmarkConnection;

// A failure of one of the manager's own sessions keeps its text but not the
// sentinels: a lost utility session is not a lost application connection.
qm::Error ownSessionError(const qm::Error& err);

// The session of a failed request that may still owe its answer (any
// failure but the database's own answer) has its line cut: no later request
// or Logoff on it could read the right answer, nor wait behind the one owed.
void cutIfAnswerOwed(const std::shared_ptr<QuelmarkConnection>& con, const qm::Error& err);

// Opens and logs on a session for a request of the application's
// connection `app`, with the connection parameters `keys` (key to text
// value). The connect and the logon are part of that request: they run
// within `ctx` (its cancel and request_timeout: 530, 317), a close of `app`
// from another thread ends them (503; not the close's own release of a
// load), and the attempt is bounded by logon_timeout, else by what the
// database's prompt answers get (request_timeout, else 30 seconds). A
// session that failed its logon is closed; its error keeps only its text
// (ownSessionError). Parameters that do not parse give the parser's error.
qm::Result<std::shared_ptr<QuelmarkConnection>> openUtilitySession(QuelmarkConnection& app,
                                                                   const std::map<std::string, std::string>& keys,
                                                                   const qm::ContextPtr& ctx);

}  // namespace quelmarksql
