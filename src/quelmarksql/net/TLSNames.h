// The driver's TLS name tables: the cipher suites, TLS versions and named
// groups that the sslcipher, sslprotocol and sslnamedgroups connection
// parameters choose from, and the names the driver reports for them.
// Built once at start-up (qm::EnsureStarted), read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelmarksql {

struct CipherSuite {
  std::uint16_t m_uID;
  std::string m_sName;
  std::vector<std::uint16_t> m_auVersions;  // the TLS versions the suite supports
};

// The 25 known suites: 13 recommended ones, then 12 regarded as insecure
// (accepted all the same).
const std::vector<CipherSuite>& g_aCiphers();
// The distinct versions of g_aCiphers in order of first appearance:
// 0x0304, 0x0301, 0x0302, 0x0303.
const std::vector<std::uint16_t>& g_auTLSVersions();
const std::map<std::string, std::uint16_t, std::less<>>& g_mapCipherNameToID();
// "TLSv1.3" 0x0304, "TLSv1.0" 0x0301, "TLSv1.1" 0x0302, "TLSv1.2" 0x0303.
const std::map<std::string, std::uint16_t, std::less<>>& g_mapTLSVersionNameToID();
// The named groups the driver offers: 23, 24, 25, 29, 4588.
extern const std::span<const std::uint16_t> g_aCurveIDs;
// "CurveP256" 23, "CurveP384" 24, "CurveP521" 25, "X25519" 29, "X25519MLKEM768" 4588.
const std::map<std::string, std::uint16_t, std::less<>>& g_mapNamedGroupToCurveID();

// Lookups. Names are matched exactly (case counts).
std::optional<std::uint16_t> cipherSuiteIDFromName(std::string_view sName);
// The suite's name, or "0x" and four upper-case hexadecimal digits for a
// suite not in g_aCiphers.
std::string cipherSuiteName(std::uint16_t uID);
std::optional<std::uint16_t> curveIDFromName(std::string_view sName);
// The group's name, or "0x" and four upper-case hexadecimal digits.
std::string curveName(std::uint16_t uID);
std::optional<std::uint16_t> tlsVersionFromName(std::string_view sName);
// 0x0301 "TLSv1.0" .. 0x0304 "TLSv1.3", 0x0300 "SSLv3", any other value
// "0x" and four upper-case hexadecimal digits.
std::string TLSVersionName(std::uint16_t uID);

}  // namespace quelmarksql
