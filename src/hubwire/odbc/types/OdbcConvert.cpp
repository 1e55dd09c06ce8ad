/*
 * Reads text into the fields of ODBC C types and writes numbers back as text. A parser trims its
 * input, checks the shape, then the range, and sets bValid only at the end; a failure may carry an
 * error text in err, but several refusals set none, so bValid is what decides. The quick readers
 * give the same fields for untrimmed text that begins with a digit and answer only true or false.
 * The only shared state is the set of compiled patterns, which parseInterval uses and which does
 * not change once built.
 */
#include "hubwire/odbc/types/OdbcConvert.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "platform/Format.h"
#include "platform/Startup.h"
#include "platform/Utf8.h"

namespace hubwire::odbc {
namespace {

// The compiled patterns (made when the library loads; a direct caller that
// comes first makes them then).
struct Patterns {
  // Leading fields take at most nine digits, so the largest, 999999999, fits the 32-bit fields. \d
  // means ASCII digits in RE2. The sign is absent from these patterns because parseInterval
  // removes it first.
  RE2 reIntervalNumber{R"(^(\d{1,9})$)"};
  // The point and its digits form one optional part, so "5" and "5.25" match while "5." does not.
  RE2 reIntervalSecond{R"(^(\d{1,9})(?:\.(\d{1,9}))?$)"};
  RE2 reIntervalYearToMonth{R"(^(\d{1,9})-(\d{2})$)"};
  RE2 reIntervalDayToHour{R"(^(\d{1,9}) (\d{2})$)"};
  RE2 reIntervalDayToMinute{R"(^(\d{1,9}) (\d{2}):(\d{2})$)"};
  RE2 reIntervalDayToSecond{R"(^(\d{1,9}) (\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?$)"};
  RE2 reIntervalHourToMinute{R"(^(\d{1,9}):(\d{2})$)"};
  RE2 reIntervalHourToSecond{R"(^(\d{1,9}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?$)"};
  RE2 reIntervalMinuteToSecond{R"(^(\d{1,9}):(\d{2})(?:\.(\d{1,9}))?$)"};
};

const Patterns& patterns() {
  // A local static is built once even when threads race for it. It is never deleted, so it stays
  // usable while other static objects are being destroyed.
  static const Patterns* p = new Patterns();
  return *p;
}

const qm::StartupStep g_patternsStep(qm::StartupStage::BindingTables, 30, "ODBC conversion patterns",
                                     [] { (void)patterns(); });

// The input as an error text shows it: quoted, escaped, long ones cut.
std::string quoted(std::string_view s) {
  // The limit counts input bytes before escaping, so the shown text can be longer: 64 line breaks
  // take 128 characters. The dots stand outside the closing quote to mark the cut.
  constexpr std::size_t MAX_SHOWN = 64;
  if (s.size() > MAX_SHOWN) return "\"" + escapeForLog(s.substr(0, MAX_SHOWN)) + "\"...";
  return "\"" + escapeForLog(s) + "\"";
}

// The description comes first in the arguments but last in the text: "ab" is not a base-10
// integer. The description needs its own article.
qm::Error syntaxError(std::string_view sWhat, std::string_view s) {
  return qm::Error::New(qm::Sprintf("%v is not %v", quoted(s), sWhat));
}
qm::Error rangeError(std::string_view sWhat, std::string_view s) {
  return qm::Error::New(qm::Sprintf("%v is out of range for %v", quoted(s), sWhat));
}

bool isUnicodeSpace(std::uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run of typographic spaces, U+2000 to U+200A. The zero-width space U+200B lies just
      // past it and is not trimmed.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point of the valid sequence of `len` bytes at s[i].
std::uint32_t codePointAt(std::string_view s, std::size_t i, std::size_t len) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return c0;
  // Drops the length bits of the lead byte, then adds six bits per following byte. For C2 A0 the
  // mask is 0x1F, leaving 2, and 2 * 64 + 0x20 gives 0xA0, the no-break space.
  std::uint32_t cp = c0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool allDigits(std::string_view s) {
  // Callers rely on empty text not counting as digits: it is how parseNumeric refuses "." and the
  // unsigned branch of parseIntOrFloat refuses blank input.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Two ASCII digits at s[i] as a number; -1 otherwise.
int twoDigits(std::string_view s, std::size_t i) {
  // The length test comes first, so a text that is too short gives -1 and is never read past its
  // end. That lets readDate and readTime call this before they have checked the size.
  if (i + 2 > s.size() || !allDigits(s.substr(i, 2))) return -1;
  return (s[i] - '0') * 10 + (s[i + 1] - '0');
}

// "YYYY-MM-DD" exactly (10 bytes).
bool readDate(std::string_view s, std::uint16_t& y, std::uint16_t& m, std::uint16_t& d, qm::Error& err) {
  // The size test must stay in front, since s[4] and s[7] are read only when it holds. The outputs
  // are written only once everything has passed.
  const bool bShape = s.size() == 10 && allDigits(s.substr(0, 4)) && s[4] == '-' && s[7] == '-';
  const int nMonth = twoDigits(s, 5), nDay = twoDigits(s, 8);
  if (!bShape || nMonth < 0 || nDay < 0) {
    err = syntaxError("a date of the form YYYY-MM-DD", s);
    return false;
  }
  const int nYear = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  if (nMonth < 1 || nMonth > 12) {
    err = rangeError("a month", s);
    return false;
  }
  // Comes after the month check because daysInMonth uses the month as an array index. 2023-02-29
  // has the right shape and fails here, since 29 is above 28.
  if (nDay < 1 || nDay > daysInMonth(nYear, nMonth)) {
    err = rangeError("a day of that month", s);
    return false;
  }
  y = static_cast<std::uint16_t>(nYear), m = static_cast<std::uint16_t>(nMonth), d = static_cast<std::uint16_t>(nDay);
  return true;
}

// "HH:MM:SS" exactly (8 bytes).
bool readTime(std::string_view s, std::uint16_t& h, std::uint16_t& mi, std::uint16_t& sec, qm::Error& err) {
  const int nHour = twoDigits(s, 0), nMinute = twoDigits(s, 3), nSecond = twoDigits(s, 6);
  if (s.size() != 8 || s[2] != ':' || s[5] != ':' || nHour < 0 || nMinute < 0 || nSecond < 0) {
    err = syntaxError("a time of the form HH:MM:SS", s);
    return false;
  }
  // The highest second is 59, so the leap second 23:59:60 is a range error, as is 24:00:00.
  if (nHour > 23 || nMinute > 59 || nSecond > 59) {
    err = rangeError("a time of day", s);
    return false;
  }
  h = static_cast<std::uint16_t>(nHour), mi = static_cast<std::uint16_t>(nMinute),
  sec = static_cast<std::uint16_t>(nSecond);
  return true;
}

// An unsigned decimal of ASCII digits into 32 bits.
bool readUint32(std::string_view s, std::uint32_t& u, qm::Error& err) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), u, 10);
  // from_chars stops at the first character it cannot use, so the pointer test is what refuses
  // "12x".
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return true;
  err = r.ec == std::errc::result_out_of_range ? rangeError("an unsigned 32-bit number", s)
                                               : syntaxError("an unsigned decimal number", s);
  return false;
}

// A float as the standard number parser reads it (sign, digits, fraction,
// exponent, "inf", "nan"), into T. A value too small to be told from zero
// reads as zero; one beyond the largest finite value is out of range.
template <class T>
bool readFloat(std::string_view s, double& d, qm::Error& err, std::string_view sWhat) {
  std::string_view body = s;
  // from_chars takes no leading plus, so one is removed. It stays in front of a second sign, which
  // leaves "+-5" and "++5" to be refused.
  if (body.size() > 1 && body[0] == '+' && body[1] != '-' && body[1] != '+') body.remove_prefix(1);
  T v{};
  // T sets the limit: 1e39 is too large for float but fits double, although both results are
  // handed back as a double.
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ptr != body.data() + body.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) ||
      body.empty()) {
    err = syntaxError("a floating-point number", s);
    return false;
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Too large, or too small: the wider reading tells which.
    long double w = 0;
    // Read as a float, "1e39" gives w = 1e39 and is refused, while "1e-50" gives w below 1 and
    // becomes zero with its sign kept.
    const auto rw = std::from_chars(body.data(), body.data() + body.size(), w, std::chars_format::general);
    if (rw.ec == std::errc() && std::fabs(w) < 1.0L) {
      d = std::signbit(w) ? -0.0 : 0.0;
      return true;
    }
    err = rangeError(sWhat, s);
    return false;
  }
  d = static_cast<double>(v);
  return true;
}

