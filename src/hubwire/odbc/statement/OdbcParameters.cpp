#include "hubwire/odbc/statement/OdbcParameters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// The largest fraction of a second, in nanoseconds (parameterValueFault
// refuses a larger one before any text is made).
constexpr std::uint32_t MAX_FRACTION = 999'999'999;

// "" for no fraction, else "." and the six digits of the microseconds the
// nanoseconds hold (the server keeps no finer fraction).
std::string fractionText(std::uint32_t uFraction) {
  if (uFraction == 0) return {};
  char ac[16];
  std::snprintf(ac, sizeof ac, ".%06u", std::min(uFraction, MAX_FRACTION) / 1000u);
  return ac;
}

// The decimal digits of a 16-byte little-endian magnitude.
std::string magnitudeDigits(const std::uint8_t* aby) {
  unsigned __int128 u = 0;
  for (int k = static_cast<int>(SQL_MAX_NUMERIC_LEN) - 1; k >= 0; --k) u = (u << 8) | aby[k];
  if (u == 0) return "0";
  std::string s;
  while (u != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return std::string(s.rbegin(), s.rend());
}

// ---- checks of a parameter's value ----

// The first field of a date out of range ("month 13"), empty when none:
// years 1 to 9999, the days the month has (leap years included).
std::string dateFault(std::uint16_t uYear, std::uint16_t uMonth, std::uint16_t uDay) {
  if (uYear < 1 || uYear > 9999) return qm::Sprintf("year %v", uYear);
  if (uMonth < 1 || uMonth > 12) return qm::Sprintf("month %v", uMonth);
  if (uDay < 1 || uDay > daysInMonth(uYear, uMonth))
    return qm::Sprintf("day %v of %04d-%02d", uDay, uYear, uMonth);
  return {};
}

std::string timeFault(std::uint16_t uHour, std::uint16_t uMinute, std::uint16_t uSecond) {
  if (uHour > 23) return qm::Sprintf("hour %v", uHour);
  if (uMinute > 59) return qm::Sprintf("minute %v", uMinute);
  if (uSecond > 59) return qm::Sprintf("second %v", uSecond);
  return {};
}

std::string fractionFault(std::uint32_t uFraction) {
  return uFraction > MAX_FRACTION ? qm::Sprintf("fraction %v", uFraction) : std::string();
}

// The fields of an interval past its leading one: months 0 to 11, hours 0
// to 23, minutes and seconds 0 to 59, and the fraction of its seconds.
std::string intervalFault(SQLSMALLINT nCType, const SQL_INTERVAL_STRUCT& iv) {
  const std::uint32_t* f = iv.field;  // year or day, month or hour, minute, second, fraction
  auto month = [&] { return f[1] > 11 ? qm::Sprintf("month %v", f[1]) : std::string(); };
  auto hour = [&] { return f[1] > 23 ? qm::Sprintf("hour %v", f[1]) : std::string(); };
  auto minute = [&] { return f[2] > 59 ? qm::Sprintf("minute %v", f[2]) : std::string(); };
  auto second = [&] { return f[3] > 59 ? qm::Sprintf("second %v", f[3]) : std::string(); };
  auto first = [](std::initializer_list<std::string> as) {
    for (const std::string& s : as)
      if (!s.empty()) return s;
    return std::string();
  };
  switch (nCType) {
    case SQL_C_INTERVAL_SECOND: return fractionFault(f[4]);
    case SQL_C_INTERVAL_YEAR_TO_MONTH: return month();
    case SQL_C_INTERVAL_DAY_TO_HOUR: return hour();
    case SQL_C_INTERVAL_DAY_TO_MINUTE: return first({hour(), minute()});
    case SQL_C_INTERVAL_DAY_TO_SECOND: return first({hour(), minute(), second(), fractionFault(f[4])});
    case SQL_C_INTERVAL_HOUR_TO_MINUTE: return minute();
    case SQL_C_INTERVAL_HOUR_TO_SECOND: return first({minute(), second(), fractionFault(f[4])});
    case SQL_C_INTERVAL_MINUTE_TO_SECOND: return first({second(), fractionFault(f[4])});
    default: return {};  // a single field: any value
  }
}

// A numeric parameter as its range is judged: the decimal digits of its
// whole part (no sign, no leading zero), its sign, and its value as a double.
struct NumberSeen {
  bool bFinite = true;
  bool bNegative = false;
  std::string sWhole;
  double d = 0;
  std::string sShown;  // for the diagnostic
};

// Whole-part digits a at most b (both without leading zeros).
bool wholeAtMost(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a <= b;
}

std::string withoutLeadingZeros(std::string s) {
  const std::size_t n = s.find_first_not_of('0');
  return n == std::string::npos ? "0" : s.substr(n);
}

std::optional<NumberSeen> numberOf(const Binding& bound) {
  const void* p = bound.m_pValue;
  NumberSeen v;
  auto integer = [&](std::int64_t n) {
    v.bNegative = n < 0;
    v.sWhole = n < 0 ? std::to_string(0 - static_cast<std::uint64_t>(n)) : std::to_string(n);
    v.d = static_cast<double>(n);
    v.sShown = std::to_string(n);
    return v;
  };
  auto unsignedInteger = [&](std::uint64_t u) {
    v.sWhole = std::to_string(u);
    v.d = static_cast<double>(u);
    v.sShown = v.sWhole;
    return v;
  };
  auto floating = [&](double d) {
    v.d = d;
    v.bFinite = std::isfinite(d);
    v.bNegative = d < 0;
    v.sShown = qm::Sprintf("%v", d);
    if (v.bFinite) {
      char ac[400];  // a double's whole part has at most 309 digits
      std::snprintf(ac, sizeof ac, "%.0f", std::fabs(std::trunc(d)));
      v.sWhole = ac;
    }
    return v;
  };
  switch (bound.m_nConciseDataType) {
    case SQL_C_LONG: case SQL_C_SLONG: return integer(readAs<std::int32_t>(p));
    case SQL_C_SHORT: case SQL_C_SSHORT: return integer(readAs<std::int16_t>(p));
    case SQL_C_TINYINT: case SQL_C_STINYINT: case SQL_C_BIT: return integer(readAs<std::int8_t>(p));
    case SQL_C_UTINYINT: return unsignedInteger(readAs<std::uint8_t>(p));
    case SQL_C_USHORT: return unsignedInteger(readAs<std::uint16_t>(p));
    case SQL_C_ULONG: return unsignedInteger(readAs<std::uint32_t>(p));
    case SQL_C_SBIGINT: return integer(readAs<std::int64_t>(p));
    case SQL_C_UBIGINT: return unsignedInteger(readAs<std::uint64_t>(p));
    case SQL_C_FLOAT: return floating(static_cast<double>(readAs<float>(p)));
    case SQL_C_DOUBLE: return floating(readAs<double>(p));
    case SQL_C_NUMERIC: {
      const auto num = readAs<SQL_NUMERIC_STRUCT>(p);
      std::string sDigits = magnitudeDigits(num.val);
      if (num.sign == 0 && sDigits != "0") sDigits.insert(0, 1, '-');
      v.sShown = formatScaledInteger(sDigits, num.scale);
      v.bNegative = v.sShown.front() == '-';
      const std::string_view sAbs = std::string_view(v.sShown).substr(v.bNegative ? 1 : 0);
      v.sWhole = withoutLeadingZeros(std::string(sAbs.substr(0, std::min(sAbs.find('.'), sAbs.size()))));
      v.d = std::strtod(v.sShown.c_str(), nullptr);
      return v;
    }
    default: return std::nullopt;
  }
}

// Whether the SQL type holds the number: no type holds an infinity or NaN;
// the integer types hold their whole part in their range (the fraction is
// the server's to round or cut); SQL_REAL a single-precision magnitude.
bool holds(SQLSMALLINT nSQLType, const NumberSeen& v) {
  if (!v.bFinite) return false;
  switch (nSQLType) {
    case SQL_BIT: return !v.bNegative && wholeAtMost(v.sWhole, "1");
    case SQL_TINYINT: return wholeAtMost(v.sWhole, v.bNegative ? "128" : "127");
    case SQL_SMALLINT: return wholeAtMost(v.sWhole, v.bNegative ? "32768" : "32767");
    case SQL_INTEGER: return wholeAtMost(v.sWhole, v.bNegative ? "2147483648" : "2147483647");
    case SQL_BIGINT: return wholeAtMost(v.sWhole, v.bNegative ? "9223372036854775808" : "9223372036854775807");
    case SQL_REAL: return std::fabs(v.d) <= std::numeric_limits<float>::max();
    default: return true;
  }
}

std::uint16_t intervalTypeCode(SQLSMALLINT nCType) {
  switch (nCType) {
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

std::string intervalText(SQLSMALLINT nCType, const SQL_INTERVAL_STRUCT& iv) {
  const char* sign = iv.interval_sign == 1 ? "-" : "";
  const std::uint32_t* f = iv.field;  // year or day, month or hour, minute, second, fraction
  const std::string frac = fractionText(f[4]);
  char ac[96];
  switch (nCType) {
    case SQL_C_INTERVAL_YEAR: case SQL_C_INTERVAL_DAY: std::snprintf(ac, sizeof ac, "%s%u", sign, f[0]); break;
    case SQL_C_INTERVAL_MONTH: case SQL_C_INTERVAL_HOUR: std::snprintf(ac, sizeof ac, "%s%u", sign, f[1]); break;
    case SQL_C_INTERVAL_MINUTE: std::snprintf(ac, sizeof ac, "%s%u", sign, f[2]); break;
    case SQL_C_INTERVAL_SECOND: std::snprintf(ac, sizeof ac, "%s%u%s", sign, f[3], frac.c_str()); break;
    case SQL_C_INTERVAL_YEAR_TO_MONTH: std::snprintf(ac, sizeof ac, "%s%u-%02u", sign, f[0], f[1]); break;
    case SQL_C_INTERVAL_DAY_TO_HOUR: std::snprintf(ac, sizeof ac, "%s%u %02u", sign, f[0], f[1]); break;
    case SQL_C_INTERVAL_DAY_TO_MINUTE: std::snprintf(ac, sizeof ac, "%s%u %02u:%02u", sign, f[0], f[1], f[2]); break;
    case SQL_C_INTERVAL_DAY_TO_SECOND:
      std::snprintf(ac, sizeof ac, "%s%u %02u:%02u:%02u%s", sign, f[0], f[1], f[2], f[3], frac.c_str());
      break;
    case SQL_C_INTERVAL_HOUR_TO_MINUTE: std::snprintf(ac, sizeof ac, "%s%u:%02u", sign, f[1], f[2]); break;
    case SQL_C_INTERVAL_HOUR_TO_SECOND:
      std::snprintf(ac, sizeof ac, "%s%u:%02u:%02u%s", sign, f[1], f[2], f[3], frac.c_str());
      break;
    default: std::snprintf(ac, sizeof ac, "%s%u:%02u%s", sign, f[2], f[3], frac.c_str()); break;
  }
  return ac;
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

ParameterFault parameterValueFault(const Binding& bound, SQLSMALLINT nSQLType) {
  using Kind = ParameterFault::Kind;
  ParameterFault fault;
  auto fail = [&](Kind k, std::string sDetail = {}) {
    fault.m_kind = k;
    fault.m_sDetail = std::move(sDetail);
    fault.m_nSQLType = nSQLType;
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
      if (nCType >= SQL_C_INTERVAL_YEAR && nCType <= SQL_C_INTERVAL_MINUTE_TO_SECOND) {
        if (std::string s = intervalFault(nCType, readAs<SQL_INTERVAL_STRUCT>(p)); !s.empty())
          return fail(Kind::IntervalField, std::move(s));
        return fault;
      }
      if (const std::optional<NumberSeen> v = numberOf(bound); v && !holds(nSQLType, *v))
        return fail(Kind::NumberRange, v->sShown);
      return fault;
  }
  if (!sField.empty()) return fail(Kind::DatetimeField, std::move(sField));
  return fault;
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
    const bool bHaveIndicator = bound.m_pnStrLenOrInd != nullptr;
    const SQLLEN nInd = bHaveIndicator ? *bound.m_pnStrLenOrInd : 0;
    if (bHaveIndicator && nInd == SQL_NULL_DATA) return HostValue();
    // The bytes to read: the buffer length, at most 1 GiB, or the indicator
    // when it is smaller; a buffer bound with no length (0) is read for as
    // many bytes as the indicator gives.
    const SQLLEN nBufferLength = std::min(bound.m_nBufferLength, MAX_PARAMETER_BYTES);
    SQLLEN nBytes = nBufferLength;
    if (bHaveIndicator && nInd >= 0) {
      if (nBufferLength <= 0) nBytes = std::min(nInd, MAX_PARAMETER_BYTES);
      else if (nInd < nBufferLength) nBytes = nInd;
    }
    nBytes = std::max<SQLLEN>(nBytes, 0);
    const bool bTerminated = !bHaveIndicator || nInd == SQL_NTS;
    const auto* aby = static_cast<const std::uint8_t*>(p);
    switch (bound.m_nConciseDataType) {
      case SQL_C_CHAR: {
        // Up to the terminator, but never past a buffer whose length is known.
        const std::size_t n = bTerminated ? ::strnlen(static_cast<const char*>(p),
                                                      static_cast<std::size_t>(nBufferLength > 0 ? nBufferLength
                                                                                                 : MAX_PARAMETER_BYTES))
                                          : static_cast<std::size_t>(nBytes);
        return std::string(static_cast<const char*>(p), n);
      }
      case SQL_C_WCHAR: {
        std::size_t nUnits = 0;
        if (bTerminated) {
          const std::size_t nMax = static_cast<std::size_t>(nBufferLength > 0 ? nBufferLength / 2 : MAX_WIDE_NTS_UNITS);
          while (nUnits < nMax && readAs<SQLWCHAR>(aby + 2 * nUnits) != 0) ++nUnits;
        } else {
          nUnits = static_cast<std::size_t>(nBytes / 2);
        }
        std::vector<SQLWCHAR> units(nUnits + 1, 0);
        if (nUnits > 0) std::memcpy(units.data(), aby, nUnits * 2);
        return HwStringNFromWChar(units.data(), static_cast<std::int64_t>(nUnits));
      }
      case SQL_C_BINARY:
        return std::vector<std::uint8_t>(aby, aby + nBytes);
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
        if (bound.m_nConciseDataType >= SQL_C_INTERVAL_YEAR &&
            bound.m_nConciseDataType <= SQL_C_INTERVAL_MINUTE_TO_SECOND) {
          const auto iv = readAs<SQL_INTERVAL_STRUCT>(p);
          return typedText(intervalTypeCode(bound.m_nConciseDataType), intervalText(bound.m_nConciseDataType, iv));
        }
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
        if (ParameterFault f = parameterValueFault(*slot, nSQLType); f.m_kind != ParameterFault::Kind::None) {
          if (debugOn(uLog))
            debugf(uLog, "marshalParameterValues for %v ApiTargetType=%v bound %v of %v cannot be sent (%v %v)",
                   sFunctionName, FormatCType(ApiTargetType), i + 1, n, static_cast<int>(f.m_kind),
                   escapeForLog(f.m_sDetail));
          fault = std::move(f);
          fault.m_uParameterNumber = i + 1;
          if (traceOn(uLog)) tracef(uLog, "< leave %v", text());
          return {};
        }
      }
      row.push_back(slot ? copyValueFromApp(uLog, sFunctionName, ApiTargetType, *slot) : HostValue());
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
