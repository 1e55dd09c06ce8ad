/*
 * Gets a token with the client's own credentials: the endpoint lookup comes first, then the Basic
 * header and form body are built and sent.
 */
#include "quelmarksql/idp/ClientSecretFlow.h"

#include <openssl/evp.h>

namespace quelmarksql {

namespace {

// Standard Base64 with padding.
std::string encodeBase64(std::string_view s) {
  // Every started group of 3 bytes gives 4 characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

}  // namespace

qm::Error doClientSecretFlow(OIDCSession& s, const OIDCFlowArgs& a, CacheContext& ctx) {
  auto endpoint = fetchTokenEndpoint(s, a.sDiscoveryURL);
  if (!endpoint.ok()) return endpoint.error();
  const HttpHeaders headers{{"Authorization", "Basic " + encodeBase64(a.sClientID + ":" + s.params.M_sLogData)},
                            {"Content-Type", "application/x-www-form-urlencoded"}};
  // Unescaped, a blank or "&" in the scope would break the form body.
  return requestToken(s, a, *endpoint, headers, "grant_type=client_credentials&scope=" + queryEscape(a.sScope), ctx);
}

}  // namespace quelmarksql