// Decimal digits into a little-endian magnitude of at most 16 bytes.
bool readMagnitude(std::string_view sDigits, std::array<std::uint8_t, SQL_MAX_NUMERIC_LEN>& aby) {
  // Multiplies the whole number by ten and adds the next digit, lowest byte first: "300" ends as
  // 0x2C, 0x01. The carry never exceeds 9, as 255 * 10 + 9 = 2559 and 2559 / 256 is 9. The caller
  // must pass digits only, and on false the array holds a partial value.
  aby.fill(0);
  for (char c : sDigits) {
    unsigned carry = static_cast<unsigned>(c - '0');
    for (std::uint8_t& b : aby) {
      const unsigned v = b * 10u + carry;
      b = static_cast<std::uint8_t>(v & 0xFF);
      carry = v >> 8;
    }
    if (carry != 0) return false;  // more than 16 bytes
  }
  return true;
}

}  // namespace

// nMonth must be 1 to 12, since it indexes the table unchecked. The century rule makes 1900 a
// common year and 2000 a leap year.
int daysInMonth(int nYear, int nMonth) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool bLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
  return nMonth == 2 && bLeap ? 29 : DAYS[nMonth - 1];
}

std::string_view trimSpace(std::string_view s) {
  // Most texts start and end with an ASCII character that is not a blank.
  auto plainEnd = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // A byte from 0x80 up may end a Unicode space such as U+00A0, so it takes the slow path.
    return u < 0x80 && u != ' ' && (u < '\t' || u > '\r');
  };
  if (s.empty() || (plainEnd(s.front()) && plainEnd(s.back()))) return s;
  std::size_t b = 0;
  while (b < s.size()) {
    // Moves by whole sequences, so a space of several bytes is removed entirely or not at all. A
    // length of 0 ends the trimming.
    const std::size_t len = qm::Utf8SequenceLength(s, b);
    if (len == 0 || !isUnicodeSpace(codePointAt(s, b, len))) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // The start of the last sequence: back over continuation bytes (at most 3).
    std::size_t k = e - 1;
    while (k > b && e - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    const std::size_t len = qm::Utf8SequenceLength(s, k);
    // The sequence found at k must end exactly at e; otherwise the bytes walked back over do not
    // belong to it, and they are kept.
    if (len == 0 || k + len != e || !isUnicodeSpace(codePointAt(s, k, len))) break;
    e = k;
  }
  // The result is a view into the caller's text, so it lasts only as long as that text does.
  return s.substr(b, e - b);
}

