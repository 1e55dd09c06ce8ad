// Destinations of the driver's sockets (socketAddress) and the texts of
// network addresses: literal IP addresses, "host:port" splits and joins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Format.h"

namespace quelmarksql {

struct socketAddress {
  std::string m_sScheme;  // "socket", "https" or "http"
  bool m_bUseHTTPS = false;
  std::string m_sAddress;
  std::uint32_t m_uPort = 0;
  std::string m_sAddressAndPort;  // "10.0.0.5:1025", "[fd00::5]:443"
  bool m_bLiteralIP = false;
  std::string m_sOriginalHostName;
  std::string m_sResolvedHostName;

  // "scheme:[resolved/]address:port"
  std::string String() const;
  // The resolved host name when known, else the address: the CONNECT target
  // and the TLS server name.
  std::string getHostString() const;
  void FormatTo(qm::FmtState& st) const { st.out += String(); }
};

socketAddress newSocketAddress(std::string sScheme, std::string sAddress, std::uint32_t uPort, bool bLiteralIP,
                               std::string sOriginalHostName, std::string sResolvedHostName);
socketAddress parseSocketAddress(std::string sScheme, std::string sAddress, std::uint32_t uPort);
// A textual IPv4 address, or an IPv6 address without brackets and zone.
bool isLiteralIpAddress(std::string_view s);

// An IPv6 address in brackets ("[fd00::5]"); any other host unchanged.
std::string bracketIfV6(const std::string& sHost);
// Splits "host:port" / "[v6]:port": a bracketed host keeps no brackets; a
// host with a colon outside brackets, or brackets in the port, does not split.
bool splitHostPort(std::string_view s, std::string& sHost, std::string& sPort);
// Split "10.0.0.5:1025" / "[fd00::5]:443": absent gives "none", a text that
// does not split gives "".
std::string hostFromAddr(const std::optional<std::string>& sAddr);
std::string portFromAddr(const std::optional<std::string>& sAddr);

}  // namespace quelmarksql
