// Sessions that log on with Kerberos single sign-on (a ticket from kinit in
// a realm of the test's own, an MIT KDC on loopback) and with QMNEGO
// negotiation, against the simulated server, which accepts Kerberos through
// the system's GSS-API library with the realm's keytab and negotiates
// KRB5, LDAP or QM2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hwquelgss/KerberosRealm.h"
#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/NoSecret.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/session/LogonTestSupport.h"
#include "quelmarksql/driver/QuelmarkDriver.h"
#include "quelmarksql/net/Address.h"
#include "quelmarksql/net/CertCheckHook.h"
#include "quelmarksql/net/NetParams.h"
#include "quelmarksql/net/TlsSocket.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/HelpSessionUtil.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "support/RequirePeers.h"

using namespace quelmarksql;
using hwquelgss::testing::KerberosRealm;
using quelmarksql_test::ExpectNoSecret;
using quelmarksql_test::LogOnAndAsk;
using quelmarksql_test::LogonParams;
using quelmarksql_test::OpenError;
using quelmarksql_test::OpenSession;
using simserver::SimServer;

namespace {

const std::string kDirUser = "dir.user";
const std::string kDirPassword = "Lq7!pass@word/x";

std::vector<std::string> ServerArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--set", "Mechanisms=QM2,LDAP,JWT,KRB5,QMNEGO", "--ldap-users",
                                kDirUser + ":" + kDirPassword};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class SessionLogonKerberos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { realm_ = new KerberosRealm; }
  static void TearDownTestSuite() {
    delete realm_;
    realm_ = nullptr;
  }
  void SetUp() override {
    if (!realm_->skip.empty()) QM_SKIP_OR_FAIL_MISSING_PEER(realm_->skip);
    ASSERT_TRUE(realm_->ok()) << realm_->error;
  }
  static KerberosRealm* realm_;
};
KerberosRealm* SessionLogonKerberos::realm_ = nullptr;

}  // namespace

TEST_F(SessionLogonKerberos, KerberosLogsOnWithTheTicket) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string sslmode, params, user;
  };
  const Case cases[] = {
      {"ticket only, protected messages", {}, "DISABLE", "\"logmech\":\"KRB5\",\"encryptdata\":\"true\"", "kuser"},
      {"logon data naming the database user", {}, "DISABLE",
       "\"logmech\":\"KRB5\",\"logdata\":\"user=dbuser profile=p1\"", "dbuser"},
      {"server without logon data", {"--krb5-capabilities", "0"}, "DISABLE", "\"logmech\":\"KRB5\"", "kuser"},
      {"principal from user and password (the password is not used)", {}, "DISABLE",
       "\"logmech\":\"KRB5\",\"user\":\"kuser\",\"password\":\"unused\"", "kuser"},
      {"TLS: nothing wrapped", {}, "REQUIRE", "\"logmech\":\"KRB5\"", "kuser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimServer srv(ServerArgs(c.server));
    ASSERT_TRUE(srv.ok());
    LogOnAndAsk(LogonParams(srv, c.sslmode, c.params), c.user);
  }
}

TEST_F(SessionLogonKerberos, KerberosRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string params;
    const char* want;
  };
  const Case cases[] = {
      {"authcid in the logon data", {}, "\"logmech\":\"KRB5\",\"logdata\":\"authcid=kuser\"",
       "[Error 0xD0000/0x10] The user's principal name contains an unknown property."},
      {"password in the logon data", {}, "\"logmech\":\"KRB5\",\"logdata\":\"kuser password=x\"",
       "[Error 0xD0000/0x10]"},
      {"user property, server without logon data", {"--krb5-capabilities", "0"},
       "\"logmech\":\"KRB5\",\"logdata\":\"user=dbuser\"",
       "[Error 0xD0000/0xE30002F9] Server does not have logdata capabilities."},
      {"principal without a ticket", {}, "\"logmech\":\"KRB5\",\"logdata\":\"nobody\"",
       "[Error 0xD0000/0xE30002CA] Error while inquiring credential."},
      {"mechanism not offered", {"--set", "Mechanisms=QM2"}, "\"logmech\":\"KRB5\"", "[Error 0x4BF/0x0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimServer srv(ServerArgs(c.server));
    ASSERT_TRUE(srv.ok());
    const std::string err = OpenError(LogonParams(srv, "DISABLE", c.params));
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
  }
  // No ticket at all: the error names the missing credential.
  ASSERT_TRUE(realm_->Kdestroy());
  SimServer srv(ServerArgs());
  ASSERT_TRUE(srv.ok());
  const std::string err = OpenError(LogonParams(srv, "DISABLE", "\"logmech\":\"KRB5\""));
  EXPECT_NE(err.find("Error while inquiring credential."), std::string::npos) << err;
  EXPECT_NE(err.find("[No credential]"), std::string::npos) << err;
  ASSERT_TRUE(realm_->Kinit());
}

