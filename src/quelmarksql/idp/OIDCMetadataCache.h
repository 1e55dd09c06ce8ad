// The identity providers' OpenID Connect discovery documents, kept for all
// sessions of the process for oidc_metadata_cache seconds per discovery URL,
// and the reading of a token endpoint's reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/SourceLocation.h"
#include "quelmarksql/idp/CacheContext.h"
#include "quelmarksql/net/HttpClient.h"
#include "quelmarksql/net/NetParams.h"
#include "quelmarksql/base/SessionTag.h"

namespace quelmarksql {


// What verified a provider's reply, as tags of the caches that keep replies
// (the discovery documents here, the tokens in TokenCache): the oidc_sslmode
// class ("0" for levels below VERIFY-CA, which verify nothing; "5" VERIFY-CA;
// "6" VERIFY-FULL) and, for 5 and 6, a digest of the trust settings that
// verified it (sslbase64, sslca, sslcapath, sslcrc, sslocsp, sslcrl). The
// session's own tag comes first, then those of stronger classes with the same
// trust settings: an entry serves sessions of its class or a weaker one. A
// plain (not TLS) exchange verifies nothing at any level: its one tag is
// "plain".
std::vector<std::string> providerTrustTags(const NetParams& params, bool bTLS);

struct OIDCMetadataCacheEntry {
  HttpResponse m_resp;              // the whole reply of the discovery request
  std::int64_t m_nCreateTimeSecs = 0;  // time of the fetch, seconds since 1970
};

// The discovery document of sURL (the cache key is its exact text and the
// tag of what verified the document, providerTrustTags): from the cache while the current second is before the entry's fetch time plus
// uMetadataCacheSecs (0: every use fetches), else fetched with one GET
// (accepted status 200) through `params` and stored. A failed fetch is error
// 566 with the failure as cause and leaves an older entry as it was. The
// lock is never held across the request: two sessions that miss at once both
// fetch, the later store wins.
//
// The caller copies the reply's M_sProxyUsed, M_sProtocol, M_sCipher and
// M_sCertStatus into its client attributes (also on a hit, so a session
// reports the connection of the request that fetched the document it used).
qm::Result<HttpResponse> getOIDCMetadataResponse(const SessionTag& con, const NetParams& params,
                                                 std::uint32_t uMetadataCacheSecs, const std::string& sURL,
                                                 qm::SourceLocation where = qm::SourceLocation::Current());

// A token endpoint's reply read into `ctx`: the "refresh_token" (empty when
// absent), the token from the member named sOIDCToken (absent: error 568
// with sOIDCToken and the endpoint), and from the token's unverified
// payload "exp" (0 when absent) and the string member sOIDCClaim (empty
// when absent or not a string); sUserDesc is sOIDCToken, sOIDCClaim and
// the claim value (or "unavailable"), separated by blanks. A token that is
// not a compact JWT with a decodable, non-empty header and payload is error
// 568. The signature is not checked: the claims only serve caching and
// reporting.
qm::Error parseIdPResponse(const SessionTag& con, std::string_view sOIDCToken, std::string_view sOIDCClaim,
                           std::string_view sTokenEndpointURL, std::string_view sReply, CacheContext& ctx,
                           qm::SourceLocation where = qm::SourceLocation::Current());

// The token's first two parts decoded from URL-safe Base64 without padding,
// as texts; both empty unless the token has exactly three parts separated
// by "."; a part that does not decode is the decoder's error.
qm::Result<std::pair<std::string, std::string>> getJWTHeaderAndPayload(
    const SessionTag& con, std::string_view sToken, qm::SourceLocation where = qm::SourceLocation::Current());

}  // namespace quelmarksql
