/*
 * Runs the identity-provider flows that a session's logon mechanism calls for and leaves the
 * resulting token in the session. doAllNeededOIDCFlows validates the parameters, settles client,
 * scopes and discovery URL, and calls doSingleOIDCFlow per scope, the logon scope first. That asks
 * the token cache and, when it has no token, runs the mechanism's grant; fetchTokenEndpoint and
 * requestToken are steps such grants can share. completeOIDCFlow records a finished flow in the
 * session and may store a finder, from which findToken later repeats the same flow. OIDCSession
 * carries the shared state throughout.
 */
#include "quelmarksql/idp/OIDCFlowDriver.h"

#include <array>

#include "platform/Format.h"
#include "quelmarksql/net/JSONUtil.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/Set.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/base/URL.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/BearerFlow.h"
#include "quelmarksql/idp/BrowserAuth.h"
#include "quelmarksql/idp/ClientCredFlow.h"
#include "quelmarksql/idp/ClientSecretFlow.h"
#include "quelmarksql/idp/DeviceCodeFlow.h"
#include "quelmarksql/idp/OIDCMetadataCache.h"
#include "quelmarksql/idp/PasswordFlow.h"
#include "quelmarksql/idp/TokenCache.h"
#include "quelmarksql/base/OutsideText.h"

