// The flow driver: the validators in their order before any request, error
// 556, the discovery URL, client id and scope choices, the scope list, token
// finders by oauth_level and their replay, and the identity-provider fields of
// the client attributes, against the real provider where a grant runs.
#include "quelmarksql/idp/OIDCFlowDriver.h"

#include <gtest/gtest.h>

#include <map>

#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/base/URL.h"
#include "quelmarksql/base/Set.h"
#include "quelmarksql/idp/FlowTestSupport.h"
#include "support/RequirePeers.h"

namespace quelmarksql {
namespace {

using idptest::contains;
using idptest::FlowSession;
using idptest::hasCode;

// ---------------------------------------------------------------- no provider needed

TEST(OIDCFlowChecks, ValidatorsRunInOrderBeforeAnyRequest) {
  struct Case {
    const char* logmech;
    nlohmann::json params;
    int code;
  } cases[] = {
      {"BROWSER", {{"logdata", "x"}}, 554},
      {"BROWSER", {{"password", "p"}, {"logdata", "x"}}, 553},
      {"CODE", {{"logdata", "x"}}, 554},
      {"CRED", {{"user", "u"}, {"password", "p"}}, 552},
      {"CRED", {{"password", "p"}, {"oidc_clientid", "c"}}, 553},
      {"CRED", {{"oidc_clientid", "c"}, {"oidc_scope", "s"}}, 314},
      {"CRED", {{"oidc_scope", "s"}, {"oauth_scopes", "a"}}, 315},
      {"CRED", {{"oauth_scopes", "a"}}, 313},
      {"CRED", nlohmann::json::object(), 495},
      {"ROPC", nlohmann::json::object(), 391},  // also without a password
      {"ROPC", {{"user", "u"}}, 390},
      {"ROPC", {{"user", "u"}, {"password", "p"}, {"logdata", "x"}}, 554},
      {"SECRET", {{"user", "u"}, {"logdata", "s"}}, 552},
      {"SECRET", {{"password", "p"}}, 553},
      {"SECRET", {{"oauth_scopes", "a"}, {"logdata", "s"}}, 313},
      {"SECRET", nlohmann::json::object(), 494},
      {"BEARER", {{"user", "u"}}, 552},
      {"BEARER", {{"password", "p"}}, 553},
      {"BEARER", {{"oauth_scopes", "a"}}, 313},
  };
  for (const Case& c : cases) {
    nlohmann::json p = c.params;
    p["logmech"] = c.logmech;
    // The gateway's provider cannot be reached: a request would fail otherwise (566).
    FlowSession fs(idptest::flowParams("/nonexistent/ca.pem", p));
    const qm::Error err = fs.run();
    EXPECT_TRUE(hasCode(err, c.code)) << c.logmech << " " << c.params.dump();
    EXPECT_TRUE(contains(err.Text(), std::string("logmech ") + c.logmech)) << err.Text();
    EXPECT_EQ(fs.con->m_sLogMechForQMGSS, c.logmech);  // left as the session set it
  }
  FlowSession browser(idptest::flowParams("/nonexistent/ca.pem", {{"logmech", "BROWSER"}, {"logdata", "x"}}));
  EXPECT_TRUE(contains(browser.run().Text(), "[SQLState HY000] Do not specify logdata with logmech BROWSER"));

  // Other mechanisms: nothing is checked or changed.
  for (const char* mech : {"QM2", "LDAP", "JWT", "NONE"}) {
    FlowSession fs(idptest::flowParams("/nonexistent/ca.pem", {{"logmech", mech}, {"user", "u"}, {"password", "p"}}));
    EXPECT_TRUE(fs.run().IsNil()) << mech;
    EXPECT_EQ(fs.con->m_sLogMechForQMGSS, mech);
    EXPECT_FALSE(fs.con->m_bNoTransmitCredentials);
  }
}

TEST(OIDCFlowChecks, AGatewayWithoutAProviderIs556) {
  const std::string json = idptest::flowParams("/nonexistent/ca.pem", {{"logmech", "SECRET"}, {"logdata", "s"}});
  FlowSession noURL(json, "", "client");
  EXPECT_TRUE(contains(noURL.run().Text(), "[Error 556] [SQLState HY000] This database does not support logmech SECRET"));
  FlowSession noClient(json, "https://idp.invalid", "");
  EXPECT_TRUE(hasCode(noClient.run(), 556));
  // Given both, the flow goes on and fails at the unreachable provider instead.
  FlowSession both(json, "https://idp.invalid", "client");
  EXPECT_TRUE(hasCode(both.run(), 566));
}

TEST(OIDCFlowChecks, BrowserAndDeviceCodeLogonsHaveTheirGrants) {
  // BROWSER without a browser program stops before any request; CODE goes
  // on to the provider (unreachable here).
  FlowSession browser(idptest::flowParams("/nonexistent/ca.pem", {{"logmech", "BROWSER"}, {"oidc_cache_size", "0"}}));
  const qm::Error errBrowser = browser.run();
  EXPECT_TRUE(hasCode(errBrowser, 555)) << errBrowser.Text();
  FlowSession code(idptest::flowParams("/nonexistent/ca.pem", {{"logmech", "CODE"}, {"oidc_cache_size", "0"}}));
  EXPECT_TRUE(hasCode(code.run(), 566));
}

TEST(OIDCFlowChecks, DiscoveryURLs) {
  const char* const kSuffix = "/.well-known/openid-configuration";
  struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"https://idp/realm/", std::string("https://idp/realm") + kSuffix},
      {"https://idp/realm", std::string("https://idp/realm") + kSuffix},
      {"https://idp///", std::string("https://idp") + kSuffix},
      {"https://idp/r/.Well-Known/OpenID-Configuration//", "https://idp/r/.Well-Known/OpenID-Configuration"},
      {"https://idp/r/.well-known/openid-configuration", "https://idp/r/.well-known/openid-configuration"},
      {"https://idp/r/well-known/openid-configuration", std::string("https://idp/r/well-known/openid-configuration") + kSuffix},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeDiscoveryURL(c.in), c.out) << c.in;
  EXPECT_EQ(queryEscape("a b+c&d=e/f~g_h.i-j%\x01\xFF"), "a+b%2Bc%26d%3De%2Ff~g_h.i-j%25%01%FF");
}

