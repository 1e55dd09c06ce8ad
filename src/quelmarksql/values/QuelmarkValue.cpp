/*
 * Renders, converts, builds and resizes single database values, held as a type code, a scale and
 * the raw bytes in the database's layout. String() is the centre: it picks a text form by type
 * code and serves the formatter, the nullable string and the fallback of AsHwType(). A null
 * carries no bytes but a declared byte count, which newQuelmarkBoundNull works out so that it
 * matches the length a present value of that type would have. For time types the scale is not
 * stored but follows from that length, so timeRanges, timeScale and the null's byte count must
 * change together.
 */
#include "quelmarksql/values/QuelmarkValue.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/values/MathUtil.h"
#include "quelmarksql/values/ValueDataTypes.h"
#include "quelmarksql/values/ValueParsers.h"
#include "quelmarksql/base/ByteSliceUtil.h"

namespace quelmarksql {

using namespace valtypes;

namespace {

// A range test, so it depends on the order of the type codes: whatever lies between the two ends
// counts as a time type.
bool isTimeOrTimestamp(std::uint16_t t) { return t >= T_TIME && t <= T_TIMESTAMP_WITH_TIME_ZONE; }
bool isIntervalWithSeconds(std::uint16_t t) {
  return t == T_INTERVAL_DAY_TO_SECOND || t == T_INTERVAL_HOUR_TO_SECOND || t == T_INTERVAL_MINUTE_TO_SECOND ||
         t == T_INTERVAL_SECOND;
}

// The width comes from the span, so callers check first that there are at most 8 bytes.
std::int64_t readSigned(std::span<const std::uint8_t> aby) { return readSignedBE(aby.data(), aby.size()); }

std::int32_t readInt32(std::span<const std::uint8_t> aby, std::size_t off) {
  return static_cast<std::int32_t>(readSigned(aby.subspan(off, 4)));
}

// A date is stored as the number YYYYMMDD minus 19000000: 1240315 plus 19000000 is 20240315,
// written "2024-03-15". The formatter below is reached only when that sum does not fit in eight
// digits.
std::string formatDate(std::int32_t nStored) {
  char b[10];
  if (writeDateText(nStored, b)) return std::string(b, 10);  // the common case, without the formatter
  const std::int64_t n = static_cast<std::int64_t>(nStored) + 19000000;
  return qm::Sprintf("%04d-%02d-%02d", n / 10000, (n % 10000) / 100, n % 100);
}

// The text of a DECIMAL of up to 8 bytes, as formatBigIntWithScale writes it,
// without a big integer.
std::string formatSmallDecimal(std::int64_t n, unsigned uScale) {
  // Larger than the text, because writeSmallDecimalText stores 16 or 20 bytes at a time and may
  // write past the length it returns; the resize cuts the surplus off.
  std::string out(42 + uScale, '\0');
  out.resize(writeSmallDecimalText(n, uScale, out.data()));
  return out;
}

// The shortest text that reads back as the same double; exponent form
// below 1e-4 and from 1e+06 on; "+Inf", "-Inf", "NaN".
std::string formatFloat(double d) {
  // Infinities are spelled out here so that the positive one gets its sign.
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return qm::Sprintf("%v", d);
}

// Bytes below 16 are hours west of UTC, the others are hours east with 16 added: 5 is -5, 21 is
// +5.
int zoneHour(std::uint8_t b) { return b < 16 ? -static_cast<int>(b) : static_cast<int>(b) - 16; }

// One end of a PERIOD with a time part. Date parts come first for timestamps.
std::string formatPeriodEnd(std::span<const std::uint8_t> aby, std::size_t off, bool bTimestamp, bool bZone,
                            bool bScaled) {
  std::string out;
  // The seconds lead, in front of the date, as a count of microseconds: 59250000 is second 59 with
  // fraction 250000.
  const std::int32_t nSecMicros = readInt32(aby, off);
  int nHour, nMinute;
  std::size_t zoneOff;
  if (bTimestamp) {
    // The year takes two big-endian bytes and is read as signed; month, day, hour and minute
    // follow in one byte each.
    const int nYear = static_cast<std::int16_t>(static_cast<std::uint16_t>(aby[off + 4] << 8 | aby[off + 5]));
    qm::Appendf(out, "%04d-%02d-%02d ", nYear, aby[off + 6], aby[off + 7]);
    nHour = aby[off + 8];
    nMinute = aby[off + 9];
    zoneOff = off + 10;
  } else {
    nHour = aby[off + 4];
    nMinute = aby[off + 5];
    zoneOff = off + 6;
  }
  qm::Appendf(out, "%02d:%02d:%02d", nHour, nMinute, nSecMicros / 1000000);
  if (bScaled) qm::Appendf(out, ".%06d", nSecMicros % 1000000);
  if (bZone) qm::Appendf(out, "%+03d:%02d", zoneHour(aby[zoneOff]), aby[zoneOff + 1]);
  return out;
}

// Length of the whole value, both ends together. String() compares it with the actual size before
// reading and finds the second end at half of it, so each half must match the offsets in
// formatPeriodEnd: 12 bytes for a timestamp with zone, 10 without.
std::size_t periodLength(std::uint16_t t) {
  switch (t) {
    case T_PERIOD_DATE:
      return 8;
    case T_PERIOD_TIME:
      return 12;
    case T_PERIOD_TIME_WITH_TIME_ZONE:
      return 16;
    case T_PERIOD_TIMESTAMP:
      return 20;
    default:
      return 24;
  }
}

}  // namespace

// The bytes are const from here on, so holders of the same sequence cannot change them under one
// another.
ByteSeq makeByteSeq(std::vector<std::uint8_t> aby) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(aby));
}

