// Token mode through the request layer: a connection to host "-none" logs on
// at the real provider only; {fn quelmark_provide(token)} gives its current
// token (refreshed once expired), and {fn quelmark_web_service(...)} calls a
// small HTTPS service with that token and yields the answer as JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "quelmarksql/SimServer.h"
#include "quelmarksql/base/ByteSliceUtil.h"
#include "quelmarksql/idp/FlowTestSupport.h"
#include "quelmarksql/idp/InteractiveTestSupport.h"
#include "quelmarksql/idp/TokenMode.h"
#include "quelmarksql/request/QuelmarkRequest.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/session/SessionLifecycle.h"

namespace quelmarksql {
namespace {

using idptest::contains;
using idptest::hasCode;

// Used for the provider's account and for the logon parameters alike; the two must agree or no
// connection opens.
constexpr const char* kPassword = "gr4ce pw";

TEST(WebServiceParts, URLBodyAndResult) {
  struct {
    std::string endpoint, url, want;
  } urls[] = {
      {"https://ws/api/", "/v1/x", "https://ws/api/v1/x"},
      {"https://ws/api", "v1/x", "https://ws/api/v1/x"},
      {"https://ws/api//", "//v1", "https://ws/api/v1"},
      {"https://ws/api", "https://other/y", "https://other/y"},
      {"https://ws/api", "http://other/y", "https://ws/api/http://other/y"},
      {"https://ws/api", "HTTPS://other/y", "https://ws/api/HTTPS://other/y"},
      {"https://ws/api", "", "https://ws/api"},
  };
  for (const auto& c : urls) EXPECT_EQ(webServiceURL(c.endpoint, c.url), c.want) << c.url;

  // No body argument means an empty body, not an error.
  EXPECT_TRUE(webServiceBody(nullptr, "")->empty());
  auto b = webServiceBody(nullptr, "base64:eyJhIjoxfQ");  // URL-safe alphabet, no padding
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::string(b->begin(), b->end()), "{\"a\":1}");
  // Four '?' bytes (0x3F) are chosen because their bits include a group of six ones, which the
  // standard alphabet writes as '/' and the URL-safe one as '_'.
  b = webServiceBody(nullptr, "base64:Pz8/Pw==");  // standard alphabet
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::string(b->begin(), b->end()), "????");
  // A body must say where it comes from, with "base64:" or "file:"; bare text is refused even if
  // it is valid JSON.
  EXPECT_TRUE(hasCode(webServiceBody(nullptr, "{\"a\":1}").error(), 355));
  const qm::Error e356 = webServiceBody(nullptr, "base64:%%%").error();
  EXPECT_TRUE(hasCode(e356, 356));
  EXPECT_TRUE(contains(e356.Text(), "quelmark_web_service cannot decode base64 request body %%%"));
  const qm::Error e357 = webServiceBody(nullptr, "file:/nonexistent/body.json").error();
  EXPECT_TRUE(hasCode(e357, 357));
  EXPECT_TRUE(contains(e357.Text(), "quelmark_web_service cannot read request body file /nonexistent/body.json"));

  // White space around a JSON body is dropped, but the body itself is copied in as it came: the
  // blanks inside the array survive.
  EXPECT_EQ(*webServiceResult(nullptr, 200, "OK", "  {\"a\": [1, 2]}\r\n"),
            "{\"code\":200,\"message\":\"OK\",\"body\":{\"a\": [1, 2]}}");
  EXPECT_EQ(*webServiceResult(nullptr, 204, "No Content", " \n"), "{\"code\":204,\"message\":\"No Content\",\"body\":null}");
  // A body that is not JSON is carried as a JSON string.
  EXPECT_EQ(*webServiceResult(nullptr, 502, "Bad \"Gateway\"", "<html>down</html>"),
            "{\"code\":502,\"message\":\"Bad \\\"Gateway\\\"\",\"body\":\"<html>down</html>\"}");
  // This body begins like an object but does not parse. Copied in as it is, it would make the
  // whole result invalid JSON.
  EXPECT_TRUE(nlohmann::json::accept(*webServiceResult(nullptr, 500, "x", "{broken")));
  // JSON followed by a NUL byte and more is not JSON.
  EXPECT_EQ(*webServiceResult(nullptr, 200, "OK", std::string("{\"a\":1}\0junk", 12)),
            "{\"code\":200,\"message\":\"OK\",\"body\":\"{\\\"a\\\":1}\\u0000junk\"}");
}

