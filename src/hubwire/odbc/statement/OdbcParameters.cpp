#include "hubwire/odbc/statement/OdbcParameters.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <vector>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/types/OdbcConvert.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "hubwire/odbc/types/OdbcTypeCodes.h"
#include "platform/Format.h"
#include "platform/Utf8.h"

namespace hubwire::odbc {
namespace {

using core::HostValue;

// A parameter value as a log line shows it (long texts and byte strings cut).
std::string hostValueForLog(const HostValue& v) {
  constexpr std::size_t MAX_SHOWN = 200;
  auto cut = [&](std::string_view s) {
    if (s.size() <= MAX_SHOWN) return escapeForLog(s);
    return qm::Sprintf("%v... (%v bytes)", escapeForLog(s.substr(0, MAX_SHOWN)), s.size());
  };
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return cut(x);
        } else if constexpr (std::is_same_v<T, core::ByteSeq>) {
          return qm::Sprintf("<%v bytes>", x ? x->size() : 0);
        } else if constexpr (std::is_same_v<T, core::QuelmarkValue>) {
          return cut(x.String());
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, double>) {
          return qm::Sprintf("%v", x);
        } else {
          return "<nil>";
        }
      },
      v.v());
}

template <class T>
T readAs(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A typed value of a date, time, timestamp or interval kind given as its
// text; the request sends it as text for the server to convert.
HostValue typedText(std::uint16_t uCookedDataType, const std::string& s) {
  core::QuelmarkValue q;
  q.m_bPresent = true;
  q.m_uCookedDataType = uCookedDataType;
  q.m_abyValue.assign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return HostValue(std::move(q));
}

// The largest fraction of a second, in nanoseconds (parameterValue refuses
// a larger one before any text is made).
constexpr std::uint32_t MAX_FRACTION = 999'999'999;

// "" for no fraction, else "." and the six digits of the microseconds the
// nanoseconds hold (the server keeps no finer fraction).
std::string fractionText(std::uint32_t uFraction) {
  if (uFraction == 0) return {};
  char ac[16];
  std::snprintf(ac, sizeof ac, ".%06u", std::min(uFraction, MAX_FRACTION) / 1000u);
  return ac;
}

// The decimal digits of a 128-bit magnitude ("0" for zero).
std::string decimalDigits(unsigned __int128 u) {
  std::string s;
  do {
    s.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  return std::string(s.rbegin(), s.rend());
}

// The decimal digits of a 16-byte little-endian magnitude.
std::string magnitudeDigits(const std::uint8_t* aby) {
  unsigned __int128 u = 0;
  for (int k = static_cast<int>(SQL_MAX_NUMERIC_LEN) - 1; k >= 0; --k) u = (u << 8) | aby[k];
  return decimalDigits(u);
}

// What a parameter's buffer holds for its length/indicator: the first byte
// and the bytes to read, and whether a terminator ends the text (SQL_NTS,
// or no length/indicator at all).
struct BufferExtent {
  const std::uint8_t* aby = nullptr;
  SQLLEN nBufferLength = 0;  // at most MAX_PARAMETER_BYTES
  SQLLEN nBytes = 0;
  bool bTerminated = false;
};

BufferExtent extentOf(const Binding& bound) {
  BufferExtent e;
  e.aby = static_cast<const std::uint8_t*>(bound.m_pValue);
  const bool bHaveIndicator = bound.m_pnStrLenOrInd != nullptr;
  const SQLLEN nInd = bHaveIndicator ? *bound.m_pnStrLenOrInd : 0;
  // The bytes to read: the buffer length, at most 1 GiB, or the indicator
  // when it is smaller; a buffer bound with no length (0) is read for as
  // many bytes as the indicator gives.
  e.nBufferLength = std::min(bound.m_nBufferLength, MAX_PARAMETER_BYTES);
  e.nBytes = e.nBufferLength;
  if (bHaveIndicator && nInd >= 0) {
    if (e.nBufferLength <= 0) e.nBytes = std::min(nInd, MAX_PARAMETER_BYTES);
    else if (nInd < e.nBufferLength) e.nBytes = nInd;
  }
  e.nBytes = std::max<SQLLEN>(e.nBytes, 0);
  e.bTerminated = !bHaveIndicator || nInd == SQL_NTS;
  return e;
}

// The number of UTF-16 units of a SQL_C_WCHAR parameter.
std::size_t wideUnitCount(const BufferExtent& e) {
  if (!e.bTerminated) return static_cast<std::size_t>(e.nBytes / 2);
  const std::size_t nMax = static_cast<std::size_t>(e.nBufferLength > 0 ? e.nBufferLength / 2 : MAX_WIDE_NTS_UNITS);
  std::size_t nUnits = 0;
  while (nUnits < nMax && readAs<SQLWCHAR>(e.aby + 2 * nUnits) != 0) ++nUnits;
  return nUnits;
}

// The units themselves, and a terminator.
std::vector<SQLWCHAR> wideUnits(const BufferExtent& e) {
  const std::size_t nUnits = wideUnitCount(e);
  std::vector<SQLWCHAR> units(nUnits + 1, 0);
  if (nUnits > 0) std::memcpy(units.data(), e.aby, nUnits * 2);
  return units;
}

// The position of the first UTF-16 unit of the buffer that belongs to no
// character (a surrogate without its other half), or npos.
std::size_t loneSurrogate(const BufferExtent& e) {
  const std::size_t nUnits = wideUnitCount(e);
  auto unit = [&](std::size_t i) -> std::uint32_t { return readAs<SQLWCHAR>(e.aby + 2 * i); };
  for (std::size_t i = 0; i < nUnits; ++i) {
    const std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < nUnits && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      return i;
    }
  }
  return std::string::npos;
}

// The text of a SQL_C_CHAR parameter: up to the terminator, but never past
// a buffer whose length is known.
std::string narrowText(const BufferExtent& e) {
  const char* p = reinterpret_cast<const char*>(e.aby);
  const std::size_t n =
      e.bTerminated
          ? ::strnlen(p, static_cast<std::size_t>(e.nBufferLength > 0 ? e.nBufferLength : MAX_PARAMETER_BYTES))
          : static_cast<std::size_t>(e.nBytes);
  return std::string(p, n);
}

// ---- checks of a parameter's fields ----

// The first field of a date out of range ("month 13"), empty when none:
// years 1 to 9999, the days the month has (leap years included).
std::string dateFault(std::uint32_t uYear, std::uint32_t uMonth, std::uint32_t uDay) {
  if (uYear < 1 || uYear > 9999) return qm::Sprintf("year %v", uYear);
  if (uMonth < 1 || uMonth > 12) return qm::Sprintf("month %v", uMonth);
  if (uDay < 1 || uDay > static_cast<std::uint32_t>(daysInMonth(static_cast<int>(uYear), static_cast<int>(uMonth))))
    return qm::Sprintf("day %v of %04d-%02d", uDay, uYear, uMonth);
  return {};
}

std::string timeFault(std::uint32_t uHour, std::uint32_t uMinute, std::uint32_t uSecond) {
  if (uHour > 23) return qm::Sprintf("hour %v", uHour);
  if (uMinute > 59) return qm::Sprintf("minute %v", uMinute);
  if (uSecond > 59) return qm::Sprintf("second %v", uSecond);
  return {};
}

std::string fractionFault(std::uint32_t uFraction) {
  return uFraction > MAX_FRACTION ? qm::Sprintf("fraction %v", uFraction) : std::string();
}

// ---- intervals ----

// The fields of an interval kind (the SQL and C codes 101 to 113 share
// their numbers): the first and last of year, month (a year-month interval)
// or day, hour, minute, second (a day-time one), counted from 0 in their
// class.
struct IntervalKind {
  bool bYearMonth = false;
  int nFirst = 0, nLast = 0;
  bool hasSeconds() const { return !bYearMonth && nLast == 3; }
};

IntervalKind intervalKind(SQLSMALLINT nCode) {
  switch (nCode) {
    case SQL_C_INTERVAL_YEAR: return {true, 0, 0};
    case SQL_C_INTERVAL_MONTH: return {true, 1, 1};
    case SQL_C_INTERVAL_YEAR_TO_MONTH: return {true, 0, 1};
    case SQL_C_INTERVAL_DAY: return {false, 0, 0};
    case SQL_C_INTERVAL_HOUR: return {false, 1, 1};
    case SQL_C_INTERVAL_MINUTE: return {false, 2, 2};
    case SQL_C_INTERVAL_SECOND: return {false, 3, 3};
    case SQL_C_INTERVAL_DAY_TO_HOUR: return {false, 0, 1};
    case SQL_C_INTERVAL_DAY_TO_MINUTE: return {false, 0, 2};
    case SQL_C_INTERVAL_DAY_TO_SECOND: return {false, 0, 3};
    case SQL_C_INTERVAL_HOUR_TO_MINUTE: return {false, 1, 2};
    case SQL_C_INTERVAL_HOUR_TO_SECOND: return {false, 1, 3};
    default: return {false, 2, 3};  // MINUTE TO SECOND
  }
}

bool isIntervalCode(SQLSMALLINT n) { return n >= SQL_C_INTERVAL_YEAR && n <= SQL_C_INTERVAL_MINUTE_TO_SECOND; }

std::uint16_t intervalTypeCode(SQLSMALLINT nCode) {
  switch (nCode) {
    case SQL_C_INTERVAL_YEAR: return 776;
    case SQL_C_INTERVAL_MONTH: return 784;
    case SQL_C_INTERVAL_DAY: return 788;
    case SQL_C_INTERVAL_HOUR: return 804;
    case SQL_C_INTERVAL_MINUTE: return 816;
    case SQL_C_INTERVAL_SECOND: return 824;
    case SQL_C_INTERVAL_YEAR_TO_MONTH: return 780;
    case SQL_C_INTERVAL_DAY_TO_HOUR: return 792;
    case SQL_C_INTERVAL_DAY_TO_MINUTE: return 796;
    case SQL_C_INTERVAL_DAY_TO_SECOND: return 800;
    case SQL_C_INTERVAL_HOUR_TO_MINUTE: return 808;
    case SQL_C_INTERVAL_HOUR_TO_SECOND: return 812;
    default: return 820;  // SQL_C_INTERVAL_MINUTE_TO_SECOND
  }
}

// The size of one unit of each field of a class: months, or nanoseconds.
constexpr std::int64_t YEAR_MONTH_UNITS[] = {12, 1};
constexpr std::int64_t NS = 1'000'000'000;
constexpr std::int64_t DAY_TIME_UNITS[] = {86400 * NS, 3600 * NS, 60 * NS, NS};
// The limits of the fields after the first: months 0 to 11, hours 0 to 23,
// minutes and seconds 0 to 59.
constexpr std::uint32_t YEAR_MONTH_LIMITS[] = {0, 11};
constexpr std::uint32_t DAY_TIME_LIMITS[] = {0, 23, 59, 59};
// The leading field the database keeps: at most four digits.
constexpr std::uint64_t MAX_LEADING_FIELD = 9999;

// An interval as a signed count of its class's smallest unit (months, or
// nanoseconds), with the kind it was given in.
struct IntervalValue {
  SQLSMALLINT nKind = 0;
  bool bNegative = false;
  unsigned __int128 uTotal = 0;
};

// The fields of an interval past its leading one: months 0 to 11, hours 0
// to 23, minutes and seconds 0 to 59, and the fraction of its seconds.
std::string intervalFault(SQLSMALLINT nCType, const SQL_INTERVAL_STRUCT& iv) {
  const IntervalKind k = intervalKind(nCType);
  const std::uint32_t* f = iv.field;  // year or day, month or hour, minute, second, fraction
  static constexpr const char* YEAR_MONTH_NAMES[] = {"year", "month"};
  static constexpr const char* DAY_TIME_NAMES[] = {"day", "hour", "minute", "second"};
  for (int i = k.nFirst + 1; i <= k.nLast; ++i) {
    const std::uint32_t uLimit = k.bYearMonth ? YEAR_MONTH_LIMITS[i] : DAY_TIME_LIMITS[i];
    if (f[i] > uLimit) return qm::Sprintf("%v %v", k.bYearMonth ? YEAR_MONTH_NAMES[i] : DAY_TIME_NAMES[i], f[i]);
  }
  return k.hasSeconds() ? fractionFault(f[4]) : std::string();
}

IntervalValue intervalOfStruct(SQLSMALLINT nCType, const SQL_INTERVAL_STRUCT& iv) {
  const IntervalKind k = intervalKind(nCType);
  IntervalValue v;
  v.nKind = nCType;
  v.bNegative = iv.interval_sign == 1;
  for (int i = k.nFirst; i <= k.nLast; ++i)
    v.uTotal += static_cast<unsigned __int128>(iv.field[i]) *
                static_cast<std::uint64_t>(k.bYearMonth ? YEAR_MONTH_UNITS[i] : DAY_TIME_UNITS[i]);
  if (k.hasSeconds()) v.uTotal += iv.field[4];
  return v;
}

// The interval's text in the fields of kind nKind: for the wire, with the
// sign position (a blank when positive) that the typed form begins with;
// else as a literal ("-3 04:05:06.500000"). Empty with sFault set when the
// kind cannot hold it: fields below its last one that are not zero, or a
// leading field of more than four digits (the wire form only).
std::string intervalText(const IntervalValue& v, SQLSMALLINT nKind, bool bWire, std::string& sFault) {
  const IntervalKind k = intervalKind(nKind);
  const std::int64_t* units = k.bYearMonth ? YEAR_MONTH_UNITS : DAY_TIME_UNITS;
  const unsigned __int128 uLast = static_cast<std::uint64_t>(units[k.nLast]);
  if (!k.hasSeconds() && v.uTotal % uLast != 0) {
    sFault = qm::Sprintf("a part smaller than its %v", k.bYearMonth ? "months" : k.nLast == 0 ? "days"
                                                                     : k.nLast == 1       ? "hours"
                                                                                          : "minutes");
    return {};
  }
  unsigned __int128 uRest = v.uTotal;
  std::string s = v.bNegative && v.uTotal != 0 ? "-" : bWire ? " " : "";
  for (int i = k.nFirst; i <= k.nLast; ++i) {
    const unsigned __int128 uUnit = static_cast<std::uint64_t>(units[i]);
    const unsigned __int128 uField = uRest / uUnit;
    uRest %= uUnit;
    if (i == k.nFirst) {
      if (bWire && uField > MAX_LEADING_FIELD) {
        sFault = "a leading field of more than four digits";
        return {};
      }
      // At most 2^128 / 12: the digits of a 128-bit number.
      s += decimalDigits(uField);
    } else {
      s += qm::Sprintf("%v%02d", k.bYearMonth ? "-" : i == 1 ? " " : ":", static_cast<int>(uField));
    }
  }
  if (k.hasSeconds()) s += fractionText(static_cast<std::uint32_t>(uRest));
  return s;
}

// ---- numbers ----

// A number exactly: its digits (no leading zeros; "0" for zero) scaled by
// 10^-nScale, and its sign.
struct ExactNumber {
  bool bNegative = false;
  std::string sDigits = "0";
  std::int64_t nScale = 0;
};

ExactNumber exactOfInteger(bool bNegative, std::uint64_t uMagnitude) {
  ExactNumber x;
  x.sDigits = std::to_string(uMagnitude);
  x.bNegative = bNegative && uMagnitude != 0;
  return x;
}

ExactNumber exactOfSigned(std::int64_t n) {
  return exactOfInteger(n < 0, n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n));
}