// For these types the stored bytes already are the text, and String() returns them unchanged.
bool isCharacterFormType(std::uint16_t t) {
  switch (t) {
    case T_CLOB_AS_INLINE:
    case T_VARCHAR:
    case T_CHAR:
    case T_LONG_VARCHAR:
    case T_DATE_ANSI:
    case T_XML:
    case T_JSON:
      return true;
    default:
      // Times, timestamps and intervals are held as text too; the range test relies on their codes
      // lying side by side.
      return t >= T_TIME && t <= T_INTERVAL_SECOND;
  }
}

// Types that AsHwType() hands out as raw bytes. Locators belong here even for character, XML and
// JSON data, since the value then holds the locator and not the text. String() shows these types
// in hex.
bool isByteFormType(std::uint16_t t) {
  switch (t) {
    case T_BLOB_AS_INLINE:
    case T_BLOB_AS_LOCATOR:
    case T_CLOB_AS_LOCATOR:
    case T_VARBYTE:
    case T_BYTE:
    case T_LONG_VARBYTE:
    case T_XML_AS_LOCATOR:
    case T_JSON_AS_LOCATOR:
      return true;
    default:
      return false;
  }
}

namespace {

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Needs u below 100: the two digits of u start at offset 2 * u, so 42 is found at 84.
void putPair(char* out, unsigned u) { std::memcpy(out, kPairs + 2 * u, 2); }

// The 8 digits of u (below 10^8) as the bytes of a number, the first digit
// in the lowest byte: made in registers, so that nothing is read back from
// memory just written in pieces.
std::uint64_t eightDigitBytes(std::uint32_t u) {
  // 12345678 splits into 1234 and 5678, then into the pairs 12, 34, 56 and 78, which go to ever
  // higher bits. Copying the result to memory gives the digits in reading order on a little-endian
  // host, which the callers' memcpy and shifts depend on.
  const std::uint32_t hi = u / 10000, lo = u % 10000;
  auto pair = [](unsigned v) {
    std::uint16_t p;
    std::memcpy(&p, kPairs + 2 * v, 2);
    return static_cast<std::uint64_t>(p);
  };
  return pair(hi / 100) | pair(hi % 100) << 16 | pair(lo / 100) << 32 | pair(lo % 100) << 48;
}

// The count of u's decimal digits (1 to 20): floor(log10(u)) from its bit
// width, corrected by one comparison.
unsigned digitCount(std::uint64_t u) {
  static constexpr std::uint64_t kPow10[20] = {1ull,
                                                10ull,
                                                100ull,
                                                1000ull,
                                                10000ull,
                                                100000ull,
                                                1000000ull,
                                                10000000ull,
                                                100000000ull,
                                                1000000000ull,
                                                10000000000ull,
                                                100000000000ull,
                                                1000000000000ull,
                                                10000000000000ull,
                                                100000000000000ull,
                                                1000000000000000ull,
                                                10000000000000000ull,
                                                100000000000000000ull,
                                                1000000000000000000ull,
                                                10000000000000000000ull};
  // 1233 / 4096 is close to log10(2). Both 999 and 1000 are 10 bits wide and give 3; the
  // comparison with 1000 then makes the count 3 for the first and 4 for the second. The widest
  // input gives index 19, the last of the table, and the max makes zero count as one digit.
  const unsigned approx = (static_cast<unsigned>(std::bit_width(u | 1)) * 1233) >> 12;
  return std::max(1u, approx + (u >= kPow10[approx] ? 1u : 0u));
}

// Writes u as 20 digits, leading zeros included, into out[0..19] (no loop,
// so that the divisions overlap); returns the count of its significant
// digits.
std::size_t writeTwentyDigits(std::uint64_t u, char* out) {
  // The digits are split 4 + 8 + 8, so that each of the lower two parts stays below 10^8 as
  // eightDigitBytes needs.
  const auto top = static_cast<std::uint32_t>(u / 10000000000000000ull);  // at most 1844
  const std::uint64_t rest = u % 10000000000000000ull;
  putPair(out, top / 100);
  putPair(out + 2, top % 100);
  const std::uint64_t mid = eightDigitBytes(static_cast<std::uint32_t>(rest / 100000000));
  const std::uint64_t low = eightDigitBytes(static_cast<std::uint32_t>(rest % 100000000));
  std::memcpy(out + 4, &mid, 8);
  std::memcpy(out + 12, &low, 8);
  return digitCount(u);
}

}  // namespace

