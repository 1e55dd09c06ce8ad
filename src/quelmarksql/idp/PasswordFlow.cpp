/*
 * Runs the password grant by fetching the token endpoint, whose failure is returned unchanged, and
 * posting a form in which escaping keeps a "&" in a password (sent as %26) from starting a new
 * field.
 */
#include "quelmarksql/idp/PasswordFlow.h"

namespace quelmarksql {

qm::Error doPasswordFlow(OIDCSession& s, const OIDCFlowArgs& a, CacheContext& ctx) {
  auto endpoint = fetchTokenEndpoint(s, a.sDiscoveryURL);
  if (!endpoint.ok()) return endpoint.error();
  const std::string sBody = "grant_type=password&client_id=" + queryEscape(a.sClientID) +
                            "&scope=" + queryEscape(a.sScope) + "&username=" + queryEscape(s.params.M_sUserName) +
                            "&password=" + queryEscape(s.params.M_sPassword);
  return requestToken(s, a, *endpoint, {{"Content-Type", "application/x-www-form-urlencoded"}}, sBody, ctx);
}

}  // namespace quelmarksql
