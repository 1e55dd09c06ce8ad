// Connection strings and data sources: the parser's vectors, the key
// renames, data-source entries read through the installer library, the
// conversion into the connection-parameter JSON with the keys the ODBC
// client adds, and secrets kept out of every log line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "hubwire/odbc/dsn/OdbcConnParams.h"
#include "hubwire/odbc/OdbcTestSupport.h"
#include "quelmarksql/CaptureStdout.h"

namespace {

using namespace odbctest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(OdbcConnectionString, ParsingVectors) {
  struct Case {
    const char* text;
    ParamMap want;
  };
  const Case cases[] = {
      {"DSN=Sales; UID = usr1 ;Database={a;b}}c};Account=x",
       {{"dsn", "Sales"}, {"uid", "usr1"}, {"database", "a;b}c"}, {"account", "x"}}},
      {"database={abc", {{"database", "abc"}}},
      {"database={abc;", {{"database", "abc"}}},
      {"database={a}}b", {{"database", "a}b"}}},
      {"a=1;;b=2", {{"a", "1"}, {";b", "2"}}},
      {"x={v} junk;y=2", {{"x", "v"}, {"junk;y", "2"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"K=1;k=2", {{"k", "2"}}},
      {"user=usr2;uid=usr3", {{"user", "usr2"}, {"uid", "usr3"}}},
      {"pwd={ p;w}}d };host=h", {{"pwd", " p;w}d "}, {"host", "h"}}},
      {"a= {b};c=d", {{"a", "{b}"}, {"c", "d"}}},  // a brace after blanks is plain text
      {"a=1;trailing text", {{"a", "1"}}},
      {"", {}},
      {"=v", {{"", "v"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseConnectionString(0, c.text), c.want) << c.text;
  // The pairs keep their order and repeats.
  EXPECT_EQ(connectionStringPairs("K=1;k=2"), (Pairs{{"k", "1"}, {"k", "2"}}));
}

nlohmann::json converted(const std::string& s, std::uint64_t uLog = 0, std::uint64_t* puLog = nullptr,
                         const char* api = "SQLDriverConnect") {
  const ConvertedConnectionString c = convertConnectionStringToJSON(uLog, api, s);
  EXPECT_TRUE(c.err.IsNil()) << c.err.Text();
  if (puLog) *puLog = c.uLog;
  return nlohmann::json::parse(c.sJSON);
}

TEST(OdbcConnectionString, RenamesAndTheKeysTheClientAdds) {
  nlohmann::json j =
      converted("DRIVER={Quelmark};Server=h1;UID = usr1 ;PWD={p;w}}d};sslmode=DISABLE;log=0;client_kind=X");
  EXPECT_EQ(j, nlohmann::json::parse(R"({"host":"h1","user":"usr1","password":"p;w}d","sslmode":"DISABLE",
      "log":"0","client_kind":"O","client_datasource":"API=SQLDriverConnect;"})"));
  // A target key given by the string wins over its alias; of two aliases
  // without the target, syxname wins.
  j = converted("user=usr2;uid=usr3;host=h;server=s");
  EXPECT_EQ(j["user"], "usr2");
  EXPECT_EQ(j["host"], "h");
  EXPECT_EQ(converted("server=s;syxname=x")["host"], "x");
  EXPECT_EQ(converted("host=h;password=a;pwd=b")["password"], "a");
  // The string's "log" bits join those of the caller, in the JSON too.
  std::uint64_t uLog = 0;
  j = converted("host=h;log=8", 4, &uLog);
  EXPECT_EQ(uLog, 12u);
  EXPECT_EQ(j["log"], "12");
}

// The connection handle's login time-out becomes the session's logon
// time-out, unless the string gives one.
TEST(OdbcConnectionString, TheLoginTimeoutIsTheLogonTimeoutTheStringLacks) {
  auto convert = [](const char* s, std::uint32_t uLoginTimeout) {
    const ConvertedConnectionString c = convertConnectionStringToJSON(0, "SQLDriverConnect", s, uLoginTimeout);
    EXPECT_TRUE(c.err.IsNil()) << c.err.Text();
    return nlohmann::json::parse(c.sJSON);
  };
  EXPECT_EQ(convert("host=h", 7)["logon_timeout"], "7");
  EXPECT_EQ(convert("host=h;Logon_Timeout=3", 7)["logon_timeout"], "3");
  EXPECT_FALSE(convert("host=h", 0).contains("logon_timeout"));
}

TEST(OdbcConnectionString, TheCoreRefusesUnknownKeysAndTheLogBitsStay) {
  for (const char* s : {"a=1;;b=2", "host=h;x={v} junk;y=2", "host=h;description=x"}) {
    const ConvertedConnectionString c = convertConnectionStringToJSON(4, "SQLDriverConnect", s);
    EXPECT_NE(c.err.Text().find("Unable to parse JSON connection parameters"), std::string::npos) << s << c.err.Text();
    EXPECT_EQ(c.uLog, 4u);
    EXPECT_EQ(c.sJSON, "");
  }
  // Text that is not UTF-8 is the core's to refuse.
  EXPECT_FALSE(convertConnectionStringToJSON(0, "SQLDriverConnect", "host=h;password=a\xff").err.IsNil());
  // Control characters and quotes travel intact through the JSON text.
  const nlohmann::json j = converted(std::string("host=h;password={a\"b\\c\td}", 25));
  EXPECT_EQ(j["password"], "a\"b\\c\td");
}

class OdbcDataSources : public ::testing::Test {
 protected:
  LogEnv log{nullptr};
  IniFiles ini;
  void SetUp() override {
    ini.write("odbc.ini",
              "[Sales]\n"
              "Driver = Quelmark\n"
              "UID = dsnuser\n"
              "PWD = dsnsecret\n"
              "host = dsnhost\n"
              "Database = db1\n"
              "\n"
              "[Described]\n"
              "Driver = Quelmark\n"
              "Description = a data source with a description\n"
              "host = h\n");
  }
};

TEST_F(OdbcDataSources, EntriesAreReadThroughTheInstaller) {
  qm::Result<std::vector<std::string>> keys = getDsnKeys(0, "Sales");
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  EXPECT_EQ(keys.value(), (std::vector<std::string>{"Driver", "UID", "PWD", "host", "Database"}));
  EXPECT_EQ(getDsnValue(0, "Sales", "UID").value(), "dsnuser");
  EXPECT_EQ(getDsnValue(0, "Sales", "missing").value(), "");
  EXPECT_EQ(getDsnParams(0, "Sales").value(),
            (ParamMap{{"driver", "Quelmark"}, {"uid", "dsnuser"}, {"pwd", "dsnsecret"}, {"host", "dsnhost"},
                      {"database", "db1"}}));
  // A data source that does not exist has no entries and is no error.
  EXPECT_TRUE(getDsnKeys(0, "Nowhere").value().empty());
  EXPECT_TRUE(getDsnParams(0, "Nowhere").value().empty());
}

TEST_F(OdbcDataSources, TheStringsKeysWinAndTheDataSourceIsNamed) {
  nlohmann::json j = converted("DSN=Sales;host=strhost;pwd=strsecret", 0, nullptr, "SQLConnect");
  EXPECT_EQ(j, nlohmann::json::parse(R"({"host":"strhost","user":"dsnuser","password":"strsecret","database":"db1",
      "log":"0","client_kind":"O","client_datasource":"API=SQLConnect;DSN=Sales;"})"));
  // A data source that does not exist adds nothing; an empty name reads none.
  j = converted("dsn=Nowhere;host=h");
  EXPECT_EQ(j["client_datasource"], "API=SQLDriverConnect;DSN=Nowhere;");
  EXPECT_FALSE(j.contains("user"));
  EXPECT_EQ(converted("dsn=;host=h")["client_datasource"], "API=SQLDriverConnect;");
  // A description line is not a connection parameter: the core refuses it.
  const ConvertedConnectionString c = convertConnectionStringToJSON(0, "SQLConnect", "DSN=Described");
  EXPECT_NE(c.err.Text().find("description"), std::string::npos) << c.err.Text();
}

TEST_F(OdbcDataSources, LogLinesShowSecretsByKeyAndLengthOnly) {
  ini.write("odbc.ini", "[Secret]\nPassword = dsnpw-1234567\nlogdata = dsnlogdata-abcdef\nhost = h\n");
  quelmarksql_test::CaptureStdout out;
  const ConvertedConnectionString c = convertConnectionStringToJSON(
      3, "SQLDriverConnect",
      "DSN=Secret;UID=u;PWD={str;pw-9876};http_proxy={http://p1:3128};http_proxy_user=pu;http_proxy_password=proxy-pw-1;https_proxy={http://p2:3128};https_proxy_user=pu;"
      "https_proxy_password=proxy-pw-2");
  const std::string s = out.Finish();
  ASSERT_TRUE(c.err.IsNil()) << c.err.Text();
  for (const char* secret : {"pw-9876", "dsnpw-1234567", "dsnlogdata-abcdef", "proxy-pw-1", "proxy-pw-2"})
    EXPECT_EQ(s.find(secret), std::string::npos) << secret << " in\n" << s;
  EXPECT_NE(s.find("pwd len=11"), std::string::npos) << s;
  EXPECT_NE(s.find("> enter convertConnectionStringToJSON"), std::string::npos) << s;
  EXPECT_NE(s.find("SQLGetPrivateProfileString sDsn=\"Secret\" returned nCount="), std::string::npos) << s;
  // The JSON itself holds them, of course.
  EXPECT_NE(c.sJSON.find("dsnlogdata-abcdef"), std::string::npos);
}

TEST(OdbcConnectionStringLog, APairsSecretIsItsLengthAndOutsideTextIsEscaped) {
  EXPECT_EQ(connectionStringForLog("PWD={a;b};host=h\n1;logdata=xyz"), "pwd len=3;host=h\\n1;logdata len=3;");
  EXPECT_EQ(paramMapForLog({{"password", "abcd"}, {"user", "u"}}), "[password len=4 user=u]");
}

}  // namespace
