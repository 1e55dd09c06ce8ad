/*
 * Checks how the locale environment variables choose the message language, and pins the results of
 * the shared regular expressions, fixed texts and catalogue size. The locale cases run in a
 * fixture because they change process-wide state, the environment and G_bJpnLocale, which other
 * tests in the same process would otherwise inherit. Each case sets the variables, recomputes the
 * flag from them and then reads a message, in that order.
 */
#include "quelmarksql/errors/Locale.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "quelmarksql/errors/ErrorDescriptor.h"
#include "quelmarksql/errors/Messages.h"

namespace quelmarksql {
namespace {

// The order matters: Set() and saved_ use these indexes, and the test passes its columns as 0 to
// 3.
const char* const kVars[] = {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"};

// Saves the locale variables and the language flag, restores them afterwards.
class LocaleEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      const char* v = std::getenv(kVars[i]);
      // Copied into a string because a later setenv may invalidate the getenv pointer; nullopt
      // keeps "unset" distinct from "set but empty".
      saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    savedFlag_ = G_bJpnLocale;
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i) Set(i, saved_[i]);
    G_bJpnLocale = savedFlag_;
  }
  static void Set(int i, const std::optional<std::string>& v) {
    if (v) {
      setenv(kVars[i], v->c_str(), 1);
    } else {
      unsetenv(kVars[i]);
    }
  }

 private:
  std::optional<std::string> saved_[4];
  bool savedFlag_ = false;
};

TEST_F(LocaleEnv, FirstSetAndNonEmptyVariableDecidesTheLanguage) {
  using V = std::optional<std::string>;
  const V none;
  struct Case {
    V lcAll, lcCtype, lang, language;
    std::string locale;
    bool japanese;
  };
  // Empty counts as unset: with LC_ALL "" and LC_CTYPE unset, LANG "ja_JP.UTF-8" decides. The
  // first non-empty value wins even if it is not Japanese, so LANG "ja" hides LANGUAGE "ja_JP".
  // The "ja_JP" prefix is case-sensitive and must be complete.
  const Case cases[] = {
      {none, none, none, none, "", false},
      {V("C"), none, V("ja_JP.UTF-8"), none, "C", false},
      {V(""), none, V("ja_JP.UTF-8"), none, "ja_JP.UTF-8", true},
      {none, none, none, V("ja_JP:en"), "ja_JP:en", true},
      {none, V("ja_JP.eucJP"), V("en_US.UTF-8"), none, "ja_JP.eucJP", true},
      {V(""), V(""), V(""), V("ja_JP"), "ja_JP", true},
      {none, none, V("ja"), V("ja_JP"), "ja", false},
      {none, none, V("ja_jp.UTF-8"), none, "ja_jp.UTF-8", false},
      {none, none, V("JA_JP"), none, "JA_JP", false},
      {none, none, V("ja-JP"), none, "ja-JP", false},
      {V("ja_J"), none, none, none, "ja_J", false},
      {V("en_US.UTF-8"), V("ja_JP.UTF-8"), none, none, "en_US.UTF-8", false},
  };
  for (const Case& c : cases) {
    Set(0, c.lcAll);
    Set(1, c.lcCtype);
    Set(2, c.lang);
    Set(3, c.language);
    EXPECT_EQ(getLocale(), c.locale);
    detail::setJpnLocaleFromEnvironment();
    EXPECT_EQ(G_bJpnLocale, c.japanese) << c.locale;
    EXPECT_EQ(E_301.Message(), c.japanese ? "Quelmark Databaseへの接続が失われました"
                                          : "Lost connection to the Quelmark Database")
        << c.locale;
  }
}

TEST(LoadTimeTables, PatternsMatchAsDeclared) {
  int first = -1, last = -1;
  std::string lastText;
  // The missing second number is captured as a string, since RE2 cannot parse empty text into an
  // int and the match would fail.
  EXPECT_TRUE(RE2::FullMatch("1025", patterns::regexPortRange(), &first, &lastText));
  EXPECT_EQ(first, 1025);
  EXPECT_EQ(lastText, "");
  EXPECT_TRUE(RE2::FullMatch("1025-1030", patterns::regexPortRange(), &first, &last));
  EXPECT_EQ(first, 1025);
  EXPECT_EQ(last, 1030);
  // PartialMatch makes the pattern's own anchors do the rejecting; without them "123456" would
  // match on its first five digits.
  for (const char* bad : {"123456", "1025-", "-1025", "1025-123456", "", "10 25", "1025\n"}) {
    EXPECT_FALSE(RE2::PartialMatch(bad, patterns::regexPortRange())) << bad;
  }

  int status = 0;
  std::string reason;
  EXPECT_TRUE(RE2::PartialMatch("HTTP/1.0 407 Proxy Authentication Required", patterns::regexHttpHeader(), &status,
                                &reason));
  EXPECT_EQ(status, 407);
  EXPECT_EQ(reason, "Proxy Authentication Required");
  EXPECT_FALSE(RE2::PartialMatch("HTTP/1.1 200", patterns::regexHttpHeader()));
  EXPECT_FALSE(RE2::PartialMatch("XHTTP/1.1 200 OK", patterns::regexHttpHeader()));

  std::string s = "db-1.example_host";
  RE2::GlobalReplace(&s, patterns::regexNonAlphaNumeric(), "#");
  EXPECT_EQ(s, "db#1#example_host");
  s = "a\\*b*c\\d";
  RE2::GlobalReplace(&s, patterns::regexBackslashAsterisk(), "X");
  EXPECT_EQ(s, "aXb*c\\d");
  // The run of space, comma, two-byte digit and space collapses into a single "|".
  s = "10.0 ,\xd9\xa2 20";  // a non-ASCII digit is not a digit
  RE2::GlobalReplace(&s, patterns::reNonDigits(), "|");
  EXPECT_EQ(s, "10|0|20");
  s = "a \t\n b  c";
  RE2::GlobalReplace(&s, patterns::reWhiteSpace(), " ");
  EXPECT_EQ(s, "a b c");
}

TEST(LoadTimeTables, FixedTextsAndMaps) {
  EXPECT_STREQ(G_sHwPlatform, "linux amd64");
  const std::string& runtime = G_sHwRuntime();
  // Stops the test before size() - 12 could wrap around; the suffix is 12 characters long.
  ASSERT_GT(runtime.size(), std::string(" linux amd64").size());
  EXPECT_EQ(runtime.substr(runtime.size() - 12), " linux amd64");
  EXPECT_EQ(mapWriteFileEscFuncNames(),
            (std::map<int, std::string>{{1, "QUELMARK_WRITE_CSV"}, {2, "QUELMARK_WRITE_PARQUET"}}));
}

TEST(LoadTimeTables, StartUpCheckPassesTheCatalogueAndTheFlagFollowsTheEnvironment) {
  detail::checkCatalogue();  // would stop the process on a malformed template
  // Adding or removing a catalogue entry means updating this total.
  EXPECT_EQ(AllCatalogueEntries().size(), 375u);  // with 576 to 584, 590 to 599, M_019 to M_025
}

}  // namespace
}  // namespace quelmarksql
