// Arbitrary-precision signed integers for DECIMAL and NUMBER values, and the
// conversions between them, two's-complement bytes and scaled decimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelmarksql {

class BigInt {
 public:
  BigInt() = default;
  explicit BigInt(std::int64_t n);

  // An optional "+" or "-" and one or more decimal digits, nothing else.
  static std::optional<BigInt> FromDecimal(std::string_view s);
  // Big-endian two's complement; an empty input reads as zero.
  static BigInt FromTwosComplement(std::span<const std::uint8_t> aby);

  bool IsZero() const { return m_auMag.empty(); }
  bool IsNegative() const { return m_bNeg; }
  // Decimal text, "-" in front of a negative number.
  std::string ToDecimal() const;
  // Decimal digits of the magnitude ("0" for zero).
  std::string AbsDecimal() const;
  // The fewest big-endian two's-complement bytes, at least one.
  std::vector<std::uint8_t> ToTwosComplement() const;
  // The value when it fits in 64 bits.
  std::optional<std::int64_t> ToInt64() const;

  BigInt& MulSmall(std::uint32_t m);
  BigInt& AddSmall(std::uint32_t a);  // adds to the magnitude
  bool operator==(const BigInt&) const = default;

 private:
  void Trim();
  bool m_bNeg = false;
  std::vector<std::uint32_t> m_auMag;  // magnitude, least significant limb first
};

extern const BigInt& BIG_ONE;
extern const BigInt& BIG_TEN;

// Reads big-endian two's-complement bytes (at least one) as a signed integer.
BigInt convertByteSliceToSignedBigInt(std::span<const std::uint8_t> aby);
// Writes the fewest big-endian two's-complement bytes, at least one.
std::vector<std::uint8_t> convertBigIntToByteSlice(const BigInt& n);
// Decimal digits of |n|, 1 for zero.
std::uint64_t bigIntDigitCount(const BigInt& n);
// The decimal text of n x 10^-nScale, without a digit before the point when
// |n| has no more digits than the scale (".05", "-.005", ".00").
std::string formatBigIntWithScale(const BigInt& n, std::int64_t nScale);

}  // namespace quelmarksql
