/*
 * Exercises the HTTP client from the inside out: URL parsing and redaction, the exact request
 * bytes, the texts made from error replies, then whole exchanges over sockets. DoHttpRequest
 * returns a response and an error and lets any status through, while doHttpRequest takes a
 * session, wraps failures as error 399 and judges the status against a list of accepted codes,
 * giving error 558. Most exchanges run against loopback servers whose handler scripts one peer's
 * behaviour and watches a stop flag. The last tests use a Python server, a TLS server and
 * tinyproxy, and share one directory and one set of certificates. The certificate check hook is
 * process-wide state, so the test that replaces it also puts it back.
 */
#include "quelmarksql/net/HttpClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/URL.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/net/CertCheckHook.h"
#include "quelmarksql/net/ProxySupport.h"
#include "quelmarksql/net/TlsSocket.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "support/RequirePeers.h"

namespace quelmarksql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Builds from iterators, so NUL and other raw bytes survive and a mismatch prints as readable
// text.
std::string Str(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
// A literal passed here ends at its first NUL, because the string_view is made from a C string.
std::vector<std::uint8_t> Bytes(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// URLs, forms and request bytes

TEST(HttpClientURL, ParseAndRedact) {
  // The scheme comes back in lower case and the host without its brackets, but path and query stay
  // as written: %20 is not decoded, so the request can send the same bytes on.
  auto u = parseRequestURL("HTTPS://user:pw@[fd00::5]:8443/a%20b/c?x=1&y=two#frag");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->sScheme, "https");
  EXPECT_EQ(u->sHostname, "fd00::5");
  EXPECT_EQ(u->sPort, "8443");
  EXPECT_EQ(u->sPath, "/a%20b/c");
  EXPECT_EQ(u->sRawQuery, "x=1&y=two");
  EXPECT_EQ(u->sUserInfo, "user:pw");
  // In order: a line break in the path, a letter in the port, a port one above 65535, a
  // seven-digit port although its value is only 80, a bracket that is never closed, and a tab.
  for (const char* bad : {"http://h/a\r\nX: y", "http://h:80x/", "http://h:65536/", "http://h:0000080/", "http://[fd00::5/", "http://h/a\tb"}) {
    EXPECT_FALSE(parseRequestURL(bad).ok()) << bad;
  }
  EXPECT_FALSE(parseRequestURL(std::string("http://h/a\0b", 12)).ok());
  // A host name with a control or formatting character, or longer than a
  // domain name, is refused; its error shows the URL escaped and capped.
  for (const std::string bad : {std::string("https://a\xC2\x9B" "b/"), std::string("https://%E2%80%AEb/"),
                                std::string("https://a\xFF/"), "https://" + std::string(256, 'h') + "/"}) {
    // The hosts hold U+009B as raw UTF-8, U+202E written as percent escapes, a byte that is not
    // UTF-8, and 256 letters. The second is refused only if the host is decoded before it is
    // checked. The first literal is split in two because the b would otherwise be read as another
    // hex digit of the escape.
    const auto r = parseRequestURL(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // Looks for either byte on its own, so a half-escaped sequence is caught as well.
    EXPECT_EQ(r.error().Text().find_first_of("\x9B\xFF"), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("\xE2\x80\xAE"), std::string::npos) << r.error().Text();
  }
  // 255 is the longest host accepted, the other side of the 256 refused above. The next line shows
  // that non-ASCII letters as such are allowed.
  EXPECT_TRUE(parseRequestURL("https://" + std::string(255, 'h') + "/").ok());
  EXPECT_TRUE(parseRequestURL("https://caf\xC3\xA9.example/").ok());
  // The user info is replaced as a whole and each query value by itself. Parameter names, a flag
  // without an equals sign and the fragment stay, so the URL can still be recognised in a log.
  EXPECT_EQ(redactURL("https://user:pw@idp.example/token?code=abc&state=s1&flag#f"),
            "https://xxxxx@idp.example/token?code=xxxxx&state=xxxxx&flag#f");
  EXPECT_EQ(redactURL("http://idp.example/path"), "http://idp.example/path");
}

// Compares whole requests, so header order counts: Host, User-Agent, the caller's headers, Accept,
// then Content-Length. A change to any of these in buildHttpRequest shows up here.
TEST(HttpClientRequest, ExactBytes) {
  const std::string ua = "User-Agent: quelmarksql/" + GetVersionNumber() + "\r\n";
  struct Case {
    std::string method, url;
    HttpHeaders headers;
    // No value and an empty vector differ: without a value no Content-Length is sent, while an
    // empty body sends Content-Length: 0.
    std::optional<std::vector<std::uint8_t>> body;
    std::string expected;
  };
  // Host leaves out port 443 for https but keeps it for http, where it is not the default, and an
  // IPv6 host gets its brackets back. A caller's accept header, matched without regard to case,
  // replaces the default one. A bare question mark is kept, and a space in the path is sent as
  // %20.
  const Case cases[] = {
      {"GET", "https://idp.example:443", {}, std::nullopt,
       "GET / HTTP/1.0\r\nHost: idp.example\r\n" + ua + "Accept: */*\r\n\r\n"},
      {"GET", "http://idp.example:8080/a%20b?x=1&y=%2F", {{"X-Trace", "7"}}, std::nullopt,
       "GET /a%20b?x=1&y=%2F HTTP/1.0\r\nHost: idp.example:8080\r\n" + ua + "X-Trace: 7\r\nAccept: */*\r\n\r\n"},
      {"GET", "http://idp.example:443/", {}, std::nullopt,
       "GET / HTTP/1.0\r\nHost: idp.example:443\r\n" + ua + "Accept: */*\r\n\r\n"},
      {"GET", "https://[fd00::5]/p", {{"accept", "application/json"}}, std::nullopt,
       "GET /p HTTP/1.0\r\nHost: [fd00::5]\r\n" + ua + "accept: application/json\r\n\r\n"},
      {"POST", "http://h/t", {{"Content-Type", "application/x-www-form-urlencoded"}}, std::vector<std::uint8_t>{},
       "POST /t HTTP/1.0\r\nHost: h\r\n" + ua +
           "Content-Type: application/x-www-form-urlencoded\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
      {"POST", "http://h/t?", {}, Bytes("a=1"),
       "POST /t? HTTP/1.0\r\nHost: h\r\n" + ua + "Accept: */*\r\nContent-Length: 3\r\n\r\na=1"},
      {"GET", "http://h/a b", {}, std::nullopt, "GET /a%20b HTTP/1.0\r\nHost: h\r\n" + ua + "Accept: */*\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto u = parseRequestURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    // Each URL goes through the parser first, so a wrong result here can come from parseRequestURL
    // as well as from buildHttpRequest.
    auto req = buildHttpRequest(c.method, *u, c.headers, c.body);
    ASSERT_TRUE(req.ok()) << req.error().Text();
    EXPECT_EQ(Str(*req), c.expected) << c.url;
  }
}

TEST(HttpClientRequest, RefusesLineBreaksAndNul) {
  auto u = parseRequestURL("http://h/");
  ASSERT_TRUE(u.ok());
  // The NUL cases give their length explicitly, since a plain literal would lose the NUL and turn
  // into a valid header. Names and values are both covered, and a lone LF counts as much as CR LF.
  const std::pair<std::string, std::string> bad[] = {
      {"X-Evil\r\nInjected", "v"}, {"X-Evil", "v\r\nInjected: 1"}, {"X-Evil", "v\nx"}, {std::string("X\0", 2), "v"},
      {"X", std::string("v\0", 2)}};
  for (const auto& h : bad) {
    auto req = buildHttpRequest("GET", *u, {h}, std::nullopt);
    ASSERT_FALSE(req.ok());
    EXPECT_THAT(req.error().Text(), HasSubstr("contains a CR, LF or NUL character"));
    // The error may not repeat the refused value, not even escaped, because header values can hold
    // credentials.
    EXPECT_THAT(req.error().Text(), Not(HasSubstr("Injected: 1")));
  }
  // The method begins the request line, so a line break in it would start a header of the caller's
  // making. An empty method is refused too.
  EXPECT_FALSE(buildHttpRequest("GET /x HTTP/1.0\r\n", *u, {}, std::nullopt).ok());
  EXPECT_FALSE(buildHttpRequest("", *u, {}, std::nullopt).ok());
}

TEST(HttpClientRequest, ErrorResponses) {
  ConParams cp;
  QuelmarkConnection con(cp);
  struct Case {
    int code;
    std::string message, json, sError, codeAndMsg;
  };
  // error_description is preferred to error, and the status message is used when neither is a
  // usable string: with error set to 5 and a list as description, the text is 401 Unauthorized.
  // The 500 case has well-formed JSON and still reports only its status, with an empty sError.
  // Without a message the code stands alone.
  const Case cases[] = {
      {400, "Bad Request", R"({"error":"invalid_grant","error_description":"expired code","x":1})", "invalid_grant",
       "400 expired code"},
      {401, "Unauthorized", R"({"error":"invalid_client"})", "invalid_client", "401 invalid_client"},
      {401, "Unauthorized", R"({"error":5,"error_description":["x"]})", "", "401 Unauthorized"},
      {400, "Bad Request", "not json", "", "400 Bad Request"},
      {500, "Internal Server Error", R"({"error":"x","error_description":"y"})", "", "500 Internal Server Error"},
      {401, "", "", "", "401"},
  };
  for (const auto& c : cases) {
    // The query carries a secret so that the checks below can show the URL is redacted before it
    // enters the error text.
    auto [sError, err] = parseHttpErrorResponse(con, "https://idp.example/t?code=secret", c.code, c.message, c.json);
    EXPECT_EQ(sError, c.sError) << c.json;
    EXPECT_THAT(err.Text(), HasSubstr("[Error 558] [SQLState HY000] Received error response code " + c.codeAndMsg +
                                      " from URL https://idp.example/t?code=xxxxx"));
    EXPECT_THAT(err.Text(), Not(HasSubstr("secret")));
  }
}

// ---------------------------------------------------------------------------
// The HTTP client against loopback peers

// Answers every request with `head`, then the request's own bytes as the
// body (so the test sees exactly what was sent), then closes.
std::unique_ptr<nettest::LoopbackServer> EchoServer(std::string head) {
  // Captures head by value: the handler lives on in the returned server after this function's
  // parameter is gone.
  return std::make_unique<nettest::LoopbackServer>([head](int fd, const std::atomic<bool>& stop) {
    const std::string req = nettest::readRequest(fd, stop);
    nettest::sendAll(fd, head + req);
  });
}

// Short bounds for loopback peers. Tests with a peer that stalls wait until a bound runs out, so
// larger values here make them slower by as much.
NetParams Quick() {
  NetParams p;
  p.m_uHTTPTimeoutMs = 1000;
  p.m_uHTTPResponseTimeoutMs = 5000;
  return p;
}

TEST(HttpClient, RequestStatusAndBodyToTheEnd) {
  // No length and no transfer coding: the body runs to the end of the stream.
  auto srv = EchoServer("HTTP/1.1 201 Created here \r\nX-Note: unframed\r\n\r\n");
  const std::string url = "http://127.0.0.1:" + std::to_string(srv->port) + "/p%20q?a=1";
  // The blank after the reason phrase is trimmed from M_sMessage. The protocol is reported as
  // plain with an empty cipher because no TLS is involved, and an empty M_sProxyUsed means a
  // direct connection.
  auto [resp, err] = DoHttpRequest(Quick(), "POST", url, {{"Authorization", "Bearer tok"}}, Bytes("{\"k\":1}"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.M_nCode, 201);
  EXPECT_EQ(resp.M_sMessage, "Created here");
  EXPECT_EQ(resp.M_sProtocol, "plain");
  EXPECT_EQ(resp.M_sCipher, "");
  EXPECT_EQ(resp.M_sProxyUsed, "");
  // The echoed request shows what went over the wire: %20 is still encoded, and Content-Length is
  // 7 for the seven bytes of the JSON body.
  EXPECT_EQ(Str(resp.M_abyBody), "POST /p%20q?a=1 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(srv->port) +
                                     "\r\nUser-Agent: quelmarksql/" + GetVersionNumber() +
                                     "\r\nAuthorization: Bearer tok\r\nAccept: */*\r\nContent-Length: 7\r\n\r\n{\"k\":1}");
}

TEST(HttpClient, UnusualResponses) {
  struct Case {
    std::string name, response;
    int code;
    std::string message, body;
  };
  // A first line that cannot be read as a status is not an error at this level: the code is 0, the
  // message is empty and the body is still delivered. Callers of DoHttpRequest must therefore look
  // at the code as well as at the error. Chunked bodies come back undecoded, with their size lines
  // and the closing zero chunk.
  const Case cases[] = {
      {"not a status line", "SPDY nonsense\r\n\r\nrest", 0, "", "rest"},
      {"empty block", "\r\nbody", 0, "", "body"},
      {"chunked framing kept", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "OK",
       "3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    nettest::LoopbackServer srv([&](int fd, const std::atomic<bool>& stop) {
      nettest::readRequest(fd, stop);
      nettest::sendAll(fd, c.response);
    });
    auto [resp, err] = DoHttpRequest(Quick(), "GET", "http://127.0.0.1:" + std::to_string(srv.port) + "/", {}, std::nullopt);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(resp.M_nCode, c.code) << c.name;
    EXPECT_EQ(resp.M_sMessage, c.message) << c.name;
    EXPECT_EQ(Str(resp.M_abyBody), c.body) << c.name;
  }
}

// A peer that keeps the connection open after a framed body: the body ends
// where its framing says, so the request neither waits for the end of the
// stream nor fails with a time-out. Short, oversized and malformed framings
// fail clearly.
TEST(HttpClient, BodyFramingAgainstPeersThatStayOpen) {
  struct Case {
    std::string name, method, response;
    // When true the peer goes quiet instead of closing, so a client that read on to the end of the
    // stream would run into its time-out.
    bool bStayOpen;
    std::string body;    // when no error is expected
    std::string expect;  // part of the error text, empty: success
  };
  // In the chunked case 3 covers abc, A is hexadecimal for the ten digits, and the body ends only
  // at the blank line after the trailer. Where both framings are given, going by Content-Length: 1
  // would return just the 2 of the chunk size. The 204 and HEAD replies announce bytes that never
  // come, so waiting for them would time out. With two different lengths there is no way to tell
  // which one holds, so the reply is refused.
  const Case cases[] = {
      {"content-length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello", ""},
      {"content-length, more bytes follow", "GET", "HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\nabcdef", true, "abc",
       ""},
      {"content-length zero", "POST", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true, "", ""},
      {"chunked, framing kept", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       true, "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", ""},
      {"chunked wins over content-length", "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n", true,
       "2\r\nxy\r\n0\r\n\r\n", ""},
      {"no body for 204", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", true, "", ""},
      {"no body for HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, "", ""},
      {"short body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", false, "",
       "HTTP response body ended after 4 of the 10 bytes of Content-Length"},
      {"length above the bound", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n", true, "",
       "HTTP response body longer than"},
      {"bad length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true, "", "Invalid Content-Length"},
      {"two lengths", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", true, "",
       "Invalid Content-Length"},
      {"bad chunk size", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true, "",
       "Invalid chunk size"},
      {"chunk too large", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n", true, "",
       "HTTP response body longer than"},
      {"chunk size line too long", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'e') + "\r\n", true, "",
       "HTTP chunk size line longer than 4096 bytes"},
      {"trailer line too long", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(5000, 't') + "\r\n\r\n", true,
       "", "HTTP chunked trailer line longer than 4096 bytes"},
      {"chunked body cut off", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false, "",
       "HTTP response body ended after 2 of the 5 bytes of a chunk"},
      {"chunked body stalls", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, "",
       "i/o timeout"},
  };
  for (const auto& c : cases) {
    nettest::LoopbackServer srv([&](int fd, const std::atomic<bool>& stop) {
      nettest::readRequest(fd, stop);
      nettest::sendAll(fd, c.response);
      if (c.bStayOpen) nettest::stayQuiet(fd, stop);
    });
    NetParams p = Quick();
    // 1048576 bytes, well below the announced 999999999999 and the chunk size FFFFFFFFFFFF, so
    // both are refused by their announced size, without that many bytes being sent.
    p.m_uHTTPMaxBodyBytes = 1 << 20;
    // Only the POST case sends a body; the others pass no value, so their requests carry no
    // Content-Length.
    auto [resp, err] = DoHttpRequest(p, c.method, "http://127.0.0.1:" + std::to_string(srv.port) + "/", {},
                                     c.method == "POST" ? std::optional(Bytes("x")) : std::nullopt);
    if (c.expect.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(Str(resp.M_abyBody), c.body) << c.name;
      EXPECT_NE(resp.M_nCode, 0) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_THAT(err.Text(), HasSubstr(c.expect)) << c.name;
      // The code stays 0 on a framing error although the status line with 200 had arrived, so a
      // failed exchange cannot be taken for a successful one.
      EXPECT_EQ(resp.M_nCode, 0) << c.name;
    }
  }
}

TEST(HttpClient, BadPeersFailWithinTheBound) {
  struct Case {
    std::string name;
    nettest::LoopbackServer::Handler handler;
    // The body limit for the case. Only the endless body needs a small one; the others must fail
    // for their own reason first.
    std::size_t maxBody;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"never answers", [](int fd, const std::atomic<bool>& stop) { nettest::stayQuiet(fd, stop); }, 1 << 20,
       "i/o timeout"},
      {"closes inside the header",
       [](int fd, const std::atomic<bool>& stop) {
         nettest::readRequest(fd, stop);
         nettest::sendAll(fd, "HTTP/1.1 200 OK\r\nX: y");
       },
       1 << 20, "EOF"},
      {"endless header",
       [](int fd, const std::atomic<bool>& stop) {
         nettest::readRequest(fd, stop);
         nettest::sendAll(fd, "HTTP/1.1 200 OK\r\n");
         const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
         // Up to 200 lines of 1012 bytes, about 202 kB with no blank line to end the block, so the
         // client's header limit has to lie below that. Checking stop lets the server shut down
         // once the client has gone.
         for (int i = 0; i < 200 && !stop; ++i) nettest::sendAll(fd, line);
         nettest::stayQuiet(fd, stop);
       },
       1 << 20, "HTTP header block longer than"},
      {"body that never ends",
       [](int fd, const std::atomic<bool>& stop) {
         nettest::readRequest(fd, stop);
         nettest::sendAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
         const std::string chunk(8192, 'b');
         // Up to 100 chunks of 8192 bytes make 819200, well past the limit of 100000. The reply
         // has no length, so the client can only notice by counting what it has read.
         for (int i = 0; i < 100 && !stop; ++i) nettest::sendAll(fd, chunk);
         nettest::stayQuiet(fd, stop);
       },
       100000, "HTTP response body longer than 100000 bytes"},
      {"body that stalls",
       [](int fd, const std::atomic<bool>& stop) {
         nettest::readRequest(fd, stop);
         nettest::sendAll(fd, "HTTP/1.1 200 OK\r\n\r\npartial");
         nettest::stayQuiet(fd, stop);
       },
       1 << 20, "i/o timeout"},
  };
  for (const auto& c : cases) {
    nettest::LoopbackServer srv(c.handler);
    NetParams p = Quick();
    p.m_uHTTPMaxBodyBytes = c.maxBody;
    const auto t0 = std::chrono::steady_clock::now();
    auto [resp, err] = DoHttpRequest(p, "GET", "http://127.0.0.1:" + std::to_string(srv.port) + "/", {}, std::nullopt);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Text(), HasSubstr(c.expect)) << c.name;
    EXPECT_EQ(resp.M_nCode, 0) << c.name;
    // Generous next to the bounds set in Quick, so a slow machine does not fail the test but a
    // client that hangs does.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << c.name;
    // The bytes read before the time-out are handed back along with the error, while the code
    // stays 0.
    if (c.name == "body that stalls") EXPECT_EQ(Str(resp.M_abyBody), "partial");
  }
}

TEST(HttpClient, SessionFormWraps399And558) {
  ConParams cp;
  QuelmarkConnection con(cp);
  // Scheme refused before any connection.
  auto [r1, e1] = doHttpRequest(con, Quick(), "GET", "FTP://h/x?k=v", {}, std::nullopt, std::nullopt);
  // The URL is quoted with its scheme as the caller wrote it, whereas the scheme named in the
  // reason is in lower case. The query value is hidden in both places.
  EXPECT_THAT(e1.Text(), HasSubstr("[Error 399] [SQLState HY000] HTTP request failed for FTP://h/x?k=xxxxx"));
  EXPECT_THAT(e1.Text(), HasSubstr("Invalid scheme ftp specified in URL FTP://h/x?k=xxxxx"));
  // Connection refused.
  const nettest::RefusedPort refused;
  const int closed = refused.Port();
  // No status ever arrives, so the accepted codes play no part and the failure is a 399, not a
  // 558.
  auto [r2, e2] = doHttpRequest(con, Quick(), "GET", "HTTP://127.0.0.1:" + std::to_string(closed) + "/", {}, std::nullopt,
                                std::vector<int>{200});
  EXPECT_THAT(e2.Text(), HasSubstr("[Error 399]"));
  EXPECT_THAT(e2.Text(), HasSubstr("connection refused"));
  // Status outside the accepted codes, and a body that is no status line.
  for (const auto& [response, expect] : std::vector<std::pair<std::string, std::string>>{
           {"HTTP/1.1 400 Bad Request\r\n\r\n{\"error\":\"invalid_scope\",\"error_description\":\"nope\"}", "400 nope"},
           {"garbage\r\n\r\n", "Received error response code 0 from URL"}}) {
    // The init-capture gives the structured binding a name the lambda can use. The reference stays
    // valid because the list lives for the whole loop and srv ends with each pass.
    nettest::LoopbackServer srv([&response = response](int fd, const std::atomic<bool>& stop) {
      nettest::readRequest(fd, stop);
      nettest::sendAll(fd, response);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port) + "/t";
    // Neither 400 nor 0 is in the list. A reply without a status line has code 0 and so ends as a
    // 558 here, although DoHttpRequest reports no error for it.
    auto [resp, err] = doHttpRequest(con, Quick(), "GET", url, {}, std::nullopt, std::vector<int>{200, 201});
    EXPECT_THAT(err.Text(), HasSubstr("[Error 558]"));
    EXPECT_THAT(err.Text(), HasSubstr(expect));
    // The second request goes to the same server on a new connection. An empty list is not the
    // same as no list, which is tried below.
    auto [resp2, err2] = doHttpRequest(con, Quick(), "GET", url, {}, std::nullopt, std::vector<int>{});
    EXPECT_THAT(err2.Text(), HasSubstr("[Error 558]")) << "an empty list accepts nothing";
  }
  nettest::LoopbackServer ok([](int fd, const std::atomic<bool>& stop) {
    nettest::readRequest(fd, stop);
    nettest::sendAll(fd, "HTTP/1.0 404 Not Found\r\n\r\n");
  });
  auto [r3, e3] = doHttpRequest(con, Quick(), "GET", "http://127.0.0.1:" + std::to_string(ok.port) + "/", {}, std::nullopt,
                                std::nullopt);
  EXPECT_FALSE(e3) << "without accepted codes every status is accepted";
  EXPECT_EQ(r3.M_nCode, 404);
}

// The caller's context (a logon's, bounded by logon_timeout) ends every
// wait of the exchange: the connect, a TLS handshake the peer never answers,
// a reply that never comes; long fixed bounds do not outlast it, and a
// context that has already ended makes no connection at all.
TEST(HttpClient, TheCallersContextEndsEveryWait) {
  struct Case {
    std::string name, scheme;
    bool bCancel;  // cancelled from another thread instead of a deadline
    std::string expect;
  };
  const Case cases[] = {
      {"silent TLS handshake, deadline", "https", false, "context deadline exceeded"},
      {"no reply, deadline", "http", false, "context deadline exceeded"},
      {"no reply, cancelled", "http", true, "context canceled"},
  };
  for (const auto& c : cases) {
    nettest::LoopbackServer srv([](int fd, const std::atomic<bool>& stop) { nettest::stayQuiet(fd, stop); });
    NetParams p;  // the client's own bounds are far longer
    p.m_uHTTPTimeoutMs = 60000;
    p.m_uHTTPResponseTimeoutMs = 120000;
    qm::CancelFunc cancel;
    // std::tie stores the context in the parameters and its cancel function in the local variable
    // in one step, so that both kinds of context share the code below.
    std::tie(p.m_pCtx, cancel) = c.bCancel ? qm::Context::WithCancel(qm::Context::Background())
                                           : qm::Context::WithTimeout(qm::Context::Background(), 700ms);
    std::thread canceller;
    if (c.bCancel) {
      // Takes cancel by reference, so the thread has to be joined before cancel goes out of scope.
      canceller = std::thread([&cancel] {
        std::this_thread::sleep_for(700ms);
        cancel();
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto [resp, err] =
        DoHttpRequest(p, "GET", c.scheme + "://127.0.0.1:" + std::to_string(srv.port) + "/", {}, std::nullopt);
    const auto took = std::chrono::steady_clock::now() - t0;
    // Joined before the first ASSERT: a failing ASSERT returns at once, and destroying a thread
    // that is still joinable ends the whole program.
    if (canceller.joinable()) canceller.join();
    // Runs in both cases, so the deadline context is released too. For the cancelled case it is a
    // second call.
    cancel();
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Text(), HasSubstr(c.expect)) << c.name;
    // Half of the shortest fixed bound, 60000 ms, so a request that ignored its context would fail
    // here.
    EXPECT_LT(took, 30s) << c.name;
  }
  // Already ended: no connection is made.
  nettest::LoopbackServer srv([](int fd, const std::atomic<bool>& stop) { nettest::stayQuiet(fd, stop); });
  NetParams p;
  qm::CancelFunc cancel;
  std::tie(p.m_pCtx, cancel) = qm::Context::WithCancel(qm::Context::Background());
  cancel();
  auto [resp, err] = DoHttpRequest(p, "GET", "http://127.0.0.1:" + std::to_string(srv.port) + "/", {}, std::nullopt);
  EXPECT_THAT(err.Text(), HasSubstr("context canceled"));
  // Gives a connection made by mistake time to be accepted; without the wait the count could be
  // read too early and be 0 by chance.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(srv.Accepted(), 0);
}

// A provider's error reply is outside text: a line break in it must not
// start a forged log line, and a huge description must not become a huge
// log line or error text.
TEST(HttpClientRequest, ProviderErrorTextsAreEscapedAndCapped) {
  ConParams cp;
  // Debug level, so that what the parser logs about the reply reaches the capture and is checked
  // along with the error text.
  cp.M_uLog = LOG_DEBUG;
  QuelmarkConnection con(cp);
  const std::string sHuge(5 * 1024 * 1024, 'd');
  struct Case {
    std::string json, inError, notInLog;
  };
  // These are raw strings, so the escapes are JSON's own: the parser turns \r\n into a real line
  // break, and the error must show it as \x0D\x0A. The one backslash left after JSON decoding is
  // doubled, which keeps it apart from an escape. The huge description of 5242880 bytes is cut to
  // 512 followed by its full size.
  const Case cases[] = {
      {R"({"error":"invalid_client\r\nFAKE LOG LINE"})", "401 invalid_client\\x0D\\x0AFAKE LOG LINE", "\nFAKE LOG LINE"},
      {R"({"error":"x","error_description":"a\u001b[31mred\\path"})", "401 a\\x1B[31mred\\\\path", "\x1b["},
      {R"({"error":"x","error_description":"a\u009b31mred\u0085next"})", "401 a\\xC2\\x9B31mred\\xC2\\x85next",
       "\xC2\x9B"},
      {R"({"error":"x","error_description":")" + sHuge + R"("})", "401 " + std::string(512, 'd') + "... (5242880 bytes)",
       std::string(513, 'd')},
  };
  for (const auto& c : cases) {
    // Started before the call and finished before the checks, so that test output about a failure
    // does not end up in the captured log.
    quelmarksql_test::CaptureStdout capture;
    auto [sError, err] = parseHttpErrorResponse(con, "https://idp.example/t", 401, "Unauthorized", c.json);
    const std::string log = capture.Finish();
    EXPECT_THAT(err.Text(), HasSubstr(c.inError));
    EXPECT_LT(err.Text().size(), 2000u);
    EXPECT_THAT(log, Not(HasSubstr(c.notInLog)));
    EXPECT_LT(log.size(), 4000u);
  }
  // The text has 6 bytes and the accented letter takes the fourth and fifth. A limit of 4 would
  // fall inside it, so the cut moves back to 3.
  EXPECT_EQ(outsideText("caf\xC3\xA9!", 4), "caf... (6 bytes)") << "a cut never splits a UTF-8 sequence";
  EXPECT_EQ(outsideText("plain text"), "plain text");
  // The C1 controls, and bytes outside a well-formed UTF-8 sequence (a lone
  // 0x9B is a control sequence introducer to some terminals), are escaped
  // byte by byte; other characters pass whole.
  const std::pair<std::string, std::string> texts[] = {
      {"\xC2\x9B" "31m \xC2\x80 \xC2\x9F", "\\xC2\\x9B31m \\xC2\\x80 \\xC2\\x9F"},
      {"\x9B" "31m \xC0\x9B \xE0\x82\x9B \xED\xA0\x80", "\\x9B31m \\xC0\\x9B \\xE0\\x82\\x9B \\xED\\xA0\\x80"},
      {"nbsp\xC2\xA0 caf\xC3\xA9 \xE4\xB8\x9B \xF0\x9F\x98\x80", "nbsp\xC2\xA0 caf\xC3\xA9 \xE4\xB8\x9B \xF0\x9F\x98\x80"},
      {"cut \xE4\xB8", "cut \\xE4\\xB8"},
      // Bidirectional formatting characters and the line and paragraph
      // separators act on what a reader sees: escaped as well.
      {"a\xE2\x80\xAE" "b \xE2\x80\xAA \xE2\x81\xA6 \xE2\x81\xA9 \xE2\x80\x8F \xD8\x9C \xE2\x80\xA8",
       "a\\xE2\\x80\\xAEb \\xE2\\x80\\xAA \\xE2\\x81\\xA6 \\xE2\\x81\\xA9 \\xE2\\x80\\x8F \\xD8\\x9C \\xE2\\x80\\xA8"},
      {"\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA \xD8\x9B", "\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA \xD8\x9B"},
  };
  // The second row holds a lone continuation byte, two overlong forms and a surrogate, and the
  // fourth a sequence cut short. The last row has the neighbours of the escaped ranges, such as
  // U+2027 just before U+2028 and U+202F just after U+202E. They must pass unchanged, so a range
  // made one too wide fails here.
  for (const auto& [in, want] : texts) EXPECT_EQ(outsideText(in), want);
  // The limit counts bytes of the input, not of the output: 4 bytes become 16 characters, and the
  // size named is that of the whole input.
  EXPECT_EQ(outsideText(std::string(600, '\x9B'), 4), "\\x9B\\x9B\\x9B\\x9B... (600 bytes)");
}

TEST(HttpClientRequest, SecretsGoOnlyToHttpsEndpoints) {
  ConParams cp;
  QuelmarkConnection con(cp);
  // An error that converts to false means the endpoint is accepted. The scheme is compared without
  // regard to case, and another port makes no difference.
  EXPECT_FALSE(requireSecretEndpoint(con, "https://idp.example/token"));
  EXPECT_FALSE(requireSecretEndpoint(con, "HTTPS://idp.example:8443/token"));
  // A URL without a scheme and an empty one are refused as well; neither is taken to mean https.
  for (const char* url : {"http://idp.example/token?code=abc", "ftp://idp.example/t", "idp.example/token", ""}) {
    const qm::Error err = requireSecretEndpoint(con, url);
    EXPECT_THAT(err.Text(), HasSubstr("[Error 399]")) << url;
    EXPECT_THAT(err.Text(), Not(HasSubstr("abc"))) << url;
  }
}

// For real peers, which may be slow to answer on a busy machine.
NetParams Patient() {
  NetParams p;
  p.m_uHTTPTimeoutMs = 10000;
  return p;
}

// Holds the directory and certificates for all peer tests, made once per suite because creating
// certificates is slow. Tests that add files use names of their own, so they do not disturb each
// other.
class HttpClientPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new nettest::TempDir();
    // Made after the directory it writes to, and deleted before it in TearDownTestSuite.
    certs_ = new nettest::TestCerts(*dir_);
    std::filesystem::create_directory(*dir_ / "www");
    nettest::writeFile(*dir_ / "www/hello.txt", "hello over http\n");
    // The two hello.txt files differ in their text, so a body also tells which server it came
    // from.
    nettest::writeFile(*dir_ / "hello.txt", "hello over https\n");
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  static nettest::TempDir* dir_;
  static nettest::TestCerts* certs_;
};
// Static members need a definition outside the class; the objects themselves are made in
// SetUpTestSuite.
nettest::TempDir* HttpClientPeers::dir_ = nullptr;
nettest::TestCerts* HttpClientPeers::certs_ = nullptr;

TEST_F(HttpClientPeers, PythonHttpServer) {
  const int port = nettest::freePort();
  nettest::Process py({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", *dir_ / "www",
                       std::to_string(port)},
                      *dir_ / "python.out");
  // The process needs time to start listening, so a request sent at once could be refused.
  ASSERT_TRUE(nettest::waitPortOpen(port)) << py.Output();
  auto [resp, err] = DoHttpRequest(Patient(), "GET", "http://localhost:" + std::to_string(port) + "/hello.txt", {}, std::nullopt);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.M_nCode, 200);
  EXPECT_EQ(resp.M_sMessage, "OK");
  EXPECT_EQ(Str(resp.M_abyBody), "hello over http\n");
  // A missing file is still a complete exchange: the 404 arrives as the code, without an error.
  auto [missing, err2] = DoHttpRequest(Patient(), "GET", "http://127.0.0.1:" + std::to_string(port) + "/none", {}, std::nullopt);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(missing.M_nCode, 404);
  EXPECT_THAT(py.Output(), HasSubstr("\"GET /hello.txt HTTP/1.0\" 200"));
}

TEST_F(HttpClientPeers, HttpsWithTheCertificateHook) {
  if (!certs_->ok) QM_SKIP_OR_FAIL_MISSING_PEER("openssl could not make the test certificates");
  nettest::TLSServer srv(*dir_, *certs_, {"-WWW"}, "www");
  ASSERT_NE(srv.port, 0) << srv.Output();
  const std::string url = "https://localhost:" + std::to_string(srv.port) + "/hello.txt";

  // Without a certificate check installed (the driver installs its own at
  // load), a verifying level fails.
  struct Restore {
    // setCertChecker returns the check it replaces, so this line removes the installed one and
    // keeps it. The destructor puts it back even when an ASSERT leaves the test early, since later
    // tests in the process rely on it.
    CertChecker c;
    ~Restore() { setCertChecker(c); }
  } restore{setCertChecker(nullptr)};
  NetParams verify = Patient();
  verify.m_nOIDCSSLModeLevel = 5;
  auto [r0, e0] = DoHttpRequest(verify, "GET", url, {}, std::nullopt);
  ASSERT_TRUE(e0);
  EXPECT_THAT(e0.Text(), HasSubstr("no certificate check is available"));
  // The handshake was complete before the certificate check failed, so the protocol is filled in
  // despite the error.
  EXPECT_EQ(r0.M_sProtocol, "TLSv1.3");

  // An installed check sees the destination, the level and the chain.
  static std::atomic<int> calls{0};
  static int seenLevel = 0;
  static std::string seenHost;
  static std::size_t seenChain = 0;
  // The lambda captures nothing and reports what it sees through the static variables above.
  const CertChecker prev = setCertChecker([](const NetParams&, int level, const socketAddress& a, const TlsSocket& s) {
    ++calls;
    seenLevel = level;
    seenHost = a.getHostString();
    seenChain = s.PeerCertificatesDER().size();
    return CertCheckResult{"status-from-check", qm::Error()};
  });
  NetParams p = Patient();
  p.m_nOIDCSSLModeLevel = 6;
  // 0x1302 is the number of TLS_AES_256_GCM_SHA384, the cipher expected below. Offering only this
  // one makes the result certain.
  p.m_auTLSCiphers = {0x1302};
  auto [resp, err] = DoHttpRequest(p, "GET", url, {}, std::nullopt);
  // Removes the test's check before the first ASSERT. prev is null here, because the check had
  // been cleared above; the original comes back when restore is destroyed.
  setCertChecker(prev);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.M_nCode, 200);
  EXPECT_EQ(Str(resp.M_abyBody), "hello over https\n");
  EXPECT_EQ(resp.M_sProtocol, "TLSv1.3");
  EXPECT_EQ(resp.M_sCipher, "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(resp.M_sCertStatus, "status-from-check");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seenLevel, 6);
  EXPECT_EQ(seenHost, "localhost");
  EXPECT_GE(seenChain, 1u);
}

// The revocation downloads of an HTTPS request's certificate check run
// under the request's context: a silent OCSP responder holds the request no
// longer than the context lasts.
TEST_F(HttpClientPeers, RevocationDownloadsEndWithTheContext) {
  if (!certs_->ok) QM_SKIP_OR_FAIL_MISSING_PEER("no test certificates: the openssl command failed");
  nettest::LoopbackServer responder([](int fd, const std::atomic<bool>& stop) { nettest::stayQuiet(fd, stop); });
  // A copy with only the certificate path changed, so the key and the CA remain those of the
  // suite.
  nettest::TestCerts withOCSP = *certs_;
  withOCSP.cert = *dir_ / "server-ocsp.pem";
  // The responder has to be running already, because its port becomes part of the certificate. The
  // alternative names are repeated so that the new certificate is still valid for localhost.
  nettest::writeFile(*dir_ / "ocsp.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nauthorityInfoAccess=OCSP;URI:"
                                         "http://127.0.0.1:" + std::to_string(responder.port) + "\n");
  ASSERT_EQ(nettest::run("openssl x509 -req -in " + *dir_ / "server.csr" + " -CA " + certs_->caCert + " -CAkey " +
                         certs_->caKey + " -CAcreateserial -days 2 -extfile " + *dir_ / "ocsp.ext" + " -out " +
                         withOCSP.cert),
            0);
  nettest::TLSServer srv(*dir_, withOCSP, {"-WWW"}, "wwwocsp");
  ASSERT_NE(srv.port, 0) << srv.Output();
  NetParams p = Patient();
  p.m_nOIDCSSLModeLevel = 5;
  p.M_sSSLCAFile = certs_->caCert;
  // OCSP on and CRL off leave the silent responder as the only revocation source to wait for.
  p.M_bSSLOCSP = true;
  p.M_bSSLCRL = false;
  qm::CancelFunc cancel;
  // Far below the 10000 ms set in Patient, so the error text tells which of the two ended the
  // wait.
  std::tie(p.m_pCtx, cancel) = qm::Context::WithTimeout(qm::Context::Background(), 1500ms);
  auto [resp, err] = DoHttpRequest(p, "GET", "https://localhost:" + std::to_string(srv.port) + "/hello.txt", {},
                                   std::nullopt);
  cancel();
  ASSERT_TRUE(err) << "the answer came after the context ended";
  EXPECT_THAT(err.Text(), HasSubstr("context deadline exceeded"));
  // One connection shows that the check did reach the responder and did not fail earlier for
  // another reason, and also that it did not try again.
  EXPECT_EQ(responder.Accepted(), 1);
}

TEST_F(HttpClientPeers, ThroughTinyproxy) {
  if (!certs_->ok) QM_SKIP_OR_FAIL_MISSING_PEER("openssl could not make the test certificates");
  nettest::Tinyproxy proxy(*dir_, "bob", "pw-with.dots");
  ASSERT_NE(proxy.port, 0) << "tinyproxy did not start: " << proxy.Output();
  nettest::TLSServer srv(*dir_, *certs_, {"-WWW"}, "wwwproxied");
  ASSERT_NE(srv.port, 0) << srv.Output();
  auto plain = EchoServer("HTTP/1.0 200 OK\r\n\r\n");

  NetParams p = Patient();
  // The pattern does not match localhost, so both requests below have to take the proxy.
  p.M_sProxyBypassHosts = "db*.example";
  p.m_urlHTTPSProxy = ProxyURL{"127.0.0.1", static_cast<std::uint32_t>(proxy.port)};
  p.m_urlHTTPProxy = p.m_urlHTTPSProxy;
  p.M_sHTTPSProxyUser = p.M_sHTTPProxyUser = "bob";
  p.M_sHTTPSProxyPassword = p.M_sHTTPProxyPassword = "pw-with.dots";
  const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.port);

  // M_sProxyUsed shows the proxy's address, while the body comes from the TLS server behind it.
  auto [rs, es] = DoHttpRequest(p, "GET", "https://localhost:" + std::to_string(srv.port) + "/hello.txt", {}, std::nullopt);
  ASSERT_FALSE(es) << es.Text();
  EXPECT_EQ(rs.M_sProxyUsed, proxyText);
  EXPECT_EQ(Str(rs.M_abyBody), "hello over https\n");

  auto [rp, ep] = DoHttpRequest(p, "GET", "http://localhost:" + std::to_string(plain->port) + "/x", {}, std::nullopt);
  ASSERT_FALSE(ep) << ep.Text();
  EXPECT_EQ(rp.M_sProxyUsed, proxyText);
  EXPECT_THAT(Str(rp.M_abyBody), StartsWith("GET /x HTTP/1.0\r\nHost: localhost:"));

  // Only the password for plain http changes, so the refusal comes from the proxy's login and not
  // from the target server.
  p.M_sHTTPProxyPassword = "wrong";
  auto [rw, ew] = DoHttpRequest(p, "GET", "http://localhost:" + std::to_string(plain->port) + "/x", {}, std::nullopt);
  ASSERT_TRUE(ew);
  EXPECT_THAT(ew.Text(), HasSubstr("Unexpected response from proxy"));
  EXPECT_EQ(rw.M_sProxyUsed, proxyText) << "the proxy is named even on failure";
  // The proxy's own log confirms that the https request went through a CONNECT tunnel,
  // independently of what the client reports.
  EXPECT_THAT(proxy.Output(), HasSubstr("CONNECT localhost:" + std::to_string(srv.port)));
}

}  // namespace
}  // namespace quelmarksql
