/*
 * Picks the security context class for a mechanism record by comparing its mechName and reports
 * whether one was found through the returned status.
 */
#include "hwquelgss/Gssp.h"

#include "hwquelgss/Gssp2Qm2.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/Mechanism.h"
#include "hwquelgss/MinorStatusConst.h"

namespace hwquelgss {

QmgssStatus newSecContext(QmgssLogger* logger, const std::shared_ptr<mechanismInfo>& mi,
                          std::unique_ptr<gssp>& ctx) {
  // Dropping the old context first means a failed call cannot leave the caller with the context of
  // an earlier attempt.
  ctx.reset();
  // A null record becomes an empty name and ends in the unsupported branch instead of being
  // dereferenced.
  const std::string name = mi ? mi->mechName : std::string();
  if (name == gQm2MechName) {
    ctx = std::make_unique<qm2SecContext>(logger, mi);
  } else if (name == gLdapMechName) {
    ctx = newLdapSecContext(logger, mi);
  } else if (name == gJwtMechName) {
    ctx = newJwtSecContext(logger, mi);
  } else if (name == gKrb5MechName) {
    ctx = newGssSecContext(logger, mi);
  } else if (name == gQmnegoMechName) {
    ctx = newQmnegoMech(logger, mi);
  } else {
    qmgssDebugf(logger, "newSecContext() unsupported mechanism %s", name);
    QmgssStatus st = qmgssStatus(GSS_S_BAD_MECH, QMGSS_ERR_BAD_MECH);
    qmgssDebugf(logger, "%v", formatMajorStatusErrOnly(st));
    return st;
  }
  qmgssDebugf(logger, "newSecContext() supported mechanism %s", name);
  return QmgssStatus{GSS_S_COMPLETE, 0, qm::Error()};
}

}  // namespace hwquelgss
