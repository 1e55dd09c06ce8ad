// Client-attributes parcel layout, fact text and configuration type.
#include "quelmarksql/session/ClientAttributes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/errors/Locale.h"
#include "quelmarksql/session/QuelmarkConnection.h"

using namespace quelmarksql;

namespace {

// The id and len are read as big-endian 16-bit numbers, four bytes in all, and len counts the
// value bytes after them, not those four.
struct Attr {
  std::uint16_t id;
  std::uint16_t len;
  Bytes value;  // raw bytes after the length
};

// Walks the attribute list; fails the test on a broken layout.
std::vector<Attr> walk(const Bytes& body) {
  std::vector<Attr> out;
  std::size_t i = 0;
  // An attribute needs four bytes of id and length; a tail of one to three bytes ends the loop and
  // then fails the size check after it.
  while (i + 4 <= body.size()) {
    Attr a{getUint16BE(body, i), getUint16BE(body, i + 2), {}};
    i += 4;
    // EXPECT records the failure but carries on, so the break on the next line is what keeps the
    // copy inside the body.
    EXPECT_LE(i + a.len, body.size());
    if (i + a.len > body.size()) break;
    a.value.assign(body.begin() + static_cast<std::ptrdiff_t>(i), body.begin() + static_cast<std::ptrdiff_t>(i + a.len));
    i += a.len;
    out.push_back(a);
    // Stopping at the end marker leaves i just behind it, so bytes that follow the marker show up
    // in the size comparison below.
    if (a.id == CA_END) break;
  }
  EXPECT_EQ(i, body.size());
  return out;
}

// A text value starts with one byte 191 before its characters, so an empty text still has length
// 1. That byte is checked and dropped here.
std::string text(const Attr& a) {
  EXPECT_GE(a.value.size(), 1u);
  EXPECT_EQ(a.value[0], 191);
  return std::string(a.value.begin() + 1, a.value.end());
}

// Leaves out the four ids whose values do not start with byte 191, since text() would report a
// failure for them. Looking up an id that was not sent gives an empty string, so the id list has
// to be compared as well.
std::map<std::uint16_t, std::string> texts(const std::vector<Attr>& v) {
  std::map<std::uint16_t, std::string> m;
  for (const Attr& a : v)
    if (a.id != 32 && a.id != 34 && a.id != CA_CONFIG_TYPE && a.id != CA_END) m[a.id] = text(a);
  return m;
}

// On a parse error the failure is recorded with its text and a default record is returned, so the
// calling test runs on instead of stopping.
ConParams params(const std::string& json) {
  auto p = ParseConParams(json);
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return p.ok() ? std::move(*p) : ConParams{};
}

std::string yn(bool b) { return b ? "Y" : "N"; }

}  // namespace

// The limit counts characters, not bytes, and wantLen includes the leading byte 191. With 1001
// two-byte characters 1000 are kept: 2000 bytes plus 1 is 2001. With 999 letters, one four-byte
// character and "z", the "z" is character 1001 and is dropped: 999 + 4 + 1 is 1004.
TEST(ClientAttributes, TextAttributeCutsAtThousandCharacters) {
  struct Case {
    std::string value;
    std::uint16_t wantLen;
  } cases[] = {
      {"", 1},
      {std::string(1200, 'x'), 1001},
      {std::string(1000, 'x'), 1001},
      {[] { std::string s; for (int i = 0; i < 1000; ++i) s += "\xC3\xA9"; return s; }(), 2001},
      {[] { std::string s; for (int i = 0; i < 1001; ++i) s += "\xC3\xA9"; return s; }(), 2001},
      {[] { std::string s(999, 'a'); return s + "\xF0\x9F\x98\x80" + "z"; }(), 1004},  // 4-byte character kept whole
  };
  for (const Case& c : cases) {
    Bytes b;
    serializeStringAttribute(b, 9, c.value);
    // Four bytes of id and length come before the value. ASSERT ends the test on a wrong size,
    // because the lines below index into b.
    ASSERT_EQ(b.size(), 4u + c.wantLen) << c.value.size();
    EXPECT_EQ(getUint16BE(b, 0), 9);
    EXPECT_EQ(getUint16BE(b, 2), c.wantLen);
    EXPECT_EQ(b[4], 191);
    // One is taken off wantLen for the byte 191; what remains must be an unchanged prefix of the
    // input.
    EXPECT_EQ(std::string(b.begin() + 5, b.end()), c.value.substr(0, c.wantLen - 1u));
  }
}

