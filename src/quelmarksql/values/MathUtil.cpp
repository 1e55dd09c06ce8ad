/*
 * Does the sign-and-magnitude arithmetic behind decimal values. Digit text and big-endian
 * two's-complement bytes are read into 32-bit limbs and written back out from them, and the free
 * functions at the end wrap these conversions for callers. The multiply and add steps work on the
 * magnitude alone, so the readers build the magnitude first, set the sign afterwards and finish
 * with Trim().
 */
#include "quelmarksql/values/MathUtil.h"

#include <algorithm>
#include <limits>

namespace quelmarksql {

// Never destroyed: conversions that still run while the host exits use them.
const BigInt& BIG_ONE = *new BigInt(1);
const BigInt& BIG_TEN = *new BigInt(10);

// Zero leaves the limb list empty. The magnitude is taken by unsigned subtraction because negating
// the smallest 64-bit integer would overflow; it yields 2^63 here.
BigInt::BigInt(std::int64_t n) {
  m_bNeg = n < 0;
  std::uint64_t u = m_bNeg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  while (u != 0) {
    m_auMag.push_back(static_cast<std::uint32_t>(u));
    u >>= 32;
  }
}

// Keeps one form per number: no zero limb on top and no negative zero. IsZero() and the defaulted
// operator== compare the raw members and depend on it.
void BigInt::Trim() {
  while (!m_auMag.empty() && m_auMag.back() == 0) m_auMag.pop_back();
  if (m_auMag.empty()) m_bNeg = false;
}

BigInt& BigInt::MulSmall(std::uint32_t m) {
  std::uint64_t carry = 0;
  for (std::uint32_t& limb : m_auMag) {
    // Cannot overflow: (2^32 - 1)^2 plus a carry below 2^32 stays under 2^64.
    const std::uint64_t t = static_cast<std::uint64_t>(limb) * m + carry;
    limb = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0) m_auMag.push_back(static_cast<std::uint32_t>(carry));
  // Multiplying by 0 leaves zero limbs behind, which must go.
  Trim();
  return *this;
}

BigInt& BigInt::AddSmall(std::uint32_t a) {
  std::uint64_t carry = a;
  for (std::size_t i = 0; carry != 0 && i < m_auMag.size(); ++i) {
    const std::uint64_t t = static_cast<std::uint64_t>(m_auMag[i]) + carry;
    m_auMag[i] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  if (carry != 0) m_auMag.push_back(static_cast<std::uint32_t>(carry));
  return *this;
}

std::optional<BigInt> BigInt::FromDecimal(std::string_view s) {
  bool bNeg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    bNeg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  BigInt n;
  // Nine digits at a time.
  std::size_t i = 0;
  // The short group comes first so that the later ones are full: "12345678901" is read as "12",
  // then as 12 * 10^9 + 345678901.
  std::size_t first = s.size() % 9 == 0 ? 9 : s.size() % 9;
  while (i < s.size()) {
    const std::size_t len = i == 0 ? first : 9;
    std::uint32_t chunk = 0;
    std::uint32_t scale = 1;
    for (std::size_t k = 0; k < len; ++k) {
      chunk = chunk * 10 + static_cast<std::uint32_t>(s[i + k] - '0');
      scale *= 10;
    }
    n.MulSmall(scale);
    n.AddSmall(chunk);
    i += len;
  }
  // Set only now, since AddSmall works on the magnitude; Trim() then turns "-0" into plain zero.
  n.m_bNeg = bNeg;
  n.Trim();
  return n;
}

std::string BigInt::AbsDecimal() const {
  if (m_auMag.empty()) return "0";
  std::vector<std::uint32_t> mag = m_auMag;
  std::vector<std::uint32_t> chunks;  // base 1e9, least significant first
  while (!mag.empty()) {
    std::uint64_t rem = 0;
    for (std::size_t i = mag.size(); i-- > 0;) {
      const std::uint64_t cur = (rem << 32) | mag[i];
      mag[i] = static_cast<std::uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    chunks.push_back(static_cast<std::uint32_t>(rem));
    while (!mag.empty() && mag.back() == 0) mag.pop_back();
  }
  // Only the top group goes without padding. 12000000345 splits into 345 and 12, and the 345 must
  // become "000000345".
  std::string out = std::to_string(chunks.back());
  for (std::size_t i = chunks.size() - 1; i-- > 0;) {
    std::string part = std::to_string(chunks[i]);
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

std::string BigInt::ToDecimal() const { return m_bNeg ? "-" + AbsDecimal() : AbsDecimal(); }

BigInt BigInt::FromTwosComplement(std::span<const std::uint8_t> aby) {
  BigInt n;
  if (aby.empty()) return n;
  const bool bNeg = (aby[0] & 0x80) != 0;
  n.m_auMag.assign((aby.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < aby.size(); ++i) {
    const std::size_t fromEnd = aby.size() - 1 - i;
    // A negative input is complemented byte by byte and gets 1 added below: FF 38 becomes 00 C7 =
    // 199, then 200, read as -200.
    const std::uint8_t b = bNeg ? static_cast<std::uint8_t>(~aby[i]) : aby[i];
    n.m_auMag[fromEnd / 4] |= static_cast<std::uint32_t>(b) << (8 * (fromEnd % 4));
  }
  if (bNeg) n.AddSmall(1);  // -(~x + 1)
  n.m_bNeg = bNeg;
  n.Trim();
  return n;
}

std::vector<std::uint8_t> BigInt::ToTwosComplement() const {
  // m = |n + 1| for a negative n, else n.
  std::vector<std::uint32_t> mag = m_auMag;
  if (m_bNeg) {
    for (std::uint32_t& limb : mag) {
      // A zero limb wraps to all ones and passes the borrow on to the next limb.
      if (limb-- != 0) break;
    }
    while (!mag.empty() && mag.back() == 0) mag.pop_back();
  }
  std::vector<std::uint8_t> out;
  for (std::size_t i = mag.size(); i-- > 0;) {
    for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<std::uint8_t>(mag[i] >> sh));
  }
  const auto firstNonZero = std::find_if(out.begin(), out.end(), [](std::uint8_t b) { return b != 0; });
  out.erase(out.begin(), firstNonZero);
  if (out.empty()) out.push_back(0);
  if (m_bNeg) {
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(~b);
  }
  const bool bTopSet = (out[0] & 0x80) != 0;
  // The top bit must agree with the sign, otherwise one sign byte goes in front: 128 becomes 00
  // 80, while -128 fits in 80 alone.
  if (bTopSet != m_bNeg) out.insert(out.begin(), m_bNeg ? 0xFF : 0x00);
  return out;
}

std::optional<std::int64_t> BigInt::ToInt64() const {
  if (m_auMag.size() > 2) return std::nullopt;
  std::uint64_t u = 0;
  for (std::size_t i = m_auMag.size(); i-- > 0;) u = (u << 32) | m_auMag[i];
  if (m_bNeg) {
    // The negative side reaches one further than the positive one, to -2^63.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - u);
  }
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(u);
}

BigInt convertByteSliceToSignedBigInt(std::span<const std::uint8_t> aby) { return BigInt::FromTwosComplement(aby); }

std::vector<std::uint8_t> convertBigIntToByteSlice(const BigInt& n) { return n.ToTwosComplement(); }

std::uint64_t bigIntDigitCount(const BigInt& n) { return n.AbsDecimal().size(); }

// The point is placed in the digits of |n| and the sign added last: -12345 with scale 2 gives
// "-123.45", 12 with scale -3 gives "12000", and 5 with scale 2 gives ".05".
std::string formatBigIntWithScale(const BigInt& n, std::int64_t nScale) {
  std::string t = n.AbsDecimal();
  std::string out;
  if (nScale < 0) {
    out = t;
    out.append(static_cast<std::size_t>(-nScale), '0');
  } else if (nScale == 0) {
    out = t;
  } else if (static_cast<std::uint64_t>(nScale) >= t.size()) {
    out = ".";
    out.append(static_cast<std::size_t>(nScale) - t.size(), '0');
    out += t;
  } else {
    out = t;
    out.insert(t.size() - static_cast<std::size_t>(nScale), ".");
  }
  return n.IsNegative() ? "-" + out : out;
}

}  // namespace quelmarksql
