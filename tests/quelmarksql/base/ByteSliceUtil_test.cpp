/*
 * Pins down the byte and Base64 helpers by comparing their results with fixed byte strings.
 * Bytes() turns literals into the vectors those helpers return, so whole results can be compared
 * at once. The hex dump is checked twice: against literal text, and against hexDump from Log.h, so
 * the two layouts cannot drift apart.
 */
#include "quelmarksql/base/ByteSliceUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelmarksql/base/Log.h"

namespace quelmarksql {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ByteSliceUtilTest, PadAndFixedWidth) {
  EXPECT_EQ(fixedWidthBytes("", 4, ' '), Bytes("    "));
  EXPECT_EQ(fixedWidthBytes("abcdef", 4, ' '), Bytes("abcd"));
  // Cutting at byte 4 would split the three-byte character, so it is dropped whole and two fill
  // bytes take its place. The expected string needs its explicit length, since a plain literal
  // would end at the first zero.
  EXPECT_EQ(fixedWidthBytes("ab\xE6\x97\xA5", 4, 0), Bytes(std::string("ab\0\0", 4)));
  EXPECT_EQ(fixedWidthBytes("ab", 0, ' '), Bytes(""));
  // Padding does not shorten: input already longer than the width comes back unchanged.
  EXPECT_EQ(padByteSlice(Bytes("abc"), 2, '.'), Bytes("abc"));
  EXPECT_EQ(padByteSlice(Bytes("abc"), 5, '.'), Bytes("abc.."));
  EXPECT_EQ(padByteSlice({}, 2, 0xFF), (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

TEST(ByteSliceUtilTest, HexDumpText) {
  const std::vector<std::uint8_t> seventeen = Bytes("0123456789abcdefX");
  EXPECT_EQ(formatByteSliceAsHexDump(std::nullopt, "\n    ", "<nil>"), "<nil>");
  EXPECT_EQ(formatByteSliceAsHexDump(std::span<const std::uint8_t>(), "  ", "<nil>"), "");
  EXPECT_EQ(formatByteSliceAsHexDump(std::span<const std::uint8_t>(seventeen), "    ", "<nil>"),
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "    00000010  58                                                |X|");
  // hexDump ends its last row with a newline and the formatted text does not, hence the one
  // character taken off.
  const std::string dump = hexDump(seventeen);
  EXPECT_EQ(formatByteSliceAsHexDump(std::span<const std::uint8_t>(seventeen), "", "-"),
            dump.substr(0, dump.size() - 1));
}

TEST(ByteSliceUtilTest, SmartDecodeBase64) {
  struct Case {
    std::string in;
    std::string want;  // decoded bytes
    bool ok;
  };
  // Worked example: "-_-_" holds the values 62 63 62 63, whose 24 bits regroup as fb ff bf.
  const Case cases[] = {
      {"-_-_", std::string("\xfb\xff\xbf", 3), true},   // URL-safe without pad characters
      {"-_-_-w", std::string("\xfb\xff\xbf\xfb", 4), true},
      {"-_-_-w==", std::string("\xfb\xff\xbf\xfb", 4), true},  // URL-safe with pad characters
      {"+/+/+w==", std::string("\xfb\xff\xbf\xfb", 4), true},  // standard alphabet
      {"+/+/+w", "", false},                                  // standard alphabet needs its pad characters
      {"aGVsbG8", "hello", true},
      {"aGVsbG8=", "hello", true},
      {"aGVs\nbG8=", "hello", true},  // line breaks are skipped
      {"", "", true},
      {"a", "", false},
      {"aGVsbG8=x", "", false},  // data after padding
      {"aG=sbG8=", "", false},   // misplaced pad
      {"aGVsbG8===", "", false},
      {"aGV*bG8", "", false},    // outside the alphabet
      {"-_-_+w==", "", false},   // mixed alphabets: standard chosen, "-" illegal
      {"YQ==", "a", true},
      {"YQ", "a", true},
      {"YQ=", "", false},
  };
  for (const Case& c : cases) {
    const auto r = smartDecodeBase64(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in << " " << r.error().Text();
    if (c.ok && r.ok()) EXPECT_EQ(*r, Bytes(c.want)) << c.in;
    // rfind with position 0 tests for a prefix; the offset that follows it is left unchecked.
    if (!c.ok) EXPECT_EQ(r.error().Text().rfind("illegal base64 data at input byte ", 0), 0u) << c.in;
  }
}

}  // namespace
}  // namespace quelmarksql
