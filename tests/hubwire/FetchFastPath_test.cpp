// The fetch path's shortcuts write exactly what the general code writes:
// DECIMAL texts of up to 8 bytes and stored-integer DATE texts without the
// big-integer and formatter code, and text-like typed values written into a
// row straight from their stored bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "hubwire/RowFormat.h"
#include "platform/Format.h"
#include "quelmarksql/MathUtil.h"
#include "quelmarksql/QuelmarkValue.h"

using namespace quelmarksql;

namespace {

// Gives the low w bytes of n, most significant first; w must not exceed 8, or the shift would
// reach the full width of the 64-bit value. Higher bytes are dropped: -10 at width 2 gives FF F6,
// while 12345 (0x3039) at width 1 gives just 39.
std::vector<std::uint8_t> beBytes(std::int64_t n, std::size_t w) {
  std::vector<std::uint8_t> b(w);
  for (std::size_t i = 0; i < w; ++i) b[w - 1 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i));
  return b;
}

TEST(FetchFastPath, DecimalTextMatchesTheBigIntegerForm) {
  std::mt19937_64 rng(7);
  std::vector<std::int64_t> values{0, 1, -1, 9, 10, -10, 99, 100, 12345, -12345, 999999999999999999LL,
                                   INT64_MAX, INT64_MIN, INT64_MIN + 1};
  // The shift by 0 to 62 bits spreads the random values over short and long digit counts, and the
  // fixed seed repeats the same values on each run.
  for (int i = 0; i < 300; ++i) values.push_back(static_cast<std::int64_t>(rng()) >> (rng() % 63));
  for (std::size_t w : {1u, 2u, 4u, 8u}) {
    for (std::int64_t n : values) {
      // the value as it fits the width (sign-extended back from its low bytes)
      const auto aby = beBytes(n, w);
      // A 64-bit integer has at most 19 digits, so scales 18, 19 and 25 put the decimal point near
      // or beyond the first digit.
      for (std::uint8_t scale : {0, 1, 2, 4, 9, 18, 19, 25}) {
        const QuelmarkValue v = newQuelmarkValue(484, aby, scale);
        // The expected text is built from the cut bytes, not from n: 12345 at width 1 is 57 on
        // both sides.
        EXPECT_EQ(v.String(), formatBigIntWithScale(convertByteSliceToSignedBigInt(aby), scale))
            << "width " << w << " value " << n << " scale " << int(scale);
      }
    }
  }
}

TEST(FetchFastPath, DateTextMatchesTheFormatter) {
  // 1201231 stands for 20201231, so 2020-12-31. The edges are sums of 0, -1 and 1, and the step
  // from 99999999 to 100000000, where the year takes a fifth digit.
  for (std::int64_t stored : {-19000000LL, -19000001LL, -18999999LL, 0LL, 1000101LL, 1201231LL, 80991231LL,
                              80999999LL, 81000000LL, 2147483647LL, -2147483647LL - 1}) {
    const auto aby = beBytes(stored, 4);
    // The sum is made in 64 bits, since 2147483647 + 19000000 overflows 32.
    const std::int64_t n = static_cast<std::int32_t>(stored) + 19000000LL;
    EXPECT_EQ(newQuelmarkValue(752, aby).String(),
              qm::Sprintf("%04d-%02d-%02d", n / 10000, (n % 10000) / 100, n % 100))
        << stored;
  }
}

TEST(FetchFastPath, TextLikeValuesAreWrittenFromTheirBytes) {
  struct Case {
    std::uint16_t uType;
    const char* text;
    char tag;
  };
  // Trailing blanks count towards the length, and an empty text still gets its tag and a zero
  // length, unlike a null.
  const Case cases[] = {{448, "abc", 'S'},          {452, "pad  ", 'S'},     {456, "", 'S'},
                        {760, "12:34:56", 'V'},     {764, "2020-01-02 03:04:05.000006", 'X'},
                        {768, "12:34:56+01:00", 'W'}, {772, "2020-01-02 03:04:05+00:00", 'Y'}};
  for (bool bLittle : {false, true}) {
    for (const Case& c : cases) {
      const std::string s = c.text;
      std::vector<HostValue> row{HostValue(newQuelmarkValue(c.uType, std::vector<std::uint8_t>(s.begin(), s.end()))),
                                 HostValue(QuelmarkValue{})};
      std::vector<std::uint8_t> got;
      hubwire::serializeRow(0, got, row, bLittle);
      std::vector<std::uint8_t> want{static_cast<std::uint8_t>(c.tag)};
      for (int i = 0; i < 8; ++i) {
        // Only the length follows the byte order: for "abc" the 3 comes first when little, last
        // when big.
        const int shift = bLittle ? 8 * i : 8 * (7 - i);
        want.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(s.size()) >> shift));
      }
      want.insert(want.end(), s.begin(), s.end());
      want.push_back('N');  // the null typed value
      want.push_back('Z');
      EXPECT_EQ(got, want) << c.uType << " little " << bLittle;
    }
  }
}

}  // namespace
