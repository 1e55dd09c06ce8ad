// The face's session part without a server: parameter checks and an absent
// session.
#include "quelmarksql/api/Session.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Startup.h"
#include "quelmarksql/api/Errors.h"

namespace {

namespace api = quelmarksql::api;

TEST(ApiSessionTest, ParseConnectParamsGivesLogBitsAndImmediate) {
  qm::EnsureStarted();
  auto r = api::ParseConnectParams(R"({"host":"h","log":"3","immediate":"false"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r.value().M_uLog, 3u);
  EXPECT_FALSE(r.value().M_bImmediate);
  auto bad = api::ParseConnectParams(R"({"host":"h","nonsense":"1"})");
  EXPECT_FALSE(bad.ok());
}

TEST(ApiSessionTest, InvalidUtf8IsRefusedByTheDriversCheck) {
  qm::EnsureStarted();
  const std::string text = "{\"host\":\"h\xff\"}";
  const qm::Error err = api::CheckConnectParamsText(text);
  ASSERT_FALSE(err.IsNil());
  EXPECT_EQ(err.Text().rfind("Unable to parse JSON connection parameters", 0), 0u) << err.Text();
  auto r = api::ParseConnectParams(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().substr(0, r.error().Text().find('\n')), err.Text().substr(0, err.Text().find('\n')));
  EXPECT_TRUE(api::CheckConnectParamsText(R"({"host":"h\u00e9"})").IsNil());
}

TEST(ApiSessionTest, NoSessionUnderAnUnknownHandle) {
  qm::EnsureStarted();
  const api::Session s = api::SessionFromHandle(0, 0xFFFFFFFFFFFFull);
  EXPECT_FALSE(s);
  EXPECT_EQ(s.SessionNumber(), 0u);
  EXPECT_TRUE(s.AutoCommit());
  // Without a session a catalogue error names session 0.
  const qm::Error err = api::NewDriverError(s, {}, api::Rep1(api::E_299, 42));
  EXPECT_EQ(api::GetErrorCode(err), 299);
  EXPECT_EQ(api::GetSQLState(err), "08S01");
  EXPECT_NE(err.Text().find("[Session 0]"), std::string::npos);
  EXPECT_NE(err.Text().find("42 is not a valid connection pool handle"), std::string::npos);
}

TEST(ApiSessionTest, APriorDriverErrorStaysInFront) {
  qm::EnsureStarted();
  const qm::Error first = api::NewDriverError({}, api::Rep1(api::E_297, 7));
  const qm::Error both = api::NewDriverError(first, api::Rep1(api::E_299, 8));
  EXPECT_EQ(api::GetErrorCode(both), 297);
  EXPECT_NE(both.Text().find("Followed by "), std::string::npos);
  const qm::Error caused = api::NewDriverError(qm::Error::New("socket gone"), api::Rep1(api::E_298, 9));
  EXPECT_EQ(api::GetErrorCode(caused), 298);
  EXPECT_NE(caused.Text().find("Caused by socket gone"), std::string::npos);
}

}  // namespace
