// The type catalogue: the composed SELECT of one type (literals, quoting,
// NULLs, the empty result of a type without a row), and SQLGetTypeInfo
// against the simulated server (all types in order, one type, no row, the
// earlier result closed, a statement never connected). Sizes by SQL type,
// and the SQL type of a NUMBER by its precision and scale.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hubwire/common/Handles.h"
#include "hubwire/odbc/metadata/OdbcColumnAttributes.h"
#include "hubwire/odbc/connect/OdbcInternalQueries.h"
#include "hubwire/odbc/OdbcTestSupport.h"
#include "hubwire/odbc/metadata/OdbcTypeInfo.h"
#include "hubwire/odbc/types/OdbcTypeCodes.h"
#include "quelmarksql/SimServer.h"

namespace {

using namespace odbctest;

std::size_t count(const std::string& s, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t i = s.find(part); i != std::string::npos; i = s.find(part, i + 1)) ++n;
  return n;
}

TEST(OdbcTypeInfoQuery, LiteralsCastsAndAliases) {
  const std::string sChar = composeTypeInfoQuery(1);
  EXPECT_EQ(sChar.rfind("SELECT CAST ('CHAR' AS VARCHAR(128)) AS \"TYPE_NAME\", CAST (1 AS SMALLINT) AS "
                        "\"DATA_TYPE\", CAST (96000 AS INTEGER) AS \"COLUMN_SIZE\", CAST ('''' AS VARCHAR(128)) AS "
                        "\"LITERAL_PREFIX\", CAST ('''' AS VARCHAR(128)) AS \"LITERAL_SUFFIX\", ",
                        0),
            0u)
      << sChar;
  EXPECT_EQ(count(sChar, "CAST ("), 19u);
  EXPECT_EQ(sChar.find("WHERE"), std::string::npos);
  EXPECT_NE(composeTypeInfoQuery(-2).find("CAST ('''xb' AS VARCHAR(128)) AS \"LITERAL_SUFFIX\""), std::string::npos);
  EXPECT_NE(composeTypeInfoQuery(2).find("CAST (-125 AS SMALLINT) AS \"MINIMUM_SCALE\""), std::string::npos);
  EXPECT_NE(composeTypeInfoQuery(91).find("CAST (NULL AS VARCHAR(128)) AS \"CREATE_PARAMS\""), std::string::npos);
  for (SQLSMALLINT n : {SQLSMALLINT(-7), SQLSMALLINT(7), SQLSMALLINT(-9), SQLSMALLINT(0), SQLSMALLINT(9)}) {
    const std::string s = composeTypeInfoQuery(n);
    EXPECT_EQ(count(s, "CAST (NULL AS "), 19u) << n;
    EXPECT_EQ(s.substr(s.size() - 12), " WHERE 1 = 2") << n;
  }
  // A floating NUMBER is described SQL_DOUBLE: its row is NUMBER of 40
  // digits, made without parameters.
  const std::string sDouble = composeTypeInfoQuery(8);
  EXPECT_EQ(sDouble.rfind("SELECT CAST ('NUMBER' AS VARCHAR(128)) AS \"TYPE_NAME\", CAST (8 AS SMALLINT) AS "
                          "\"DATA_TYPE\", CAST (40 AS INTEGER) AS \"COLUMN_SIZE\", ",
                          0),
            0u)
      << sDouble;
  EXPECT_NE(sDouble.find("CAST (NULL AS VARCHAR(128)) AS \"CREATE_PARAMS\""), std::string::npos);
  // A type of two rows: their union, ordered.
  const std::string sTime = composeTypeInfoQuery(92);
  EXPECT_EQ(count(sTime, "CAST ("), 38u) << sTime;
  EXPECT_NE(sTime.find("'TIME WITH TIME ZONE'"), std::string::npos);
  EXPECT_NE(sTime.find(" UNION ALL "), std::string::npos);
  EXPECT_EQ(sTime.substr(sTime.size() - 14), " ORDER BY 2, 1");
}