namespace quelmarksql {

namespace {

// A control character is used because it is unlikely in names, URLs or scopes. makeTokenFinder and
// parseTokenFinder must agree on it.
constexpr char FINDER_SEPARATOR = '\x1F';
constexpr std::string_view DISCOVERY_SUFFIX = "/.well-known/openid-configuration";

void debugLine(const OIDCSession& s, const std::string& sText, qm::SourceLocation where) {
  if (hasLog(s.con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", sText, where);
}

bool given(const std::string& s) { return !s.empty(); }

// Raises the entry with the mechanism's name filled in and no underlying cause, so one entry can
// serve several mechanisms.
qm::Error refuse(const OIDCSession& s, const Error1Factory& e) {
  return makeDriverError(s.con, {}, Rep1(e, s.params.M_sLogMech));
}

struct Mechanism {
  std::string_view sName;
  qm::Error (*validate)(const OIDCSession&);
  qm::Error (*grant)(OIDCSession&, const OIDCFlowArgs&, CacheContext&);
};

// Ties each mechanism name to its parameter check and its grant. A new mechanism needs a row here,
// and the array size must grow with it.
constexpr std::array<Mechanism, 6> MECHANISMS = {{
    {"BROWSER", validateBrowserAuth, doBrowserAuth},
    {"CODE", validateDeviceCodeFlow, doDeviceCodeFlow},
    {"CRED", validateClientCredFlow, doClientCredFlow},
    {"ROPC", validatePasswordFlow, doPasswordFlow},
    {"SECRET", validateClientSecretFlow, doClientSecretFlow},
    {"BEARER", validateBearerFlow, doBearerFlow},
}};

// The comparison is exact, letter case included. Null means that the name has no identity-provider
// flow, which callers must test for.
const Mechanism* findMechanism(std::string_view sLogMech) {
  for (const Mechanism& m : MECHANISMS) {
    if (m.sName == sLogMech) return &m;
  }
  return nullptr;
}

std::string argsForLog(const OIDCFlowArgs& a) {
  return qm::Sprintf("sUserName=%v %v sDiscoveryURL=%v sClientID=%v sScope=%v bOAuth=%v", a.sUserName,
                     secretForLog("sPassword", a.sPassword), outsideURL(a.sDiscoveryURL), outsideText(a.sClientID),
                     outsideText(a.sScope), a.bOAuth);
}

// Keeps empty fields: "a||b" gives "a", "" and "b", and an empty text gives one empty field. The
// result therefore has at least one element, so a scope list always leads to one flow or more.
std::vector<std::string> splitAt(std::string_view s, char c) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t i = s.find(c);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

std::string queryEscape(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: a byte above 127 in a signed char would give a negative index into
  // HEX. The UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // Form encoding writes a space as "+", and a real plus sign becomes "%2B", so the two stay
      // distinct.
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string normalizeDiscoveryURL(std::string_view sURL) {
  while (!sURL.empty() && sURL.back() == '/') sURL.remove_suffix(1);
  std::string s(sURL);
  // The size test comes first because the subtraction would wrap around for a shorter text and
  // substr would throw. "/realm/" has lost its slash by now and gains the suffix, while a URL that
  // already ends in it, in any letter case, is kept.
  if (s.size() >= DISCOVERY_SUFFIX.size() &&
      equalFoldASCII(std::string_view(s).substr(s.size() - DISCOVERY_SUFFIX.size()), DISCOVERY_SUFFIX)) {
    return s;
  }
  return s + std::string(DISCOVERY_SUFFIX);
}

// Joins five texts and the flag in the order parseTokenFinder reads them. The password is included
// in clear, since findToken needs it to repeat the grant, so a finder is as secret as the
// password.
std::string makeTokenFinder(const OIDCFlowArgs& a) {
  std::string s;
  for (const std::string* f : {&a.sUserName, &a.sPassword, &a.sDiscoveryURL, &a.sClientID, &a.sScope}) {
    s += *f;
    s += FINDER_SEPARATOR;
  }
  return s + (a.bOAuth ? "true" : "false");
}

qm::Result<OIDCFlowArgs> parseTokenFinder(std::string_view sFinder) {
  std::vector<std::string> f = splitAt(sFinder, FINDER_SEPARATOR);
  // A user name or password holding the separator itself cannot be replayed.
  if (f.size() != 6 || (f[5] != "true" && f[5] != "false")) {
    return qm::Error::New(qm::Sprintf("token finder of %v fields cannot be replayed", f.size()));
  }
  return OIDCFlowArgs{f[0], f[1], f[2], f[3], f[4], f[5] == "true"};
}

// ---------------------------------------------------------------- validators

qm::Error validateBrowserAuth(const OIDCSession& s) {
  // User name is allowed, and completeOIDCFlow passes it on as the login hint. Password and logon
  // data are refused.
  const OIDCParams& p = s.params;
  if (given(p.M_sPassword)) return refuse(s, E_553);
  if (given(p.M_sLogData)) return refuse(s, E_554);
  return {};
}

qm::Error validateDeviceCodeFlow(const OIDCSession& s) { return validateBrowserAuth(s); }

// Client id and scope are read from the logon data for this mechanism, so giving them as separate
// parameters is refused instead of being ignored.
qm::Error validateClientCredFlow(const OIDCSession& s) {
  const OIDCParams& p = s.params;
  if (given(p.M_sUserName)) return refuse(s, E_552);
  if (given(p.M_sPassword)) return refuse(s, E_553);
  if (given(p.M_sOIDCClientID)) return refuse(s, E_314);
  if (given(p.M_sOIDCScope)) return refuse(s, E_315);
  if (given(p.M_sOAuthScopes)) return refuse(s, E_313);
  if (!given(p.M_sLogData)) return refuse(s, E_495);
  return {};
}

// The one mechanism here that requires both a user name and a password.
qm::Error validatePasswordFlow(const OIDCSession& s) {
  const OIDCParams& p = s.params;
  if (!given(p.M_sUserName)) return refuse(s, E_391);
  if (!given(p.M_sPassword)) return refuse(s, E_390);
  if (given(p.M_sLogData)) return refuse(s, E_554);
  return {};
}

// Logon data is required, but client id and scope may be given as parameters, unlike CRED.
qm::Error validateClientSecretFlow(const OIDCSession& s) {
  const OIDCParams& p = s.params;
  if (given(p.M_sUserName)) return refuse(s, E_552);
  if (given(p.M_sPassword)) return refuse(s, E_553);
  if (given(p.M_sOAuthScopes)) return refuse(s, E_313);
  if (!given(p.M_sLogData)) return refuse(s, E_494);
  return {};
}

// Missing logon data passes this check, where SECRET refuses it.
qm::Error validateBearerFlow(const OIDCSession& s) {
  const OIDCParams& p = s.params;
  if (given(p.M_sUserName)) return refuse(s, E_552);
  if (given(p.M_sPassword)) return refuse(s, E_553);
  if (given(p.M_sOAuthScopes)) return refuse(s, E_313);
  return {};
}

// ---------------------------------------------------------------- the flows

qm::Error doAllNeededOIDCFlows(OIDCSession& s, qm::SourceLocation where) {
  const OIDCParams& p = s.params;
  const Mechanism* mech = findMechanism(p.M_sLogMech);
  // Success, not an error: other logon mechanisms need no identity provider, and the session is
  // left untouched.
  if (!mech) return {};
  TraceScope trace(hasLog(s.con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("doAllNeededOIDCFlows %v logmech=%v", s.sSession, p.M_sLogMech));
  // The lambda gathers every early return into `err`, so the closing trace line is written for
  // failures too.
  qm::Error err = [&]() -> qm::Error {
    if (qm::Error e = mech->validate(s)) return e;
    // Without a gateway host ("-none") there are no gateway settings to demand. Otherwise both
    // must be present, even when parameters override them below.
    if (p.M_sHostName != "-none" &&
        (s.gtw.M_sIdentityProviderURL.empty() || s.gtw.M_sIdentityProviderClientID.empty())) {
      return refuse(s, E_556);
    }
    std::string sClientID;
    std::string sScope;
    if (p.M_sLogMech == "CRED") {
      const auto form = parseFormData(p.M_sLogData);
      if (auto it = form.find("client_id"); it != form.end()) sClientID = it->second;
      if (auto it = form.find("scope"); it != form.end()) sScope = it->second;
    } else {
      sClientID = given(p.M_sOIDCClientID) ? p.M_sOIDCClientID : s.gtw.M_sIdentityProviderClientID;
      // An explicit parameter wins over the gateway's setting, and "openid" is the last resort.
      sScope = given(p.M_sOIDCScope)                        ? p.M_sOIDCScope
               : given(s.gtw.M_sIdentityProviderOIDCScope) ? s.gtw.M_sIdentityProviderOIDCScope
                                                            : std::string("openid");
    }
    const std::string sDiscoveryURL =
        normalizeDiscoveryURL(given(p.M_sOIDCMetadata) ? p.M_sOIDCMetadata : s.gtw.M_sIdentityProviderURL);
    // The logon scope must come first, as the loop tells it apart by position. "openid" with OAuth
    // scopes "a|b" gives three flows, the last two with bOAuth set.
    const std::vector<std::string> asScopes = splitAt(joinStrings(sScope, "|", p.M_sOAuthScopes), '|');
    debugLine(s,
              qm::Sprintf("doAllNeededOIDCFlows: logmech=%v sDiscoveryURL=%v sClientID=%v scopes=%v (%v)",
                          p.M_sLogMech, outsideURL(sDiscoveryURL), outsideText(sClientID),
                          outsideText(joinStrings(sScope, "|", p.M_sOAuthScopes)),
                          asScopes.size()),
              where);
    for (std::size_t i = 0; i < asScopes.size(); ++i) {
      OIDCFlowArgs a{p.M_sUserName, p.M_sPassword, sDiscoveryURL, sClientID, asScopes[i], i > 0};
      auto r = doSingleOIDCFlow(s, a, where);
      // The first failure ends the loop, but what earlier scopes stored in the session remains.
      if (!r.ok()) return r.error();
    }
    return {};
  }();
  if (trace) {
    trace.Leave(qm::Sprintf("doAllNeededOIDCFlows %v logmech=%v m_setTokenFinders.Len=%v err=%v", s.sSession,
                            p.M_sLogMech, s.setTokenFinders.Len(), err));
  }
  return err;
}

qm::Result<std::optional<ScopeToken>> doSingleOIDCFlow(OIDCSession& s, const OIDCFlowArgs& a,
                                                       qm::SourceLocation where) {
  TraceScope trace(hasLog(s.con, LOG_TRACE), where);
  if (trace) trace.Enter(qm::Sprintf("doSingleOIDCFlow %v %v", s.sSession, argsForLog(a)));
  const Mechanism* mech = findMechanism(s.params.M_sLogMech);
  qm::Error err;
  std::optional<ScopeToken> out;
  // A context without a token is not an error: it means that a grant is needed, and the grant
  // receives this same context to fill.
  auto ctx = getCacheEntry(s, a, where);
  if (!ctx.ok()) {
    err = ctx.error();
  } else if (ctx->sJWT.empty()) {
    // The mechanism is tested again because findToken arrives here without passing
    // doAllNeededOIDCFlows.
    err = mech ? mech->grant(s, a, *ctx)
               : qm::Error::New(qm::Sprintf("logmech %v has no identity-provider flow", s.params.M_sLogMech));
  }
  // Looks at the context after the grant, so cached and newly granted tokens are treated alike. No
  // error and no token gives an empty optional.
  if (err.IsNil() && ctx.has_value() && !ctx->sJWT.empty()) out = ScopeToken{a.sScope, ctx->sJWT};
  if (trace) {
    trace.Leave(qm::Sprintf("doSingleOIDCFlow %v sScope=%v status=%v %v err=%v", s.sSession, outsideText(a.sScope),
                            ctx.has_value() ? ctx->sCacheStatus : std::string(),
                            secretForLog("sJWT", out ? out->second : std::string()), err));
  }
  if (!err.IsNil()) return err;
  return out;
}

void completeOIDCFlow(OIDCSession& s, const OIDCFlowArgs& a, const CacheContext& ctx) {
  const OIDCParams& p = s.params;
  clientAttributesExtra& x = s.extra;
  // Empty means that there was no cache status, while "0" is a real count.
  const std::string sReuse = ctx.sCacheStatus.empty() ? std::string() : std::to_string(ctx.nReuseCount);
  const std::string sRefresh = ctx.sRefreshToken.empty() ? "N" : "Y";
  const std::string sTTL = std::to_string(ctx.tokenTTLSecs());
  if (a.bOAuth && !a.sScope.empty()) {
    // The three fields run in parallel, one entry per OAuth scope: scopes "a|b", reuse counts
    // "0,2" and refresh letters "NY" belong together by position.
    x.m_sOAuthReuseCounts = joinStrings(x.m_sOAuthReuseCounts, ",", sReuse);
    x.m_sOAuthRefreshAvail += sRefresh;
    x.m_sOAuthScopes = joinStrings(x.m_sOAuthScopes, "|", a.sScope);
  }
  // Bit 1 of the level asks for a finder for the logon scope, bit 2 for the OAuth scopes, so 3
  // covers both. Token mode asks for them whatever the level, but an empty scope gets none.
  const bool bFinder = !a.sScope.empty() && (p.M_bTokenMode || (!a.bOAuth && (p.M_uOAuthLevel & 1) != 0) ||
                                             (a.bOAuth && (p.M_uOAuthLevel & 2) != 0));
  if (bFinder) s.setTokenFinders.Add(makeTokenFinder(a));
  debugLine(s,
            qm::Sprintf("completeOIDCFlow: sScope=%v bOAuth=%v status=%v reuse=%v refresh=%v ttl=%v %v finder=%v",
                        outsideText(a.sScope), a.bOAuth, ctx.sCacheStatus, sReuse, sRefresh, sTTL,
                        secretForLog("sJWT", ctx.sJWT), bFinder),
            qm::SourceLocation::Current());
  // All that follows describes the logon token. Without this return, the token of an additional
  // scope would replace the one used to log on.
  if (a.bOAuth) return;
  x.m_sOIDCMetadataURL = a.sDiscoveryURL;
  x.m_sOIDCClientID = a.sClientID;
  x.m_sLogonOIDCScope = a.sScope;
  x.m_sOIDCLoginHint = a.sUserName;
  x.m_sOIDCTokenKind = ctx.sUserDesc;
  x.m_sTokenCacheStatus = ctx.sCacheStatus;
  x.m_sTokenReuseCount = sReuse;
  x.m_sRefreshTokenAvail = sRefresh;
  x.m_sTokenTTLSecs = sTTL;
  // The database logon goes on with the token: whichever mechanism obtained it, it is handed over
  // as a JWT.
  s.sLogMechForQMGSS = "JWT";
  s.sLogDataForQMGSS = "token=" + ctx.sJWT;
  if (!ctx.sCacheStatus.empty()) s.bNoTransmitCredentials = true;
}

// Repeats the flow with the finder's own arguments but the session's current mechanism, so the
// session must still have the M_sLogMech that made the finder.
qm::Result<std::optional<ScopeToken>> findToken(OIDCSession& s, std::string_view sFinder, qm::SourceLocation where) {
  auto a = parseTokenFinder(sFinder);
  if (!a.ok()) return a.error();
  return doSingleOIDCFlow(s, *a, where);
}

// ---------------------------------------------------------------- common grant steps

qm::Result<std::string> fetchTokenEndpoint(OIDCSession& s, const std::string& sDiscoveryURL,
                                           qm::SourceLocation where) {
  auto resp = getOIDCMetadataResponse(s.con, s.params.m_net, s.params.M_uOIDCMetadataCache, sDiscoveryURL, where);
  if (!resp.ok()) return resp.error();
  s.extra.m_sIdpProxyUsed = resp->M_sProxyUsed;
  s.extra.m_sIdpProtocol = resp->M_sProtocol;
  s.extra.m_sIdpCipher = resp->M_sCipher;
  s.extra.m_sIdpCertStatus = resp->M_sCertStatus;
  const std::string sDoc(resp->M_abyBody.begin(), resp->M_abyBody.end());
  return getStringFromJSON(s.con, "token_endpoint", sDoc, &E_454, where);
}

qm::Error requestToken(OIDCSession& s, const OIDCFlowArgs& a, const std::string& sTokenEndpoint,
                       const HttpHeaders& aasHeaders, const std::string& sBody, CacheContext& ctx,
                       qm::SourceLocation where) {
  // Tested here as well as in debugLine, to spare building the header text when debug logging is
  // off. Values pass through secretForLog because they may hold credentials.
  if (hasLog(s.con, LOG_DEBUG)) {
    std::string sHeaders;
    for (const auto& [sName, sValue] : aasHeaders) sHeaders += " " + secretForLog(sName, sValue);
    debugLine(s,
              qm::Sprintf("requestToken: POST %v%v %v", outsideURL(sTokenEndpoint), sHeaders,
                          secretForLog("body", sBody)),
              where);
  }
  // The body or the headers carry a password, a client secret or an
  // assertion: never to a plain-http endpoint.
  if (qm::Error e = requireSecretEndpoint(s.con, sTokenEndpoint)) return makeDriverError(s.con, e, E_567, where);
  // Any status but 200 is to come back as an error, so the reply handed to putCacheEntry is from a
  // successful request.
  auto [resp, err] = doHttpRequest(s.con, s.params.m_net, "POST", sTokenEndpoint, aasHeaders,
                                   std::vector<std::uint8_t>(sBody.begin(), sBody.end()), std::vector<int>{200});
  if (err) return makeDriverError(s.con, err, E_567, where);
  const std::string sReply(resp.M_abyBody.begin(), resp.M_abyBody.end());
  return putCacheEntry(s, a, sTokenEndpoint, sReply, ctx, false, where);
}

}  // namespace quelmarksql
