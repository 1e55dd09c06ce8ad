// The per-session mechanism table, its property records and the trailers.
#include "hwquelgss/Mechanism.h"

#include <gtest/gtest.h>

#include "hwquelgss/GsspQop.h"
#include "hwquelgss/MinorStatusConst.h"
#include "hwquelgss/QmrkTestSupport.h"

namespace hwquelgss {
namespace {

using testing::Spaced;

TEST(MechanismTest, FiveRecordsWithTheirServices) {
  const mechanismInfoMap table = makeMechanismInfoMap();
  ASSERT_EQ(table.size(), 5u);
  struct Case {
    const char* oid;
    const char* name;
    std::uint32_t services;
    std::int64_t rank;
    bool genCred, ciBypass;
    std::uint8_t legacy;
    std::size_t defaultQops;
  };
  // Services are bit masks: 0x3F has bit 0 set, which 0x3E lacks, and 0x3C lacks bits 0 and 1.
  // List sizes come from the tables themselves, so the mechanism must carry its complete default
  // list.
  const Case cases[] = {
      {"1.3.6.1.4.1.58888.1.1", "QM2", 0x3E, 20, false, true, 1, gQm2DefaultQops().size()},
      {"1.3.6.1.4.1.58888.1.3", "LDAP", 0x3E, 70, true, false, 1, gLdapDefaultQops().size()},
      {"1.3.6.1.4.1.58888.1.4", "JWT", 0x3C, 30, true, true, 0, gJwtDefaultQops().size()},
      {"1.2.840.113554.1.2.2", "KRB5", 0x3F, 40, true, false, 0, 0},
      {"1.3.6.1.4.1.58888.1.2", "QMNEGO", 0x3E, 10, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto it = table.find(c.oid);
    ASSERT_NE(it, table.end());
    const mechanismInfo& mi = *it->second;
    EXPECT_EQ(mi.mechName, c.name);
    EXPECT_EQ(mi.desiredServices, c.services);
    EXPECT_EQ(mi.mechProperties.MechanismRank, c.rank);
    EXPECT_EQ(mi.mechProperties.GenerateCredentialFromLogon, c.genCred);
    EXPECT_EQ(mi.mechProperties.CIBypassSupported, c.ciBypass);
    EXPECT_EQ(mi.legacyQopCount, c.legacy);
    EXPECT_EQ(mi.defaultQOPs.size(), c.defaultQops);
    // The separate map from OID to name must agree with the table.
    EXPECT_EQ(gMechOidStringToMechName().at(c.oid), c.name);
  }
  EXPECT_EQ(gQm2DefaultQops().size(), 9u);
  const mechanismProperties& krb5 = table.at(gKrb5MechOid)->mechProperties;
  EXPECT_EQ(krb5.QuelmarkKeyTab, "/etc/quelmark.keytab");
  EXPECT_EQ(krb5.LdapServerPort, 389u);
  EXPECT_EQ(table.at(gJwtMechOid)->mechProperties.JWTSkewTime, 300u);
  EXPECT_TRUE(table.at(gLdapMechOid)->mechProperties.CredentialIsUPN);
}

TEST(MechanismTest, TablesAreIndependentAndQmnegoSharesItsRecords) {
  mechanismInfoMap a = makeMechanismInfoMap();
  const mechanismInfoMap b = makeMechanismInfoMap();
  // The top bit is set in one table only. The other must keep 0x3E, so sessions cannot change each
  // other's services.
  a.at(gQm2MechOid)->desiredServices |= 0x80000000u;
  EXPECT_EQ(b.at(gQm2MechOid)->desiredServices, 0x3Eu);
  const auto& nego = a.at(gQmnegoMechOid)->negotiatedMechs;
  ASSERT_EQ(nego.size(), 3u);
  // These compare pointers, so the negotiated entries must be the table's own records, in this
  // order.
  EXPECT_EQ(nego[0], a.at(gKrb5MechOid));
  EXPECT_EQ(nego[1], a.at(gLdapMechOid));
  EXPECT_EQ(nego[2], a.at(gQm2MechOid));
  // The change made through the table shows up here: 0x3E | 0x80000000 = 0x8000003E.
  EXPECT_EQ(nego[2]->desiredServices, 0x8000003Eu);
}

TEST(MechanismTest, Trailers) {
  const mechanismInfoMap table = makeMechanismInfoMap();
  Bytes t;
  QmgssStatus st = table.at(gKrb5MechOid)->buildTrailer(nullptr, t);
  EXPECT_EQ(st.Major, 0u);
  EXPECT_EQ(st.Minor, QMGSS_S_COMPLETE);
  // After the 11-byte encoded OID come a legacy QOP count of 0, a four-byte big-endian length and
  // a closing 01. The length covers the whole trailer, itself included: 11 + 1 + 4 + 1 = 17 =
  // 0x11.
  EXPECT_EQ(t, Spaced("06 09 2A 86 48 86 F7 12 01 02 02 00 00000011 01"));

  Bytes oid;
  ASSERT_EQ(makeASN1ObjectIdentifier(gQm2MechOid, oid).Major, 0u);
  const Bytes qm2Der = makeASN1Value(0x06, oid);
  ASSERT_EQ(table.at(gQm2MechOid)->buildTrailer(nullptr, t).Major, 0u);
  Bytes expected = qm2Der;
  const Bytes tail = Spaced("46 08 00 02 81 00 04 04 04 00 01 00 00 00");
  expected.insert(expected.end(), tail.begin(), tail.end());
  // The 16 is the 14 tail bytes plus this byte and the closing 01. The three zeros ending the tail
  // are the upper bytes of the length.
  expected.push_back(static_cast<std::uint8_t>(qm2Der.size() + 16));
  expected.push_back(0x01);
  EXPECT_EQ(t, expected);

  ASSERT_EQ(table.at(gLdapMechOid)->buildTrailer(nullptr, t).Major, 0u);
  ASSERT_GE(t.size(), 16u);
  // Counting from the end skips the OID: the last six bytes are count, length and 01, and the ten
  // before them are the legacy entry.
  EXPECT_EQ(Bytes(t.end() - 16, t.end() - 6), Spaced("46 08 00 01 81 00 03 00 00 00"));
  ASSERT_EQ(table.at(gJwtMechOid)->buildTrailer(nullptr, t).Major, 0u);
  EXPECT_EQ(t[t.size() - 6], 0);  // no legacy QOP
  // Reads only the lowest length byte, which is enough while a trailer stays under 256 bytes.
  // Adding 0u makes the comparison unsigned.
  EXPECT_EQ(t.size(), t[t.size() - 2] + 0u);
}

}  // namespace
}  // namespace hwquelgss