ParsedBit parseBit(std::string_view sInput) {
  const std::string_view s = trimSpace(sInput);
  ParsedBit r;
  // Exactly one character is accepted, so "01", "+1" and "true" are not.
  if (s == "0" || s == "1") {
    r.uValue = static_cast<std::uint8_t>(s[0] - '0');
    r.bValid = true;
  }
  return r;
}

ParsedIntOrFloat parseIntOrFloat(SQLSMALLINT TargetType, std::string_view sInput) {
  const std::string_view s = trimSpace(sInput);
  ParsedIntOrFloat r;
  int nBits = 8;
  switch (TargetType) {
    case SQL_C_LONG: case SQL_C_FLOAT: case SQL_C_ULONG: case SQL_C_SLONG: nBits = 32; break;
    case SQL_C_SHORT: case SQL_C_USHORT: case SQL_C_SSHORT: nBits = 16; break;
    case SQL_C_DOUBLE: case SQL_C_UBIGINT: case SQL_C_SBIGINT: nBits = 64; break;
    default: break;
  }
  // Set before any parsing, so it is there on failure too. A type outside the first switch counts
  // as one byte.
  r.nByteCount = nBits / 8;
  switch (TargetType) {
    case SQL_C_LONG: case SQL_C_SHORT: case SQL_C_STINYINT: case SQL_C_SBIGINT: case SQL_C_SLONG:
    case SQL_C_SSHORT: case SQL_C_TINYINT: {
      std::string_view digits = s;
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      std::int64_t n = 0;
      const auto c = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
      const std::string sWhat = qm::Sprintf("a signed %v-bit integer", nBits);
      // With the plus gone, from_chars would read "+-5" as -5, so that pair is refused here. An
      // overflowing number is still consumed to its end, so it passes this test and is reported as
      // out of range below.
      if (digits.empty() || (!digits.empty() && digits[0] == '-' && (s[0] == '+')) ||
          c.ptr != digits.data() + digits.size() || (c.ec != std::errc() && c.ec != std::errc::result_out_of_range)) {
        r.err = syntaxError("a base-10 integer", s);
        return r;
      }
      // 64 bits are handled apart because the shift would leave no room for the sign. For 8 bits
      // the limits are 127 and -127 - 1 = -128, so "300" is out of range.
      const std::int64_t nMax = nBits == 64 ? std::numeric_limits<std::int64_t>::max()
                                            : (std::int64_t{1} << (nBits - 1)) - 1;
      if (c.ec == std::errc::result_out_of_range || n > nMax || n < -nMax - 1) {
        r.err = rangeError(sWhat, s);
        return r;
      }
      r.nOutput = n;
      r.bValid = true;
      return r;
    }
    case SQL_C_FLOAT:
      r.bValid = readFloat<float>(s, r.dOutput, r.err, "a single-precision float");
      return r;
    case SQL_C_DOUBLE:
      r.bValid = readFloat<double>(s, r.dOutput, r.err, "a double-precision float");
      return r;
    case SQL_C_UTINYINT: case SQL_C_UBIGINT: case SQL_C_ULONG: case SQL_C_USHORT: {
      std::uint64_t u = 0;
      const auto c = std::from_chars(s.data(), s.data() + s.size(), u, 10);
      // allDigits rules out both signs, so "-1" and "+5" count as syntax errors here, not range
      // errors.
      if (!allDigits(s) || (c.ec != std::errc() && c.ec != std::errc::result_out_of_range)) {
        r.err = syntaxError("an unsigned base-10 integer", s);
        return r;
      }
      // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 16 bits the limit
      // is 65535.
      const std::uint64_t uMax = nBits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                             : (std::uint64_t{1} << nBits) - 1;
      if (c.ec == std::errc::result_out_of_range || u > uMax) {
        r.err = rangeError(qm::Sprintf("an unsigned %v-bit integer", nBits), s);
        return r;
      }
      r.uOutput = u;
      r.bValid = true;
      return r;
    }
    default:
      // An unsupported type comes back with neither bValid nor err set.
      return r;
  }
}

