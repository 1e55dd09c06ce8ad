// The identity-provider facts of a session's client attributes: nineteen
// texts, all empty until an identity-provider flow of the session fills them;
// the session sends them in its client-attributes parcel.
#pragma once

#include <string>

namespace quelmarksql {

struct clientAttributesExtra {
  std::string m_sIdpProxyUsed;       // proxy of the discovery request
  std::string m_sIdpProtocol;        // its TLS protocol ("plain" without TLS)
  std::string m_sIdpCipher;          // its TLS cipher suite
  std::string m_sIdpCertStatus;      // its certificate status letters
  std::string m_sOIDCMetadataURL;    // discovery URL of the logon scope
  std::string m_sOIDCClientID;       // client id of the logon scope
  std::string m_sLogonOIDCScope;     // the logon scope
  std::string m_sOIDCLoginHint;      // the user name given to the logon scope's flow
  std::string m_sOIDCTokenKind;      // the token's user description
  std::string m_sOIDCRedirectPort;   // the browser logon's redirect port
  std::string m_sTokenCacheStatus;   // token cache status letter of the logon scope
  std::string m_sTokenReuseCount;    // its reuse count
  std::string m_sRefreshTokenAvail;  // "Y" when a refresh token came with the logon token
  std::string m_sTokenTTLSecs;       // seconds to the token's expiry (negative when past)
  std::string m_sJWSAlgorithm;       // signing algorithm of the client assertion
  std::string m_sJWTHeaderParams;    // its optional header members ("kid", "x5t")
  std::string m_sOAuthReuseCounts;   // reuse counts of the OAuth scopes, joined by ","
  std::string m_sOAuthRefreshAvail;  // "Y"/"N" of the OAuth scopes, concatenated
  std::string m_sOAuthScopes;        // the OAuth scopes, joined by "|"
};

}  // namespace quelmarksql
