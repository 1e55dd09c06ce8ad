/*
 * Joins a connection to the identity-provider flows. oidcSessionOf gathers the connection's
 * parameters, the gateway's provider facts and the fields the flows work on into one view, and
 * both entry points build a fresh view, put the caller's context into its network settings and
 * hand it to the flow of the same name. The gateway facts come from m_gtwConfig, so the
 * configuration exchange has to be done first.
 */
#include "quelmarksql/session/IdentityProviderLogon.h"

#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {

NetParams oidcNetParams(const ConParams& p) {
  NetParams n = netParamsFrom(p);
  // Only an unset mode is raised; a mode that was given keeps the level netParamsFrom set.
  if (p.M_sOIDCSSLMode.empty()) n.m_nOIDCSSLModeLevel = 6;
  return n;
}

OIDCSession oidcSessionOf(QuelmarkConnection& con) {
  const ConParams& p = con.m_params;
  OIDCParams o;
  o.M_sLogMech = p.M_sLogMech;
  o.M_sHostName = p.M_sHostName;
  o.M_sUserName = p.M_sUserName;
  o.M_sPassword = p.M_sPassword;
  o.M_sLogData = p.M_sLogData;
  o.M_sOIDCClientID = p.M_sOIDCClientID;
  o.M_sOIDCScope = p.M_sOIDCScope;
  o.M_sOIDCMetadata = p.M_sOIDCMetadata;
  o.M_sOAuthScopes = p.M_sOAuthScopes;
  o.M_uOAuthLevel = p.M_uOAuthLevel;
  o.M_bTokenMode = p.M_bTokenMode;
  o.M_uOIDCCacheSize = p.M_uOIDCCacheSize;
  o.M_bOIDCRefresh = p.M_bOIDCRefresh;
  o.M_uOIDCRefreshPercent = p.M_uOIDCRefreshPercent;
  o.M_sOIDCToken = p.M_sOIDCToken;
  o.M_sOIDCClaim = p.M_sOIDCClaim;
  o.M_uOIDCMetadataCache = p.M_uOIDCMetadataCache;
  o.M_sJWSAlgorithm = p.M_sJWSAlgorithm;
  o.M_sJWSAudience = p.M_sJWSAudience;
  o.M_sJWSCert = p.M_sJWSCert;
  o.M_sJWSPrivateKey = p.M_sJWSPrivateKey;
  o.M_sBrowser = p.M_sBrowser;
  o.M_nBrowserTabTimeout = p.M_nBrowserTabTimeout;
  o.M_uBrowserTimeout = p.M_uBrowserTimeout;
  o.M_sOIDCPrompt = p.M_sOIDCPrompt;
  o.m_nRedirectPortFirst = p.m_anRedirectPortRange[0];
  o.m_nRedirectPortLast = p.m_anRedirectPortRange[1];
  o.M_sCodeAppendFile = p.M_sCodeAppendFile;
  o.m_net = oidcNetParams(p);
  OIDCGatewayFacts g{con.m_gtwConfig.M_sIdentityProviderURL, con.m_gtwConfig.M_sIdentityProviderClientID,
                     con.m_gtwConfig.M_sIdentityProviderOIDCScope};
  // The values are matched to OIDCSession's members by position, so their order must follow that
  // type: the mechanism and the logon data are both strings, and swapping them would still
  // compile. The set of token finders is dereferenced here and must exist.
  return OIDCSession{con,
                     con.String(),
                     std::move(o),
                     std::move(g),
                     con.m_extra,
                     con.m_sLogMechForQMGSS,
                     con.m_sLogDataForQMGSS,
                     con.m_bNoTransmitCredentials,
                     *con.m_setTokenFinders};
}

qm::Error doAllNeededOIDCFlows(QuelmarkConnection& con, const qm::ContextPtr& ctx) {
  OIDCSession s = oidcSessionOf(con);
  // The context goes into this view's own copy of the parameters, so it governs this call alone
  // and con.m_params stays as it was.
  s.params.m_net.m_pCtx = ctx;
  return doAllNeededOIDCFlows(s);
}

qm::Result<std::optional<ScopeToken>> findToken(QuelmarkConnection& con, std::string_view sFinder,
                                                const qm::ContextPtr& ctx) {
  OIDCSession s = oidcSessionOf(con);
  s.params.m_net.m_pCtx = ctx;
  return findToken(s, sFinder);
}

}  // namespace quelmarksql
