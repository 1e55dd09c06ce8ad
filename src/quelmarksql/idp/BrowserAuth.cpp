/*
 * Logs a user on through the web browser with the authorization code grant and PKCE, catching the
 * provider's redirect on a small HTTP listener at 127.0.0.1. doBrowserAuth reads the provider's
 * metadata, makes the verifier and state, starts the listener, and only then builds the URL,
 * because the redirect address needs the bound port. The listener's own thread accepts connections
 * until one carries the expected state, then publishes parameters or an error under a mutex, and
 * waitForRequestParams hands them back. The code is finally exchanged for a token, with the
 * verifier as proof that the same client asked.
 */
#include "quelmarksql/idp/BrowserAuth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/OSUtil.h"
#include "quelmarksql/base/TimeUtil.h"
#include "quelmarksql/base/URL.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/idp/OIDCMetadataCache.h"
#include "quelmarksql/idp/SecUtil.h"
#include "quelmarksql/net/HttpClient.h"
#include "quelmarksql/net/HttpMessage.h"
#include "quelmarksql/net/Socket.h"

namespace quelmarksql {

namespace {

// Used both for the prefix the listener expects and for the redirect URI sent to the provider, so
// the two stay in step.
constexpr std::string_view CALLBACK_PATH = "/openid-callback";

// Serialises browser logons of the whole process from the browser's launch
// to the end of the wait for its redirect.
std::timed_mutex g_mutexActiveBrowser;

// The level is tested here, but the caller has already built the text; where building it takes a
// loop, as for the request parameters in run, the caller tests hasLog first.
void debugLine(const SessionTag& con, const std::string& s) {
  if (hasLog(con, LOG_DEBUG)) logMsg(LOG_TAG_DRIVER, "DEBUG", s);
}
void timingLine(const SessionTag& con, const std::string& s) {
  if (hasLog(con, LOG_TIMING)) logMsg(LOG_TAG_DRIVER, "TIMING", s);
}

qm::Error sysError(std::string_view sOp, int nErrno) {
  return qm::Error::New(qm::Sprintf("%v: %v", sOp, errnoText(nErrno)));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping ("+" is a blank); a broken escape gives nothing.
std::optional<std::string> queryUnescape(std::string_view s) {
  // For example, "a%2Fb+c" becomes "a/b c": the digits 2 and F give 2 * 16 + 15 = 47, the slash.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: in "%4" i is 0 and 2 >= 2 refuses it, while "%41" passes with 2 >=
      // 3 being false.
      if (i + 2 >= s.size()) return std::nullopt;
      const int h = hexDigit(s[i + 1]), l = hexDigit(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> splitText(std::string_view s, char c) {
  std::vector<std::string> out;
  // Keeps empty pieces and returns at least one: "a&&b" gives "a", "", "b", and an empty text
  // gives a single empty piece.
  for (;;) {
    const std::size_t i = s.find(c);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

qm::Result<std::string> randomBase64URL(std::size_t uBytes) {
  std::vector<std::uint8_t> aby(uBytes);
  if (RAND_bytes(aby.data(), static_cast<int>(aby.size())) != 1) {
    return qm::Error::New("the random source failed");
  }
  return encodeBase64URL(aby);
}

bool isLoopbackHost(const std::string& sHost) {
  if (sHost == "localhost" || sHost == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, sHost.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

// ---------------------------------------------------------------- listener

qm::Result<std::unique_ptr<httpServer>> newHttpServer(SessionTag con, std::int64_t nFirstPort, std::int64_t nLastPort,
                                                      std::string sExpectedPrefix, std::string sExpectedState,
                                                      std::int64_t nBrowserTimeoutInMs,
                                                      std::int64_t nBrowserTabTimeoutInMs, const qm::ContextPtr& ctx) {
  int fd = -1;
  std::uint16_t uPort = 0;
  // Tries the ports in order, both ends included, and keeps the first that can be bound and
  // listened on. A range of 0 to 0 lets the system pick a free port.
  for (std::int64_t nPort = nFirstPort; nPort <= nLastPort; ++nPort) {
    qm::Error err;
    // Non-blocking, because a connection reported by poll may be gone before accept4 runs; a
    // blocking accept would then hang past the deadline.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      err = sysError("socket", errno);
    } else {
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      // Binds to loopback alone, so other machines cannot reach the listener.
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(nPort));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        err = sysError(qm::Sprintf("listen tcp 127.0.0.1:%v: bind", nPort), errno);
      } else if (::listen(fd, 8) != 0) {
        err = sysError(qm::Sprintf("listen tcp 127.0.0.1:%v", nPort), errno);
      } else {
        // Reads the address back because for port 0 the real number is known only after the bind.
        socklen_t n = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n);
        uPort = ntohs(addr.sin_port);
        break;
      }
      ::close(fd);
      fd = -1;
    }
    // The last port's failure is the one the user sees; those before it go to the debug log.
    if (nPort == nLastPort) return makeDriverError(con, err, E_563);
    debugLine(con, qm::Sprintf("HttpServer could not bind to port %v due to %v", nPort, err));
  }
  // Reached without a socket only when the first port is greater than the last, so that the loop
  // never ran.
  if (fd < 0) return makeDriverError(con, qm::Error::New("no port to listen on"), E_563);

  std::unique_ptr<httpServer> srv(new httpServer());
  srv->m_con = con;
  srv->m_sExpectedPrefix = std::move(sExpectedPrefix);
  srv->m_sExpectedState = std::move(sExpectedState);
  srv->m_nBrowserTimeoutInMs = nBrowserTimeoutInMs;
  srv->m_nBrowserTabTimeoutInMs = nBrowserTabTimeoutInMs;
  srv->m_listener = fd;
  srv->m_uPort = uPort;
  // The time limit starts here, before the browser is launched, so waiting for another logon's
  // browser uses up part of it.
  srv->m_deadline = qm::Clock::now() + std::chrono::milliseconds(nBrowserTimeoutInMs);
  // A child context lets Close stop this listener without cancelling the caller's context, while a
  // cancelled caller still stops the listener.
  std::tie(srv->m_ctx, srv->m_cancel) = qm::Context::WithCancel(ctx ? ctx : qm::Context::Background());
  debugLine(con, qm::Sprintf("httpServer listening on port %v", uPort));
  // The thread reads the fields without a lock, so all of them must be set before it starts. The
  // plain pointer stays valid because the destructor joins the thread.
  srv->m_task = std::thread([p = srv.get()] { p->run(); });
  return srv;
}

httpServer::~httpServer() { Close(); }

// The order matters: the cancel wakes the thread from its poll, the join waits for it to finish,
// and only then may m_listener be touched here. Normally run has closed it already, and the last
// step covers a listener whose thread never started.
void httpServer::Close() {
  if (m_cancel) m_cancel();
  if (m_task.joinable()) m_task.join();
  if (m_listener >= 0) {
    ::close(m_listener);
    m_listener = -1;
  }
}

std::string httpServer::getLocalPort() const { return std::to_string(m_uPort); }

qm::Result<std::map<std::string, std::string>> httpServer::waitForRequestParams() {
  const auto t0 = qm::Clock::now();
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    // There is no time limit here: the wait relies on run setting m_done on each of its ways out.
    // The predicate also covers a thread that finished before this call.
    m_cvDone.wait(lock, [this] { return m_done; });
  }
  timingLine(m_con, qm::Sprintf("Waiting for httpServer took %v", formatElapsed(t0)));
  // Reading without the lock works because run writes these fields once, before m_done, and does
  // not touch them again.
  if (!m_err.IsNil()) return m_err;
  return m_mapRequestParams;
}

namespace {

// No Content-Length is sent; "Connection: close" tells the browser that the page ends where the
// connection does, so callers must close the socket after writing.
std::string responseHead(std::string_view sStatus) {
  return "HTTP/1.1 " + std::string(sStatus) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-cache\r\n"
         "Pragma: no-cache\r\nConnection: close\r\n\r\n";
}

qm::Error writeText(Socket& conn, const std::string& s) {
  return conn.Write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace

// Serves connections one after another until the redirect with this logon's
// state arrives or the deadline passes. Whatever else connects first (a
// port scan, another path, a forged or stale redirect, a peer that sends
// nothing) is answered or dropped, and the listener goes on.
void httpServer::run() {
  // Results are gathered in locals and copied to the members in one locked step at the end, so a
  // waiting caller never sees half of them.
  qm::Error err;
  std::map<std::string, std::string> params;
  const auto t0 = qm::Clock::now();
  int nIgnored = 0;
  int nOtherState = 0;  // of nIgnored: redirects without this logon's state
  // The wait ended without this logon's redirect: when redirects with
  // another state came, the user learns that the code never arrived and why.
  const auto ended = [&](const qm::Error& why, const ErrorDescriptor& desc) {
    // With 5 ignored connections of which 2 were redirects with another state, the message says 2
    // redirects and 3 others.
    if (nOtherState == 0) return makeDriverError(m_con, why, desc);
    return makeDriverError(
        m_con,
        formatError(why, "%v redirects to the listener came with another state than this logon's (%v other "
                         "requests or connections ignored)",
                    nOtherState, nIgnored - nOtherState),
        Rep1(E_565, "BROWSER"));
  };
  // The loop sits in a lambda so that a return leaves it from any depth and still reaches the
  // publishing step below.
  [&] {
    for (bool bFirst = true;; bFirst = false) {
      // Accept, until the deadline or the end of the logon's context.
      int fd = -1;
      while (fd < 0) {
        const auto now = qm::Clock::now();
        if (now >= m_deadline) {
          err = ended(qm::Error::New(nIgnored == 0 ? std::string("accept tcp 127.0.0.1: i/o timeout")
                                                   : qm::Sprintf("accept tcp 127.0.0.1: i/o timeout (%v other requests "
                                                                 "or connections ignored)",
                                                                 nIgnored)),
                      E_559);
          return;
        }
        // Waits for the remaining time at most, and ends early when the logon's context is
        // cancelled.
        const qm::PollOutcome out = m_ctx->PollFd(m_listener, POLLIN, m_deadline - now);
        if (!out.ctxErr.IsNil()) {
          err = ended(out.ctxErr, E_559);
          return;
        }
        if (!out.ready) continue;
        fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // These codes mean that the connection vanished or the call was interrupted, so the loop
        // polls again; any other error ends the wait.
        if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          err = makeDriverError(m_con, sysError("accept", errno), E_559);
          return;
        }
      }
      if (bFirst) timingLine(m_con, qm::Sprintf("Waiting for httpServer.m_listener.Accept took %v", formatElapsed(t0)));
      std::unique_ptr<TcpSocket> conn = TcpSocket::FromFd(fd);
      // Each connection gets a short while to send its request.
      const auto tConnDeadline = std::min(m_deadline, qm::Clock::now() + kListenerReadLimit);
      conn->SetDeadline(tConnDeadline);
      conn->SetContext(m_ctx);
      debugLine(m_con, qm::Sprintf("httpServer accepted connection from %v", conn->RemoteAddr()));

      const auto t1 = qm::Clock::now();
      HttpHeaderBlock block = readHttpHeaders(*conn);
      timingLine(m_con, "Waiting to read HTTP headers took " + formatElapsed(t1));
      if (!block.err.IsNil()) {
        conn->Close();
        // Tells the end of the whole wait from a single bad connection: only a cancelled context
        // or the overall deadline stops the listener, while a peer that was merely slow is counted
        // and dropped.
        if (m_ctx->Done() || qm::Clock::now() >= m_deadline) {
          err = ended(block.err, E_560);
          return;
        }
        debugLine(m_con, qm::Sprintf("httpServer dropped a connection: %v", block.err));
        ++nIgnored;
        continue;
      }
      // Only the request line matters. When no line was read, an empty text is passed, which
      // parses as not valid.
      RedirectRequest req = parseRedirectRequest(
          block.asSplitHeaders.empty() ? std::string_view() : std::string_view(block.asSplitHeaders[0]),
          m_sExpectedPrefix);
      const auto itState = req.mapParams.find("state");
      // The test for an empty expected state keeps a redirect with "state=" from matching when no
      // state was set.
      const bool bOurs = req.bValid && !m_sExpectedState.empty() && itState != req.mapParams.end() &&
                         itState->second == m_sExpectedState;
      debugLine(m_con, qm::Sprintf("httpServer request valid=%v state matches=%v", req.bValid, bOurs));
      if (!bOurs) {
        // Another path: 404 without a body; a redirect that is not this
        // logon's: the failure page.
        const std::string sAnswer = req.bValid ? responseHead("400 Bad Request") +
                                                     makeBrowserPage(true, m_nBrowserTabTimeoutInMs)
                                               : responseHead("404 Not Found");
        if (qm::Error e = writeText(*conn, sAnswer)) debugLine(m_con, qm::Sprintf("httpServer answer failed: %v", e));
        conn->Close();
        ++nIgnored;
        if (req.bValid) ++nOtherState;
        continue;
      }

      // This empties req.mapParams, so itState must not be used from here on.
      params = std::move(req.mapParams);
      std::string sError, sDescription;
      if (auto it = params.find("error"); it != params.end()) sError = it->second;
      if (auto it = params.find("error_description"); it != params.end()) sDescription = it->second;
      if (hasLog(m_con, LOG_DEBUG)) {
        std::string s;
        // Logs names and lengths but not values, since the authorization code is among them.
        for (const auto& [k, v] : params) s += qm::Sprintf(" %v(len=%v)", outsideText(k, 64), v.size());
        debugLine(m_con, "httpServer request parameters:" + s);
      }
      // Either member alone counts as a refusal by the provider, and the page shown in the browser
      // then says FAILED.
      const bool bFailed = !sError.empty() || !sDescription.empty();
      const qm::Error eWrite = writeText(*conn, responseHead("200 OK") + makeBrowserPage(bFailed, m_nBrowserTabTimeoutInMs));
      conn->Close();
      // An answer that cannot be written ends the logon with E_562, whatever the redirect carried.
      if (eWrite) {
        err = makeDriverError(m_con, eWrite, E_562);
        return;
      }
      debugLine(m_con, qm::Sprintf("httpServer outcome failed=%v", bFailed));
      // The provider's words, escaped and capped as every text from outside.
      if (!sError.empty() && !sDescription.empty()) {
        err = makeDriverError(m_con, {}, Rep2(E_305, outsideText(sError), outsideText(sDescription)));
      } else if (!sError.empty()) {
        err = makeDriverError(m_con, {}, Rep1(E_306, outsideText(sError)));
      } else if (!sDescription.empty()) {
        err = makeDriverError(m_con, {}, Rep1(E_307, outsideText(sDescription)));
      }
      return;
    }
  }();
  // The listener is closed before m_done is set, so the port is already free when the waiting
  // caller wakes.
  std::lock_guard<std::mutex> lock(m_mutex);
  ::close(m_listener);
  // Marks the descriptor as gone; otherwise Close would close the same number again, which by then
  // may belong to another file.
  m_listener = -1;
  m_err = err;
  m_mapRequestParams = std::move(params);
  m_done = true;
  m_cvDone.notify_all();
}

RedirectRequest parseRedirectRequest(std::string_view sRequestLine, std::string_view sExpectedPrefix) {
  RedirectRequest out;
  // A usable line looks like "GET /openid-callback?code=abc&state=xyz HTTP/1.1". It splits into
  // three parts, and with the prefix "/openid-callback?" the map receives code = abc and state =
  // xyz.
  const std::vector<std::string> asParts = splitText(sRequestLine, ' ');
  // rfind with position 0 is a test for a prefix. The expected prefix includes the question mark,
  // so the bare path without a query is not valid.
  out.bValid = asParts.size() >= 3 && asParts[0] == "GET" && asParts[1].rfind(sExpectedPrefix, 0) == 0 &&
               asParts[2].size() >= 5 && asParts[2].rfind("HTTP/", 0) == 0;
  if (!out.bValid) return out;
  for (const std::string& sPiece : splitText(std::string_view(asParts[1]).substr(sExpectedPrefix.size()), '&')) {
    const std::size_t eq = sPiece.find('=');
    // Pieces without "=" are skipped, and the split is at the first one, so "a=b=c" gives a the
    // value "b=c".
    if (eq == std::string::npos) continue;
    // Names are kept as received, only values are unescaped. A broken escape yields an empty
    // value, and of repeated names the last one wins.
    out.mapParams[sPiece.substr(0, eq)] = queryUnescape(std::string_view(sPiece).substr(eq + 1)).value_or("");
  }
  return out;
}

std::string makeBrowserPage(bool bFailed, std::int64_t nBrowserTabTimeoutInMs) {
  std::string s = "<!DOCTYPE HTML>\r\n<html>\r\n<head>\r\n<title>Quelmark Browser Authentication</title>\r\n"
                  "</head>\r\n<body style=\"background-color: DimGray;\"";
  // A negative timeout leaves the tab open, and 0 closes it as soon as the page has loaded. The
  // page holds no text from the request, only this number and fixed words.
  if (nBrowserTabTimeoutInMs >= 0) s += qm::Sprintf(" onload=\"setTimeout(window.close,%v);\"", nBrowserTabTimeoutInMs);
  s += ">\r\n<p style=\"border-radius: 10pt; padding: 22pt; background: DarkOrange; color: white; "
       "text-align: center; font-family: sans-serif; font-weight: bolder; font-size: 24pt;\">"
       "QUELMARK BROWSER AUTHENTICATION ";
  s += bFailed ? "FAILED" : "COMPLETED";
  s += "</p>\r\n</body>\r\n</html>\r\n";
  return s;
}

// ---------------------------------------------------------------- values

std::string makeCodeChallenge(std::string_view sVerifier) {
  // Hashes the verifier's characters, not the random bytes they encode, because the provider
  // repeats the same hash on the code_verifier text it receives.
  return encodeBase64URL(hashBytesSHA256(std::span(reinterpret_cast<const std::uint8_t*>(sVerifier.data()),
                                                   sVerifier.size())));
}

qm::Result<PKCEValues> makePKCEValues() {
  auto v = randomBase64URL(32);
  if (!v.ok()) return v.error();
  // The challenge goes out first in the browser's URL; the verifier stays in this process until
  // the token request.
  return PKCEValues{*v, makeCodeChallenge(*v)};
}

qm::Result<std::string> makeState() { return randomBase64URL(16); }

std::string makeAuthorizationURL(std::string_view sAuthorizationEndpoint, std::string_view sClientID,
                                 std::string_view sRedirectURI, std::string_view sChallenge, std::string_view sScope,
                                 std::string_view sState, std::string_view sUserName, std::string_view sPrompt) {
  std::string s(sAuthorizationEndpoint);
  s += "?response_type=code";
  s += "&client_id=" + queryEscape(sClientID);
  s += "&redirect_uri=" + queryEscape(sRedirectURI);
  s += "&code_challenge=" + queryEscape(sChallenge);
  s += "&code_challenge_method=S256";
  s += "&scope=" + queryEscape(sScope);
  // Added without escaping, so the caller must pass text that is fit for a URL, as the base64url
  // value from makeState is.
  s += "&state=" + std::string(sState);
  if (!sUserName.empty()) {
    s += "&login_hint=" + queryEscape(sUserName);
    // The prompt setting takes effect only together with a user name; without one it is left out.
    if (!sPrompt.empty()) s += "&prompt=" + queryEscape(sPrompt);
  }
  return s;
}

qm::Error checkBrowserURL(std::string_view sURL) {
  // The URL becomes part of a command line, where a leading "-" could be read as an option of the
  // browser program.
  if (sURL.empty() || sURL.front() == '-') return qm::Error::New("the authorization URL must not begin with \"-\"");
  for (unsigned char c : sURL) {
    // A blank or a quote could break the URL into several arguments or change how the command line
    // is split.
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '`') {
      return qm::Error::New("the authorization URL must not hold white space, quotes or control characters");
    }
  }
  auto u = splitURL(sURL);
  if (!u.ok()) return u.error();
  if (u->m_sScheme == "https" && !u->Hostname().empty()) return {};
  // Plain http is accepted for a provider on this machine, since that traffic does not cross the
  // network.
  if (u->m_sScheme == "http" && isLoopbackHost(u->Hostname())) return {};
  return qm::Error::New("the authorization URL must be https, or http to a loopback address");
}

// ---------------------------------------------------------------- the grant

qm::Error doBrowserAuth(OIDCSession& s, const OIDCFlowArgs& a, CacheContext& ctx) {
  const OIDCParams& p = s.params;
  const SessionTag con = s.con;
  if (p.M_sBrowser.empty()) return makeDriverError(con, {}, Rep1(E_555, "linux"));

  auto resp = getOIDCMetadataResponse(con, p.m_net, p.M_uOIDCMetadataCache, a.sDiscoveryURL);
  if (!resp.ok()) return resp.error();
  s.extra.m_sIdpProxyUsed = resp->M_sProxyUsed;
  s.extra.m_sIdpProtocol = resp->M_sProtocol;
  s.extra.m_sIdpCipher = resp->M_sCipher;
  s.extra.m_sIdpCertStatus = resp->M_sCertStatus;
  std::string sAuthorizationEndpoint, sTokenEndpoint;
  {
    // With exceptions turned off, bad JSON gives a discarded value that is not an object, so it
    // meets the same check as a valid array or number.
    const auto j = nlohmann::json::parse(resp->M_abyBody.begin(), resp->M_abyBody.end(), nullptr, false);
    qm::Error errDecode;
    if (!j.is_object()) {
      errDecode = qm::Error::New("the metadata is not a JSON object");
    } else {
      for (auto [sName, pOut] : {std::pair{"authorization_endpoint", &sAuthorizationEndpoint},
                                 std::pair{"token_endpoint", &sTokenEndpoint}}) {
        auto it = j.find(sName);
        // A missing or null member leaves its text empty without an error here; the later checks
        // on the two URLs receive the empty text.
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) {
          errDecode = qm::Error::New(qm::Sprintf("metadata member %v is not a string", sName));
          break;
        }
        *pOut = it->get<std::string>();
      }
    }
    if (!errDecode.IsNil()) return makeDriverError(con, errDecode, E_496);
    if (sAuthorizationEndpoint.find_first_of(" \"") != std::string::npos) {
      return makeDriverError(con, qm::Error::New("the authorization endpoint holds a blank or a double quote"), E_496);
    }
  }

  auto pkce = makePKCEValues();
  if (!pkce.ok()) return makeDriverError(con, pkce.error(), Rep1(E_565, p.M_sLogMech));
  // Seconds are widened to 64 bits before the multiplication, so a large setting does not
  // overflow: 120 becomes 120000 ms.
  const std::int64_t nTimeoutMs = static_cast<std::int64_t>(p.M_uBrowserTimeout) * 1000;
  const std::int64_t nTabTimeoutMs = static_cast<std::int64_t>(p.M_nBrowserTabTimeout) * 1000;
  timingLine(con, qm::Sprintf("Starting HttpServer with Browser Authentication timeout %v ms and browser tab timeout "
                              "%v ms",
                              nTimeoutMs, nTabTimeoutMs));
  // The state is made first: the listener waits for the redirect that carries it.
  auto state = makeState();
  if (!state.ok()) return makeDriverError(con, state.error(), Rep1(E_565, p.M_sLogMech));
  auto srv = newHttpServer(con, p.m_nRedirectPortFirst, p.m_nRedirectPortLast, std::string(CALLBACK_PATH) + "?",
                           *state, nTimeoutMs, nTabTimeoutMs, p.m_net.m_pCtx);
  if (!srv.ok()) return srv.error();
  // The listener closes on every way out of this logon.
  std::unique_ptr<httpServer> server = std::move(*srv);

  const std::string sPort = server->getLocalPort();
  // Sent in the authorization URL and again in the token request; OAuth requires both to be
  // identical, so it is built once.
  const std::string sRedirectURI = "http://127.0.0.1:" + sPort + std::string(CALLBACK_PATH);
  // The recorded port gets an "E" in front when the first configured port is 0 and the system
  // chose the number, as in "E40123".
  s.extra.m_sOIDCRedirectPort = p.m_nRedirectPortFirst == 0 ? "E" + sPort : sPort;
  const std::string sAuthURL = makeAuthorizationURL(sAuthorizationEndpoint, a.sClientID, sRedirectURI,
                                                    pkce->sChallenge, a.sScope, *state, a.sUserName, p.M_sOIDCPrompt);

  std::string sCommand = p.M_sBrowser;
  // The search goes on behind the inserted URL. Starting over would find the marker again if the
  // URL itself held that word, and the loop might never end.
  for (std::size_t at = sCommand.find("PLACEHOLDER"); at != std::string::npos;
       at = sCommand.find("PLACEHOLDER", at + sAuthURL.size())) {
    // 11 is the length of the marker text that is replaced.
    sCommand.replace(at, 11, sAuthURL);
  }
  // The URL comes from the provider: escaped and capped in log lines and errors.
  const std::string sCommandForLog = outsideText(redactURL(sCommand), 4096);

  qm::Result<std::map<std::string, std::string>> params = std::map<std::string, std::string>{};
  {
    // One browser at a time; the wait for another logon's browser ends with
    // this listener's deadline.
    std::unique_lock<std::timed_mutex> lock(g_mutexActiveBrowser, std::defer_lock);
    const auto tDeadline = qm::Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // Waits in slices of 100 ms, because the mutex cannot be woken by a cancelled context; each
    // round checks that and the deadline.
    while (!lock.try_lock_until(std::min(tDeadline, qm::Clock::now() + std::chrono::milliseconds(100)))) {
      if (qm::Clock::now() >= tDeadline || (p.m_net.m_pCtx && p.m_net.m_pCtx->Done())) break;
    }
    if (lock.owns_lock()) {
      timingLine(con, "Launching browser " + sCommandForLog);
      // Tests the URL before the command is run; the command text around it comes from the user's
      // own settings.
      qm::Error errStart = checkBrowserURL(sAuthURL);
      if (errStart.IsNil()) errStart = execCommandLine(sCommand);
      // Returning here releases the browser lock first and then destroys the server, which stops
      // its thread.
      if (!errStart.IsNil()) return makeDriverError(con, errStart, Rep1(E_564, sCommandForLog));
    } else {
      // No browser was started, so no redirect can come; closing the listener makes the wait below
      // return at once with its error.
      server->Close();
    }
    // Still inside the lock, so the next logon's browser starts only after this redirect has
    // arrived or the wait has failed.
    params = server->waitForRequestParams();
  }
  if (!params.ok()) return params.error();
  const auto itState = params->find("state");
  const auto itCode = params->find("code");
  // A redirect can match the state and still lack a code, or carry an empty one; both end as E_565
  // before any token request.
  if (itState == params->end() || itState->second != *state || itCode == params->end() || itCode->second.empty()) {
    return makeDriverError(con, {}, Rep1(E_565, p.M_sLogMech));
  }

  // Checked before the request is built, because the body holds the code and the verifier, which
  // together can be exchanged for a token.
  if (qm::Error e = requireSecretEndpoint(con, sTokenEndpoint)) return makeDriverError(con, e, E_567);
  const std::string sBody = "grant_type=authorization_code&client_id=" + queryEscape(a.sClientID) +
                            "&code=" + queryEscape(itCode->second) + "&redirect_uri=" + queryEscape(sRedirectURI) +
                            "&code_verifier=" + queryEscape(pkce->sVerifier);
  return requestToken(s, a, sTokenEndpoint, {{"Content-Type", "application/x-www-form-urlencoded"}}, sBody, ctx);
}

}  // namespace quelmarksql
