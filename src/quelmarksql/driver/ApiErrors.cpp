// The front doors' face of the driver core, errors (quelmarksql/api/Errors.h).
#include "quelmarksql/api/Errors.h"

#include "quelmarksql/api/Session.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"  // the catalogue's own declarations of the entries above
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/request/QuelmarkTransaction.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql::api {

// There is no session here, so the core gets a null connection and the error is built from
// errPrior and desc alone.
qm::Error NewDriverError(const qm::Error& errPrior, const ErrorDescriptor& desc) {
  return quelmarksql::NewDriverError(nullptr, errPrior, desc);
}

qm::Error NewDriverError(const Session& session, const qm::Error& errPrior, const ErrorDescriptor& desc) {
  // sessionConnection returns null for an empty session, and the core then gets the same arguments
  // as from the overload without a session. A caller may therefore pass a Session that holds no
  // connection.
  return quelmarksql::NewDriverError(detail::sessionConnection(session), errPrior, desc);
}

// Uses the same connection lookup as NewDriverError above, so an empty session reaches
// makeInterruptError as a null connection.
qm::Error NewInterruptError(const Session& session, const qm::Error& errContext) {
  return makeInterruptError(detail::sessionConnection(session), errContext, false);
}

std::int64_t GetErrorCode(const qm::Error& err) { return quelmarksql::GetErrorCode(err); }

std::string GetSQLState(const qm::Error& err) { return quelmarksql::GetSQLState(err); }

bool CommittedWithNotices(const qm::Error& err) { return quelmarksql::committedWithNotices(err); }

std::string GetVersionNumber() { return quelmarksql::GetVersionNumber(); }

// The core function takes a std::string, so the view is copied; the caller's buffer need not
// outlive the call.
void SetVersionNumber(std::string_view sVersion) { quelmarksql::SetVersionNumber(std::string(sVersion)); }

void NameStackFramesByFile(std::string_view sNamespace) { nameStackUnitByFile(sNamespace); }

}  // namespace quelmarksql::api
