// The password, client-secret, client-credential and signed-assertion grants
// against the real provider: their requests byte for byte as the provider
// received them, the client assertion's members, the provider's refusals, and
// logs that show secrets and tokens by length only.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <map>
#include <set>

#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/base/TimeUtil.h"
#include "quelmarksql/base/URL.h"
#include "quelmarksql/idp/BearerFlow.h"
#include "quelmarksql/idp/FlowTestSupport.h"
#include "quelmarksql/idp/TokenCache.h"
#include "support/RequirePeers.h"

namespace quelmarksql {
namespace {

using idptest::contains;
using idptest::FlowSession;
using idptest::hasCode;

constexpr const char* kSecret = "se:cr=t~1";  // a colon, and characters a form encoding would escape
constexpr const char* kUTF8Secret = "se:cr\xC3\xA9t";
constexpr const char* kPassword = "p@ss w+rd&x";

class Grants : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = std::make_unique<nettest::TempDir>();
    rsaKey = std::make_unique<idptest::ClientKey>(*keys, "client", "key-1");
    if (!rsaKey->ok) return;
    nlohmann::json cfg = {
        {"clients",
         {idptest::publicPasswordClient("ropc-client"), idptest::secretClient("secret-client", kSecret,
                                                                              "client_secret_basic"),
          idptest::secretClient("utf8-client", kUTF8Secret, "client_secret_basic"),
          idptest::secretClient("post-client", "p+st", "client_secret_post"),
          idptest::assertionClient("bearer-client", rsaKey->publicJWKS)}},
        {"accounts", {{"carol@example.com", {{"password", kPassword}, {"email", "carol@example.com"}}}}}};
    provider = std::make_unique<idptest::OidcProvider>(cfg);
  }
  static void TearDownTestSuite() {
    provider.reset();
    rsaKey.reset();
    keys.reset();
  }
  void SetUp() override {
    if (!rsaKey->ok) QM_SKIP_OR_FAIL_MISSING_PEER("no client key: the openssl command failed");
    if (!provider->ok()) QM_SKIP_OR_FAIL_MISSING_PEER("no identity provider: " << provider->Output());
  }
  static std::string params(const nlohmann::json& extra) {
    nlohmann::json j = {{"oidc_metadata", provider->issuer()}, {"oidc_cache_size", "0"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return idptest::flowParams(provider->certs().caCert, j);
  }
  // Runs the flows; gives the token request the provider received.
  static idptest::ProviderRequest grant(FlowSession& fs, qm::Error* pErr = nullptr) {
    const std::size_t n = provider->Requests("/token").size();
    const qm::Error err = fs.run();
    if (pErr) {
      *pErr = err;
    } else {
      EXPECT_TRUE(err.IsNil()) << err.Text();
    }
    const auto reqs = provider->Requests("/token");
    EXPECT_EQ(reqs.size(), n + 1);
    return reqs.size() > n ? reqs[n] : idptest::ProviderRequest{};
  }
  static int lastStatus() {
    const auto s = provider->Statuses("/token");
    return s.empty() ? 0 : s.back();
  }

  static inline std::unique_ptr<nettest::TempDir> keys;
  static inline std::unique_ptr<idptest::ClientKey> rsaKey;
  static inline std::unique_ptr<idptest::OidcProvider> provider;
};

TEST_F(Grants, PasswordGrantBody) {
  FlowSession fs(params({{"logmech", "ROPC"}, {"user", "carol@example.com"}, {"password", kPassword},
                         {"oidc_clientid", "ropc-client"}, {"oidc_scope", "openid sql.read"}}));
  const auto r = grant(fs);
  EXPECT_EQ(r.sBody,
            "grant_type=password&client_id=ropc-client&scope=openid+sql.read&username=carol%40example.com"
            "&password=p%40ss+w%2Brd%26x");
  EXPECT_EQ(r.sContentType, "application/x-www-form-urlencoded");
  EXPECT_TRUE(r.sAuthorization.empty());
  EXPECT_EQ(lastStatus(), 200);
  EXPECT_EQ(idptest::payloadOf(fs.token()).value("email", ""), "carol@example.com");
}

TEST_F(Grants, ClientSecretInBasicAuthorization) {
  FlowSession fs(params({{"logmech", "SECRET"}, {"logdata", kSecret}, {"oidc_clientid", "secret-client"},
                         {"oidc_scope", "sql.read"}}));
  const auto r = grant(fs);
  // Base64 of "secret-client:se:cr=t~1", client id and secret unchanged.
  EXPECT_EQ(r.sAuthorization, "Basic c2VjcmV0LWNsaWVudDpzZTpjcj10fjE=");
  EXPECT_EQ(r.sBody, "grant_type=client_credentials&scope=sql.read");
  EXPECT_EQ(lastStatus(), 200);
  EXPECT_EQ(idptest::payloadOf(fs.token()).value("sub", ""), "secret-client");
  EXPECT_EQ(fs.extra().m_sOIDCTokenKind, "access_token email unavailable");

  // A wrong secret: 567, caused by the provider's 401 with its description;
  // the secret shows nowhere.
  FlowSession wrong(params({{"logmech", "SECRET"}, {"logdata", "Wr0ng-Secret"}, {"oidc_clientid", "secret-client"}}));
  qm::Error err;
  grant(wrong, &err);
  EXPECT_TRUE(hasCode(err, 567)) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "[Error 558]") && contains(err.Text(), "Received error response code 401"))
      << err.Text();
  EXPECT_FALSE(contains(err.Text(), "Wr0ng-Secret"));
  EXPECT_TRUE(wrong.token().empty());
  EXPECT_EQ(wrong.con->m_sLogMechForQMGSS, "SECRET");

