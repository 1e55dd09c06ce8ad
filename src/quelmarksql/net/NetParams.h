// The network settings of a session or a web request (NetParams), read
// from the connection parameters, and the small log helpers of the network
// sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Format.h"

namespace quelmarksql {

struct ProxyURL {
  std::string sHost;  // without brackets
  std::uint32_t uPort = 0;
  std::string String() const;  // "host:port", "[v6]:port"
  void FormatTo(qm::FmtState& st) const { st.out += String(); }
};

// Network settings read from the connection parameters (field names as in
// ConParams), plus the HTTP client's bounds.
struct NetParams {
  std::uint64_t M_uLog = 0;
  std::string M_sHostName;
  bool M_bCop = true;
  bool M_bCopLast = false;
  std::uint32_t M_uHTTPSPort = 443;
  std::uint32_t M_uConnectTimeoutMs = 10000;
  std::string M_sProxyBypassHosts;
  std::string M_sHTTPProxyUser;
  std::string M_sHTTPProxyPassword;
  std::string M_sHTTPSProxyUser;
  std::string M_sHTTPSProxyPassword;
  std::optional<ProxyURL> m_urlHTTPProxy;
  std::optional<ProxyURL> m_urlHTTPSProxy;
  std::vector<std::uint16_t> m_auTLSCiphers;
  std::uint16_t m_uTLSVersion = 0x0303;
  std::vector<std::uint16_t> m_auTLSCurveIDs;
  int m_nSSLModeLevel = 3;
  int m_nOIDCSSLModeLevel = 3;
  // Trust sources and revocation settings of the server-certificate check.
  std::string M_sSSLBase64;
  std::string M_sSSLCAFile;
  std::string M_sSSLCAPath;
  std::string M_sSSLCRC = "ALLOW";
  bool M_bSSLOCSP = true;
  bool M_bSSLCRL = true;

  // Not connection parameters: the HTTP client's bound on every wait after
  // the connect (proxy exchange, handshake, write, each read), its bound on
  // reading a whole response, and its largest body.
  std::uint32_t m_uHTTPTimeoutMs = 15000;
  std::uint32_t m_uHTTPResponseTimeoutMs = 120000;
  std::size_t m_uHTTPMaxBodyBytes = 64 * 1024 * 1024;
  // The context an HTTP exchange or a gateway alias discovery runs under (a
  // logon's, bounded by logon_timeout): every wait ends when it ends, and no
  // deadline of the exchange lies beyond its deadline. None: the bounds
  // above alone.
  qm::ContextPtr m_pCtx;
};

namespace netdetail {
// The log helpers shared by the network sources.
bool logOn(const NetParams& params, std::uint64_t uBit);
void logLine(std::string_view sCategory, std::string_view s);
}  // namespace netdetail

}  // namespace quelmarksql
