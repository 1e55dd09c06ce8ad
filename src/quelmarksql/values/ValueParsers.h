// Text parsers that build QuelmarkValue objects in the server's wire form.
// A parser never fails beside its result: a failure comes back as a value
// that is not present, has type 0 and carries the error in m_err.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "quelmarksql/values/QuelmarkValue.h"

namespace quelmarksql {

QuelmarkValue ParseQuelmarkValueDecimal(std::string_view s);
QuelmarkValue ParseQuelmarkValueNumber(std::string_view s);
QuelmarkValue ParseQuelmarkValueFloat(std::string_view s);
QuelmarkValue ParseQuelmarkValueDateInteger(std::string_view s);
// A date (748), time (760), time with time zone (768), timestamp (764) or
// timestamp with time zone (772) in its character form: the text itself
// when it names a day of years 1 to 9999 and a time of day that exist, as
// the binary parsers below read them; else a value carrying the failure.
QuelmarkValue ParseQuelmarkValueTimeText(std::uint16_t uCookedDataType, std::string_view s);
QuelmarkValue ParseQuelmarkValuePeriodDate(std::string_view s);
QuelmarkValue ParseQuelmarkValuePeriodTime(std::string_view s);
QuelmarkValue ParseQuelmarkValuePeriodTimeWithTimeZone(std::string_view s);
QuelmarkValue ParseQuelmarkValuePeriodTimestamp(std::string_view s);
QuelmarkValue ParseQuelmarkValuePeriodTimestampWithTimeZone(std::string_view s);

// Building blocks; each gives its bytes or an error.
struct ParsedDecimal {
  std::int16_t uScale = 0;               // may be negative in NUMBER mode
  std::vector<std::uint8_t> abyOutput;   // unscaled two's-complement bytes
  qm::Error err;
};
// bPowerOf2Length: DECIMAL mode (at most 38 digits, bytes widened to 1, 2,
// 4, 8 or 16); otherwise NUMBER mode (trailing zeros folded into the scale).
ParsedDecimal parseDecimal(std::string_view sInput, bool bPowerOf2Length);

struct ParsedBytes {
  std::vector<std::uint8_t> aby;
  qm::Error err;
};
ParsedBytes parseIntegerDate(std::string_view s);                  // 4 bytes
ParsedBytes parseBinaryTime(std::string_view s);                   // 6 bytes
ParsedBytes parseBinaryTimeWithTimeZone(std::string_view s);       // 8 bytes
ParsedBytes parseBinaryTimestamp(std::string_view s);              // 10 bytes
ParsedBytes parseBinaryTimestampWithTimeZone(std::string_view s);  // 12 bytes

struct ParsedTimeZone {
  std::string_view sRest;  // the text in front of the zone
  std::uint8_t abyZone[2] = {0, 0};
  qm::Error err;
};
// "+HH:MM" or "-HH:MM" at the end of the text; hours 0 to 14, minutes 0 to 59.
ParsedTimeZone parseBinaryTimeZone(std::string_view sInput);

// Calendar pieces, shared with the value's AsTime.
struct CivilDate {
  int nYear = 0, nMonth = 0, nDay = 0;
};
struct CivilTime {
  int nHour = 0, nMinute = 0, nSecond = 0;
  std::int32_t nNanos = 0;  // the first nine fraction digits
};
// Exactly "YYYY-MM-DD" naming a day of the calendar; the failure otherwise.
qm::Error parseCivilDate(std::string_view s, CivilDate& out);
// Exactly "H:MM:SS" or "HH:MM:SS" with an optional "." or "," and digits.
qm::Error parseCivilTime(std::string_view s, CivilTime& out);
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(int y, int m, int d);

}  // namespace quelmarksql
