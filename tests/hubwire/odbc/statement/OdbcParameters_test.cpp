// What execution refuses of a bound parameter's value, as the application
// holds it at that moment (parameterValueFault): lengths/indicators it does
// not serve, dates, times, timestamps and intervals with a field out of
// range, numbers their SQL type cannot hold, C types it cannot read. And
// what it sends for the values it takes (the fraction of a timestamp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "hubwire/odbc/OdbcTestSupport.h"
#include "hubwire/odbc/statement/OdbcParameters.h"
#include "hubwire/odbc/types/OdbcConstants.h"
#include "platform/Format.h"

using namespace odbctest;

namespace {

using Kind = ParameterFault::Kind;
using HostValue = core::HostValue;

// Copies the object representation of v, so one table column of bytes can hold a value of whatever
// C type the case binds. T has to be trivially copyable for memcpy to be valid. The size follows
// from the type: an std::int32_t gives 4 bytes, a SQL_TIMESTAMP_STRUCT 16, and the loops below
// pass it on as the buffer length. A literal has to be given its exact type, as in
// std::int32_t{1}, or the buffer gets the width of another C type than the one bound.
template <typename T>
std::vector<std::uint8_t> bytesOf(const T& v) {
  // Sized before the copy: memcpy writes into existing elements and does not grow the vector.
  std::vector<std::uint8_t> a(sizeof v);
  std::memcpy(a.data(), &v, sizeof v);
  return a;
}

// Builds the struct field by field and checks nothing, since the refusal cases need dates that do
// not exist. The arguments are plain ints to keep the tables readable; the casts avoid the
// narrowing errors of brace initialization. The values used fit their fields, so month 13 or year
// 10000 arrives unchanged. f is in nanoseconds, and 1000000000 is the first fraction out of range.
SQL_TIMESTAMP_STRUCT timestamp(int y, int mo, int d, int h, int mi, int s, std::uint32_t f) {
  return SQL_TIMESTAMP_STRUCT{static_cast<SQLSMALLINT>(y),  static_cast<std::uint16_t>(mo),
                              static_cast<std::uint16_t>(d), static_cast<std::uint16_t>(h),
                              static_cast<std::uint16_t>(mi), static_cast<std::uint16_t>(s), f};
}

// Fills an interval by position, whatever its kind: a is the year or day, b the month or hour, c
// the minute, d the second, e the fraction in nanoseconds. A kind that starts further right leaves
// the earlier ones 0: 4000 hours are interval(SQL_C_INTERVAL_HOUR, 0, 4000, 0, 0, 0), and 5
// seconds go into d.
SQL_INTERVAL_STRUCT interval(SQLSMALLINT nC, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                             std::uint32_t e) {
  // Value-initialized, so the sign is 0, which is positive. The lambda iv of the conversion test
  // sets it for the negative cases.
  SQL_INTERVAL_STRUCT iv{};
  // ODBC numbers the interval C types 100 above the codes of the struct's own type field:
  // SQL_C_INTERVAL_DAY_TO_SECOND is 110 and its code 10.
  iv.interval_type = nC - 100;
  iv.field[0] = a, iv.field[1] = b, iv.field[2] = c, iv.field[3] = d, iv.field[4] = e;
  return iv;
}

// Builds the number u * 10^-nScale with its sign kept apart from the digits: numeric(12345, 3,
// true) is -12.345. A negative scale multiplies, so numeric(5, -20, false) is 5 * 10^20, more than
// a 64-bit integer holds although u is small. The precision field stays 0.
SQL_NUMERIC_STRUCT numeric(std::uint64_t u, int nScale, bool bNegative) {
  SQL_NUMERIC_STRUCT n{};
  n.scale = static_cast<std::int8_t>(nScale);
  // ODBC's sign byte is 1 for positive and 0 for negative, the reverse of an interval's sign.
  n.sign = bNegative ? 0 : 1;
  // The digits are a little-endian integer of 16 bytes. 12345 is 0x3039, so val[0] is 0x39 and
  // val[1] is 0x30. u fills the lower 8 bytes; the upper 8 stay 0 from the initialization.
  for (int i = 0; i < 8; ++i) n.val[i] = static_cast<std::uint8_t>(u >> (8 * i));
  return n;
}

// Calls parameterValueFault directly on a Binding, with no server or statement involved, and
// checks the kind of the fault and, where the case gives one, its detail text. The limits are
// tested in pairs, the last value taken next to the first one refused, so an error of one at
// either side shows up.
TEST(OdbcParameterValues, ValuesExecutionRefusesBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    SQLSMALLINT nC, nSQLType;
    // The application's buffer, byte for byte. Its size becomes the buffer length of the binding.
    std::vector<std::uint8_t> aby;
    // The length/indicator as the application would set it: a byte count, SQL_NTS, SQL_NULL_DATA
    // or one of the other negative codes. It is stated for each case, as several cases test
    // nothing but this value.
    SQLLEN nInd;
    Kind want;
    // The part of the diagnosis that names the offending value, compared in full and not as a
    // substring.
    const char* sDetail;  // nullptr: not checked
  };
  const double INF = std::numeric_limits<double>::infinity();
  // Some cases fix an order or a limit. ODBC codes a length n at execution as -100 - n, so -105
  // announces 5 bytes, while -99 is no such code and is refused. The timestamp with month 13 also
  // has a bad day, hour, minute and second; the month is the one reported. SQL_NULL_DATA wins over
  // the bad date behind it. A numeric fraction is cut before the range check: -32768.9 becomes
  // -32768 and fits SQL_SMALLINT, and 214748364899 at scale 2 is -2147483648.99, which still fits
  // SQL_INTEGER.
  const std::vector<Case> cases = {
      // Lengths/indicators.
      {"data at execution", SQL_C_SLONG, SQL_INTEGER, bytesOf(std::int32_t{1}), SQL_DATA_AT_EXEC, Kind::DataAtExecution, nullptr},
      {"length at execution", SQL_C_CHAR, SQL_VARCHAR, {'a', 0}, -105, Kind::DataAtExecution, nullptr},
      {"default parameter", SQL_C_SLONG, SQL_INTEGER, bytesOf(std::int32_t{1}), SQL_DEFAULT_PARAM, Kind::DefaultValue, nullptr},
      {"column ignore", SQL_C_SLONG, SQL_INTEGER, bytesOf(std::int32_t{1}), SQL_COLUMN_IGNORE, Kind::Indicator, "-6"},
      {"no total", SQL_C_CHAR, SQL_VARCHAR, {'a', 0}, -4, Kind::Indicator, "-4"},
      {"indicator -99", SQL_C_CHAR, SQL_VARCHAR, {'a', 0}, -99, Kind::Indicator, "-99"},
      {"SQL_NTS", SQL_C_CHAR, SQL_VARCHAR, {'a', 0}, SQL_NTS, Kind::None, nullptr},
      {"SQL_NULL_DATA over a bad date", SQL_C_TYPE_DATE, SQL_TYPE_DATE, bytesOf(SQL_DATE_STRUCT{0, 0, 0}),
       SQL_NULL_DATA, Kind::None, nullptr},
      // Dates, times, timestamps.
      {"timestamp", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, bytesOf(timestamp(2024, 2, 29, 13, 5, 9, 999999999)), 16,
       Kind::None, nullptr},
      {"fraction 10^9", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, bytesOf(timestamp(2024, 2, 29, 13, 5, 9, 1000000000)),
       16, Kind::DatetimeField, "fraction 1000000000"},
      {"fraction 2^32-1", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP,
       bytesOf(timestamp(2024, 2, 29, 13, 5, 9, 4294967295u)), 16, Kind::DatetimeField, "fraction 4294967295"},
      {"month 13", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, bytesOf(timestamp(2024, 13, 40, 25, 61, 61, 0)), 16,
       Kind::DatetimeField, "month 13"},
      {"February 29 of 2023", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, bytesOf(timestamp(2023, 2, 29, 0, 0, 0, 0)),
       16, Kind::DatetimeField, "day 29 of 2023-02"},
      {"February 29 of 2400", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, bytesOf(timestamp(2400, 2, 29, 0, 0, 0, 0)),
       16, Kind::None, nullptr},
      {"hour 24", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, bytesOf(timestamp(2024, 1, 1, 24, 0, 0, 0)), 16,
       Kind::DatetimeField, "hour 24"},
      {"year 10000", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, bytesOf(timestamp(10000, 1, 1, 0, 0, 0, 0)), 16,
       Kind::DatetimeField, "year 10000"},
      {"DATE 0-0-0", SQL_C_TYPE_DATE, SQL_TYPE_DATE, bytesOf(SQL_DATE_STRUCT{0, 0, 0}), 6, Kind::DatetimeField,
       "year 0"},
      {"DATE 2024-06-31", SQL_C_TYPE_DATE, SQL_TYPE_DATE, bytesOf(SQL_DATE_STRUCT{2024, 6, 31}), 6,
       Kind::DatetimeField, "day 31 of 2024-06"},
      {"TIME 23:59:60", SQL_C_TYPE_TIME, SQL_TYPE_TIME, bytesOf(SQL_TIME_STRUCT{23, 59, 60}), 6, Kind::DatetimeField,
       "second 60"},
      {"TIME 23:59:59", SQL_C_TYPE_TIME, SQL_TYPE_TIME, bytesOf(SQL_TIME_STRUCT{23, 59, 59}), 6, Kind::None, nullptr},
      // Intervals: the fields past the leading one.
      {"DAY TO SECOND", SQL_C_INTERVAL_DAY_TO_SECOND, SQL_C_INTERVAL_DAY_TO_SECOND,
       bytesOf(interval(SQL_C_INTERVAL_DAY_TO_SECOND, 9999, 23, 59, 59, 999999999)), 28, Kind::None, nullptr},
      {"DAY TO SECOND, day 99999", SQL_C_INTERVAL_DAY_TO_SECOND, SQL_C_INTERVAL_DAY_TO_SECOND,
       bytesOf(interval(SQL_C_INTERVAL_DAY_TO_SECOND, 99999, 23, 59, 59, 999999999)), 28, Kind::IntervalField,
       "a leading field of more than four digits"},
      {"DAY TO SECOND, minute 60", SQL_C_INTERVAL_DAY_TO_SECOND, SQL_C_INTERVAL_DAY_TO_SECOND,
       bytesOf(interval(SQL_C_INTERVAL_DAY_TO_SECOND, 1, 23, 60, 0, 0)), 28, Kind::IntervalField, "minute 60"},
      {"YEAR TO MONTH, month 12", SQL_C_INTERVAL_YEAR_TO_MONTH, SQL_C_INTERVAL_YEAR_TO_MONTH,
       bytesOf(interval(SQL_C_INTERVAL_YEAR_TO_MONTH, 1, 12, 0, 0, 0)), 28, Kind::IntervalField, "month 12"},
      {"SECOND, fraction 2*10^9", SQL_C_INTERVAL_SECOND, SQL_C_INTERVAL_SECOND,
       bytesOf(interval(SQL_C_INTERVAL_SECOND, 0, 0, 0, 5, 2000000000)), 28, Kind::IntervalField,
       "fraction 2000000000"},
      {"HOUR, any hours", SQL_C_INTERVAL_HOUR, SQL_C_INTERVAL_HOUR, bytesOf(interval(SQL_C_INTERVAL_HOUR, 0, 4000, 0, 0, 0)),
       28, Kind::None, nullptr},
      // Numbers and their SQL types.
      {"+Inf as SQL_INTEGER", SQL_C_DOUBLE, SQL_INTEGER, bytesOf(INF), 8, Kind::NumberRange, nullptr},
      {"NaN as SQL_VARCHAR", SQL_C_DOUBLE, SQL_VARCHAR, bytesOf(std::nan("")), 8, Kind::NumberRange, nullptr},
      {"-Inf float as SQL_REAL", SQL_C_FLOAT, SQL_REAL, bytesOf(-std::numeric_limits<float>::infinity()), 4,
       Kind::NumberRange, nullptr},
      {"1e30 as SQL_INTEGER", SQL_C_DOUBLE, SQL_INTEGER, bytesOf(1e30), 8, Kind::NumberRange, nullptr},
      {"1e30 as SQL_DECIMAL", SQL_C_DOUBLE, SQL_DECIMAL, bytesOf(1e30), 8, Kind::None, nullptr},
      {"1e39 as SQL_REAL", SQL_C_DOUBLE, SQL_REAL, bytesOf(1e39), 8, Kind::NumberRange, nullptr},
      {"-32768.9 as SQL_SMALLINT", SQL_C_DOUBLE, SQL_SMALLINT, bytesOf(-32768.9), 8, Kind::None, nullptr},
      {"-32769 as SQL_SMALLINT", SQL_C_SLONG, SQL_SMALLINT, bytesOf(std::int32_t{-32769}), 4, Kind::NumberRange,
       "-32769"},
      {"128 as SQL_TINYINT", SQL_C_SSHORT, SQL_TINYINT, bytesOf(std::int16_t{128}), 2, Kind::NumberRange, "128"},
      {"-128 as SQL_TINYINT", SQL_C_SSHORT, SQL_TINYINT, bytesOf(std::int16_t{-128}), 2, Kind::None, nullptr},
      {"2 as SQL_BIT", SQL_C_UTINYINT, SQL_BIT, {2}, 1, Kind::NumberRange, "2"},
      {"-0.5 as SQL_BIT", SQL_C_DOUBLE, SQL_BIT, bytesOf(-0.5), 8, Kind::NumberRange, nullptr},
      {"1 as SQL_BIT", SQL_C_BIT, SQL_BIT, {1}, 1, Kind::None, nullptr},
      {"2^63 as SQL_BIGINT", SQL_C_UBIGINT, SQL_BIGINT, bytesOf(std::uint64_t{1} << 63), 8, Kind::NumberRange,
       "9223372036854775808"},
      {"-2^63 as SQL_BIGINT", SQL_C_SBIGINT, SQL_BIGINT, bytesOf(std::numeric_limits<std::int64_t>::min()), 8,
       Kind::None, nullptr},
      {"2^31-1 as SQL_INTEGER", SQL_C_ULONG, SQL_INTEGER, bytesOf(std::uint32_t{2147483647}), 4, Kind::None, nullptr},
      {"2^31 as SQL_INTEGER", SQL_C_ULONG, SQL_INTEGER, bytesOf(std::uint32_t{2147483648u}), 4, Kind::NumberRange,
       "2147483648"},
      {"NUMERIC -2147483648.99 as SQL_INTEGER", SQL_C_NUMERIC, SQL_INTEGER, bytesOf(numeric(214748364899ull, 2, true)),
       19, Kind::None, nullptr},
      {"NUMERIC -2147483649 as SQL_INTEGER", SQL_C_NUMERIC, SQL_INTEGER, bytesOf(numeric(2147483649ull, 0, true)), 19,
       Kind::NumberRange, "-2147483649"},
      {"NUMERIC 5e20 as SQL_BIGINT", SQL_C_NUMERIC, SQL_BIGINT, bytesOf(numeric(5, -20, false)), 19, Kind::NumberRange,
       "500000000000000000000"},
      {"a text as SQL_INTEGER", SQL_C_CHAR, SQL_INTEGER, {'1', 'e', '3', '0', 0}, SQL_NTS, Kind::NumberRange, "1e30"},
      // A C type execution cannot read (stored through a descriptor).
      {"C type 12345", 12345, SQL_INTEGER, bytesOf(std::int32_t{1}), 4, Kind::CType, nullptr},
      {"SQL_C_GUID", SQL_C_GUID, SQL_GUID, std::vector<std::uint8_t>(16, 0), 16, Kind::CType, nullptr},
  };
  for (const Case& c : cases) {
    // The cases are const and a binding takes the address of writable application memory, so the
    // buffer and the indicator are copied. Both copies have to outlive the call below, because the
    // binding holds just their addresses.
    std::vector<std::uint8_t> aby = c.aby;
    SQLLEN nInd = c.nInd;
    Binding b;
    b.m_nInputOutputType = SQL_PARAM_INPUT;
    b.m_nConciseDataType = c.nC;
    b.m_pValue = aby.data();
    b.m_nBufferLength = static_cast<SQLLEN>(aby.size());
    b.m_pnStrLenOrInd = &nInd;
    const ParameterFault f = parameterValueFault(b, c.nSQLType);
    EXPECT_EQ(f.m_kind, c.want) << c.what;
    // A case without a detail still checks the kind. The null test also keeps the comparison from
    // building a string out of a null pointer.
    if (c.sDetail != nullptr) EXPECT_EQ(f.m_sDetail, c.sDetail) << c.what;
  }
  // No buffer: NULL with SQL_NULL_DATA or without a length/indicator (the
  // parameter is unbound), else nothing to read.
  Binding b;
  // One binding serves the three checks that follow. It is changed between them, so their order
  // matters: first no indicator at all, then a length, then SQL_NULL_DATA.
  b.m_nConciseDataType = SQL_C_SLONG;
  EXPECT_EQ(parameterValueFault(b, SQL_INTEGER).m_kind, Kind::None);
  // A length of 4 promises data, which the absent buffer cannot supply; this is a fault and not a
  // NULL.
  SQLLEN nInd = 4;
  b.m_pnStrLenOrInd = &nInd;
  EXPECT_EQ(parameterValueFault(b, SQL_INTEGER).m_kind, Kind::NullBuffer);
  // Changes the variable the binding already points to. The result has to follow it, as the
  // indicator is read at the moment of the call and not when it is bound.
  nInd = SQL_NULL_DATA;
  EXPECT_EQ(parameterValueFault(b, SQL_INTEGER).m_kind, Kind::None);
}