// Returns the length of the text and adds no terminator. Bytes beyond that length may be
// overwritten, so out needs room for at least 40 bytes, and for uScale + 2 when that is more. For
// example, -12 with scale 4 gives "-.0012" and returns 6; 12345 with scale 2 gives "123.45".
std::size_t writeSmallDecimalText(std::int64_t n, unsigned uScale, char* out) {
  // Unsigned subtraction, because the smallest 64-bit integer has no positive counterpart.
  const std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  // Written without a test; for a number that is not negative k is 0 and the first digit or the
  // point overwrites it.
  out[0] = '-';
  const std::size_t k = n < 0 ? 1 : 0;
  // Both limits come from the 16 digits that one 128-bit number holds: the value and the fraction
  // must each fit.
  if (u < 10000000000000000ull && uScale <= 16) {
    // Up to 16 digits: as 16 bytes of one 128-bit number, shifted so that
    // the wanted digits come first and stored 16 bytes at a time.
    const unsigned __int128 digits =
        eightDigitBytes(static_cast<std::uint32_t>(u / 100000000)) |
        static_cast<unsigned __int128>(eightDigitBytes(static_cast<std::uint32_t>(u % 100000000))) << 64;
    const unsigned nd = digitCount(u);
    // Moves the last nLast digits to the front. nLast must not be 0, as that would shift by the
    // full 128 bits, which is undefined; nd is at least 1, and scale 0 returns before the fraction
    // is taken.
    const auto tail = [&digits](unsigned nLast) { return digits >> (8 * (16 - nLast)); };
    if (nd <= uScale) {  // no integer digits: ".0012"
      out[k] = '.';
      const unsigned __int128 f = tail(uScale);
      std::memcpy(out + k + 1, &f, 16);
      return k + 1 + uScale;
    }
    const unsigned __int128 i = tail(nd);
    // Stores the whole digit run, fraction included. The point and the fraction are written over
    // its tail afterwards, so this store has to come first.
    std::memcpy(out + k, &i, 16);
    if (uScale == 0) return k + nd;
    const std::size_t nInt = nd - uScale;
    out[k + nInt] = '.';
    const unsigned __int128 f = tail(uScale);
    std::memcpy(out + k + nInt + 1, &f, 16);
    return k + nInt + 1 + uScale;
  }
  // The digits end at buf + 40 after at least 20 zeros, so that a scale up
  // to 20 finds its leading zeros in place; parts are copied 20 bytes at a
  // time, the length counting only what belongs to the text.
  char buf[64];
  std::memset(buf, '0', sizeof buf);
  char* const end = buf + 40;
  // Fills buf[20..39], right up to end. The 20-byte copies below may run on past end, but start at
  // most one byte before it at the latest, so they stay inside the 64 bytes.
  const std::size_t nd = writeTwentyDigits(u, buf + 20);
  std::size_t at = k;
  // More places than the zero run is used for. A 64-bit integer has at most 19 digits, so there is
  // no integer part and uScale - nd is positive.
  if (uScale > 20) {
    out[at++] = '.';
    std::memset(out + at, '0', uScale - nd);
    at += uScale - nd;
    std::memcpy(out + at, end - nd, nd);
    return at + nd;
  }
  std::memcpy(out + at, end - nd, 20);
  // Counts only the integer digits just copied. When the scale takes up all digits nothing is
  // counted, and the point lands on the first copied byte: 5 with scale 18 gives "." followed by
  // 17 zeros and the 5.
  at += nd > uScale ? nd - uScale : 0;
  if (uScale != 0) {
    out[at++] = '.';
    std::memcpy(out + at, end - uScale, 20);
    at += uScale;
  }
  return at;
}