void stripLeadingZeros(ExactNumber& x) {
  const std::size_t n = x.sDigits.find_first_not_of('0');
  x.sDigits = n == std::string::npos ? "0" : x.sDigits.substr(n);
  if (x.sDigits == "0") x.bNegative = false, x.nScale = 0;
}

// A numeric literal: an optional sign, digits with an optional point (at
// least one digit), an optional exponent; blanks around it are allowed.
std::optional<ExactNumber> numberLiteral(std::string_view s) {
  s = trimSpace(s);
  ExactNumber x;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) x.bNegative = s[i++] == '-';
  std::string sDigits;
  std::int64_t nFraction = 0;
  bool bPoint = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      sDigits.push_back(s[i]);
      if (bPoint) ++nFraction;
    } else if (s[i] == '.' && !bPoint) {
      bPoint = true;
    } else {
      break;
    }
  }
  if (sDigits.empty()) return std::nullopt;
  std::int64_t nExponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool bNegativeExponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) bNegativeExponent = s[i++] == '-';
    const std::size_t nStart = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      nExponent = std::min<std::int64_t>(nExponent * 10 + (s[i] - '0'), 1'000'000);
    if (i == nStart) return std::nullopt;
    if (bNegativeExponent) nExponent = -nExponent;
  }
  if (i != s.size()) return std::nullopt;
  x.sDigits = std::move(sDigits);
  x.nScale = nFraction - nExponent;
  stripLeadingZeros(x);
  return x;
}

// The shortest decimal text that reads back as the double, exactly.
ExactNumber exactOfDouble(double d) {
  char ac[64];
  const auto r = std::to_chars(ac, ac + sizeof ac, d, std::chars_format::scientific);
  return *numberLiteral(std::string_view(ac, static_cast<std::size_t>(r.ptr - ac)));
}