// A value as the tables below write it: its kind and its text.
std::string shownValue(const HostValue& v) {
  // Asks for one alternative after another; get gives a null pointer for those the value does not
  // hold. The kind goes in front of the text because the tables test the type sent as much as the
  // number: -5 sent as SQL_SMALLINT has to read "int16 -5", and "int32 -5" would fail.
  if (v.IsNull()) return "null";
  if (const auto* p = v.get<std::int8_t>()) return "int8 " + std::to_string(*p);
  if (const auto* p = v.get<std::int16_t>()) return "int16 " + std::to_string(*p);
  if (const auto* p = v.get<std::int32_t>()) return "int32 " + std::to_string(*p);
  if (const auto* p = v.get<std::int64_t>()) return "int64 " + std::to_string(*p);
  // Gives "-5" for -5.0 and "1e+308" for 1e308, the spelling the expected texts use.
  if (const auto* p = v.get<double>()) return "double " + qm::Sprintf("%v", *p);
  if (const auto* p = v.get<std::string>()) return "text " + *p;
  if (const auto* p = v.get<core::ByteSeq>()) {
    std::string s = "bytes ";
    // Dereferenced twice: once for the pointer get returns and once for the ByteSeq itself, which
    // refers to its bytes. Two digits a byte keep a leading zero, so 0x0a shows as 0a.
    for (std::uint8_t b : **p) s += qm::Sprintf("%02x", b);
    return s;
  }
  // A typed value shows the number of its type and then its text. The brackets make a leading
  // blank visible, which matters for intervals: "788 [ 5]" has the blank of the sign position,
  // "788 [-5]" the minus in the same place.
  if (const auto* p = v.get<core::QuelmarkValue>()) return std::to_string(p->m_uCookedDataType) + " [" + p->String() + "]";
  // No expected text of the tables is a question mark, so a value of a kind not listed here fails
  // its case and does not pass unnoticed.
  return "?";
}