// The result text has a bound, found out before the text grows past it: a
// body of control bytes takes six bytes each as a JSON string.
TEST(WebServiceParts, ResultTextIsBounded) {
  const std::string head = "{\"code\":200,\"message\":\"OK\",\"body\":";
  // The bound is inclusive and counts the closing brace. "[1]" needs 3 + 1 bytes after the head.
  // Ten NUL bytes become 10 * 6 = 60, plus two quotes and the brace, 63. The last body comes to
  // about 700000 bytes, below the 1048576 allowed.
  struct Case {
    std::string body;
    std::size_t max;
    bool fits;
  } cases[] = {
      {"[1]", head.size() + 4, true},
      {"[1]", head.size() + 3, false},
      {std::string(10, '\0'), head.size() + 62 + 1, true},
      {std::string(10, '\0'), head.size() + 62, false},
      // Slices of a long text end between UTF-8 sequences, never inside one.
      {std::string(100000, 'x') + "\xC3\xA9" + std::string(100000, '\x01'), 1u << 20, true},
  };
  for (const Case& c : cases) {
    auto r = webServiceResult(nullptr, 200, "OK", c.body, c.max);
    ASSERT_EQ(r.ok(), c.fits) << c.body.size() << " " << c.max;
    if (r.ok()) {
      EXPECT_LE(r->size(), c.max);
      // With exceptions turned off a parse failure yields a discarded value, which is not an
      // object, so the next check reports it.
      const auto j = nlohmann::json::parse(*r, nullptr, false);
      ASSERT_TRUE(j.is_object());
      // Only a body carried as a string can be compared byte for byte with the input; "[1]" comes
      // back as an array.
      if (j["body"].is_string()) EXPECT_EQ(j["body"].get<std::string>(), c.body);
    } else {
      EXPECT_TRUE(hasCode(r.error(), 578));
      EXPECT_TRUE(contains(r.error().Text(),
                           "quelmark_web_service result text would be longer than " + std::to_string(c.max) + " bytes"))
          << r.error().Text();
    }
  }
}

