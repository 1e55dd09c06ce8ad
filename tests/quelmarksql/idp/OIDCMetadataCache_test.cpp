// The discovery-document cache against a small HTTPS peer (a Python server
// with a certificate made by the openssl command, verified in full), and the
// reading of token endpoint replies.
#include "quelmarksql/idp/OIDCMetadataCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/idp/IdpTestSupport.h"
#include "quelmarksql/idp/SecUtil.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "support/RequirePeers.h"

namespace quelmarksql {
namespace {

using idptest::contains;
using idptest::hasCode;

constexpr const char* kDiscoveryPath = "/.well-known/openid-configuration";

class OIDCMetadataPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer = std::make_unique<idptest::HttpsPeer>(); }
  static void TearDownTestSuite() { peer.reset(); }
  void SetUp() override {
    if (!peer->ok()) QM_SKIP_OR_FAIL_MISSING_PEER("no HTTPS peer: " << peer->Output());
  }

  // Publishes a discovery document under /<name>/ and gives its URL.
  static std::string publish(const std::string& name, const std::string& body) {
    return peer->Publish("/" + name + kDiscoveryPath, body);
  }
  static int requests(const std::string& name) { return peer->Requests("/" + name + kDiscoveryPath); }
  // Full verification of the peer's certificate against the test CA.
  static NetParams verifying() {
    NetParams p;
    p.m_nOIDCSSLModeLevel = 6;
    p.M_sSSLCAFile = peer->certs().caCert;
    p.M_bSSLOCSP = false;
    p.M_bSSLCRL = false;
    return p;
  }

  static inline std::unique_ptr<idptest::HttpsPeer> peer;
};

TEST_F(OIDCMetadataPeer, OneDiscoveryRequestPerCacheWindow) {
  const std::string doc = "{\"issuer\": \"https://idp\", \"token_endpoint\": \"https://idp/token\"}";
  const std::string u = publish("window", doc);
  QuelmarkConnection con{ConParams{}};
  con.m_params.M_uLog = LOG_DEBUG;
  quelmarksql_test::CaptureStdout capture;
  for (int i = 0; i < 3; ++i) {
    auto r = getOIDCMetadataResponse(con, verifying(), 600, u);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(std::string(r->M_abyBody.begin(), r->M_abyBody.end()), doc);
    EXPECT_EQ(r->M_nCode, 200);
    // The reply's connection facts come with every use, hits included.
    EXPECT_EQ(r->M_sProtocol.rfind("TLSv1.", 0), 0u) << r->M_sProtocol;
    EXPECT_FALSE(r->M_sCipher.empty());
  }
  const std::string log = capture.Finish();
  con.m_params.M_uLog = 0;
  EXPECT_EQ(requests("window"), 1);
  EXPECT_TRUE(contains(log, "getOIDCMetadataResponse: OIDC metadata cache miss for " + u));
  EXPECT_TRUE(contains(log, "getOIDCMetadataResponse: OIDC metadata cache hit for " + u));

  // Another URL is another entry.
  const std::string other = publish("window2", doc);
  ASSERT_TRUE(getOIDCMetadataResponse(con, verifying(), 600, other).ok());
  EXPECT_EQ(requests("window2"), 1);
  EXPECT_EQ(requests("window"), 1);
}

TEST_F(OIDCMetadataPeer, WindowZeroFetchesOnEveryUseAndAnExpiredEntryIsRefreshed) {
  const std::string u = publish("zero", "{\"token_endpoint\": \"https://idp/t1\"}");
  QuelmarkConnection con{ConParams{}};
  con.m_params.M_uLog = LOG_DEBUG;
  quelmarksql_test::CaptureStdout capture;
  ASSERT_TRUE(getOIDCMetadataResponse(con, verifying(), 0, u).ok());
  publish("zero", "{\"token_endpoint\": \"https://idp/t2\"}");
  auto r = getOIDCMetadataResponse(con, verifying(), 0, u);
  const std::string log = capture.Finish();
  con.m_params.M_uLog = 0;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r->M_abyBody.begin(), r->M_abyBody.end()), "{\"token_endpoint\": \"https://idp/t2\"}");
  EXPECT_EQ(requests("zero"), 2);
  EXPECT_TRUE(contains(log, "OIDC metadata cache refresh for " + u));
  // The refreshed entry is the one a later window finds.
  r = getOIDCMetadataResponse(con, verifying(), 600, u);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(requests("zero"), 2);
  EXPECT_EQ(std::string(r->M_abyBody.begin(), r->M_abyBody.end()), "{\"token_endpoint\": \"https://idp/t2\"}");
}