// The number's plain text ("-123.45", "500", "0.001").
std::string plainText(const ExactNumber& x) {
  return formatScaledInteger((x.bNegative ? "-" : "") + x.sDigits, static_cast<int>(x.nScale));
}

// Digits of the whole part and whether a fraction that is not zero follows.
struct WholePart {
  std::string sDigits;  // no leading zeros; "0" for none
  bool bFraction = false;
};

WholePart wholePart(const ExactNumber& x, std::size_t nMaxDigits) {
  WholePart w;
  const auto nDigits = static_cast<std::int64_t>(x.sDigits.size());
  if (x.nScale <= 0) {
    // Longer than any range asked about: only its length counts.
    const std::int64_t nWhole = nDigits - x.nScale;
    w.sDigits = nWhole > static_cast<std::int64_t>(nMaxDigits) ? std::string(nMaxDigits + 1, '9')
                                                               : x.sDigits + std::string(-x.nScale, '0');
  } else if (x.nScale >= nDigits) {
    w.sDigits = "0";
    w.bFraction = x.sDigits != "0";
  } else {
    w.sDigits = x.sDigits.substr(0, nDigits - x.nScale);
    w.bFraction = x.sDigits.find_first_not_of('0', nDigits - x.nScale) != std::string::npos;
  }
  return w;
}

// Whole-part digits a at most b (both without leading zeros).
bool wholeAtMost(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a <= b;
}

// The largest magnitude of each integer SQL type, by sign.
std::pair<const char*, const char*> integerBounds(SQLSMALLINT nSQLType) {
  switch (nSQLType) {
    case SQL_BIT: return {"0", "1"};
    case SQL_TINYINT: return {"128", "127"};
    case SQL_SMALLINT: return {"32768", "32767"};
    case SQL_INTEGER: return {"2147483648", "2147483647"};
    default: return {"9223372036854775808", "9223372036854775807"};  // SQL_BIGINT
  }
}

// The host value of an integer SQL type.
HostValue integerOf(SQLSMALLINT nSQLType, std::int64_t n) {
  switch (nSQLType) {
    case SQL_BIT: case SQL_TINYINT: return static_cast<std::int8_t>(n);
    case SQL_SMALLINT: return static_cast<std::int16_t>(n);
    case SQL_INTEGER: return static_cast<std::int32_t>(n);
    default: return n;
  }
}

// The significant digits a NUMBER holds, and the fraction digits its text
// form takes.
constexpr std::int64_t NUMBER_DIGITS = 40;
constexpr std::int64_t NUMBER_MAX_SCALE = 255;

// ---- texts of dates and times ----

// A date, a time or both as a text gives them: "YYYY-MM-DD", "HH:MM:SS"
// with an optional fraction of 1 to 9 digits, or the two with a blank
// between; blanks around it are allowed. ODBC's escape forms hold the
// same texts: {d 'YYYY-MM-DD'}, {t 'HH:MM:SS'} and {ts '...'} with both.
struct DatetimeText {
  bool bDate = false, bTime = false;
  std::uint32_t uYear = 0, uMonth = 0, uDay = 0, uHour = 0, uMinute = 0, uSecond = 0, uNanos = 0;
};

// The quoted text of an escape form and what it must hold (date, time);
// nullopt for a text that is none.
struct DatetimeEscape {
  std::string_view sInner;
  bool bDate = false, bTime = false;
};

std::optional<DatetimeEscape> datetimeEscape(std::string_view s) {
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  s = trimSpace(s.substr(1, s.size() - 2));
  DatetimeEscape e;
  std::size_t i = 0;
  while (i < s.size() && (s[i] == 'd' || s[i] == 'D' || s[i] == 't' || s[i] == 'T' || s[i] == 's' || s[i] == 'S'))
    ++i;
  std::string sKeyword(s.substr(0, i));
  for (char& ch : sKeyword) ch = static_cast<char>(ch | 0x20);
  if (sKeyword == "d") e.bDate = true;
  else if (sKeyword == "t") e.bTime = true;
  else if (sKeyword == "ts") e.bDate = e.bTime = true;
  else return std::nullopt;
  s = trimSpace(s.substr(i));
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return std::nullopt;
  e.sInner = s.substr(1, s.size() - 2);
  return e;
}

