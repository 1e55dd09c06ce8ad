// Sessions that log on with the LDAP and JWT mechanisms against the
// simulated server (its LDAP directory and its RS256 verification of JWTs
// with a key made at test time), and the logs of such logons: no password
// or token in any line, in clear, hex or Base64.
#include "support/BuildPaths.h"
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/NoSecret.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/session/LogonTestSupport.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/HelpSessionUtil.h"
#include "quelmarksql/net/CertCheckHook.h"
#include "quelmarksql/net/Socket.h"
#include "quelmarksql/net/TlsSocket.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionCommands.h"
#include "quelmarksql/session/SessionLifecycle.h"

using namespace quelmarksql;
using quelmarksql_test::ExpectNoSecret;
using quelmarksql_test::LogOnAndAsk;
using quelmarksql_test::LogonParams;
using quelmarksql_test::OpenError;
using quelmarksql_test::OpenSession;
using simserver::SimServer;

namespace {

const std::string kDirUser = "dir.user";
const std::string kDirPassword = "Lq7!pass@word/x";
// The same principal written as logon data ("@" and "/" escaped).
const std::string kDirLogdata = "dir.user@@Lq7!pass\\\\@word\\\\/x";  // JSON text: one backslash each

std::vector<std::string> MechServerArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--set", "Mechanisms=QM2,LDAP,JWT", "--ldap-users", kDirUser + ":" + kDirPassword};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Tokens for `subject` from the simulated server's helper, which writes the
// public half of a fresh key to `dir`.
std::map<std::string, std::string> MakeTokens(const std::string& dir, const std::string& subject) {
  const std::string cmd =
      "/usr/bin/python3 " + std::string(QM_SOURCE_DIR) + "/tests/server/make_jwt.py " + dir + " " + subject;
  std::map<std::string, std::string> out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char line[8192];
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const auto sp = s.find(' ');
    if (sp != std::string::npos) out[s.substr(0, sp)] = s.substr(sp + 1);
  }
  ::pclose(f);
  return out;
}

struct JwtKeys {
  JwtKeys() {
    char t[] = "/tmp/qmjwt.XXXXXX";
    if (::mkdtemp(t)) dir = t;
    tokens = MakeTokens(dir, "jwt.user");
  }
  ~JwtKeys() {
    ::unlink((dir + "/jwt_public.pem").c_str());
    ::rmdir(dir.c_str());
  }
  std::string pem() const { return dir + "/jwt_public.pem"; }
  std::string dir;
  std::map<std::string, std::string> tokens;
};

std::string Jwt(const std::string& logdata, const std::string& extra = "") {
  return "\"logmech\":\"JWT\",\"logdata\":\"" + logdata + "\"" + (extra.empty() ? "" : "," + extra);
}

}  // namespace

TEST(SessionLogonMechanisms, LdapLogsOnAndProtectsInBothFormats) {
  for (const char* caps : {"0x1D", "0x0D"}) {
    SCOPED_TRACE(caps);
    SimServer srv(MechServerArgs({"--ldap-capabilities", caps}));
    ASSERT_TRUE(srv.ok());
    const std::string protect = "\"encryptdata\":\"true\",\"logmech\":\"LDAP\"";
    LogOnAndAsk(LogonParams(srv, "DISABLE", protect + ",\"user\":\"" + kDirUser + "\",\"password\":\"" + kDirPassword + "\""),
                kDirUser);
    LogOnAndAsk(LogonParams(srv, "DISABLE", protect + ",\"logdata\":\"" + kDirLogdata + "\""), kDirUser);
  }
  // Over TLS the exchange is the same and nothing is wrapped.
  SimServer srv(MechServerArgs());
  ASSERT_TRUE(srv.ok());
  LogOnAndAsk(LogonParams(srv, "REQUIRE", "\"logmech\":\"LDAP\",\"user\":\"" + kDirUser + "\",\"password\":\"" + kDirPassword +
                                         "\""),
              kDirUser);
}

