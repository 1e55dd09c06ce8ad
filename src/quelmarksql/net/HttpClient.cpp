/*
 * Sends one HTTP/1.0 request over a connection of its own and reads the reply within the caller's
 * time-outs and context. DoHttpRequest checks the URL and builds the request bytes before it
 * connects, checks the certificate of an https peer, then writes, reads headers and body, and
 * closes the socket. doHttpRequest wraps it for a session, turning failures and unwanted status
 * codes into driver errors. URLs and credential headers are redacted before they are logged.
 * Neither function calls requireSecretEndpoint, so a caller whose request carries a secret has to
 * ask it first.
 */
#include "quelmarksql/net/HttpClient.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "quelmarksql/base/Log.h"
#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/base/TimeUtil.h"
#include "quelmarksql/base/URL.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/CertCheckHook.h"
#include "quelmarksql/net/ProxySupport.h"
#include "quelmarksql/net/TlsSocket.h"

namespace quelmarksql {

using namespace netdetail;

namespace {

// The longest host name taken: a domain name has at most 253 characters.
constexpr std::size_t kMaxHostNameBytes = 255;

// The cast matters: isxdigit is undefined for negative values, which a plain char holding a byte
// of 0x80 or above can have.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Keeps valid escapes and the characters allowed in a path or query;
// percent-encodes the rest (blanks, non-ASCII bytes, quotes ...).
std::string encodeAsNeeded(std::string_view s, bool bQuery) {
  // '%' is not in the set, so one that starts no valid escape becomes "%25". '?' is missing as
  // well, since in a path it would start the query; it passes only when bQuery is set.
  static const std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Only the '%' is appended here; its two hex digits follow in the next rounds as allowed
    // characters. Thus "a b%20%zz" becomes "a%20b%20%25zz", and an escape already present is not
    // encoded twice.
    if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += c;
    } else if (kAllowed.find(c) != kAllowed.npos || (bQuery && c == '?')) {
      out += c;
    } else {
      out += qm::Sprintf("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Header names whose values carry credentials.
bool isCredentialHeader(std::string_view sName) {
  std::string lower(sName);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const kExact[] = {"authorization", "proxy-authorization", "cookie", "set-cookie"};
  for (const char* e : kExact) {
    if (lower == e) return true;
  }
  // Looked for anywhere in the lower-cased name, so "X-Auth-Token" and "WWW-Authenticate" are both
  // caught. A name caught needlessly costs one value in the dump, while a missed one would show a
  // secret there.
  static const char* const kParts[] = {"token", "secret", "password", "api-key", "apikey", "auth"};
  for (const char* p : kParts) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Splits the text with splitURL, then adds the checks a request needs. The scheme is not checked,
// since relative URLs are accepted too; DoHttpRequest and requireSecretEndpoint each test it
// themselves. Failures go through the lambda, which redacts the URL in the error text.
qm::Result<RequestURL> parseRequestURL(std::string_view sIn) {
  const auto fail = [&](std::string_view sWhy) {
    return qm::Error::New(qm::Sprintf("parse \"%v\": %v", outsideURL(sIn), outsideText(sWhy)));
  };
  qm::Result<URL> parsed = splitURL(sIn);
  if (!parsed) return fail(parsed.error().Text());
  const URL& u = *parsed;
  RequestURL r;
  r.sOriginal = std::string(sIn);
  r.sScheme = u.m_sScheme;
  r.bHasUserInfo = u.m_bHasUser;
  r.sUserInfo = u.UserInfo();
  r.sHost = u.m_sHost;
  r.sHostname = u.Hostname();
  r.sPort = u.Port();
  if (!r.sPort.empty() && !parsePort(r.sPort)) return fail(qm::Sprintf("invalid port %q after host", ":" + r.sPort));
  if (r.sHostname.find_first_of(" \"<>\\^`{|}") != std::string::npos) return fail("invalid character in host name");
  // No host name holds a control or formatting character or ill-formed
  // UTF-8, nor is longer than a domain name can be: such a name would only
  // carry those bytes into the lookup's errors and the log.
  if (outsideText(r.sHostname, kMaxHostNameBytes) != r.sHostname) {
    return fail(r.sHostname.size() > kMaxHostNameBytes ? "host name too long" : "invalid character in host name");
  }
  // A non-empty opaque part stands in for the path. Encoding with bQuery false turns a '?' inside
  // it into "%3F", so that it cannot begin a query on the request line.
  r.sPath = encodeAsNeeded(u.m_sOpaque.empty() ? u.m_sRawPath : u.m_sOpaque, false);
  r.bHasQuery = u.HasQuery();
  r.sRawQuery = encodeAsNeeded(u.m_sRawQuery, true);
  r.sFragment = u.m_sFragment;
  return r;
}

// Checks each caller-supplied part for line breaks before joining it, as a CR or LF in a header
// value would end the line early and let the rest be read as another header or the body. A failure
// yields no bytes at all, never a partial request.
qm::Result<std::vector<std::uint8_t>> buildHttpRequest(std::string_view sMethod, const RequestURL& url,
                                                       const HttpHeaders& aasHeaders,
                                                       const std::optional<std::vector<std::uint8_t>>& abyBody) {
  const std::string sPath = url.sPath.empty() ? "/" : url.sPath;
  const std::string sQuery = url.bHasQuery ? "?" + url.sRawQuery : std::string();
  // The view is given its length of 4 because the set ends in a NUL, at which a plain literal
  // would be cut off. A blank is refused too, since it separates the method from the target.
  if (sMethod.empty() || sMethod.find_first_of(std::string_view(" \r\n\0", 4)) != sMethod.npos) {
    return qm::Error::New("Invalid HTTP request method: it is empty or contains a blank, CR, LF or NUL character");
  }
  if (hasLineBreakOrNul(sPath) || hasLineBreakOrNul(sQuery) || hasLineBreakOrNul(url.sHost)) {
    return qm::Error::New("Invalid HTTP request target: it contains a CR, LF or NUL character");
  }
  // The scheme's own port is left out of Host, whether the URL spells it out or not: https with
  // port 443 gives "Host: name", with port 8443 "Host: name:8443".
  const bool bDefault = (url.sScheme == "https" && (url.sPort.empty() || url.sPort == "443")) ||
                        (url.sScheme == "http" && (url.sPort.empty() || url.sPort == "80"));
  // sHostname has no brackets, so an IPv6 literal, known by its colon, gets them back. Otherwise
  // "::1" with port 8080 would read "::1:8080" instead of "[::1]:8080".
  std::string host = url.sHostname.find(':') != std::string::npos ? "[" + url.sHostname + "]" : url.sHostname;
  std::string req = qm::Sprintf("%v %v%v HTTP/1.0\r\n", sMethod, sPath, sQuery);
  req += "Host: " + host;
  if (!bDefault) {
    const auto port = url.sPort.empty() ? std::optional<std::uint32_t>(url.sScheme == "https" ? 443 : 80) : parsePort(url.sPort);
    if (!port) return qm::Error::New(qm::Sprintf("Invalid port %q in URL", url.sPort));
    req += ":" + std::to_string(*port);
  }
  req += "\r\n";
  req += "User-Agent: quelmarksql/" + GetVersionNumber() + "\r\n";
  bool bAccept = false;
  for (const auto& [name, value] : aasHeaders) {
    if (hasLineBreakOrNul(name)) {
      return qm::Error::New(qm::Sprintf("Invalid HTTP header name %q: it contains a CR, LF or NUL character", name));
    }
    if (hasLineBreakOrNul(value)) {
      return qm::Error::New(qm::Sprintf("Invalid value of HTTP header %q: it contains a CR, LF or NUL character", name));
    }
    req += qm::Sprintf("%v: %v\r\n", name, value);
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "accept") bAccept = true;
  }
  if (!bAccept) req += "Accept: */*\r\n";
  // A body that is present but empty still announces "Content-Length: 0"; with no body at all the
  // header is left out.
  if (abyBody) req += qm::Sprintf("Content-Length: %v\r\n", abyBody->size());
  req += "\r\n";
  std::vector<std::uint8_t> out(req.begin(), req.end());
  if (abyBody) out.insert(out.end(), abyBody->begin(), abyBody->end());
  return out;
}

namespace {

// The request's head with credential header values and query values
// replaced, for the dump.
std::vector<std::uint8_t> redactedHead(std::span<const std::uint8_t> req) {
  std::string s(req.begin(), req.end());
  // Cuts the copy after the blank line, so that the body, which may hold a password or a token,
  // stays out of the dump.
  const auto end = s.find("\r\n\r\n");
  if (end != std::string::npos) s.resize(end + 4);
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < s.size()) {
    auto eol = s.find("\r\n", start);
    if (eol == std::string::npos) eol = s.size();
    std::string line = s.substr(start, eol - start);
    if (first) {
      const auto sp1 = line.find(' ');
      const auto sp2 = line.rfind(' ');
      // The target lies between the first and the last blank: in "GET /a?x=1 HTTP/1.0" these are
      // at 3 and 10, so characters 4 to 9 are redacted while method and version stay readable.
      if (sp1 != std::string::npos && sp2 > sp1) {
        line = line.substr(0, sp1 + 1) + redactURL(line.substr(sp1 + 1, sp2 - sp1 - 1)) + line.substr(sp2);
      }
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string::npos && isCredentialHeader(line.substr(0, colon))) {
      std::size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      // The count leaves out the blanks after the colon: "Authorization: Basic abc" becomes
      // "Authorization: <9 bytes>".
      line = qm::Sprintf("%v: <%v bytes>", line.substr(0, colon), line.size() - v);
    }
    out += line;
    if (eol < s.size()) out += "\r\n";
    start = eol + 2;
  }
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace

// A failing step returns the response as filled so far along with the error, so the proxy used,
// the protocol and the certificate status can still be read. Status code and message are set last
// and keep their defaults on an error. An HTTP status such as 404 is not an error here;
// doHttpRequest judges it.
std::pair<HttpResponse, qm::Error> DoHttpRequest(const NetParams& params, std::string_view sMethod,
                                                 std::string_view sURL, const HttpHeaders& aasHeaders,
                                                 const std::optional<std::vector<std::uint8_t>>& abyRequestBody) {
  const std::string sRedacted = outsideURL(sURL);
  if (logOn(params, LOG_TRACE)) logLine("TRACE", qm::Sprintf("> enter DoHttpRequest sMethod=%v sURL=%v", sMethod, sRedacted));
  // Its destructor writes the leave line, which covers every return below. It holds a reference to
  // sRedacted, which must stay declared before it in order to outlive it.
  struct Leave {
    const NetParams& p;
    std::string_view m;
    const std::string& u;
    ~Leave() {
      if (logOn(p, LOG_TRACE)) logLine("TRACE", qm::Sprintf("< leave DoHttpRequest sMethod=%v sURL=%v", m, u));
    }
  } leave{params, sMethod, sRedacted};

  HttpResponse resp;
  auto url = parseRequestURL(sURL);
  if (!url.ok()) return {std::move(resp), url.error()};
  if (url->sScheme != "http" && url->sScheme != "https") {
    return {std::move(resp), formatError(qm::Error(), "Invalid scheme %v specified in URL %v", url->sScheme, sRedacted)};
  }
  std::uint32_t uPort = url->sScheme == "https" ? 443 : 80;
  if (!url->sPort.empty()) {
    const auto port = parsePort(url->sPort);
    if (!port) {
      return {std::move(resp), qm::Error::New(qm::Sprintf("parse \"%v\": invalid port \":%v\" after host", sRedacted, outsideText(url->sPort, 64)))};
    }
    uPort = *port;
  }
  auto request = buildHttpRequest(sMethod, *url, aasHeaders, abyRequestBody);
  if (!request.ok()) return {std::move(resp), request.error()};

  // Every wait of the exchange ends with the caller's context, and no
  // deadline lies beyond the context's own.
  const qm::ContextPtr ctx = params.m_pCtx ? params.m_pCtx : qm::Context::Background();
  if (qm::Error e = ctx->Err()) return {std::move(resp), e};
  const auto clamp = [&ctx](qm::Clock::time_point t) {
    const auto d = ctx->Deadline();
    return d && *d < t ? *d : t;
  };
  // The result is at least 1. Once the context's deadline has passed, the difference can be
  // negative, and cast to unsigned it would become a wait of weeks. With a time-out of 30000 ms
  // and 2000 ms left to the context, the result is about 2000.
  const auto clampMs = [&](std::uint32_t uMs) {
    const auto now = qm::Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        clamp(now + std::chrono::milliseconds(uMs)) - now);
    return static_cast<std::uint32_t>(std::max<std::int64_t>(1, left.count()));
  };

  // A wait cut short by the context's deadline may read as an i/o time-out:
  // the error then says that the context ended.
  const auto ended = [&ctx](const qm::Error& err) {
    const qm::Error ctxErr = ctx->Err();
    // The error passes unchanged when it is nil, when the context is still running, or when its
    // text already contains the context's error, which would otherwise be said twice.
    if (!err || !ctxErr || err.Text().find(ctxErr.Text()) != std::string::npos) return err;
    return formatError(err, "HTTP request ended with its context: %v", ctxErr.Text());
  };

  const socketAddress addrDest = parseSocketAddress(url->sScheme, url->sHostname, uPort);
  ConnectResult conn = connectSocket(params, addrDest, clampMs(params.m_uHTTPTimeoutMs), ctx);
  resp.M_sProxyUsed = conn.sProxyUsed;
  if (conn.err) return {std::move(resp), ended(conn.err)};
  std::unique_ptr<Socket> sock = std::move(conn.sockToReturn);
  sock->SetContext(ctx);
  std::tie(resp.M_sProtocol, resp.M_sCipher) = getTLSProtocol(sock.get());
  if (url->sScheme == "https") {
    const auto* tls = dynamic_cast<const TlsSocket*>(sock.get());
    // The check needs the TLS socket itself. If the socket of an https URL is of another type, the
    // result is an error, so the request is not written to it in plain text.
    CertCheckResult cc = tls ? checkServerCert(params, params.m_nOIDCSSLModeLevel, addrDest, *tls)
                             : CertCheckResult{"", qm::Error::New("HTTPS connection without TLS")};
    resp.M_sCertStatus = cc.sCertStatus;
    if (cc.err) {
      sock->Close();
      return {std::move(resp), ended(cc.err)};
    }
  }
  // Nothing is sent once the context has ended (during the certificate
  // check's revocation downloads, say).
  if (qm::Error e = ctx->Err()) {
    sock->Close();
    return {std::move(resp), formatError(e, "HTTP request ended with its context: %v", e.Text())};
  }
  if (logOn(params, LOG_DUMP)) dumpLogHexDump("Transmit HTTP request " + sRedacted, redactedHead(*request));

  const auto timeout = std::chrono::milliseconds(params.m_uHTTPTimeoutMs);
  auto t0 = qm::Clock::now();
  sock->SetWriteDeadline(clamp(t0 + timeout));
  qm::Error err = sock->Write(*request);
  if (logOn(params, LOG_TIMING)) {
    logLine("TIMING", qm::Sprintf("Transmit HTTP request %v took %v and %v", sRedacted, formatElapsed(t0), err ? "failed" : "succeeded"));
  }
  if (err) {
    sock->Close();
    return {std::move(resp), ended(err)};
  }
  // Every read waits at most the time-out, and the whole response at most
  // the response bound.
  const auto responseDeadline = clamp(qm::Clock::now() + std::chrono::milliseconds(params.m_uHTTPResponseTimeoutMs));
  t0 = qm::Clock::now();
  sock->SetReadDeadline(std::min(responseDeadline, t0 + timeout));
  // Sets a new deadline before each read: the idle time from now, but no later than the end of the
  // whole response. With 10 s idle and 60 s in total, a peer sending one byte every 9 s is still
  // cut off at 60 s. It only borrows the socket, so sock must outlive it.
  struct IdleSocket : Socket {
    Socket& inner;
    std::chrono::milliseconds idle;
    qm::Clock::time_point last;
    IdleSocket(Socket& s, std::chrono::milliseconds i, qm::Clock::time_point l) : inner(s), idle(i), last(l) {}
    qm::Result<std::size_t> Read(std::span<std::uint8_t> aby) override {
      inner.SetReadDeadline(std::min(last, qm::Clock::now() + idle));
      return inner.Read(aby);
    }
    qm::Error Write(std::span<const std::uint8_t> aby) override { return inner.Write(aby); }
    void Close() override { inner.Close(); }
    std::string LocalAddr() const override { return inner.LocalAddr(); }
    std::string RemoteAddr() const override { return inner.RemoteAddr(); }
  } idle(*sock, timeout, responseDeadline);

  // b.r reads through idle and may already hold body bytes that arrived with the headers, so the
  // body must be read from this same reader. idle is declared before b and therefore outlives it.
  HttpHeaderBlock b = readHttpHeaders(idle);
  if (logOn(params, LOG_TIMING)) {
    logLine("TIMING", qm::Sprintf("Read HTTP response headers %v took %v and %v", sRedacted, formatElapsed(t0), b.err ? "failed" : "succeeded"));
  }
  if (b.err) {
    sock->Close();
    return {std::move(resp), ended(b.err)};
  }
  if (logOn(params, LOG_DUMP)) {
    std::vector<std::uint8_t> shown;
    for (std::size_t i = 0; i < b.asSplitHeaders.size(); ++i) {
      const std::string& line = b.asSplitHeaders[i];
      const auto colon = line.find(':');
      // The status line at index 0 is exempt, since a colon in its message does not make it a
      // header. Unlike in redactedHead the count includes the blank after the colon: "Set-Cookie:
      // a=b" shows 4 bytes.
      std::string s = (i > 0 && colon != std::string::npos && isCredentialHeader(line.substr(0, colon)))
                          ? qm::Sprintf("%v: <%v bytes>", line.substr(0, colon), line.size() - colon - 1)
                          : line;
      s += "\r\n";
      shown.insert(shown.end(), s.begin(), s.end());
    }
    shown.push_back('\r');
    shown.push_back('\n');
    dumpLogHexDump("Received HTTP response headers " + sRedacted, shown);
  }
  t0 = qm::Clock::now();
  // A reply to HEAD may announce a Content-Length and send no body; the flag keeps the reader from
  // waiting for bytes that do not come.
  err = readHttpBody(*b.r, b.asSplitHeaders, equalFoldASCII(sMethod, "HEAD"), resp.M_abyBody,
                     params.m_uHTTPMaxBodyBytes);
  if (logOn(params, LOG_TIMING)) {
    logLine("TIMING", qm::Sprintf("Read HTTP response body %v took %v and %v", sRedacted, formatElapsed(t0), err ? "failed" : "succeeded"));
  }
  sock->Close();
  if (err) return {std::move(resp), ended(err)};
  if (!b.asSplitHeaders.empty()) {
    const HttpStatusLine st = parseHttpHeader(b.asSplitHeaders.front());
    resp.M_nCode = st.nRespCode;
    resp.M_sMessage = st.sRespMessage;
  }
  return {std::move(resp), qm::Error()};
}

// Without anRequiredRespCodes any status is accepted; with an empty list none is. The response is
// returned next to the error in either failure, so a caller can still look at the status and body
// of a refused reply.
std::pair<HttpResponse, qm::Error> doHttpRequest(SessionTag con, const NetParams& params,
                                                 std::string_view sMethod, std::string_view sURL,
                                                 const HttpHeaders& aasHeaders,
                                                 const std::optional<std::vector<std::uint8_t>>& abyRequestBody,
                                                 const std::optional<std::vector<int>>& anRequiredRespCodes) {
  const std::string sRedacted = outsideURL(sURL);
  if (logOn(params, LOG_TRACE)) {
    logLine("TRACE", qm::Sprintf("> enter doHttpRequest %v sMethod=%v sURL=%v", con.String(), sMethod, sRedacted));
  }
  auto [resp, err] = DoHttpRequest(params, sMethod, sURL, aasHeaders, abyRequestBody);
  if (err) {
    err = makeDriverError(con, err, Rep1(E_399, sRedacted));
  } else if (anRequiredRespCodes &&
             std::find(anRequiredRespCodes->begin(), anRequiredRespCodes->end(), resp.M_nCode) == anRequiredRespCodes->end()) {
    const std::string sJSON(resp.M_abyBody.begin(), resp.M_abyBody.end());
    err = parseHttpErrorResponse(con, sURL, resp.M_nCode, resp.M_sMessage, sJSON).second;
  }
  if (logOn(params, LOG_TRACE)) {
    logLine("TRACE", qm::Sprintf("< leave doHttpRequest %v sMethod=%v sURL=%v", con.String(), sMethod, sRedacted));
  }
  return {std::move(resp), err};
}

qm::Error requireSecretEndpoint(SessionTag con, std::string_view sURL) {
  const auto url = parseRequestURL(sURL);
  if (url.ok() && url->sScheme == "https") return qm::Error();
  const std::string sRedacted = outsideURL(sURL);
  const qm::Error cause = url.ok() ? qm::Error::New(qm::Sprintf(
                                         "credentials are sent only to an https endpoint, not to %v", sRedacted))
                                   : url.error();
  return makeDriverError(con, cause, Rep1(E_399, sRedacted));
}

// Builds the error from the status code and the best text at hand: the description, else the error
// value, else the status message. A 401 with {"error":"invalid_client"} gives "401
// invalid_client". The error value is returned unescaped, for comparing; escape it before it is
// shown or logged.
std::pair<std::string, qm::Error> parseHttpErrorResponse(SessionTag con, std::string_view sURL,
                                                         int nRespCode, std::string_view sRespMessage,
                                                         std::string_view sJSON) {
  std::string sError, sErrorDesc;
  if (nRespCode == 400 || nRespCode == 401) {
    // With exceptions switched off, text that is not JSON gives a discarded value, for which
    // is_object is false, so both strings stay empty and the status message is used.
    const nlohmann::json j = nlohmann::json::parse(sJSON, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("error"); it != j.end() && it->is_string()) sError = it->get<std::string>();
      if (auto it = j.find("error_description"); it != j.end() && it->is_string()) sErrorDesc = it->get<std::string>();
    }
  }
  // The provider's texts are outside input: escaped and capped before they
  // reach a log line or the error text.
  if (con.Has(LOG_DEBUG)) {
    logLine("DEBUG", "M_sError=" + outsideText(sError));
    logLine("DEBUG", "M_sErrorDesc=" + outsideText(sErrorDesc));
  }
  std::string sErrorCodeAndMsg = std::to_string(nRespCode);
  if (!sErrorDesc.empty()) {
    sErrorCodeAndMsg += " " + outsideText(sErrorDesc);
  } else if (!sError.empty()) {
    sErrorCodeAndMsg += " " + outsideText(sError);
  } else if (!sRespMessage.empty()) {
    sErrorCodeAndMsg += " " + outsideText(sRespMessage);
  }
  return {sError, makeDriverError(con, qm::Error(), Rep2(E_558, sErrorCodeAndMsg, outsideURL(sURL)))};
}

}  // namespace quelmarksql
