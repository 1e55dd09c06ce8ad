// The conversions of the Parquet reader: one present leaf value, the null of
// a leaf field, or the values of a list field, into the typed value that the
// batch request and the bulk load send.
#include "quelmarksql/files/FileImporterParquet.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include "platform/Format.h"
#include "quelmarksql/values/MathUtil.h"

namespace quelmarksql {

namespace pq = qm::parquet;

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kJulianDayOfUnixEpoch = 2440588;

// Division rounded towards minus infinity, where the language rounds towards zero: floorDiv(-1,
// 1000) is -1, not 0. Times before 1970 rely on it to get a remainder that is not negative. The
// divisor must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The proleptic Gregorian date of a day count from 1970-01-01.
struct CivilDate {
  std::int64_t y;
  unsigned m;
  unsigned d;
};
CivilDate civilFromDays(std::int64_t z) {
  // Counts from 0000-03-01 instead of 1970-01-01, so that a leap day is the last day of its year.
  // An era is 400 years, always 146097 days. Day 0 becomes 719468, which is era 4 and day 135080
  // within it.
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365, so the year stays right on the
  // last day of a leap year. Day 135080 gives year 369 of the era, hence 1969 counted from March.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0, and every five of them hold 153 days. Day 306 of the year
  // gives month 10 and day 1, which is the first of January.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the year that began the March before, so they get one
  // year more: 1969 becomes 1970 for day 0.
  return {m <= 2 ? y + 1 : y, m, d};
}

std::string dateText(std::int64_t nDays) {
  const CivilDate c = civilFromDays(nDays);
  return qm::Sprintf("%04d-%02d-%02d", c.y, c.m, c.d);
}

parquetConversion present(std::uint16_t type, std::vector<std::uint8_t> aby, std::uint8_t uScale = 0) {
  parquetConversion c;
  // The size must be taken before the vector is moved into the value; it is capped at the largest
  // 32-bit number.
  c.nSize = static_cast<std::uint32_t>(std::min<std::size_t>(aby.size(), UINT32_MAX));
  c.v = newQuelmarkValue(type, std::move(aby), uScale);
  return c;
}

// The same without a heap buffer of its own: the bytes are copied into the
// value (in place when they are few).
parquetConversion presentBytes(std::uint16_t type, std::span<const std::uint8_t> aby) {
  parquetConversion c;
  c.nSize = static_cast<std::uint32_t>(std::min<std::size_t>(aby.size(), UINT32_MAX));
  c.v = newQuelmarkValueOfBytes(type, aby);
  return c;
}

std::span<const std::uint8_t> bytesOfView(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A number of n bytes (at most 8), big-endian.
parquetConversion presentNumber(std::uint16_t type, std::uint64_t u, std::size_t n) {
  std::uint8_t b[8];
  // Filled from the last byte backwards, so 258 in two bytes becomes 1, 2. Bits above n bytes are
  // dropped, which keeps a negative number correct in two's complement as long as it fits.
  for (std::size_t i = n; i-- > 0;) {
    b[i] = static_cast<std::uint8_t>(u);
    u >>= 8;
  }
  return presentBytes(type, std::span<const std::uint8_t>(b, n));
}

parquetConversion presentText(std::uint16_t type, const std::string& s) {
  return present(type, std::vector<std::uint8_t>(s.begin(), s.end()));
}

// A typed null. Its size is the byte count the new value reports, so nulls also count towards the
// record's bytes.
parquetConversion nullOf(std::uint16_t type, std::uint8_t uPrecision, std::uint8_t uScale) {
  parquetConversion c;
  c.v = newQuelmarkBoundNull(type, uPrecision, 0, uScale, 0);
  c.nSize = static_cast<std::uint32_t>(c.v.m_uByteCount);
  return c;
}

std::string hexText(std::string_view aby) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(aby.size() * 2);
  for (char ch : aby) {
    // Without the cast a byte from 128 up could be a negative char, and the shift would give an
    // index before the table.
    const auto c = static_cast<unsigned char>(ch);
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// The text has groups of 4, 2, 2, 2 and 6 bytes. It needs 16 bytes, as substr throws when a start
// lies past the end; both callers check the length first.
std::string uuidText(std::string_view b) {
  return hexText(b.substr(0, 4)) + "-" + hexText(b.substr(4, 2)) + "-" + hexText(b.substr(6, 2)) + "-" +
         hexText(b.substr(8, 2)) + "-" + hexText(b.substr(10, 6));
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Seconds and nanoseconds of a count of units since the epoch, the
// nanoseconds in [0, 999999999].
struct UnixTime {
  std::int64_t nSeconds;
  std::int64_t nNanos;
};
// Rounding down keeps the nanoseconds from going negative: -1 millisecond becomes second -1 and
// 999000000 nanoseconds. A unit other than Millis or Micros is taken as nanoseconds.
UnixTime splitUnits(std::int64_t v, pq::TimeUnit unit) {
  const std::int64_t per = unit == pq::TimeUnit::Millis ? 1000 : unit == pq::TimeUnit::Micros ? 1000000 : 1000000000;
  const std::int64_t s = floorDiv(v, per);
  return {s, (v - s * per) * (1000000000 / per)};
}

// Twelve bytes: eight for the nanoseconds within the day, then four for the Julian day. They are
// copied out because the pointer need not be aligned for the wider types. Day 2440589 with
// 1500000000 nanoseconds gives 86401 seconds and 500000000 nanoseconds.
UnixTime int96Time(const std::uint8_t* b) {
  std::int64_t nanos;
  std::uint32_t jd;
  std::memcpy(&nanos, b, 8);   // little-endian, as stored
  std::memcpy(&jd, b + 8, 4);
  const std::int64_t s = floorDiv(nanos, 1000000000);
  return {(static_cast<std::int64_t>(jd) - kJulianDayOfUnixEpoch) * kSecondsPerDay + s, nanos - s * 1000000000};
}

// The decimal text of a list element: trailing zeros of the fraction and a
// bare point dropped.
std::string listDecimalText(const BigInt& n, std::int64_t nScale) {
  std::string s = formatBigIntWithScale(n, nScale);
  // Only a text with a point is trimmed, since the zeros at the end of "100" are part of the
  // number; "1.50" becomes "1.5" and "2.00" becomes "2".
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // A zero with a scale trims to nothing, or to a bare sign.
  if (s.empty() || s == "-") return "0";
  return s;
}

// NaN and the infinities are spelled out because printf's own text for them differs between
// platforms. Other numbers keep six significant digits: 1234567 becomes 1.23457e+06.
std::string gText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", d);
  return buf;
}

// Checks only that precision and scale fit each other; the limit of 38 digits is tested by the
// callers, which give it a message of its own.
bool validDecimal(const pq::LogicalType& lt) { return lt.precision >= 1 && lt.scale >= 0 && lt.scale <= lt.precision; }

}  // namespace

std::string formatTimestampString(std::int64_t nUnixSeconds, std::int64_t nNanos, int p) {
  // Rounded down so that the second of the day stays between 0 and 86399: second -1 is day -1 and
  // second 86399, written 1969-12-31 23:59:59.
  const std::int64_t nDays = floorDiv(nUnixSeconds, kSecondsPerDay);
  const std::int64_t nSecOfDay = nUnixSeconds - nDays * kSecondsPerDay;
  std::string s = dateText(nDays) + qm::Sprintf(" %02d:%02d:%02d", nSecOfDay / 3600, nSecOfDay / 60 % 60, nSecOfDay % 60);
  if (p < 1) return s;
  if (p > 9) p = 9;
  std::int64_t f = nNanos;
  // Divides by ten 9 - p times: 123456789 with p = 3 leaves 123. The zero padding to p digits
  // below is needed for small fractions, so that 5000000 becomes .005 and not .5.
  for (int i = p; i < 9; ++i) f /= 10;
  return s + qm::Sprintf(".%0*d", p, f);
}

std::string formatTimeString(std::int64_t nHours, std::int64_t nMinutes, std::int64_t nSeconds, std::int64_t nFraction,
                             int nFractionDigits, int p) {
  std::string s = qm::Sprintf("%02d:%02d:%02d", nHours, nMinutes, nSeconds);
  if (p < 1) return s;
  // The fraction has no more digits than nFractionDigits. A larger p would pad zeros on the left
  // and change the value, so it is capped.
  if (p > nFractionDigits) p = nFractionDigits;
  std::int64_t f = nFraction;
  for (int i = p; i < nFractionDigits; ++i) f /= 10;
  return s + qm::Sprintf(".%0*d", p, f);
}

// Null when no type is declared for the field; the callers then use a default of their own.
const escParamDataTypeMetadata* fileImporterParquet::declaredType(std::size_t iField) const {
  auto it = m_mapParameterDataTypes.find(static_cast<std::int64_t>(iField) + 1);
  return it == m_mapParameterDataTypes.end() ? nullptr : &it->second;
}

// The declared scale wins over the file's unit. Without one, milliseconds get 3 digits and every
// other unit 6, so undeclared nanoseconds are cut to microseconds.
int fileImporterParquet::fractionDigits(std::size_t iField, pq::TimeUnit unit) const {
  if (const escParamDataTypeMetadata* d = declaredType(iField)) return d->m_uScale;
  return unit == pq::TimeUnit::Millis ? 3 : 6;
}

parquetConversion fileImporterParquet::convertDateDays(std::int32_t nDays) const {
  const CivilDate c = civilFromDays(nDays);
  // An integer date is (year - 1900) * 10000 + month * 100 + day: 2024-03-15 becomes 1240315, and
  // 1899-12-31 becomes -8769.
  const std::int64_t n = c.y * 10000 + c.m * 100 + c.d - 19000000;
  // A 32-bit day count reaches years in the millions, far beyond what the integer form can hold,
  // so the range is tested before narrowing. Only the one record fails.
  if (n < INT32_MIN || n > INT32_MAX) return failure("Quelmark INTEGER DATE overflows int32", true);
  return presentNumber(T_DATE_INTEGER, static_cast<std::uint32_t>(static_cast<std::int32_t>(n)), 4);
}

parquetConversion fileImporterParquet::convertTimestampInt64(std::int64_t n, pq::TimeUnit unit,
                                                             std::size_t iField) const {
  const UnixTime t = splitUnits(n, unit);
  return presentText(T_TIMESTAMP, formatTimestampString(t.nSeconds, t.nNanos, fractionDigits(iField, unit)));
}

// The fraction is scaled to nanoseconds to match the 9 digits passed along: 3723004 gives 01:02:03
// and 4000000, written .004 with 3 digits. The hour is taken modulo 24, so 86400000 becomes
// 00:00:00.
parquetConversion fileImporterParquet::convertTimeMillis(std::int32_t n, std::size_t iField) const {
  const std::int64_t v = n;
  return presentText(T_TIME, formatTimeString(v / 3600000 % 24, v / 60000 % 60, v / 1000 % 60, v % 1000 * 1000000, 9,
                                              fractionDigits(iField, pq::TimeUnit::Millis)));
}

parquetConversion fileImporterParquet::convertTimeMicrosNanos(std::int64_t n, pq::TimeUnit unit,
                                                              std::size_t iField) const {
  const std::int64_t per = unit == pq::TimeUnit::Micros ? 1000000 : 1000000000;
  const std::int64_t s = n / per;
  // The remainder is brought to nanoseconds for both units, by a factor of 1000 for microseconds
  // and 1 for nanoseconds, so that one 9-digit format serves both.
  const std::int64_t frac = (n % per) * (1000000000 / per);
  return presentText(T_TIME, formatTimeString(s / 3600 % 24, s / 60 % 60, s % 60, frac, 9, fractionDigits(iField, unit)));
}

parquetConversion fileImporterParquet::convertDecimal(std::span<const std::uint8_t> aby,
                                                      const pq::LogicalType& lt) const {
  // Precision and scale come from the column's annotation and are the same for every row, so these
  // failures carry false and end the segment. An empty value concerns one row only and carries
  // true.
  if (lt.precision > 38) return failure(qm::Sprintf("DECIMAL precision %d exceeds Quelmark maximum of 38", lt.precision), false);
  if (!validDecimal(lt))
    return failure(qm::Sprintf("invalid DECIMAL(%d,%d) annotation", lt.precision, lt.scale), false);
  if (aby.empty()) return failure("DECIMAL value holds no bytes", true);
  const auto p = static_cast<std::uint8_t>(lt.precision);
  const auto s = static_cast<std::uint8_t>(lt.scale);
  return present(T_DECIMAL, adjustDecimalLength(aby, p, s), s);
}

parquetConversion fileImporterParquet::convertInt32Value(std::int32_t n, std::size_t iField,
                                                         const pq::LogicalType& lt) const {
  // The unsigned copy lets the cases below mask and widen without sign extension.
  const auto u = static_cast<std::uint32_t>(n);
  switch (lt.kind) {
    case pq::LogicalKind::Date:
      return convertDateDays(n);
    case pq::LogicalKind::Time:
      if (lt.unit == pq::TimeUnit::Millis) return convertTimeMillis(n, iField);
      break;
    case pq::LogicalKind::Decimal:
      // Integers become bytes first, so that decimals stored as INT32, INT64 or byte arrays all
      // pass through the same checks.
      return convertDecimal(convertBigIntToByteSlice(BigInt(n)), lt);
    case pq::LogicalKind::Integer:
      switch (lt.bitWidth) {
        // For a signed column -1 is masked to the single byte FF, still -1 as a BYTEINT. For an
        // unsigned one the same bits mean 255 and are sent as 00 FF in a SMALLINT.
        case 8: return lt.isSigned ? presentNumber(T_BYTEINT, u & 0xFF, 1) : presentNumber(T_SMALLINT, u & 0xFF, 2);
        case 16: return lt.isSigned ? presentNumber(T_SMALLINT, u & 0xFFFF, 2) : presentNumber(T_INTEGER, u & 0xFFFF, 4);
        // The unsigned number is widened with zeros, so the stored bits of -1 arrive as 4294967295
        // in the BIGINT.
        case 32: return lt.isSigned ? presentNumber(T_INTEGER, u, 4) : presentNumber(T_BIGINT, u, 8);
        default: break;
      }
      break;
    default:
      break;
  }
  // Also taken by a time whose unit is not milliseconds and by other bit widths: the plain stored
  // number is sent.
  return presentNumber(T_INTEGER, u, 4);
}

parquetConversion fileImporterParquet::convertInt64Value(std::int64_t n, std::size_t iField,
                                                         const pq::LogicalType& lt) const {
  const auto u = static_cast<std::uint64_t>(n);
  switch (lt.kind) {
    case pq::LogicalKind::Timestamp:
      // Without a unit the count cannot be turned into seconds, so the record fails.
      if (lt.unit == pq::TimeUnit::None) return failure("unsupported timestamp unit: none", true);
      return convertTimestampInt64(n, lt.unit, iField);
    case pq::LogicalKind::Time:
      if (lt.unit == pq::TimeUnit::Micros || lt.unit == pq::TimeUnit::Nanos) return convertTimeMicrosNanos(n, lt.unit, iField);
      break;
    case pq::LogicalKind::Decimal:
      return convertDecimal(convertBigIntToByteSlice(BigInt(n)), lt);
    case pq::LogicalKind::Integer:
      if (lt.bitWidth == 64) {
        if (lt.isSigned) return presentNumber(T_BIGINT, u, 8);
        // No signed type here holds the full range. The failure depends on the column type, not on
        // the value, so it ends the segment; a null in such a column fails the same way.
        return failure("unsupported Parquet column type: uint64", false);
      }
      if (lt.bitWidth == 32 && !lt.isSigned) return presentNumber(T_BIGINT, u & 0xFFFFFFFFu, 8);
      break;
    default:
      break;
  }
  const escParamDataTypeMetadata* d = declaredType(iField);
  // A number that no case above has converted is read as milliseconds since 1970 if the parameter
  // is declared TIMESTAMP: 1500 with scale 3 gives 1970-01-01 00:00:01.500. Otherwise it goes out
  // as a BIGINT.
  if (d && d->m_uCookedDataType == T_TIMESTAMP) {
    const UnixTime t = splitUnits(n, pq::TimeUnit::Millis);
    return presentText(T_TIMESTAMP, formatTimestampString(t.nSeconds, t.nNanos, d->m_uScale));
  }
  return presentNumber(T_BIGINT, u, 8);
}

parquetConversion fileImporterParquet::convertByteArrayValue(std::string_view aby, const pq::LogicalType& lt) const {
  switch (lt.kind) {
    case pq::LogicalKind::String:
    case pq::LogicalKind::Json:
      return presentBytes(T_VARCHAR, bytesOfView(aby));
    case pq::LogicalKind::Decimal:
      return convertDecimal(bytesOf(aby), lt);
    case pq::LogicalKind::Uuid:
      // A value that is not 16 bytes long cannot be split into the UUID groups and is written as
      // plain hex digits.
      return presentText(T_VARCHAR, aby.size() == 16 ? uuidText(aby) : hexText(aby));
    default:
      return presentBytes(T_VARBYTE, bytesOfView(aby));
  }
}

// Chooses by the kind of the stored value; the integer and byte array cases then refine the type
// by the column's annotation.
parquetConversion fileImporterParquet::convertParquetValue(const pq::Value& v, std::size_t iField,
                                                           const pq::LogicalType& lt) const {
  switch (v.kind) {
    case pq::ValueKind::Boolean:
      return presentNumber(T_BYTEINT, v.boolean ? 1 : 0, 1);
    case pq::ValueKind::Int32:
      return convertInt32Value(v.int32, iField, lt);
    case pq::ValueKind::Int64:
      return convertInt64Value(v.int64, iField, lt);
    case pq::ValueKind::Int96: {
      const UnixTime t = int96Time(v.int96);
      const escParamDataTypeMetadata* d = declaredType(iField);
      // An INT96 has no unit to go by, so 6 digits are written when no scale is declared.
      return presentText(T_TIMESTAMP, formatTimestampString(t.nSeconds, t.nNanos, d ? d->m_uScale : 6));
    }
    case pq::ValueKind::Float:
    case pq::ValueKind::Double: {
      // FLOAT is always sent as 8 bytes, so a 32-bit float is widened first, which loses nothing.
      // The bits are then copied as they are and sent as a big-endian number.
      const double d = v.kind == pq::ValueKind::Float ? static_cast<double>(v.float32) : v.float64;
      std::uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return presentNumber(T_FLOAT, bits, 8);
    }
    case pq::ValueKind::ByteArray:
    case pq::ValueKind::FixedLenByteArray:
      return convertByteArrayValue(v.Bytes(), lt);
    case pq::ValueKind::Null:
      break;
  }
  // processRecord sends nulls to convertNullParquetValue, so this is reached only when a null is
  // passed in directly.
  return failure("a null value where a value was expected", true);
}

// A null still needs a type, but its value has no kind to choose by. The annotation decides first
// and the physical type second. A column type that cannot be loaded fails here too, so a null does
// not hide it.
parquetConversion fileImporterParquet::convertNullParquetValue(std::size_t iField, const pq::LogicalType& lt,
                                                               pq::PhysicalType physical) const {
  const escParamDataTypeMetadata* d = declaredType(iField);
  switch (lt.kind) {
    case pq::LogicalKind::Integer:
      switch (lt.bitWidth) {
        case 8: return lt.isSigned ? nullOf(T_BYTEINT, 0, 0) : nullOf(T_SMALLINT, 0, 0);
        case 16: return lt.isSigned ? nullOf(T_SMALLINT, 0, 0) : nullOf(T_INTEGER, 0, 0);
        case 32: return lt.isSigned ? nullOf(T_INTEGER, 0, 0) : nullOf(T_BIGINT, 0, 0);
        case 64:
          if (lt.isSigned) return nullOf(T_BIGINT, 0, 0);
          return failure("unsupported Parquet column type: uint64", false);
        default:
          return failure(qm::Sprintf("unsupported Parquet integer bit width: %d", static_cast<int>(lt.bitWidth)), false);
      }
    case pq::LogicalKind::Decimal:
      if (lt.precision > 38)
        return failure(qm::Sprintf("DECIMAL precision %d exceeds Quelmark maximum of 38", lt.precision), false);
      if (!validDecimal(lt))
        return failure(qm::Sprintf("invalid DECIMAL(%d,%d) annotation", lt.precision, lt.scale), false);
      return nullOf(T_DECIMAL, static_cast<std::uint8_t>(lt.precision), static_cast<std::uint8_t>(lt.scale));
    case pq::LogicalKind::Date:
      return nullOf(T_DATE_INTEGER, 0, 0);
    case pq::LogicalKind::Time:
      // The scale is the number of fraction digits that a present value of the same field would be
      // written with.
      return nullOf(T_TIME, 0, static_cast<std::uint8_t>(fractionDigits(iField, lt.unit)));
    case pq::LogicalKind::Timestamp:
      return nullOf(T_TIMESTAMP, 0, static_cast<std::uint8_t>(fractionDigits(iField, lt.unit)));
    case pq::LogicalKind::String:
    case pq::LogicalKind::Json:
    case pq::LogicalKind::Uuid:
      return nullOf(T_VARCHAR, 0, 0);
    default:
      break;
  }
  switch (physical) {
    case pq::PhysicalType::Boolean: return nullOf(T_BYTEINT, 0, 0);
    case pq::PhysicalType::Int32: return nullOf(T_INTEGER, 0, 0);
    case pq::PhysicalType::Int64:
      // Mirrors convertInt64Value, so nulls and values of a column declared TIMESTAMP go out under
      // the same type.
      if (d && d->m_uCookedDataType == T_TIMESTAMP) return nullOf(T_TIMESTAMP, 0, d->m_uScale);
      return nullOf(T_BIGINT, 0, 0);
    case pq::PhysicalType::Int96: return nullOf(T_TIMESTAMP, 0, d ? d->m_uScale : 6);
    case pq::PhysicalType::Float:
    case pq::PhysicalType::Double: return nullOf(T_FLOAT, 0, 0);
    case pq::PhysicalType::ByteArray:
    case pq::PhysicalType::FixedLenByteArray: return nullOf(T_VARBYTE, 0, 0);
  }
  return nullOf(T_VARBYTE, 0, 0);
}

// Writes one list element as text. Declared types are not consulted, because the parameter is the
// whole list; the fraction digits follow the file's unit instead: 3, 6 or 9.
qm::Result<std::string> fileImporterParquet::formatParquetListElement(const pq::Value& v,
                                                                      const pq::LogicalType& lt) const {
  switch (v.kind) {
    case pq::ValueKind::Boolean:
      return std::string(v.boolean ? "true" : "false");
    case pq::ValueKind::Int32: {
      const std::int64_t n = v.int32;
      // Dates in a list are written as text such as 1970-01-01, not in the integer form used for a
      // plain date column.
      if (lt.kind == pq::LogicalKind::Date) return dateText(n);
      if (lt.kind == pq::LogicalKind::Time && lt.unit == pq::TimeUnit::Millis)
        return qm::Sprintf("%02d:%02d:%02d.%03d", n / 3600000 % 24, n / 60000 % 60, n / 1000 % 60, n % 1000);
      if (lt.kind == pq::LogicalKind::Decimal) return listDecimalText(BigInt(n), lt.scale);
      return qm::Sprintf("%d", n);
    }
    case pq::ValueKind::Int64: {
      const std::int64_t n = v.int64;
      if (lt.kind == pq::LogicalKind::Timestamp && lt.unit != pq::TimeUnit::None) {
        const UnixTime t = splitUnits(n, lt.unit);
        const int p = lt.unit == pq::TimeUnit::Millis ? 3 : lt.unit == pq::TimeUnit::Micros ? 6 : 9;
        return formatTimestampString(t.nSeconds, t.nNanos, p);
      }
      if (lt.kind == pq::LogicalKind::Time && lt.unit == pq::TimeUnit::Micros)
        return qm::Sprintf("%02d:%02d:%02d.%06d", n / 3600000000 % 24, n / 60000000 % 60, n / 1000000 % 60, n % 1000000);
      if (lt.kind == pq::LogicalKind::Time && lt.unit == pq::TimeUnit::Nanos)
        return qm::Sprintf("%02d:%02d:%02d.%09d", n / 3600000000000 % 24, n / 60000000000 % 60, n / 1000000000 % 60,
                           n % 1000000000);
      if (lt.kind == pq::LogicalKind::Decimal) return listDecimalText(BigInt(n), lt.scale);
      return qm::Sprintf("%d", n);
    }
    case pq::ValueKind::Int96: {
      const UnixTime t = int96Time(v.int96);
      // INT96 counts nanoseconds, so all nine digits are written.
      return formatTimestampString(t.nSeconds, t.nNanos, 9);
    }
    case pq::ValueKind::Float:
      return gText(static_cast<double>(v.float32));
    case pq::ValueKind::Double:
      return gText(v.float64);
    case pq::ValueKind::ByteArray:
    case pq::ValueKind::FixedLenByteArray: {
      const std::string_view b = v.Bytes();
      switch (lt.kind) {
        case pq::LogicalKind::String:
        case pq::LogicalKind::Json:
          return std::string(b);
        case pq::LogicalKind::Uuid:
          if (b.size() == 16) return uuidText(b);
          // A UUID of another length leaves the switch and is written as plain hex, like bytes
          // without an annotation.
          break;
        case pq::LogicalKind::Decimal:
          if (b.empty()) return parseError("DECIMAL value holds no bytes");
          return listDecimalText(convertByteSliceToSignedBigInt(bytesOf(b)), lt.scale);
        default:
          break;
      }
      return hexText(b);
    }
    case pq::ValueKind::Null:
      break;
  }
  // convertParquetList writes nulls itself before calling, so this serves only a direct call.
  return std::string("NULL");
}

parquetConversion fileImporterParquet::convertParquetList(std::span<const pq::Value* const> aValues,
                                                          std::size_t iField, const pq::LogicalType& elemLogical,
                                                          std::int64_t nElemMaxDefLevel) const {
  // A lone null may stand for a null list, an empty list or one null element, and the definition
  // level tells them apart. With a nullable list and element the maximum is 3: levels 0 and 1 are
  // a null and an empty list and give a null VARCHAR, while level 2 is a null element and gives
  // the text NULL.
  if (aValues.empty() ||
      (aValues.size() == 1 && aValues.front()->IsNull() && aValues.front()->definitionLevel < nElemMaxDefLevel - 1))
    return nullOf(T_VARCHAR, 0, 0);
  // Tested after the null case, so a null or empty list still loads whatever its element type is.
  if (elemLogical.kind == pq::LogicalKind::List) return failure("nested List<List<...>> is not supported", true);
  (void)iField;
  std::string s;
  // Elements are joined by commas without spaces, in file order: 1, null and 3 become 1,NULL,3.
  for (std::size_t i = 0; i < aValues.size(); ++i) {
    if (i > 0) s += ',';
    if (aValues[i]->IsNull()) {
      s += "NULL";
      continue;
    }
    auto t = formatParquetListElement(*aValues[i], elemLogical);
    if (!t.ok()) {
      parquetConversion c;
      // One element that cannot be written fails the whole record; the text joined so far is
      // dropped.
      c.bFlag = true;
      c.err = t.error();
      return c;
    }
    s += *t;
  }
  return presentText(T_VARCHAR, s);
}

}  // namespace quelmarksql