TEST_F(OIDCMetadataPeer, AFailedFetchIs566AndKeepsTheOldEntry) {
  const std::string u = publish("keep", "{\"token_endpoint\": \"https://idp/kept\"}");
  QuelmarkConnection con{ConParams{}};
  ASSERT_TRUE(getOIDCMetadataResponse(con, verifying(), 600, u).ok());
  peer->Remove("/keep" + std::string(kDiscoveryPath));

  // Expired (window 0) and the peer now answers 404.
  auto r = getOIDCMetadataResponse(con, verifying(), 0, u);
  ASSERT_TRUE(hasCode(r.error(), 566));
  EXPECT_TRUE(contains(r.error().Text(), "[SQLState 08000] Failed to obtain metadata from Identity Provider"));
  EXPECT_TRUE(contains(r.error().Text(), "Received error response code 404"));
  auto kept = getOIDCMetadataResponse(con, verifying(), 600, u);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(std::string(kept->M_abyBody.begin(), kept->M_abyBody.end()), "{\"token_endpoint\": \"https://idp/kept\"}");
  EXPECT_EQ(requests("keep"), 2);

  // A peer that cannot be verified stores nothing.
  const std::string otherCA = peer->dir() / "other-ca.pem";
  ASSERT_TRUE(idptest::sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + peer->dir() / "other-ca.key" + " -out " +
                          otherCA + " -subj /CN=OtherCA -days 2"));
  NetParams wrongCA = verifying();
  wrongCA.M_sSSLCAFile = otherCA;
  const std::string v = publish("unverified", "{}");
  r = getOIDCMetadataResponse(con, wrongCA, 600, v);
  ASSERT_TRUE(hasCode(r.error(), 566));
  EXPECT_TRUE(contains(r.error().Text(), "HTTP request failed for " + v));
  ASSERT_TRUE(getOIDCMetadataResponse(con, verifying(), 600, v).ok());
}

// A document fetched without verification (oidc_sslmode ALLOW) must not name
// the token endpoint of a session that verifies: each level and set of trust
// settings has its own entry, and an entry serves its level or a weaker one.
TEST_F(OIDCMetadataPeer, ADocumentServesOnlyTheLevelThatVerifiedItOrAWeakerOne) {
  const std::string u = publish("levels", "{\"token_endpoint\": \"https://idp/token\"}");
  QuelmarkConnection con{ConParams{}};
  const auto at = [](int nLevel, const std::string& sCA) {
    NetParams p = verifying();
    p.m_nOIDCSSLModeLevel = nLevel;
    p.M_sSSLCAFile = sCA;
    return p;
  };
  const std::string ca = peer->certs().caCert;
  // Unverified: fetched.
  ASSERT_TRUE(getOIDCMetadataResponse(con, at(2, ""), 600, u).ok());
  EXPECT_EQ(requests("levels"), 1);
  // VERIFY-FULL against the system roots only: fetched again, and refused.
  auto r = getOIDCMetadataResponse(con, at(6, ""), 600, u);
  EXPECT_TRUE(hasCode(r.error(), 566)) << (r.ok() ? std::string("taken from the unverified entry") : r.error().Text());
  EXPECT_TRUE(contains(r.error().Text(), "TLS certificate verification failed for VERIFY-FULL")) << r.error().Text();
  r = getOIDCMetadataResponse(con, at(5, ""), 600, u);
  EXPECT_TRUE(hasCode(r.error(), 566)) << "VERIFY-CA took the unverified entry";
  // VERIFY-FULL with the test CA: fetched; then weaker sessions with the
  // same trust take that entry, and another CA is another entry.
  ASSERT_TRUE(getOIDCMetadataResponse(con, at(6, ca), 600, u).ok());
  EXPECT_EQ(requests("levels"), 2);
  ASSERT_TRUE(getOIDCMetadataResponse(con, at(5, ca), 600, u).ok());
  ASSERT_TRUE(getOIDCMetadataResponse(con, at(3, ca), 600, u).ok());
  EXPECT_EQ(requests("levels"), 2);
  NetParams requireRevocation = at(6, ca);
  requireRevocation.M_sSSLCRC = "REQUIRE";
  r = getOIDCMetadataResponse(con, requireRevocation, 600, u);
  EXPECT_TRUE(hasCode(r.error(), 566)) << "other revocation settings reused the entry";
}

// ---------------------------------------------------------------------------
// Token replies

std::string compactJWT(const std::string& header, const std::string& payload, const std::string& sig = "c2ln") {
  return encodeBase64URL(header) + "." + encodeBase64URL(payload) + "." + sig;
}