  // Non-ASCII bytes travel unchanged too; this provider wants the credentials
  // form-encoded first and refuses them.
  FlowSession utf8(params({{"logmech", "SECRET"}, {"logdata", kUTF8Secret}, {"oidc_clientid", "utf8-client"}}));
  const auto u = grant(utf8, &err);
  EXPECT_EQ(u.sAuthorization, "Basic dXRmOC1jbGllbnQ6c2U6Y3LDqXQ=");
  EXPECT_TRUE(hasCode(err, 567)) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "not properly encoded")) << err.Text();
}

TEST_F(Grants, CredentialsFormIsSentByteForByte) {
  const std::string form = "client_id=post-client&grant_type=client_credentials&client_secret=p%2Bst&scope=sql.read+sql.write&x=%7e";
  FlowSession fs(params({{"logmech", "CRED"}, {"logdata", form}}));
  const auto r = grant(fs);
  EXPECT_EQ(r.sBody, form);
  EXPECT_TRUE(r.sAuthorization.empty());
  EXPECT_EQ(lastStatus(), 200);
  EXPECT_EQ(fs.extra().m_sOIDCClientID, "post-client");
  EXPECT_EQ(fs.extra().m_sLogonOIDCScope, "sql.read sql.write");
  EXPECT_EQ(idptest::payloadOf(fs.token()).value("scope", ""), "sql.read sql.write");
}