std::optional<DatetimeText> datetimeText(std::string_view s) {
  s = trimSpace(s);
  if (const std::optional<DatetimeEscape> e = datetimeEscape(s)) {
    std::optional<DatetimeText> t;
    if (e->sInner.find('\'') == std::string_view::npos && e->sInner.find('{') == std::string_view::npos)
      t = datetimeText(e->sInner);
    if (!t || t->bDate != e->bDate || t->bTime != e->bTime) return std::nullopt;
    return t;
  }
  DatetimeText t;
  std::size_t i = 0;
  auto digits = [&](std::size_t nMin, std::size_t nMax, std::uint32_t& u) {
    std::size_t n = 0;
    u = 0;
    for (; i < s.size() && n < nMax && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
      u = u * 10 + static_cast<std::uint32_t>(s[i] - '0');
    return n >= nMin;
  };
  auto mark = [&](char c) { return i < s.size() && s[i] == c ? (++i, true) : false; };
  auto time = [&] {
    if (!digits(1, 2, t.uHour) || !mark(':') || !digits(2, 2, t.uMinute) || !mark(':') || !digits(2, 2, t.uSecond))
      return false;
    if (mark('.')) {
      const std::size_t nStart = i;
      std::uint32_t u = 0;
      if (!digits(1, 9, u)) return false;
      for (std::size_t n = i - nStart; n < 9; ++n) u *= 10;
      t.uNanos = u;
    }
    return t.bTime = true;
  };
  if (s.size() >= 10 && s[4] == '-') {
    if (!digits(4, 4, t.uYear) || !mark('-') || !digits(2, 2, t.uMonth) || !mark('-') || !digits(2, 2, t.uDay))
      return std::nullopt;
    t.bDate = true;
    if (i < s.size() && (!mark(' ') || !time())) return std::nullopt;
  } else if (!time()) {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return t;
}

std::string dateText(std::uint32_t uYear, std::uint32_t uMonth, std::uint32_t uDay) {
  return qm::Sprintf("%04d-%02d-%02d", uYear, uMonth, uDay);
}

std::string timeText(std::uint32_t uHour, std::uint32_t uMinute, std::uint32_t uSecond, std::uint32_t uNanos) {
  return qm::Sprintf("%02d:%02d:%02d%v", uHour, uMinute, uSecond, fractionText(uNanos));
}

// Today's local date.
std::tm todayLocal() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// ---- the value a parameter sends ----

// The classes of SQL types a parameter may be bound as.
enum class SqlClass { Character, Integer, Decimal, Approximate, Binary, Date, Time, Timestamp, Interval, Other };

SqlClass sqlClassOf(SQLSMALLINT nSQLType) {
  switch (nSQLType) {
    case SQL_CHAR: case SQL_VARCHAR: case SQL_LONGVARCHAR: case SQL_WCHAR: case SQL_WVARCHAR: case SQL_WLONGVARCHAR:
    case SQL_GUID:
      return SqlClass::Character;
    case SQL_BIT: case SQL_TINYINT: case SQL_SMALLINT: case SQL_INTEGER: case SQL_BIGINT: return SqlClass::Integer;
    case SQL_DECIMAL: case SQL_NUMERIC: return SqlClass::Decimal;
    case SQL_REAL: case SQL_FLOAT: case SQL_DOUBLE: return SqlClass::Approximate;
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY: return SqlClass::Binary;
    case SQL_TYPE_DATE: return SqlClass::Date;
    case SQL_TYPE_TIME: return SqlClass::Time;
    case SQL_TYPE_TIMESTAMP: return SqlClass::Timestamp;
    default: return isIntervalCode(nSQLType) ? SqlClass::Interval : SqlClass::Other;
  }
}

// A parameter's value as the conversions read it.
struct Source {
  enum Kind { Text, Bytes, Number, Double, Date, Time, Timestamp, Interval } k = Text;
  std::string s;                  // Text
  std::vector<std::uint8_t> aby;  // Bytes
  ExactNumber num;                // Number: the integers, SQL_C_NUMERIC and SQL_C_BIT
  double d = 0;                   // Double
  DatetimeText dt;                // Date, Time, Timestamp
  IntervalValue iv;               // Interval
};

// The value shown in a diagnostic: application text, escaped and cut.
std::string shown(std::string_view s) {
  constexpr std::size_t MAX_SHOWN = 64;
  if (s.size() <= MAX_SHOWN) return escapeForLog(s);
  return escapeForLog(s.substr(0, MAX_SHOWN)) + "...";
}

class Conversion {
 public:
  Conversion(SQLSMALLINT nCType, SQLSMALLINT nSQLType, ParameterFault& fault)
      : m_nCType(nCType), m_nSQLType(nSQLType), m_fault(fault) {}

  HostValue fail(ParameterFault::Kind k, std::string sDetail) {
    m_fault.m_kind = k;
    m_fault.m_sDetail = std::move(sDetail);
    m_fault.m_nSQLType = m_nSQLType;
    m_fault.m_nCType = m_nCType;
    return HostValue();
  }
  HostValue restricted() { return fail(ParameterFault::Kind::Restricted, {}); }

  HostValue convert(const Source& v);

 private:
  HostValue fromText(const std::string& s);
  HostValue characters(std::string s);
  HostValue integer(const ExactNumber& x, const std::string& sShown, bool bCharacter);
  HostValue integerOfDouble(double d);
  HostValue decimal(ExactNumber x, const std::string& sShown, bool bCharacter);
  HostValue approximate(double d, const std::string& sShown);
  HostValue dateTime(DatetimeText t, const std::string& sShown);
  HostValue interval(const IntervalValue& v);
  HostValue intervalOfNumber(const ExactNumber& x, const std::string& sShown);
  HostValue intervalOfText(const std::string& s);

  SQLSMALLINT m_nCType;
  SQLSMALLINT m_nSQLType;
  ParameterFault& m_fault;
};

HostValue Conversion::convert(const Source& v) {
  const SqlClass c = sqlClassOf(m_nSQLType);
  switch (v.k) {
    case Source::Text:
      return fromText(v.s);
    case Source::Bytes:
      if (c == SqlClass::Binary) return v.aby;
      if (c != SqlClass::Character) return restricted();
      return characters(std::string(reinterpret_cast<const char*>(v.aby.data()), v.aby.size()));
    case Source::Number: {
      const std::string sShown = plainText(v.num);
      switch (c) {
        case SqlClass::Character: return sShown;
        case SqlClass::Integer: return integer(v.num, sShown, false);
        case SqlClass::Decimal: return decimal(v.num, sShown, false);
        case SqlClass::Approximate: return approximate(std::strtod(sShown.c_str(), nullptr), sShown);
        case SqlClass::Interval:
          if (m_nCType == SQL_C_BIT) return restricted();
          return intervalOfNumber(v.num, sShown);
        default: return restricted();
      }
    }
    case Source::Double:
      // No SQL type holds an infinity or not-a-number.
      if (!std::isfinite(v.d)) return fail(ParameterFault::Kind::NumberRange, qm::Sprintf("%v", v.d));
      switch (c) {
        case SqlClass::Character: return doubleText(v.d);
        case SqlClass::Integer: return integerOfDouble(v.d);
        case SqlClass::Decimal: return decimal(exactOfDouble(v.d), qm::Sprintf("%v", v.d), false);
        case SqlClass::Approximate: return approximate(v.d, qm::Sprintf("%v", v.d));
        default: return restricted();
      }
    case Source::Date: case Source::Time: case Source::Timestamp: {
      const DatetimeText& t = v.dt;
      std::string sText = t.bDate ? dateText(t.uYear, t.uMonth, t.uDay) : std::string();
      if (t.bTime) sText += (t.bDate ? " " : "") + timeText(t.uHour, t.uMinute, t.uSecond, t.uNanos);
      if (c == SqlClass::Character) return sText;
      if (c != SqlClass::Date && c != SqlClass::Time && c != SqlClass::Timestamp) return restricted();
      // A date is no time and a time no date.
      if ((c == SqlClass::Date && !t.bDate) || (c == SqlClass::Time && !t.bTime)) return restricted();
      return dateTime(t, sText);
    }
    case Source::Interval: {
      if (c == SqlClass::Character) {
        std::string sFault;
        return intervalText(v.iv, v.iv.nKind, false, sFault);
      }
      const IntervalKind k = intervalKind(v.iv.nKind);
      if (c == SqlClass::Interval) {
        if (intervalKind(m_nSQLType).bYearMonth != k.bYearMonth) return restricted();
        return interval(v.iv);
      }
      // A single field is a number.
      if ((c != SqlClass::Integer && c != SqlClass::Decimal) || k.nFirst != k.nLast) return restricted();
      const std::int64_t nUnit = k.bYearMonth ? YEAR_MONTH_UNITS[k.nFirst] : DAY_TIME_UNITS[k.nFirst];
      ExactNumber x;
      x.bNegative = v.iv.bNegative;
      x.sDigits = decimalDigits(k.hasSeconds() ? v.iv.uTotal : v.iv.uTotal / static_cast<std::uint64_t>(nUnit));
      x.nScale = k.hasSeconds() ? 9 : 0;
      stripLeadingZeros(x);
      const std::string sShown = plainText(x);
      return c == SqlClass::Integer ? integer(x, sShown, false) : decimal(x, sShown, false);
    }
  }
  return restricted();
}

// A character SQL type takes UTF-8 text alone: other bytes would be sent
// as other characters.
HostValue Conversion::characters(std::string s) {
  if (const std::size_t i = qm::FirstInvalidUtf8(s); i != s.size())
    return fail(ParameterFault::Kind::CharacterValue,
                qm::Sprintf("with a byte 0x%02x at %v that is not UTF-8", static_cast<std::uint8_t>(s[i]), i));
  return s;
}

HostValue Conversion::fromText(const std::string& s) {
  switch (sqlClassOf(m_nSQLType)) {
    case SqlClass::Character:
      return characters(s);
    case SqlClass::Integer: case SqlClass::Decimal: case SqlClass::Approximate: {
      const std::optional<ExactNumber> x = numberLiteral(s);
      if (!x) return fail(ParameterFault::Kind::CharacterValue, shown(s));
      const SqlClass c = sqlClassOf(m_nSQLType);
      if (c == SqlClass::Integer) return integer(*x, shown(s), true);
      if (c == SqlClass::Decimal) return decimal(*x, shown(s), true);
      return approximate(std::strtod(std::string(trimSpace(s)).c_str(), nullptr), shown(s));
    }
    case SqlClass::Binary: {
      // Two hexadecimal digits a byte.
      auto hex = [](char ch) {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
      };
      if (s.size() % 2 != 0) return fail(ParameterFault::Kind::CharacterValue, shown(s));
      std::vector<std::uint8_t> aby(s.size() / 2);
      for (std::size_t i = 0; i < aby.size(); ++i) {
        const int hi = hex(s[2 * i]), lo = hex(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail(ParameterFault::Kind::CharacterValue, shown(s));
        aby[i] = static_cast<std::uint8_t>(hi * 16 + lo);
      }
      return aby;
    }
    case SqlClass::Date: case SqlClass::Time: case SqlClass::Timestamp: {
      const std::optional<DatetimeText> t = datetimeText(s);
      if (!t) return fail(ParameterFault::Kind::CharacterValue, shown(s));
      return dateTime(*t, shown(s));
    }
    case SqlClass::Interval:
      return intervalOfText(s);
    default:
      return s;
  }
}

// An integer SQL type: a fraction is cut from a number (and refused in a
// text), a whole part out of the type's range refused.
HostValue Conversion::integer(const ExactNumber& x, const std::string& sShown, bool bCharacter) {
  const auto [sNegative, sPositive] = integerBounds(m_nSQLType);
  const WholePart w = wholePart(x, 20);
  if (m_nSQLType == SQL_BIT) {
    // 0 and 1; between them, or between 1 and 2, the value would be cut.
    if (x.bNegative || !wholeAtMost(w.sDigits, "1")) return fail(ParameterFault::Kind::NumberRange, sShown);
    if (w.bFraction) return fail(ParameterFault::Kind::Truncated, sShown);
    return integerOf(m_nSQLType, w.sDigits == "1" ? 1 : 0);
  }
  if (!wholeAtMost(w.sDigits, x.bNegative ? sNegative : sPositive))
    return fail(ParameterFault::Kind::NumberRange, sShown);
  if (w.bFraction && bCharacter) return fail(ParameterFault::Kind::Truncated, sShown);
  const std::uint64_t u = std::stoull(w.sDigits);
  return integerOf(m_nSQLType, x.bNegative ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u));
}

HostValue Conversion::integerOfDouble(double d) {
  const std::string sShown = qm::Sprintf("%v", d);
  if (m_nSQLType == SQL_BIT) {
    if (d < 0 || d >= 2) return fail(ParameterFault::Kind::NumberRange, sShown);
    if (d != 0 && d != 1) return fail(ParameterFault::Kind::Truncated, sShown);
    return integerOf(m_nSQLType, d == 1 ? 1 : 0);
  }
  // The whole part exactly, as the double holds it.
  const double t = std::trunc(d);
  const auto [sNegative, sPositive] = integerBounds(m_nSQLType);
  const double dLow = -std::strtod(sNegative, nullptr);
  const double dHigh = std::strtod(sPositive, nullptr);
  // dHigh of BIGINT rounds up to 2^63, which no BIGINT is.
  if (t < dLow || t > dHigh || (m_nSQLType == SQL_BIGINT && t >= 9223372036854775808.0))
    return fail(ParameterFault::Kind::NumberRange, sShown);
  return integerOf(m_nSQLType, static_cast<std::int64_t>(t));
}

// DECIMAL and NUMERIC: sent as NUMBER, exactly, with up to 40 significant
// digits (a NUMBER's); the column rounds it to its own precision and scale
// and refuses what it cannot hold. A magnitude beyond the NUMBER form's
// scale is out of range; digits past the 40th, or past the 255th after the
// point, are cut from a number (and refused in a text).
HostValue Conversion::decimal(ExactNumber x, const std::string& sShown, bool bCharacter) {
  // Trailing zeros are no significant digits: they go into the scale.
  while (x.sDigits.size() > 1 && x.sDigits.back() == '0') x.sDigits.pop_back(), --x.nScale;
  if (x.sDigits == "0") return HostValue(core::ParseQuelmarkValueNumber("0"));
  const auto nDigits = static_cast<std::int64_t>(x.sDigits.size());
  if (x.nScale + std::max<std::int64_t>(nDigits - NUMBER_DIGITS, 0) < std::numeric_limits<std::int16_t>::min())
    return fail(ParameterFault::Kind::NumberRange, sShown);
  if (nDigits > NUMBER_DIGITS) {
    if (bCharacter) return fail(ParameterFault::Kind::Truncated, sShown);
    x.nScale -= nDigits - NUMBER_DIGITS;
    x.sDigits.resize(NUMBER_DIGITS);
    while (x.sDigits.size() > 1 && x.sDigits.back() == '0') x.sDigits.pop_back(), --x.nScale;
  }
  if (x.nScale > NUMBER_MAX_SCALE) {
    if (bCharacter) return fail(ParameterFault::Kind::Truncated, sShown);
    const std::int64_t nCut = x.nScale - NUMBER_MAX_SCALE;
    const auto nLeft = static_cast<std::int64_t>(x.sDigits.size());
    x.sDigits = nCut >= nLeft ? "0" : x.sDigits.substr(0, static_cast<std::size_t>(nLeft - nCut));
    x.nScale = NUMBER_MAX_SCALE;
    stripLeadingZeros(x);
  }
  return HostValue(core::ParseQuelmarkValueNumber(plainText(x)));
}

HostValue Conversion::approximate(double d, const std::string& sShown) {
  if (!std::isfinite(d) || (m_nSQLType == SQL_REAL && std::fabs(d) > std::numeric_limits<float>::max()))
    return fail(ParameterFault::Kind::NumberRange, sShown);
  return d;
}

// A date, a time or a timestamp as the SQL type takes it: a date at
// midnight, a time on today's date; a timestamp's date alone only when its
// time is midnight.
HostValue Conversion::dateTime(DatetimeText t, const std::string& sShown) {
  std::string sField = t.bDate ? dateFault(t.uYear, t.uMonth, t.uDay) : std::string();
  if (sField.empty() && t.bTime) sField = timeFault(t.uHour, t.uMinute, t.uSecond);
  if (!sField.empty()) return fail(ParameterFault::Kind::DatetimeField, std::move(sField));
  switch (sqlClassOf(m_nSQLType)) {
    case SqlClass::Date:
      if (!t.bDate) return fail(ParameterFault::Kind::CharacterValue, sShown);
      if (t.bTime && (t.uHour | t.uMinute | t.uSecond | t.uNanos) != 0)
        return fail(ParameterFault::Kind::DatetimeField, qm::Sprintf("time of day of %v", sShown));
      return typedText(748, dateText(t.uYear, t.uMonth, t.uDay));
    case SqlClass::Time:
      if (!t.bTime) return fail(ParameterFault::Kind::CharacterValue, sShown);
      return typedText(760, timeText(t.uHour, t.uMinute, t.uSecond, t.uNanos));
    default:  // SqlClass::Timestamp
      if (!t.bDate) {
        const std::tm tm = todayLocal();
        t.uYear = static_cast<std::uint32_t>(tm.tm_year + 1900);
        t.uMonth = static_cast<std::uint32_t>(tm.tm_mon + 1);
        t.uDay = static_cast<std::uint32_t>(tm.tm_mday);
      }
      return typedText(764, dateText(t.uYear, t.uMonth, t.uDay) + " " +
                                timeText(t.uHour, t.uMinute, t.uSecond, t.uNanos));
  }
}

HostValue Conversion::interval(const IntervalValue& v) {
  std::string sFault;
  std::string s = intervalText(v, m_nSQLType, true, sFault);
  if (!sFault.empty()) return fail(ParameterFault::Kind::IntervalField, std::move(sFault));
  return typedText(intervalTypeCode(m_nSQLType), s);
}

// A number as an interval of one field (seconds may have a fraction).
HostValue Conversion::intervalOfNumber(const ExactNumber& x, const std::string& sShown) {
  const IntervalKind k = intervalKind(m_nSQLType);
  if (k.nFirst != k.nLast) return restricted();
  const WholePart w = wholePart(x, 19);
  if (!wholeAtMost(w.sDigits, std::to_string(MAX_LEADING_FIELD)))
    return fail(ParameterFault::Kind::IntervalField, qm::Sprintf("leading field %v", sShown));
  IntervalValue v;
  v.nKind = m_nSQLType;
  v.bNegative = x.bNegative;
  const std::int64_t nUnit = k.bYearMonth ? YEAR_MONTH_UNITS[k.nFirst] : DAY_TIME_UNITS[k.nFirst];
  v.uTotal = static_cast<unsigned __int128>(std::stoull(w.sDigits)) * static_cast<std::uint64_t>(nUnit);
  if (w.bFraction) {
    if (!k.hasSeconds()) return fail(ParameterFault::Kind::IntervalField, qm::Sprintf("fraction of %v", sShown));
    // The first nine digits of the fraction, in nanoseconds.
    const std::string sFraction = plainText(x).substr(plainText(x).find('.') + 1) + "000000000";
    v.uTotal += std::stoull(sFraction.substr(0, 9));
  }
  return interval(v);
}

// An interval literal of the SQL type's fields: an optional sign, the
// leading field, each further field after its mark ("-" before months, a
// blank before hours, ":" before minutes and seconds), a fraction of the
// seconds after a ".".
HostValue Conversion::intervalOfText(const std::string& sText) {
  const IntervalKind k = intervalKind(m_nSQLType);
  const std::string_view s = trimSpace(sText);
  std::size_t i = 0;
  IntervalValue v;
  v.nKind = m_nSQLType;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) v.bNegative = s[i++] == '-';
  auto malformed = [&] { return fail(ParameterFault::Kind::CharacterValue, shown(sText)); };
  std::string sField;  // the first field out of range
  static constexpr const char* YEAR_MONTH_NAMES[] = {"year", "month"};
  static constexpr const char* DAY_TIME_NAMES[] = {"day", "hour", "minute", "second"};
  for (int f = k.nFirst; f <= k.nLast; ++f) {
    if (f > k.nFirst) {
      const char cMark = k.bYearMonth ? '-' : f == 1 ? ' ' : ':';
      if (i >= s.size() || s[i] != cMark) return malformed();
      ++i;
    }
    const std::size_t nStart = i;
    std::uint64_t u = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && i - nStart < 10; ++i)
      u = u * 10 + static_cast<std::uint64_t>(s[i] - '0');
    const std::size_t n = i - nStart;
    if (n == 0 || (f > k.nFirst && n > 2) || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return malformed();
    // A field out of range is told once the text has the interval's shape
    // (a text of another shape is no interval of this kind at all).
    const char* sName = k.bYearMonth ? YEAR_MONTH_NAMES[f] : DAY_TIME_NAMES[f];
    if (sField.empty() &&
        (f == k.nFirst ? u > MAX_LEADING_FIELD : u > (k.bYearMonth ? YEAR_MONTH_LIMITS[f] : DAY_TIME_LIMITS[f])))
      sField = qm::Sprintf("%v %v", sName, u);
    v.uTotal += static_cast<unsigned __int128>(u) *
                static_cast<std::uint64_t>(k.bYearMonth ? YEAR_MONTH_UNITS[f] : DAY_TIME_UNITS[f]);
  }
  if (k.hasSeconds() && i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t nStart = i;
    std::uint64_t u = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && i - nStart < 9; ++i)
      u = u * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (i == nStart || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return malformed();
    for (std::size_t n = i - nStart; n < 9; ++n) u *= 10;
    v.uTotal += u;
  }
  if (i != s.size()) return malformed();
  if (!sField.empty()) return fail(ParameterFault::Kind::IntervalField, std::move(sField));
  return interval(v);
}

// The value of a bound parameter, read from its buffer (the checks of
// parameterValue have passed).
Source sourceOf(const Binding& bound) {
  const void* p = bound.m_pValue;
  const BufferExtent e = extentOf(bound);
  Source v;
  auto number = [&](ExactNumber x) {
    v.k = Source::Number;
    v.num = std::move(x);
    return v;
  };
  auto date = [&](Source::Kind k, DatetimeText t) {
    v.k = k;
    v.dt = t;
    return v;
  };
  switch (bound.m_nConciseDataType) {
    case SQL_C_CHAR:
      v.s = narrowText(e);
      return v;
    case SQL_C_WCHAR: {
      const std::vector<SQLWCHAR> units = wideUnits(e);
      v.s = HwStringNFromWChar(units.data(), static_cast<std::int64_t>(units.size() - 1));
      return v;
    }
    case SQL_C_BINARY:
      v.k = Source::Bytes;
      v.aby.assign(e.aby, e.aby + e.nBytes);
      return v;
    case SQL_C_LONG: case SQL_C_SLONG: return number(exactOfSigned(readAs<std::int32_t>(p)));
    case SQL_C_SHORT: case SQL_C_SSHORT: return number(exactOfSigned(readAs<std::int16_t>(p)));
    case SQL_C_TINYINT: case SQL_C_STINYINT: case SQL_C_BIT: return number(exactOfSigned(readAs<std::int8_t>(p)));
    case SQL_C_UTINYINT: return number(exactOfInteger(false, readAs<std::uint8_t>(p)));
    case SQL_C_USHORT: return number(exactOfInteger(false, readAs<std::uint16_t>(p)));
    case SQL_C_ULONG: return number(exactOfInteger(false, readAs<std::uint32_t>(p)));
    case SQL_C_SBIGINT: return number(exactOfSigned(readAs<std::int64_t>(p)));
    case SQL_C_UBIGINT: return number(exactOfInteger(false, readAs<std::uint64_t>(p)));
    case SQL_C_NUMERIC: {
      const auto n = readAs<SQL_NUMERIC_STRUCT>(p);
      ExactNumber x;
      x.sDigits = magnitudeDigits(n.val);
      x.bNegative = n.sign == 0;
      x.nScale = n.scale;
      stripLeadingZeros(x);
      return number(x);
    }
    case SQL_C_FLOAT:
      v.k = Source::Double;
      v.d = static_cast<double>(readAs<float>(p));
      return v;
    case SQL_C_DOUBLE:
      v.k = Source::Double;
      v.d = readAs<double>(p);
      return v;
    case SQL_C_TYPE_DATE: {
      const auto d = readAs<SQL_DATE_STRUCT>(p);
      DatetimeText t;
      t.bDate = true;
      t.uYear = static_cast<std::uint16_t>(d.year), t.uMonth = d.month, t.uDay = d.day;
      return date(Source::Date, t);
    }
    case SQL_C_TYPE_TIME: {
      const auto d = readAs<SQL_TIME_STRUCT>(p);
      DatetimeText t;
      t.bTime = true;
      t.uHour = d.hour, t.uMinute = d.minute, t.uSecond = d.second;
      return date(Source::Time, t);
    }
    case SQL_C_TYPE_TIMESTAMP: {
      const auto d = readAs<SQL_TIMESTAMP_STRUCT>(p);
      DatetimeText t;
      t.bDate = t.bTime = true;
      t.uYear = static_cast<std::uint16_t>(d.year), t.uMonth = d.month, t.uDay = d.day;
      t.uHour = d.hour, t.uMinute = d.minute, t.uSecond = d.second, t.uNanos = d.fraction;
      return date(Source::Timestamp, t);
    }
    default:  // the intervals
      v.k = Source::Interval;
      v.iv = intervalOfStruct(bound.m_nConciseDataType, readAs<SQL_INTERVAL_STRUCT>(p));
      return v;
  }
}

// The checks of a bound parameter that need no SQL type: its length/
// indicator, its buffer, its C type, the fields of its date, time,
// timestamp or interval, and the units of a wide text.
ParameterFault readableFault(const Binding& bound) {
  using Kind = ParameterFault::Kind;
  ParameterFault fault;
  auto fail = [&](Kind k, std::string sDetail = {}) {
    fault.m_kind = k;
    fault.m_sDetail = std::move(sDetail);
    fault.m_nCType = bound.m_nConciseDataType;
    return fault;
  };
  // The length/indicator is read now, not at bind time.
  const bool bHaveIndicator = bound.m_pnStrLenOrInd != nullptr;
  const SQLLEN nInd = bHaveIndicator ? *bound.m_pnStrLenOrInd : 0;
  if (nInd == SQL_DATA_AT_EXEC || nInd <= SQL_LEN_DATA_AT_EXEC_OFFSET) return fail(Kind::DataAtExecution);
  if (nInd == SQL_DEFAULT_PARAM) return fail(Kind::DefaultValue);
  if (nInd < 0 && nInd != SQL_NULL_DATA && nInd != SQL_NTS) return fail(Kind::Indicator, std::to_string(nInd));
  if (bound.m_pValue == nullptr) {
    // No buffer: NULL with the SQL_NULL_DATA indicator or without any
    // length/indicator (an unbound parameter), else there is nothing to read.
    return bHaveIndicator && nInd != SQL_NULL_DATA ? fail(Kind::NullBuffer) : fault;
  }
  if (nInd == SQL_NULL_DATA) return fault;
  const void* p = bound.m_pValue;
  const SQLSMALLINT nCType = bound.m_nConciseDataType;
  // SQLBindParameter takes no other; SQLSetDescField may store one.
  if (!supportedParameterCType(nCType)) return fail(Kind::CType, FormatCType(nCType));
  std::string sField;
  switch (nCType) {
    case SQL_C_WCHAR: {
      // Whole UTF-16 units, each character whole: half a unit, or half a
      // pair of surrogates, would be sent as another text.
      if (bHaveIndicator && nInd >= 0 && nInd % 2 != 0) return fail(Kind::Indicator, std::to_string(nInd));
      const BufferExtent e = extentOf(bound);
      if (const std::size_t i = loneSurrogate(e); i != std::string::npos)
        return fail(Kind::CharacterValue,
                    qm::Sprintf("with a lone surrogate 0x%04X at unit %v", readAs<SQLWCHAR>(e.aby + 2 * i), i));
      return fault;
    }
    case SQL_C_TYPE_DATE: {
      const auto d = readAs<SQL_DATE_STRUCT>(p);
      sField = dateFault(static_cast<std::uint16_t>(d.year), d.month, d.day);
      break;
    }
    case SQL_C_TYPE_TIME: {
      const auto t = readAs<SQL_TIME_STRUCT>(p);
      sField = timeFault(t.hour, t.minute, t.second);
      break;
    }
    case SQL_C_TYPE_TIMESTAMP: {
      const auto t = readAs<SQL_TIMESTAMP_STRUCT>(p);
      sField = dateFault(static_cast<std::uint16_t>(t.year), t.month, t.day);
      if (sField.empty()) sField = timeFault(t.hour, t.minute, t.second);
      if (sField.empty()) sField = fractionFault(t.fraction);
      break;
    }
    default:
      if (isIntervalCode(nCType)) {
        if (std::string s = intervalFault(nCType, readAs<SQL_INTERVAL_STRUCT>(p)); !s.empty())
          return fail(Kind::IntervalField, std::move(s));
      }
      return fault;
  }
  if (!sField.empty()) return fail(Kind::DatetimeField, std::move(sField));
  return fault;
}
// A NULL keeps the SQL type it is bound as: a null of the type that type's
// values are sent as. The character types, the intervals (whose field
// depends on the digits of a value) and a type of no ODBC class give the
// null without a type, which travels as VARCHAR.
HostValue nullOfSQLType(SQLSMALLINT nSQLType) {
  std::uint16_t t = 0;
  switch (nSQLType) {
    case SQL_BIT: case SQL_TINYINT: t = 756; break;  // BYTEINT
    case SQL_SMALLINT: t = 500; break;
    case SQL_INTEGER: t = 496; break;
    case SQL_BIGINT: t = 600; break;
    case SQL_DECIMAL: case SQL_NUMERIC: t = 604; break;  // NUMBER
    case SQL_REAL: case SQL_FLOAT: case SQL_DOUBLE: t = 480; break;  // FLOAT
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY: t = 688; break;  // VARBYTE
    case SQL_TYPE_DATE: t = 748; break;
    case SQL_TYPE_TIME: t = 760; break;
    case SQL_TYPE_TIMESTAMP: t = 764; break;
    default: return HostValue();
  }
  return HostValue(core::newQuelmarkBoundNull(t, 0, 0, 0, 0));
}

}  // namespace

