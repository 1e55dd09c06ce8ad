/*
 * Checks the two directions of the configuration exchange: the client's request body is compared
 * byte for byte, and server answers built by hand are parsed back into records. The byte helpers
 * build big-endian input, fixedPart supplies the smallest answer the parser accepts, and the tests
 * append items to it or cut it short. The last test hands whole messages to a connection and
 * checks which parcel order is accepted and what the connection keeps afterwards.
 */
#include "quelmarksql/session/ConfigExchange.h"

#include <gtest/gtest.h>

#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/session/QuelmarkConnection.h"

using namespace quelmarksql;

namespace {

Bytes hexBytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(v >> 8);
  b.push_back(v & 0xFF);
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
// Writes id, length, value. The length counts the value alone, unlike the gateway items further
// down, and must fit 16 bits or the cast wraps it.
void item(Bytes& b, std::uint16_t id, const Bytes& v) {
  put16(b, id);
  put16(b, static_cast<std::uint16_t>(v.size()));
  b.insert(b.end(), v.begin(), v.end());
}

// A fixed part with one IFP, two AMPs and one character set.
Bytes fixedPart() {
  // Comes to 60 bytes: 16 up to the IFP entry, 6 for the AMP count and numbers, 36 up to the end
  // of the character set name, and the two closing bytes.
  Bytes b;
  put32(b, 1000);
  put32(b, 7);
  put16(b, 600);
  put16(b, 1);
  put16(b, 3);
  b.push_back(1);
  b.push_back(0);
  put16(b, 2);
  put16(b, 10);
  put16(b, 11);
  b.push_back(191);
  b.push_back(0);
  put16(b, 1);
  b.push_back(191);
  b.push_back(0);
  std::string name = "UTF8";
  // The name field is 30 bytes wide and blank-padded; the parser is expected to strip the blanks
  // and return "UTF8".
  name.resize(30, ' ');
  b.insert(b.end(), name.begin(), name.end());
  b.push_back('N');
  b.push_back(1);
  return b;
}

}  // namespace

TEST(ConfigRequest, BodyByteExactByRedriveLevel) {
  auto b3 = makeClientConfigBody(3, "20.0.63");
  ASSERT_TRUE(b3.ok());
  // The last two bytes, 0 and 0x0C, are the length of the 12-character version text that follows.
  // Only 20 and 0 of "20.0.63" show up in that text, padded to two digits; the 63 does not.
  Bytes want = hexBytes({0, 0, 0, 1, 0, 2, 0, 4, 0x14, 0, 0, 0, 0, 1, 0, 0x0C});
  std::string t = "QMU 20.00.00";
  want.insert(want.end(), t.begin(), t.end());
  for (int x : {0, 4, 0, 0, 0, 8, 0, 1, 1, 0, 3, 0, 0, 0, 5, 0, 0, 0, 9, 0, 1, 1, 0, 0x0B, 0, 1, 1, 0, 0x0E, 0, 0, 0,
                0x0F, 0, 0})
    want.push_back(static_cast<std::uint8_t>(x));
  EXPECT_EQ(*b3, want);
  EXPECT_EQ(b3->size(), 63u);

  // Higher redrive levels lengthen the body: 46 bytes, then 9, 4 and 4 more. Level 4 adds nothing
  // beyond level 3.
  struct {
    std::uint32_t redrive;
    std::size_t size;
  } cases[] = {{0, 46}, {1, 55}, {2, 59}, {3, 63}, {4, 63}};
  for (auto c : cases) {
    auto b = makeClientConfigBody(c.redrive, "20.0.63");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->size(), c.size) << c.redrive;
  }
  // Three-digit numbers are printed in full; one number only is a failure.
  auto big = makeClientConfigBody(0, "120.5");
  ASSERT_TRUE(big.ok());
  // "120.05.00" is one character longer than "20.00.00", hence 46 + 1.
  EXPECT_EQ(big->size(), 47u);
  EXPECT_FALSE(makeClientConfigBody(0, "20").ok());
}

TEST(ConfigResponse, FixedPartAndItems) {
  Bytes b = fixedPart();
  item(b, 1, {'A'});
  item(b, 2, {1, 2, 3, 4, 5});  // passed over whole
  // The version text starts at offset 30 of this item, so an item 13 that ends earlier cannot
  // supply it.
  Bytes v13(62, ' ');
  std::string ver = "17.20.03.01";
  std::copy(ver.begin(), ver.end(), v13.begin() + 30);
  item(b, 13, v13);
  Bytes v7 = {'M', 0, 0, 5};
  put32(v7, 99);
  put32(v7, 1000);   // MaxRowSizeInBytes
  put32(v7, 55555);  // no room for the 8-byte LOB size: MaxRequestSizeInBytes
  item(b, 7, v7);
  Bytes v10(12, 1);
  item(b, 10, v10);
  Bytes v11(33, 0);
  v11[15] = 2;  // ClientAttributesParcelSupport
  item(b, 11, v11);
  item(b, 20, {9, 9});
  b.push_back(0);  // 1 to 3 bytes at the end are ignored
  auto r = parseConfigResponse(nullptr, b);
  ASSERT_TRUE(r.ok()) << (r.error()).Text();
  const Config& c = *r;
  EXPECT_EQ(c.M_uFirstSessionNumber, 1000u);
  EXPECT_EQ(c.M_aVProcs.size(), 1u);
  EXPECT_EQ(c.M_auAMPNumbers, (std::vector<std::uint16_t>{10, 11}));
  ASSERT_EQ(c.M_aCharsets.size(), 1u);
  EXPECT_EQ(c.M_aCharsets[0].M_sCharsetName, "UTF8");
  EXPECT_EQ(c.M_sInDoubtSessionsExist, "N");
  EXPECT_EQ(c.M_sDefaultTransactionSemantics, "A");
  EXPECT_EQ(c.M_sDatabaseVersion, "17.20.03.01");
  // 17 * 10000 + 20 * 100 + 3; the fourth number, 01, is left out.
  EXPECT_EQ(c.M_uDatabaseVersionNumber, 172003u);
  EXPECT_EQ(c.M_uMaxMultiTSRSegmentCount, 5u);
  EXPECT_EQ(c.M_uMaxRowSizeInBytes, 1000u);
  EXPECT_EQ(c.M_uMaxLOBSizeInBytes, 0u);
  EXPECT_EQ(c.M_uMaxRequestSizeInBytes, 55555u);
  EXPECT_EQ(c.M_uQueryBandProxyUserSupport, 1u);
  EXPECT_EQ(c.M_uVSDSupport, 0u);
  EXPECT_EQ(c.M_uClientAttributesParcelSupport, 2u);
}

