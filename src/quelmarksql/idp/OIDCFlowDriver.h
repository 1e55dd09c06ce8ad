// The identity-provider flow driver: six logon mechanisms log on with a token
// from an OpenID Connect provider instead of a database password. After the
// configuration exchange the session hands its view (OIDCSession) to
// doAllNeededOIDCFlows, which checks the connection parameters, works out the
// discovery URL, the client id and the scopes, and obtains one token per
// scope from the token cache or by the mechanism's grant; the logon scope's
// token turns the logon into a JWT logon with "token=<token>".
//
// Tokens that must be replayed later are recorded as token finders; the
// request layer replays them through findToken for the OAuth-tokens parcel.
//
// Nothing here logs a password, client secret, logon data, token, refresh
// token, cache key or token finder: such values appear by name and length.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/SourceLocation.h"
#include "quelmarksql/idp/CacheContext.h"
#include "quelmarksql/idp/ClientAttributesExtra.h"
#include "quelmarksql/net/HttpClient.h"
#include "quelmarksql/net/NetParams.h"
#include "quelmarksql/base/SessionTag.h"

namespace quelmarksql {

class Set;

// The connection parameters the flows read (field names as in ConParams).
struct OIDCParams {
  std::string M_sLogMech;  // upper case
  std::string M_sHostName;
  std::string M_sUserName;
  std::string M_sPassword;  // secret
  std::string M_sLogData;   // secret (SECRET: the client secret; CRED: the form body)
  std::string M_sOIDCClientID;
  std::string M_sOIDCScope;
  std::string M_sOIDCMetadata;
  std::string M_sOAuthScopes;
  std::uint32_t M_uOAuthLevel = 0;
  bool M_bTokenMode = false;
  std::uint32_t M_uOIDCCacheSize = 100;
  bool M_bOIDCRefresh = true;
  std::uint32_t M_uOIDCRefreshPercent = 15;
  std::string M_sOIDCToken = "access_token";
  std::string M_sOIDCClaim = "email";
  std::uint32_t M_uOIDCMetadataCache = 600;
  std::string M_sJWSAlgorithm = "RS256";
  std::string M_sJWSAudience;
  std::string M_sJWSCert;
  std::string M_sJWSPrivateKey;
  // The browser logon and the device-code flow.
  std::string M_sBrowser;
  std::int32_t M_nBrowserTabTimeout = 5;  // seconds; negative: the page stays open
  std::uint32_t M_uBrowserTimeout = 180;  // seconds
  std::string M_sOIDCPrompt;
  std::int64_t m_nRedirectPortFirst = 0;  // 0: the system picks the port
  std::int64_t m_nRedirectPortLast = 0;
  std::string M_sCodeAppendFile = "-out";
  NetParams m_net;  // the HTTP client's settings (oidc_sslmode level, proxies, trust)
};

// What the gateway's configuration reported about its identity provider.
struct OIDCGatewayFacts {
  std::string M_sIdentityProviderURL;
  std::string M_sIdentityProviderClientID;
  std::string M_sIdentityProviderOIDCScope;
};

// One session as the flows see it: its parameters and gateway facts by
// value, and the session fields the flows write by reference. `con` serves
// log bits and error texts (and the HTTP client's errors) only.
struct OIDCSession {
  SessionTag con;
  std::string sSession;  // the connection's log form, for trace lines
  OIDCParams params;
  OIDCGatewayFacts gtw;
  clientAttributesExtra& extra;
  std::string& sLogMechForQMGSS;
  std::string& sLogDataForQMGSS;
  bool& bNoTransmitCredentials;
  Set& setTokenFinders;
};

// The arguments every flow step carries: user name, password, discovery
// URL, client id, scope, and whether the scope is an OAuth scope (every scope
// after the first) rather than the logon scope.
struct OIDCFlowArgs {
  std::string sUserName;
  std::string sPassword;
  std::string sDiscoveryURL;
  std::string sClientID;
  std::string sScope;
  bool bOAuth = false;
};

// A scope and its token.
using ScopeToken = std::pair<std::string, std::string>;

// Called once per logon after the configuration exchange: for BROWSER, CODE,
// CRED, ROPC, SECRET and BEARER the validator of the mechanism, error 556
// when the gateway named no provider (unless host is "-none"), then one flow
// per scope; the first failure is returned. Any other mechanism: success,
// nothing changed.
qm::Error doAllNeededOIDCFlows(OIDCSession& s, qm::SourceLocation where = qm::SourceLocation::Current());

// One scope: the cache lookup, then, without a token, the mechanism's grant.
// The pair is present exactly when a token was obtained.
qm::Result<std::optional<ScopeToken>> doSingleOIDCFlow(OIDCSession& s, const OIDCFlowArgs& a,
                                                       qm::SourceLocation where = qm::SourceLocation::Current());

// Records one obtained token: the OAuth fields or the logon scope's fields of
// the client attributes, the token finder where oauth_level or token mode
// asks for one, and for the logon scope the JWT mechanism with
// "token=<token>".
void completeOIDCFlow(OIDCSession& s, const OIDCFlowArgs& a, const CacheContext& ctx);

// The replay of a token finder: doSingleOIDCFlow with its six fields.
qm::Result<std::optional<ScopeToken>> findToken(OIDCSession& s, std::string_view sFinder,
                                                qm::SourceLocation where = qm::SourceLocation::Current());

// The validators, each check in order; every message names logmech.
qm::Error validateBrowserAuth(const OIDCSession& s);
qm::Error validateDeviceCodeFlow(const OIDCSession& s);
qm::Error validateClientCredFlow(const OIDCSession& s);
qm::Error validatePasswordFlow(const OIDCSession& s);
qm::Error validateClientSecretFlow(const OIDCSession& s);
qm::Error validateBearerFlow(const OIDCSession& s);

// The six fields joined by the unit separator (0x1F); the last is "true" for
// an OAuth scope, "false" for the logon scope.
std::string makeTokenFinder(const OIDCFlowArgs& a);
// The reverse; an error unless the text has exactly six fields and a truth
// value last.
qm::Result<OIDCFlowArgs> parseTokenFinder(std::string_view sFinder);

// The discovery URL: trailing "/" removed; "/.well-known/openid-configuration"
// appended unless the text ends with it (compared without letter case).
std::string normalizeDiscoveryURL(std::string_view sURL);

// Query escaping of form values: a blank becomes "+", every byte but ASCII
// letters, digits and "-", "_", ".", "~" becomes "%" and two upper-case hex
// digits.
std::string queryEscape(std::string_view s);

// The grants' common steps. The token endpoint of the discovery document
// (cached; its connection facts are copied into the client attributes):
// error 566 when the document cannot be had, 454 without "token_endpoint".
qm::Result<std::string> fetchTokenEndpoint(OIDCSession& s, const std::string& sDiscoveryURL,
                                           qm::SourceLocation where = qm::SourceLocation::Current());
// One POST of a grant to the token endpoint (accepted status 200; any failure
// is error 567 with the failure as cause), its reply stored through
// putCacheEntry. The body and the header values are secrets: only their
// lengths are logged.
qm::Error requestToken(OIDCSession& s, const OIDCFlowArgs& a, const std::string& sTokenEndpoint,
                       const HttpHeaders& aasHeaders, const std::string& sBody, CacheContext& ctx,
                       qm::SourceLocation where = qm::SourceLocation::Current());

// A grant: (session, flow arguments, cache context) -> error; on success the
// provider's reply has gone through putCacheEntry.
using OIDCGrant = std::function<qm::Error(OIDCSession&, const OIDCFlowArgs&, CacheContext&)>;

}  // namespace quelmarksql