// Gives an integer magnitude and a power of ten. "-12.50" has the digits 1250, loses one zero and
// becomes 125 with scale 1, precision 3 and sign 0. Refusals set no error text.
ParsedNumeric parseNumeric(std::string_view sInput) {
  const std::string_view s = trimSpace(sInput);
  ParsedNumeric r;
  const std::size_t nDot = s.find('.');
  std::string_view sInteger = s.substr(0, nDot);
  const std::string_view sFraction = nDot == std::string_view::npos ? std::string_view() : s.substr(nDot + 1);
  if (sFraction.find('.') != std::string_view::npos) return r;
  // Keeps nScale at 127 or less, the most its signed byte can hold.
  if (sFraction.size() >= 128) return r;
  bool bNegative = false;
  if (!sInteger.empty() && sInteger[0] == '-') {
    bNegative = true;
    sInteger.remove_prefix(1);
  } else if (!sInteger.empty() && sInteger[0] == '+') {
    sInteger.remove_prefix(1);
  }
  std::string sDigits;
  sDigits.reserve(sInteger.size() + sFraction.size());
  sDigits.append(sInteger).append(sFraction);
  // Only one leading sign was removed, so another one anywhere fails here. ".5" passes, as its
  // digits are not empty.
  if (!allDigits(sDigits)) return r;  // empty, letters, signs, an exponent
  std::size_t nKeep = sDigits.size();
  while (nKeep > 1 && sDigits[nKeep - 1] == '0') --nKeep;
  // Every zero dropped lowers the scale by one, which keeps the value: "1200" becomes 12 with
  // scale -2. One digit is kept in all cases, so "0.00" becomes 0 with scale 0.
  const std::int64_t nScale =
      static_cast<std::int64_t>(sFraction.size()) - static_cast<std::int64_t>(sDigits.size() - nKeep);
  // A scale the structure cannot hold is refused, never wrapped.
  if (nScale < std::numeric_limits<std::int8_t>::min()) return r;
  sDigits.resize(nKeep);
  if (!readMagnitude(sDigits, r.abyVal)) return r;
  const std::int64_t nPrecision = std::max<std::int64_t>(static_cast<std::int64_t>(nKeep), nScale);
  // Leading zeros count as digits but add nothing to the magnitude, so a long run of them can pass
  // readMagnitude and still exceed 255 digits.
  r.uPrecision = static_cast<std::uint8_t>(std::min<std::int64_t>(nPrecision, 255));
  r.nScale = static_cast<std::int8_t>(nScale);
  // SQL_NUMERIC_STRUCT marks a positive number with 1 and a negative one with 0.
  r.uSign = bNegative ? 0 : 1;
  r.bValid = true;
  return r;
}