// The bytes of a text with the terminating zero that SQL_NTS relies on. text("") is therefore a
// buffer of one byte: an empty text, which is refused as a number, and not a missing buffer, which
// could count as NULL.
std::vector<std::uint8_t> text(const std::string& s) {
  std::vector<std::uint8_t> a(s.begin(), s.end());
  a.push_back(0);
  return a;
}

// Each parameter is sent as its SQL type, converted by ODBC's rules, or
// refused at execution with ODBC's SQLSTATE: a text that is no value of the
// type 22018 (CharacterValue), digits it would cut from a text 22001
// (Truncated), out of range 22003, no such date or time 22008, an interval
// field it cannot hold 22015, a C type that does not convert 07006
// (Restricted). The typed texts of dates, times and intervals are the ones
// the wire carries: an interval begins with its sign position.
TEST(OdbcParameterValues, EachParameterIsSentAsItsSQLType) {
  // Has no column for the length/indicator, unlike the table of the test above: the loop derives
  // it from the C type.
  struct Case {
    SQLSMALLINT nC, nSQLType;
    std::vector<std::uint8_t> aby;
    // In the form shownValue gives. It has to be empty when want is not None, because the loop
    // compares a refused case with the empty string.
    std::string sWant;  // the value sent
    Kind want;
  };
  // Adds the sign to what interval() builds and turns the result into bytes. The fields stay
  // unsigned: minus 3 days is the field 3 with the sign 1, and the minus applies to the whole
  // interval.
  auto iv = [](SQLSMALLINT nC, bool bNegative, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
               std::uint32_t e) {
    SQL_INTERVAL_STRUCT v = interval(nC, a, b, c, d, e);
    v.interval_sign = bNegative ? 1 : 0;
    return bytesOf(v);
  };
  // Intervals convert through their total: 3 days 4 hours as HOUR TO SECOND give 3 * 24 + 4 = 76
  // hours, and 1 year 3 months as MONTH gives 15. A target that would lose minutes or seconds is
  // refused. Texts and doubles differ in what they may lose: the text 1e-300 as SQL_NUMERIC is
  // Truncated, the double 1e-300 is sent as 0, and -1.5e-255 keeps its 255 places and drops the 5.
  // SQL_BIT refuses a fraction from a double too. The forty sevens followed by 000 pass since the
  // trailing zeros are not significant.
  const Case cases[] = {
      // Texts as numbers.
      {SQL_C_CHAR, SQL_INTEGER, text(" -42 "), "int32 -42", Kind::None},
      {SQL_C_CHAR, SQL_INTEGER, text("1e3"), "int32 1000", Kind::None},
      {SQL_C_CHAR, SQL_INTEGER, text("12.0"), "int32 12", Kind::None},
      {SQL_C_CHAR, SQL_INTEGER, text("1.5"), "", Kind::Truncated},
      {SQL_C_CHAR, SQL_INTEGER, text("abc"), "", Kind::CharacterValue},
      {SQL_C_CHAR, SQL_INTEGER, text(""), "", Kind::CharacterValue},
      {SQL_C_CHAR, SQL_INTEGER, text("99999999999"), "", Kind::NumberRange},
      {SQL_C_CHAR, SQL_BIGINT, text("-9223372036854775808"), "int64 -9223372036854775808", Kind::None},
      {SQL_C_CHAR, SQL_BIGINT, text("9223372036854775808"), "", Kind::NumberRange},
      {SQL_C_CHAR, SQL_SMALLINT, text("-32768"), "int16 -32768", Kind::None},
      {SQL_C_CHAR, SQL_TINYINT, text("128"), "", Kind::NumberRange},
      {SQL_C_CHAR, SQL_BIT, text("1"), "int8 1", Kind::None},
      {SQL_C_CHAR, SQL_BIT, text("0.5"), "", Kind::Truncated},
      {SQL_C_CHAR, SQL_BIT, text("2"), "", Kind::NumberRange},
      {SQL_C_CHAR, SQL_DECIMAL, text("-123.4500"), "604 [-123.45]", Kind::None},
      {SQL_C_CHAR, SQL_NUMERIC, text("1.5e2"), "604 [150]", Kind::None},
      {SQL_C_CHAR, SQL_DECIMAL, text("0." + std::string(37, '0') + "1"), "604 [.00000000000000000000000000000000000001]",
       Kind::None},
      // Up to 40 significant digits, whatever the scale the NUMBER form
      // holds: the column rounds or refuses them (a FLOAT takes 1E126, a
      // NUMBER does not).
      {SQL_C_CHAR, SQL_DECIMAL, text("1e-39"), "604 [." + std::string(38, '0') + "1]", Kind::None},
      {SQL_C_CHAR, SQL_DECIMAL, text("1e38"), "604 [1" + std::string(38, '0') + "]", Kind::None},
      {SQL_C_CHAR, SQL_NUMERIC, text("-1.5e-130"), "604 [-." + std::string(129, '0') + "15]", Kind::None},
      {SQL_C_CHAR, SQL_NUMERIC, text("9.999e125"), "604 [9999" + std::string(122, '0') + "]", Kind::None},
      {SQL_C_CHAR, SQL_NUMERIC, text("1e126"), "604 [1" + std::string(126, '0') + "]", Kind::None},
      {SQL_C_CHAR, SQL_NUMERIC, text("1e40000"), "", Kind::NumberRange},
      {SQL_C_CHAR, SQL_NUMERIC, text(std::string(40, '7') + "000"), "604 [" + std::string(40, '7') + "000]",
       Kind::None},
      {SQL_C_CHAR, SQL_NUMERIC, text(std::string(41, '7')), "", Kind::Truncated},
      {SQL_C_DOUBLE, SQL_NUMERIC, bytesOf(-1.5e-250), "604 [-." + std::string(249, '0') + "15]", Kind::None},
      {SQL_C_DOUBLE, SQL_NUMERIC, bytesOf(-1.5e-255), "604 [-." + std::string(254, '0') + "1]", Kind::None},
      {SQL_C_DOUBLE, SQL_NUMERIC, bytesOf(1e-300), "604 [0]", Kind::None},
      {SQL_C_CHAR, SQL_NUMERIC, text("1e-300"), "", Kind::Truncated},
      {SQL_C_CHAR, SQL_DECIMAL, text("1,5"), "", Kind::CharacterValue},
      {SQL_C_CHAR, SQL_DOUBLE, text("1e308"), "double 1e+308", Kind::None},
      {SQL_C_CHAR, SQL_DOUBLE, text("1e309"), "", Kind::NumberRange},
      {SQL_C_CHAR, SQL_REAL, text("3.5e38"), "", Kind::NumberRange},
      {SQL_C_CHAR, SQL_FLOAT, text("nan"), "", Kind::CharacterValue},
      // Texts as bytes, dates, times, timestamps and intervals.
      {SQL_C_CHAR, SQL_VARBINARY, text("0aFf"), "bytes 0aff", Kind::None},
      {SQL_C_CHAR, SQL_BINARY, text("0a0"), "", Kind::CharacterValue},
      {SQL_C_CHAR, SQL_TYPE_DATE, text("2024-02-29"), "748 [2024-02-29]", Kind::None},
      {SQL_C_CHAR, SQL_TYPE_DATE, text("2024-02-29 00:00:00"), "748 [2024-02-29]", Kind::None},
      {SQL_C_CHAR, SQL_TYPE_DATE, text("2023-02-29"), "", Kind::DatetimeField},
      {SQL_C_CHAR, SQL_TYPE_DATE, text("1900-02-29"), "", Kind::DatetimeField},
      {SQL_C_CHAR, SQL_TYPE_DATE, text("2024-02-29 10:00:00"), "", Kind::DatetimeField},
      {SQL_C_CHAR, SQL_TYPE_DATE, text("10:00:00"), "", Kind::CharacterValue},
      {SQL_C_CHAR, SQL_TYPE_DATE, text("29.02.2024"), "", Kind::CharacterValue},
      {SQL_C_CHAR, SQL_TYPE_TIME, text("23:59:59.5"), "760 [23:59:59.500000]", Kind::None},
      {SQL_C_CHAR, SQL_TYPE_TIME, text("24:00:00"), "", Kind::DatetimeField},
      {SQL_C_CHAR, SQL_TYPE_TIMESTAMP, text("2024-02-29 13:05:09.123456789"), "764 [2024-02-29 13:05:09.123456]",
       Kind::None},
      {SQL_C_CHAR, SQL_TYPE_TIMESTAMP, text("2024-02-29"), "764 [2024-02-29 00:00:00]", Kind::None},
      {SQL_C_CHAR, SQL_TYPE_TIMESTAMP, text("2024-02-30 00:00:00"), "", Kind::DatetimeField},
      // ODBC's escape forms of dates, times and timestamps: the keyword
      // names what the quoted text holds.
      {SQL_C_CHAR, SQL_TYPE_DATE, text("{d '2024-01-01'}"), "748 [2024-01-01]", Kind::None},
      {SQL_C_CHAR, SQL_TYPE_TIME, text(" { T '12:00:00.5' } "), "760 [12:00:00.500000]", Kind::None},
      {SQL_C_CHAR, SQL_TYPE_TIMESTAMP, text("{ts '2024-01-01 12:00:00'}"), "764 [2024-01-01 12:00:00]", Kind::None},
      {SQL_C_CHAR, SQL_TYPE_TIMESTAMP, text("{d '2024-01-01'}"), "764 [2024-01-01 00:00:00]", Kind::None},
      {SQL_C_CHAR, SQL_TYPE_DATE, text("{ts '2024-01-01 00:00:00'}"), "748 [2024-01-01]", Kind::None},
      {SQL_C_CHAR, SQL_TYPE_DATE, text("{ts '2024-01-01'}"), "", Kind::CharacterValue},
      {SQL_C_CHAR, SQL_TYPE_TIME, text("{d '12:00:00'}"), "", Kind::CharacterValue},
      {SQL_C_CHAR, SQL_TYPE_DATE, text("{d '2024-02-30'}"), "", Kind::DatetimeField},
      {SQL_C_CHAR, SQL_TYPE_DATE, text("{d '2024-01-01'"), "", Kind::CharacterValue},
      {SQL_C_CHAR, SQL_TYPE_DATE, text("{x '2024-01-01'}"), "", Kind::CharacterValue},
      {SQL_C_CHAR, SQL_VARCHAR, text("{d '2024-01-01'}"), "text {d '2024-01-01'}", Kind::None},
      // A character type takes UTF-8 text alone.
      {SQL_C_CHAR, SQL_VARCHAR, {'a', 0xff, 'b', 0}, "", Kind::CharacterValue},
      {SQL_C_CHAR, SQL_CHAR, {'a', 0xc3, 0}, "", Kind::CharacterValue},
      {SQL_C_CHAR, SQL_VARCHAR, text("\xc3\xa9\xe2\x82\xac"), "text \xc3\xa9\xe2\x82\xac", Kind::None},
      {SQL_C_CHAR, SQL_C_INTERVAL_DAY_TO_SECOND, text("3 4:05:06"), "800 [ 3 04:05:06]", Kind::None},
      {SQL_C_CHAR, SQL_C_INTERVAL_YEAR_TO_MONTH, text("-1-03"), "780 [-1-03]", Kind::None},
      {SQL_C_CHAR, SQL_C_INTERVAL_YEAR_TO_MONTH, text("1-12"), "", Kind::IntervalField},
      {SQL_C_CHAR, SQL_C_INTERVAL_DAY, text("10000"), "", Kind::IntervalField},
      {SQL_C_CHAR, SQL_C_INTERVAL_SECOND, text("5.25"), "824 [ 5.250000]", Kind::None},
      {SQL_C_CHAR, SQL_C_INTERVAL_HOUR_TO_MINUTE, text("1:2:3"), "", Kind::CharacterValue},
      // Bytes.
      {SQL_C_BINARY, SQL_VARBINARY, {0x00, 0xff}, "bytes 00ff", Kind::None},
      {SQL_C_BINARY, SQL_VARCHAR, {'a', 'b'}, "text ab", Kind::None},
      {SQL_C_BINARY, SQL_VARCHAR, {0xff}, "", Kind::CharacterValue},
      {SQL_C_BINARY, SQL_INTEGER, {1, 0, 0, 0}, "", Kind::Restricted},
      // Numbers.
      {SQL_C_SLONG, SQL_VARCHAR, bytesOf(std::int32_t{-5}), "text -5", Kind::None},
      {SQL_C_SLONG, SQL_DECIMAL, bytesOf(std::int32_t{-5}), "604 [-5]", Kind::None},
      {SQL_C_SLONG, SQL_DOUBLE, bytesOf(std::int32_t{-5}), "double -5", Kind::None},
      {SQL_C_SLONG, SQL_SMALLINT, bytesOf(std::int32_t{-5}), "int16 -5", Kind::None},
      {SQL_C_SLONG, SQL_TYPE_DATE, bytesOf(std::int32_t{5}), "", Kind::Restricted},
      {SQL_C_SLONG, SQL_C_INTERVAL_DAY, bytesOf(std::int32_t{-5}), "788 [-5]", Kind::None},
      {SQL_C_SLONG, SQL_C_INTERVAL_DAY_TO_SECOND, bytesOf(std::int32_t{5}), "", Kind::Restricted},
      {SQL_C_UBIGINT, SQL_VARCHAR, bytesOf(std::uint64_t{18446744073709551615ull}), "text 18446744073709551615",
       Kind::None},
      {SQL_C_UBIGINT, SQL_NUMERIC, bytesOf(std::uint64_t{18446744073709551615ull}), "604 [18446744073709551615]",
       Kind::None},
      {SQL_C_DOUBLE, SQL_VARCHAR, bytesOf(0.1), "text 0.1", Kind::None},
      {SQL_C_DOUBLE, SQL_VARCHAR, bytesOf(1e22), "text 10000000000000000000000", Kind::None},
      {SQL_C_DOUBLE, SQL_VARCHAR, bytesOf(-1e-300), "text -1e-300", Kind::None},
      {SQL_C_DOUBLE, SQL_DECIMAL, bytesOf(0.1), "604 [.1]", Kind::None},
      {SQL_C_DOUBLE, SQL_INTEGER, bytesOf(-2147483648.9), "int32 -2147483648", Kind::None},
      {SQL_C_DOUBLE, SQL_BIGINT, bytesOf(9223372036854775808.0), "", Kind::NumberRange},
      {SQL_C_DOUBLE, SQL_BIGINT, bytesOf(-9223372036854775808.0), "int64 -9223372036854775808", Kind::None},
      {SQL_C_DOUBLE, SQL_BIT, bytesOf(1.5), "", Kind::Truncated},
      {SQL_C_DOUBLE, SQL_DOUBLE, bytesOf(5e-324), "double 5e-324", Kind::None},
      {SQL_C_DOUBLE, SQL_C_INTERVAL_SECOND, bytesOf(5.0), "", Kind::Restricted},
      {SQL_C_NUMERIC, SQL_INTEGER, bytesOf(numeric(12345, 3, false)), "int32 12", Kind::None},
      {SQL_C_NUMERIC, SQL_VARCHAR, bytesOf(numeric(12345, 3, true)), "text -12.345", Kind::None},
      {SQL_C_NUMERIC, SQL_C_INTERVAL_SECOND, bytesOf(numeric(1250, 3, false)), "824 [ 1.250000]", Kind::None},
      // Dates, times and timestamps.
      {SQL_C_TYPE_DATE, SQL_TYPE_TIMESTAMP, bytesOf(SQL_DATE_STRUCT{2024, 2, 29}), "764 [2024-02-29 00:00:00]",
       Kind::None},
      {SQL_C_TYPE_DATE, SQL_VARCHAR, bytesOf(SQL_DATE_STRUCT{1, 1, 1}), "text 0001-01-01", Kind::None},
      {SQL_C_TYPE_DATE, SQL_TYPE_TIME, bytesOf(SQL_DATE_STRUCT{2024, 2, 29}), "", Kind::Restricted},
      {SQL_C_TYPE_DATE, SQL_INTEGER, bytesOf(SQL_DATE_STRUCT{2024, 2, 29}), "", Kind::Restricted},
      {SQL_C_TYPE_TIME, SQL_TYPE_DATE, bytesOf(SQL_TIME_STRUCT{1, 2, 3}), "", Kind::Restricted},
      {SQL_C_TYPE_TIMESTAMP, SQL_TYPE_DATE, bytesOf(timestamp(2024, 2, 29, 0, 0, 0, 0)), "748 [2024-02-29]", Kind::None},
      {SQL_C_TYPE_TIMESTAMP, SQL_TYPE_DATE, bytesOf(timestamp(2024, 2, 29, 10, 0, 0, 0)), "", Kind::DatetimeField},
      {SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIME, bytesOf(timestamp(2024, 2, 29, 10, 0, 0, 500000000)),
       "760 [10:00:00.500000]", Kind::None},
      // Intervals: every kind of the wire with short fields, conversions
      // within a class, and their numbers.
      {SQL_C_INTERVAL_DAY_TO_SECOND, SQL_C_INTERVAL_DAY_TO_SECOND, iv(SQL_C_INTERVAL_DAY_TO_SECOND, false, 3, 4, 5, 6, 0),
       "800 [ 3 04:05:06]", Kind::None},
      {SQL_C_INTERVAL_DAY_TO_SECOND, SQL_C_INTERVAL_DAY_TO_SECOND, iv(SQL_C_INTERVAL_DAY_TO_SECOND, false, 0, 0, 0, 0, 0),
       "800 [ 0 00:00:00]", Kind::None},
      {SQL_C_INTERVAL_DAY_TO_SECOND, SQL_C_INTERVAL_DAY_TO_SECOND,
       iv(SQL_C_INTERVAL_DAY_TO_SECOND, false, 99, 23, 59, 59, 999999000), "800 [ 99 23:59:59.999999]", Kind::None},
      {SQL_C_INTERVAL_DAY, SQL_C_INTERVAL_DAY, iv(SQL_C_INTERVAL_DAY, false, 5, 0, 0, 0, 0), "788 [ 5]", Kind::None},
      {SQL_C_INTERVAL_DAY, SQL_C_INTERVAL_DAY, iv(SQL_C_INTERVAL_DAY, false, 4294967295u, 0, 0, 0, 0), "",
       Kind::IntervalField},
      {SQL_C_INTERVAL_YEAR, SQL_C_INTERVAL_YEAR, iv(SQL_C_INTERVAL_YEAR, false, 1, 0, 0, 0, 0), "776 [ 1]", Kind::None},
      {SQL_C_INTERVAL_HOUR, SQL_C_INTERVAL_HOUR, iv(SQL_C_INTERVAL_HOUR, false, 0, 7, 0, 0, 0), "804 [ 7]", Kind::None},
      {SQL_C_INTERVAL_SECOND, SQL_C_INTERVAL_SECOND, iv(SQL_C_INTERVAL_SECOND, false, 0, 0, 0, 5, 0), "824 [ 5]",
       Kind::None},
      {SQL_C_INTERVAL_YEAR_TO_MONTH, SQL_C_INTERVAL_YEAR_TO_MONTH, iv(SQL_C_INTERVAL_YEAR_TO_MONTH, false, 1, 3, 0, 0, 0),
       "780 [ 1-03]", Kind::None},
      {SQL_C_INTERVAL_HOUR_TO_MINUTE, SQL_C_INTERVAL_HOUR_TO_MINUTE,
       iv(SQL_C_INTERVAL_HOUR_TO_MINUTE, false, 0, 1, 2, 0, 0), "808 [ 1:02]", Kind::None},
      {SQL_C_INTERVAL_MINUTE_TO_SECOND, SQL_C_INTERVAL_MINUTE_TO_SECOND,
       iv(SQL_C_INTERVAL_MINUTE_TO_SECOND, false, 0, 0, 1, 2, 0), "820 [ 1:02]", Kind::None},
      {SQL_C_INTERVAL_HOUR_TO_SECOND, SQL_C_INTERVAL_HOUR_TO_SECOND,
       iv(SQL_C_INTERVAL_HOUR_TO_SECOND, false, 0, 1, 2, 3, 0), "812 [ 1:02:03]", Kind::None},
      {SQL_C_INTERVAL_DAY_TO_MINUTE, SQL_C_INTERVAL_DAY_TO_MINUTE, iv(SQL_C_INTERVAL_DAY_TO_MINUTE, false, 1, 2, 3, 0, 0),
       "796 [ 1 02:03]", Kind::None},
      {SQL_C_INTERVAL_DAY_TO_HOUR, SQL_C_INTERVAL_DAY_TO_HOUR, iv(SQL_C_INTERVAL_DAY_TO_HOUR, false, 1, 2, 0, 0, 0),
       "792 [ 1 02]", Kind::None},
      {SQL_C_INTERVAL_DAY_TO_SECOND, SQL_C_INTERVAL_HOUR_TO_SECOND, iv(SQL_C_INTERVAL_DAY_TO_SECOND, true, 3, 4, 5, 6, 0),
       "812 [-76:05:06]", Kind::None},
      {SQL_C_INTERVAL_DAY_TO_SECOND, SQL_C_INTERVAL_DAY_TO_HOUR, iv(SQL_C_INTERVAL_DAY_TO_SECOND, false, 3, 4, 5, 6, 0),
       "", Kind::IntervalField},
      {SQL_C_INTERVAL_YEAR_TO_MONTH, SQL_C_INTERVAL_MONTH, iv(SQL_C_INTERVAL_YEAR_TO_MONTH, false, 1, 3, 0, 0, 0),
       "784 [ 15]", Kind::None},
      {SQL_C_INTERVAL_DAY_TO_SECOND, SQL_C_INTERVAL_YEAR_TO_MONTH, iv(SQL_C_INTERVAL_DAY_TO_SECOND, false, 1, 0, 0, 0, 0),
       "", Kind::Restricted},
      {SQL_C_INTERVAL_DAY_TO_SECOND, SQL_VARCHAR, iv(SQL_C_INTERVAL_DAY_TO_SECOND, true, 3, 4, 5, 6, 500000000),
       "text -3 04:05:06.500000", Kind::None},
      {SQL_C_INTERVAL_DAY, SQL_INTEGER, iv(SQL_C_INTERVAL_DAY, true, 5, 0, 0, 0, 0), "int32 -5", Kind::None},
      {SQL_C_INTERVAL_DAY_TO_HOUR, SQL_INTEGER, iv(SQL_C_INTERVAL_DAY_TO_HOUR, false, 5, 0, 0, 0, 0), "",
       Kind::Restricted},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> aby = c.aby;
    // A text ends at its zero byte, so the terminator does not become part of the value. The other
    // types pass their byte count, which SQL_C_BINARY depends on: in {0x00, 0xff} the zero is
    // data, and a search for a terminator would send nothing.
    SQLLEN nInd = c.nC == SQL_C_CHAR ? SQL_NTS : static_cast<SQLLEN>(aby.size());
    Binding b;
    b.m_nInputOutputType = SQL_PARAM_INPUT;
    b.m_nConciseDataType = c.nC;
    b.m_pValue = aby.data();
    b.m_nBufferLength = static_cast<SQLLEN>(aby.size());
    b.m_pnStrLenOrInd = &nInd;
    // Fresh for each case, so a value cannot carry over from the case before.
    HostValue v;
    // Gives both results at once: the fault as the return value and, when there is none, the
    // converted value in v.
    const ParameterFault f = parameterValue(b, c.nSQLType, v);
    // The cases carry no names, so the message is put together from the two types and the expected
    // value. For a refused case the last part is empty, and the types and the detail have to
    // identify it.
    const std::string sCase = FormatCType(c.nC) + " as " + FormatSQLType(c.nSQLType) + " " + c.sWant;
    EXPECT_EQ(f.m_kind, c.want) << sCase << ": " << f.m_sDetail;
    // v is looked at only when the case expects success. After a refusal its content is not part
    // of what is tested, and the comparison just confirms that the table's expected text is empty.
    EXPECT_EQ(c.want == Kind::None ? shownValue(v) : std::string(), c.sWant) << sCase;
  }
}

