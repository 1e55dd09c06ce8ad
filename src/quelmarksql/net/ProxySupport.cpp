/*
 * Builds database destinations and turns a destination into a connected socket. connectSocket
 * matches the bracketed host against the bypass list rewritten as a pattern, and from that and the
 * scheme picks the address to dial: the destination itself or a proxy. After the dial come, in
 * this order, the CONNECT exchange with a proxy and the TLS handshake with the destination, since
 * the handshake has to travel inside the finished tunnel. One TcpSocket is handed along these
 * stages, and a stage that fails returns with err set and sockToReturn empty. The settings are
 * read from NetParams, and no state is kept between calls.
 */
#include "quelmarksql/net/ProxySupport.h"

#include <openssl/evp.h>

#include <algorithm>

#include "quelmarksql/base/StringUtil.h"
#include "quelmarksql/base/TimeUtil.h"
#include "quelmarksql/net/CopDiscovery.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"

namespace quelmarksql {

using namespace netdetail;

// ===========================================================================
// Destinations and proxies

socketAddress makeDatabaseSocketAddress(SessionTag con, const NetParams& params,
                                        const nameAddress& nameAddr, std::uint32_t uPort) {
  (void)con;
  // Equal texts mean that there is no name apart from the address; both name arguments below then
  // stay empty.
  const bool bLiteral = nameAddr.m_sHostName == nameAddr.m_sAddress;
  // The scheme decides about proxies later: connectSocket looks for one only under "http" and
  // "https", so a database destination on another port is "socket" and is dialed directly whatever
  // proxies are set.
  const std::string sScheme = uPort == params.M_uHTTPSPort ? "https" : "socket";
  return newSocketAddress(sScheme, nameAddr.m_sAddress, uPort, bLiteral, bLiteral ? "" : params.M_sHostName,
                          bLiteral ? "" : nameAddr.m_sHostName);
}

std::string convertProxyBypassHostsToRegex(std::string_view sProxyBypassHosts) {
  // "." has to be escaped before "*" is replaced, or the dot of the new ".+" would be escaped too.
  // "|" is left alone and so separates alternatives: "localhost|127.*|[::1]" becomes
  // "localhost|127\..+|\[::1\]". As "*" turns into ".+", it stands for at least one character.
  const std::pair<const char*, const char*> steps[] = {{".", "\\."}, {"[", "\\["}, {"]", "\\]"}, {"*", ".+"}};
  std::string s(sProxyBypassHosts);
  for (const auto& [from, to] : steps) {
    std::string out;
    for (char c : s) {
      // Only the first character of `from` is compared, so a new step can replace single
      // characters only.
      if (c == *from) {
        out += to;
      } else {
        out += c;
      }
    }
    s = std::move(out);
  }
  return s;
}

// A configured list replaces the default and is not added to it: with "10.*" set, localhost is no
// longer on the list unless it is named there too.
std::string proxyBypassHostsInUse(const NetParams& params) {
  return params.M_sProxyBypassHosts.empty() ? std::string("localhost|127.*|[::1]") : params.M_sProxyBypassHosts;
}

namespace {

// A colon in the host marks an IPv6 address: "::1" becomes "[::1]". The bypass list writes such
// addresses with brackets, and in the CONNECT line they keep the address apart from the ":port"
// after it.
std::string destHostWithBrackets(const socketAddress& addrDest) {
  std::string s = addrDest.getHostString();
  return s.find(':') != std::string::npos ? "[" + s + "]" : s;
}

std::string base64(std::string_view s) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 5 bytes need 4 * (7 / 3) + 1 = 9. The returned length, 8 here, leaves
  // the NUL out, and the resize below drops it.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The most of a proxy's reply shown in an error text.
constexpr std::size_t kMaxReplyDump = 4096;

}  // namespace

// Takes the same steps as connectSocket, which repeats them to log the values in between. A change
// to the matching has to be made in both, or this answer and the route really taken differ.
bool bypassesProxy(const NetParams& params, const socketAddress& addrDest) {
  return matchesPatternIgnoreCase(destHostWithBrackets(addrDest),
                                  convertProxyBypassHostsToRegex(proxyBypassHostsInUse(params)));
}

qm::Error checkProxyReply(const socketAddress& addrProxy, const HttpHeaderBlock& reply) {
  if (!reply.asSplitHeaders.empty()) {
    const HttpStatusLine st = parseHttpHeader(reply.asSplitHeaders.front());
    // Only code 200 opens the tunnel. Other codes, an unreadable status line and a reply without
    // header lines all end in the error below.
    if (st.bValid && st.nRespCode == 200) return qm::Error();
  }
  // A long reply is cut for the error text: of 5000 bytes the first 4096 are dumped, and a last
  // line gives the 5000.
  std::span<const std::uint8_t> shown(reply.abyRawHeaders);
  std::string dump = hexDump(shown.first(std::min(shown.size(), kMaxReplyDump)));
  if (shown.size() > kMaxReplyDump) dump += qm::Sprintf("... (%v bytes in all)\n", shown.size());
  return formatError(qm::Error(), "Unexpected response from proxy %v\n%v", addrProxy, dump);
}

TLSSettings tlsSettingsFor(const NetParams& params, const socketAddress& addrDest) {
  TLSSettings s;
  // The host goes in as getHostString gives it, without the brackets that the bypass match and the
  // CONNECT line add.
  s.sServerName = addrDest.getHostString();
  s.auCiphers = params.m_auTLSCiphers;
  s.uMinVersion = params.m_uTLSVersion;
  s.auCurveIDs = params.m_auTLSCurveIDs;
  return s;
}

ConnectResult connectSocket(const NetParams& params, const socketAddress& addrDest, std::uint32_t nTimeoutMs,
                            const qm::ContextPtr& ctxIn) {
  const qm::ContextPtr ctx = ctxIn ? ctxIn : qm::Context::Background();
  if (logOn(params, LOG_TRACE)) logLine("TRACE", qm::Sprintf("> enter connectSocket addrDest=%v nTimeoutMs=%v", addrDest, nTimeoutMs));
  // Its destructor logs the leave line on whichever return is taken. It holds references to the
  // arguments, which outlive it.
  struct Leave {
    const NetParams& p;
    const socketAddress& a;
    std::uint32_t t;
    ~Leave() {
      if (logOn(p, LOG_TRACE)) logLine("TRACE", qm::Sprintf("< leave connectSocket addrDest=%v nTimeoutMs=%v", a, t));
    }
  } leave{params, addrDest, nTimeoutMs};

  ConnectResult res;
  const std::string sDestHostWithBrackets = destHostWithBrackets(addrDest);
  const std::string sProxyBypassHosts = proxyBypassHostsInUse(params);
  const std::string sProxyBypassPattern = convertProxyBypassHostsToRegex(sProxyBypassHosts);
  const bool bBypassProxy = matchesPatternIgnoreCase(sDestHostWithBrackets, sProxyBypassPattern);
  if (logOn(params, LOG_DEBUG)) {
    logLine("DEBUG", qm::Sprintf("connectSocket: addrDest=%v nTimeoutMs=%v M_sProxyBypassHosts=%v sProxyBypassHosts=%v "
                                 "sProxyBypassPattern=%v sDestHostWithBrackets=%v bBypassProxy=%v m_urlHTTPProxy=%v "
                                 "m_urlHTTPSProxy=%v",
                                 addrDest, nTimeoutMs, params.M_sProxyBypassHosts, sProxyBypassHosts, sProxyBypassPattern,
                                 sDestHostWithBrackets, bBypassProxy, params.m_urlHTTPProxy, params.m_urlHTTPSProxy));
  }

  socketAddress addrConnect = addrDest;
  bool bConnectMethod = false;
  std::optional<std::string> sCredentials;
  if (!bBypassProxy) {
    // These point into params and are null when no proxy applies; user and password are set
    // together with proxy.
    const ProxyURL* proxy = nullptr;
    const std::string* user = nullptr;
    const std::string* password = nullptr;
    if (addrDest.m_sScheme == "http" && params.m_urlHTTPProxy) {
      proxy = &*params.m_urlHTTPProxy;
      user = &params.M_sHTTPProxyUser;
      password = &params.M_sHTTPProxyPassword;
    } else if (addrDest.m_sScheme == "https" && params.m_urlHTTPSProxy) {
      proxy = &*params.m_urlHTTPSProxy;
      user = &params.M_sHTTPSProxyUser;
      password = &params.M_sHTTPSProxyPassword;
    }
    if (proxy) {
      // The address dialed is now the proxy's, while addrDest still names the CONNECT target, the
      // TLS server name and whether TLS is used at all.
      addrConnect = parseSocketAddress("socket", proxy->sHost, proxy->uPort);
      bConnectMethod = true;
      // Set before the dial, so a result that carries an error still tells which proxy was tried.
      res.sProxyUsed = addrConnect.m_sAddressAndPort;
      // Both parts are needed: a user without a password sends no authorization header.
      if (!user->empty() && !password->empty()) sCredentials = *user + ":" + *password;
    }
  }
  if (logOn(params, LOG_DEBUG)) {
    logLine("DEBUG", qm::Sprintf("connectSocket: addrConnect=%v bConnectMethod=%v len(sCredentials)=%v", addrConnect,
                                 bConnectMethod, sCredentials ? sCredentials->size() : 0));
  }

  // TCP connect. The time-out bounds the whole of it: the dial, the
  // proxy's CONNECT and the TLS handshake share one deadline (and every
  // wait ends with the context, whose own deadline may come first).
  auto t0 = qm::Clock::now();
  const qm::Clock::time_point deadline = t0 + std::chrono::milliseconds(nTimeoutMs);
  auto dialed = TcpSocket::Dial(addrConnect.m_sAddressAndPort, std::chrono::milliseconds(nTimeoutMs), ctx);
  if (logOn(params, LOG_TIMING)) {
    const std::string route = bConnectMethod ? qm::Sprintf("proxy %v to %v", addrConnect, addrDest)
                                             : qm::Sprintf("direct to %v", addrConnect);
    logLine("TIMING", qm::Sprintf("Socket connect %v with timeout %v ms took %v and %v", route, nTimeoutMs,
                                  formatElapsed(t0), dialed.ok() ? "succeeded" : "failed"));
  }
  if (!dialed.ok()) {
    res.err = dialed.error();
    return res;
  }
  std::unique_ptr<TcpSocket> tcp = std::move(dialed.value());

  // Tunnel through the proxy.
  if (bConnectMethod) {
    // Checked before the host is put into the request: a line break in it would end the CONNECT
    // line early and turn the rest into header lines.
    if (hasLineBreakOrNul(sDestHostWithBrackets)) {
      tcp->Close();
      res.err = formatError(qm::Error(), "Invalid destination host name for proxy %v: it contains a CR, LF or NUL character",
                            addrConnect);
      return res;
    }
    std::string req = qm::Sprintf("CONNECT %v:%v HTTP/1.0\r\n", sDestHostWithBrackets, addrDest.m_uPort);
    // A second copy for the log, in which the credentials are replaced by their length. Header
    // lines added to req have to be added here too, or the dump no longer shows what was sent.
    std::string shown = req;
    if (sCredentials) {
      const std::string value = "Basic " + base64(*sCredentials);
      req += "Proxy-Authorization: " + value + "\r\n";
      shown += qm::Sprintf("Proxy-Authorization: <%v bytes>\r\n", value.size());
    }
    req += "\r\n";
    shown += "\r\n";
    if (logOn(params, LOG_DUMP)) {
      dumpLogHexDump(qm::Sprintf("Transmit HTTP request to proxy %v", addrConnect),
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size()));
    }
    // The dial took its bounds as arguments, but Write and the header read take them from the
    // socket. Without these two calls a silent proxy could hold the caller past the time-out.
    tcp->SetContext(ctx);
    tcp->SetDeadline(deadline);
    t0 = qm::Clock::now();
    qm::Error err = tcp->Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
    if (logOn(params, LOG_TIMING)) {
      logLine("TIMING", qm::Sprintf("HTTPS CONNECT send took %v and %v", formatElapsed(t0), err ? "failed" : "succeeded"));
    }
    if (err) {
      tcp->Close();
      res.err = err;
      return res;
    }
    t0 = qm::Clock::now();
    HttpHeaderBlock reply = readHttpHeaders(*tcp);
    if (logOn(params, LOG_TIMING)) {
      logLine("TIMING", qm::Sprintf("HTTPS CONNECT receive took %v and %v", formatElapsed(t0), reply.err ? "failed" : "succeeded"));
    }
    if (reply.err) {
      tcp->Close();
      res.err = reply.err;
      return res;
    }
    if (logOn(params, LOG_DUMP)) dumpLogHexDump(qm::Sprintf("Received HTTP response from proxy %v", addrConnect), reply.abyRawHeaders);
    if (qm::Error e = checkProxyReply(addrConnect, reply)) {
      tcp->Close();
      res.err = e;
      return res;
    }
    // The bounds belong to this exchange only. Left in place, they would end later reads and
    // writes on a socket returned without TLS; the handshake below is given its own.
    tcp->SetContext(nullptr);
    tcp->SetDeadline(std::nullopt);
  }