// Only the first ten bytes are judged, so "2024-05-01 10:20:30" gives its date and the rest is
// ignored. Shorter text is refused without an error text, while ten bytes that are no date set
// one.
ParsedDate parseDatePrefix(std::string_view sInput) {
  const std::string_view s = trimSpace(sInput);
  ParsedDate r;
  if (s.size() < 10) return r;
  r.bValid = readDate(s.substr(0, 10), r.uYear, r.uMonth, r.uDay, r.err);
  return r;
}

// Works as parseDatePrefix does, on eight bytes: "10:20:30.5" gives 10:20:30 and loses the
// fraction.
ParsedTime parseTimePrefix(std::string_view sInput) {
  const std::string_view s = trimSpace(sInput);
  ParsedTime r;
  if (s.size() < 8) return r;
  r.bValid = readTime(s.substr(0, 8), r.uHour, r.uMinute, r.uSecond, r.err);
  return r;
}

namespace {

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the leading "YYYY-MM-DD HH:MM:SS" with an optional "."
// and 1 to 9 digits (ASCII digits only; a tenth digit and on are left
// out, as is a "." without a digit); 0 when s does not start so.
std::size_t timestampPrefixLength(std::string_view s) {
  // In this mask d stands for a digit, and every other character must appear as it is.
  static constexpr char SHAPE[] = "dddd-dd-dd dd:dd:dd";
  if (s.size() < 19) return 0;
  for (std::size_t k = 0; k < 19; ++k) {
    if (SHAPE[k] == 'd' ? !asciiDigit(s[k]) : s[k] != SHAPE[k]) return 0;
  }
  // A fraction needs both the point and a digit, so the result is either 19 or from 21 to 29, and
  // never 20.
  if (s.size() < 21 || s[19] != '.' || !asciiDigit(s[20])) return 19;
  std::size_t e = 21;
  while (e < s.size() && e < 29 && asciiDigit(s[e])) ++e;
  return e;
}

}  // namespace

ParsedTimestamp parseTimestampPrefix(std::string_view sInput) {
  const std::string_view s = trimSpace(sInput);
  ParsedTimestamp r;
  const std::size_t nMatch = timestampPrefixLength(s);
  // A wrong shape is refused without an error text. Past this point the shape is known to be
  // right, so readDate and readTime can fail only on range, such as month 13, and they set err.
  if (nMatch == 0) return r;
  const std::string_view sMatch = s.substr(0, nMatch);
  if (!readDate(sMatch.substr(0, 10), r.uYear, r.uMonth, r.uDay, r.err)) return r;
  if (!readTime(sMatch.substr(11, 8), r.uHour, r.uMinute, r.uSecond, r.err)) return r;
  if (sMatch.size() > 20) {
    const std::string_view sFraction = sMatch.substr(20);  // 1 to 9 digits after "."
    std::uint32_t u = 0;
    for (char c : sFraction) u = u * 10 + static_cast<std::uint32_t>(c - '0');
    // Pads the fraction to nine digits: ".5" starts as 5 and is multiplied by ten eight times,
    // giving 500000000. Nine digits at most fit 32 bits.
    for (std::size_t k = sFraction.size(); k < 9; ++k) u *= 10;
    r.uNanos = u;
  }
  r.bValid = true;
  return r;
}

