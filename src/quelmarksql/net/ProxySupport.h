// Opening a socket to a destination: direct or through an HTTP proxy's
// CONNECT tunnel (with Basic proxy authorization), then the TLS handshake for
// TLS destinations with the settings that the sslcipher, sslprotocol and
// sslnamedgroups connection parameters chose from the TLS name tables
// (TLSNames.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "quelmarksql/base/SessionTag.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/HttpMessage.h"
#include "quelmarksql/net/NetParams.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/net/TLSNames.h"
#include "quelmarksql/net/TlsSocket.h"

namespace quelmarksql {

struct nameAddress;

// ---------------------------------------------------------------------------
// Destinations and proxies

// The database destination for one discovered (name, address) pair.
socketAddress makeDatabaseSocketAddress(SessionTag con, const NetParams& params,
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
