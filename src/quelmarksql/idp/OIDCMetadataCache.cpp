/*
 * Keeps provider discovery documents in a process-wide map and reads token replies into a
 * CacheContext. A lookup tries the session's own trust tag first and then the stronger ones; a
 * miss or an expired entry leads to one GET, whose reply is stored under the session's own tag.
 * The map is touched only under its mutex, which is released before the request goes out. Reply
 * parsing does not use the map: it picks the token out of the JSON, splits it as a JWT and copies
 * expiry and claim from the payload.
 */
#include "quelmarksql/idp/OIDCMetadataCache.h"

#include <map>
#include <mutex>

#include "platform/Format.h"
#include "quelmarksql/net/JSONUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/TimeUtil.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/SecUtil.h"
#include "quelmarksql/base/OutsideText.h"

namespace quelmarksql {
namespace {

// Discovery URL and trust tag to the last document fetched under that tag;
// entries are replaced, never removed. The mutex is held for one lookup or
// one store.
std::mutex g_mutexOIDCMetadataCache;
// The map is allocated on first use and never deleted, so it stays valid for a session that still
// runs while the process shuts down its static objects. Callers hold g_mutexOIDCMetadataCache for
// as long as they use the reference.
std::map<std::string, OIDCMetadataCacheEntry>& oidcMetadataCache() {
  static auto* const m = new std::map<std::string, OIDCMetadataCacheEntry>();
  return *m;
}

// No tag contains 0x1F, so the last separator marks where the URL ends and two different pairs
// cannot give the same key.
std::string cacheKey(std::string_view sURL, std::string_view sTag) {
  std::string key(sURL);
  key += '\x1F';
  key += sTag;
  return key;
}

}  // namespace

std::vector<std::string> providerTrustTags(const NetParams& params, bool bTLS) {
  if (!bTLS) return {"plain"};
  // Levels collapse into three classes: 7 counts as 6, 5 stays 5, and 4 or less becomes 0.
  const int nLevel = params.m_nOIDCSSLModeLevel >= 6 ? 6 : params.m_nOIDCSSLModeLevel == 5 ? 5 : 0;
  // The separator keeps neighbouring settings apart; without it, text moved from the end of one to
  // the start of the next would give the same digest.
  const std::string sSettings = qm::Sprintf("%v\x1F%v\x1F%v\x1F%v\x1F%v\x1F%v", params.M_sSSLBase64, params.M_sSSLCAFile,
                                            params.M_sSSLCAPath, params.M_sSSLCRC, params.M_bSSLOCSP, params.M_bSSLCRL);
  const std::string sTrust = encodeBase64URL(hashBytesSHA256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sSettings.data()), sSettings.size())));
  std::vector<std::string> tags;
  if (nLevel == 0) tags.push_back("0");
  // Ascending order puts the session's own class first, which the store relies on through front().
  // Level 5 gives "5:digest" and "6:digest", level 6 only "6:digest", and level 0 has "0" ahead of
  // both.
  for (int n : {5, 6}) {
    if (n >= nLevel) tags.push_back(std::to_string(n) + ":" + sTrust);
  }
  return tags;
}

qm::Result<HttpResponse> getOIDCMetadataResponse(const SessionTag& con, const NetParams& params,
                                                 std::uint32_t uMetadataCacheSecs, const std::string& sURL,
                                                 qm::SourceLocation where) {
  const std::string sRedacted = outsideURL(sURL);
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("getOIDCMetadataResponse sURL=%v", sRedacted));
  std::string sDesc = "miss";
  std::optional<HttpResponse> resp;
  // A document verified at a weaker level (or with other trust settings)
  // than this session's never names the endpoint that gets its credentials.
  const auto url = parseRequestURL(sURL);
  // A URL that does not parse counts as not TLS and gets the tag "plain".
  const std::vector<std::string> asTags = providerTrustTags(params, url.ok() && url->sScheme == "https");
  {
    std::lock_guard<std::mutex> lock(g_mutexOIDCMetadataCache);
    const auto& cache = oidcMetadataCache();
    for (const std::string& sTag : asTags) {
      const auto it = cache.find(cacheKey(sURL, sTag));
      if (it == cache.end()) continue;
      // With a fetch at second 1000 and 600 seconds of lifetime, second 1599 is still a hit and
      // 1600 is not. An expired entry does not end the search, since a stronger tag may hold a
      // fresher document.
      if (currentTimeSeconds() < it->second.m_nCreateTimeSecs + static_cast<std::int64_t>(uMetadataCacheSecs)) {
        // The reply is copied while the lock is held, because another session may replace the
        // entry as soon as it is released.
        resp = it->second.m_resp;
        sDesc = "hit";
        break;
      }
      sDesc = "refresh";
    }
  }
  qm::Error err;
  if (!resp) {
    auto [fetched, errHttp] =
        doHttpRequest(con, params, "GET", sURL, HttpHeaders{}, std::nullopt, std::vector<int>{200});
    if (errHttp) {
      err = makeDriverError(con, errHttp, E_566, where);
    } else {
      // The time is read after the request, so a slow fetch does not shorten the entry's lifetime.
      const std::int64_t nNow = currentTimeSeconds();
      std::lock_guard<std::mutex> lock(g_mutexOIDCMetadataCache);
      // The map gets a copy here, before the next line moves the reply out.
      oidcMetadataCache()[cacheKey(sURL, asTags.front())] = OIDCMetadataCacheEntry{fetched, nNow};
      resp = std::move(fetched);
    }
  }
  if (hasLog(con, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("getOIDCMetadataResponse: OIDC metadata cache %v for %v", sDesc, sRedacted), where);
  }
  if (trace) {
    trace.Leave(qm::Sprintf("getOIDCMetadataResponse sURL=%v len(body)=%v err=%v", sRedacted,
                            resp ? resp->M_abyBody.size() : 0, err));
  }
  if (err) return err;
  return std::move(*resp);
}

