/*
 * Pins the tables of cipher suites, TLS versions and curves together with the lookups between
 * their names and numbers. A name must match its table spelling exactly or the lookup yields an
 * empty optional, while an unknown number still yields text, its value in hex.
 */
#include "quelmarksql/net/TLSNames.h"

#include <gtest/gtest.h>

namespace quelmarksql {
namespace {

// Suites are checked by position, so inserting or moving one breaks these indexes even where
// lookups by name still work.
TEST(TLSNames, CipherSuitesInDeclaredOrderWithTheirVersions) {
  const auto& suites = g_aCiphers();
  ASSERT_EQ(suites.size(), 25u);
  EXPECT_EQ(suites[0].m_uID, 0x1301);
  EXPECT_EQ(suites[0].m_sName, "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(suites[0].m_auVersions, (std::vector<std::uint16_t>{0x0304}));
  EXPECT_EQ(suites[12].m_sName, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(suites[13].m_uID, 0x0005);
  EXPECT_EQ(suites[13].m_auVersions, (std::vector<std::uint16_t>{0x0301, 0x0302, 0x0303}));
  EXPECT_EQ(suites[24].m_sName, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256");
  // A name listed twice would collapse into one map entry and leave fewer than 25.
  EXPECT_EQ(g_mapCipherNameToID().size(), 25u);
  // The vector comparison depends on order: 0x0304 comes first, then the older versions ascending.
  EXPECT_EQ(g_auTLSVersions(), (std::vector<std::uint16_t>{0x0304, 0x0301, 0x0302, 0x0303}));
}

TEST(TLSNames, LookupsByNameAreExactAndByNumberFallBackToHex) {
  EXPECT_EQ(cipherSuiteIDFromName("TLS_RSA_WITH_AES_128_CBC_SHA"), 0x002F);
  EXPECT_EQ(cipherSuiteIDFromName("TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"), 0xCCA8);
  EXPECT_EQ(cipherSuiteIDFromName("tls_rsa_with_aes_128_cbc_sha"), std::nullopt);
  EXPECT_EQ(cipherSuiteIDFromName(""), std::nullopt);
  EXPECT_EQ(cipherSuiteName(0xC02F), "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(cipherSuiteName(0x00AB), "0x00AB");

  EXPECT_EQ(g_mapTLSVersionNameToID(), (std::map<std::string, std::uint16_t, std::less<>>{
                                           {"TLSv1.0", 0x0301}, {"TLSv1.1", 0x0302}, {"TLSv1.2", 0x0303},
                                           {"TLSv1.3", 0x0304}}));
  EXPECT_EQ(tlsVersionFromName("TLSv1.2"), 0x0303);
  // The name map has no SSLv3 entry, so the name is refused here although 0x0300 still prints as
  // "SSLv3" below.
  EXPECT_EQ(tlsVersionFromName("SSLv3"), std::nullopt);
  EXPECT_EQ(tlsVersionFromName("tlsv1.2"), std::nullopt);
  EXPECT_EQ(TLSVersionName(0x0300), "SSLv3");
  EXPECT_EQ(TLSVersionName(0x0304), "TLSv1.3");
  EXPECT_EQ(TLSVersionName(0x0305), "0x0305");
  EXPECT_EQ(TLSVersionName(0xFEFD), "0xFEFD");

  EXPECT_EQ(std::vector<std::uint16_t>(g_aCurveIDs.begin(), g_aCurveIDs.end()),
            (std::vector<std::uint16_t>{23, 24, 25, 29, 4588}));
  EXPECT_EQ(g_mapNamedGroupToCurveID().size(), 5u);
  EXPECT_EQ(curveIDFromName("CurveP384"), 24);
  EXPECT_EQ(curveIDFromName("X25519MLKEM768"), 4588);
  EXPECT_EQ(curveIDFromName("x25519"), std::nullopt);
  EXPECT_EQ(curveIDFromName("P-256"), std::nullopt);
  EXPECT_EQ(curveName(29), "X25519");
  // Hex is padded to four uppercase digits: 30 is 0x1E, giving "0x001E".
  EXPECT_EQ(curveName(30), "0x001E");
}

}  // namespace
}  // namespace quelmarksql
