/*
 * Builds a davudorSecurity and hands its ownership to the caller as a Davudor.
 */
#include "hwquelgss/Davudor.h"

#include "hwquelgss/Qmgss.h"

namespace hwquelgss {

std::unique_ptr<Davudor> newDavudorSecurity(QmgssLogger* logger) { return std::make_unique<davudorSecurity>(logger); }

}  // namespace hwquelgss