// How a column is described by its type name and shape: a NUMBER is
// SQL_NUMERIC where the catalogue's NUMBER row holds it (precision 1 to 38,
// texts of at most 47 characters), else SQL_DOUBLE; the other types by
// their names alone.
TEST(OdbcColumnTypeCodes, NumberByPrecisionAndScale) {
  EXPECT_EQ(decimalTextWidth(3, 5), 8);      // "-.00999" and room for a 0
  EXPECT_EQ(decimalTextWidth(10, 2), 12);    // "-99999999.99"
  EXPECT_EQ(decimalTextWidth(38, 38), 41);
  EXPECT_EQ(decimalTextWidth(38, 0), 39);
  EXPECT_EQ(decimalTextWidth(3, -2), 6);     // "-99900"
  EXPECT_EQ(decimalTextWidth(38, 168), 171);
  const struct {
    std::string_view sName;
    std::int64_t nPrecision, nScale;
    SQLSMALLINT nSQLType;
  } CASES[] = {
      {"NUMBER", 38, 0, SQL_NUMERIC},   {"NUMBER", 38, 38, SQL_NUMERIC}, {"NUMBER", 1, 0, SQL_NUMERIC},
      {"NUMBER", 3, 5, SQL_NUMERIC},    {"NUMBER", 3, 44, SQL_NUMERIC},  {"NUMBER", 3, 45, SQL_DOUBLE},
      {"NUMBER", 38, 110, SQL_DOUBLE},  {"NUMBER", 3, 168, SQL_DOUBLE},  {"NUMBER", 39, 2, SQL_DOUBLE},
      {"NUMBER", 40, 0, SQL_DOUBLE},    {"NUMBER", 0, 0, SQL_DOUBLE},    {"DECIMAL", 38, 38, SQL_DECIMAL},
      {"DECIMAL", 40, 0, SQL_DECIMAL},  {"INTEGER", 0, 0, SQL_INTEGER},
  };
  for (const auto& c : CASES) {
    const TypeCodes codes = ColumnTypeCodes(c.sName, c.nPrecision, c.nScale);
    EXPECT_EQ(codes.nSQLType, c.nSQLType) << c.sName << "(" << c.nPrecision << "," << c.nScale << ")";
    EXPECT_EQ(codes.nDefaultCType, TypeCodesFromTypeName(c.sName).nDefaultCType) << c.sName;
  }
}

