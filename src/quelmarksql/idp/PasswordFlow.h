// ROPC: the resource-owner password grant, with the user name and password of
// the connection parameters.
#pragma once

#include "platform/Error.h"
#include "quelmarksql/idp/OIDCFlowDriver.h"

namespace quelmarksql {

// POSTs "grant_type=password&client_id=…&scope=…&username=…&password=…"
// (values query-escaped) to the token endpoint and stores the reply.
qm::Error doPasswordFlow(OIDCSession& s, const OIDCFlowArgs& a, CacheContext& ctx);

}  // namespace quelmarksql