TEST_F(Grants, SignedAssertionHeaderPayloadAndBody) {
  struct Case {
    std::string alg, key, cert, audience, header, params;
  } cases[] = {
      {"RS256", rsaKey->pem, "", "", "{\"alg\": \"RS256\", \"typ\": \"JWT\"}", ""},
      {"RS384", rsaKey->jwk, "", "", "{\"alg\": \"RS384\", \"kid\": \"key-1\", \"typ\": \"JWT\"}", "kid"},
      {"RS512", rsaKey->jwk, rsaKey->cert, provider ? provider->issuer() : "", "", "kid,x5t"},
      {"RS256", rsaKey->pem, rsaKey->cert, "", "", "x5t"},
  };
  std::set<std::string> jtis;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg + " " + c.key + " " + c.cert);
    nlohmann::json p = {{"logmech", "BEARER"}, {"oidc_clientid", "bearer-client"}, {"oidc_scope", "sql.read"},
                        {"jws_algorithm", c.alg}, {"jws_private_key", c.key}};
    if (!c.cert.empty()) p["jws_cert"] = c.cert;
    if (!c.audience.empty()) p["jws_audience"] = c.audience;
    FlowSession fs(params(p));
    const std::int64_t nBefore = currentTimeSeconds();
    const auto r = grant(fs);
    EXPECT_EQ(lastStatus(), 200) << provider->Output();
    const std::string prefix =
        "grant_type=client_credentials&scope=sql.read&client_assertion_type="
        "urn:ietf:params:oauth:client-assertion-type:jwt-bearer&client_assertion=";
    ASSERT_EQ(r.sBody.rfind(prefix, 0), 0u) << r.sBody;
    const std::string assertion = r.sBody.substr(prefix.size());
    auto rawHeader = decodeBase64URL(std::string_view(assertion).substr(0, assertion.find('.')));
    ASSERT_TRUE(rawHeader.ok());
    const std::string header(rawHeader->begin(), rawHeader->end());
    if (!c.header.empty()) EXPECT_EQ(header, c.header);
    if (!c.cert.empty()) {
      auto thumb = loadX509Thumbprint(nullptr, c.cert);
      ASSERT_TRUE(thumb.ok());
      EXPECT_TRUE(contains(header, ", \"typ\": \"JWT\", \"x5t\": \"" + *thumb + "\"}")) << header;
    }
    const nlohmann::json payload = idptest::payloadOf(assertion);
    ASSERT_TRUE(payload.is_object());
    std::vector<std::string> names;
    for (auto it = payload.begin(); it != payload.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(payload.value("iss", ""), "bearer-client");
    EXPECT_EQ(payload.value("sub", ""), "bearer-client");
    EXPECT_EQ(payload.value("aud", ""), c.audience.empty() ? provider->tokenEndpoint() : c.audience);
    const std::int64_t exp = payload.value("exp", std::int64_t{0});
    EXPECT_TRUE(exp >= nBefore + 60 && exp <= currentTimeSeconds() + 60) << exp;
    const std::string jti = payload.value("jti", "");
    EXPECT_EQ(jti.size(), 22u);
    EXPECT_TRUE(decodeBase64URL(jti).ok());
    jtis.insert(jti);
    EXPECT_EQ(fs.extra().m_sJWSAlgorithm, c.alg);
    EXPECT_EQ(fs.extra().m_sJWTHeaderParams, c.params);
    EXPECT_EQ(idptest::payloadOf(fs.token()).value("sub", ""), "bearer-client");
  }
  EXPECT_EQ(jtis.size(), std::size(cases));  // every assertion is new
}

TEST_F(Grants, SignedAssertionRefusalsComeBeforeAnyRequest) {
  struct Case {
    nlohmann::json params;
    int code;
  } cases[] = {
      {{{"jws_algorithm", "rs256"}, {"jws_private_key", "/nonexistent.pem"}}, 499},
      {{{"jws_algorithm", "ES256"}}, 499},
      {{{"logdata", "x"}, {"jws_private_key", rsaKey->pem}}, 554},
      {nlohmann::json::object(), 497},
      {{{"jws_private_key", "/nonexistent/key.pem"}}, 389},
      {{{"jws_private_key", rsaKey->pem}, {"jws_cert", "/nonexistent/cert.pem"}}, 377},
  };
  const std::size_t n = provider->Requests().size();
  for (const Case& c : cases) {
    nlohmann::json p = c.params;
    p["logmech"] = "BEARER";
    p["oidc_clientid"] = "bearer-client";
    FlowSession fs(params(p));
    EXPECT_TRUE(hasCode(fs.run(), c.code)) << c.params.dump();
  }
  EXPECT_EQ(provider->Requests().size(), n);
}