bool supportedParameterCType(SQLSMALLINT n) {
  switch (n) {
    case SQL_C_CHAR: case SQL_C_NUMERIC: case SQL_C_LONG: case SQL_C_SHORT: case SQL_C_FLOAT: case SQL_C_DOUBLE:
    case SQL_C_TYPE_DATE: case SQL_C_TYPE_TIME: case SQL_C_TYPE_TIMESTAMP: case SQL_C_UTINYINT: case SQL_C_UBIGINT:
    case SQL_C_STINYINT: case SQL_C_SBIGINT: case SQL_C_ULONG: case SQL_C_USHORT: case SQL_C_SLONG: case SQL_C_SSHORT:
    case SQL_C_WCHAR: case SQL_C_BIT: case SQL_C_TINYINT: case SQL_C_BINARY:
      return true;
    default:
      return n >= SQL_C_INTERVAL_YEAR && n <= SQL_C_INTERVAL_MINUTE_TO_SECOND;
  }
}

ParameterFault parameterValue(const Binding& bound, SQLSMALLINT nSQLType, HostValue& out) {
  out = HostValue();
  ParameterFault fault = readableFault(bound);
  fault.m_nSQLType = nSQLType;
  if (fault.m_kind != ParameterFault::Kind::None) return fault;
  if (bound.m_pValue == nullptr || (bound.m_pnStrLenOrInd != nullptr && *bound.m_pnStrLenOrInd == SQL_NULL_DATA)) {
    out = nullOfSQLType(nSQLType);
    return fault;
  }
  // Without a SQL type of ODBC's, the value of its C type; an interval as
  // the interval type of its own kind (its leading field checked so).
  SQLSMALLINT nAs = nSQLType;
  if (sqlClassOf(nSQLType) == SqlClass::Other) {
    if (!isIntervalCode(bound.m_nConciseDataType)) {
      out = copyValueFromApp(0, {}, 0, bound);
      return fault;
    }
    nAs = bound.m_nConciseDataType;
  }
  HostValue v = Conversion(bound.m_nConciseDataType, nAs, fault).convert(sourceOf(bound));
  if (fault.m_kind == ParameterFault::Kind::None) out = std::move(v);
  return fault;
}

