// Text parsers and scaled integers of the ODBC layer: the text form of a
// result value read into the fields of a C type (bit, integers and floats,
// SQL_NUMERIC_STRUCT, date, time, timestamp, interval), and a decimal point
// placed into a digit string. Pure: no handle, no log line, no state. Each
// parser trims Unicode white space from both ends of its input first and
// reports bValid; where the failing step has one, err holds the reason,
// which callers attach as the cause of their diagnostic.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "hubwire/odbc/types/OdbcTypes.h"
#include "platform/Error.h"

namespace hubwire::odbc {

struct ParsedBit {
  std::uint8_t uValue = 0;
  bool bValid = false;
};

struct ParsedIntOrFloat {
  std::int64_t nOutput = 0;   // the signed C types
  std::uint64_t uOutput = 0;  // the unsigned C types
  double dOutput = 0;         // SQL_C_FLOAT (already narrowed) and SQL_C_DOUBLE
  int nByteCount = 0;         // width of the C type in bytes
  bool bValid = false;
  qm::Error err;
};

struct ParsedNumeric {
  std::uint8_t uPrecision = 0;
  std::int8_t nScale = 0;
  std::uint8_t uSign = 1;  // 1 positive, 0 negative
  std::array<std::uint8_t, SQL_MAX_NUMERIC_LEN> abyVal{};  // little-endian magnitude
  bool bValid = false;
};

struct ParsedDate {
  std::uint16_t uYear = 0, uMonth = 0, uDay = 0;
  bool bValid = false;
  qm::Error err;
};

struct ParsedTime {
  std::uint16_t uHour = 0, uMinute = 0, uSecond = 0;
  bool bValid = false;
  qm::Error err;
};

struct ParsedTimestamp {
  std::uint16_t uYear = 0, uMonth = 0, uDay = 0, uHour = 0, uMinute = 0, uSecond = 0;
  std::uint32_t uNanos = 0;
  bool bValid = false;
  qm::Error err;
};

struct ParsedInterval {
  std::uint32_t uIntervalType = 0;  // 1 to 13: the C type less 100
  bool bNegative = false;
  std::uint32_t uYearOrDay = 0, uMonthOrHour = 0, uMinute = 0, uSecond = 0;
  std::uint32_t uFraction = 0;  // the fraction's digits as written ("5" is 5)
  bool bValid = false;
  qm::Error err;
};

// The text without Unicode white space at either end.
std::string_view trimSpace(std::string_view s);

// "0" or "1".
ParsedBit parseBit(std::string_view sInput);
// An integer of the C type's width and signedness (signed ones take an
// optional sign), or a float for SQL_C_FLOAT and SQL_C_DOUBLE; any other C
// type is not valid.
ParsedIntOrFloat parseIntOrFloat(SQLSMALLINT TargetType, std::string_view sInput);
// A decimal text ("-12.50") as precision, scale, sign and a 16-byte
// magnitude, trailing zeros of the digits folded into the scale.
ParsedNumeric parseNumeric(std::string_view sInput);
// The days of a month (1 to 12) of a year of the Gregorian calendar.
int daysInMonth(int nYear, int nMonth);
// The first 10 characters as a calendar date "YYYY-MM-DD".
ParsedDate parseDatePrefix(std::string_view sInput);
// The first 8 characters as "HH:MM:SS".
ParsedTime parseTimePrefix(std::string_view sInput);
// A leading "YYYY-MM-DD HH:MM:SS" with an optional fraction of 1 to 9 digits;
// whatever follows (a time-zone offset) is ignored.
ParsedTimestamp parseTimestampPrefix(std::string_view sInput);
// The whole text as an interval of the C type's kind, with an optional "-".
ParsedInterval parseInterval(SQLSMALLINT TargetType, std::string_view sInput);

// The plain forms alone, for the fetch's per-row conversions: true when
// the text starts with "YYYY-MM-DD" (date), "HH:MM:SS" (time) or
// "YYYY-MM-DD HH:MM:SS" with an optional "." and 1 to 9 digits (timestamp;
// a tenth digit and on are left out, as is whatever follows) in ASCII
// digits, without white space in front, and holds a valid value; the
// fields are then those the parser above gives. False for anything else,
// which the parser above decides (with its reason).
bool quickDatePrefix(std::string_view s, ParsedDate& r);
bool quickTimePrefix(std::string_view s, ParsedTime& r);
bool quickTimestampPrefix(std::string_view s, ParsedTimestamp& r);

// The text of a double as the driver shows it: the fewest digits that read
// back as the same double, written plainly when that takes at most
// DOUBLE_TEXT_WIDTH characters (the display size FLOAT columns report),
// else with an exponent ("1e+22", "-1.2345678901234568e-305"), which
// always fits; "NaN", "+Inf" and "-Inf" for the values that are no number.
inline constexpr int DOUBLE_TEXT_WIDTH = 24;
std::string doubleText(double d);
// The same digits always written plainly, as the numeric parsers read them
// ("10000000000000000000000000", "0.000000000000000000001").
std::string plainDoubleText(double d);

// The text of a floating NUMBER as the driver shows it: its exact digits
// (the plain text the value comes as), written plainly when that takes at
// most NUMBER_TEXT_WIDTH characters (the display size such columns report),
// else with an exponent as doubleText writes one ("1e-130",
// "-1.234567890123456789012345678901234567891e+125"), which always fits.
// A text that is no plain number is returned as it is.
inline constexpr int NUMBER_TEXT_WIDTH = 47;
std::string numberText(std::string_view sPlain);

// formatScaledInteger: digits with an optional leading "-" and a scale:
// "12345" scale 2 gives "123.45", "5" scale 3 "0.005", "12" scale -2
// "1200".
std::string formatScaledInteger(std::string_view sValue, int nScale);

}  // namespace hubwire::odbc