TEST(ClientAttributes, BodyOrderAndDefaultsWithoutSocket) {
  QuelmarkConnection con(params(R"({"host":"dbhost","user":"u","password":"p","sslmode":"DISABLE"})"));
  con.m_sConnectedHostName = "dbhost";  // same as the host: not sent
  Bytes body = composeClientAttributesBody(con);
  std::vector<Attr> attrs = walk(body);
  std::vector<std::uint16_t> ids;
  for (const Attr& a : attrs) ids.push_back(a.id);
  // The order is part of what is checked and is not numeric: 22 comes before 16.
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{7, 8, 9, 10, 11, 22, 16, 25, 28, 29, 30, 31, 32, 33, 34, 58, 32767}));
  auto m = texts(attrs);
  EXPECT_EQ(m[7], "dbhost");
  EXPECT_EQ(m[8], std::to_string(::getpid()));
  EXPECT_EQ(m[9], getOSUserName());
  // rfind with position 0 tests for a prefix, so text may follow the program name; the next test
  // shows client_stack there.
  EXPECT_EQ(m[10].rfind(getOSProgramName(&con), 0), 0u) << m[10];
  EXPECT_EQ(m[11], G_sHwPlatform);
  EXPECT_EQ(m[22], G_sHwRuntime());
  EXPECT_EQ(m[16].rfind(getCryptoLibDesc(), 0), 0u) << m[16];
  // With no cipher recorded the text is "C=N;"; once the next test fills both cipher fields it
  // becomes "C=Y;I=...;" with the name.
  EXPECT_EQ(m[25], "C=N;");
  EXPECT_EQ(m[28], "G");
  EXPECT_EQ(m[31], "");
  for (const Attr& a : attrs) {
    if (a.id == 32 || a.id == 34) EXPECT_EQ(a.value, (Bytes{0, 0}));
    if (a.id == CA_CONFIG_TYPE) EXPECT_EQ(a.value, (Bytes{'U'}));
    if (a.id == CA_END) EXPECT_EQ(a.len, 0);
  }
  // The parcel composes the body again, so this comparison also needs two calls on one connection
  // to give the same bytes. The header's own size says where the body starts.
  Bytes parcel = composeClientAttributesParcel(con);
  auto h = readParcelHeader(parcel);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->uCookedFlavor, PCLCLIENTATTRIBUTES);
  EXPECT_EQ(Bytes(parcel.begin() + h->uHeaderSize, parcel.end()), body);
}

TEST(ClientAttributes, OptionalAttributesWhenSet) {
  QuelmarkConnection con(params(
      R"({"host":"dbhost","sslmode":"DISABLE","client_kind":"K","client_osname":"os","client_vmname":"vm",)"
      R"("client_stack":"stk","client_datasource":"ds"})"));
  con.m_sProxyUsed = "proxy:3128";
  // Unlike in the test above, this name differs from the host, so attribute 45 is sent.
  con.m_sConnectedHostName = "other.example";
  con.m_extra.m_sIdpProxyUsed = "idp-proxy";
  con.m_extra.m_sIdpCipher = "TLS_AES_128_GCM_SHA256";
  con.m_extra.m_sOIDCMetadataURL = "https://idp/.well-known";
  con.m_extra.m_sOIDCClientID = "cid";
  con.m_extra.m_sLogonOIDCScope = "openid";
  con.m_extra.m_sOIDCLoginHint = "hint";
  con.m_extra.m_sOIDCTokenKind = "id_token";
  con.m_extra.m_sOAuthScopes = "s1 s2";
  con.m_params.M_sSSLCipher = "TLS_AES_128_GCM_SHA256";
  std::vector<Attr> attrs = walk(composeClientAttributesBody(con));
  std::vector<std::uint16_t> ids;
  for (const Attr& a : attrs) ids.push_back(a.id);
  // Against the default list this adds 17 and 19 after 16, six ids between 29 and 30 for the OIDC
  // and OAuth fields, and 45 and 51 after 34.
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{7, 8, 9, 10, 11, 22, 16, 17, 19, 25, 28, 29, 14, 21, 13, 27, 20, 26, 30,
                                             31, 32, 33, 34, 45, 51, 58, 32767}));
  auto m = texts(attrs);
  EXPECT_EQ(m[10].rfind(getOSProgramName(&con) + " stk", 0), 0u) << m[10];
  EXPECT_EQ(m[11], "os");
  EXPECT_EQ(m[22], "vm");
  EXPECT_EQ(m[17], "proxy:3128");
  EXPECT_EQ(m[19], "idp-proxy");
  EXPECT_EQ(m[25], "C=Y;I=TLS_AES_128_GCM_SHA256;");
  EXPECT_EQ(m[28], "K");
  EXPECT_EQ(m[26], "s1 s2");
  EXPECT_EQ(m[45], "other.example");
  EXPECT_EQ(m[51], "ds");
}

