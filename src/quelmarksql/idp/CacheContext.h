// What one identity-provider flow learns about its token, from the token
// cache lookup through the grant to the recording of the outcome.
#pragma once

#include <cstdint>
#include <string>

namespace quelmarksql {

struct CacheContext {
  std::string sCacheStatus;        // cache status letter: O, M, H, X, D, R or F
  std::string sRefreshToken;       // refresh token of the reply, empty when none (secret)
  std::string sJWT;                // the token; empty until one is obtained (secret)
  std::int64_t nExpireTimeSecs = 0;  // expiry, seconds since 1970 (0: the token carries none)
  std::string sClaimValue;         // value of the claim named by oidc_claim
  std::string sUserDesc;           // "<oidc_token> <oidc_claim> <claim value or unavailable>"
  std::int64_t nReuseCount = 0;    // how often the cached entry was handed out

  // nExpireTimeSecs minus the current time in seconds.
  std::int64_t tokenTTLSecs() const;
};

}  // namespace quelmarksql
