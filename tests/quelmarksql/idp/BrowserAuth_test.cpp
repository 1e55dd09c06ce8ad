// The browser logon: its PKCE values and authorization URL, the loopback
// listener answering raw requests (valid redirects, other paths, error
// redirects, peers that send nothing, taken ports), and whole logons against
// the real provider with a test program playing the user, down to the JWT
// logon at the simulated server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "quelmarksql/SimServer.h"
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/idp/BrowserAuth.h"
#include "quelmarksql/idp/FlowTestSupport.h"
#include "quelmarksql/idp/InteractiveTestSupport.h"
#include "quelmarksql/session/HelpSessionUtil.h"
#include "quelmarksql/session/SessionLifecycle.h"

namespace quelmarksql {
namespace {

using idptest::contains;
using idptest::hasCode;

// A 43-character value in Base64 without padding carries 32 bytes. That is also the size of a
// SHA-256 hash, so the challenge has the same length whatever the verifier is. The two are tied by
// recomputing the challenge from the verifier, and second calls have to give other values.
TEST(BrowserValues, PKCEAndState) {
  auto v = makePKCEValues();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->sVerifier.size(), 43u);
  EXPECT_EQ(v->sChallenge.size(), 43u);
  EXPECT_EQ(v->sChallenge, makeCodeChallenge(v->sVerifier));
  EXPECT_TRUE(decodeBase64URL(v->sVerifier).ok());
  auto st = makeState();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->size(), 22u);
  EXPECT_NE(*st, *makeState());
  EXPECT_NE(v->sVerifier, makePKCEValues()->sVerifier);
  // SHA-256 of the verifier's characters, URL-safe Base64 without padding.
  EXPECT_EQ(makeCodeChallenge("dBjftJeZ4CVP-mJ0kgBQN7dLy1ZsLOBZe1w5Jc7RzbY"),
            "Bn4OXPHRnknfRCy7debQYSeJd9nmmZGuQxqTffAD2lU");
}

TEST(BrowserValues, AuthorizationURLParametersInOrder) {
  // The part shared by all cases. It is compared as one whole string, so the order of the
  // parameters counts as well as their values. A space becomes a plus sign (c 1 gives c+1, and
  // likewise in the scope), while the colons and slashes of the redirect URI are percent-encoded.
  const std::string base =
      "https://idp/auth?response_type=code&client_id=c+1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fopenid-callback"
      "&code_challenge=CH&code_challenge_method=S256&scope=openid+sql.read&state=ST";
  // The prompt depends on the user: with an empty user even a prompt of login adds nothing, so the
  // expected tail is empty. With a user and no prompt the login hint stands alone.
  struct Case {
    std::string user, prompt, tail;
  } cases[] = {
      {"a@b.c", "login", "&login_hint=a%40b.c&prompt=login"},
      {"a@b.c", "", "&login_hint=a%40b.c"},
      {"", "login", ""},  // no user: neither
  };
  for (const Case& c : cases) {
    EXPECT_EQ(makeAuthorizationURL("https://idp/auth", "c 1", "http://127.0.0.1:5/openid-callback", "CH",
                                   "openid sql.read", "ST", c.user, c.prompt),
              base + c.tail);
  }
}

TEST(BrowserValues, OnlySafeURLsReachTheBrowserProgram) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://idp.example/auth?x=1", true},    {"http://127.0.0.1:8/auth", true},
      {"http://localhost/auth", true},          {"http://[::1]:8/auth", true},
      {"http://idp.example/auth", false},       {"file:///etc/passwd", false},
      {"-https://idp/auth", false},             {"https://idp/auth?x=a b", false},
      {"https://idp/auth?x=\"a\"", false},      {"https://idp/auth?x='a'", false},
      {"https://idp/auth\n--flag", false},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(checkBrowserURL(c.url).IsNil(), c.ok) << c.url;
}