qm::Result<std::pair<std::string, std::string>> getJWTHeaderAndPayload(const SessionTag& con,
                                                                       std::string_view sToken,
                                                                       qm::SourceLocation where) {
  std::vector<std::string_view> parts;
  // Empty parts count: "a." gives two parts, and an empty token gives one empty part.
  for (std::string_view rest = sToken;;) {
    const std::size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  std::pair<std::string, std::string> out;
  // The third part, the signature, is counted but not decoded. Any other number of parts is no
  // error here; parseIdPResponse turns the empty texts into error 568.
  if (parts.size() == 3) {
    for (int i = 0; i < 2; ++i) {
      auto decoded = decodeBase64URL(parts[static_cast<std::size_t>(i)]);
      if (!decoded.ok()) return decoded.error();
      (i == 0 ? out.first : out.second).assign(decoded->begin(), decoded->end());
    }
  }
  if (hasLog(con, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("getJWTHeaderAndPayload: %v part(s) sHeader=%v sPayload=%v", parts.size(),
                       outsideText(out.first), outsideText(out.second)),
           where);
  }
  return out;
}

qm::Error parseIdPResponse(const SessionTag& con, std::string_view sOIDCToken, std::string_view sOIDCClaim,
                           std::string_view sTokenEndpointURL, std::string_view sReply, CacheContext& ctx,
                           qm::SourceLocation where) {
  const std::string sRedacted = outsideURL(sTokenEndpointURL);
  TraceScope trace(hasLog(con, LOG_TRACE), where);
  if (trace) {
    trace.Enter(qm::Sprintf("parseIdPResponse sOIDCToken=%v sOIDCClaim=%v sTokenEndpointURL=%v %v", sOIDCToken,
                            sOIDCClaim, sRedacted, secretForLog("sReply", sReply)));
  }
  qm::Error err;
  auto missing = [&](const qm::Error& cause) { return makeDriverError(con, cause, Rep2(E_568, sOIDCToken, sRedacted), where); };
  // The steps run in a lambda called at once, so that each early return still reaches the log
  // lines and the trace exit below.
  [&] {
    auto refresh = getStringFromJSON(con, "refresh_token", sReply, nullptr);
    // Assigned in both cases, so a refresh token left in ctx from earlier does not outlive a reply
    // without one.
    ctx.sRefreshToken = refresh.ok() ? std::move(*refresh) : std::string();
    auto token = getStringFromJSON(con, sOIDCToken, sReply, nullptr);
    if (!token.ok() || token->empty()) {
      err = missing(token.error());
      return;
    }
    // From here on ctx holds the token even if a later check fails, so the returned error has to
    // be looked at before ctx is used.
    ctx.sJWT = std::move(*token);
    auto parts = getJWTHeaderAndPayload(con, ctx.sJWT, where);
    if (!parts.ok()) {
      err = missing(parts.error());
      return;
    }
    const auto& [sHeader, sPayload] = *parts;
    if (sHeader.empty() || sPayload.empty()) {
      err = missing({});
      return;
    }
    auto exp = getIntFromJSON(con, "exp", sPayload, nullptr, 0);
    if (!exp.ok()) {
      // An unreadable "exp" is passed on as it is, without the 568 wrapping of the other failures.
      err = exp.error();
      return;
    }
    ctx.nExpireTimeSecs = *exp;
    // A missing claim does not fail the logon; the description then reads, for example,
    // "access_token email unavailable".
    auto claim = getStringFromJSON(con, sOIDCClaim, sPayload, nullptr);
    ctx.sClaimValue = claim.ok() ? std::move(*claim) : std::string();
    ctx.sUserDesc = qm::Sprintf("%v %v %v", sOIDCToken, sOIDCClaim,
                                ctx.sClaimValue.empty() ? std::string("unavailable") : ctx.sClaimValue);
  }();
  if (hasLog(con, LOG_DEBUG)) {
    logMsg(LOG_TAG_DRIVER, "DEBUG",
           qm::Sprintf("parseIdPResponse: %v %v nExpireTimeSecs=%v sClaimValue=%v sUserDesc=%v",
                       secretForLog("sRefreshToken", ctx.sRefreshToken), secretForLog("sJWT", ctx.sJWT),
                       ctx.nExpireTimeSecs, outsideText(ctx.sClaimValue), outsideText(ctx.sUserDesc)),
           where);
  }
  if (trace) trace.Leave(qm::Sprintf("parseIdPResponse sTokenEndpointURL=%v err=%v", sRedacted, err));
  return err;
}

}  // namespace quelmarksql