namespace {

// Two ASCII digits at p as a number; above 99 when one is not a digit.
inline unsigned twoDigitsAt(const char* p) {
  // A character below '0' wraps to a huge unsigned number, so one comparison catches both sides.
  // The answer 100 lies beyond every limit that quickDate and quickTime test.
  const unsigned a = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  const unsigned b = static_cast<unsigned char>(p[1]) - unsigned{'0'};
  return a > 9 || b > 9 ? 100 : a * 10 + b;
}

// "YYYY-MM-DD" at p (10 bytes there), a valid calendar date.
inline bool quickDate(const char* p, std::uint16_t& y, std::uint16_t& m, std::uint16_t& d) {
  const unsigned uCentury = twoDigitsAt(p), uYear2 = twoDigitsAt(p + 2);
  const unsigned uMonth = twoDigitsAt(p + 5), uDay = twoDigitsAt(p + 8);
  // Subtracting 1 turns month or day 0 into a huge number, so a single test refuses zero and
  // values that are too high.
  if (p[4] != '-' || p[7] != '-' || uCentury > 99 || uYear2 > 99 || uMonth - 1 > 11 || uDay - 1 > 30) return false;
  const int nYear = static_cast<int>(uCentury * 100 + uYear2);
  // Every month has 28 days, so the calendar is consulted only for later days. The month has been
  // checked above, as daysInMonth requires.
  if (uDay > 28 && static_cast<int>(uDay) > daysInMonth(nYear, static_cast<int>(uMonth))) return false;
  y = static_cast<std::uint16_t>(nYear), m = static_cast<std::uint16_t>(uMonth), d = static_cast<std::uint16_t>(uDay);
  return true;
}

// "HH:MM:SS" at p (8 bytes there), a valid time of day.
inline bool quickTime(const char* p, std::uint16_t& h, std::uint16_t& mi, std::uint16_t& sec) {
  const unsigned uHour = twoDigitsAt(p), uMinute = twoDigitsAt(p + 3), uSecond = twoDigitsAt(p + 6);
  if (p[2] != ':' || p[5] != ':' || uHour > 23 || uMinute > 59 || uSecond > 59) return false;
  h = static_cast<std::uint16_t>(uHour), mi = static_cast<std::uint16_t>(uMinute),
  sec = static_cast<std::uint16_t>(uSecond);
  return true;
}

}  // namespace

// The parsers trim white space from both ends first; a text that starts
// with an ASCII digit has none in front, and what they read of it (digits
// and punctuation) never reaches white space at its end, so reading the
// untrimmed text gives the same fields.
bool quickDatePrefix(std::string_view s, ParsedDate& r) {
  // The size test guards the ten bytes quickDate reads without checking. False covers a leading
  // blank as well as a bad date and gives no reason; parseDatePrefix trims and can set err.
  if (s.size() < 10 || !quickDate(s.data(), r.uYear, r.uMonth, r.uDay)) return false;
  r.bValid = true;
  return true;
}

bool quickTimePrefix(std::string_view s, ParsedTime& r) {
  if (s.size() < 8 || !quickTime(s.data(), r.uHour, r.uMinute, r.uSecond)) return false;
  r.bValid = true;
  return true;
}

bool quickTimestampPrefix(std::string_view s, ParsedTimestamp& r) {
  // On false the date fields may already be written while bValid is left as it was, so the caller
  // must go by the return value.
  if (s.size() < 19 || s[10] != ' ' || !quickDate(s.data(), r.uYear, r.uMonth, r.uDay) ||
      !quickTime(s.data() + 11, r.uHour, r.uMinute, r.uSecond))
    return false;
  std::uint32_t uNanos = 0;
  if (s.size() > 20 && s[19] == '.') {
    // 1 to 9 digits, scaled to nanoseconds.
    static constexpr std::uint32_t SCALE[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                              10000,      1000,      100,      10,      1};
    const std::size_t nEnd = s.size() < 29 ? s.size() : 29;
    std::size_t e = 20;
    // Stops at the first non-digit or after nine digits. With no digit after the point, e stays 20
    // and uNanos stays 0.
    for (unsigned d; e < nEnd && (d = static_cast<unsigned char>(s[e]) - unsigned{'0'}) <= 9; ++e)
      uNanos = uNanos * 10 + d;
    // Indexed by the number of digits read: ".25" gives 25 * SCALE[2] = 250000000.
    uNanos *= SCALE[e - 20];
  }
  // Written even without a fraction, so a reused r keeps no old nanoseconds.
  r.uNanos = uNanos;
  r.bValid = true;
  return true;
}