TEST(OIDCFlowChecks, TokenFindersHoldSixFields) {
  const OIDCFlowArgs a{"user", "p\x1E w", "https://idp/d", "client", "sql.read", true};
  const std::string f = makeTokenFinder(a);
  EXPECT_EQ(f, "user\x1Fp\x1E w\x1Fhttps://idp/d\x1F" "client\x1Fsql.read\x1Ftrue");
  auto back = parseTokenFinder(f);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->sPassword, a.sPassword);
  EXPECT_TRUE(back->bOAuth);
  EXPECT_FALSE(parseTokenFinder(makeTokenFinder({"u", "p", "d", "c", "s", false})).value().bOAuth);
  // A password that holds the separator cannot be replayed: a clear error, not a wrong replay.
  EXPECT_FALSE(parseTokenFinder(makeTokenFinder({"u", "p\x1Fq", "d", "c", "s", false})).ok());
  EXPECT_FALSE(parseTokenFinder("a\x1F" "b").ok());
}

TEST(OIDCFlowChecks, ADiscoveryDocumentWithoutTokenEndpointIs454) {
  idptest::HttpsPeer peer;
  if (!peer.ok()) QM_SKIP_OR_FAIL_MISSING_PEER(peer.Output());
  const std::string url = peer.Publish("/no-endpoint/.well-known/openid-configuration",
                                       "{\"issuer\": \"https://idp\", \"token_endpoint_x\": \"https://idp/t\"}");
  for (const char* mech : {"ROPC", "SECRET"}) {
    nlohmann::json p = {{"logmech", mech}, {"oidc_metadata", url}, {"oidc_clientid", "c"}, {"oidc_cache_size", "0"}};
    if (std::string(mech) == "ROPC") p.update({{"user", "u"}, {"password", "p"}});
    else p["logdata"] = "s";
    FlowSession fs(idptest::flowParams(peer.certs().caCert, p));
    const qm::Error err = fs.run();
    EXPECT_TRUE(contains(err.Text(), "[Error 454] [SQLState 08000] Failed to obtain token endpoint from Identity Provider"))
        << err.Text();
    // The discovery request's connection is reported all the same.
    EXPECT_FALSE(fs.extra().m_sIdpProtocol.empty());
  }
  FlowSession missing(idptest::flowParams(
      peer.certs().caCert, {{"logmech", "SECRET"}, {"logdata", "s"}, {"oidc_metadata", peer.Url("/nothing/")},
                            {"oidc_clientid", "c"}}));
  EXPECT_TRUE(hasCode(missing.run(), 566));
  EXPECT_EQ(peer.Requests("/nothing/.well-known/openid-configuration"), 1);
}

// ---------------------------------------------------------------- against the provider