// Writes exactly 10 bytes without a terminator. Returns false and leaves out untouched when the
// date does not fit a four-digit year. Month and day are not checked, their digits are written as
// stored.
bool writeDateText(std::int32_t nStored, char* out) {
  const std::int64_t k = static_cast<std::int64_t>(nStored) + 19000000;
  if (k < 0 || k > 99999999) return false;
  const auto y = static_cast<unsigned>(k / 10000);
  const auto md = static_cast<unsigned>(k % 10000);
  putPair(out, y / 100);
  putPair(out + 2, y % 100);
  out[4] = '-';
  putPair(out + 5, md / 100);
  out[7] = '-';
  putPair(out + 8, md % 100);
  return true;
}

// Keeps the low nWidth bytes, so a negative number cast to unsigned comes out as two's complement:
// -2 in two bytes is FF FE. A width above 8 is filled with zeros in front, not with the sign.
std::vector<std::uint8_t> bigEndianBytes(std::uint64_t u, std::size_t nWidth) {
  std::vector<std::uint8_t> out(nWidth);
  for (std::size_t i = nWidth; i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(u);
    u >>= 8;
  }
  return out;
}

std::string hexLower(std::span<const std::uint8_t> aby) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(aby.size() * 2);
  for (std::uint8_t b : aby) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A present value is measured by its bytes; m_uByteCount counts only for a null.
std::uint64_t QuelmarkValue::ByteCount() const { return m_bPresent ? ValueBytes().size() : m_uByteCount; }

std::uint8_t QuelmarkValue::Scale() const {
  const std::uint16_t t = m_uCookedDataType;
  // The stored scale is ignored for these types: a TIME of 15 bytes has scale 6.
  if (isTimeOrTimestamp(t)) return timeScale(t, ByteCount());
  if (isIntervalWithSeconds(t)) {
    if (!m_bPresent) return m_uScale;
    const auto aby = ValueBytes();
    // The digits after the point in the text are the scale: "5.125" gives 3, and a text without a
    // point gives 0.
    const auto it = std::find(aby.begin(), aby.end(), std::uint8_t{'.'});
    if (it == aby.end()) return 0;
    return static_cast<std::uint8_t>(std::min<std::ptrdiff_t>(aby.end() - it - 1, 255));
  }
  if (t == T_DECIMAL || t == T_PERIOD_TIME || t == T_PERIOD_TIME_WITH_TIME_ZONE || t == T_PERIOD_TIMESTAMP ||
      t == T_PERIOD_TIMESTAMP_WITH_TIME_ZONE) {
    return m_uScale;
  }
  return 0;
}

// Bytes shorter or longer than their type's fixed layout never occur in
// values of the server or of our converters; such a value reads as its hex
// bytes rather than being read past its end.
std::string QuelmarkValue::String() const {
  if (!m_bPresent) return "NULL";
  const std::uint16_t t = m_uCookedDataType;
  const auto aby = ValueBytes();
  if (isCharacterFormType(t)) return std::string(aby.begin(), aby.end());
  switch (t) {
    case T_BYTEINT:
    case T_SMALLINT:
    case T_INTEGER:
    case T_BIGINT:
      // A width that does not fit breaks out of the switch to the hex form at the end; the cases
      // below do the same.
      if (aby.empty() || aby.size() > 8) break;
      return qm::Sprintf("%d", readSigned(aby));
    case T_FLOAT:
      if (aby.size() != 8) break;
      // The 8 bytes are the bit pattern of the double, so they are reinterpreted and not converted
      // as a number.
      return formatFloat(std::bit_cast<double>(static_cast<std::uint64_t>(readSigned(aby))));
    case T_DECIMAL:
      if (aby.empty()) break;
      // Up to 8 bytes take the fast writer; only wider decimals pay for a big integer. Both paths
      // must give the same text.
      if (aby.size() <= 8) return formatSmallDecimal(readSigned(aby), m_uScale);
      return formatBigIntWithScale(convertByteSliceToSignedBigInt(aby), m_uScale);
    case T_NUMBER: {
      // No bytes at all stand for zero. Otherwise two bytes of signed scale come before the
      // two's-complement digits: 00 02 30 39 is 12345 with scale 2, "123.45". A negative scale
      // appends zeros: FF FD 0C gives "12000".
      if (aby.empty()) return "0";
      if (aby.size() < 3) break;
      const auto nScale = static_cast<std::int16_t>(static_cast<std::uint16_t>(aby[0] << 8 | aby[1]));
      return formatBigIntWithScale(convertByteSliceToSignedBigInt(aby.subspan(2)), nScale);
    }
    case T_DATE_INTEGER:
      if (aby.size() != 4) break;
      return formatDate(readInt32(aby, 0));
    case T_PERIOD_DATE:
      if (aby.size() != 8) break;
      return formatDate(readInt32(aby, 0)) + "," + formatDate(readInt32(aby, 4));
    case T_PERIOD_TIME:
    case T_PERIOD_TIME_WITH_TIME_ZONE:
    case T_PERIOD_TIMESTAMP:
    case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE: {
      const std::size_t len = periodLength(t);
      if (aby.size() != len) break;
      const bool bTimestamp = t == T_PERIOD_TIMESTAMP || t == T_PERIOD_TIMESTAMP_WITH_TIME_ZONE;
      const bool bZone = t == T_PERIOD_TIME_WITH_TIME_ZONE || t == T_PERIOD_TIMESTAMP_WITH_TIME_ZONE;
      // The second end starts halfway. Any scale other than 0 shows the full six fraction digits,
      // whatever its size.
      return formatPeriodEnd(aby, 0, bTimestamp, bZone, m_uScale != 0) + "," +
             formatPeriodEnd(aby, len / 2, bTimestamp, bZone, m_uScale != 0);
    }
    default:
      break;
  }
  return hexLower(aby);
}

