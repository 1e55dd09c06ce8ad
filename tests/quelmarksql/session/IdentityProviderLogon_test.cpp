// Sessions that log on with tokens from a real OpenID Connect provider (the
// npm package oidc-provider) against the simulated server, which accepts a
// JWT only when the provider's published keys verify it: every grant ends in
// a JWT logon, the client attributes carry the identity-provider facts, a
// second connection takes the cached token, requests carry the tokens the
// finders replay, and no log line shows a secret or a token.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "platform/dbi/Pool.h"
#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/idp/FlowTestSupport.h"
#include "quelmarksql/session/HelpSessionUtil.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "support/RequirePeers.h"

namespace quelmarksql {
namespace {

using idptest::contains;
using simserver::SimServer;

constexpr const char* kSecret = "Sh4red-secret";
// The apostrophe and the blank change under form encoding, so the log test at the end has to look
// for both the plain and the encoded spelling.
constexpr const char* kPassword = "d4ve's pw";

// One provider and one server serve the whole suite, so state such as the count of token requests
// carries over from test to test. SetUp empties only the events file; tests that count requests
// compare with a number they took themselves.
class IdentityProviderLogon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = std::make_unique<nettest::TempDir>();
    rsaKey = std::make_unique<idptest::ClientKey>(*keys, "client", "key-1");
    // Stopping here leaves provider and server null. SetUp therefore looks at rsaKey first, then
    // at the provider, and only then at the server.
    if (!rsaKey->ok) return;
    nlohmann::json cfg = {
        {"clients",
         {idptest::publicPasswordClient("ropc-client"),
          idptest::secretClient("secret-client", kSecret, "client_secret_basic"),
          idptest::secretClient("post-client", "p0st", "client_secret_post"),
          idptest::assertionClient("bearer-client", rsaKey->publicJWKS)}},
        {"accounts", {{"dave@example.com", {{"password", kPassword}, {"email", "dave@example.com"}}}}}};
    // Kept so that a test can start a second provider with the same clients and accounts.
    config = cfg;
    provider = std::make_unique<idptest::OidcProvider>(cfg);
    if (!provider->ok()) return;
    events = *keys / "events.txt";
    // The provider has to run first, because its issuer and key addresses go into the server's
    // arguments. IdentityProviderClientID is what a client uses when its parameters name no client
    // id, as those from secret() do.
    server = std::make_unique<SimServer>(std::vector<std::string>{
        "--set", "Mechanisms=QM2,LDAP,JWT", "--set", "IdentityProviderURL=" + provider->issuer(), "--set",
        "IdentityProviderClientID=secret-client", "--jwt-jwks", provider->jwksURL(), "--jwt-jwks-ca",
        provider->certs().caCert, "--jwt-issuer", provider->issuer(), "--events", events});
  }
  static void TearDownTestSuite() {
    // The server goes first: it uses the provider's keys and writes its events into the directory
    // that `keys` owns.
    server.reset();
    provider.reset();
    rsaKey.reset();
    keys.reset();
  }
  void SetUp() override {
    if (!rsaKey->ok) QM_SKIP_OR_FAIL_MISSING_PEER("no client key: the openssl command failed");
    if (!provider->ok()) QM_SKIP_OR_FAIL_MISSING_PEER("no identity provider: " << provider->Output());
    ASSERT_TRUE(server->ok());
    // Leaves only this test's events in the file, which eventLines and lastAttributes read from
    // the start.
    std::ofstream(events, std::ios::trunc).close();
  }