// The first argument picks the failure page, the second is the delay in milliseconds before the
// tab closes. Zero still writes the onload handler and closes at once; a negative delay leaves the
// handler out, so the tab stays open.
TEST(BrowserValues, PageClosesAfterTheTabTimeout) {
  const std::string done = makeBrowserPage(false, 5000);
  EXPECT_TRUE(contains(done, "<title>Quelmark Browser Authentication</title>"));
  EXPECT_TRUE(contains(done, "<body style=\"background-color: DimGray;\" onload=\"setTimeout(window.close,5000);\">"));
  EXPECT_TRUE(contains(done,
                       "style=\"border-radius: 10pt; padding: 22pt; background: DarkOrange; color: white; "
                       "text-align: center; font-family: sans-serif; font-weight: bolder; font-size: 24pt;\""));
  EXPECT_TRUE(contains(done, "QUELMARK BROWSER AUTHENTICATION COMPLETED"));
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // test for a prefix. The same form is used for the status lines further down.
  EXPECT_EQ(done.rfind("<!DOCTYPE HTML>\r\n", 0), 0u);
  EXPECT_TRUE(contains(makeBrowserPage(true, 0), "onload=\"setTimeout(window.close,0);\""));
  EXPECT_TRUE(contains(makeBrowserPage(true, 0), "QUELMARK BROWSER AUTHENTICATION FAILED"));
  EXPECT_FALSE(contains(makeBrowserPage(false, -1000), "onload"));
}

// ---------------------------------------------------------------- listener

// Sends `request` to the listener and reads its whole answer.
std::string askListener(const std::string& port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // The marker keeps a closed listener apart from one that accepts the connection and drops it
    // without an answer, which gives an empty string. The tests rely on both outcomes.
    return "<connect failed>";
  }
  // An empty request sends nothing and goes straight on to reading, which plays the silent peer.
  // With MSG_NOSIGNAL a connection already closed by the listener gives an error here instead of a
  // SIGPIPE that would end the test program.
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Reads until the listener closes the connection or an error comes; there is no timeout here. A
  // call therefore blocks for as long as the listener keeps the connection open, and a test that
  // needs the listener's own wait to end that must call this from another thread.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// With the range 0 to 0 the system picks the port, and callers ask getLocalPort for it. The state
// is fixed to s1, so a request counts as this logon's redirect only with state=s1. On failure the
// result is null, which callers must check before use. The name hides the socket call inside this
// namespace, so TakenPort has to write ::listen.
std::unique_ptr<httpServer> listen(std::int64_t first = 0, std::int64_t last = 0, std::int64_t timeoutMs = 20000) {
  auto r = newHttpServer(nullptr, first, last, "/openid-callback?", "s1", timeoutMs, 3000, nullptr);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? std::move(*r) : nullptr;
}

TEST(LoopbackListener, ValidRedirectGivesItsParameters) {
  // The whole answer is read before waitForRequestParams is called on the same thread. The
  // listener must therefore serve connections on its own and keep the result until it is
  // collected.
  auto srv = listen();
  ASSERT_TRUE(srv);
  const std::string answer =
      askListener(srv->getLocalPort(),
               "GET /openid-callback?code=first&state=s1&code=a%2Bb%26c+d&bad=%zz&flag&iss=https%3A%2F%2Fidp HTTP/1.1\r\n"
               "Host: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\n"
                         "Pragma: no-cache\r\nConnection: close\r\n\r\n<!DOCTYPE HTML>",
                         0),
            0u)
      << answer;
  EXPECT_TRUE(contains(answer, "COMPLETED"));
  EXPECT_TRUE(contains(answer, "setTimeout(window.close,3000);"));
  auto p = srv->waitForRequestParams();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // Shows the decoding rules: of the two code parameters the later wins, and a%2Bb%26c+d becomes
  // a+b&c d. The broken escape %zz leaves bad with an empty value, and flag, which has no equals
  // sign, is missing from the map.
  const std::map<std::string, std::string> want{
      {"code", "a+b&c d"}, {"state", "s1"}, {"bad", ""}, {"iss", "https://idp"}};
  EXPECT_EQ(*p, want);
}

