/*
 * Runs the grant in two steps: the lookup must yield the token endpoint before the user's form
 * body goes there, and a failed lookup ends the flow.
 */
#include "quelmarksql/idp/ClientCredFlow.h"

namespace quelmarksql {

qm::Error doClientCredFlow(OIDCSession& s, const OIDCFlowArgs& a, CacheContext& ctx) {
  auto endpoint = fetchTokenEndpoint(s, a.sDiscoveryURL);
  if (!endpoint.ok()) return endpoint.error();
  return requestToken(s, a, *endpoint, {{"Content-Type", "application/x-www-form-urlencoded"}}, s.params.M_sLogData,
                      ctx);
}

}  // namespace quelmarksql
