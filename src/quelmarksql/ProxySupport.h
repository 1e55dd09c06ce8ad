// Opening a socket to a destination: direct or through an HTTP proxy's
// CONNECT tunnel (with Basic proxy authorization), then the TLS handshake for
// TLS destinations. Also the TLS name tables through which the sslcipher,
// sslprotocol and sslnamedgroups connection parameters choose the settings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "quelmarksql/NetUtil.h"

namespace quelmarksql {

class QuelmarkConnection;
struct nameAddress;

// ---------------------------------------------------------------------------
// TLS name tables (constant after load).

struct TLSCipherInfo {
  std::uint16_t uID;
  std::string sName;
  std::vector<std::uint16_t> auVersions;
};
// The 25 suites: 13 recommended, then 12 regarded as insecure.
const std::vector<TLSCipherInfo>& g_aCiphers();
const std::map<std::string, std::uint16_t>& g_mapCipherNameToID();
// 0x0304, 0x0301, 0x0302, 0x0303
const std::vector<std::uint16_t>& g_auTLSVersions();
const std::map<std::string, std::uint16_t>& g_mapTLSVersionNameToID();
// 23, 24, 25, 29, 4588
const std::vector<std::uint16_t>& g_aCurveIDs();
const std::map<std::string, std::uint16_t>& g_mapNamedGroupToCurveID();
// The table's name of a suite, or "0x" and four upper-case hex digits.
std::string cipherSuiteName(std::uint16_t uID);
// The table's name of a group, or "0x" and four upper-case hex digits.
std::string namedGroupName(std::uint16_t uID);

// ---------------------------------------------------------------------------
// Destinations and proxies

// The database destination for one discovered (name, address) pair.
socketAddress makeDatabaseSocketAddress(const QuelmarkConnection& con, const NetParams& params,
                                        const nameAddress& nameAddr, std::uint32_t uPort);

// "." -> "\.", "[" -> "\[", "]" -> "\]", "*" -> ".+", in that order.
std::string convertProxyBypassHostsToRegex(std::string_view sProxyBypassHosts);

// The bypass list in use: proxy_bypass_hosts, or "localhost|127.*|[::1]".
std::string proxyBypassHostsInUse(const NetParams& params);
// True when the destination is reached without a proxy by the bypass list.
bool bypassesProxy(const NetParams& params, const socketAddress& addrDest);

struct ConnectResult {
  std::unique_ptr<Socket> sockToReturn;  // a TlsSocket when addrDest.m_bUseHTTPS
  std::string sProxyUsed;                // the proxy's "host:port" when one was chosen
  qm::Error err;
};

// Opens the socket to `addrDest`. The TCP connect, the proxy exchange and
// the TLS handshake are each bounded by nTimeoutMs and end at once when
// ctxConnect ends. The returned socket has no deadline and no context.
ConnectResult connectSocket(const NetParams& params, const socketAddress& addrDest, std::uint32_t nTimeoutMs,
                            const qm::ContextPtr& ctxConnect);

// Checks a proxy's answer to CONNECT: nil for a status line with code 200,
// else "Unexpected response from proxy %v\n%v" with a dump of the bytes.
qm::Error checkProxyReply(const socketAddress& addrProxy, const HttpHeaderBlock& reply);

// The TLS client settings for a destination, from the connection parameters.
TLSSettings tlsSettingsFor(const NetParams& params, const socketAddress& addrDest);

}  // namespace quelmarksql