// A NULL (SQL_NULL_DATA, or no buffer and no length/indicator) keeps the SQL
// type it is bound as: a null of the type that type's values are sent as;
// the character and interval types and a type of no ODBC class give the
// untyped null.
TEST(OdbcParameterValues, NullKeepsItsSQLType) {
  // The SQL type bound and the number of the type its null carries, 0 standing for the untyped
  // null. Several SQL types share a number: SQL_BIT and SQL_TINYINT are both 756, SQL_REAL and
  // SQL_DOUBLE both 480. The numbers 604, 748, 760 and 764 are the ones the conversion test
  // expects for values of the same SQL types.
  const std::pair<SQLSMALLINT, std::uint16_t> cases[] = {
      {SQL_BIT, 756},          {SQL_TINYINT, 756},        {SQL_SMALLINT, 500},      {SQL_INTEGER, 496},
      {SQL_BIGINT, 600},       {SQL_DECIMAL, 604},        {SQL_NUMERIC, 604},       {SQL_REAL, 480},
      {SQL_DOUBLE, 480},       {SQL_VARBINARY, 688},      {SQL_BINARY, 688},        {SQL_TYPE_DATE, 748},
      {SQL_TYPE_TIME, 760},    {SQL_TYPE_TIMESTAMP, 764}, {SQL_VARCHAR, 0},         {SQL_WCHAR, 0},
      {SQL_INTERVAL_YEAR, 0},  {SQL_UNKNOWN_TYPE, 0}};
  // A readable value behind SQL_NULL_DATA. If the indicator were ignored, the 7 would be converted
  // and the checks for a null would fail.
  SQLINTEGER v = 7;
  for (const auto& [nSQLType, uType] : cases) {
    // Runs each type through both ways to say NULL: a buffer with SQL_NULL_DATA, and neither
    // buffer nor indicator. The two have to give the same result.
    for (const bool bNoBuffer : {false, true}) {
      SQLLEN nInd = SQL_NULL_DATA;
      Binding b;
      b.m_nInputOutputType = SQL_PARAM_INPUT;
      b.m_nConciseDataType = SQL_C_SLONG;
      b.m_pValue = bNoBuffer ? nullptr : &v;
      b.m_pnStrLenOrInd = bNoBuffer ? nullptr : &nInd;
      // Starts as a value that is not null, so the test notices if parameterValue returns None and
      // leaves its output untouched: the 1 is neither an untyped null nor a QuelmarkValue.
      HostValue out(std::int32_t{1});
      EXPECT_EQ(parameterValue(b, nSQLType, out).m_kind, Kind::None);
      const auto* q = out.get<core::QuelmarkValue>();
      // q may be null here, as the untyped null need not hold a QuelmarkValue. This branch leaves
      // before q is used.
      if (uType == 0) {
        EXPECT_TRUE(out.IsNull()) << nSQLType;
        continue;
      }
      // ASSERT and not EXPECT, because the next two lines dereference q. A failure ends the whole
      // test, including the types not yet reached.
      ASSERT_NE(q, nullptr) << nSQLType;
      EXPECT_EQ(q->m_uCookedDataType, uType) << nSQLType;
      // The type is given but no value is present, which is what makes it a typed null and not a
      // value of that type.
      EXPECT_FALSE(q->m_bPresent) << nSQLType;
    }
  }
}

