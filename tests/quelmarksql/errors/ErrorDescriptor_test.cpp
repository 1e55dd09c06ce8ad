#include "quelmarksql/errors/ErrorDescriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "quelmarksql/errors/Messages.h"

namespace quelmarksql {
namespace {

// Restores the language flag after a test that switches it.
class LanguageGuard {
 public:
  LanguageGuard() : saved_(G_bJpnLocale) {}
  ~LanguageGuard() { G_bJpnLocale = saved_; }

 private:
  bool saved_;
};

TEST(ErrorDescriptorFill, ValuesBroughtInByEarlierValuesAreFilledOnlyByLaterPlaceholders) {
  struct Case {
    std::string p1, p2, want;
  };
  const Case cases[] = {
      {"a$2b", "X", "Cannot read file aXb: X"},  // "$2" from value 1 is filled by value 2
      {"f", "e$1", "Cannot read file f: e$1"},   // "$1" from value 2 stays
      {"$1", "y", "Cannot read file $1: y"},     // a value is never re-filled by its own step
      {"$2$2", "$2", "Cannot read file $2$2: $2"},
      {"", "", "Cannot read file : "},
  };
  for (const Case& c : cases) {
    const ErrorDescriptor d = Rep2(M_017, c.p1, c.p2);
    EXPECT_EQ(d.EnglishMessage(), c.want) << c.p1 << " / " << c.p2;
  }
}

TEST(ErrorDescriptorFill, IntegersPrintInDecimalWithoutPaddingOrGrouping) {
  EXPECT_EQ(Rep1(E_444, "").EnglishMessage(), "Failed to connect to ");
  EXPECT_EQ(Rep1(E_342, -5).EnglishMessage(), "Too many bound parameter values: -5");
  EXPECT_EQ(Rep1(E_509, std::numeric_limits<std::uint64_t>::max()).EnglishMessage(),
            "Cannot Rushfill because the potential row data size of 18446744073709551615 bytes exceeds 64000 bytes");
  EXPECT_EQ(Rep1(E_342, std::numeric_limits<std::int64_t>::min()).EnglishMessage(),
            "Too many bound parameter values: -9223372036854775808");
  // An unsigned 8-bit value is a number, not a character.
  EXPECT_EQ(Rep2(M_001, std::uint8_t{65}, std::uint32_t{7}).EnglishMessage(),
            "Rushfill failed to insert row because of Quelmark Database error 65 in 7");
  const unsigned short odbcSmall = 65535;
  const long odbcLen = -1;
  EXPECT_EQ(Rep2(M_001, odbcSmall, odbcLen).EnglishMessage(),
            "Rushfill failed to insert row because of Quelmark Database error 65535 in -1");
  EXPECT_EQ(Rep3(E_225, "SQLGetDescField", std::int16_t{-3}, std::int8_t{-4}).EnglishMessage(),
            "SQLGetDescField descriptor handle -3 cannot modify read-only field -4");
}

TEST(ErrorDescriptorFill, BothLanguagesAreFilledAndTheEntryIsLeftAlone) {
  LanguageGuard guard;
  const ErrorDescriptor d = Rep3(M_012, "C", 7, "f.json");
  EXPECT_EQ(d.ErrorCode(), 0);
  EXPECT_EQ(d.SQLState(), "HY000");
  G_bJpnLocale = true;
  EXPECT_EQ(d.Message(), "ターゲット列 C がファイル f.json のレコード 7 に存在しません");
  G_bJpnLocale = false;
  EXPECT_EQ(d.Message(), "Destination column C is absent from record 7 in file f.json");
  EXPECT_EQ(d.Err().Text(), d.Message());
  EXPECT_EQ(M_012.desc.EnglishMessage(), "Destination column $1 is absent from record $2 in file $3");

  const ErrorDescriptor coded = Rep4(E_446, "https", "db:443", 10000, "12s");
  EXPECT_EQ(coded.ErrorCode(), 446);
  EXPECT_EQ(coded.SQLState(), "08001");
  EXPECT_EQ(coded.JapaneseMessage(),
            "db:443 への https 接続を 10000 ミリ秒のタイムアウトで試行しましたが、12s かかり、最終的に接続に失敗しました。");
}

TEST(ErrorDescriptorFill, SixValuesInAnyMixOfKinds) {
  const ErrorDescriptor d =
      Rep6(E_502, std::int64_t{3}, std::int64_t{2}, "VARCHAR", std::uint16_t{449}, "INTEGER", std::uint16_t{497});
  EXPECT_EQ(d.EnglishMessage(), "Batch row 3 bound parameter 2 type VARCHAR (449) differs from batch row 1 type INTEGER (497)");
}

TEST(ErrorDescriptorRead, AnEntryWithoutPlaceholdersIsOneSharedDescriptor) {
  const ErrorDescriptor& a = E_301;
  const ErrorDescriptor& b = E_301;
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.ErrorCode(), 301);
  EXPECT_EQ(a.SQLState(), "08S01");
  EXPECT_EQ(a.Err().Text(), "Lost connection to the Quelmark Database");
}

TEST(ErrorDescriptorCheck, PlaceholderRuleAndFatalText) {
  struct Case {
    int n;
    std::string eng, jpn, want;  // want empty: the templates pass
  };
  const Case cases[] = {
      {0, "plain", "プレーン", ""},
      {1, "a $1", "$1 あ", ""},
      {2, "$2 then $1", "$1 $2", ""},
      {1, "a $1 $2", "$1", "Error1 placeholder $2 incorrectly present in English message a $1 $2"},
      {1, "a $1", "$1 $2", "Error1 placeholder $2 incorrectly present in Japanese message $1 $2"},
      {2, "only $1", "$1 $2", "Error2 placeholder $2 missing from English message only $1"},
      {2, "$1 $2", "$2", "Error2 placeholder $1 missing from Japanese message $2"},
      {1, "$0 $1", "$1", "Error1 placeholder $0 incorrectly present in English message $0 $1"},
      // Placeholders up to n + 2 are examined, higher ones are not.
      {1, "x $1 $3", "$1", "Error1 placeholder $3 incorrectly present in English message x $1 $3"},
      {1, "x $1 $4", "$1", ""},
      // The lowest offending placeholder is reported, English before Japanese.
      {3, "$1 $3", "$3", "Error3 placeholder $1 missing from Japanese message $3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(placeholderProblem(c.n, c.eng, c.jpn), c.want) << c.eng << " / " << c.jpn;
  }
}

TEST(ErrorDescriptorCheckDeathTest, AMalformedTemplateStopsTheProcessWithTheFatalText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Error1(999, "HY000", "bad $1 $2", "bad $1"),
               "Error1 placeholder \\$2 incorrectly present in English message bad \\$1 \\$2");
  EXPECT_DEATH(Error0(999, "HY000", "fine", "oops $1"), "Error0 placeholder \\$1 incorrectly present in Japanese");
}

}  // namespace
}  // namespace quelmarksql
