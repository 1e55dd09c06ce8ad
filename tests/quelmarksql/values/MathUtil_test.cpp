/*
 * Pins the conversions between `BigInt`, big-endian two's complement bytes and decimal text. Fixed
 * tables cover the edges of sign and width, and a random run sends 64-bit values through bytes and
 * text and back. The tests share no state and can run in any order.
 */
#include "quelmarksql/values/MathUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quelmarksql {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MathUtil, TwosComplementBothWays) {
  struct Case {
    std::int64_t n;
    Bytes bytes;
  };
  // The bytes are the shortest that keep the sign. 128 needs a leading 0x00 because 0x80 alone
  // reads as -128, and -129 needs two bytes, 0xFF 0x7F.
  const Case cases[] = {
      {0, {0x00}},        {127, {0x7F}},       {128, {0x00, 0x80}}, {-1, {0xFF}},         {-128, {0x80}},
      {-129, {0xFF, 0x7F}}, {255, {0x00, 0xFF}}, {256, {0x01, 0x00}}, {-256, {0xFF, 0x00}}, {12345, {0x30, 0x39}},
      {std::numeric_limits<std::int64_t>::min(), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {std::numeric_limits<std::int64_t>::max(), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convertBigIntToByteSlice(BigInt(c.n)), c.bytes) << c.n;
    EXPECT_EQ(convertByteSliceToSignedBigInt(c.bytes), BigInt(c.n)) << c.n;
  }
  // Wider inputs with redundant sign bytes read the same.
  EXPECT_EQ(convertByteSliceToSignedBigInt(Bytes{0xFF, 0xFF, 0xFF, 0xFB}), BigInt(-5));
  EXPECT_EQ(convertByteSliceToSignedBigInt(Bytes{0x00, 0x00, 0x00, 0x05}), BigInt(5));
}

TEST(MathUtil, DecimalTextAndDigits) {
  const std::string big = "-123456789012345678901234567890123456789012345";
  const auto n = BigInt::FromDecimal(big);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->ToDecimal(), big);
  // The minus sign is not a digit, hence one less than the text length.
  EXPECT_EQ(bigIntDigitCount(*n), big.size() - 1);
  EXPECT_EQ(bigIntDigitCount(BigInt(0)), 1u);
  EXPECT_EQ(BigInt::FromDecimal("+0007")->ToDecimal(), "7");
  EXPECT_EQ(BigInt::FromDecimal("-0")->ToDecimal(), "0");
  for (const char* bad : {"", "+", "-", "1 ", " 1", "1_000", "0x10", "1.0", "--1"}) {
    EXPECT_FALSE(BigInt::FromDecimal(bad).has_value()) << bad;
  }
  EXPECT_EQ(convertByteSliceToSignedBigInt(convertBigIntToByteSlice(*n)), *n);
}

TEST(MathUtil, FormatWithScale) {
  struct Case {
    std::int64_t n;
    std::int64_t scale;
    std::string want;
  };
  // No zero is written before the point, so 5 at scale 2 is ".05". A negative scale appends zeros:
  // 12 at -3 is "12000", and 0 at -2 is "000".
  const Case cases[] = {
      {12345, 2, "123.45"}, {5, 2, ".05"}, {-5, 3, "-.005"}, {0, 2, ".00"}, {12, -3, "12000"},
      {0, 0, "0"},          {-7, 0, "-7"}, {123, 3, ".123"}, {0, -2, "000"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatBigIntWithScale(BigInt(c.n), c.scale), c.want);
}

TEST(MathUtil, RandomIntegersSurviveBytesAndText) {
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 2000; ++i) {
    // The shift of 0 to 62 bits keeps the sign and spreads the values over many byte widths;
    // without it nearly all would need the full eight bytes.
    const auto n = static_cast<std::int64_t>(rng()) >> (rng() % 63);
    const BigInt b(n);
    EXPECT_EQ(b.ToDecimal(), std::to_string(n));
    EXPECT_EQ(convertByteSliceToSignedBigInt(convertBigIntToByteSlice(b)), b);
    EXPECT_EQ(b.ToInt64(), n);
  }
}

}  // namespace
}  // namespace quelmarksql