TEST(SessionLogonMechanisms, LdapRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string params;
    const char* want;
  };
  const std::string userPass = "\"logmech\":\"LDAP\",\"user\":\"" + kDirUser + "\",\"password\":\"" + kDirPassword + "\"";
  const Case cases[] = {
      {"wrong password", {}, "\"logmech\":\"LDAP\",\"user\":\"" + kDirUser + "\",\"password\":\"wrong-pw\"",
       "[Error 8017] [SQLState 28000] The UserId, Password or Account is invalid."},
      {"not in the directory", {}, "\"logmech\":\"LDAP\",\"user\":\"user\",\"password\":\"pass\"",
       "[Error 8017] [SQLState 28000] The UserId, Password or Account is invalid."},
      {"server without the four-token exchange", {"--ldap-capabilities", "0x15"}, userPass,
       "[Error 0xD0000/0xE300022E] An argument was not valid."},
      {"user-property length off by one", {"--fault", "ldap-props-length=1"}, userPass,
       "[Error 0xD0000/0xE300022E] An argument was not valid."},
      {"mechanism not offered", {"--set", "Mechanisms=QM2"}, userPass, "[Error 0x4BF/0x0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = MechServerArgs(c.server);
    SimServer srv(args);
    ASSERT_TRUE(srv.ok());
    const std::string err = OpenError(LogonParams(srv, "DISABLE", c.params));
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_EQ(err.find(kDirPassword), std::string::npos) << err;
    EXPECT_EQ(err.find("wrong-pw"), std::string::npos) << err;
  }
}

TEST(SessionLogonMechanisms, JwtLogsOnAndTheServerChecksTheToken) {
  JwtKeys keys;
  ASSERT_EQ(keys.tokens.size(), 5u);
  {
    SimServer srv(MechServerArgs({"--jwt-public-key", keys.pem()}));
    ASSERT_TRUE(srv.ok());
    LogOnAndAsk(LogonParams(srv, "DISABLE", Jwt("token=" + keys.tokens["valid"], "\"encryptdata\":\"true\"")), "jwt.user");
    // With user and password as well, the token is taken from the logon data part.
    LogOnAndAsk(LogonParams(srv, "DISABLE", Jwt("token=" + keys.tokens["valid"], "\"user\":\"u\",\"password\":\"p\"")),
                "jwt.user");
    struct Case {
      const char* name;
      std::string logdata;
      const char* want;
    };
    const Case cases[] = {
        {"expired", "token=" + keys.tokens["expired"], "The JWT is not accepted: it has expired."},
        {"forged", "token=" + keys.tokens["forged"], "The JWT is not accepted: its signature does not verify."},
        {"unsigned", "token=" + keys.tokens["unsigned"], "The JWT is not accepted: algorithm 'none' is not accepted."},
        {"not yet valid", "token=" + keys.tokens["notyet"], "The JWT is not accepted: it is not yet valid."},
        {"no token= prefix", keys.tokens["valid"],
         "[Error 0xD0000/0x11] The logdata value is missing the expected token= prefix for the JWT."},
        {"two tokens", "token=a token=b",
         "[Error 0xD0000/0x1A] The user's principal name contains multiple token properties."},
        {"empty token", "token=", "[Error 0xD0000/0xE300045E] JWT credentials not found."},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string err = OpenError(LogonParams(srv, "DISABLE", Jwt(c.logdata)));
      EXPECT_NE(err.find(c.want), std::string::npos) << err;
    }
  }
  // A server without a verification key accepts no token.
  SimServer bare(MechServerArgs());
  ASSERT_TRUE(bare.ok());
  EXPECT_NE(OpenError(LogonParams(bare, "DISABLE", Jwt("token=" + keys.tokens["valid"]))).find("[Error 8017]"),
            std::string::npos);
}