// A wide text whose length is half a unit, or with half a surrogate pair,
// would be sent as another text: HY090 (Indicator) and 22018.
TEST(OdbcParameterValues, WideTextsAreWholeUnitsAndCharacters) {
  // The length counts bytes and not units: six units are 12 bytes, and 11 would split the last
  // one. 0xD83D 0xDE00 is one character, 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, sent as the
  // four bytes F0 9F 98 80. The three refused texts after it have a high half followed by a
  // letter, a low half with nothing before it, and a high half at the very end.
  const struct {
    std::vector<char16_t> units;
    SQLLEN nInd;
    Kind want;
    const char* sWant;
  } CASES[] = {
      {{u'a', u'b', u'c', u'd', u'e', u'f'}, 12, Kind::None, "text abcdef"},
      {{u'a', u'b', u'c', u'd', u'e', u'f'}, 11, Kind::Indicator, ""},
      {{u'a', 0xD83D, 0xDE00, 0}, SQL_NTS, Kind::None, "text a\xF0\x9F\x98\x80"},
      {{u'a', 0xD83D, u'b', 0}, SQL_NTS, Kind::CharacterValue, ""},
      {{0xDE00, u'b'}, 4, Kind::CharacterValue, ""},
      {{u'a', 0xD83D}, 4, Kind::CharacterValue, ""},
  };
  for (const auto& c : CASES) {
    std::vector<char16_t> units = c.units;
    SQLLEN nInd = c.nInd;
    Binding b;
    b.m_nConciseDataType = SQL_C_WCHAR;
    b.m_pValue = units.data();
    // In bytes, hence the factor 2 for a char16_t unit.
    b.m_nBufferLength = static_cast<SQLLEN>(units.size() * 2);
    b.m_pnStrLenOrInd = &nInd;
    HostValue v;
    const ParameterFault f = parameterValue(b, SQL_VARCHAR, v);
    EXPECT_EQ(f.m_kind, c.want) << c.nInd << " " << f.m_sDetail;
    // A refused text is checked by its kind alone; its sWant is empty and goes unused.
    if (c.want == Kind::None) EXPECT_EQ(escapeForLog(shownValue(v)), c.sWant);
  }
}

