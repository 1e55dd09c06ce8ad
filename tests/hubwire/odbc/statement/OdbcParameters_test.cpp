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

using namespace odbctest;

namespace {

using Kind = ParameterFault::Kind;

template <typename T>
std::vector<std::uint8_t> bytesOf(const T& v) {
  std::vector<std::uint8_t> a(sizeof v);
  std::memcpy(a.data(), &v, sizeof v);
  return a;
}

SQL_TIMESTAMP_STRUCT timestamp(int y, int mo, int d, int h, int mi, int s, std::uint32_t f) {
  return SQL_TIMESTAMP_STRUCT{static_cast<SQLSMALLINT>(y),  static_cast<std::uint16_t>(mo),
                              static_cast<std::uint16_t>(d), static_cast<std::uint16_t>(h),
                              static_cast<std::uint16_t>(mi), static_cast<std::uint16_t>(s), f};
}

SQL_INTERVAL_STRUCT interval(SQLSMALLINT nC, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                             std::uint32_t e) {
  SQL_INTERVAL_STRUCT iv{};
  iv.interval_type = nC - 100;
  iv.field[0] = a, iv.field[1] = b, iv.field[2] = c, iv.field[3] = d, iv.field[4] = e;
  return iv;
}

SQL_NUMERIC_STRUCT numeric(std::uint64_t u, int nScale, bool bNegative) {
  SQL_NUMERIC_STRUCT n{};
  n.scale = static_cast<std::int8_t>(nScale);
  n.sign = bNegative ? 0 : 1;
  for (int i = 0; i < 8; ++i) n.val[i] = static_cast<std::uint8_t>(u >> (8 * i));
  return n;
}

TEST(OdbcParameterValues, ValuesExecutionRefusesBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    SQLSMALLINT nC, nSQLType;
    std::vector<std::uint8_t> aby;
    SQLLEN nInd;
    Kind want;
    const char* sDetail;  // nullptr: not checked
  };
  const double INF = std::numeric_limits<double>::infinity();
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
       bytesOf(interval(SQL_C_INTERVAL_DAY_TO_SECOND, 99999, 23, 59, 59, 999999999)), 28, Kind::None, nullptr},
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
      {"a text as SQL_INTEGER", SQL_C_CHAR, SQL_INTEGER, {'1', 'e', '3', '0', 0}, SQL_NTS, Kind::None, nullptr},
      // A C type execution cannot read (stored through a descriptor).
      {"C type 12345", 12345, SQL_INTEGER, bytesOf(std::int32_t{1}), 4, Kind::CType, nullptr},
      {"SQL_C_GUID", SQL_C_GUID, SQL_GUID, std::vector<std::uint8_t>(16, 0), 16, Kind::CType, nullptr},
  };
  for (const Case& c : cases) {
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
    if (c.sDetail != nullptr) EXPECT_EQ(f.m_sDetail, c.sDetail) << c.what;
  }
  // No buffer: NULL with SQL_NULL_DATA or without a length/indicator (the
  // parameter is unbound), else nothing to read.
  Binding b;
  b.m_nConciseDataType = SQL_C_SLONG;
  EXPECT_EQ(parameterValueFault(b, SQL_INTEGER).m_kind, Kind::None);
  SQLLEN nInd = 4;
  b.m_pnStrLenOrInd = &nInd;
  EXPECT_EQ(parameterValueFault(b, SQL_INTEGER).m_kind, Kind::NullBuffer);
  nInd = SQL_NULL_DATA;
  EXPECT_EQ(parameterValueFault(b, SQL_INTEGER).m_kind, Kind::None);
}

// The fraction sent is the six digits of the nanoseconds' microseconds.
class OdbcParameterText : public Connected {
 protected:
  SQLHANDLE h = nullptr;
  void SetUp() override {
    Connected::SetUp();
    h = allocStmt();
  }
  std::string echoed(SQLSMALLINT nC, SQLSMALLINT nSQLType, const std::vector<std::uint8_t>& abyValue) {
    std::vector<std::uint8_t> aby = abyValue;
    SQLLEN nInd = static_cast<SQLLEN>(aby.size());
    if (uniSQLBindParameter(h, 1, SQL_PARAM_INPUT, nC, nSQLType, 0, 0, aby.data(), nInd, &nInd) != SQL_SUCCESS)
      return "<bind failed>";
    static char sEcho[] = "echo";
    const SQLRETURN rc = uniSQLExecDirect(SQL_C_CHAR, h, ApiText{reinterpret_cast<SQLCHAR*>(sEcho), nullptr}, SQL_NTS);
    if (rc != SQL_SUCCESS) return "<" + diagRec(SQL_HANDLE_STMT, h, 1).sState + ">";
    char out[64] = {0};
    SQLLEN nOut = 0;
    if (uniSQLFetch(h) != SQL_SUCCESS || uniSQLGetData(h, 1, SQL_C_CHAR, out, sizeof out, &nOut) != SQL_SUCCESS)
      return "<failed>";
    return out;
  }
};

TEST_F(OdbcParameterText, TheFractionIsTheMicrosecondsOfTheNanoseconds) {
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
  for (const auto& c : CASES)
    EXPECT_EQ(echoed(SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, bytesOf(timestamp(2024, 2, 29, 13, 5, 9, c.uFraction))),
              c.sWant)
        << c.uFraction;
  SQL_INTERVAL_STRUCT iv = interval(SQL_C_INTERVAL_MINUTE_TO_SECOND, 0, 0, 3, 4, 5000);
  EXPECT_EQ(echoed(SQL_C_INTERVAL_MINUTE_TO_SECOND, SQL_C_INTERVAL_MINUTE_TO_SECOND, bytesOf(iv)), "3:04.000005");
  iv.field[4] = 1000000000;
  EXPECT_EQ(echoed(SQL_C_INTERVAL_MINUTE_TO_SECOND, SQL_C_INTERVAL_MINUTE_TO_SECOND, bytesOf(iv)), "<22015>");
}

}  // namespace
