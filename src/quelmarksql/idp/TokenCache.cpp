/*
 * Keeps tokens from identity providers in one process-wide map, so that a later logon with the
 * same settings can reuse one instead of running a grant. getCacheEntry looks an entry up, judges
 * its age and, when it has expired, may hand its refresh token to doRefreshFlow. That posts to the
 * token endpoint and passes the reply to putCacheEntry, which parses it, stores the result and
 * evicts old entries. Lookup and storage must build the map key in the same way, through keyFor,
 * or stored tokens are never found. The map is touched only under one mutex, and results travel
 * between the functions in the caller's CacheContext.
 */
#include "quelmarksql/idp/TokenCache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <map>
#include <mutex>
#include <random>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/TimeUtil.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/OIDCMetadataCache.h"
#include "quelmarksql/base/OutsideText.h"

namespace quelmarksql {

namespace {

// Cache key to entry; the mutex also guards the reuse counts and access
// times of the stored entries. Never held across a request or a grant.
std::mutex g_mutexTokenCache;
// The caller must hold g_mutexTokenCache for as long as it uses the reference or an iterator from
// it. The map is allocated once and never deleted, so it stays usable while static objects are
// destroyed at process exit.
std::map<std::string, CacheEntry>& tokenCache() {
  static auto* const m = new std::map<std::string, CacheEntry>();
  return *m;
}

// The caller's text is already formatted when the log level is tested here, so secrets must be
// masked by the caller.
void cacheDebug(const OIDCSession& s, const std::string& sText, qm::SourceLocation where) {
  if (hasLog(s.con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", sText, where);
}

// Changes only the letters A to Z, whatever the locale; bytes of other UTF-8 characters pass
// through unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The process's own key of the cache keys' HMAC, made once from the
// random source.
const std::array<std::uint8_t, 32>& cacheKeySecret() {
  // The static is initialized once even when several threads arrive together. The key must stay
  // the same for the life of the process, since a new one would make every stored entry
  // unreachable.
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    if (RAND_priv_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      std::random_device rd;
      for (auto& b : k) b = static_cast<std::uint8_t>(rd());
    }
    return k;
  }();
  return key;
}

// The map's key: the HMAC-SHA256 (hex) of the composed key and the trust tag
// of what verified the provider, so that neither the password nor the
// logon data stays in memory with the entry. The composed text is wiped.
std::string keyFor(const OIDCSession& s, const OIDCFlowArgs& a, std::string_view sUser, std::string_view sTag) {
  const OIDCParams& p = s.params;
  std::string sText = composeCacheKey(p.M_sLogMech, a.sDiscoveryURL, a.sClientID, a.sScope, p.M_sOIDCToken,
                                      p.M_sOIDCClaim, sUser, a.sPassword, p.M_sLogData);
  // The tag becomes part of the hashed text, so the same logon under two different tags has two
  // separate entries.
  sText += '&';
  sText += sTag;
  unsigned char abyMac[EVP_MAX_MD_SIZE];
  unsigned int uLen = 0;
  const auto& k = cacheKeySecret();
  const bool bOK = HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()),
                        reinterpret_cast<const unsigned char*>(sText.data()), sText.size(), abyMac, &uLen) != nullptr;
  OPENSSL_cleanse(sText.data(), sText.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  if (!bOK) return key;  // never matches a stored key: the entry is not shared
  // Each byte gives two hex digits, high half first: 0xA7 becomes "a7". The 32 bytes of SHA-256
  // make a key of 64 characters.
  for (unsigned int i = 0; i < uLen; ++i) {
    key += kHex[abyMac[i] >> 4];
    key += kHex[abyMac[i] & 15];
  }
  OPENSSL_cleanse(abyMac, sizeof abyMac);
  return key;
}

// The tags under which this session may find a token (its own first); a
// token is stored under its own.
std::vector<std::string> trustTags(const OIDCSession& s) { return providerTrustTags(s.params.m_net, true); }

}  // namespace

// Joins the nine parts in a fixed order. An empty part still leaves its separator, so a value
// cannot move into its neighbour's place. Only the user name is lowercased: "Alice" and "alice"
// share an entry, while a password that differs in case does not match.
std::string composeCacheKey(std::string_view sLogMech, std::string_view sDiscoveryURL, std::string_view sClientID,
                            std::string_view sScope, std::string_view sOIDCToken, std::string_view sOIDCClaim,
                            std::string_view sUserName, std::string_view sPassword, std::string_view sLogData) {
  const std::string sUser = lowerASCII(sUserName);
  const std::string_view aParts[] = {sLogMech,   sDiscoveryURL, sClientID, sScope,  sOIDCToken,
                                     sOIDCClaim, sUser,         sPassword, sLogData};
  std::string key;
  for (std::size_t i = 0; i < std::size(aParts); ++i) {
    if (i > 0) key += '&';
    key += queryEscape(aParts[i]);
  }
  return key;
}

CacheEntry newCacheEntry(std::string_view sTokenEndpointURL, const CacheContext& ctx) {
  CacheEntry e;
  e.sEndpointURL = sTokenEndpointURL;
  e.sRefreshToken = ctx.sRefreshToken;
  e.sJWT = ctx.sJWT;
  e.nExpireTimeSecs = ctx.nExpireTimeSecs;
  e.sClaimValue = ctx.sClaimValue;
  e.sUserDesc = ctx.sUserDesc;
  e.nAccessTimeMs = currentTimeMillis();
  // Derived from the access time rather than from a second clock reading, so both describe the
  // same moment: 1700000000123 ms gives 1700000000 s.
  e.nCreateTimeSecs = e.nAccessTimeMs / 1000;
  return e;
}

// Counts the reuse before copying, so the copy's count includes this one. The pointer leads into
// the shared map, so the mutex must be held during the call; the copy can be used after it is
// released.
std::optional<CacheEntry> copyCacheEntry(CacheEntry* pEntry) {
  if (!pEntry) return std::nullopt;
  ++pEntry->nReuseCount;
  pEntry->nAccessTimeMs = currentTimeMillis();
  return *pEntry;
}

bool isCacheEntryValid(const CacheEntry& e, std::uint32_t uRefreshPercent, std::int64_t nNowSecs) {
  // The expiry comes from the token's unverified payload: any value must
  // compute without overflow.
  const __int128 nLifetime =
      e.nCreateTimeSecs < e.nExpireTimeSecs ? static_cast<__int128>(e.nExpireTimeSecs) - e.nCreateTimeSecs : 0;
  // The percentage moves the deadline ahead of the expiry. Created at 1000, expiring at 4600 and
  // with 10 percent, the lifetime is 3600 and the margin 360, so the entry is valid up to 4239 and
  // expired from 4240. With 0 percent the deadline is the expiry itself, as it is when the expiry
  // is not after the creation time.
  const __int128 nEarly = nLifetime * uRefreshPercent / 100;
  const __int128 nDeadline = static_cast<__int128>(e.nExpireTimeSecs) - nEarly;
  return static_cast<__int128>(nNowSecs) < nDeadline;
}

std::string reusePhrase(std::string_view sOIDCToken, std::int64_t nReuseCount) {
  return qm::Sprintf("%v reused %v", sOIDCToken, nReuseCount == 1 ? std::string("once")
                                                                   : std::to_string(nReuseCount) + " times");
}

std::size_t tokenCacheSize() {
  std::lock_guard<std::mutex> lock(g_mutexTokenCache);
  return tokenCache().size();
}

// Returns copies in the map's sorted order. They are the hex HMACs, from which the logon settings
// cannot be read.
std::vector<std::string> tokenCacheKeys() {
  std::lock_guard<std::mutex> lock(g_mutexTokenCache);
  std::vector<std::string> out;
  for (const auto& [key, entry] : tokenCache()) out.push_back(key);
  return out;
}

// Reports the outcome in sCacheStatus: "O" turned off, "M" miss, "H" valid hit, "X" expired
// without a refresh token, "D" expired with refresh disabled, "R" refreshed, "F" refresh refused.
// An empty sJWT with a nil error means that there is no token to use and the caller needs another
// way to get one.
qm::Result<CacheContext> getCacheEntry(OIDCSession& s, const OIDCFlowArgs& a, qm::SourceLocation where) {
  const OIDCParams& p = s.params;
  TraceScope trace(hasLog(s.con, LOG_TRACE), where);
  if (trace) {
    trace.Enter(qm::Sprintf("getCacheEntry %v sScope=%v bOAuth=%v", s.sSession, outsideText(a.sScope), a.bOAuth));
  }
  CacheContext ctx;
  qm::Error err;
  std::string sDesc;
  if (p.M_uOIDCCacheSize == 0) {
    ctx.sCacheStatus = "O";
    sDesc = "turned off";
  } else {
    // A token obtained from a provider verified at a weaker level (or with
    // other trust settings) than this session's is not handed to it.
    std::vector<std::string> asKeys;
    // The keys are computed before the lock is taken, which keeps the hashing out of the critical
    // section.
    for (const std::string& sTag : trustTags(s)) asKeys.push_back(keyFor(s, a, a.sUserName, sTag));
    std::optional<CacheEntry> hit;
    {
      std::lock_guard<std::mutex> lock(g_mutexTokenCache);
      auto& cache = tokenCache();
      // The first key found decides, even if its entry has expired; the remaining tags are then
      // not tried.
      for (const std::string& key : asKeys) {
        if (key.empty()) continue;
        if (auto it = cache.find(key); it != cache.end()) {
          // A copy is needed because another session may evict or replace the entry as soon as the
          // lock is released.
          hit = copyCacheEntry(&it->second);
          break;
        }
      }
    }
    if (!hit) {
      ctx.sCacheStatus = "M";
      sDesc = "miss";
    } else {
      const std::int64_t nNow = currentTimeSeconds();
      const bool bValid = isCacheEntryValid(*hit, p.M_uOIDCRefreshPercent, nNow);
      cacheDebug(s,
                 qm::Sprintf("getCacheEntry: nCreateTimeSecs=%v nExpireTimeSecs=%v oidc_refresh_percent=%v now=%v "
                             "valid=%v",
                             hit->nCreateTimeSecs, hit->nExpireTimeSecs, p.M_uOIDCRefreshPercent, nNow, bValid),
                 where);
      const std::string sPhrase = reusePhrase(p.M_sOIDCToken, hit->nReuseCount);
      if (bValid) {
        ctx.sCacheStatus = "H";
        ctx.sRefreshToken = hit->sRefreshToken;
        ctx.sJWT = hit->sJWT;
        ctx.nExpireTimeSecs = hit->nExpireTimeSecs;
        ctx.sClaimValue = hit->sClaimValue;
        ctx.sUserDesc = hit->sUserDesc;
        ctx.nReuseCount = hit->nReuseCount;
        sDesc = "hit with valid " + sPhrase;
      } else if (hit->sRefreshToken.empty()) {
        ctx.sCacheStatus = "X";
        sDesc = "hit with expired " + sPhrase;
      } else if (!p.M_bOIDCRefresh) {
        ctx.sCacheStatus = "D";
        sDesc = "hit with expired " + sPhrase + " and refresh disabled";
      } else {
        // The mutex must be free here: a successful refresh comes back to putCacheEntry, which
        // locks it again, and std::mutex is not recursive.
        err = doRefreshFlow(s, a, hit->sRefreshToken, ctx, where);
        if (err.IsNil()) {
          // A refusal by the provider is no error: doRefreshFlow then returns nil and leaves ctx
          // without a token.
          if (!ctx.sJWT.empty()) {
            ctx.sCacheStatus = "R";
            sDesc = "hit with expired " + sPhrase + ", used refresh token to obtain new " + p.M_sOIDCToken;
          } else {
            ctx.sCacheStatus = "F";
            sDesc = "hit with expired " + sPhrase + ", refresh failed";
          }
        } else {
          sDesc = "hit with expired " + sPhrase + ", refresh failed with an error";
        }
      }
    }
  }
  cacheDebug(s,
             qm::Sprintf("getCacheEntry: OIDC token cache %v for %v scope %v", sDesc,
                         a.sUserName.empty() ? std::string("default user") : "user " + a.sUserName,
                         outsideText(a.sScope)),
             where);
  // Runs for a valid hit and for a refreshed token alike. putCacheEntry skips this step for a
  // refresh, so the flow is completed once.
  if (err.IsNil() && !ctx.sJWT.empty()) completeOIDCFlow(s, a, ctx);
  if (trace) {
    trace.Leave(qm::Sprintf("getCacheEntry %v sScope=%v status=%v %v err=%v", s.sSession, outsideText(a.sScope),
                            ctx.sCacheStatus, secretForLog("sJWT", ctx.sJWT), err));
  }
  return qm::Result<CacheContext>(std::move(ctx), err);
}

// Fills ctx from the reply even when caching is turned off; a reply that fails to parse is neither
// stored nor completed.
qm::Error putCacheEntry(OIDCSession& s, const OIDCFlowArgs& a, const std::string& sTokenEndpointURL,
                        std::string_view sReply, CacheContext& ctx, bool bFromRefresh, qm::SourceLocation where) {
  const OIDCParams& p = s.params;
  TraceScope trace(hasLog(s.con, LOG_TRACE), where);
  if (trace) {
    trace.Enter(qm::Sprintf("putCacheEntry %v sScope=%v sTokenEndpointURL=%v %v bFromRefresh=%v", s.sSession,
                            outsideText(a.sScope), outsideURL(sTokenEndpointURL), secretForLog("sReply", sReply),
                            bFromRefresh));
  }
  qm::Error err = parseIdPResponse(s.con, p.M_sOIDCToken, p.M_sOIDCClaim, sTokenEndpointURL, sReply, ctx, where);
  if (err.IsNil() && p.M_uOIDCCacheSize != 0) {
    if (!a.sUserName.empty() && ctx.sClaimValue.empty()) {
      // Filed under an empty claim, the token could never be found by this
      // user's lookup; it is used for this flow only.
      cacheDebug(s,
                 qm::Sprintf("putCacheEntry: token without %v from %v is not cached", p.M_sOIDCClaim,
                             outsideURL(sTokenEndpointURL)),
                 where);
    } else {
      // Files the token under the user its claim names, not the one the logon asked for. If
      // "Alice" logs on and the claim says "alice", her next lookup finds it; if it says "bob",
      // only a lookup for bob can. Without a user name the user part stays empty, as in the
      // lookup.
      const std::string key =
          keyFor(s, a, a.sUserName.empty() ? std::string() : ctx.sClaimValue, trustTags(s).front());
      CacheEntry e = newCacheEntry(sTokenEndpointURL, ctx);
      std::size_t nRemoved = 0;
      std::size_t nSize = 0;
      std::vector<std::size_t> anRemovedAt;
      {
        std::lock_guard<std::mutex> lock(g_mutexTokenCache);
        auto& cache = tokenCache();
        // A refreshed token filed under the same key replaces the expired entry, with new creation
        // and access times.
        if (!key.empty()) cache.insert_or_assign(key, std::move(e));
        // The limit is this session's own but the map is shared, so several entries may have to
        // go. With 5 entries and a limit of 3, the two least recently accessed are erased, and
        // anRemovedAt holds 5 and 4.
        while (cache.size() > p.M_uOIDCCacheSize) {
          auto oldest = cache.begin();
          for (auto it = cache.begin(); it != cache.end(); ++it) {
            if (it->second.nAccessTimeMs < oldest->second.nAccessTimeMs) oldest = it;
          }
          anRemovedAt.push_back(cache.size());
          cache.erase(oldest);
          ++nRemoved;
        }
        nSize = cache.size();
      }
      // Logged from the recorded sizes after the lock is released, so that writing the log does
      // not hold up other sessions.
      for (std::size_t i = 0; i < anRemovedAt.size(); ++i) {
        cacheDebug(s, qm::Sprintf("putCacheEntry: removed key %v of %v", i + 1, anRemovedAt[i]), where);
      }
      cacheDebug(s, qm::Sprintf("putCacheEntry: stored token, removed %v, cache size %v", nRemoved, nSize), where);
    }
  }
  if (err.IsNil() && !bFromRefresh) completeOIDCFlow(s, a, ctx);
  if (trace) trace.Leave(qm::Sprintf("putCacheEntry %v sScope=%v err=%v", s.sSession, outsideText(a.sScope), err));
  return err;
}

qm::Error doRefreshFlow(OIDCSession& s, const OIDCFlowArgs& a, const std::string& sRefreshToken, CacheContext& ctx,
                        qm::SourceLocation where) {
  TraceScope trace(hasLog(s.con, LOG_TRACE), where);
  if (trace) {
    trace.Enter(qm::Sprintf("doRefreshFlow %v sScope=%v %v", s.sSession, outsideText(a.sScope),
                            secretForLog("sRefreshToken", sRefreshToken)));
  }
  // The lambda lets each early return still reach the closing trace below.
  qm::Error err = [&]() -> qm::Error {
    auto endpoint = fetchTokenEndpoint(s, a.sDiscoveryURL, where);
    if (!endpoint.ok()) return endpoint.error();
    // Checked before the body with the refresh token is built, so that nothing secret is sent to
    // an endpoint that is refused.
    if (qm::Error e = requireSecretEndpoint(s.con, *endpoint)) return makeDriverError(s.con, e, E_567, where);
    const std::string sBody =
        "grant_type=refresh_token&refresh_token=" + queryEscape(sRefreshToken) + "&scope=" + queryEscape(a.sScope);
    cacheDebug(s,
               qm::Sprintf("doRefreshFlow: POST %v %v", outsideURL(*endpoint), secretForLog("body", sBody)), where);
    // Status 400 is listed beside 200 so that a refused refresh token can be told apart from a
    // failed request.
    auto [resp, errHttp] =
        doHttpRequest(s.con, s.params.m_net, "POST", *endpoint, {{"Content-Type", "application/x-www-form-urlencoded"}},
                      std::vector<std::uint8_t>(sBody.begin(), sBody.end()), std::vector<int>{200, 400});
    if (errHttp) return makeDriverError(s.con, errHttp, E_567, where);
    if (resp.M_nCode != 200) {
      cacheDebug(s, qm::Sprintf("doRefreshFlow: refresh refused with status %v", resp.M_nCode), where);
      return {};
    }
    const std::string sReply(resp.M_abyBody.begin(), resp.M_abyBody.end());
    // Passing true for bFromRefresh leaves completeOIDCFlow to getCacheEntry.
    return putCacheEntry(s, a, *endpoint, sReply, ctx, true, where);
  }();
  if (trace) trace.Leave(qm::Sprintf("doRefreshFlow %v sScope=%v err=%v", s.sSession, outsideText(a.sScope), err));
  return err;
}

}  // namespace quelmarksql