// The fraction sent is the six digits of the nanoseconds' microseconds.
class OdbcParameterText : public Connected {
 protected:
  // One statement for all calls of echoed in a test, so each call also runs on whatever state the
  // call before left behind.
  SQLHANDLE h = nullptr;
  // Overrides the base version, which would not run without the explicit call. It comes first so
  // that its setup is done before a statement is allocated.
  void SetUp() override {
    Connected::SetUp();
    h = allocStmt();
  }
  // Sends one value as parameter 1 through a real execution and returns what comes back as text.
  // Failures come back as text too, in angle brackets: the SQLSTATE if execution refuses the
  // value, as in "<22008>", and a fixed word if binding or fetching fails. A caller can thus
  // compare success and refusal with one expected string.
  std::string echoed(SQLSMALLINT nC, SQLSMALLINT nSQLType, const std::vector<std::uint8_t>& abyValue) {
    std::vector<std::uint8_t> aby = abyValue;
    // Serves as the buffer length and as the length/indicator. Execution reads aby and nInd
    // through the addresses bound here, so binding and executing have to stay within one call
    // while these locals exist. The next call binds parameter 1 anew before it executes.
    SQLLEN nInd = static_cast<SQLLEN>(aby.size());
    if (uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, nC, nSQLType, 0, 0, aby.data(), nInd, &nInd) != SQL_SUCCESS)
      return "<bind failed>";
    // A writable array and not a literal, since the API takes a pointer to non-const characters.
    static char sEcho[] = "echo";
    const SQLRETURN rc = uniSQLExecDirect(SQL_C_CHAR, h, ApiText{reinterpret_cast<SQLCHAR*>(sEcho), nullptr}, SQL_NTS);
    // Read straight after the failed call, from the first diagnostic record of the statement,
    // before another call on the handle can replace it.
    if (rc != SQL_SUCCESS) return "<" + diagRec(SQL_HANDLE_STMT, h, 1).sState + ">";
    // The longest text expected, a timestamp with six fraction digits, has 26 characters, so 64
    // bytes leave room for it and its terminator.
    char out[64] = {0};
    SQLLEN nOut = 0;
    // Accepts SQL_SUCCESS alone. SQL_SUCCESS_WITH_INFO, which a cut text would give, counts as a
    // failure, so a shortened echo is not mistaken for the value. The order matters: without a
    // fetched row there is no column to read.
    if (uniSQLFetch(h) != SQL_SUCCESS || uniSQLGetData(h, 1, SQL_C_CHAR, out, sizeof out, &nOut) != SQL_SUCCESS)
      return "<failed>";
    return out;
  }
};

