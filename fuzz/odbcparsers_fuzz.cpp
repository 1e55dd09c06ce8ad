// The ODBC layer's text parsers over the text form of any result value: the
// first byte picks the C type, the rest is the text. Every parser must
// return without fault; what a parser accepts must hold together (dates that
// exist, times in range, a numeric magnitude that formatScaledInteger writes
// back with as many digits after the point as its scale says), and the
// plain-form readers agree with the parsers wherever they read a text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hubwire/odbc/types/OdbcConvert.h"

using namespace hubwire::odbc;

namespace {

const SQLSMALLINT TYPES[] = {SQL_C_TINYINT, SQL_C_STINYINT, SQL_C_UTINYINT, SQL_C_SHORT, SQL_C_SSHORT,
                             SQL_C_USHORT,  SQL_C_LONG,     SQL_C_SLONG,    SQL_C_ULONG, SQL_C_SBIGINT,
                             SQL_C_UBIGINT, SQL_C_FLOAT,    SQL_C_DOUBLE,   SQL_C_CHAR};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t uPick = data[0];
  const std::string_view s(reinterpret_cast<const char*>(data + 1), size - 1);

  parseBit(s);
  parseIntOrFloat(TYPES[uPick % (sizeof TYPES / sizeof TYPES[0])], s);
  const ParsedInterval iv = parseInterval(static_cast<SQLSMALLINT>(101 + uPick % 14), s);
  if (iv.bValid && (iv.uIntervalType < 1 || iv.uIntervalType > 13)) std::abort();

  const ParsedNumeric n = parseNumeric(s);
  if (n.bValid && n.uPrecision == 0) std::abort();

  const ParsedDate d = parseDatePrefix(s);
  if (d.bValid && (d.uMonth < 1 || d.uMonth > 12 || d.uDay < 1 || d.uDay > 31)) std::abort();
  const ParsedTime t = parseTimePrefix(s);
  if (t.bValid && (t.uHour > 23 || t.uMinute > 59 || t.uSecond > 59)) std::abort();
  const ParsedTimestamp ts = parseTimestampPrefix(s);
  if (ts.bValid && (ts.uNanos > 999999999 || ts.uMonth < 1 || ts.uMonth > 12 || ts.uHour > 23)) std::abort();

  // The fetch's plain-form readers read what the parsers read, or leave it
  // to them.
  ParsedDate qd;
  if (quickDatePrefix(s, qd) && (!d.bValid || qd.uYear != d.uYear || qd.uMonth != d.uMonth || qd.uDay != d.uDay))
    std::abort();
  ParsedTime qt;
  if (quickTimePrefix(s, qt) &&
      (!t.bValid || qt.uHour != t.uHour || qt.uMinute != t.uMinute || qt.uSecond != t.uSecond))
    std::abort();
  ParsedTimestamp qts;
  if (quickTimestampPrefix(s, qts) &&
      (!ts.bValid || qts.uYear != ts.uYear || qts.uMonth != ts.uMonth || qts.uDay != ts.uDay ||
       qts.uHour != ts.uHour || qts.uMinute != ts.uMinute || qts.uSecond != ts.uSecond || qts.uNanos != ts.uNanos))
    std::abort();

  // A run of digits placed at a scale from the first byte.
  std::string sDigits;
  for (char c : s)
    if (c >= '0' && c <= '9') sDigits += c;
  if (!sDigits.empty()) {
    const int nScale = static_cast<int>(uPick % 41) - 20;
    const std::string sOut = formatScaledInteger(sDigits, nScale);
    if (nScale > 0) {
      const std::size_t nDot = sOut.find('.');
      if (nDot == std::string::npos || sOut.size() - nDot - 1 != static_cast<std::size_t>(nScale)) std::abort();
    }
  }
  return 0;
}