ParameterFault parameterValueFault(const Binding& bound, SQLSMALLINT nSQLType) {
  HostValue v;
  return parameterValue(bound, nSQLType, v);
}

HostValue copyValueFromApp(std::uint64_t uLog, std::string_view sFunctionName, SQLSMALLINT ApiTargetType,
                           const Binding& bound) {
  auto fields = [&] {
    return qm::Sprintf(
        "copyValueFromApp for %v ApiTargetType=%v m_nInputOutputType=%v m_nConciseDataType=%v m_nColumnSize=%v "
        "m_nDecimalDigits=%v m_nBufferLength=%v",
        sFunctionName, FormatCType(ApiTargetType), FormatInputOutputType(bound.m_nInputOutputType),
        FormatCType(bound.m_nConciseDataType), bound.m_nColumnSize, bound.m_nDecimalDigits, bound.m_nBufferLength);
  };
  if (traceOn(uLog)) tracef(uLog, "> enter %v", fields());
  const HostValue oOutput = [&]() -> HostValue {
    const void* p = bound.m_pValue;
    if (p == nullptr) {
      debugf(uLog, "%v m_pValue=nil m_pnStrLenOrInd=%v: a null value pointer gives a null value", fields(),
             bound.m_pnStrLenOrInd != nullptr);
      return HostValue();
    }
    if (bound.m_pnStrLenOrInd != nullptr && *bound.m_pnStrLenOrInd == SQL_NULL_DATA) return HostValue();
    const BufferExtent e = extentOf(bound);
    switch (bound.m_nConciseDataType) {
      case SQL_C_CHAR:
        return narrowText(e);
      case SQL_C_WCHAR: {
        const std::vector<SQLWCHAR> units = wideUnits(e);
        return HwStringNFromWChar(units.data(), static_cast<std::int64_t>(units.size() - 1));
      }
      case SQL_C_BINARY:
        return std::vector<std::uint8_t>(e.aby, e.aby + e.nBytes);
      case SQL_C_NUMERIC: {
        const auto num = readAs<SQL_NUMERIC_STRUCT>(p);
        std::string sDigits = magnitudeDigits(num.val);
        if (num.sign == 0 && sDigits != "0") sDigits.insert(0, 1, '-');
        return core::ParseQuelmarkValueNumber(formatScaledInteger(sDigits, num.scale));
      }
      case SQL_C_LONG: case SQL_C_SLONG: return readAs<std::int32_t>(p);
      case SQL_C_SHORT: case SQL_C_SSHORT: return readAs<std::int16_t>(p);
      case SQL_C_FLOAT: return static_cast<double>(readAs<float>(p));
      case SQL_C_DOUBLE: return readAs<double>(p);
      case SQL_C_TINYINT: case SQL_C_STINYINT: case SQL_C_BIT: return readAs<std::int8_t>(p);
      case SQL_C_UTINYINT: return static_cast<std::int16_t>(readAs<std::uint8_t>(p));
      case SQL_C_USHORT: return static_cast<std::int32_t>(readAs<std::uint16_t>(p));
      case SQL_C_ULONG: return static_cast<std::int64_t>(readAs<std::uint32_t>(p));
      case SQL_C_SBIGINT: return readAs<std::int64_t>(p);
      case SQL_C_UBIGINT: return core::ParseQuelmarkValueNumber(std::to_string(readAs<std::uint64_t>(p)));
      case SQL_C_TYPE_DATE: {
        const auto d = readAs<SQL_DATE_STRUCT>(p);
        return typedText(748, qm::Sprintf("%04d-%02d-%02d", static_cast<std::uint16_t>(d.year), d.month, d.day));
      }
      case SQL_C_TYPE_TIME: {
        const auto t = readAs<SQL_TIME_STRUCT>(p);
        return typedText(760, qm::Sprintf("%02d:%02d:%02d", t.hour, t.minute, t.second));
      }
      case SQL_C_TYPE_TIMESTAMP: {
        const auto t = readAs<SQL_TIMESTAMP_STRUCT>(p);
        return typedText(764, qm::Sprintf("%04d-%02d-%02d %02d:%02d:%02d%v", static_cast<std::uint16_t>(t.year),
                                          t.month, t.day, t.hour, t.minute, t.second, fractionText(t.fraction)));
      }
      default:
        // (An interval is converted as its own kind by parameterValue.)
        debugf(uLog, "copyValueFromApp for %v ApiTargetType=%v unexpected m_nConciseDataType=%v", sFunctionName,
               FormatCType(ApiTargetType), FormatCType(bound.m_nConciseDataType));
        return HostValue();
    }
  }();
  if (traceOn(uLog)) tracef(uLog, "< leave %v oOutput=%v", fields(), hostValueForLog(oOutput));
  return oOutput;
}