// Checks the text that arrives after a full round trip, where the tests above look at the
// converted value only.
TEST_F(OdbcParameterText, TheFractionIsTheMicrosecondsOfTheNanoseconds) {
  // The nanoseconds are divided by 1000 and the rest is dropped: 123456789 gives 123456. 999999999
  // has to stay 999999, since rounding up would carry into the next second. A fraction of 1 still
  // shows six zeros, while 0 shows no fraction at all. 4294967295 would be -1 if read as a signed
  // 32-bit number, and has to be refused as too large.
  const struct {
    std::uint32_t uFraction;
    const char* sWant;
  } CASES[] = {{0, "2024-02-29 13:05:09"},
               {1, "2024-02-29 13:05:09.000000"},
               {1000, "2024-02-29 13:05:09.000001"},
               {123456789, "2024-02-29 13:05:09.123456"},
               {999999999, "2024-02-29 13:05:09.999999"},
               {1000000000, "<22008>"},
               {2000000000, "<22008>"},
               {4294967295u, "<22008>"}};
  // The refused fractions come last, so the intervals below also show that the statement still
  // executes after a refusal.
  for (const auto& c : CASES)
    EXPECT_EQ(echoed(SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, bytesOf(timestamp(2024, 2, 29, 13, 5, 9, c.uFraction))),
              c.sWant)
        << c.uFraction;
  // 3 minutes, 4 seconds and 5000 nanoseconds, which are 5 microseconds and hence .000005. The
  // leading minute is not padded, the second is.
  SQL_INTERVAL_STRUCT iv = interval(SQL_C_INTERVAL_MINUTE_TO_SECOND, 0, 0, 3, 4, 5000);
  // The typed interval begins with its sign position.
  EXPECT_EQ(echoed(SQL_C_INTERVAL_MINUTE_TO_SECOND, SQL_C_INTERVAL_MINUTE_TO_SECOND, bytesOf(iv)), " 3:04.000005");
  // Changes nothing but the fraction, so the refusal is due to it. The same 10^9 gives 22015 in an
  // interval and 22008 in a timestamp.
  iv.field[4] = 1000000000;
  EXPECT_EQ(echoed(SQL_C_INTERVAL_MINUTE_TO_SECOND, SQL_C_INTERVAL_MINUTE_TO_SECOND, bytesOf(iv)), "<22015>");
}

}  // namespace
