// A session opened with an encrypted password string logs on to the
// simulated server with the clear password, and no log line shows it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/SimServer.h"
#include "quelmarksql/driver/QuelmarkDriver.h"
#include "quelmarksql/idp/IdpTestSupport.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"

namespace quelmarksql {
namespace {

using idptest::contains;
using idptest::encryptedString;
using idptest::hasCode;
using idptest::makeEncryptedPassword;
using nettest::readFile;
using nettest::TempDir;
using simserver::SimServer;

// Opens sessions whose password is an encrypted string naming a key file and a password file, and
// watches the outcome from two sides: the log captured from stdout and the events recorded by the
// simulated server. The files are made first by makeEncryptedPassword, then encryptedString refers
// to them and Server::params puts that string into the connection parameters. The server accepts
// only the clear password, so a successful logon proves the decryption. The temporary directory
// holds both the files and the event record and must outlive the Server.
constexpr const char* kClear = "Zq9-cl3ar.Pw";

// The simulated server knowing only user:<kClear>, recording what it receives.
struct Server {
  explicit Server(const TempDir& d) : events(d / "events.txt") {
    srv = std::make_unique<SimServer>(std::vector<std::string>{"--users", std::string("user:") + kClear, "--events", events});
  }
  // The password is inserted without JSON escaping, so it must not contain quotes or backslashes.
  std::string params(const std::string& password, const std::string& extra) const {
    // SimServer::params writes "pass": replaced here by the encrypted form.
    std::string p = srv->params("DISABLE", extra);
    const std::string from = "\"password\":\"pass\"";
    // If SimServer::params ever wrote the member differently, find would return npos and replace
    // would throw, so the test cannot go on unnoticed with the wrong password.
    p.replace(p.find(from), from.size(), "\"password\":\"" + password + "\"");
    return p;
  }
  std::string events;
  std::unique_ptr<SimServer> srv;
};

// Parse errors and logon errors come back the same way, so callers need not know which step
// refused.
qm::Result<std::shared_ptr<QuelmarkConnection>> openWith(const std::string& json) {
  auto p = ParseConParams(json);
  if (!p.ok()) return p.error();
  return newQuelmarkConnection(std::move(*p));
}

TEST(EncryptedPasswordLogon, LogsOnWithTheClearPasswordAndLogsNoSecret) {
  TempDir d;
  ASSERT_TRUE(makeEncryptedPassword(d.path(), kClear, {"--mode", "CFB", "--padding", "PKCS5Padding"}));
  Server s(d);
  ASSERT_TRUE(s.srv->ok());
  const auto key = readFile(d / "key.properties");
  const auto pass = readFile(d / "pass.properties");

  quelmarksql_test::CaptureStdout capture;
  auto con = openWith(s.params(encryptedString(d.path()), "\"log\":\"15\""));
  qm::Error errClose;
  // Closed while the capture still runs, so the log lines of the logoff are searched too.
  if (con.ok()) errClose = closeQuelmarkConnection(**con);
  const std::string log = capture.Finish();
  ASSERT_TRUE(con.ok()) << con.error().Text();
  EXPECT_TRUE((*con)->m_bLoggedOn || (*con)->m_uSessionNumber != 0);
  EXPECT_TRUE(errClose.IsNil()) << errClose.Text();
  EXPECT_TRUE(contains(readFile(s.events), "recv Connect"));

  // Proves that logging was on and covered the decryption; without it the absence checks below
  // could pass on an empty log.
  EXPECT_TRUE(contains(log, "DecryptPass: sPasswordEncryptionKeyFileName=" + d / "key.properties"));
  EXPECT_FALSE(contains(log, kClear));
  for (const char* k : {"key=", "mackey=", "password=", "hash="}) {
    const std::string& file = std::string(k) == "key=" || std::string(k) == "mackey=" ? key : pass;
    // The leading line feed ties the match to the start of a line; a bare "key=" would also be
    // found inside "mackey=".
    const std::size_t at = file.find(std::string("\n") + k);
    ASSERT_NE(at, std::string::npos) << k;
    // Skips the line feed and the name: for "key=" found at 40 the value starts at 45. Its first
    // 24 characters are enough to notice a value that was logged in part.
    const std::string value = file.substr(at + 1 + std::strlen(k), 24);
    EXPECT_FALSE(contains(log, value)) << k;
  }

  // The clear password itself works as well; a wrong one is refused, so the
  // logon above used what the files hold.
  auto plain = openWith(s.params(kClear, ""));
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  closeQuelmarkConnection(**plain);
  EXPECT_FALSE(openWith(s.params("wrong", "")).ok());
}

TEST(EncryptedPasswordLogon, AFailedDecryptionEndsTheOpenBeforeAnyConnect) {
  TempDir d;
  ASSERT_TRUE(makeEncryptedPassword(d.path(), kClear));
  Server s(d);
  ASSERT_TRUE(s.srv->ok());
  struct Case {
    const char* what;
    std::string params;
    int code;
  };
  const std::string enc = encryptedString(d.path());
  // The string now names a key file that does not exist, so it is well formed but cannot be
  // decrypted.
  const std::string tampered = encryptedString(d.path(), "key.properties", "missing.properties");
  // Code 491 is expected where other text surrounds the encrypted string, 455 where a file it
  // names cannot be read.
  const Case cases[] = {
      {"password with text around it", s.params("x" + enc, ""), 491},
      {"unreadable password file", s.params(tampered, ""), 455},
      // The proxy passwords must be one encrypted string whole, too.
      {"proxy password", s.params("pw", "\"https_proxy\":\"http://127.0.0.1:9\",\"https_proxy_user\":\"u\","
                                        "\"https_proxy_password\":\"ab" + enc + "\""), 491},
      {"logdata", s.params("pw", "\"logdata\":\"secret=" + tampered + "\""), 455},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = openWith(c.params);
    ASSERT_TRUE(hasCode(r.error(), c.code));
  }
  // Checked once for all cases: the server must not have received even the first message of a
  // logon.
  EXPECT_FALSE(contains(readFile(s.events), "recv Config"));
}

}  // namespace
}  // namespace quelmarksql