TEST(ClientAttributes, FactTextDefaultsInOrder) {
  QuelmarkConnection con(params(R"({"host":"h","sslmode":"DISABLE"})"));
  con.m_uSessionNumber = 1234;
  con.m_nConnectAttempts = 2;
  con.m_nConnectFailures = 1;
  // The whole string is compared, which fixes the order and the closing semicolon. FIPS and HW
  // depend on the machine and are therefore computed; ES comes from the session number, and SC=2,1
  // from the attempts and failures set above.
  const std::string want = std::string("BA=N;CCS=UTF8;CERT=U;CF=0;CRC=ALLOW;CRL=Y;DP=1025;ENC=N;ES=1234;FIPS=") +
                           yn(isCryptoFIPSMode()) + ";GD=M;HW=" + G_sHwRuntime() +
                           ";GOV=Y;HP=443;HR=2,0;LM=QM2;LOB=N;OA=0;OCSP=Y;OP=N;OSL=1;OSM=DEFAULT;PART=SYX/SQL;"
                           "RED=3,0;SC=2,1;SCS=UTF8;SIP=N;SSL=1;SSLM=DISABLE;SSLP=TLSv1.2;TM=T;TVD=plain;";
  EXPECT_EQ(composeClientFactText(con), want);
}

TEST(ClientAttributes, FactTextOptionalPieces) {
  QuelmarkConnection con(params(
      R"({"host":"h","sslmode":"DISABLE","client_extra":"X=1;","application_esn":"77","control_esn":"5",)"
      R"("database_lsn":"9","logon_sequence_number":"12","logmech":"BROWSER","tmode":"ANSI","oidc_prompt":"login"})"));
  con.m_sCertStatus = "V";
  // In the defaults test LOB and SIP are N although the lob_support and sip_support parameters
  // default to true; these two config values have to be set as well for a Y.
  con.m_config.M_uMultipartParcelAndLOBSupport = 1;
  con.m_config.M_uSIPResponseSupport = 1;
  con.m_extra.m_sIdpCertStatus = "IC";
  con.m_extra.m_sTokenCacheStatus = "hit";
  con.m_extra.m_sIdpProtocol = "TLSv1.3";
  const std::string s = composeClientFactText(con);
  EXPECT_EQ(s.rfind("X=1;AS=77;BA=Y;CCS=UTF8;CERT=V;", 0), 0u) << s;
  // Pieces that include a neighbour's name also check position, for example that DL stands
  // directly before DP.
  for (const char* piece : {";CS=5;DL=9;DP=", ";EL=12;ENC=", ";IDPC=IC;", ";LM=BROWSER;LOB=Y;", ";OC=hit;OCSP=",
                            ";OP=Y;", ";SIP=Y;", ";TM=A;"})
    EXPECT_NE(s.find(piece), std::string::npos) << piece << " in " << s;
  // 22 is the length of the expected ending: 10 characters for "TVD=plain;" and 12 for
  // "TVI=TLSv1.3;".
  EXPECT_EQ(s.substr(s.size() - 22), "TVD=plain;TVI=TLSv1.3;");
}

// In these rows DISABLE and ALLOW give the same letters, U or E with encryption. PREFER gives H or
// F, while the two verifying modes have letters of their own, C and V.
TEST(ClientAttributes, ConfigurationTypeBySSLModeAndEncryption) {
  struct Case {
    const char* sslmode;
    bool enc;
    char want;
  } cases[] = {
      {"DISABLE", false, 'U'}, {"DISABLE", true, 'E'}, {"ALLOW", false, 'U'},      {"ALLOW", true, 'E'},
      {"PREFER", false, 'H'},  {"PREFER", true, 'F'},  {"REQUIRE", false, 'H'},    {"VERIFY-CA", false, 'C'},
      {"VERIFY-FULL", true, 'V'},
  };
  for (const Case& c : cases) {
    // The flag is written as a quoted "true" or "false", because the parser refuses a bare JSON
    // boolean.
    QuelmarkConnection con(params(std::string(R"({"host":"h","sslmode":")") + c.sslmode +
                                  R"(","encryptdata":")" + (c.enc ? "true" : "false") + "\"}"));
    EXPECT_EQ(clientConfigurationType(con), c.want) << c.sslmode << " " << c.enc;
  }
}