// Runs the token directives against a real provider and a scripted HTTPS service. Both are started
// once and shared by the tests, while each test opens and closes its own connection.
class TokenMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves the pointers null; SetUp looks at them before each test, so no test
    // body gets to use them.
    if (!idptest::OidcProvider::missing().empty()) return;
    // The lifetime of 4 set for this client is what the refresh test waits out with its 4.5 second
    // sleep; change the two together.
    provider = std::make_unique<idptest::OidcProvider>(nlohmann::json{
        {"clients", {idptest::publicPasswordClient("token-mode-client")}},
        {"accounts", {{"grace@example.com", {{"password", kPassword}, {"email", "grace@example.com"}}}}},
        {"ttl", {{"token-mode-client", 4}}},
        {"publicRefresh", true}});
    // Scripted answers by path: one repeats the request, the others give a status, reason or body
    // that is awkward to carry as JSON. A path not listed here answers 404.
    service = std::make_unique<idptest::ScriptedPeer>(nlohmann::json{
        {"/svc/echo", {{{"body", "$ECHO"}}}},
        {"/svc/text", {{{"status", 503}, {"reason", "Busy Now"}, {"body", " not json \n"}, {"type", "text/plain"}}}},
        {"/svc/empty", {{{"status", 201}, {"reason", "Created"}, {"body", ""}}}},
        // 12 MiB of NUL bytes: an answer the HTTP client takes, 72 MiB as a JSON string.
        {"/svc/zeros", {{{"fill", {0, 12 << 20}}, {"type", "text/plain"}}}}});
    if (!provider->ok() || !service->ok()) return;
    caFile = std::make_unique<nettest::TempDir>();
    // The connection takes one CA file, so the certificates of both peers are joined in it; with
    // either one missing, calls to that peer would fail the certificate check.
    nettest::writeFile(*caFile / "ca.pem", nettest::readFile(provider->certs().caCert) +
                                               nettest::readFile(service->certs().caCert));
  }
  static void TearDownTestSuite() {
    service.reset();
    provider.reset();
    caFile.reset();
  }
  // Must pass before open() is used, which dereferences service, provider and caFile without
  // testing them.
  void SetUp() override {
    QM_NEED_PEER(provider && provider->ok(), provider ? provider->Output() : idptest::OidcProvider::missing());
    QM_NEED_PEER(service && service->ok(), service ? service->Output() : "scripted_peer.py");
  }
  // Opens a token mode connection from defaults overlaid with extra. A null value in extra removes
  // the parameter altogether, so a test can see the driver's own default at work.
  static std::shared_ptr<QuelmarkConnection> open(const nlohmann::json& extra) {
    nlohmann::json j = {{"host", "-none"},          {"token_mode", "true"},
                        {"ws_endpoint", service->base() + "/svc/"},
                        {"logmech", "ROPC"},        {"user", "grace@example.com"},
                        {"password", kPassword},    {"oidc_clientid", "token-mode-client"},
                        {"oidc_scope", "openid sql.read"}, {"oidc_metadata", provider->issuer()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    nlohmann::json p = nlohmann::json::parse(idptest::flowParams(*caFile / "ca.pem", j));
    // Removed so that the tests run with sslmode not given.
    p.erase("sslmode");
    // A second walk over extra is needed because flowParams may supply a parameter by itself;
    // removing the nulls before that call would let its value back in.
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      if (it.value().is_null()) p.erase(it.key());  // null: the parameter not given
    }
    // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and null
    // is returned; callers check for it.
    auto params = ParseConParams(p.dump());
    EXPECT_TRUE(params.ok()) << params.error().Text();
    if (!params.ok()) return nullptr;
    auto con = newQuelmarkConnection(std::move(*params));
    EXPECT_TRUE(con.ok()) << con.error().Text();
    return con.ok() ? *con : nullptr;
  }
  // The text a request translates to ({fn quelmark_nativesql} sends nothing).
  static qm::Result<std::string> translate(const std::shared_ptr<QuelmarkConnection>& con, const std::string& text) {
    // A directive can fail while the rows object is being made or while the row is fetched; both
    // errors come back to the caller the same way.
    auto rows = newQuelmarkRows(std::make_shared<quelmarkStatement>(con, "{fn quelmark_nativesql}" + text),
                                qm::Context::Background(), {}, true);
    if (!rows.ok()) return rows.error();
    std::vector<qm::dbi::Value> row(1);
    if (qm::Error e = (*rows)->Next(row)) return e;
    (*rows)->Close();
    const std::string* s = row[0].Get<std::string>();
    // A value that is not text gives a marker instead of a null dereference, and the caller's
    // comparison then fails visibly.
    return s ? *s : std::string("<not text>");
  }

  // Alive for the whole suite, so the requests a peer has logged add up across tests; compare
  // against a count taken beforehand, not against a fixed number.
  static inline std::unique_ptr<idptest::OidcProvider> provider;
  static inline std::unique_ptr<idptest::ScriptedPeer> service;
  static inline std::unique_ptr<nettest::TempDir> caFile;
};

