// The process-wide token cache: identity-provider tokens shared by all
// sessions, so that a second connection of the same user to the same provider
// need not run the grant again. Every flow starts with a lookup, which
// delivers a valid cached token, renews an expired one with its refresh
// token, or tells the flow to run its grant; every grant ends by storing the
// provider's reply, evicting the least recently used entries beyond
// oidc_cache_size.
//
// Each lookup leaves a status letter in the flow's context:
//   O  cache turned off (oidc_cache_size 0)     M  no entry for the key
//   H  valid entry, its token is used           X  expired, no refresh token
//   D  expired, refresh disabled                R  expired, renewed by refresh
//   F  expired, the refresh gave no token
//
// The map's keys are keyed hashes (HMAC-SHA256 with a key of the process's
// own) of the composed key and of the tag of what verified the provider
// (providerTrustTags): neither the password nor the logon data stays in
// memory with an entry, and a token obtained from a provider verified at a
// weaker level, or with other trust settings, is never handed to a session
// that asks for more. Keys are never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/SourceLocation.h"
#include "quelmarksql/idp/CacheContext.h"
#include "quelmarksql/idp/OIDCFlowDriver.h"

namespace quelmarksql {

struct CacheEntry {
  std::string sEndpointURL;       // token endpoint that issued the token
  std::string sRefreshToken;      // secret
  std::string sJWT;               // secret
  std::int64_t nExpireTimeSecs = 0;
  std::string sClaimValue;
  std::string sUserDesc;
  std::int64_t nReuseCount = 0;      // 0 when stored, +1 on every hit
  std::int64_t nCreateTimeSecs = 0;  // time of storing
  std::int64_t nAccessTimeMs = 0;    // time of storing or of the last hit
};

// Nine texts, each query-escaped, joined by "&": logon mechanism, discovery
// URL, client id, scope, oidc_token, oidc_claim, user (in lower case),
// password, logon data.
std::string composeCacheKey(std::string_view sLogMech, std::string_view sDiscoveryURL, std::string_view sClientID,
                            std::string_view sScope, std::string_view sOIDCToken, std::string_view sOIDCClaim,
                            std::string_view sUserName, std::string_view sPassword, std::string_view sLogData);

// An entry for the context's token: reuse count 0, access time now (ms),
// creation time that value / 1000.
CacheEntry newCacheEntry(std::string_view sTokenEndpointURL, const CacheContext& ctx);
// Counts a hit on the stored entry (reuse count +1, access time now) and
// gives a copy; none for none.
std::optional<CacheEntry> copyCacheEntry(CacheEntry* pEntry);

// Whether an entry may still be used at `nNowSecs`: the lifetime (expiry
// minus creation, 0 when the expiry is not later) less uRefreshPercent
// percent of it (fraction dropped) must not have been reached.
bool isCacheEntryValid(const CacheEntry& e, std::uint32_t uRefreshPercent, std::int64_t nNowSecs);

// The reuse phrase of the debug lines: "<oidc_token> reused once" or
// "<oidc_token> reused <n> times".
std::string reusePhrase(std::string_view sOIDCToken, std::int64_t nReuseCount);

// The lookup; always gives a context (with the refresh grant's error when a
// refresh failed). A valid or refreshed token has been recorded through
// completeOIDCFlow when it returns.
qm::Result<CacheContext> getCacheEntry(OIDCSession& s, const OIDCFlowArgs& a,
                                       qm::SourceLocation where = qm::SourceLocation::Current());

// The store of a token endpoint's successful reply: read into `ctx`
// (parseIdPResponse), filed under the key with the token's claim value in the
// user position when the flow has a user name, least recently used entries
// evicted beyond oidc_cache_size; then, unless it came from the refresh
// grant, recorded through completeOIDCFlow. A token without the configured
// claim for a flow with a user name is not filed (a later lookup could never
// hit it) and still recorded.
qm::Error putCacheEntry(OIDCSession& s, const OIDCFlowArgs& a, const std::string& sTokenEndpointURL,
                        std::string_view sReply, CacheContext& ctx, bool bFromRefresh = false,
                        qm::SourceLocation where = qm::SourceLocation::Current());

// The refresh grant for an expired entry: status 200 stores the new token
// (without recording it), 400 leaves the context without a token; any other
// outcome is error 567 with the failure as cause.
qm::Error doRefreshFlow(OIDCSession& s, const OIDCFlowArgs& a, const std::string& sRefreshToken, CacheContext& ctx,
                        qm::SourceLocation where = qm::SourceLocation::Current());

// The number of entries in the cache (tests and debug lines).
std::size_t tokenCacheSize();
// The keys of the cache as stored (tests).
std::vector<std::string> tokenCacheKeys();

}  // namespace quelmarksql