// The sizes of a column by its SQL type and what the server describes
// (byte count, precision, scale, character count): every text a value of
// it is read as fits the display size, its bytes in the default C type the
// octet length.
TEST(OdbcColumnSizes, ByType) {
  const struct {
    SQLSMALLINT nType;
    std::int64_t nLength, nPrecision, nScale;
    std::uint64_t uChars;
    std::int64_t nSize, nDisplay, nOctets;
  } CASES[] = {
      {SQL_VARCHAR, 300, 0, 0, 100, 100, 100, 300},  // UTF-8: 3 bytes a character
      {SQL_VARCHAR, 10, 0, 0, 10, 10, 10, 30},
      {SQL_CHAR, 15, 0, 0, 5, 15, 15, 45},           // a CHAR's field padded to its byte count
      {SQL_LONGVARCHAR, 9, 0, 0, 0, 9, 9, 27},
      {SQL_VARBINARY, 300, 0, 0, 0, 300, 600, 300},  // two hexadecimal digits a byte
      {SQL_BINARY, 4, 0, 0, 0, 4, 8, 4},
      {SQL_UNKNOWN_TYPE, 17, 0, 0, 0, 17, 17, 17},
      {SQL_FLOAT, 8, 0, 0, 0, 15, 24, 8},
      {SQL_DOUBLE, 18, 40, 0, 0, 40, 47, 47},         // the floating NUMBER
      {SQL_DECIMAL, 8, 10, 2, 0, 10, 12, 12},
      {SQL_DECIMAL, 16, 38, 0, 0, 38, 39, 39},
      {SQL_NUMERIC, 18, 38, 38, 0, 38, 41, 41},       // -0.999...
      {SQL_NUMERIC, 18, 3, 5, 0, 3, 8, 8},            // -.00999: zeros after the point
      {SQL_NUMERIC, 18, 3, 44, 0, 3, 47, 47},
      {SQL_NUMERIC, 18, 3, -2, 0, 3, 6, 6},           // -99900
      {SQL_INTEGER, 4, 0, 0, 0, 10, 11, 4},
      {SQL_TINYINT, 1, 0, 0, 0, 3, 4, 1},
      {SQL_TYPE_DATE, 4, 0, 0, 0, 10, 10, 6},
      {SQL_TYPE_TIME, 15, 0, 6, 0, 15, 15, 6},
      {SQL_TYPE_TIME, 21, 0, 6, 0, 21, 21, 6},        // with its zone
      {SQL_TYPE_TIMESTAMP, 19, 0, 0, 0, 19, 19, 16},
      {SQL_TYPE_TIMESTAMP, 32, 0, 6, 0, 32, 32, 16},
      {106, 0, 0, 0, 0, 5, 5, 28},
      {110, 0, 0, 0, 0, 24, 24, 28},
      {113, 30, 0, 0, 0, 30, 30, 28},
  };
  for (const auto& c : CASES) {
    const ColumnSizes z = columnSizes(c.nType, c.nLength, c.nPrecision, c.nScale, c.uChars);
    EXPECT_EQ(z.nColumnSize, c.nSize) << c.nType << " " << c.nLength;
    EXPECT_EQ(z.nDisplaySize, c.nDisplay) << c.nType << " " << c.nLength;
    EXPECT_EQ(z.nOctetLength, c.nOctets) << c.nType << " " << c.nLength;
  }
}

class OdbcTypeInfo : public ::testing::Test {
 protected:
  simserver::SimServer srv;
  LogEnv log{nullptr};
  SQLHANDLE henv = nullptr, hdbc = nullptr, hstmt = nullptr;

  void SetUp() override {
    ASSERT_TRUE(srv.ok());
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
    connect();
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hstmt), SQL_SUCCESS);
  }
  void TearDown() override {
    if (hstmt) uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt);
    if (hdbc) {
      uniSQLDisconnect(hdbc);
      uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    }
    if (henv) uniSQLFreeHandle(SQL_HANDLE_ENV, henv);
  }
  void connect() {
    const SQLRETURN n = driverConnect(hdbc, simServerConnection(srv.tcpPort()));
    ASSERT_TRUE(n == SQL_SUCCESS || n == SQL_SUCCESS_WITH_INFO);
  }
  OdbcObject& stmt() { return *findHandle(num(hstmt)); }
  // The statement's open result: its column names and its rows as texts.
  std::vector<std::string> columns() {
    const auto rows = hubwire::findRows(stmt().m_uRowsHandle);
    EXPECT_TRUE(rows && rows->m_rows);
    if (!rows || !rows->m_rows) return {};
    return rows->m_rows->Columns().value();
  }
  std::vector<std::vector<std::string>> rows() {
    std::vector<std::vector<std::string>> out;
    const auto r = hubwire::findRows(stmt().m_uRowsHandle);
    if (!r || !r->m_rows) return out;
    std::vector<qm::dbi::Value> row;
    while (r->m_rows->Next(row)) {
      std::vector<std::string> texts;
      for (const auto& v : row) texts.push_back(v.IsNull() ? "NULL" : queryValueText(v));
      out.push_back(texts);
      row = {};
    }
    return out;
  }
};