  // Without TLS the connected socket, direct or tunneled, is the result itself.
  if (!addrDest.m_bUseHTTPS) {
    res.sockToReturn = std::move(tcp);
    return res;
  }

  // TLS.
  const TLSSettings settings = tlsSettingsFor(params, addrDest);
  if (logOn(params, LOG_DEBUG)) {
    std::vector<std::string> ciphers, groups;
    for (auto id : settings.auCiphers) ciphers.push_back(cipherSuiteName(id));
    for (auto id : settings.auCurveIDs) groups.push_back(curveName(id));
    logLine("DEBUG", qm::Sprintf("connectSocket: TLS ServerName=%v InsecureSkipVerify=true CipherSuites=%v MinVersion=%v "
                                 "CurvePreferences=%v",
                                 settings.sServerName, ciphers, TLSVersionName(settings.uMinVersion), groups));
  }
  // Ownership of the TCP socket moves into the handshake, so the failure path has nothing left to
  // close. The deadline is the one computed before the dial: if dial and proxy took 3 of 10
  // seconds, 7 remain.
  auto tls = TlsSocket::Handshake(std::move(tcp), settings, ctx, deadline);
  if (!tls.ok()) {
    if (logOn(params, LOG_DEBUG)) logLine("DEBUG", qm::Sprintf("connectSocket: TLS handshake failed: %v", tls.error()));
    res.err = tls.error();
    return res;
  }
  res.sockToReturn = std::move(tls.value());
  return res;
}

}  // namespace quelmarksql
