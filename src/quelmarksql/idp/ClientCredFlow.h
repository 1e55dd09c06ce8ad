// CRED: the client-credentials grant whose whole form body the user supplies
// in logdata (its client_id and scope also name the flow's client and scope).
#pragma once

#include "platform/Error.h"
#include "quelmarksql/idp/OIDCFlowDriver.h"

namespace quelmarksql {

// POSTs logdata byte for byte and stores the reply.
qm::Error doClientCredFlow(OIDCSession& s, const OIDCFlowArgs& a, CacheContext& ctx);

}  // namespace quelmarksql