std::string QuelmarkValue::TypeDesc() const {
  // The last number is the stored m_uScale, not the scale that Scale() derives for time and
  // interval types. The value itself does not appear in the text.
  return qm::Sprintf("%v(%v,%v %v,%v,%v)", "quelmarksql.QuelmarkValue", m_bPresent ? "Valid" : "Null",
                     m_uCookedDataType, dataTypeInfo(m_uCookedDataType).sTypeName, ByteCount(), m_uScale);
}

std::string QuelmarkValue::DebugString() const {
  // Shows the raw bytes in hex beside the text, so that a value whose bytes do not suit its type
  // can be told apart.
  return qm::Sprintf("%v,%v,%v,%v,%v [%v] = %v", m_bPresent ? "Pres" : "Null", m_uCookedDataType,
                     dataTypeInfo(m_uCookedDataType).sTypeName, ByteCount(), m_uScale, hexLower(ValueBytes()),
                     String());
}

// Formatting a value prints the same text as String(), "NULL" for a null included.
void QuelmarkValue::FormatTo(qm::FmtState& st) const { st.out += String(); }

// Tells a null, which gives no result, from a present value without bytes, which gives an empty
// sequence.
std::optional<ByteSeq> QuelmarkValue::Bytes() const {
  if (!m_bPresent) return std::nullopt;
  return m_abyValue ? m_abyValue.toByteSeq() : makeByteSeq({});
}

// The caller gets a vector of its own and may change it without touching the value.
std::optional<std::vector<std::uint8_t>> QuelmarkValue::CopyBytes() const {
  if (!m_bPresent) return std::nullopt;
  const auto aby = ValueBytes();
  return std::vector<std::uint8_t>(aby.begin(), aby.end());
}

// Answers only for a present TIMESTAMP WITH TIME ZONE; another type, a null or a text that does
// not parse gives no result. The zone is split off the end first, and what remains is cut at the
// blank into date and time.
std::optional<QuelmarkTime> QuelmarkValue::AsTime() const {
  if (!m_bPresent || m_uCookedDataType != T_TIMESTAMP_WITH_TIME_ZONE) return std::nullopt;
  const auto aby = ValueBytes();
  const std::string s(aby.begin(), aby.end());
  const ParsedTimeZone zone = parseBinaryTimeZone(s);
  if (zone.err) return std::nullopt;
  const std::string_view rest = zone.sRest;
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  CivilDate date;
  CivilTime time;
  // Both parsers return a true result on failure, and either one failing ends the conversion.
  if (parseCivilDate(rest.substr(0, blank), date) || parseCivilTime(rest.substr(blank + 1), time)) {
    return std::nullopt;
  }
  // The sign comes from the text: the zone bytes cannot tell "-00:30" from "+00:30".
  const int nSign = s[s.size() - 6] == '-' ? -1 : 1;
  // The low four bits hold the hour for both signs, so the sign is applied to the whole offset:
  // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
  const int nOffset = nSign * ((zone.abyZone[0] & 15) * 3600 + zone.abyZone[1] * 60);
  QuelmarkTime out;
  const std::int64_t nLocal = daysFromCivil(date.nYear, date.nMonth, date.nDay) * 86400 + time.nHour * 3600 +
                              time.nMinute * 60 + time.nSecond;
  // Local time minus the offset is UTC: 10:00 at +02:00 is 08:00.
  out.nUnixSeconds = nLocal - nOffset;
  out.nNanos = time.nNanos;
  out.nOffsetSeconds = nOffset;
  return out;
}