BindRows marshalParameterValues(std::uint64_t uLog, std::string_view sFunctionName, SQLSMALLINT ApiTargetType,
                                const OdbcObject& objStmt, const OdbcObject& objAPD, ParameterFault& fault) {
  fault = ParameterFault{};
  const std::size_t n = objAPD.m_bindings.size();
  auto text = [&] {
    return qm::Sprintf("marshalParameterValues for %v ApiTargetType=%v m_uRowsHandle=%v len(m_bindings)=%v",
                       sFunctionName, FormatCType(ApiTargetType), objStmt.m_uRowsHandle, n);
  };
  if (traceOn(uLog)) tracef(uLog, "> enter %v", text());
  debugf(uLog, "marshalParameterValues for %v ApiTargetType=%v len(m_bindings)=%v", sFunctionName,
         FormatCType(ApiTargetType), n);
  BindRows rows;
  if (n > 0) {
    std::vector<HostValue> row;
    row.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::optional<Binding>& slot = objAPD.m_bindings[i];
      debugf(uLog, "marshalParameterValues for %v ApiTargetType=%v bound %v of %v bAvailable=%v", sFunctionName,
             FormatCType(ApiTargetType), i + 1, n, slot.has_value());
      if (slot) {
        // The parameter's SQL type, as its IPD record holds it now.
        const OdbcObject* ipd = objStmt.m_pIPD.get();
        const SQLSMALLINT nSQLType = ipd != nullptr && i < ipd->m_bindings.size() && ipd->m_bindings[i]
                                         ? ipd->m_bindings[i]->m_nConciseDataType
                                         : SQL_UNKNOWN_TYPE;
        HostValue v;
        if (ParameterFault f = parameterValue(*slot, nSQLType, v); f.m_kind != ParameterFault::Kind::None) {
          if (debugOn(uLog))
            debugf(uLog, "marshalParameterValues for %v ApiTargetType=%v bound %v of %v cannot be sent (%v %v)",
                   sFunctionName, FormatCType(ApiTargetType), i + 1, n, static_cast<int>(f.m_kind),
                   escapeForLog(f.m_sDetail));
          fault = std::move(f);
          fault.m_uParameterNumber = i + 1;
          if (traceOn(uLog)) tracef(uLog, "< leave %v", text());
          return {};
        }
        if (debugOn(uLog))
          debugf(uLog, "marshalParameterValues for %v ApiTargetType=%v bound %v of %v %v as %v: %v", sFunctionName,
                 FormatCType(ApiTargetType), i + 1, n, FormatCType(slot->m_nConciseDataType),
                 FormatSQLType(nSQLType), hostValueForLog(v));
        row.push_back(std::move(v));
        continue;
      }
      row.push_back(HostValue());
    }
    rows.push_back(std::move(row));
  }
  if (traceOn(uLog)) tracef(uLog, "< leave %v", text());
  return rows;
}

