/*
 * Checks the pieces a logon is made of: the credential text, the session options and connect
 * bodies, the client line, the reading of the assign response and the redrive level. Each test
 * makes a connection from ConParams without opening a socket, sets fields on it and compares the
 * resulting bytes, text or fields. User input comes from the parameters, while what the server
 * supports is set on the connection afterwards, in m_config and m_gtwConfig.
 */
#include "quelmarksql/session/LogonController.h"

#include <gtest/gtest.h>

#include "quelmarksql/session/ClientAttributes.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"

using namespace quelmarksql;

// User and password stand in double quotes and the account in single quotes, with a quote inside
// doubled. An empty password keeps its place when an account follows, as in "u",,'a'. With
// m_bNoTransmitCredentials set, both places stay empty and only the account is sent.
TEST(Logon, CredentialText) {
  struct Case {
    const char* user;
    const char* pass;
    const char* acct;
    bool noTransmit;
    const char* want;
  } cases[] = {
      {"u", "p", "a", false, "\"u\",\"p\",'a'"},
      {"u", "", "a", false, "\"u\",,'a'"},
      {"", "", "a", false, ",,'a'"},
      {"u", "p", "", false, "\"u\",\"p\""},
      {"", "", "", false, ""},
      {"q\"x", "p", "", false, "\"q\"\"x\",\"p\""},
      {"u", "p", "x'y", true, ",,'x''y'"},
  };
  for (const auto& c : cases) {
    ConParams p;
    p.M_sUserName = c.user;
    p.M_sPassword = c.pass;
    p.M_sAccount = c.acct;
    QuelmarkConnection con(p);
    con.m_bNoTransmitCredentials = c.noTransmit;
    EXPECT_EQ(composeCredString(con), c.want) << c.user << "/" << c.acct;
  }
}

TEST(Logon, SessionOptionsAndConnectBodies) {
  ConParams p;
  p.M_sTMode = "ANSI";
  p.M_sPartition = "ABCDEFGHIJKLMNOPQ";  // 17 bytes: cut to 16
  p.M_uLogonSequenceNumber = 0x01020304;
  p.M_uConnectFunction = 2;
  QuelmarkConnection con(p);
  Bytes so = makeSessionOptionsBody(con);
  EXPECT_EQ(so, (Bytes{'A', 'N', 'N', 'D', 'E', 0, 0, 0, 1, 0}));
  // The options follow m_config: this turns byte 5 from 0 into '1', and the next line adds an
  // eleventh byte.
  con.m_config.M_uVSDSupport = 1;
  con.m_config.M_uCheckWorkloadSupport = 1;
  so = makeSessionOptionsBody(con);
  ASSERT_EQ(so.size(), 11u);
  EXPECT_EQ(so[5], '1');
  EXPECT_EQ(so[10], 'N');
  Bytes cb = makeConnectBody(con);
  ASSERT_EQ(cb.size(), 24u);
  EXPECT_EQ(std::string(cb.begin(), cb.begin() + 16), "ABCDEFGHIJKLMNOP");
  // The sequence number follows the 16 partition bytes, high byte first: 0x01020304 puts 1 at
  // offset 16 and 4 at 19.
  EXPECT_EQ(cb[16], 1);
  EXPECT_EQ(cb[19], 4);
  EXPECT_EQ(cb[21], 2);
}

TEST(Logon, ClientLineCutsHost) {
  ConParams p;
  p.M_sHostName = std::string(40, 'h');
  QuelmarkConnection con(p);
  std::string line = composeClientLine(con);
  // The blank right after 30 letters proves the cut, since an uncut name would have another letter
  // there.
  EXPECT_EQ(line.rfind(std::string(30, 'h') + " ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 7), " 01 LSS");
}

TEST(Logon, AssignResponseGivesSessionAndHost) {
  QuelmarkConnection con{ConParams{}};
  Bytes body(94, 0);
  // The host id is the last two bytes of the 94, high byte first. The session number comes from
  // the message header, not from this body.
  body[92] = 0x12;
  body[93] = 0x34;
  Bytes msg = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_ASSIGN, 4242, 0, 0, 191,
                          std::vector<Bytes>{makeParcel(PCLASSIGNRSP, {ByteView(body)})});
  parseAssignResponse(con, msg);
  EXPECT_EQ(con.m_uSessionNumber, 4242u);
  EXPECT_EQ(con.m_uHostID, 0x1234);
  Bytes shortBody(10, 0);
  Bytes msg2 = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_ASSIGN, 7, 0, 0, 191,
                           std::vector<Bytes>{makeParcel(PCLASSIGNRSP, {ByteView(shortBody)})});
  parseAssignResponse(con, msg2);
  EXPECT_EQ(con.m_uSessionNumber, 7u);
  EXPECT_EQ(con.m_uHostID, 0x1234);  // a short body leaves the host id
}

// Each level needs the gateway's flag and the matching database setting. Flags are added and never
// cleared, so every level is tested with the lower ones in place.
TEST(Logon, RedriveLevelNeedsBothSides) {
  QuelmarkConnection con{ConParams{}};
  EXPECT_EQ(databaseCapableOfRedriveLevel(con), 0u);
  con.m_gtwConfig.M_bControlData = true;
  con.m_config.M_uControlDataSupport = 1;
  EXPECT_EQ(databaseCapableOfRedriveLevel(con), 1u);
  con.m_gtwConfig.M_bRecoverableProtocol = true;
  con.m_config.M_uRNPSupport = 1;
  EXPECT_EQ(databaseCapableOfRedriveLevel(con), 2u);
  con.m_gtwConfig.M_bRedrive = true;
  con.m_config.M_uRedriveSupport = 1;
  EXPECT_EQ(databaseCapableOfRedriveLevel(con), 3u);
}
