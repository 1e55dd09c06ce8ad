/*
 * Checks the lookup of top-level members in JSON text, as strings, as integers and through a
 * caller's regular expression. Each result holds both a value and an error, and the tests look at
 * the two separately. The error descriptor argument decides what a missing member means: with one
 * it becomes an error, with a null pointer the caller gets a quiet default. The last test captures
 * standard output to see what the trace lines reveal about a looked-up text.
 */
#include "quelmarksql/net/JSONUtil.h"

#include <gtest/gtest.h>

#include <string>

#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/base/Log.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {
namespace {

using quelmarksql_test::CaptureStdout;

// Keeps the first line of an error text, since causes follow on later lines. Without a newline,
// find returns npos and substr keeps the whole text.
std::string Head(const qm::Error& err) { return err.Text().substr(0, err.Text().find('\n')); }

TEST(JSONUtilTest, StringMembers) {
  QuelmarkConnection con{ConParams{}};
  struct Case {
    const char* name;
    std::string key, json;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "token_endpoint", R"({"issuer":"https://idp","token_endpoint":"https://idp/token"})",
       "https://idp/token"},
      {"blanks around the colon", "a", "{ \"a\" \t:\n \"x\" }", "x"},
      {"escaped quote inside the value", "access_token", R"({"access_token":"ab\"cd","x":1})", "ab\"cd"},
      {"escapes decoded", "k", R"({"k":"a\\b\/c\u00e9\n"})", "a\\b/c\xC3\xA9\n"},
      {"key inside another value", "refresh_token",
       R"({"note":"\"refresh_token\":\"fake\"","refresh_token":"real"})", "real"},
      {"key of a nested object is not top level", "id",
       R"({"outer":{"id":"nested"},"id":"top"})", "top"},
      {"first of duplicate keys", "k", R"({"k":"first","k":"second"})", "first"},
      {"empty value", "k", R"({"k":""})", ""},
      {"key with pattern characters is literal", "a.b", R"({"axb":"no","a.b":"yes"})", "yes"},
  };
  for (const Case& c : cases) {
    const auto r = getStringFromJSON(&con, c.key, c.json, &E_454);
    EXPECT_FALSE(r.error()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(JSONUtilTest, MissingStringMembers) {
  QuelmarkConnection con{ConParams{}};
  const char* const docs[] = {
      R"({"other":"x"})",
      R"({"outer":{"token_endpoint":"nested only"}})",  // nested members are not looked at
      R"({"token_endpoint":42})",                        // not a text
      R"({"token_endpoint":null})",
      R"(["token_endpoint","x"])",                       // not an object
      R"("token_endpoint")",
      R"({"token_endpoint":"x")",                        // not well formed
      "",
  };
  // Each document is looked up twice. With a descriptor the result is that error plus an empty
  // string; with nullptr it is the same empty string and no error, even for text that is not JSON.
  for (const char* doc : docs) {
    const auto withDesc = getStringFromJSON(&con, "token_endpoint", doc, &E_454);
    ASSERT_TRUE(withDesc.error()) << doc;
    EXPECT_EQ(Head(withDesc.error()),
              "[Version 20.0.63] [Session 0] [Quelmark SQL Driver] [Error 454] [SQLState 08000] Failed to obtain "
              "token endpoint from Identity Provider")
        << doc;
    EXPECT_EQ(*withDesc, "");
    const auto without = getStringFromJSON(&con, "token_endpoint", doc, nullptr);
    EXPECT_FALSE(without.error()) << doc;
    EXPECT_EQ(*without, "");
  }
  // A document that does not parse is named as the cause.
  const auto broken = getStringFromJSON(&con, "k", "{\"k\":", &E_454);
  EXPECT_NE(broken.error().Text().find("\nCaused by "), std::string::npos);
}

TEST(JSONUtilTest, IntMembers) {
  QuelmarkConnection con{ConParams{}};
  struct Case {
    const char* name;
    std::string json;
    std::int64_t want;
  };
  // The default of -7 shows up wherever no number was found. Digits are taken from the front of
  // the value, so 3600.75 gives 3600 and 1e3 gives 1, not 1000. A leading minus sign matches
  // nothing, which is why -5 ends in the default as well.
  const Case cases[] = {
      {"blanks around the colon", "{\"exp\"   :   3600}", 3600},
      {"zero", R"({"exp":0})", 0},
      {"largest", R"({"exp":9223372036854775807})", 9223372036854775807LL},
      {"fraction dropped", R"({"exp":3600.75})", 3600},
      {"exponent form keeps its leading digits", R"({"exp":1e3})", 1},
      {"negative is not found", R"({"exp":-5})", -7},
      {"text is not found", R"({"exp":"3600"})", -7},
      {"nested is not found", R"({"claims":{"exp":3600}})", -7},
      {"key inside a value", R"({"s":"\"exp\": 1","exp":2})", 2},
      {"missing", R"({})", -7},
      {"not well formed", R"({"exp":3600)", -7},
  };
  for (const Case& c : cases) {
    const auto r = getIntFromJSON(&con, "exp", c.json, nullptr, -7);
    EXPECT_FALSE(r.error()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  const auto missing = getIntFromJSON(&con, "exp", "{}", &E_454, 5);
  // When the missing member is reported as an error, the value is 0 and the default of 5 is not
  // used.
  EXPECT_EQ(*missing, 0);
  EXPECT_NE(missing.error().Text().find("[Error 454]"), std::string::npos);

  // The first number is one more than the largest 64-bit signed integer. Overflow differs from a
  // missing member: it is an error even without a descriptor, and the value is 0 instead of the
  // default 5.
  for (const char* big : {R"({"exp":9223372036854775808})", R"({"exp":123456789012345678901234567890})",
                          R"({"exp":99999999999999999999.5})"}) {
    const auto r = getIntFromJSON(&con, "exp", big, nullptr, 5);
    EXPECT_EQ(*r, 0) << big;
    ASSERT_TRUE(r.error()) << big;
    EXPECT_EQ(Head(r.error()).rfind("[Version 20.0.63] [Session 0] [Quelmark SQL Driver] [Error 447] [SQLState HY000] "
                                    "JSON key exp has non-numeric value ",
                                    0),
              0u)
        << r.error().Text();
    EXPECT_NE(r.error().Text().find("\nCaused by parsing "), std::string::npos);
  }
  // The message quotes the digits that could not be converted, so the reader can see the offending
  // value.
  EXPECT_NE(Head(getIntFromJSON(&con, "exp", R"({"exp":9223372036854775808})", nullptr, 5).error())
                .find("non-numeric value 9223372036854775808"),
            std::string::npos);
}

TEST(JSONUtilTest, SearchForKVPWithPatterns) {
  QuelmarkConnection con{ConParams{}};
  const std::string doc = R"({"scope":"openid profile","n":12,"ok":true})";
  // The pattern has to cover the value, and its first group is what comes back: "openid profile"
  // gives "openid". Numbers and booleans are matched by their JSON spelling.
  EXPECT_EQ(*searchForKVP(&con, "scope", "([a-z]+) .*", doc, nullptr), "openid");
  EXPECT_EQ(*searchForKVP(&con, "n", "([0-9]+)", doc, nullptr), "12");
  EXPECT_EQ(*searchForKVP(&con, "ok", "(true|false)", doc, nullptr), "true");
  EXPECT_EQ(*searchForKVP(&con, "n", "[0-9]+", doc, nullptr), "12");  // no group: the whole text
  const auto noMatch = searchForKVP(&con, "scope", "([0-9]+)", doc, &E_454);
  EXPECT_NE(noMatch.error().Text().find("[Error 454]"), std::string::npos);

  // An unclosed bracket cannot be compiled. That is reported as error 448 with the regex failure
  // as its cause, and it takes precedence over the descriptor passed for a missing member.
  const auto bad = searchForKVP(&con, "scope", "([a-z", doc, &E_454);
  ASSERT_TRUE(bad.error());
  EXPECT_EQ(Head(bad.error()),
            "[Version 20.0.63] [Session 0] [Quelmark SQL Driver] [Error 448] [SQLState HY000] Cannot compose regular "
            "expression for JSON key scope");
  EXPECT_NE(bad.error().Text().find("\nCaused by "), std::string::npos);
}

TEST(JSONUtilTest, TraceLinesNeverCarryTheValue) {
  ConParams params;
  params.M_uLog = LOG_TRACE;
  QuelmarkConnection con(params);
  const std::string secret = "eyJhbGciOiJSUzI1NiJ9.c2VjcmV0.c2ln";
  CaptureStdout capture;
  // The trace names the caller's source line, so the getStringFromJSON call must stay directly
  // below this one. A line inserted between them would break the expected text further down.
  const int line = __LINE__ + 1;
  const auto s = getStringFromJSON(&con, "access_token", R"({"access_token":")" + secret + R"("})", nullptr);
  const auto n = getIntFromJSON(&con, "exp", R"({"exp":77})", nullptr, 0);
  // Capturing ends before the first expectation, so text printed by a failing check cannot get
  // into the output under examination.
  const std::string out = capture.Finish();
  EXPECT_EQ(*s, secret);
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  const std::string at = " HWSQL-TRACE JSONUtil_test.cpp:" + std::to_string(line) + " ";
  EXPECT_NE(out.find(at + "> enter getStringFromJSON " + con.String() + " sKey=access_token\n"), std::string::npos)
      << out;
  // The lookup inside getStringFromJSON names its place there.
  EXPECT_NE(out.find(" HWSQL-TRACE JSONUtil.cpp:"), std::string::npos) << out;
  // The inner lookup uses the pattern for a quoted text and traces the key and pattern, again
  // without the value.
  EXPECT_NE(out.find("> enter searchForKVP " + con.String() + " sKey=access_token sValuePattern=\"([^\"]*)\"\n"),
            std::string::npos)
      << out;
  // On leaving, the length of the string stands in for its text. The integer lookup below does
  // print its result, 77.
  EXPECT_NE(out.find("< leave getStringFromJSON " + con.String() + " len(sOutput)=" + std::to_string(secret.size()) +
                     " err=<nil>\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("< leave getIntFromJSON " + con.String() + " nOutput=77 err=<nil>\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace quelmarksql
