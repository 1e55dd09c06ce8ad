// The token cache: its key, the validity rule with its early expiry, the
// status letters and debug descriptions, reuse counts, the claim in the key,
// least-recently-used eviction, and the refresh grant against the real
// provider (a refused refresh, a granted one, an unreachable endpoint).
#include "quelmarksql/idp/TokenCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/TimeUtil.h"
#include "quelmarksql/idp/FlowTestSupport.h"
#include "support/RequirePeers.h"

namespace quelmarksql {
namespace {

using idptest::contains;
using idptest::fakeJWT;
using idptest::FlowSession;
using idptest::hasCode;
using idptest::tokenReply;

TEST(TokenCacheKey, NineEscapedPartsWithTheUserInLowerCase) {
  EXPECT_EQ(composeCacheKey("ROPC", "https://idp/a b/.well-known/openid-configuration", "c&id", "openid x",
                            "access_token", "email", "Alice@Example.COM", "p=w%~", "l\xC3\xA9"),
            "ROPC&https%3A%2F%2Fidp%2Fa+b%2F.well-known%2Fopenid-configuration&c%26id&openid+x&access_token&email&"
            "alice%40example.com&p%3Dw%25~&l%C3%A9");
  EXPECT_EQ(composeCacheKey("", "", "", "", "", "", "", "", ""), "&&&&&&&&");
}

TEST(TokenCacheValidity, EarlyExpiryIsAPercentageOfTheLifetime) {
  const std::int64_t t = 1'800'000'000;
  CacheEntry e;
  e.nCreateTimeSecs = t;
  e.nExpireTimeSecs = t + 3600;
  struct Case {
    std::uint32_t uPercent;
    std::int64_t nNow;
    bool bValid;
  } cases[] = {
      {15, t, true},          {15, t + 3059, true},  {15, t + 3060, false},  // 540 s early
      {0, t + 3599, true},    {0, t + 3600, false},                           // valid until the expiry
      {100, t, false},                                                       // expired once stored
      {33, t + 2411, true},   {33, t + 2412, false},                          // 1188 s early
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isCacheEntryValid(e, c.uPercent, c.nNow), c.bValid) << c.uPercent << "% at +" << c.nNow - t;
  }
  e.nExpireTimeSecs = 0;  // a token without an expiry
  EXPECT_FALSE(isCacheEntryValid(e, 15, t));
  e.nExpireTimeSecs = std::numeric_limits<std::int64_t>::max();  // no overflow on any expiry
  EXPECT_TRUE(isCacheEntryValid(e, 15, t));
  EXPECT_FALSE(isCacheEntryValid(e, 100, t));
  EXPECT_EQ(reusePhrase("access_token", 1), "access_token reused once");
  EXPECT_EQ(reusePhrase("id_token", 2), "id_token reused 2 times");
}

// Lookups and stores on a session that never reaches a provider: the
// replies are handed to the store directly.
class TokenCacheStatus : public ::testing::Test {
 protected:
  static std::string params(const nlohmann::json& extra) {
    nlohmann::json j = {{"logmech", "ROPC"}, {"user", "Alice@Example.com"}, {"password", "pw"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return idptest::flowParams("/nonexistent/ca.pem", j);
  }
  // A discovery URL no other test uses.
  static std::string url(const std::string& name) { return "https://cache.invalid/" + name; }
  static OIDCFlowArgs args(const std::string& name, const std::string& user = "Alice@Example.com") {
    return OIDCFlowArgs{user, "pw", url(name), "client", "openid", false};
  }
  static std::string token(std::int64_t nExpiresIn, const std::string& email = "alice@example.com") {
    nlohmann::json p = {{"sub", "alice"}, {"exp", currentTimeSeconds() + nExpiresIn}};
    if (!email.empty()) p["email"] = email;
    return fakeJWT(p);
  }
  static std::string store(FlowSession& fs, const OIDCFlowArgs& a, const std::string& reply) {
    OIDCSession s = fs.view();
    CacheContext ctx;
    qm::Error err = putCacheEntry(s, a, "https://cache.invalid/token", reply, ctx);
    EXPECT_TRUE(err.IsNil()) << err.Text();
    return ctx.sJWT;
  }
  static CacheContext lookup(FlowSession& fs, const OIDCFlowArgs& a) {
    OIDCSession s = fs.view();
    auto r = getCacheEntry(s, a);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return *r;
  }
};

TEST_F(TokenCacheStatus, LettersReuseCountsAndTheirDebugLines) {
  FlowSession fs(params({{"log", "2"}}));
  const OIDCFlowArgs a = args("letters");
  quelmarksql_test::CaptureStdout capture;
  EXPECT_EQ(lookup(fs, a).sCacheStatus, "M");
  const std::string jwt = store(fs, a, tokenReply(token(3600)));
  // The grant's token is recorded for the logon scope with the lookup's letter.
  EXPECT_EQ(fs.token(), jwt);
  CacheContext first = lookup(fs, a);
  EXPECT_EQ(first.sCacheStatus, "H");
  EXPECT_EQ(first.sJWT, jwt);
  EXPECT_EQ(first.nReuseCount, 1);
  EXPECT_EQ(fs.extra().m_sTokenCacheStatus, "H");
  EXPECT_EQ(fs.extra().m_sTokenReuseCount, "1");
  EXPECT_EQ(fs.extra().m_sRefreshTokenAvail, "N");
  EXPECT_TRUE(fs.con->m_bNoTransmitCredentials);
  EXPECT_EQ(lookup(fs, a).nReuseCount, 2);
  EXPECT_EQ(fs.extra().m_sTokenReuseCount, "2");

  FlowSession off(params({{"log", "2"}, {"oidc_cache_size", "0"}}));
  EXPECT_EQ(lookup(off, a).sCacheStatus, "O");
  // Off: nothing is stored, but the grant's token is still recorded.
  const std::size_t nBefore = tokenCacheSize();
  const std::string other = store(off, args("off"), tokenReply(token(3600)));
  EXPECT_EQ(tokenCacheSize(), nBefore);
  EXPECT_EQ(off.token(), other);

  // Expired (oidc_refresh_percent 100: from the moment it is stored), without
  // a refresh token, and with one while refresh is disabled.
  FlowSession early(params({{"log", "2"}, {"oidc_refresh_percent", "100"}}));
  store(early, args("expired"), tokenReply(token(3600)));
  EXPECT_EQ(lookup(early, args("expired")).sCacheStatus, "X");
  FlowSession norefresh(params({{"log", "2"}, {"oidc_refresh_percent", "100"}, {"oidc_refresh", "false"}}));
  store(norefresh, args("disabled"), tokenReply(token(3600), "refresh-1"));
  CacheContext d = lookup(norefresh, args("disabled"));
  EXPECT_EQ(d.sCacheStatus, "D");
  EXPECT_TRUE(d.sJWT.empty());

  const std::string log = capture.Finish();
  for (const char* line : {
           "getCacheEntry: OIDC token cache miss for user Alice@Example.com scope openid",
           "getCacheEntry: OIDC token cache hit with valid access_token reused once for user Alice@Example.com scope "
           "openid",
           "getCacheEntry: OIDC token cache hit with valid access_token reused 2 times for user",
           "getCacheEntry: OIDC token cache turned off for user",
           "getCacheEntry: OIDC token cache hit with expired access_token reused once for user",
           "getCacheEntry: OIDC token cache hit with expired access_token reused once and refresh disabled for user",
       }) {
    EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
  }
  EXPECT_FALSE(contains(log, jwt)) << "a token reached the log";
  EXPECT_FALSE(contains(log, "refresh-1")) << "a refresh token reached the log";
}

TEST_F(TokenCacheStatus, TheTokensClaimStandsForTheUserInTheKey) {
  // The user name equals the claim apart from letter case: the next lookup hits.
  FlowSession fs(params({}));
  store(fs, args("claim-same", "ALICE@example.com"), tokenReply(token(3600, "alice@EXAMPLE.com")));
  EXPECT_EQ(lookup(fs, args("claim-same", "Alice@Example.com")).sCacheStatus, "H");

  // A short user name against an e-mail claim never hits; each store files the
  // token again under the claim.
  store(fs, args("claim-short", "alice"), tokenReply(token(3600)));
  EXPECT_EQ(lookup(fs, args("claim-short", "alice")).sCacheStatus, "M");
  EXPECT_EQ(lookup(fs, args("claim-short", "alice@example.com")).sCacheStatus, "H");

  // A token without the claim is used for its flow but not filed, whether or
  // not the cache is on: the logon behaves the same either way.
  FlowSession on(params({{"log", "2"}}));
  const std::size_t nBefore = tokenCacheSize();
  quelmarksql_test::CaptureStdout capture;
  const std::string jwt = store(on, args("claimless"), tokenReply(token(3600, "")));
  const std::string log = capture.Finish();
  EXPECT_EQ(tokenCacheSize(), nBefore);
  EXPECT_EQ(on.token(), jwt);
  EXPECT_EQ(on.extra().m_sOIDCTokenKind, "access_token email unavailable");
  EXPECT_TRUE(contains(log, "putCacheEntry: token without email from https://cache.invalid/token is not cached"))
      << log;
  EXPECT_EQ(lookup(on, args("claimless")).sCacheStatus, "M");

  // Without a user name the claim is not needed.
  FlowSession svc(idptest::flowParams("/nonexistent/ca.pem", {{"logmech", "SECRET"}, {"logdata", "s"}}));
  store(svc, args("no-user", ""), tokenReply(token(3600, "")));
  EXPECT_EQ(lookup(svc, args("no-user", "")).sCacheStatus, "H");
}

// A token obtained from a provider that was not verified (oidc_sslmode
// ALLOW) is not handed to a session that verifies; a token obtained under
// full verification serves weaker sessions with the same trust settings.
TEST_F(TokenCacheStatus, ATokenServesOnlyTheLevelItWasObtainedAtOrAWeakerOne) {
  const auto at = [](const std::string& sMode, const std::string& sCA = "/nonexistent/ca.pem") {
    return std::make_unique<FlowSession>(params({{"oidc_sslmode", sMode}, {"sslca", sCA}}));
  };
  auto allow = at("ALLOW");
  store(*allow, args("level-allow"), tokenReply(token(3600)));
  EXPECT_EQ(lookup(*allow, args("level-allow")).sCacheStatus, "H");
  EXPECT_EQ(lookup(*at("ALLOW", "/other/ca.pem"), args("level-allow")).sCacheStatus, "H")
      << "nothing was verified: the trust settings do not matter";
  EXPECT_EQ(lookup(*at("VERIFY-FULL"), args("level-allow")).sCacheStatus, "M");
  EXPECT_EQ(lookup(*at("VERIFY-CA"), args("level-allow")).sCacheStatus, "M");

  auto full = at("VERIFY-FULL");
  const std::string jwt = store(*full, args("level-full"), tokenReply(token(3600)));
  for (const char* mode : {"VERIFY-FULL", "VERIFY-CA", "ALLOW"}) {
    CacheContext c = lookup(*at(mode), args("level-full"));
    EXPECT_EQ(c.sCacheStatus, "H") << mode;
    EXPECT_EQ(c.sJWT, jwt) << mode;
  }
  EXPECT_EQ(lookup(*at("VERIFY-FULL", "/other/ca.pem"), args("level-full")).sCacheStatus, "M")
      << "verified by another CA";
  auto ca = at("VERIFY-CA");
  store(*ca, args("level-ca"), tokenReply(token(3600)));
  EXPECT_EQ(lookup(*at("VERIFY-FULL"), args("level-ca")).sCacheStatus, "M");
  EXPECT_EQ(lookup(*at("ALLOW"), args("level-ca")).sCacheStatus, "H");
}

// The stored keys are keyed hashes: neither the password nor the logon data
// stays in the cache in clear.
TEST(TokenCacheKey, StoredKeysHoldNoSecret) {
  const std::string sPassword = "Pw-Kept-Out-Of-Keys-71";
  const std::string sLogData = "Logon-Data-Kept-Out-93";
  FlowSession fs(idptest::flowParams(
      "/nonexistent/ca.pem", {{"logmech", "SECRET"}, {"logdata", sLogData}, {"oidc_scope", "keyed"}}));
  OIDCSession s = fs.view();
  CacheContext ctx;
  const OIDCFlowArgs a{"", sPassword, "https://cache.invalid/keyed", "client", "keyed", false};
  ASSERT_TRUE(putCacheEntry(s, a, "https://cache.invalid/token",
                            tokenReply(fakeJWT({{"exp", currentTimeSeconds() + 3600}})), ctx)
                  .IsNil());
  auto r = getCacheEntry(s, a);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->sCacheStatus, "H");
  const std::vector<std::string> keys = tokenCacheKeys();
  ASSERT_FALSE(keys.empty());
  for (const std::string& key : keys) {
    EXPECT_EQ(key.size(), 64u) << key;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_FALSE(contains(key, "Kept")) << key;
  }
}

TEST_F(TokenCacheStatus, EvictionRemovesTheLeastRecentlyUsed) {
  FlowSession fs(params({{"oidc_cache_size", "2"}, {"log", "2"}}));
  // Access times are milliseconds: each step waits for the next, so that the
  // newest entries are never tied with older ones.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
  pause();
  store(fs, args("lru-a"), tokenReply(token(3600)));
  pause();
  store(fs, args("lru-b"), tokenReply(token(3600)));
  pause();
  EXPECT_EQ(lookup(fs, args("lru-a")).sCacheStatus, "H");  // a is now used more recently than b
  pause();
  quelmarksql_test::CaptureStdout capture;
  store(fs, args("lru-c"), tokenReply(token(3600)));
  const std::string log = capture.Finish();
  EXPECT_EQ(tokenCacheSize(), 2u);
  EXPECT_EQ(lookup(fs, args("lru-b")).sCacheStatus, "M");
  EXPECT_EQ(lookup(fs, args("lru-a")).sCacheStatus, "H");
  EXPECT_EQ(lookup(fs, args("lru-c")).sCacheStatus, "H");
  EXPECT_TRUE(contains(log, "putCacheEntry: removed key 1 of ")) << log;
  EXPECT_TRUE(contains(log, "cache size 2")) << log;
  EXPECT_FALSE(contains(log, "lru-")) << "a cache key reached the log";
}

TEST_F(TokenCacheStatus, RepliesThatAreNotTokensAre568AndStoreNothing) {
  FlowSession fs(params({}));
  OIDCSession s = fs.view();
  const std::size_t nBefore = tokenCacheSize();
  for (const std::string reply : {std::string("{\"id_token\": \"a.b.c\"}"), tokenReply("opaque-token"),
                                  tokenReply("a.b")}) {
    CacheContext ctx;
    EXPECT_TRUE(hasCode(putCacheEntry(s, args("bad-reply"), "https://cache.invalid/token", reply, ctx), 568))
        << reply;
  }
  EXPECT_EQ(tokenCacheSize(), nBefore);
  EXPECT_TRUE(fs.token().empty());
}

// ---------------------------------------------------------------- refresh against the provider

class TokenCacheRefresh : public ::testing::Test {
 protected:
  static nlohmann::json config(bool bPublicRefresh) {
    return {{"clients", {idptest::publicPasswordClient("ropc-client")}},
            {"accounts", {{"alice@example.com", {{"password", "alice-pw"}, {"email", "alice@example.com"}}}}},
            {"publicRefresh", bPublicRefresh}};
  }
  // ROPC flows whose cached tokens count as expired at once.
  static std::string params(const idptest::OidcProvider& p, const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json j = {{"logmech", "ROPC"},           {"user", "alice@example.com"},
                        {"password", "alice-pw"},      {"oidc_metadata", p.issuer()},
                        {"oidc_clientid", "ropc-client"}, {"oidc_refresh_percent", "100"},
                        {"log", "2"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return idptest::flowParams(p.certs().caCert, j);
  }
};

TEST_F(TokenCacheRefresh, ARefusedRefreshIsFThenANewGrant) {
  idptest::OidcProvider p(config(false));
  if (!p.ok()) QM_SKIP_OR_FAIL_MISSING_PEER("no identity provider: " << p.Output());
  FlowSession first(params(p));
  qm::Error errFirst = first.run();
  ASSERT_TRUE(errFirst.IsNil()) << errFirst.Text();
  EXPECT_EQ(first.extra().m_sTokenCacheStatus, "M");
  EXPECT_EQ(first.extra().m_sRefreshTokenAvail, "Y");

  FlowSession second(params(p));
  quelmarksql_test::CaptureStdout capture;
  qm::Error err = second.run();
  const std::string log = capture.Finish();
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(second.extra().m_sTokenCacheStatus, "F");
  EXPECT_NE(second.token(), first.token());
  // The provider refuses a refresh that names no client; the grant follows.
  EXPECT_EQ(p.Statuses("/token"), (std::vector<int>{200, 400, 200}));
  const auto reqs = p.Requests("/token");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].sBody.rfind("grant_type=refresh_token&refresh_token=", 0), 0u) << reqs[1].sBody;
  EXPECT_TRUE(contains(reqs[1].sBody, "&scope=openid")) << reqs[1].sBody;
  EXPECT_TRUE(contains(log, "hit with expired access_token reused once, refresh failed for user alice@example.com"))
      << log;
}

TEST_F(TokenCacheRefresh, AGrantedRefreshIsRAndStoresTheNewToken) {
  idptest::OidcProvider p(config(true));
  if (!p.ok()) QM_SKIP_OR_FAIL_MISSING_PEER("no identity provider: " << p.Output());
  FlowSession first(params(p));
  qm::Error errFirst = first.run();
  ASSERT_TRUE(errFirst.IsNil()) << errFirst.Text();

  FlowSession second(params(p));
  quelmarksql_test::CaptureStdout capture;
  qm::Error err = second.run();
  const std::string log = capture.Finish();
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(second.extra().m_sTokenCacheStatus, "R");
  EXPECT_EQ(p.Statuses("/token"), (std::vector<int>{200, 200}));
  EXPECT_EQ(idptest::payloadOf(second.token()).value("email", ""), "alice@example.com");
  EXPECT_NE(second.token(), first.token());
  EXPECT_TRUE(contains(log, "hit with expired access_token reused once, used refresh token to obtain new "
                            "access_token for user alice@example.com scope openid"))
      << log;

  // With refresh disabled the expired entry is D and the grant runs.
  FlowSession third(params(p, {{"oidc_refresh", "false"}}));
  ASSERT_TRUE(third.run().IsNil());
  EXPECT_EQ(third.extra().m_sTokenCacheStatus, "D");
  EXPECT_EQ(p.Statuses("/token").size(), 3u);
}

TEST_F(TokenCacheRefresh, AnUnreachableTokenEndpointFailsTheFlowWith567) {
  auto p = std::make_unique<idptest::OidcProvider>(config(true));
  if (!p->ok()) QM_SKIP_OR_FAIL_MISSING_PEER("no identity provider: " << p->Output());
  const std::string json = params(*p);
  FlowSession first(json);
  qm::Error errFirst = first.run();
  ASSERT_TRUE(errFirst.IsNil()) << errFirst.Text();
  p.reset();  // the discovery document stays cached; its token endpoint is gone
  FlowSession second(json);
  qm::Error err = second.run();
  EXPECT_TRUE(hasCode(err, 567)) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "[Error 399]")) << err.Text();
  EXPECT_TRUE(second.token().empty());
}

}  // namespace
}  // namespace quelmarksql