TEST_F(SessionLogonKerberos, NegotiationSelectsEachMechanism) {
  const std::string userPass =
      "\"logmech\":\"QMNEGO\",\"user\":\"" + kDirUser + "\",\"password\":\"" + kDirPassword + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string sslmode, params, user;
  };
  const Case cases[] = {
      {"single sign-on: only KRB5 is offered", {}, "DISABLE", "\"logmech\":\"QMNEGO\",\"encryptdata\":\"true\"",
       "kuser"},
      {"KRB5 with logon data", {}, "DISABLE", "\"logmech\":\"QMNEGO\",\"logdata\":\"user=dbuser\"", "dbuser"},
      {"LDAP", {"--qmnego-select", "LDAP,QM2"}, "DISABLE", userPass + ",\"encryptdata\":\"true\"", kDirUser},
      {"QM2", {"--qmnego-select", "QM2", "--users", kDirUser + ":" + kDirPassword}, "DISABLE",
       userPass + ",\"encryptdata\":\"true\"", kDirUser},
      {"the server's first choice not available: QM2 after the client's next offer",
       {"--qmnego-select", "QM2,LDAP", "--fault", "qmnego-incomplete=QM2"}, "DISABLE", userPass, kDirUser},
      {"TLS", {"--qmnego-select", "LDAP"}, "REQUIRE", userPass, kDirUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimServer srv(ServerArgs(c.server));
    ASSERT_TRUE(srv.ok());
    LogOnAndAsk(LogonParams(srv, c.sslmode, c.params), c.user);
  }
}

TEST_F(SessionLogonKerberos, NegotiationRefusals) {
  const std::string userPass =
      "\"logmech\":\"QMNEGO\",\"user\":\"" + kDirUser + "\",\"password\":\"" + kDirPassword + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string params;
    const char* want;
  };
  const Case cases[] = {
      {"the server rejects the negotiation", {"--fault", "qmnego-reject"}, userPass,
       "[Error 0xD0000/0xE3000414] Error while trying to access an unavailable mechanism."},
      {"no mechanism selected (Request MIC)", {"--fault", "qmnego-request-mic"}, userPass,
       "[Error 0xD0000/0xE3000413] Selected mechanism from context token not found."},
      {"a mechanism the client did not offer", {"--fault", "qmnego-unoffered"}, userPass,
       "[Error 0xD0000/0xE3000413]"},
      {"nothing the server takes", {"--qmnego-select", "JWT"}, userPass, "[Error 0xD0000/0xE3000414]"},
      {"QMNEGO not offered by the server", {"--set", "Mechanisms=QM2,LDAP"}, userPass, "[Error 0x4BF/0x0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimServer srv(ServerArgs(c.server));
    ASSERT_TRUE(srv.ok());
    const std::string err = OpenError(LogonParams(srv, "DISABLE", c.params));
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_EQ(err.find(kDirPassword), std::string::npos) << err;
  }
  // Single sign-on without a ticket: KRB5 cannot be offered, nothing else may be.
  ASSERT_TRUE(realm_->Kdestroy());
  SimServer srv(ServerArgs());
  ASSERT_TRUE(srv.ok());
  const std::string err = OpenError(LogonParams(srv, "DISABLE", "\"logmech\":\"QMNEGO\""));
  EXPECT_NE(err.find("[Error 0xD0000/0xE3000406] The QMNEGO security mechanism could not find any mechanisms "
                     "available for negotiation."),
            std::string::npos)
      << err;
  ASSERT_TRUE(realm_->Kinit());
}

// The negotiation log reaches the debug log; no password, in any form, reaches any log line.
TEST_F(SessionLogonKerberos, LogsCarryTheNegotiationAndNoSecret) {
  const std::string userPass = "\"user\":\"" + kDirUser + "\",\"password\":\"" + kDirPassword + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string params;
    bool loggedOn;
  };
  const Case cases[] = {
      {"KRB5 with user, password and logon data", {},
       "\"logmech\":\"KRB5\",\"user\":\"kuser\",\"password\":\"" + kDirPassword +
           "\",\"logdata\":\"user=dbuser\"",
       true},
      {"QMNEGO selecting LDAP", {"--qmnego-select", "LDAP"}, "\"logmech\":\"QMNEGO\"," + userPass, true},
      {"QMNEGO selecting KRB5", {}, "\"logmech\":\"QMNEGO\"", true},
      {"QMNEGO rejected", {"--fault", "qmnego-reject"}, "\"logmech\":\"QMNEGO\"," + userPass, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimServer srv(ServerArgs(c.server));
    ASSERT_TRUE(srv.ok());
    std::string out, err;
    {
      quelmarksql_test::CaptureStdout cap;
      auto con = OpenSession(LogonParams(srv, "DISABLE", c.params + ",\"log\":\"15\",\"encryptdata\":\"true\""));
      if (con.ok()) {
        executeHelpSession(**con, qm::Context::Background());
        closeQuelmarkConnection(**con);
      } else {
        err = con.error().Text();
      }
      out = cap.Finish();
    }
    EXPECT_EQ(err.empty(), c.loggedOn) << err;
    ASSERT_GT(out.size(), 1000u);
    const bool nego = c.params.find("QMNEGO") != std::string::npos;
    if (nego) {
      for (const char* line : {"QMNEGO Negotiation Log", "Package:  QUELGSSJAVA", "version:  20.00.00.00",
                               "Record:1 InitSecContext() 1", "    Text:                 initMechData(): Mechanism is "
                                                              "available for negotiation",
                               "BuildRespToken(): Mechanism Data sent by server"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
      }
      EXPECT_NE(out.find(c.loggedOn ? "Negotiation State set to Completed due to Server selection"
                                    : "Negotiation context establishment failed"),
                std::string::npos);
    }
    out += "\n" + err;
    ExpectNoSecret(out, kDirPassword, "the password");
    ExpectNoSecret(out, "Lq7!pass\\@word\\/x", "the escaped password");
  }
}