TEST(SessionLogonMechanisms, JwtOverTlsWithAndWithoutTheBypass) {
  JwtKeys keys;
  const std::string valid = Jwt("token=" + keys.tokens["valid"]);
  struct Case {
    const char* name;
    std::vector<std::string> server;
    const char* want;  // nullptr: logs on
  };
  const Case cases[] = {
      {"bypass granted", {"--set", "CIBypass=1"}, nullptr},
      {"bypass granted, little-endian server header", {"--set", "CIBypass=1", "--fault", "jwt-header-le"}, nullptr},
      {"no bypass: keys agreed inside TLS", {}, nullptr},
      {"bypass not confirmed", {"--set", "CIBypass=1", "--fault", "jwt-no-bypass"},
       "[Error 0xD0000/0xE300047F] JWT context initialization encountered error while doing CI bypass."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = MechServerArgs({"--jwt-public-key", keys.pem()});
    args.insert(args.end(), c.server.begin(), c.server.end());
    SimServer srv(args);
    ASSERT_TRUE(srv.ok());
    if (c.want == nullptr) {
      LogOnAndAsk(LogonParams(srv, "REQUIRE", valid), "jwt.user");
    } else {
      const std::string err = OpenError(LogonParams(srv, "REQUIRE", valid));
      EXPECT_NE(err.find(c.want), std::string::npos) << err;
    }
  }
  // The bypass holds only over TLS: the same server runs the key exchange on its plain port.
  SimServer srv(MechServerArgs({"--jwt-public-key", keys.pem(), "--set", "CIBypass=1", "--jwt-capabilities", "0x05"}));
  ASSERT_TRUE(srv.ok());
  LogOnAndAsk(LogonParams(srv, "DISABLE", Jwt("token=" + keys.tokens["valid"], "\"encryptdata\":\"true\"")), "jwt.user");
}

// A lost line: the session is reassigned and logs on again with its mechanism.
TEST(SessionLogonMechanisms, ReconnectLogsOnAgainWithTheMechanism) {
  JwtKeys keys;
  const std::string ldap =
      "\"logmech\":\"LDAP\",\"user\":\"" + kDirUser + "\",\"password\":\"" + kDirPassword + "\"";
  for (const std::string& mech : {ldap, Jwt("token=" + keys.tokens["valid"])}) {
    SCOPED_TRACE(mech.substr(0, 20));
    SimServer srv(MechServerArgs({"--jwt-public-key", keys.pem(), "--fault", "rnp"}));
    ASSERT_TRUE(srv.ok());
    auto con = OpenSession(LogonParams(srv, "DISABLE", mech + ",\"encryptdata\":\"true\",\"reconnect_count\":\"2\""));
    ASSERT_TRUE(con.ok()) << con.error().Text();
    const std::uint32_t uSession = (*con)->m_uSessionNumber;
    auto* tcp = dynamic_cast<TcpSocket*>((*con)->m_socket.get());
    ASSERT_NE(tcp, nullptr);
    ::shutdown(tcp->Fd(), SHUT_WR);
    executeHelpSession(**con, qm::Context::Background());  // fails or succeeds: the line was lost under it
    EXPECT_EQ((*con)->m_nReconnectAttempts, 1);
    EXPECT_EQ((*con)->m_uSessionNumber, uSession);
    auto row = executeHelpSession(**con, qm::Context::Background());
    ASSERT_TRUE(row.ok()) << row.error().Text();
    EXPECT_EQ(*(*row)[0].Get<std::string>(), mech == ldap ? kDirUser : "jwt.user");
    EXPECT_TRUE(closeQuelmarkConnection(**con).IsNil());
  }
}

TEST(SessionLogonMechanisms, NoPasswordOrTokenInTheLogs) {
  JwtKeys keys;
  const std::string token = keys.tokens["valid"];
  const std::string signature = token.substr(token.rfind('.') + 1);
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string sslmode;
    std::string params;
  };
  const std::string userPass = "\"user\":\"" + kDirUser + "\",\"password\":\"" + kDirPassword + "\"";
  const Case cases[] = {
      {"LDAP with user and password", {}, "DISABLE", "\"logmech\":\"LDAP\"," + userPass},
      {"LDAP with logon data", {"--ldap-capabilities", "0x0D"}, "DISABLE",
       "\"logmech\":\"LDAP\",\"logdata\":\"" + kDirLogdata + "\""},
      {"LDAP refused", {}, "DISABLE",
       "\"logmech\":\"LDAP\",\"user\":\"" + kDirUser + "\",\"password\":\"" + kDirPassword + "-no\""},
      {"JWT", {}, "DISABLE", Jwt("token=" + token, userPass)},
      {"JWT with the bypass", {"--set", "CIBypass=1"}, "REQUIRE", Jwt("token=" + token)},
      {"JWT refused", {}, "DISABLE", Jwt("token=" + keys.tokens["forged"])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = MechServerArgs({"--jwt-public-key", keys.pem()});
    args.insert(args.end(), c.server.begin(), c.server.end());
    SimServer srv(args);
    ASSERT_TRUE(srv.ok());
    std::string out, err;
    {
      quelmarksql_test::CaptureStdout cap;
      auto con = OpenSession(LogonParams(srv, c.sslmode, c.params + ",\"log\":\"15\",\"encryptdata\":\"true\""));
      if (con.ok()) {
        executeHelpSession(**con, qm::Context::Background());
        closeQuelmarkConnection(**con);
      } else {
        err = con.error().Text();
      }
      out = cap.Finish();
    }
    ASSERT_GT(out.size(), 1000u);
    EXPECT_NE(out.find("QUELGSS"), std::string::npos);
    EXPECT_NE(out.find("DUMP"), std::string::npos);
    out += "\n" + err;
    ExpectNoSecret(out, kDirPassword, "the password");
    ExpectNoSecret(out, "Lq7!pass\\@word\\/x", "the escaped password");
    ExpectNoSecret(out, signature, "the token's signature");
    EXPECT_EQ(out.find(token), std::string::npos);
  }
}