// Two kinds of "no": an empty optional means that the type is not FLOAT, while Valid == false
// means a FLOAT that is null or not 8 bytes long.
std::optional<NullFloat64> QuelmarkValue::AsNullFloat64() const {
  if (m_uCookedDataType != T_FLOAT) return std::nullopt;
  NullFloat64 out;
  const auto aby = ValueBytes();
  if (m_bPresent && aby.size() == 8) {
    out.Float64 = std::bit_cast<double>(static_cast<std::uint64_t>(readSigned(aby)));
    out.Valid = true;
  }
  return out;
}

// As AsNullFloat64, for the four integer types: an empty optional reports the wrong type, and
// Valid stays false for a null or a length outside 1 to 8.
std::optional<NullInt64> QuelmarkValue::AsNullInt64() const {
  switch (m_uCookedDataType) {
    case T_INTEGER:
    case T_SMALLINT:
    case T_BIGINT:
    case T_BYTEINT:
      break;
    default:
      return std::nullopt;
  }
  NullInt64 out;
  const auto aby = ValueBytes();
  if (m_bPresent && !aby.empty() && aby.size() <= 8) {
    out.Int64 = readSigned(aby);
    out.Valid = true;
  }
  return out;
}

// Works for any type, as it goes through String(). The null is handled first, otherwise it would
// come back as the valid text "NULL".
NullString QuelmarkValue::AsNullString() const {
  if (!m_bPresent) return {};
  return {String(), true};
}

// Gives the native C++ form where there is one: bytes, a double or an integer of the type's own
// width. The other types, DECIMAL and dates among them, and numbers with an unsuitable length end
// as text through String(). A null is the empty alternative, whatever its type.
HwValue QuelmarkValue::AsHwType() const {
  if (!m_bPresent) return std::monostate{};
  const auto aby = ValueBytes();
  if (isByteFormType(m_uCookedDataType)) return m_abyValue ? m_abyValue.toByteSeq() : makeByteSeq({});
  switch (m_uCookedDataType) {
    case T_FLOAT:
      if (aby.size() == 8) return std::bit_cast<double>(static_cast<std::uint64_t>(readSigned(aby)));
      break;
    case T_INTEGER:
      if (!aby.empty() && aby.size() <= 8) return static_cast<std::int32_t>(readSigned(aby));
      break;
    case T_SMALLINT:
      if (!aby.empty() && aby.size() <= 8) return static_cast<std::int16_t>(readSigned(aby));
      break;
    case T_BIGINT:
      if (!aby.empty() && aby.size() <= 8) return readSigned(aby);
      break;
    case T_BYTEINT:
      if (!aby.empty() && aby.size() <= 8) return static_cast<std::int8_t>(readSigned(aby));
      break;
    default:
      break;
  }
  return String();
}

// Takes over the vector. m_uByteCount is left alone, since ByteCount() measures the bytes of a
// present value.
QuelmarkValue newQuelmarkValue(std::uint16_t uCookedDataType, std::vector<std::uint8_t> aby, std::uint8_t uScale) {
  QuelmarkValue v;
  v.m_bPresent = true;
  v.m_uCookedDataType = uCookedDataType;
  v.m_uScale = uScale;
  v.m_abyValue.assign(std::move(aby));
  return v;
}

// The same as newQuelmarkValue, for a caller that has only a view of the bytes.
QuelmarkValue newQuelmarkValueOfBytes(std::uint16_t uCookedDataType, std::span<const std::uint8_t> aby,
                                      std::uint8_t uScale) {
  QuelmarkValue v;
  v.m_bPresent = true;
  v.m_uCookedDataType = uCookedDataType;
  v.m_uScale = uScale;
  v.m_abyValue.assign(aby);
  return v;
}