// Picks a pattern and the target fields by type, then copies the matched groups into them in
// order. "-3 04:05:06" as SQL_C_INTERVAL_DAY_TO_SECOND sets bNegative, day 3, hour 4, minute 5 and
// second 6. Text that does not match is refused without an error text.
ParsedInterval parseInterval(SQLSMALLINT TargetType, std::string_view sInput) {
  std::string_view s = trimSpace(sInput);
  ParsedInterval r;
  // Only a minus directly before the digits is taken; "+5" and "- 5" then fail to match.
  if (!s.empty() && s[0] == '-') {
    r.bNegative = true;
    s.remove_prefix(1);
  }
  const Patterns& p = patterns();
  const RE2* re = nullptr;
  // Fields the groups fill, in group order.
  std::uint32_t* apField[5] = {};
  // Year-month and day-time intervals share two fields: uYearOrDay holds years or days, and
  // uMonthOrHour months or hours. TargetType tells which is meant.
  switch (TargetType) {
    case SQL_C_INTERVAL_YEAR: re = &p.reIntervalNumber, apField[0] = &r.uYearOrDay; break;
    case SQL_C_INTERVAL_MONTH: re = &p.reIntervalNumber, apField[0] = &r.uMonthOrHour; break;
    case SQL_C_INTERVAL_DAY: re = &p.reIntervalNumber, apField[0] = &r.uYearOrDay; break;
    case SQL_C_INTERVAL_HOUR: re = &p.reIntervalNumber, apField[0] = &r.uMonthOrHour; break;
    case SQL_C_INTERVAL_MINUTE: re = &p.reIntervalNumber, apField[0] = &r.uMinute; break;
    case SQL_C_INTERVAL_SECOND:
      re = &p.reIntervalSecond, apField[0] = &r.uSecond, apField[1] = &r.uFraction;
      break;
    case SQL_C_INTERVAL_YEAR_TO_MONTH:
      re = &p.reIntervalYearToMonth, apField[0] = &r.uYearOrDay, apField[1] = &r.uMonthOrHour;
      break;
    case SQL_C_INTERVAL_DAY_TO_HOUR:
      re = &p.reIntervalDayToHour, apField[0] = &r.uYearOrDay, apField[1] = &r.uMonthOrHour;
      break;
    case SQL_C_INTERVAL_DAY_TO_MINUTE:
      re = &p.reIntervalDayToMinute, apField[0] = &r.uYearOrDay, apField[1] = &r.uMonthOrHour,
      apField[2] = &r.uMinute;
      break;
    case SQL_C_INTERVAL_DAY_TO_SECOND:
      re = &p.reIntervalDayToSecond, apField[0] = &r.uYearOrDay, apField[1] = &r.uMonthOrHour,
      apField[2] = &r.uMinute, apField[3] = &r.uSecond, apField[4] = &r.uFraction;
      break;
    case SQL_C_INTERVAL_HOUR_TO_MINUTE:
      re = &p.reIntervalHourToMinute, apField[0] = &r.uMonthOrHour, apField[1] = &r.uMinute;
      break;
    case SQL_C_INTERVAL_HOUR_TO_SECOND:
      re = &p.reIntervalHourToSecond, apField[0] = &r.uMonthOrHour, apField[1] = &r.uMinute,
      apField[2] = &r.uSecond, apField[3] = &r.uFraction;
      break;
    case SQL_C_INTERVAL_MINUTE_TO_SECOND:
      re = &p.reIntervalMinuteToSecond, apField[0] = &r.uMinute, apField[1] = &r.uSecond,
      apField[2] = &r.uFraction;
      break;
    default:
      return r;
  }
  // The C type codes lie 100 above the SQL_IS_ codes of the interval structure:
  // SQL_C_INTERVAL_YEAR is 101 and gives 1.
  r.uIntervalType = static_cast<std::uint32_t>(TargetType - 100);
  const int nGroups = re->NumberOfCapturingGroups();
  re2::StringPiece groups[6];
  // Group 0 is the whole match, so one more slot than the pattern has groups is needed. The
  // longest pattern has five, which fills the array of six.
  if (!re->Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::ANCHOR_BOTH, groups, nGroups + 1)) return r;
  for (int i = 0; i < nGroups && i < 5; ++i) {
    const re2::StringPiece& g = groups[i + 1];
    // An optional fraction that was absent has null data, and its field keeps its initial value.
    if (g.data() == nullptr || g.empty() || apField[i] == nullptr) continue;
    if (!readUint32(std::string_view(g.data(), g.size()), *apField[i], r.err)) return r;
  }
  r.bValid = true;
  return r;
}

