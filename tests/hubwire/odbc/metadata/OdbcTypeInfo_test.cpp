// The type catalogue: the composed SELECT of one type (literals, quoting,
// NULLs, the empty result of a type without a row), and SQLGetTypeInfo
// against the simulated server (all types in order, one type, no row, the
// earlier result closed, a statement never connected). Display sizes by
// SQL type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubwire/common/Handles.h"
#include "hubwire/odbc/metadata/OdbcColumnAttributes.h"
#include "hubwire/odbc/connect/OdbcInternalQueries.h"
#include "hubwire/odbc/OdbcTestSupport.h"
#include "hubwire/odbc/metadata/OdbcTypeInfo.h"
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
                        "\"DATA_TYPE\", CAST (32000 AS INTEGER) AS \"COLUMN_SIZE\", CAST ('''' AS VARCHAR(128)) AS "
                        "\"LITERAL_PREFIX\", CAST ('''' AS VARCHAR(128)) AS \"LITERAL_SUFFIX\", ",
                        0),
            0u)
      << sChar;
  EXPECT_EQ(count(sChar, "CAST ("), 19u);
  EXPECT_EQ(sChar.find("WHERE"), std::string::npos);
  EXPECT_NE(composeTypeInfoQuery(-2).find("CAST ('''xb' AS VARCHAR(128)) AS \"LITERAL_SUFFIX\""), std::string::npos);
  EXPECT_NE(composeTypeInfoQuery(2).find("CAST (-125 AS SMALLINT) AS \"MINIMUM_SCALE\""), std::string::npos);
  EXPECT_NE(composeTypeInfoQuery(91).find("CAST (NULL AS VARCHAR(128)) AS \"CREATE_PARAMS\""), std::string::npos);
  for (SQLSMALLINT n : {SQLSMALLINT(8), SQLSMALLINT(-7), SQLSMALLINT(-9), SQLSMALLINT(0), SQLSMALLINT(9)}) {
    const std::string s = composeTypeInfoQuery(n);
    EXPECT_EQ(count(s, "CAST (NULL AS "), 19u) << n;
    EXPECT_EQ(s.substr(s.size() - 12), " WHERE 1 = 2") << n;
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
  ASSERT_EQ(all.size(), 29u);
  EXPECT_EQ(all.front()[0], "BYTEINT");
  EXPECT_EQ(all.back()[0], "INTERVAL MINUTE TO SECOND");
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(std::stoi(all[i - 1][1]), std::stoi(all[i][1]));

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

  // A type without a row: the columns, no row, success.
  ASSERT_EQ(uniSQLGetTypeInfo(SQL_C_CHAR, hstmt, 8), SQL_SUCCESS);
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