// Builds a typed null whose byte count is the length a present value would have. uDigits is the
// count of leading digits of an interval, uPrecision matters only for DECIMAL, and a type without
// a case of its own keeps the caller's uByteCount.
QuelmarkValue newQuelmarkBoundNull(std::uint16_t uCookedDataType, std::uint8_t uPrecision, std::uint64_t uDigits,
                                   std::uint8_t uScale, std::uint64_t uByteCount) {
  const std::uint64_t s = uScale;
  const std::uint64_t d = uDigits;
  std::uint64_t n = uByteCount;
  switch (uCookedDataType) {
    case T_BLOB_AS_DEFERRED:
    case T_CLOB_AS_DEFERRED:
    case T_XML_AS_DEFERRED:
    case T_JSON_AS_DEFERRED:
    case T_INTEGER:
    case T_DATE_INTEGER:
      n = 4;
      break;
    case T_DECIMAL:
      n = decimalByteWidth(uPrecision);
      break;
    case T_SMALLINT:
      n = 2;
      break;
    case T_BYTEINT:
      n = 1;
      break;
    case T_FLOAT:
    case T_BIGINT:
    case T_PERIOD_DATE:
      n = 8;
      break;
    case T_DATE_ANSI:
      n = 10;
      break;
    case T_TIME:
      // "hh:mm:ss" is 8 bytes; a fraction adds the point and s digits, so scale 6 gives 15. The
      // timestamp adds 11 for the date and a blank, the zone 6 for "+hh:mm".
      n = s == 0 ? 8 : s + 9;
      break;
    case T_TIMESTAMP:
      n = s == 0 ? 19 : s + 20;
      break;
    case T_TIME_WITH_TIME_ZONE:
      n = s == 0 ? 14 : s + 15;
      break;
    case T_TIMESTAMP_WITH_TIME_ZONE:
      n = s == 0 ? 25 : s + 26;
      break;
    case T_INTERVAL_YEAR:
    case T_INTERVAL_MONTH:
    case T_INTERVAL_DAY:
    case T_INTERVAL_HOUR:
    case T_INTERVAL_MINUTE:
      // One byte for the sign in front of the d leading digits. The interval cases below add 3 for
      // each further two-digit field with its separator, and s + 1 for a fraction.
      n = d + 1;
      break;
    case T_INTERVAL_YEAR_TO_MONTH:
    case T_INTERVAL_DAY_TO_HOUR:
    case T_INTERVAL_HOUR_TO_MINUTE:
      n = d + 4;
      break;
    case T_INTERVAL_DAY_TO_MINUTE:
      n = d + 7;
      break;
    case T_INTERVAL_DAY_TO_SECOND:
      // With 4 leading digits and scale 6 this is 4 + 6 + 11 = 21, the upper end of the scaled
      // range in timeRanges.
      n = s == 0 ? d + 10 : d + s + 11;
      break;
    case T_INTERVAL_HOUR_TO_SECOND:
      n = s == 0 ? d + 7 : d + s + 8;
      break;
    case T_INTERVAL_MINUTE_TO_SECOND:
      n = s == 0 ? d + 4 : d + s + 5;
      break;
    case T_INTERVAL_SECOND:
      n = s == 0 ? d + 1 : d + s + 2;
      break;
    case T_PERIOD_TIME:
      n = 12;
      break;
    case T_PERIOD_TIME_WITH_TIME_ZONE:
      n = 16;
      break;
    default:
      break;
  }
  QuelmarkValue v;
  v.m_uCookedDataType = uCookedDataType;
  // Time types store no scale because Scale() reads it back from the byte count: TIME with scale 3
  // gets 12 bytes, and 12 - 10 + 1 is 3 again.
  v.m_uScale = isTimeOrTimestamp(uCookedDataType) ? 0 : uScale;
  v.m_uByteCount = n;
  return v;
}

// The text lengths possible for a type, first without and then with a fraction. Intervals range
// from one to four leading digits, which is why their upper bound is 3 above the lower one.
TimeRanges timeRanges(std::uint16_t uCookedDataType) {
  auto unscaledOnly = [](std::uint64_t lo, std::uint64_t hi) { return TimeRanges{lo, hi, false, 0, 0}; };
  // The shortest fraction is the point and one digit (+2), the longest the point and six digits
  // (+7).
  auto scaled = [](std::uint64_t lo, std::uint64_t hi) { return TimeRanges{lo, hi, true, lo + 2, hi + 7}; };
  switch (uCookedDataType) {
    case T_TIME:
      return {8, 8, true, 10, 15};
    case T_TIMESTAMP:
      return {19, 19, true, 21, 26};
    case T_TIME_WITH_TIME_ZONE:
      return {14, 14, true, 16, 21};
    case T_TIMESTAMP_WITH_TIME_ZONE:
      return {25, 25, true, 27, 32};
    case T_INTERVAL_YEAR:
    case T_INTERVAL_MONTH:
    case T_INTERVAL_DAY:
    case T_INTERVAL_HOUR:
    case T_INTERVAL_MINUTE:
      return unscaledOnly(2, 5);
    case T_INTERVAL_YEAR_TO_MONTH:
    case T_INTERVAL_DAY_TO_HOUR:
    case T_INTERVAL_HOUR_TO_MINUTE:
      return unscaledOnly(5, 8);
    case T_INTERVAL_DAY_TO_MINUTE:
      return unscaledOnly(8, 11);
    case T_INTERVAL_DAY_TO_SECOND:
      return scaled(11, 14);
    case T_INTERVAL_HOUR_TO_SECOND:
      return scaled(8, 11);
    case T_INTERVAL_MINUTE_TO_SECOND:
      return scaled(5, 8);
    case T_INTERVAL_SECOND:
      return scaled(2, 5);
    default:
      return {};
  }
}