TEST_F(TokenMode, ProvideGivesTheCurrentTokenAndRefreshesIt) {
  auto con = open({});
  ASSERT_TRUE(con);
  // Six characters precede the token in the logon data. The token is kept to show that the first
  // directive returns the very same one, with no new request to the provider needed.
  const std::string logonToken = con->m_sLogDataForQMGSS.substr(6);
  auto t = translate(con, "{fn QUELMARK_PROVIDE(Token)}");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(*t, logonToken);
  EXPECT_EQ(idptest::payloadOf(*t).value("email", ""), "grace@example.com");

  // Past its lifetime the token is refreshed.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  // Counted just before the directive, so that exactly one further request can be attributed to
  // it.
  const std::size_t before = provider->Requests("/token").size();
  t = translate(con, "{fn quelmark_provide(token)}");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_NE(*t, logonToken);
  EXPECT_EQ(idptest::payloadOf(*t).value("email", ""), "grace@example.com");
  EXPECT_EQ(con->m_extra.m_sTokenCacheStatus, "R");
  const auto reqs = provider->Requests("/token");
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().sBody.rfind("grant_type=refresh_token", 0), 0u) << reqs.back().sBody;
  closeQuelmarkConnection(*con);
}

TEST_F(TokenMode, WebServiceAnswersAsJSON) {
  // Turns the token cache off, so the calls below cannot share a token.
  auto con = open({{"oidc_cache_size", "0"}});
  ASSERT_TRUE(con);
  nettest::TempDir d;
  nettest::writeFile(d / "body.json", "{\"from\":\"file\"}");

  // The first two rows reach the same path with and without a leading slash, and the third gives a
  // full URL whose query has to survive. Between them they cover an empty body, a base64 one and
  // one read from a file.
  struct Case {
    std::string args;
    std::string method, path, body;
  } cases[] = {
      {"GET, /echo", "GET", "/svc/echo", ""},
      {"POST, echo, base64:eyJhIjoxfQ", "POST", "/svc/echo", "{\"a\":1}"},
      {"PUT, " + service->base() + "/svc/echo?x=1, file:" + d / "body.json", "PUT", "/svc/echo?x=1",
       "{\"from\":\"file\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = translate(con, "{fn quelmark_web_service(" + c.args + ")}");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const auto j = nlohmann::json::parse(*r, nullptr, false);
    ASSERT_TRUE(j.is_object()) << *r;
    EXPECT_EQ(r->rfind("{\"code\":200,\"message\":\"OK\",\"body\":{", 0), 0u) << *r;
    const auto& echo = j["body"];
    EXPECT_EQ(echo.value("method", ""), c.method);
    EXPECT_EQ(echo.value("path", ""), c.path);
    const auto& h = echo["headers"];
    // Sent even with the GET, which has no body.
    EXPECT_EQ(h.value("content-type", ""), "application/json");
    EXPECT_EQ(h.value("accept", ""), "application/json");
    // Without a cache every request obtains a token of its own.
    const std::string auth = h.value("authorization", "");
    ASSERT_EQ(auth.rfind("Bearer ", 0), 0u) << auth;
    EXPECT_EQ(idptest::payloadOf(auth.substr(7)).value("email", ""), "grace@example.com");
    EXPECT_EQ(h.value("content-length", ""), std::to_string(c.body.size()));
    // The service returns the body it received in base64, so it is decoded before the comparison.
    const std::string b64 = echo.value("body", "");
    auto raw = smartDecodeBase64(b64);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(std::string(raw->begin(), raw->end()), c.body);
  }

  // An HTTP error status is still a result and not a failed request: the caller finds 503 in
  // "code", and the plain text arrives trimmed and as a JSON string.
  auto r = translate(con, "{fn quelmark_web_service(GET, text)}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "{\"code\":503,\"message\":\"Busy Now\",\"body\":\"not json\"}");
  r = translate(con, "{fn quelmark_web_service(DELETE, /empty)}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "{\"code\":201,\"message\":\"Created\",\"body\":null}");
  r = translate(con, "{fn quelmark_web_service(GET, nowhere)}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->rfind("{\"code\":404,\"message\":\"Not Found\",\"body\":{\"error\":\"not_found\"}}", 0), 0u) << *r;

  EXPECT_TRUE(hasCode(translate(con, "{fn quelmark_web_service(POST, echo, plain text)}").error(), 355));
  EXPECT_TRUE(hasCode(translate(con, "{fn quelmark_web_service(POST, echo, file:" + d / "none.json" + ")}").error(),
                      357));
  closeQuelmarkConnection(*con);
}

// The bearer token goes only to a service whose certificate passes the
// full check, unless oidc_sslmode lowers the check on purpose; sslmode
// (PREFER when not given) does not.
TEST_F(TokenMode, BearerTokenGoesOnlyToAVerifiedService) {
  idptest::ScriptedPeer untrusted(nlohmann::json{{"/svc/echo", {{{"body", "$ECHO"}}}}},
                                  idptest::ScriptedPeer::Cert::SelfSignedOtherName);
  QM_NEED_PEER(untrusted.ok(), untrusted.Output());
  const std::string at = untrusted.base();
  // Both ways of naming the service are tried, a full URL and a path joined to the endpoint, as
  // each leads to the peer with the bad certificate.
  for (const std::string& call : {"GET, " + at + "/svc/echo", std::string("GET, echo")}) {
    SCOPED_TRACE(call);
    // The null takes oidc_sslmode out of the parameters, which leaves its default in force.
    auto con = open({{"oidc_sslmode", nullptr}, {"ws_endpoint", at + "/svc/"}});
    ASSERT_TRUE(con);
    auto r = translate(con, "{fn quelmark_web_service(" + call + ")}");
    EXPECT_FALSE(r.ok()) << *r;
    // An error alone would not prove the point: the peer must not have seen a request, since the
    // token would have been in it.
    EXPECT_TRUE(untrusted.Requests().empty()) << untrusted.Output();
    closeQuelmarkConnection(*con);
  }
  auto con = open({{"oidc_sslmode", "ALLOW"}, {"ws_endpoint", at + "/svc/"}});
  ASSERT_TRUE(con);
  auto r = translate(con, "{fn quelmark_web_service(GET, echo)}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto j = nlohmann::json::parse(*r, nullptr, false);
  ASSERT_TRUE(j.is_object()) << *r;
  EXPECT_EQ(j["body"]["headers"].value("authorization", "").rfind("Bearer ", 0), 0u) << *r;
  // One request in all, so the two refused calls above left none behind.
  EXPECT_EQ(untrusted.Requests().size(), 1u);
  closeQuelmarkConnection(*con);
}

// Uses the default bound, where the test of the parts passes its own. The 12 MiB answer is
// received in full, and it is the sixfold growth to 72 MiB as a JSON string that exceeds the
// limit.
TEST_F(TokenMode, AnswerTooLargeAsResultTextFails) {
  auto con = open({});
  ASSERT_TRUE(con);
  auto r = translate(con, "{fn quelmark_web_service(GET, zeros)}");
  ASSERT_FALSE(r.ok()) << r->size();
  EXPECT_TRUE(hasCode(r.error(), 578)) << r.error().Text();
  closeQuelmarkConnection(*con);
}

TEST(TokenModeOff, DirectivesRefuseOutsideTokenMode) {
  simserver::SimServer srv;
  ASSERT_TRUE(srv.ok());
  auto p = ParseConParams(srv.params("DISABLE", ""));
  ASSERT_TRUE(p.ok());
  auto con = newQuelmarkConnection(std::move(*p));
  ASSERT_TRUE(con.ok()) << con.error().Text();
  // Only creates the rows object and never fetches: outside token mode the directives are already
  // refused at that point.
  auto run = [&](const std::string& q) {
    return newQuelmarkRows(std::make_shared<quelmarkStatement>(*con, "{fn quelmark_nativesql}" + q),
                           qm::Context::Background(), {}, true);
  };
  const qm::Error e354 = run("{fn quelmark_provide(token)}").error();
  EXPECT_TRUE(hasCode(e354, 354));
  EXPECT_TRUE(contains(e354.Text(), "quelmark_provide(token) is only available in token mode"));
  const qm::Error e358 = run("{fn quelmark_web_service(GET, /x)}").error();
  EXPECT_TRUE(hasCode(e358, 358));
  EXPECT_TRUE(contains(e358.Text(), "quelmark_web_service is only available in token mode"));
  closeQuelmarkConnection(**con);
}

}  // namespace
}  // namespace quelmarksql