TEST(LoopbackListener, ErrorRedirectsFailWithTheProvidersWords) {
  // Long enough to pass the cap. With the escape character and [2J in front, the description has 1
  // + 3 + 3000 = 3004 bytes. Of these 512 are kept, the first 4 and 508 times x. The cap thus
  // counts bytes before escaping, as \x1B alone takes four characters in the message.
  const std::string longText(3000, 'x');
  // The code tells which parameters came: 305 for an error with a description, 306 for an error
  // alone, 307 for a description alone.
  struct Case {
    std::string query;
    int code;
    std::string text;
  } cases[] = {
      {"error=access_denied&error_description=End-User+aborted%21", 305,
       "HttpServer received error access_denied End-User aborted!"},
      {"error=server_error", 306, "HttpServer received error server_error with no description"},
      {"error_description=went%20wrong", 307, "HttpServer received unspecified error went wrong"},
      // The provider's words are escaped and capped as other texts from outside.
      {"error=bad%0Aline&error_description=%1B%5B2J" + longText, 305,
       "HttpServer received error bad\\x0Aline \\x1B[2J" + std::string(508, 'x') + "... (3004 bytes)"},
  };
  for (const Case& c : cases) {
    // An error redirect with the right state ends the wait just as a code does, so a listener
    // serves for one case and the next case needs a new one.
    auto srv = listen();
    ASSERT_TRUE(srv);
    const std::string answer =
        askListener(srv->getLocalPort(), "GET /openid-callback?" + c.query + "&state=s1 HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(contains(answer, "QUELMARK BROWSER AUTHENTICATION FAILED")) << answer;
    auto p = srv->waitForRequestParams();
    EXPECT_TRUE(hasCode(p.error(), c.code));
    EXPECT_TRUE(contains(p.error().Text(), c.text)) << p.error().Text();
    // The escaped forms are checked above; these two make sure that the raw escape character and
    // line break are not in the message as well.
    EXPECT_FALSE(contains(p.error().Text(), "\x1b"));
    EXPECT_FALSE(contains(p.error().Text(), "bad\nline"));
  }
}

// Whatever reaches the listener before the browser's redirect is answered
// or dropped, and the listener goes on: a silent connection (dropped after
// the per-connection limit), other paths and malformed requests (404, no
// body), and redirects without this logon's state (the failure page).
TEST(LoopbackListener, StrayConnectionsDoNotEndTheWait) {
  // The default wait of 20 seconds has to outlast the silent connection below, which holds the
  // listener until its limit for one connection is reached. A much shorter wait would end before
  // the valid redirect is sent.
  auto srv = listen();
  ASSERT_TRUE(srv);
  const std::string port = srv->getLocalPort();
  EXPECT_EQ(askListener(port, ""), "");  // sends nothing: closed after the limit
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\n"
      "Pragma: no-cache\r\nConnection: close\r\n\r\n";
  // Several of these come close to a valid redirect: the wrong method, the right path without its
  // question mark, a misspelt protocol, and two spaces after GET although path and state are
  // right. The last is an empty request line.
  for (const std::string req : {"GET /favicon.ico HTTP/1.1\r\n\r\n", "POST /openid-callback?code=x HTTP/1.1\r\n\r\n",
                                "GET /openid-callback HTTP/1.1\r\n\r\n", "GET /openid-callback?code=x HTTX/1.1\r\n\r\n",
                                "GET  /openid-callback?code=x&state=s1 HTTP/1.1\r\n\r\n", "\r\n"}) {
    EXPECT_EQ(askListener(port, req), notFound) << req;
  }
  // The state is missing, different, empty, or differs in case alone, so the comparison is exact.
  // The last query also shows that an error redirect is believed only with the right state;
  // otherwise anyone could end the logon with it.
  for (const std::string query : {"code=x", "code=x&state=s2", "code=x&state=", "error=access_denied&state=S1"}) {
    const std::string answer = askListener(port, "GET /openid-callback?" + query + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << query << "\n" << answer;
    EXPECT_TRUE(contains(answer, "QUELMARK BROWSER AUTHENTICATION FAILED")) << answer;
  }
  const std::string answer = askListener(port, "GET /openid-callback?code=right&state=s1 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(contains(answer, "QUELMARK BROWSER AUTHENTICATION COMPLETED")) << answer;
  auto p = srv->waitForRequestParams();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(*p, (std::map<std::string, std::string>{{"code", "right"}, {"state", "s1"}}));
  // The redirect ended the wait: the listener is closed now.
  EXPECT_EQ(askListener(port, "GET /openid-callback?code=x&state=s1 HTTP/1.1\r\n\r\n"), "<connect failed>");
}

// The blocks differ in what the listener was doing when time ran out. It reports 559 when it was
// waiting for a connection, 560 when it was still reading a request, and 565 when a redirect with
// another state had come earlier.
TEST(LoopbackListener, WaitsEndAtTheBrowserTimeout) {
  {  // nobody connects
    auto srv = listen(0, 0, 300);
    ASSERT_TRUE(srv);
    EXPECT_TRUE(hasCode(srv->waitForRequestParams().error(), 559));
  }
  {  // only stray requests came
    auto srv = listen(0, 0, 1000);
    ASSERT_TRUE(srv);
    // This request is answered at once and in full, so it can be sent from the test's own thread
    // before the wait is collected. It has then been counted already when the deadline passes.
    askListener(srv->getLocalPort(), "GET /favicon.ico HTTP/1.1\r\n\r\n");
    const qm::Error e = srv->waitForRequestParams().error();
    EXPECT_TRUE(hasCode(e, 559)) << e.Text();
    EXPECT_TRUE(contains(e.Text(), "1 other requests or connections ignored")) << e.Text();
  }
  {  // redirects with another state came: the code never arrived, and why
    auto srv = listen(0, 0, 5000);
    ASSERT_TRUE(srv);
    askListener(srv->getLocalPort(), "GET /openid-callback?code=x&state=s2 HTTP/1.1\r\n\r\n");
    askListener(srv->getLocalPort(), "GET /favicon.ico HTTP/1.1\r\n\r\n");
    // Both kinds of stray request are counted separately: one redirect with the wrong state and
    // one other request. The first decides the code, so 565 replaces the plain timeout code 559
    // although the timeout is still named in the text.
    const qm::Error e = srv->waitForRequestParams().error();
    EXPECT_TRUE(hasCode(e, 565)) << e.Text();
    EXPECT_TRUE(contains(e.Text(), "Did not receive authorization code for logmech BROWSER")) << e.Text();
    EXPECT_TRUE(contains(e.Text(), "1 redirects to the listener came with another state than this logon's (1 other "
                                   "requests or connections ignored)"))
        << e.Text();
    EXPECT_TRUE(contains(e.Text(), "i/o timeout")) << e.Text();
  }
  {  // a peer connects and sends nothing
    auto srv = listen(0, 0, 500);
    ASSERT_TRUE(srv);
    // The request gets no answer until the deadline closes its connection, so askListener blocks
    // and needs a thread of its own. The thread uses srv and must be joined before the block ends
    // and destroys it.
    std::thread t([&] { askListener(srv->getLocalPort(), ""); });
    auto p = srv->waitForRequestParams();
    t.join();
    EXPECT_TRUE(hasCode(p.error(), 560)) << p.error().Text();
  }
  {  // half a request
    auto srv = listen(0, 0, 500);
    ASSERT_TRUE(srv);
    // The blank line that ends the headers is missing, so the listener keeps reading until the
    // deadline, as it does with the silent peer, and reports the same code.
    std::thread t([&] { askListener(srv->getLocalPort(), "GET /openid-callback?code=x HTTP/1.1\r\nHost:"); });
    auto p = srv->waitForRequestParams();
    t.join();
    EXPECT_TRUE(hasCode(p.error(), 560)) << p.error().Text();
  }
  {  // the logon's context ends first
    auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
    // Called directly because the listen helper passes no context. The timeout of 60 seconds is
    // far away, so the quick 559 can come only from the cancelled context.
    auto r = newHttpServer(nullptr, 0, 0, "/openid-callback?", "s1", 60000, 0, ctx);
    ASSERT_TRUE(r.ok());
    cancel();
    EXPECT_TRUE(hasCode((*r)->waitForRequestParams().error(), 559));
  }
}

// A port taken by a listener of the test, and the port after it free.
struct TakenPort {
  int fd = -1;
  // Stays 0 when none of the 20 attempts found a port with a free neighbour, so a test has to
  // check it before using the pair.
  int port = 0;
  TakenPort() {
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t n = sizeof a;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(fd, 1);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
      // The address was bound with port 0, which lets the system choose. The call to getsockname
      // has written the chosen port back into it, in network byte order.
      const int p = ntohs(a.sin_port);
      const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      a.sin_port = htons(static_cast<std::uint16_t>(p + 1));
      // The probe finds out whether the next port can be bound and is closed at once, so that the
      // listener under test can take it. Port 65535 has to be ruled out first: 65536 cut to 16
      // bits is 0, and binding port 0 would succeed and make the neighbour look free.
      const bool nextFree = p < 65535 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(probe);
      if (nextFree) {
        port = p;
      } else {
        ::close(fd);
      }
    }
  }
  ~TakenPort() { ::close(fd); }
};

TEST(LoopbackListener, TriesEachPortOfTheRange) {
  TakenPort taken;
  ASSERT_NE(taken.port, 0);
  // The first port of the range is held by the test, so the listener must move on to the second
  // instead of failing.
  auto srv = listen(taken.port, taken.port + 1, 200);
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->getLocalPort(), std::to_string(taken.port + 1));
  srv->Close();

  // A range made of the taken port alone leaves nothing else to try, which is the case that has to
  // fail.
  auto all = newHttpServer(nullptr, taken.port, taken.port, "/openid-callback?", "s1", 200, 0, nullptr);
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(hasCode(all.error(), 563));
  EXPECT_TRUE(contains(all.error().Text(), "Failed to create HTTP listener for Browser Authentication"));
}

// An authorization endpoint that the browser program must not get: the
// error shows the command with the provider's control characters escaped.
TEST(BrowserStart, ProviderURLIsEscapedInTheStartError) {
  // Dumping the inner JSON writes the tab and the line feed as JSON escapes, so the document is
  // valid and the real control characters appear only once the client has parsed it.
  idptest::ScriptedPeer peer(nlohmann::json{
      {"/.well-known/openid-configuration",
       {{{"body", nlohmann::json{{"authorization_endpoint", "https://idp/au\tth\nX"}, {"token_endpoint", "$BASE/token"}}
                      .dump()}}}}});
  QM_NEED_PEER(peer.ok(), peer.Output());
  idptest::FlowSession fs(idptest::flowParams(peer.certs().caCert, {{"logmech", "BROWSER"},
                                                                    {"oidc_clientid", "c"},
                                                                    {"oidc_metadata", peer.base()},
                                                                    {"oidc_cache_size", "0"},
                                                                    {"browser_timeout", "2"},
                                                                    {"browser", "/bin/true PLACEHOLDER"}}));
  const qm::Error err = fs.run();
  // The program named here exists, so the start error comes from the URL and not from a missing
  // file. The message shows the tab as \x09 and the line feed as \x0A.
  EXPECT_TRUE(hasCode(err, 564)) << err.Text();
  EXPECT_TRUE(contains(err.Text(), "Cannot start browser command /bin/true https://idp/au\\x09th\\x0AX?")) << err.Text();
  EXPECT_FALSE(contains(err.Text(), "\t")) << err.Text();
}

// ---------------------------------------------------------------- whole logons

class BrowserLogon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The provider stays null when something it needs is not installed. SetUp then reports what is
    // missing for each test, so this must return without failing.
    if (!idptest::OidcProvider::missing().empty()) return;
    // The redirect URI is registered without a port because the listener's port is known only at
    // run time; for a native client the loopback redirect may carry any port. The client has no
    // secret, so the code verifier is what ties the token request to the logon.
    nlohmann::json browserClient = {{"client_id", "browser-client"},
                                    {"application_type", "native"},
                                    {"grant_types", {"authorization_code", "refresh_token"}},
                                    {"response_types", {"code"}},
                                    {"redirect_uris", {"http://127.0.0.1/openid-callback"}},
                                    {"token_endpoint_auth_method", "none"}};
    provider = std::make_unique<idptest::OidcProvider>(nlohmann::json{
        {"interactive", true},
        {"clients", {browserClient}},
        {"accounts", {{"erin@example.com", {{"password", "unused"}, {"email", "erin@example.com"}}}}}});
  }
  static void TearDownTestSuite() { provider.reset(); }
  void SetUp() override {
    QM_NEED_PEER(provider && provider->ok(),
                 provider ? provider->Output() : idptest::OidcProvider::missing());
  }
  // Entries of extra replace the defaults with the same key: a browser_timeout of 10 takes the
  // place of 60. userOptions goes to the test program that plays the browser, and has no effect
  // when extra replaces the browser command.
  static nlohmann::json browserParams(const std::string& userOptions, const nlohmann::json& extra = {}) {
    nlohmann::json j = {{"logmech", "BROWSER"},
                        {"user", "erin@example.com"},
                        {"oidc_prompt", "login"},
                        {"oidc_clientid", "browser-client"},
                        {"oidc_scope", "openid sql.read"},
                        {"oidc_metadata", provider->issuer()},
                        {"oidc_cache_size", "0"},
                        {"browser_timeout", "60"},
                        {"browser", idptest::browserCommand(provider->certs().caCert, userOptions)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
    return j;
  }
  static std::string flow(const nlohmann::json& j) { return idptest::flowParams(provider->certs().caCert, j); }

  static inline std::unique_ptr<idptest::OidcProvider> provider;
};

TEST_F(BrowserLogon, CodeIsExchangedForTheToken) {
  nettest::TempDir d;
  idptest::FlowSession fs(flow(browserParams("--login erin@example.com --out " + d / "page.txt")));
  // The provider is shared by the tests of this fixture and its list of requests keeps growing, so
  // the test compares with the count taken before the logon.
  const std::size_t n = provider->Requests("/token").size();
  const qm::Error err = fs.run();
  ASSERT_TRUE(err.IsNil()) << err.Text() << "\n" << provider->Output();
  EXPECT_EQ(idptest::payloadOf(fs.token()).value("email", ""), "erin@example.com");
  EXPECT_EQ(fs.con->m_sLogMechForQMGSS, "JWT");

  // The redirect reached the listener on a port the system chose.
  const std::string& rp = fs.extra().m_sOIDCRedirectPort;
  // The letter E stands before the port number, so a value such as E40123 gives 40123 through
  // substr(1) below. That number has to appear in the redirect URI of the token request.
  ASSERT_EQ(rp.rfind("E", 0), 0u) << rp;
  const std::string page = nettest::readFile(d / "page.txt");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK", 0), 0u) << page;
  EXPECT_TRUE(contains(page, "QUELMARK BROWSER AUTHENTICATION COMPLETED"));

  // One token request: the code, the redirect URI and a 43-character
  // verifier, form-encoded.
  const auto reqs = provider->Requests("/token");
  ASSERT_EQ(reqs.size(), n + 1);
  const std::string& body = reqs.back().sBody;
  std::smatch m;
  // regex_match has to cover the entire body, so an additional parameter or another order fails
  // the test. The redirect URI must repeat the listener's port, here with its colons and slashes
  // percent-encoded.
  ASSERT_TRUE(std::regex_match(body, m,
                               std::regex("grant_type=authorization_code&client_id=browser-client&code=([-_A-Za-z0-9]+)"
                                          "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A" +
                                          rp.substr(1) + "%2Fopenid-callback&code_verifier=([-_A-Za-z0-9]{43})")))
      << body;
  EXPECT_EQ(reqs.back().sContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(provider->Statuses("/token").back(), 200);
}

TEST_F(BrowserLogon, RefusalsEndTheLogon) {
  nettest::TempDir d;
  // The cases run one after the other against the shared provider, each with its own session. The
  // folder outlives the loop because the pages saved by the browser program are read after it.
  struct Case {
    nlohmann::json params;
    int code;
    std::string text;
  } cases[] = {
      // The user declines at the provider: its error comes back by redirect.
      {browserParams("--login erin@example.com --mode deny --out " + d / "deny.txt"), 305,
       "HttpServer received error access_denied End-User aborted interaction"},
      // Requests that are not the redirect of this logon do not end it; at
      // the browser timeout a redirect with another state is named. The
      // browser program gets ample time to send its request.
      {browserParams("--mode forge-state --out " + d / "forged.txt", {{"browser_timeout", "10"}}), 565,
       "1 redirects to the listener came with another state than this logon's"},
      {browserParams("--mode other-path --out " + d / "other.txt", {{"browser_timeout", "10"}}), 559,
       "1 other requests or connections ignored"},
      // As long as the listener's limit for one request: whenever the silent
      // connection comes, the deadline ends its read.
      {browserParams("--mode silent", {{"browser_timeout", "3"}}), 560, "Failed to read HTTP headers from browser"},
      {browserParams("", {{"browser", ""}}), 555,
       "Browser Authentication Mechanism requires browser to be specified for linux"},
      {browserParams("", {{"browser", "/nonexistent/browser PLACEHOLDER"}}), 564,
       "Cannot start browser command /nonexistent/browser"},
      // No PLACEHOLDER: the program starts, the provider is never reached.
      {browserParams("", {{"browser", "/bin/true"}, {"browser_timeout", "1"}}), 559,
       "Failed to accept HTTP request from browser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // Taken anew for each case, so that a token request made by one refusal could not be hidden by
    // the requests of earlier logons.
    const std::size_t n = provider->Requests("/token").size();
    idptest::FlowSession fs(flow(c.params));
    const qm::Error err = fs.run();
    EXPECT_TRUE(hasCode(err, c.code)) << err.Text();
    EXPECT_TRUE(contains(err.Text(), c.text)) << err.Text();
    EXPECT_EQ(provider->Requests("/token").size(), n);  // no code was exchanged
    EXPECT_TRUE(fs.token().empty());
  }
  EXPECT_TRUE(contains(nettest::readFile(d / "deny.txt"), "QUELMARK BROWSER AUTHENTICATION FAILED"));
  EXPECT_EQ(nettest::readFile(d / "other.txt").rfind("HTTP/1.1 404 Not Found", 0), 0u);
  EXPECT_EQ(nettest::readFile(d / "forged.txt").rfind("HTTP/1.1 400 Bad Request", 0), 0u);
}

// Another local program that connects first (silently, to another path, or
// with a forged redirect) does not end the logon: the browser's redirect,
// which comes after them, does.
TEST_F(BrowserLogon, StrayConnectionsBeforeTheBrowsersRedirect) {
  nettest::TempDir d;
  // The 60-second browser timeout from browserParams leaves room for the silent connection to be
  // dropped before the real redirect arrives.
  idptest::FlowSession fs(flow(browserParams("--login erin@example.com --stray --out " + d / "page.txt")));
  const qm::Error err = fs.run();
  ASSERT_TRUE(err.IsNil()) << err.Text() << "\n" << provider->Output();
  EXPECT_EQ(idptest::payloadOf(fs.token()).value("email", ""), "erin@example.com");
  EXPECT_TRUE(contains(nettest::readFile(d / "page.txt"), "QUELMARK BROWSER AUTHENTICATION COMPLETED"));
}

TEST_F(BrowserLogon, OneBrowserAtATimeInTheProcess) {
  nettest::TempDir d;
  const std::string log = d / "browsers.log";
  std::vector<std::thread> threads;
  // Each thread writes its own element and the main thread reads them after the joins, so no lock
  // is needed.
  qm::Error errs[3];
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run;
    // the rest outlives the threads and can be captured by reference.
    threads.emplace_back([&, i] {
      idptest::FlowSession fs(flow(browserParams("--login erin@example.com --log " + log)));
      errs[i] = fs.run();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_TRUE(e.IsNil()) << e.Text();
  // The next browser starts only after the previous one's redirect reached
  // its listener: begin and redirect alternate.
  std::istringstream in(nettest::readFile(log));
  std::vector<std::string> words;
  // A log line has three fields, of which the first word matters here. The end lines are left out
  // because a browser program may still be running when the next one starts: the redirect releases
  // the turn, not the program's exit. Two overlapping logons would show as two begin words in a
  // row.
  for (std::string w, pid, t; in >> w >> pid >> t;) {
    if (w != "end") words.push_back(w);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"begin", "redirect", "begin", "redirect", "begin", "redirect"}));
}

TEST_F(BrowserLogon, LogsOnAtTheDatabase) {
  nettest::TempDir d;
  // The server gets the provider's keys, certificate and issuer, so it can check the token that
  // the browser logon obtained. It also announces the provider's URL and the client ID to the
  // client.
  simserver::SimServer server({"--set", "Mechanisms=QM2,JWT", "--set", "IdentityProviderURL=" + provider->issuer(),
                               "--set", "IdentityProviderClientID=browser-client", "--jwt-jwks", provider->jwksURL(),
                               "--jwt-jwks-ca", provider->certs().caCert, "--jwt-issuer", provider->issuer()});
  ASSERT_TRUE(server.ok());
  nlohmann::json j = browserParams("--login erin@example.com");
  // Without these two parameters the logon has to take the provider and the client ID from what
  // the server announces, which the other tests of this fixture bypass by setting them.
  j.erase("oidc_metadata");
  j.erase("oidc_clientid");
  j["dbs_port"] = std::to_string(server.tcpPort());
  j["https_port"] = std::to_string(server.tlsPort());
  auto p = ParseConParams(flow(j));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto con = newQuelmarkConnection(std::move(*p));
  ASSERT_TRUE(con.ok()) << con.error().Text();
  auto row = executeHelpSession(**con, qm::Context::Background());
  ASSERT_TRUE(row.ok()) << row.error().Text();
  // The first column of the session's help row holds the user name. Get gives a pointer that has
  // to be checked before use; the name shows that the server took the user from the token's logon.
  const std::string* user = (*row)[0].Get<std::string>();
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, "erin@example.com");
  closeQuelmarkConnection(**con);
}

}  // namespace
}  // namespace quelmarksql