SQLRETURN uniSQLBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ParameterNumber, SQLSMALLINT InputOutputType,
                              SQLSMALLINT ValueType, SQLSMALLINT ParameterType, SQLULEN ColumnSize,
                              SQLSMALLINT DecimalDigits, SQLPOINTER ParameterValuePtr, SQLLEN BufferLength,
                              SQLLEN* StrLen_or_IndPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf(
        "SQLBindParameter hstmt=%v ParameterNumber=%v InputOutputType=%v ValueType=%v ParameterType=%v ColumnSize=%v "
        "DecimalDigits=%v",
        uStmt, ParameterNumber, FormatInputOutputType(InputOutputType), FormatCType(ValueType),
        FormatSQLType(ParameterType), ColumnSize, DecimalDigits);
  });
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLBindParameter", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& obj = *w.obj;
  const LeasedConnection* leased = w.leased.get();
  if (ParameterNumber == 0) {
    debugf(uLog, "SQLBindParameter hstmt=%v invalid ParameterNumber=%v", uStmt, ParameterNumber);
    return trace.Return(recordError(obj, leased, core::Rep2(core::E_243, uStmt, 0)));
  }
  if (InputOutputType != SQL_PARAM_INPUT) {
    debugf(uLog, "SQLBindParameter hstmt=%v ParameterNumber=%v unsupported InputOutputType=%v", uStmt,
           ParameterNumber, FormatInputOutputType(InputOutputType));
    return trace.Return(
        recordError(obj, leased, core::Rep2(core::E_242, uStmt, FormatInputOutputType(InputOutputType))));
  }
  if (!isSQLDataType(ParameterType)) {
    debugf(uLog, "SQLBindParameter hstmt=%v ParameterNumber=%v invalid ParameterType=%v", uStmt, ParameterNumber,
           ParameterType);
    return trace.Return(recordError(
        obj, leased, core::Rep3(ODBC_SQL_TYPE_INVALID(), "SQLBindParameter", uStmt, FormatSQLType(ParameterType))));
  }
  debugf(uLog, "SQLBindParameter hstmt=%v ParameterNumber=%v InputOutputType=%v bind ValueType=%v ParameterType=%v",
         uStmt, ParameterNumber, FormatInputOutputType(InputOutputType), FormatCType(ValueType),
         FormatSQLType(ParameterType));
  if (ValueType == SQL_C_DEFAULT) {
    const SQLSMALLINT nResolved = DefaultCTypeFromSQLType(ParameterType);
    debugf(uLog,
           "SQLBindParameter hstmt=%v ParameterNumber=%v InputOutputType=%v changed bind ValueType=%v -> ValueType=%v "
           "for ParameterType=%v",
           uStmt, ParameterNumber, FormatInputOutputType(InputOutputType), FormatCType(ValueType),
           FormatCType(nResolved), FormatSQLType(ParameterType));
    ValueType = nResolved;
  }
  const bool bSupported = supportedParameterCType(ValueType);
  debugf(uLog, "SQLBindParameter hstmt=%v ParameterNumber=%v InputOutputType=%v bind ValueType=%v bSupportedBindType=%v",
         uStmt, ParameterNumber, FormatInputOutputType(InputOutputType), FormatCType(ValueType), bSupported);
  if (!bSupported) {
    debugf(uLog, "SQLBindParameter hstmt=%v ParameterNumber=%v InputOutputType=%v unsupported bind ValueType=%v", uStmt,
           ParameterNumber, FormatInputOutputType(InputOutputType), FormatCType(ValueType));
    return trace.Return(recordError(obj, leased, core::Rep3(core::E_241, uStmt, ParameterNumber, FormatCType(ValueType))));
  }
  if (ValueType == SQL_C_CHAR || ValueType == SQL_C_WCHAR || ValueType == SQL_C_BINARY) {
    const bool bNegative = BufferLength < 0;
    const bool bOdd = ValueType == SQL_C_WCHAR && BufferLength > 0 && BufferLength % 2 != 0;
    if (bNegative || bOdd) {
      debugf(uLog, "SQLBindParameter hstmt=%v ParameterNumber=%v InputOutputType=%v bind ValueType=%v ParameterType=%v %v BufferLength=%v",
             uStmt, ParameterNumber, FormatInputOutputType(InputOutputType), FormatCType(ValueType),
             FormatSQLType(ParameterType), bNegative ? "invalid" : "odd", BufferLength);
      return trace.Return(recordError(
          obj, leased, core::Rep4(core::E_240, uStmt, ParameterNumber, BufferLength, FormatCType(ValueType))));
    }
  }
  // Neither the buffer nor the length/indicator is read here: an application
  // may bind addresses that hold nothing yet (or offsets it means to add
  // later), so data at execution and a null value pointer without the
  // SQL_NULL_DATA indicator are found when the statement executes.
  Validated apd = validateHandle(uLog, "SQLBindParameter", SQL_HANDLE_DESC, handleFromNumber(obj.m_hdescCurrentAPD));
  if (apd.nRet != SQL_SUCCESS) return trace.Return(apd.nRet);
  Validated ipd = validateHandle(uLog, "SQLBindParameter", SQL_HANDLE_DESC, handleFromNumber(obj.m_hdescImplicitIPD));
  if (ipd.nRet != SQL_SUCCESS) return trace.Return(ipd.nRet);
  const std::size_t i = ParameterNumber - 1u;
  ensureBindingsLength(uLog, "SQLBindParameter", hstmt, handleFromNumber(obj.m_hdescCurrentAPD), *apd.obj, i);
  ensureBindingsLength(uLog, "SQLBindParameter", hstmt, handleFromNumber(obj.m_hdescImplicitIPD), *ipd.obj, i);
  if (ParameterValuePtr == nullptr && StrLen_or_IndPtr == nullptr) {
    debugf(uLog, "SQLBindParameter hstmt=%v ParameterNumber=%v InputOutputType=%v ParameterType=%v unbinding parameter",
           uStmt, ParameterNumber, FormatInputOutputType(InputOutputType), FormatSQLType(ParameterType));
    apd.obj->m_bindings[i].reset();
    ipd.obj->m_bindings[i].reset();
    return trace.Return(SQL_SUCCESS);
  }
  Binding b;
  b.m_nInputOutputType = SQL_PARAM_INPUT;
  b.m_nColumnSize = ColumnSize;
  b.m_nDecimalDigits = DecimalDigits;
  b.m_pValue = ParameterValuePtr;
  b.m_nBufferLength = BufferLength;
  b.m_pnStrLenOrInd = StrLen_or_IndPtr;
  b.m_nConciseDataType = ValueType;
  apd.obj->m_bindings[i] = b;
  b.m_nConciseDataType = ParameterType;
  ipd.obj->m_bindings[i] = b;
  debugf(uLog,
         "SQLBindParameter hstmt=%v ParameterNumber=%v InputOutputType=%v bind ValueType=%v ParameterType=%v "
         "ColumnSize=%v DecimalDigits=%v BufferLength=%v",
         uStmt, ParameterNumber, FormatInputOutputType(InputOutputType), FormatCType(ValueType),
         FormatSQLType(ParameterType), ColumnSize, DecimalDigits, BufferLength);
  return trace.Return(SQL_SUCCESS);
}

}  // namespace hubwire::odbc