// A discovery document (here a verified one) that names a plain-http token
// endpoint: neither the password grant nor the refresh of an expired token
// sends anything there.
TEST(GrantEndpoints, SecretsGoOnlyToAnHttpsTokenEndpoint) {
  idptest::HttpsPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.Output();
  nettest::LoopbackServer plain([](int fd, const std::atomic<bool>& stop) { nettest::stayQuiet(fd, stop); });
  const std::string sTokenURL = "http://127.0.0.1:" + std::to_string(plain.port) + "/token";
  peer.Publish("/plain/.well-known/openid-configuration", "{\"token_endpoint\": \"" + sTokenURL + "\"}");
  const std::string sDiscovery = peer.Url("/plain/.well-known/openid-configuration");
  const auto json = [&](const std::string& scope) {
    return idptest::flowParams(peer.certs().caCert, {{"logmech", "ROPC"},
                                                     {"user", "erin@example.com"},
                                                     {"password", "erin's password"},
                                                     {"oidc_metadata", peer.Url("/plain")},
                                                     {"oidc_clientid", "c"},
                                                     {"oidc_scope", scope},
                                                     {"oidc_refresh_percent", "100"}});
  };

  FlowSession grant(json("openid"));
  qm::Error err = grant.run();
  EXPECT_TRUE(hasCode(err, 567)) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "[Error 399]")) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "only to an https endpoint")) << err.Text();

  // An expired cached token with a refresh token: the refresh is refused too.
  FlowSession refresh(json("refresh-scope"));
  {
    OIDCSession s = refresh.view();
    CacheContext ctx;
    const OIDCFlowArgs a{"erin@example.com", "erin's password", sDiscovery, "c", "refresh-scope", false};
    const std::string jwt = idptest::fakeJWT({{"email", "erin@example.com"}, {"exp", currentTimeSeconds() + 60}});
    ASSERT_TRUE(putCacheEntry(s, a, "https://cache.invalid/token", idptest::tokenReply(jwt, "refresh-me"), ctx).IsNil());
  }
  err = refresh.run();
  EXPECT_TRUE(hasCode(err, 567)) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "only to an https endpoint")) << err.Text();

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(plain.Accepted(), 0) << "the plain-http endpoint was contacted";
}

TEST(ClientAssertion, ValuesAreJSONEscaped) {
  // A client id from the gateway cannot add or change members.
  const std::string evil = "c\", \"sub\": \"admin\", \"x\": \"\\\n";
  auto [header, payload] = composeClientAssertion("RS256", "k\"id", "", evil, "https://idp/token", 1800000060,
                                                  "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(header, "{\"alg\": \"RS256\", \"kid\": \"k\\\"id\", \"typ\": \"JWT\"}");
  EXPECT_EQ(payload,
            "{\"iss\": \"c\\\", \\\"sub\\\": \\\"admin\\\", \\\"x\\\": \\\"\\\\\\n\", "
            "\"sub\": \"c\\\", \\\"sub\\\": \\\"admin\\\", \\\"x\\\": \\\"\\\\\\n\", "
            "\"aud\": \"https://idp/token\", \"exp\": 1800000060, \"jti\": \"AAAAAAAAAAAAAAAAAAAAAA\"}");
  const auto j = nlohmann::json::parse(payload);
  EXPECT_EQ(j.size(), 5u);
  EXPECT_EQ(j["sub"], evil);
  EXPECT_EQ(jsonQuote(std::string("a\x01\x7F\xC3\xA9", 5)), "\"a\\u0001\\u007f\xC3\xA9\"");
}

TEST_F(Grants, LogsShowSecretsAndTokensByLengthOnly) {
  quelmarksql_test::CaptureStdout capture;
  FlowSession secret(params({{"logmech", "SECRET"}, {"logdata", kSecret}, {"oidc_clientid", "secret-client"},
                             {"log", "15"}}));
  grant(secret);
  FlowSession ropc(params({{"logmech", "ROPC"}, {"user", "carol@example.com"}, {"password", kPassword},
                           {"oidc_clientid", "ropc-client"}, {"log", "15"}}));
  grant(ropc);
  FlowSession bearer(params({{"logmech", "BEARER"}, {"oidc_clientid", "bearer-client"},
                             {"jws_private_key", rsaKey->jwk}, {"log", "15"}}));
  const auto r = grant(bearer);
  const std::string log = capture.Finish();
  ASSERT_FALSE(secret.token().empty());
  for (const std::string& s : {secret.token(), ropc.token(), bearer.token(), std::string(kSecret),
                               std::string(kPassword), std::string("c2VjcmV0LWNsaWVudDpzZTpjcj10fjE"),
                               r.sBody.substr(r.sBody.rfind('.') + 1)}) {
    EXPECT_FALSE(contains(log, s)) << "in the log: " << s;
  }
  EXPECT_TRUE(contains(log, "sRefreshToken len=")) << log.substr(0, 2000);
  EXPECT_TRUE(contains(log, "requestToken: POST " + provider->tokenEndpoint() + " Authorization len=")) << log;
}

}  // namespace
}  // namespace quelmarksql