TEST_F(OdbcTypeInfo, AllTypesInOrderAndOneType) {
  ASSERT_EQ(uniSQLGetTypeInfo(SQL_C_CHAR, hstmt, 0), SQL_SUCCESS) << diagRec(SQL_HANDLE_STMT, hstmt, 1).sMessage;
  const std::uint64_t uFirst = stmt().m_uRowsHandle;
  const std::vector<std::string> cols = columns();
  ASSERT_EQ(cols.size(), 19u);
  EXPECT_EQ(cols.front(), "TYPE_NAME");
  EXPECT_EQ(cols.back(), "INTERVAL_PRECISION");
  const auto all = rows();
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all.front()[0], "BYTEINT");
  EXPECT_EQ(all.back()[0], "INTERVAL MINUTE TO SECOND");
  // Ordered by DATA_TYPE, then TYPE_NAME.
  for (std::size_t i = 1; i < all.size(); ++i)
    EXPECT_LT(std::make_pair(std::stoi(all[i - 1][1]), all[i - 1][0]), std::make_pair(std::stoi(all[i][1]), all[i][0]));

  // One type, in place of the earlier result.
  ASSERT_EQ(uniSQLGetTypeInfo(SQL_C_WCHAR, hstmt, 2), SQL_SUCCESS);
  EXPECT_NE(stmt().m_uRowsHandle, uFirst);
  EXPECT_EQ(hubwire::findRows(uFirst), nullptr);
  const auto number = rows();
  ASSERT_EQ(number.size(), 1u);
  EXPECT_EQ(number[0][0], "NUMBER");
  EXPECT_EQ(number[0][5], "precision,scale");
  EXPECT_EQ(number[0][13], "-125");
  EXPECT_EQ(number[0][14], "168");
  EXPECT_EQ(number[0][11], "");  // AUTO_UNIQUE_VALUE is NULL

  ASSERT_EQ(uniSQLGetTypeInfo(SQL_C_CHAR, hstmt, -2), SQL_SUCCESS);
  const auto byte = rows();
  ASSERT_EQ(byte.size(), 1u);
  EXPECT_EQ(byte[0][3], "'");
  EXPECT_EQ(byte[0][4], "'xb");

  // The floating NUMBER's type; the two rows of times.
  ASSERT_EQ(uniSQLGetTypeInfo(SQL_C_CHAR, hstmt, SQL_DOUBLE), SQL_SUCCESS);
  const auto dbl = rows();
  ASSERT_EQ(dbl.size(), 1u);
  EXPECT_EQ(dbl[0][0], "NUMBER");
  EXPECT_EQ(dbl[0][2], "40");
  ASSERT_EQ(uniSQLGetTypeInfo(SQL_C_CHAR, hstmt, SQL_TYPE_TIME), SQL_SUCCESS);
  const auto times = rows();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0][0], "TIME");
  EXPECT_EQ(times[1][0], "TIME WITH TIME ZONE");
  EXPECT_EQ(times[1][2], "21");

  // A type without a row: the columns, no row, success.
  ASSERT_EQ(uniSQLGetTypeInfo(SQL_C_CHAR, hstmt, SQL_BIT), SQL_SUCCESS);
  EXPECT_EQ(columns().size(), 19u);
  EXPECT_TRUE(rows().empty());
}

TEST_F(OdbcTypeInfo, FailuresAndBadHandles) {
  // A statement whose connection is not established sends nothing.
  stmt().m_uConnHandle = 0;
  EXPECT_EQ(uniSQLGetTypeInfo(SQL_C_CHAR, hstmt, 0), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_STMT, hstmt, 1).nNative, 288);
  EXPECT_EQ(stmt().m_uRowsHandle, 0u);
  EXPECT_EQ(uniSQLGetTypeInfo(SQL_C_CHAR, hdbc, 0), SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLGetTypeInfo(SQL_C_CHAR, nullptr, 0), SQL_INVALID_HANDLE);
}

}  // namespace