class OIDCFlows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nlohmann::json cfg = {
        {"clients",
         {idptest::publicPasswordClient("ropc-client"), idptest::publicPasswordClient("gateway-client"),
          idptest::secretClient("cred-client", "cred-secret", "client_secret_post")}},
        {"accounts", {{"bob@example.com", {{"password", "bob-pw"}, {"email", "bob@example.com"}}}}}};
    provider = std::make_unique<idptest::OidcProvider>(cfg);
  }
  static void TearDownTestSuite() { provider.reset(); }
  void SetUp() override {
    if (!provider->ok()) QM_SKIP_OR_FAIL_MISSING_PEER("no identity provider: " << provider->Output());
  }
  static std::string ropc(const nlohmann::json& extra) {
    nlohmann::json j = {{"logmech", "ROPC"}, {"user", "bob@example.com"}, {"password", "bob-pw"},
                        {"oidc_cache_size", "0"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return idptest::flowParams(provider->certs().caCert, j);
  }
  // The form fields of the token requests made since `from`.
  static std::vector<std::map<std::string, std::string>> tokenForms(std::size_t from) {
    std::vector<std::map<std::string, std::string>> out;
    const auto reqs = provider->Requests("/token");
    for (std::size_t i = from; i < reqs.size(); ++i) out.push_back(parseFormData(reqs[i].sBody));
    return out;
  }
  static std::size_t tokenRequests() { return provider->Requests("/token").size(); }

  static inline std::unique_ptr<idptest::OidcProvider> provider;
};

TEST_F(OIDCFlows, ClientIdScopeAndDiscoveryURLComeFromParametersOrTheGateway) {
  // No oidc_scope and no gateway scope: "openid"; the gateway's URL and client id.
  std::size_t n = tokenRequests();
  FlowSession gw(ropc({}), provider->issuer() + "/", "gateway-client");
  const qm::Error errGw = gw.run();
  ASSERT_TRUE(errGw.IsNil()) << errGw.Text();
  auto forms = tokenForms(n);
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0]["scope"], "openid");
  EXPECT_EQ(forms[0]["client_id"], "gateway-client");
  EXPECT_EQ(gw.extra().m_sOIDCMetadataURL, provider->discoveryURL());
  EXPECT_EQ(gw.extra().m_sOIDCClientID, "gateway-client");
  EXPECT_EQ(gw.extra().m_sLogonOIDCScope, "openid");
  EXPECT_EQ(gw.extra().m_sOIDCLoginHint, "bob@example.com");
  EXPECT_EQ(gw.extra().m_sOIDCTokenKind, "access_token email bob@example.com");
  EXPECT_EQ(gw.extra().m_sTokenCacheStatus, "O");
  EXPECT_EQ(gw.extra().m_sTokenReuseCount, "0");
  EXPECT_EQ(gw.extra().m_sRefreshTokenAvail, "Y");
  EXPECT_EQ(gw.extra().m_sIdpProtocol.rfind("TLS", 0), 0u) << gw.extra().m_sIdpProtocol;
  EXPECT_FALSE(gw.extra().m_sIdpCipher.empty());
  const long ttl = std::stol(gw.extra().m_sTokenTTLSecs);
  EXPECT_TRUE(ttl > 3500 && ttl <= 3600) << ttl;
  EXPECT_EQ(gw.con->m_sLogMechForQMGSS, "JWT");
  EXPECT_EQ(idptest::payloadOf(gw.token()).value("sub", ""), "bob@example.com");
  EXPECT_TRUE(gw.con->m_bNoTransmitCredentials);

  // The gateway's scope; then the parameters over the gateway.
  n = tokenRequests();
  FlowSession gwScope(ropc({}), provider->issuer(), "gateway-client", "sql.read");
  ASSERT_TRUE(gwScope.run().IsNil());
  EXPECT_EQ(tokenForms(n).at(0)["scope"], "sql.read");
  n = tokenRequests();
  FlowSession own(ropc({{"oidc_metadata", provider->issuer()}, {"oidc_clientid", "ropc-client"},
                        {"oidc_scope", "sql.write"}}),
                  "https://gateway.invalid", "gateway-client", "sql.read");
  ASSERT_TRUE(own.run().IsNil());
  EXPECT_EQ(tokenForms(n).at(0)["client_id"], "ropc-client");
  EXPECT_EQ(tokenForms(n).at(0)["scope"], "sql.write");

  // Host "-none" (token mode) needs no gateway.
  FlowSession none(ropc({{"host", "-none"}, {"token_mode", "true"}, {"oidc_metadata", provider->issuer()},
                         {"oidc_clientid", "ropc-client"}}),
                   "", "");
  EXPECT_TRUE(none.run().IsNil());
  EXPECT_FALSE(none.token().empty());
}

