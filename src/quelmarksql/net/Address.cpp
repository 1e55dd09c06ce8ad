/*
 * Builds socket destinations and takes "host:port" texts apart. parseSocketAddress decides whether
 * an address is a literal IP or a name and passes it to newSocketAddress, which derives the HTTPS
 * flag and the joined address text. hostFromAddr and portFromAddr both rely on splitHostPort.
 */
#include "quelmarksql/net/Address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quelmarksql {

// A colon alone marks IPv6, so the host must come without port or brackets: "[fd00::5]" would gain
// a second pair.
std::string bracketIfV6(const std::string& sHost) {
  return sHost.find(':') != std::string::npos ? "[" + sHost + "]" : sHost;
}

bool splitHostPort(std::string_view s, std::string& sHost, std::string& sPort) {
  if (s.empty()) return false;
  if (s.front() == '[') {
    const auto close = s.find(']');
    // "[fd00::5]" without a port does not split, while "[fd00::5]:" does and gives an empty port.
    if (close == s.npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    sHost = std::string(s.substr(1, close - 1));
    sPort = std::string(s.substr(close + 2));
    return sPort.find_first_of(":[]") == std::string::npos;
  }
  const auto colon = s.rfind(':');
  if (colon == s.npos) return false;
  sHost = std::string(s.substr(0, colon));
  sPort = std::string(s.substr(colon + 1));
  // Splitting at the last colon leaves "fd00:" as the host of "fd00::5", which is refused here.
  // The outputs are already written by then, so they count only when the result is true.
  if (sHost.find_first_of(":[]") != std::string::npos) return false;
  return sPort.find_first_of("[]") == std::string::npos;
}

std::string socketAddress::String() const {
  std::string s = m_sScheme + ":";
  if (!m_sResolvedHostName.empty()) s += m_sResolvedHostName + "/";
  return s + m_sAddressAndPort;
}

std::string socketAddress::getHostString() const {
  return m_sResolvedHostName.empty() ? m_sAddress : m_sResolvedHostName;
}

socketAddress newSocketAddress(std::string sScheme, std::string sAddress, std::uint32_t uPort, bool bLiteralIP,
                               std::string sOriginalHostName, std::string sResolvedHostName) {
  socketAddress a;
  // The scheme is compared, and further down the address joined, before each is moved from.
  a.m_bUseHTTPS = sScheme == "https";
  a.m_sScheme = std::move(sScheme);
  a.m_sAddressAndPort = qm::Sprintf("%v:%v", bracketIfV6(sAddress), uPort);
  a.m_sAddress = std::move(sAddress);
  a.m_uPort = uPort;
  a.m_bLiteralIP = bLiteralIP;
  a.m_sOriginalHostName = std::move(sOriginalHostName);
  a.m_sResolvedHostName = std::move(sResolvedHostName);
  return a;
}

bool isLiteralIpAddress(std::string_view s) {
  // inet_pton needs a NUL-terminated text, which a string_view does not promise.
  const std::string str(s);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, str.c_str(), buf) == 1 || ::inet_pton(AF_INET6, str.c_str(), buf) == 1;
}

socketAddress parseSocketAddress(std::string sScheme, std::string sAddress, std::uint32_t uPort) {
  if (isLiteralIpAddress(sAddress)) return newSocketAddress(std::move(sScheme), std::move(sAddress), uPort, true, "", "");
  // Copied first, because sAddress is moved from in the same call.
  std::string name = sAddress;
  return newSocketAddress(std::move(sScheme), std::move(sAddress), uPort, false, name, name);
}

std::string hostFromAddr(const std::optional<std::string>& sAddr) {
  if (!sAddr) return "none";
  std::string h, p;
  return splitHostPort(*sAddr, h, p) ? h : std::string();
}

std::string portFromAddr(const std::optional<std::string>& sAddr) {
  if (!sAddr) return "none";
  std::string h, p;
  return splitHostPort(*sAddr, h, p) ? p : std::string();
}

}  // namespace quelmarksql
