/*
 * Checks the text helpers: cutting UTF-8 to a width, joining paths, matching patterns and reading
 * decimal numbers. Most tests walk a table or a list of literal cases. The parse10 functions
 * return a value together with an error, and the tests read both, since the value is defined on
 * failure as well.
 */
#include "quelmarksql/base/StringUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quelmarksql {
namespace {

// The limit counts bytes, and the result may be shorter than it: "abc" plus the character is 3 + 3
// = 6 bytes, so a limit of 5 yields only 3.
TEST(StringUtilTest, LimitWidthUTF8) {
  struct Case {
    std::string in;
    std::uint64_t max;
    std::string want;
  };
  const std::string kanji = "\xE6\x97\xA5";  // a three-byte character
  const Case cases[] = {
      {"abc" + kanji + "d", 5, "abc"},  // the fourth byte starts a three-byte character
      {"abc" + kanji + "d", 6, "abc" + kanji},
      {"abc" + kanji + "d", 100, "abc" + kanji + "d"},
      {"abc", 0, ""},
      {"", 3, ""},
      {"\xF0\x9F\x98\x80xyz", 3, ""},                  // four-byte character taken whole or not at all
      {"\xF0\x9F\x98\x80xyz", 4, "\xF0\x9F\x98\x80"},
      {"a\xFF\xFE" "b", 3, "a\xFF\xFE"},                 // invalid bytes count as one-byte characters
      {"a\xE6\x97" "b", 2, "a\xE6"},                    // a cut-off sequence is invalid: bytes count singly
      {"\xC0\x80xx", 1, "\xC0"},                        // overlong form is invalid
      {"\xED\xA0\x80", 2, "\xED\xA0"},                  // surrogate is invalid
  };
  for (const Case& c : cases) EXPECT_EQ(limitWidthUTF8(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(StringUtilTest, JoinAndMakePath) {
  EXPECT_EQ(joinStrings("", "/", "b"), "b");
  EXPECT_EQ(joinStrings("a", "/", ""), "a");
  EXPECT_EQ(joinStrings("", "/", ""), "");
  EXPECT_EQ(joinStrings("a", ", ", "b"), "a, b");
  EXPECT_EQ(makePath("a//", "/", "/b"), "a/b");
  EXPECT_EQ(makePath("https://idp/", "/", "token"), "https://idp/token");
  EXPECT_EQ(makePath("///", "/", "///"), "");
  EXPECT_EQ(makePath("a\\/", "/\\", "\\b"), "a/\\b");  // every separator character is trimmed
}

TEST(StringUtilTest, MatchesPatternIgnoreCase) {
  const std::string defaultBypass = "localhost|127\\..+|\\[::1\\]";
  struct Case {
    std::string s, pattern;
    bool want;
  };
  // A pattern that does not compile, such as "(unbalanced", matches nothing and raises no error
  // here.
  const Case cases[] = {
      {"DB.EXAMPLE.COM", "db.example.com", true},
      {"db.example.com", "(unbalanced", false},
      {"10.127.0.1", defaultBypass, false},
      {"127.0.0.1", defaultBypass, true},
      {"LOCALHOST", defaultBypass, true},
      {"[::1]", defaultBypass, true},
      {"db127", defaultBypass, false},
      {"xlocalhost", defaultBypass, false},  // anchors apply to every alternative
      {"localhostx", defaultBypass, false},
      {"", "", true},
  };
  // The second round matches with the patterns compiled in the first.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases)
      EXPECT_EQ(matchesPatternIgnoreCase(c.s, c.pattern), c.want) << round << ": " << c.s << " ~ " << c.pattern;
  }
}

TEST(StringUtilTest, Parse10) {
  {
    // Out of range yields the type's largest value, here 255, along with the error; a syntax error
    // yields 0.
    const auto r = parse10Uint8("256");
    EXPECT_EQ(*r, 255);
    EXPECT_TRUE(r.error().Is(ErrNumberRange()));
    EXPECT_EQ(r.error().Text(), "parse10Uint8: parsing \"256\": value out of range");
  }
  {
    const auto r = parse10Uint8("+1");
    EXPECT_EQ(*r, 0);
    EXPECT_TRUE(r.error().Is(ErrNumberSyntax()));
    EXPECT_EQ(r.error().Text(), "parse10Uint8: parsing \"+1\": invalid syntax");
  }
  // Only ASCII digits are accepted: no sign, blank, prefix or point, and no digit of another
  // script.
  for (const char* bad : {"", " 1", "1 ", "-0", "0x10", "1.5", "١"}) {
    const auto r = parse10Uint32(bad);
    EXPECT_EQ(*r, 0u) << bad;
    EXPECT_TRUE(r.error().Is(ErrNumberSyntax())) << bad;
  }
  EXPECT_EQ(*parse10Uint8("255"), 255);
  EXPECT_FALSE(parse10Uint8("255").error());
  EXPECT_EQ(*parse10Uint8("007"), 7);
  EXPECT_EQ(*parse10Uint16("65535"), 65535);
  EXPECT_EQ(*parse10Uint16("65536"), 65535);
  EXPECT_TRUE(parse10Uint16("65536").error().Is(ErrNumberRange()));
  EXPECT_EQ(*parse10Uint32("4294967295"), 4294967295u);
  const auto huge = parse10Uint32("99999999999999999999999999");
  EXPECT_EQ(*huge, std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(huge.error().Is(ErrNumberRange()));
  // A digit after the overflow still decides syntax.
  EXPECT_TRUE(parse10Uint8("999x").error().Is(ErrNumberSyntax()));
}

TEST(StringUtilTest, ParseAllAndCompose) {
  // Each run of digits becomes one number and everything between them is skipped.
  EXPECT_EQ(parseAllUint32("version 20.0.63-beta"), (std::vector<std::uint32_t>{20, 0, 63}));
  EXPECT_TRUE(parseAllUint32("no digits").empty());
  EXPECT_TRUE(parseAllUint32("").empty());
  EXPECT_EQ(parseAllUint32("7"), std::vector<std::uint32_t>{7});
  // An oversized run is clamped to the 32-bit maximum and the numbers after it are still read.
  EXPECT_EQ(parseAllUint32("1.99999999999.2"), (std::vector<std::uint32_t>{1, 4294967295u, 2}));

  // The arguments are digits per part and number of parts: 17 * 10000 + 20 * 100 + 0 = 172000.
  // Absent parts count as 0, and a fourth part is ignored.
  EXPECT_EQ(composeParseAllUint32("17.20", 2, 3), 172000u);
  EXPECT_EQ(composeParseAllUint32("17.20.03.01", 2, 3), 172003u);
  EXPECT_EQ(composeParseAllUint32("", 2, 3), 0u);
  EXPECT_EQ(composeParseAllUint32("5", 2, 0), 0u);
  // Unsigned 32-bit arithmetic wraps; a huge exponent ends at a factor of 0.
  EXPECT_EQ(composeParseAllUint32("4294967295.1", 1, 2), static_cast<std::uint32_t>(4294967295ull * 10 + 1));
  // Since 10 is even, its powers from the 32nd on are multiples of 2^32 and wrap to 0, leaving 3 *
  // 0 + 4 = 4.
  EXPECT_EQ(composeParseAllUint32("3.4", 4000000000u, 2), 4u);
}

}  // namespace
}  // namespace quelmarksql