std::string plainDoubleText(double d) {
  // These come first so that the texts are the ones chosen here and not those of to_chars.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char ac[400];  // the longest plain form of a double is about 330 characters
  const auto r = std::to_chars(ac, ac + sizeof ac, d, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the length must come from r.ptr.
  return std::string(ac, r.ptr);
}

std::string doubleText(double d) {
  std::string s = plainDoubleText(d);
  if (s.size() <= static_cast<std::size_t>(DOUBLE_TEXT_WIDTH)) return s;
  char ac[64];
  // With no precision given, this is the shortest form that reads back to the same double: 1e300
  // takes 301 characters in plain form but only 6 as "1e+300".
  const auto r = std::to_chars(ac, ac + sizeof ac, d, std::chars_format::scientific);
  return std::string(ac, r.ptr);
}

// Moves a long plain decimal to scientific form without rounding, so many significant digits still
// give a long text. Past the width test, "-0.00012300" would have its point at 1 and first nonzero
// digit at 4, so the exponent is 1 - 4 - 1 = -4 and the result "-1.23e-04".
std::string numberText(std::string_view sPlain) {
  if (sPlain.size() <= static_cast<std::size_t>(NUMBER_TEXT_WIDTH)) return std::string(sPlain);
  std::string_view s = sPlain;
  const bool bNegative = s.front() == '-';
  if (bNegative) s.remove_prefix(1);
  const std::size_t nPoint = std::min(s.find('.'), s.size());
  std::string sDigits(s.substr(0, nPoint));
  if (nPoint < s.size()) sDigits.append(s.substr(nPoint + 1));
  // Text that is not a plain decimal, such as one with an exponent or a second point, is returned
  // unchanged.
  if (sDigits.empty() || sDigits.find_first_not_of("0123456789") != std::string::npos) return std::string(sPlain);
  const std::size_t nFirst = sDigits.find_first_not_of('0');
  // A long zero such as "-0.000..." becomes "0" and loses its sign.
  if (nFirst == std::string::npos) return "0";
  const std::int64_t nExponent = static_cast<std::int64_t>(nPoint) - static_cast<std::int64_t>(nFirst) - 1;
  // The exponent was computed from the point and the first nonzero digit, so removing zeros at
  // both ends does not affect it.
  sDigits.erase(sDigits.find_last_not_of('0') + 1);
  sDigits.erase(0, nFirst);
  std::string r = bNegative ? "-" : "";
  r += sDigits[0];
  if (sDigits.size() > 1) r.append(".").append(sDigits, 1);
  r += nExponent < 0 ? "e-" : "e+";
  const std::string sExponent = std::to_string(nExponent < 0 ? -nExponent : nExponent);
  // At least two exponent digits, as to_chars writes them in doubleText, so both give forms such
  // as e+05.
  if (sExponent.size() < 2) r += '0';
  return r + sExponent;
}

// Places the decimal point in an unscaled integer given as text: "12345" with scale 2 gives
// "123.45", and "12" with scale -3 gives "12000".
std::string formatScaledInteger(std::string_view sValue, int nScale) {
  if (nScale == 0) return std::string(sValue);
  bool bNegative = false;
  if (!sValue.empty() && sValue[0] == '-') {
    bNegative = true;
    sValue.remove_prefix(1);
  }
  std::string s(sValue);
  if (nScale < 0) {
    // Widened before the sign change, because the lowest int has no positive counterpart in its
    // own type.
    s.append(static_cast<std::size_t>(-static_cast<std::int64_t>(nScale)), '0');
  } else {
    const auto n = static_cast<std::size_t>(nScale);
    // Pads so that one digit always stands before the point: "-5" with scale 2 becomes "005", then
    // "0.05", and the sign returns last as "-0.05".
    if (s.size() <= n) s.insert(0, n + 1 - s.size(), '0');
    s.insert(s.size() - n, 1, '.');
  }
  if (bNegative && s != "0") s.insert(0, 1, '-');
  return s;
}

}  // namespace hubwire::odbc
