// The face's log helpers: what a front door may write of connection
// parameters.
#include "quelmarksql/api/Log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace api = quelmarksql::api;

TEST(ApiLogTest, ParamValuesHideSecretsWhereverTheyStand) {
  struct Case {
    const char* key;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"password", "s3cret", "password len=6"},
      {"PASSWORD", "s3cret", "PASSWORD len=6"},
      {"pwd", "s3cret", "pwd len=6"},
      {"logdata", "tok", "logdata len=3"},
      {"https_proxy_password", "pp", "https_proxy_password len=2"},
      // A password inside a proxy URL, with or without its scheme.
      {"https_proxy", "http://u:PASSWORD@proxy.example:3128", "http://xxxxx@proxy.example:3128"},
      {"http_proxy", "u:PASSWORD@proxy.example:3128", "xxxxx@proxy.example:3128"},
      // Any key that holds a URL with user information or query values.
      {"oidc_metadata", "https://me:pw@idp.example/x?secret=1", "https://xxxxx@idp.example/x?secret=xxxxx"},
      {"https_proxy", "http://proxy.example:3128", "http://proxy.example:3128"},
      {"user", "me@example.com", "me@example.com"},
      {"host", "db.example", "db.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(api::ParamValueForLog(c.key, c.value), c.want) << c.key << " " << c.value;
}

TEST(ApiLogTest, ConnectParamsForLogCarriesNoPassword) {
  const std::string s = api::ConnectParamsForLog(
      R"({"host":"h","password":"PASSWORD","https_proxy":"http://u:PASSWORD@p:8080","logdata":"PASSWORD","log":"3"})");
  EXPECT_EQ(s.find("PASSWORD"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("host":"h")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("log":"3")"), std::string::npos) << s;
  EXPECT_NE(s.find("password len=8"), std::string::npos) << s;
  EXPECT_EQ(api::ConnectParamsForLog("not json PASSWORD"), "<not a JSON object, 17 bytes>");
}

}  // namespace