TEST(ConfigResponse, MalformedInputFailsCleanly) {
  Bytes full = fixedPart();
  // Every proper prefix, the empty one included, has to fail: no field of the fixed part is
  // optional.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(parseConfigResponse(nullptr, ByteView(full).first(n)).ok()) << n;
  }
  Bytes b = fixedPart();
  put16(b, 7);
  put16(b, 40);  // runs past the parcel
  b.push_back(0);
  EXPECT_FALSE(parseConfigResponse(nullptr, b).ok());
  Bytes c = fixedPart();
  item(c, 13, Bytes(10, ' '));  // required bytes missing
  EXPECT_FALSE(parseConfigResponse(nullptr, c).ok());
}

TEST(GatewayConfig, ItemsAndPorts) {
  Bytes body;
  put32(body, 1);
  // The length here includes the item's own 4-byte header, so the empty item 6 is written with
  // length 4, the smallest valid one.
  auto gitem = [&](std::uint16_t id, Bytes v) {
    put16(body, id);
    put16(body, static_cast<std::uint16_t>(v.size() + 4));
    body.insert(body.end(), v.begin(), v.end());
  };
  gitem(2, {20, 0, 1, 2});
  gitem(6, {});
  gitem(12, {3});
  // Two strings, each behind a 16-bit length: 2 for "id", 3 for "url".
  gitem(15, {0, 2, 'i', 'd', 0, 3, 'u', 'r', 'l'});
  gitem(16, {0, 1});
  Bytes parcel = makeParcel(PCLGTWCONFIG, {ByteView(body)});
  auto g = parseGtwConfig(nullptr, parcel);
  ASSERT_TRUE(g.ok()) << (g.error()).Text();
  EXPECT_EQ(g->M_sQMGSSVersion, "20.00.01.02");
  EXPECT_TRUE(g->M_bControlData);
  EXPECT_EQ(g->M_uNegoMech, 3);
  EXPECT_EQ(g->M_sIdentityProviderClientID, "id");
  EXPECT_EQ(g->M_sIdentityProviderURL, "url");
  EXPECT_TRUE(g->M_bSupportsTLS);
  EXPECT_FALSE(g->isLegacyPortAvailable());
  EXPECT_TRUE(g->isHTTPSPortAvailable());

  gtwConfig none;
  EXPECT_TRUE(none.isLegacyPortAvailable());
  EXPECT_FALSE(none.isHTTPSPortAvailable());

  // The leading 32-bit word is 0 here, not 1. The item after it (id 1, length 5, value 1) is then
  // not applied, yet parsing succeeds.
  Bytes zero{0, 0, 0, 0, 0, 1, 0, 5, 1};
  auto z = parseGtwConfig(nullptr, makeParcel(PCLGTWCONFIG, {ByteView(zero)}));
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->M_uSSOSupport, 0);

  Bytes bad;
  put32(bad, 1);
  put16(bad, 1);
  put16(bad, 3);  // below 4
  EXPECT_FALSE(parseGtwConfig(nullptr, makeParcel(PCLGTWCONFIG, {ByteView(bad)})).ok());
}

TEST(ConfigResponse, FirstParcelMustBeConfigResponse) {
  QuelmarkConnection con{ConParams{}};
  Bytes gbody{0, 0, 0, 0};
  Bytes cfg = fixedPart();
  // The same config parcel is accepted in msgC, so its place behind the gateway parcel is what
  // fails here. A message without parcels gives the same error.
  auto msgA = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_CONFIG, 0, 0, 0, 191,
                          std::vector<Bytes>{makeParcel(PCLGTWCONFIG, {ByteView(gbody)}),
                                             makeParcel(PCLCONFIGRESP, {ByteView(cfg)})});
  qm::Error e = processConfigResponse(con, msgA, false);
  EXPECT_NE(e.Text().find("[Error 438]"), std::string::npos) << (e).Text();
  auto msgB = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_CONFIG, 0, 0, 0, 191, std::vector<Bytes>{});
  EXPECT_NE(processConfigResponse(con, msgB, false).Text().find("[Error 438]"), std::string::npos);
  // A Config response alone keeps the earlier gateway record.
  con.m_gtwConfig.M_uNegoMech = 9;
  auto msgC = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_CONFIG, 0, 0, 0, 191,
                          std::vector<Bytes>{makeParcel(PCLCONFIGRESP, {ByteView(cfg)})});
  EXPECT_TRUE(processConfigResponse(con, msgC, false).IsNil());
  EXPECT_EQ(con.m_gtwConfig.M_uNegoMech, 9);
  EXPECT_EQ(con.m_config.M_uFirstSessionNumber, 1000u);
}
