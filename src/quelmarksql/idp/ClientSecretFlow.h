// SECRET: the client-credentials grant with the client id and the client
// secret (logdata) in HTTP Basic authorization.
#pragma once

#include "platform/Error.h"
#include "quelmarksql/idp/OIDCFlowDriver.h"

namespace quelmarksql {

// POSTs "grant_type=client_credentials&scope=…" with "Authorization: Basic
// <Base64 of client id:secret>" (neither escaped) and stores the reply.
qm::Error doClientSecretFlow(OIDCSession& s, const OIDCFlowArgs& a, CacheContext& ctx);

}  // namespace quelmarksql
