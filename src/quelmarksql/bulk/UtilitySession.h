// The sessions a bulk manager opens for itself (control, load and export
// sessions), apart from the application's connection.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/Result.h"

namespace quelmarksql {

class QuelmarkConnection;

// A failure of one of the manager's own sessions keeps its text but not the
// sentinels: a lost utility session is not a lost application connection.
qm::Error ownSessionError(const qm::Error& err);

// Opens and logs on a session with the connection parameters `keys` (key to
// text value). A session that failed its logon is closed; its error keeps
// only its text (ownSessionError). Parameters that do not parse give the
// parser's error.
qm::Result<std::shared_ptr<QuelmarkConnection>> openUtilitySession(const std::map<std::string, std::string>& keys);

}  // namespace quelmarksql