std::uint8_t timeScale(std::uint16_t uCookedDataType, std::uint64_t uByteCount) {
  if (!isTimeOrTimestamp(uCookedDataType)) return 0;
  const TimeRanges r = timeRanges(uCookedDataType);
  // Below the shortest length with a fraction there is none.
  if (uByteCount < r.uMinScaledByteCount) return 0;
  // The shortest scaled length means one digit, hence the + 1. The cap keeps an overlong count
  // from wrapping in the 8-bit result.
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(uByteCount - r.uMinScaledByteCount + 1, 255));
}

// The narrowest width that holds p digits: 99 fits in one byte, 9999 in two, nine digits in four
// and eighteen in eight.
std::size_t decimalByteWidth(std::uint64_t p) {
  if (p <= 2) return 1;
  if (p <= 4) return 2;
  if (p <= 9) return 4;
  if (p <= 18) return 8;
  return 16;
}

// Widens a two's-complement number to the width its precision calls for and never shortens it. The
// new bytes in front repeat the sign: FF 38 (-200) with precision 9 becomes FF FF FF 38. Empty
// input gives a zero of full width.
std::vector<std::uint8_t> adjustDecimalLength(std::span<const std::uint8_t> aby, std::uint8_t uPrecision,
                                              std::uint8_t uScale) {
  if (aby.empty()) return std::vector<std::uint8_t>(decimalByteWidth(std::max(uPrecision, uScale)), 0);
  // The larger of the two counts, because a scale above the precision needs that many digits as
  // well.
  const std::size_t need = decimalByteWidth(std::max(uPrecision, uScale));
  const std::uint8_t sign = (aby[0] & 0x80) ? 0xFF : 0x00;
  std::vector<std::uint8_t> out(aby.size() < need ? need - aby.size() : 0, sign);
  out.reserve(std::max(need, aby.size()));
  for (std::uint8_t b : aby) out.push_back(b);
  return out;
}

// Raises the scale by multiplying the unscaled number by 10 per step: 1.5 is 15 with scale 1 and
// becomes 1500 with scale 3. It is meant for a scale at or above the stored one. A null is left as
// it is.
void QuelmarkValue::adjustDecimalScale(std::uint8_t uDesiredPrecision, std::uint8_t uDesiredScale) {
  if (!m_bPresent) return;
  BigInt n = convertByteSliceToSignedBigInt(ValueBytes());
  for (unsigned i = m_uScale; i < uDesiredScale; ++i) n.MulSmall(10);
  // 38 digits is the limit for a DECIMAL. The work is done on a local number, so on this path
  // bytes and scale are unchanged, the message shows the original value, and the caller has to
  // look at m_err.
  if (bigIntDigitCount(n) > 38) {
    m_err = formatError(qm::Error(), "Desired scale %v is too large for decimal value %v", uDesiredScale, String());
    return;
  }
  // The conversion yields the fewest bytes possible, so they are brought back to the width of the
  // desired precision before the scale is updated to match.
  m_abyValue.assign(adjustDecimalLength(convertBigIntToByteSlice(n), uDesiredPrecision, uDesiredScale));
  m_uScale = uDesiredScale;
}

// Leaves this value alone and returns an adjusted copy. A null only takes the new byte count.
// Types without a branch below, such as VARCHAR, keep their bytes.
QuelmarkValue QuelmarkValue::adjustByteLength(SessionTag /*con*/, std::uint64_t uByteCount,
                                              std::uint8_t uPrecision) const {
  QuelmarkValue v = *this;
  if (!m_bPresent) {
    v.m_uByteCount = uByteCount;
    return v;
  }
  const std::uint16_t t = m_uCookedDataType;
  // A view of this value's bytes, not of the copy's, so assigning to v does not disturb what is
  // being read.
  const auto aby = ValueBytes();
  if (t == T_CHAR || (t >= T_TIME && t <= T_INTERVAL_SECOND)) {
    v.m_abyValue.assign(fixedWidthBytes(std::string_view(reinterpret_cast<const char*>(aby.data()), aby.size()),
                                        uByteCount, ' '));
  } else if (t == T_DECIMAL) {
    // The width of a DECIMAL follows from precision and scale; uByteCount plays no part here.
    v.m_abyValue.assign(adjustDecimalLength(aby, uPrecision, m_uScale));
  } else if (t == T_BYTE) {
    // Fixed-length bytes are filled with zero bytes, where the character types above use blanks.
    v.m_abyValue.assign(padByteSlice(aby, uByteCount, 0x00));
  }
  return v;
}

}  // namespace quelmarksql