TEST(IdPResponse, ReadsTokenRefreshTokenExpiryAndClaim) {
  const std::string token = compactJWT("{\"alg\":\"RS256\",\"kid\":\"k1\"}",
                                       "{\"sub\":\"u1\",\"email\":\"Ann@Example.com\",\"exp\":1900000000,\"n\":5}");
  struct Case {
    std::string token, claim, reply;
    std::string refresh, claimValue, userDesc;
    std::int64_t exp;
  };
  const Case cases[] = {
      {"access_token", "email",
       "{\"access_token\":\"" + token + "\",\"refresh_token\":\"rt-1\",\"token_type\":\"Bearer\",\"expires_in\":3600}",
       "rt-1", "Ann@Example.com", "access_token email Ann@Example.com", 1900000000},
      {"access_token", "upn", "{\"access_token\":\"" + token + "\"}", "", "", "access_token upn unavailable", 1900000000},
      {"id_token", "sub", "{\"access_token\":\"opaque\",\"id_token\":\"" + token + "\"}", "", "u1", "id_token sub u1",
       1900000000},
      // A claim that is not a text counts as absent.
      {"access_token", "n", "{\"access_token\":\"" + token + "\"}", "", "", "access_token n unavailable", 1900000000},
      {"access_token", "email", "{\"access_token\":\"" + compactJWT("{\"alg\":\"none\"}", "{\"email\":\"x@y\"}") + "\"}",
       "", "x@y", "access_token email x@y", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    CacheContext ctx;
    const qm::Error err = parseIdPResponse(nullptr, c.token, c.claim, "https://idp/token", c.reply, ctx);
    ASSERT_TRUE(err.IsNil()) << err.Text();
    EXPECT_EQ(ctx.sRefreshToken, c.refresh);
    EXPECT_EQ(ctx.sClaimValue, c.claimValue);
    EXPECT_EQ(ctx.sUserDesc, c.userDesc);
    EXPECT_EQ(ctx.nExpireTimeSecs, c.exp);
    EXPECT_EQ(ctx.sJWT, c.token == "id_token" ? token : ctx.sJWT);
    EXPECT_FALSE(ctx.sJWT.empty());
  }
}

TEST(IdPResponse, TokensThatAreNotCompactJWTsAre568) {
  const std::string payload = encodeBase64URL(std::string_view("{\"exp\":1}"));
  const std::string header = encodeBase64URL(std::string_view("{\"alg\":\"RS256\"}"));
  struct Case {
    const char* what;
    std::string reply;
    bool bCause;
  };
  const Case cases[] = {
      {"two parts", "{\"access_token\":\"" + header + "." + payload + "\"}", false},
      {"four parts", "{\"access_token\":\"" + header + "." + payload + ".s.t\"}", false},
      {"opaque token", "{\"access_token\":\"2YotnFZFEjr1zCsicMWpAA\"}", false},
      {"empty header", "{\"access_token\":\"." + payload + ".sig\"}", false},
      {"padded header", "{\"access_token\":\"" + header + "==." + payload + ".sig\"}", true},
      {"other alphabet", "{\"access_token\":\"" + header + "." + payload + "+/.sig\"}", true},
      {"token under another name", "{\"id_token\":\"" + header + "." + payload + ".sig\"}", false},
      {"token not a text", "{\"access_token\":42}", false},
      {"no JSON", "access_token=" + header + "." + payload + ".sig", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheContext ctx;
    const qm::Error err = parseIdPResponse(nullptr, "access_token", "email", "https://idp.example/oauth2/token", c.reply, ctx);
    ASSERT_TRUE(hasCode(err, 568));
    EXPECT_TRUE(contains(err.Text(),
                         "[SQLState 08000] Missing access_token in response from Identity Provider "
                         "https://idp.example/oauth2/token"));
    EXPECT_EQ(contains(err.Text(), "\nCaused by "), c.bCause) << err.Text();
  }
}

TEST(IdPResponse, HeaderAndPayloadOfTheToken) {
  auto r = getJWTHeaderAndPayload(nullptr, compactJWT("{\"a\":1}", "{\"b\":2}", ""));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, "{\"a\":1}");
  EXPECT_EQ(r->second, "{\"b\":2}");
  r = getJWTHeaderAndPayload(nullptr, "a.b");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->first.empty() && r->second.empty());
  EXPECT_FALSE(getJWTHeaderAndPayload(nullptr, "e30=.e30.x").ok());
}

TEST(IdPResponse, TokensAndRefreshTokensAreLoggedAsLengthsOnly) {
  const std::string token = compactJWT("{\"alg\":\"RS256\"}", "{\"email\":\"a@b\",\"exp\":5}", "SIGNATUREPART");
  QuelmarkConnection con{ConParams{}};
  con.m_params.M_uLog = LOG_TRACE | LOG_DEBUG | LOG_DUMP;
  CacheContext ctx;
  quelmarksql_test::CaptureStdout capture;
  const qm::Error err = parseIdPResponse(
      &con, "access_token", "email", "https://idp/token?client_secret=hidden",
      "{\"access_token\":\"" + token + "\",\"refresh_token\":\"RT-SECRET-123\"}", ctx);
  const std::string log = capture.Finish();
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_TRUE(contains(log, "sJWT len=" + std::to_string(token.size())));
  EXPECT_TRUE(contains(log, "sRefreshToken len=13"));
  EXPECT_TRUE(contains(log, "sUserDesc=access_token email a@b"));
  EXPECT_FALSE(contains(log, "RT-SECRET-123"));
  EXPECT_FALSE(contains(log, "SIGNATUREPART"));
  EXPECT_FALSE(contains(log, token));
  EXPECT_FALSE(contains(log, "hidden"));
}

}  // namespace
}  // namespace quelmarksql