TEST_F(OIDCFlows, OAuthScopesAddFlowsAndOAuthLevelPicksTheFinders) {
  struct Case {
    const char* level;
    std::size_t nFinders;
    bool bLogonFinder;
  } cases[] = {{"0", 0, false}, {"1", 1, true}, {"2", 2, false}, {"3", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const std::size_t n = tokenRequests();
    FlowSession fs(ropc({{"oauth_scopes", "sql.read|sql.write"}, {"oauth_level", c.level}}), provider->issuer(),
                   "ropc-client");
    const qm::Error err = fs.run();
    ASSERT_TRUE(err.IsNil()) << err.Text();
    const auto forms = tokenForms(n);
    ASSERT_EQ(forms.size(), 3u);
    EXPECT_EQ(forms[0].at("scope"), "openid");
    EXPECT_EQ(forms[1].at("scope"), "sql.read");
    EXPECT_EQ(forms[2].at("scope"), "sql.write");
    EXPECT_EQ(fs.extra().m_sLogonOIDCScope, "openid");
    EXPECT_EQ(fs.extra().m_sOAuthScopes, "sql.read|sql.write");
    EXPECT_EQ(fs.extra().m_sOAuthReuseCounts, "0,0");
    EXPECT_EQ(fs.extra().m_sOAuthRefreshAvail, "YY");
    const auto finders = fs.con->m_setTokenFinders->ToSlice();
    EXPECT_EQ(finders.size(), c.nFinders);
    if (!finders.empty()) EXPECT_EQ(parseTokenFinder(finders[0]).value().bOAuth, !c.bLogonFinder);
  }
  // A failure in the last OAuth scope fails the whole logon.
  FlowSession bad(ropc({{"oauth_scopes", "sql.read|no.such.scope"}}), provider->issuer(), "ropc-client");
  const qm::Error err = bad.run();
  EXPECT_TRUE(hasCode(err, 567)) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "invalid_scope") || contains(err.Text(), "requested scope is not known"))
      << err.Text();
  EXPECT_EQ(bad.extra().m_sOAuthScopes, "sql.read");  // what came before stays recorded
}

TEST_F(OIDCFlows, FindersReplayTheCachedTokenOrANewGrant) {
  FlowSession fs(ropc({{"oidc_cache_size", "100"}, {"oauth_scopes", "sql.read"}, {"oauth_level", "3"}}),
                 provider->issuer(), "ropc-client");
  ASSERT_TRUE(fs.run().IsNil());
  const auto finders = fs.con->m_setTokenFinders->ToSlice();
  ASSERT_EQ(finders.size(), 2u);
  const std::string logonToken = fs.token();
  std::size_t n = tokenRequests();
  auto logon = findToken(*fs.con, finders[0]);
  ASSERT_TRUE(logon.ok()) << logon.error().Text();
  ASSERT_TRUE(logon->has_value());
  EXPECT_EQ(**logon, (ScopeToken{"openid", logonToken}));
  EXPECT_EQ(fs.extra().m_sTokenCacheStatus, "H");
  auto oauth = findToken(*fs.con, finders[1]);
  ASSERT_TRUE(oauth.ok() && oauth->has_value());
  EXPECT_EQ((*oauth)->first, "sql.read");
  EXPECT_EQ(tokenRequests(), n);  // both from the cache
  EXPECT_EQ(fs.extra().m_sOAuthScopes, "sql.read|sql.read");
  EXPECT_EQ(fs.extra().m_sOAuthReuseCounts, "0,1");
  EXPECT_EQ(fs.con->m_setTokenFinders->Len(), 2u);  // a replay adds no finder

  // Without the cache every replay runs the grant again.
  FlowSession off(ropc({{"oauth_level", "1"}}), provider->issuer(), "ropc-client");
  ASSERT_TRUE(off.run().IsNil());
  n = tokenRequests();
  auto again = findToken(*off.con, off.con->m_setTokenFinders->ToSlice().at(0));
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(tokenRequests(), n + 1);
}

TEST_F(OIDCFlows, CredentialsFormWithoutScopeIsOneFlowWithoutFinder) {
  FlowSession fs(idptest::flowParams(provider->certs().caCert,
                                     {{"logmech", "CRED"},
                                      {"logdata", "grant_type=client_credentials&client_id=cred-client&client_secret=cred-secret"},
                                      {"oauth_level", "3"}}),
                 provider->issuer(), "gateway-client");
  const qm::Error err = fs.run();
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(fs.extra().m_sOIDCClientID, "cred-client");
  EXPECT_EQ(fs.extra().m_sLogonOIDCScope, "");
  EXPECT_EQ(fs.con->m_setTokenFinders->Len(), 0u);
  EXPECT_EQ(idptest::payloadOf(fs.token()).value("sub", ""), "cred-client");
}

}  // namespace
}  // namespace quelmarksql