  // Connection parameters for the simulated server with the flow's own keys.
  static std::string params(const nlohmann::json& extra, const idptest::OidcProvider* idp = nullptr) {
    nlohmann::json j = {{"dbs_port", std::to_string(server->tcpPort())},
                        {"https_port", std::to_string(server->tlsPort())}};
    // Without an explicit provider no oidc_metadata is set, and the client uses the one the server
    // names.
    if (idp) j["oidc_metadata"] = idp->issuer();
    // The caller's keys are copied last, so they replace the defaults above.
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    // The CA belongs to the provider in use, so a second provider passes the TLS check and a test
    // gets as far as its token.
    return idptest::flowParams((idp ? idp : provider.get())->certs().caCert, j);
  }
  // Names no oidc_clientid on purpose: the logon then depends on the client id that the server
  // announces.
  static nlohmann::json secret(const std::string& scope = "sql.read") {
    return {{"logmech", "SECRET"}, {"logdata", kSecret}, {"oidc_scope", scope}};
  }
  static nlohmann::json ropc(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json j = {{"logmech", "ROPC"}, {"user", "dave@example.com"}, {"password", kPassword},
                        {"oidc_clientid", "ropc-client"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return j;
  }

  // Either con is set and err is nil, or con is null and err says why.
  struct Opened {
    std::shared_ptr<QuelmarkConnection> con;
    qm::Error err;
  };
  // Parameter errors and logon errors come back the same way. The caller closes the connection
  // with closeQuelmarkConnection.
  static Opened open(const std::string& json) {
    auto p = ParseConParams(json);
    if (!p.ok()) return {nullptr, p.error()};
    auto r = newQuelmarkConnection(std::move(*p));
    if (!r.ok()) return {nullptr, r.error()};
    return {*r, {}};
  }
  // The user the server logged the session on as.
  static std::string sessionUser(QuelmarkConnection& con) {
    // The user is the first column of the row. Failures come back as text in angle brackets, so a
    // comparison with the expected user fails and shows the reason. The call also sends a request,
    // which some tests need for its events.
    auto row = executeHelpSession(con, qm::Context::Background());
    if (!row.ok()) return "<error " + row.error().Text() + ">";
    const std::string* user = (*row)[0].Get<std::string>();
    return user ? *user : "<none>";
  }
  static std::vector<std::string> eventLines(const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(nettest::readFile(events));
    for (std::string line; std::getline(in, line);) {
      // A match counts only at the start of the line, and the prefix is cut off the result.
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  // The recorded client attributes of the last Connect.
  static std::map<int, std::string> lastAttributes() {
    std::map<int, std::string> out;
    std::istringstream in(nettest::readFile(events));
    for (std::string line; std::getline(in, line);) {
      // A line starting with "attrs " opens the list of a new Connect, so what was gathered from
      // earlier ones is thrown away. It does not pass for an "attr " line, whose fifth character
      // is a blank.
      if (line.rfind("attrs ", 0) == 0) out.clear();
      if (line.rfind("attr ", 0) != 0) continue;
      // For "attr 21 secret-client" the search from position 5 finds the blank at 7, which gives
      // key 21 and value "secret-client". Values may hold blanks themselves, since only this first
      // one splits.
      const auto sp = line.find(' ', 5);
      out[std::stoi(line.substr(5, sp - 5))] = line.substr(sp + 1);
    }
    return out;
  }
  // Counts over the provider's whole life, so tests compare it with an earlier reading.
  static std::size_t tokenRequests() { return provider->Requests("/token").size(); }

  static inline std::unique_ptr<nettest::TempDir> keys;
  static inline std::unique_ptr<idptest::ClientKey> rsaKey;
  static inline std::unique_ptr<idptest::OidcProvider> provider;
  static inline nlohmann::json config;
  static inline std::unique_ptr<SimServer> server;
  static inline std::string events;
};

TEST_F(IdentityProviderLogon, EveryGrantEndsInAJWTLogon) {
  struct Case {
    nlohmann::json params;
    std::string user;      // the token's subject
    std::string clientID;  // as the client attributes name it
    std::string scope;
  } cases[] = {
      {secret(), "secret-client", "secret-client", "sql.read"},  // the gateway's client id
      {{{"logmech", "CRED"},
        {"logdata", "grant_type=client_credentials&client_id=post-client&client_secret=p0st&scope=sql.write"}},
       "post-client",
       "post-client",
       "sql.write"},
      {{{"logmech", "BEARER"}, {"oidc_clientid", "bearer-client"}, {"jws_private_key", rsaKey->jwk},
        {"jws_cert", rsaKey->cert}},
       "bearer-client",
       "bearer-client",
       "openid"},
      {ropc(), "dave@example.com", "ropc-client", "openid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    nlohmann::json p = c.params;
    // With the cache off each case has to fetch its own token, which the facts below show as OC=O
    // and TC=0.
    p["oidc_cache_size"] = "0";
    Opened o = open(params(p));
    ASSERT_TRUE(o.err.IsNil()) << o.err.Text();
    // Whatever logmech the parameters name, the mechanism used towards the server is JWT.
    EXPECT_EQ(o.con->m_sLogMechForQMGSS, "JWT");
    EXPECT_EQ(sessionUser(*o.con), c.user);
    const auto attrs = lastAttributes();
    // Checking the count first turns a missing attribute into a failed comparison, where at()
    // alone would throw.
    EXPECT_EQ(attrs.count(14) ? attrs.at(14) : "", provider->discoveryURL());
    EXPECT_EQ(attrs.count(21) ? attrs.at(21) : "", c.clientID);
    EXPECT_EQ(attrs.count(13) ? attrs.at(13) : "", c.scope);
    const std::string facts = attrs.count(30) ? attrs.at(30) : "";
    EXPECT_TRUE(contains(facts, "LM=" + p["logmech"].get<std::string>() + ";")) << facts;
    EXPECT_TRUE(contains(facts, "OC=O;")) << facts;
    EXPECT_TRUE(contains(facts, "TC=0;")) << facts;
    EXPECT_TRUE(contains(facts, "TVI=TLSv1.")) << facts;
    EXPECT_TRUE(contains(facts, "TT=")) << facts;
    // Only this grant signs an assertion with the client's private key, so only its facts name a
    // signature algorithm and header fields.
    if (p["logmech"] == "BEARER") {
      EXPECT_TRUE(contains(facts, "JH=kid,x5t;JWS=RS256;")) << facts;
    } else {
      EXPECT_FALSE(contains(facts, "JWS=")) << facts;
    }
    EXPECT_TRUE(closeQuelmarkConnection(*o.con).IsNil());
  }
  // The token's kind names the claim: ROPC's carries the e-mail address.
  EXPECT_EQ(lastAttributes()[20], "access_token email dave@example.com");
  // Both checks read the last Connect of the loop, so the ropc() case must stay last in the table.
  EXPECT_EQ(lastAttributes()[27], "dave@example.com");
}

TEST_F(IdentityProviderLogon, TheServerAcceptsOnlyTokensThatItsProviderIssued) {
  idptest::OidcProvider other(config);  // the same clients, signing keys of its own
  if (!other.ok()) QM_SKIP_OR_FAIL_MISSING_PEER("no second identity provider: " << other.Output());
  // The second provider grants a token as usual, since it knows the same client and its CA is
  // passed along. The logon fails only at the server, whose key set comes from the first provider.
  Opened o = open(params(secret(), &other));
  ASSERT_FALSE(o.err.IsNil());
  EXPECT_TRUE(contains(o.err.Text(), "[Error 8017]")) << o.err.Text();
  EXPECT_TRUE(contains(o.err.Text(), "The JWT is not accepted")) << o.err.Text();
}

TEST_F(IdentityProviderLogon, ASecondConnectionTakesTheCachedToken) {
  // No other test requests this pair of scopes for the client, so no earlier test leaves a token
  // for the same request and the first logon is a cache miss.
  const std::string json = params(secret("sql.read sql.write"));
  auto pool = qm::dbi::Pool::Open("quelmark", json);
  ASSERT_TRUE(pool.ok()) << pool.error().Text();
  const std::size_t n = tokenRequests();
  std::vector<std::string> infos;
  // Closing and reopening the pool on each pass forces a new logon where an open pool could hand
  // back its idle connection. The cached token has to outlive the pool for passes two and three to
  // hit.
  for (int i = 0; i < 3; ++i) {
    auto conn = (*pool)->Pin(qm::Context::Background());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    auto c = (*conn)->Query(qm::Context::Background(), "{fn quelmark_nativesql}{fn quelmark_socket_info}");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    std::vector<qm::dbi::Value> row;
    ASSERT_TRUE((*c)->Next(row));
    infos.push_back(qm::Sprintf("%v", row.at(0)));
    (*c)->Close();
    (*conn)->Close();
    (*pool)->Close();
    pool = qm::dbi::Pool::Open("quelmark", json);
    ASSERT_TRUE(pool.ok());
  }
  (*pool)->Close();
  EXPECT_EQ(tokenRequests(), n + 1);  // one grant for three connections
  EXPECT_TRUE(contains(infos[0], " tokencachestatus=M tokenreusecount=0 ")) << infos[0];
  EXPECT_TRUE(contains(infos[1], " tokencachestatus=H tokenreusecount=1 ")) << infos[1];
  EXPECT_TRUE(contains(infos[2], " tokencachestatus=H tokenreusecount=2 ")) << infos[2];
  // These are the attributes of the third logon, so the reuse count of 2 agrees with infos[2]. The
  // pool opened at the end of the last pass pins no connection and adds no Connect.
  const std::string facts = lastAttributes()[30];
  EXPECT_TRUE(contains(facts, "OC=H;") && contains(facts, "TC=2;") && contains(facts, "RT=N;")) << facts;
}

TEST_F(IdentityProviderLogon, RequestsCarryTheReplayedTokens) {
  // The level acts like two bits: 1 sends the logon token, 2 sends the tokens for oauth_scopes, 3
  // sends both and 0 none.
  struct Case {
    const char* level;
    std::vector<std::string> scopes;  // of the tokens each request carries
  } cases[] = {{"0", {}}, {"1", {"openid"}}, {"2", {"sql.read", "sql.write"}},
               {"3", {"openid", "sql.read", "sql.write"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // All levels write to the same events file; without emptying it the lines of the previous
    // level would count for this one.
    std::ofstream(events, std::ios::trunc).close();
    Opened o = open(params(ropc({{"oauth_scopes", "sql.read|sql.write"}, {"oauth_level", c.level}})));
    ASSERT_TRUE(o.err.IsNil()) << o.err.Text();
    const auto attrs = lastAttributes();
    EXPECT_EQ(attrs.count(26) ? attrs.at(26) : "", "sql.read|sql.write");
    EXPECT_TRUE(contains(attrs.at(30), "OA=" + std::string(c.level) + ";")) << attrs.at(30);
    // The same at every level, 0 included: the level shows in OA and in what the requests carry.
    EXPECT_TRUE(contains(attrs.at(30), "OAR=YY;")) << attrs.at(30);
    // This single request produces the "oauth Start" lines compared below, one for each token, so
    // a second call here would double them.
    EXPECT_EQ(sessionUser(*o.con), "dave@example.com");
    std::vector<std::string> want;
    for (const auto& s : c.scopes) want.push_back("Start scope=" + s + " sub=dave@example.com");
    EXPECT_EQ(eventLines("oauth "), want);
    // Every request's control data holds the tokens parcel (228) exactly when there are tokens.
    for (const std::string& block : eventLines("control Start ")) {
      // The commas on both sides keep a longer number such as 2280 from matching.
      EXPECT_EQ(contains(block, ",228,"), !c.scopes.empty()) << block;
    }
    EXPECT_TRUE(closeQuelmarkConnection(*o.con).IsNil());
  }
}

// logon_timeout bounds the exchanges with the provider: a provider that
// accepts the connection and never answers ends the logon at the time-out,
// not at the HTTP client's own, far longer bounds.
TEST_F(IdentityProviderLogon, LogonTimeoutBoundsTheProviderExchanges) {
  nettest::LoopbackServer silent([](int fd, const std::atomic<bool>& stop) { nettest::stayQuiet(fd, stop); });
  auto j = secret();
  // Reaches params as an extra key, so it takes the place of the provider that the server would
  // name.
  j["oidc_metadata"] = "https://localhost:" + std::to_string(silent.port);
  j["logon_timeout"] = "2";
  j["oidc_cache_size"] = "0";
  const auto t0 = std::chrono::steady_clock::now();
  Opened o = open(params(j));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(o.err.IsNil());
  EXPECT_TRUE(contains(o.err.Text(), "[Error 566]")) << o.err.Text();
  EXPECT_TRUE(contains(o.err.Text(), "context deadline exceeded")) << o.err.Text();
  // Leaves ten seconds beyond the time-out of 2, so a slow machine passes while a wait for the
  // client's own bounds does not.
  EXPECT_LT(took, std::chrono::seconds(12));
  // Shows that the client did reach the silent provider and did not fail before it.
  EXPECT_GE(silent.Accepted(), 1);
}

// Without oidc_sslmode the provider's certificate and host name are verified
// in full whatever sslmode says (here its default, which checks nothing); an
// explicit lower oidc_sslmode is still honoured.
TEST_F(IdentityProviderLogon, WithoutOidcSslmodeTheProviderIsVerifiedInFull) {
  // Builds the parameters by hand, without params(), which would add the provider's CA. Leaving
  // the CA out is what makes the first run fail.
  const auto flowJSON = [](const nlohmann::json& extra) {
    nlohmann::json j = {{"host", "127.0.0.1"}, {"cop", "false"}, {"sslocsp", "false"},
                        {"oidc_metadata", provider->issuer()}, {"oidc_cache_size", "0"}};
    const nlohmann::json r = ropc();
    for (auto it = r.begin(); it != r.end(); ++it) j[it.key()] = it.value();
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return j.dump();
  };
  // Taken before the first run: the certificate check has to stop the flow before the password is
  // posted, so the count must not move.
  const std::size_t n = tokenRequests();
  idptest::FlowSession unverified(flowJSON(nlohmann::json::object()));
  qm::Error err = unverified.run();
  EXPECT_TRUE(contains(err.Text(), "[Error 566]")) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "TLS certificate verification failed for VERIFY-FULL")) << err.Text();
  EXPECT_EQ(tokenRequests(), n) << "the password went to an unverified provider";

  idptest::FlowSession allowed(flowJSON({{"oidc_sslmode", "ALLOW"}}));
  err = allowed.run();
  EXPECT_TRUE(err.IsNil()) << err.Text();
  // Keeps the full verification and supplies the CA, so the provider now passes it.
  idptest::FlowSession trusted(flowJSON({{"sslca", provider->certs().caCert}}));
  err = trusted.run();
  EXPECT_TRUE(err.IsNil()) << err.Text();
  // One request each for the two runs that succeed. With the cache on, the second could take the
  // first one's token.
  EXPECT_EQ(tokenRequests(), n + 2);
}

TEST_F(IdentityProviderLogon, NoLogLineShowsASecretOrAToken) {
  // Starts before the logons so that their log lines are caught too. Errors are only asserted
  // after Finish, once the capture has ended.
  quelmarksql_test::CaptureStdout capture;
  Opened s = open(params([] {
    auto j = secret();
    j["log"] = "15";
    j["oauth_level"] = "1";
    return j;
  }()));
  Opened r = open(params(ropc({{"log", "15"}, {"oauth_scopes", "sql.read"}, {"oauth_level", "3"}})));
  std::string sToken, rToken;
  if (s.err.IsNil()) {
    // Drops the six characters that stand before the token.
    sToken = s.con->m_sLogDataForQMGSS.substr(6);
    // Sends a request, so the log also covers lines written after the logon.
    sessionUser(*s.con);
    closeQuelmarkConnection(*s.con);
  }
  if (r.err.IsNil()) {
    rToken = r.con->m_sLogDataForQMGSS.substr(6);
    sessionUser(*r.con);
    closeQuelmarkConnection(*r.con);
  }
  const std::string log = capture.Finish();
  // Both logons must have worked before the search: a missing token would give an empty search
  // text, which is found in any log.
  ASSERT_TRUE(s.err.IsNil()) << s.err.Text();
  ASSERT_TRUE(r.err.IsNil()) << r.err.Text();
  // The token's signature never shows (its header and payload are logged on purpose).
  for (const std::string& secretText : {sToken.substr(sToken.rfind('.') + 1), rToken.substr(rToken.rfind('.') + 1),
                                        std::string(kSecret), std::string(kPassword), std::string("d4ve%27s+pw")}) {
    EXPECT_FALSE(contains(log, secretText)) << "in the log: " << secretText;
  }
  // Two finders come from the second session, whose level 3 adds the logon token to the one for
  // sql.read. The line proves that the log covers the replay of tokens, so the absence of secrets
  // above means something.
  EXPECT_TRUE(contains(log, "initControlData: m_setTokenFinders.Len=2 pairs=2")) << "no finder replay logged";
}

}  // namespace
}  // namespace quelmarksql
