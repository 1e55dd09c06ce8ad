// SQLDescribeCol and SQLColAttribute on a result of the simulated server:
// names, SQL types, sizes, scale, nullability, literal affixes, text output
// and truncation (narrow and wide), buffer-length errors, the column count
// and its shortcut, column numbers out of range; the implementation row
// descriptor, which answers the same; SQLDescribeParam, which refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hubwire/common/Handles.h"
#include "hubwire/odbc/OdbcTestSupport.h"
#include "hubwire/odbc/types/OdbcConstants.h"
#include "quelmarksql/SimServer.h"

namespace {

using namespace odbctest;

class OdbcColumnAttributes : public ::testing::Test {
 protected:
  simserver::SimServer srv;
  LogEnv log{nullptr};
  SQLHANDLE henv = nullptr, hdbc = nullptr, hstmt = nullptr;

  void SetUp() override {
    ASSERT_TRUE(srv.ok());
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
    const SQLRETURN n = driverConnect(hdbc, simServerConnection(srv.tcpPort()));
    ASSERT_TRUE(n == SQL_SUCCESS || n == SQL_SUCCESS_WITH_INFO);
    ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hstmt), SQL_SUCCESS);
    run("CREATE TABLE ca (d DECIMAL(10,2), i INTEGER NOT NULL, vb VARBYTE(10), ts TIMESTAMP(6), "
        "hello VARCHAR(20))");
    run("SELECT d, i, vb, ts, hello FROM ca");
  }
  void TearDown() override {
    if (hstmt) uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt);
    if (hdbc) {
      uniSQLDisconnect(hdbc);
      uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    }
    if (henv) uniSQLFreeHandle(SQL_HANDLE_ENV, henv);
  }
  // The request's result becomes the statement's open result.
  void run(const std::string& sql) {
    OdbcObject& obj = *findHandle(num(hstmt));
    if (obj.m_uRowsHandle != 0) hubwire::closeRows(0, obj.m_uRowsHandle);
    std::uint64_t uRows = 0;
    ASSERT_TRUE(hubwire::createRows(0, obj.m_uConnHandle, sql, hubwire::BindRows{}, uRows).IsNil()) << sql;
    obj.m_uRowsHandle = uRows;
  }
  SQLLEN numeric(SQLUSMALLINT col, SQLUSMALLINT field) {
    SQLLEN n = -999;
    EXPECT_EQ(uniSQLColAttribute(SQL_C_CHAR, hstmt, col, field, nullptr, 0, nullptr, &n), SQL_SUCCESS)
        << col << " " << field;
    return n;
  }
  std::string text(SQLUSMALLINT col, SQLUSMALLINT field) {
    char buf[128] = {0};
    SQLSMALLINT nLen = -1;
    EXPECT_EQ(uniSQLColAttribute(SQL_C_CHAR, hstmt, col, field, buf, sizeof buf, &nLen, nullptr), SQL_SUCCESS);
    EXPECT_EQ(nLen, static_cast<SQLSMALLINT>(std::strlen(buf)));
    return buf;
  }
  Diag diag() { return diagRec(SQL_HANDLE_STMT, hstmt, 1); }
};

TEST_F(OdbcColumnAttributes, DescribeCol) {
  SQLCHAR name[32];
  SQLSMALLINT nLen = -1, nType = -99, nDigits = -99, nNullable = -99;
  SQLULEN uSize = 0;
  ASSERT_EQ(uniSQLDescribeCol(SQL_C_CHAR, hstmt, 1, ApiText{name, nullptr}, sizeof name, &nLen, &nType, &uSize,
                              &nDigits, &nNullable),
            SQL_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name)), "d");
  EXPECT_EQ(nType, 3);
  EXPECT_EQ(nDigits, 2);
  EXPECT_EQ(nNullable, 1);
  ASSERT_EQ(uniSQLDescribeCol(SQL_C_CHAR, hstmt, 2, ApiText{name, nullptr}, sizeof name, &nLen, &nType, &uSize,
                              &nDigits, &nNullable),
            SQL_SUCCESS);
  EXPECT_EQ(nType, 4);
  EXPECT_EQ(uSize, 10u);  // an INTEGER's digits
  EXPECT_EQ(nNullable, 1);  // the simulated server reports every column nullable
  // No room for the name: the other outputs still come, with warning 254.
  nType = -99;
  ASSERT_EQ(uniSQLDescribeCol(SQL_C_CHAR, hstmt, 5, ApiText{name, nullptr}, 0, &nLen, &nType, nullptr, nullptr,
                              nullptr),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(nLen, 5);
  EXPECT_EQ(nType, 12);
  EXPECT_EQ(diag().nNative, 254);
  // Wide, three characters of room.
  SQLWCHAR w[4];
  ASSERT_EQ(uniSQLDescribeCol(SQL_C_WCHAR, hstmt, 5, ApiText{nullptr, w}, 4, &nLen, nullptr, nullptr, nullptr,
                              nullptr),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(w)), u"hel");
  // Column numbers out of range.
  EXPECT_EQ(uniSQLDescribeCol(SQL_C_CHAR, hstmt, 0, ApiText{}, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
            SQL_ERROR);
  EXPECT_EQ(diag().nNative, 282);
  EXPECT_EQ(uniSQLDescribeCol(SQL_C_CHAR, hstmt, 6, ApiText{}, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
            SQL_ERROR);
  EXPECT_EQ(diag().nNative, 283);
}

TEST_F(OdbcColumnAttributes, ColAttributeAnswers) {
  EXPECT_EQ(numeric(1, 1001), 5);  // SQL_DESC_COUNT
  const struct {
    SQLUSMALLINT col, field;
    SQLLEN n;
  } NUMBERS[] = {
      {1, 2, 3},    {1, 9, 1},     {1, 32, 10},   {1, 1006, 2},  {1, 6, 12},     {2, 2, 4},     {2, 1008, 1},
      {2, 6, 11},   {3, 2, -3},    {3, 13, 3},    {3, 32, 0},    {4, 1002, 93},  {4, 2, 93},    {4, 6, 26},
      {5, 1012, 0}, {5, 10, 0},    {5, 1008, 1},  {2, 1003, 10}, {2, 1013, 4},   {3, 6, 20},    {3, 1013, 10},
      {5, 6, 20},   {5, 1003, 20}, {5, 1013, 60},
  };
  for (const auto& c : NUMBERS) EXPECT_EQ(numeric(c.col, c.field), c.n) << c.col << " " << c.field;
  // The three ODBC 2 identifiers whose meaning ODBC 3 changed, as an ODBC 2
  // application asks for them (SQLColAttributes through the driver
  // manager): SQL_COLUMN_LENGTH (3, the bytes in the default C type),
  // SQL_COLUMN_PRECISION (4, the column size) and SQL_COLUMN_SCALE (5).
  const struct {
    SQLUSMALLINT col;
    SQLLEN length, precision, scale;
  } ODBC2[] = {{1, 12, 10, 2}, {2, 4, 10, 0}, {3, 10, 10, 0}, {4, 16, 26, 6}, {5, 60, 20, 0}};
  for (const auto& c : ODBC2) {
    EXPECT_EQ(numeric(c.col, 3), c.length) << c.col;
    EXPECT_EQ(numeric(c.col, 4), c.precision) << c.col;
    EXPECT_EQ(numeric(c.col, 5), c.scale) << c.col;
  }
  // An identifier that names no column attribute (the other ODBC 2 codes,
  // which the driver manager maps, the scale limits of the type catalogue,
  // unassigned ones) is refused with HY091, every output left alone.
  for (const SQLUSMALLINT nField : {0, 1, 7, 30, 31, 9999, 40000, 65535}) {
    SQLLEN n = -999;
    char buf[8] = "keep";
    SQLSMALLINT nLen = -7;
    EXPECT_EQ(uniSQLColAttribute(SQL_C_CHAR, hstmt, 1, nField, buf, sizeof buf, &nLen, &n), SQL_ERROR) << nField;
    EXPECT_EQ(diag().sState, "HY091") << nField;
    EXPECT_EQ(n, -999);
    EXPECT_EQ(nLen, -7);
    EXPECT_STREQ(buf, "keep");
  }

  const struct {
    SQLUSMALLINT col, field;
    const char* s;
  } TEXTS[] = {{1, 1011, "d"},  {1, 14, "DECIMAL"}, {1, 27, ""},  {1, 28, ""},     {3, 27, "'"},
               {3, 28, "'xbv"}, {4, 28, "'"},       {5, 18, "hello"}, {5, 22, "hello"}, {5, 29, ""}};
  for (const auto& c : TEXTS) EXPECT_EQ(text(c.col, c.field), c.s) << c.col << " " << c.field;
}

TEST_F(OdbcColumnAttributes, ColAttributeTextOutputAndErrors) {
  char buf[8];
  SQLSMALLINT nLen = -1;
  ASSERT_EQ(uniSQLColAttribute(SQL_C_CHAR, hstmt, 5, 1011, buf, 4, &nLen, nullptr), SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(buf, "hel");
  EXPECT_EQ(nLen, 5);
  Diag d = diag();
  EXPECT_EQ(d.nNative, 292);
  EXPECT_NE(d.sMessage.find("truncated at 3 bytes"), std::string::npos) << d.sMessage;
  char16_t w[4];
  ASSERT_EQ(uniSQLColAttribute(SQL_C_WCHAR, hstmt, 5, 1011, w, 8, &nLen, nullptr), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(std::u16string(w), u"hel");
  EXPECT_EQ(nLen, 10);
  ASSERT_EQ(uniSQLColAttribute(SQL_C_CHAR, hstmt, 5, 1011, nullptr, 0, &nLen, nullptr), SQL_SUCCESS_WITH_INFO);

  // BufferLength counts a text's bytes: a number is answered whatever it
  // says (SQL_IS_INTEGER, -1); a text refuses a negative or, wide, an odd one.
  SQLLEN n = -999;
  for (const SQLSMALLINT nBufferLength : {SQLSMALLINT(-6), SQLSMALLINT(-1), SQLSMALLINT(7)}) {
    n = -999;
    EXPECT_EQ(uniSQLColAttribute(SQL_C_CHAR, hstmt, 1, 2, nullptr, nBufferLength, nullptr, &n), SQL_SUCCESS);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(uniSQLColAttribute(SQL_C_WCHAR, hstmt, 1, 3, nullptr, nBufferLength, nullptr, &n), SQL_SUCCESS);
    EXPECT_EQ(n, 12);
  }
  EXPECT_EQ(uniSQLColAttribute(SQL_C_CHAR, hstmt, 5, 18, buf, -6, &nLen, nullptr), SQL_ERROR);
  EXPECT_EQ(diag().nNative, 259);
  EXPECT_EQ(diag().sState, "HY090");
  EXPECT_EQ(uniSQLColAttribute(SQL_C_WCHAR, hstmt, 5, 18, w, 7, &nLen, nullptr), SQL_ERROR);
  EXPECT_EQ(diag().nNative, 259);

  // The column count checks its handle also when it has nowhere to write;
  // a closed result.
  EXPECT_EQ(uniSQLColAttribute(SQL_C_CHAR, reinterpret_cast<SQLHSTMT>(0x7777), 0, 1001, nullptr, 0, nullptr,
                               nullptr),
            SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLColAttribute(SQL_C_CHAR, hstmt, 0, 1001, nullptr, 0, nullptr, nullptr), SQL_SUCCESS);
  hubwire::findRows(findHandle(num(hstmt))->m_uRowsHandle)->m_rows->Close();
  EXPECT_EQ(uniSQLColAttribute(SQL_C_CHAR, hstmt, 1, 1001, nullptr, 0, nullptr, &n), SQL_ERROR);
  EXPECT_EQ(diag().nNative, 284);
  EXPECT_EQ(uniSQLColAttribute(SQL_C_CHAR, hstmt, 1, 1011, buf, sizeof buf, &nLen, nullptr), SQL_ERROR);
  EXPECT_EQ(diag().nNative, 283);
}

// The server describes no parameter: SQLDescribeParam refuses and writes
// none of its outputs.
TEST_F(OdbcColumnAttributes, DescribeParamRefusesAndWritesNothing) {
  SQLSMALLINT nType = -99, nDigits = -99;
  SQLULEN uSize = 7;
  EXPECT_EQ(uniSQLDescribeParam(hstmt, 1, &nType, &uSize, &nDigits, nullptr), SQL_ERROR);
  const Diag d = diag();
  EXPECT_EQ(d.sState, "HYC00");
  EXPECT_NE(d.sMessage.find("SQLDescribeParam statement handle " + std::to_string(num(hstmt)) +
                            ": Optional feature not implemented"),
            std::string::npos)
      << d.sMessage;
  EXPECT_EQ(nType, -99);
  EXPECT_EQ(uSize, 7u);
  EXPECT_EQ(nDigits, -99);
  EXPECT_EQ(uniSQLDescribeParam(reinterpret_cast<SQLHSTMT>(0x7777), 3, &nType, &uSize, nullptr, nullptr),
            SQL_INVALID_HANDLE);
}

// The implementation row descriptor answers each field as SQLColAttribute
// answers it for the same column (SQL_DESC_TYPE in its verbose form), and
// SQLGetDescRec as SQLDescribeCol does.
TEST_F(OdbcColumnAttributes, ImplementationRowDescriptorAnswersAsTheColumnAttributes) {
  SQLHANDLE ird = nullptr;
  ASSERT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, hstmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr), SQL_SUCCESS);
  SQLSMALLINT nCount = -1;
  ASSERT_EQ(uniSQLGetDescField(SQL_C_CHAR, ird, 0, SQL_DESC_COUNT, &nCount, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(nCount, 5);
  const SQLSMALLINT numericFields[] = {SQL_DESC_CONCISE_TYPE, SQL_DESC_DISPLAY_SIZE, SQL_DESC_UNSIGNED,
                                       SQL_DESC_FIXED_PREC_SCALE, SQL_DESC_UPDATABLE, SQL_DESC_AUTO_UNIQUE_VALUE,
                                       SQL_DESC_CASE_SENSITIVE, SQL_DESC_SEARCHABLE, SQL_DESC_NUM_PREC_RADIX,
                                       SQL_DESC_LENGTH, SQL_DESC_PRECISION, SQL_DESC_SCALE, SQL_DESC_NULLABLE,
                                       SQL_DESC_UNNAMED, SQL_DESC_OCTET_LENGTH};
  const SQLSMALLINT textFields[] = {SQL_DESC_TYPE_NAME, SQL_DESC_TABLE_NAME, SQL_DESC_SCHEMA_NAME,
                                    SQL_DESC_CATALOG_NAME, SQL_DESC_LABEL, SQL_DESC_BASE_COLUMN_NAME,
                                    SQL_DESC_BASE_TABLE_NAME, SQL_DESC_LITERAL_PREFIX, SQL_DESC_LITERAL_SUFFIX,
                                    SQL_DESC_LOCAL_TYPE_NAME, SQL_DESC_NAME};
  for (SQLSMALLINT nCol = 1; nCol <= 5; ++nCol) {
    for (SQLSMALLINT nField : numericFields) {
      SCOPED_TRACE(FormatFieldIdentifier(nField) + " column " + std::to_string(nCol));
      std::int64_t n = 0;  // each field in its own size, all of them signed and small here
      ASSERT_EQ(uniSQLGetDescField(SQL_C_CHAR, ird, nCol, nField, &n, 0, nullptr), SQL_SUCCESS);
      const bool bSmall = nField != SQL_DESC_DISPLAY_SIZE && nField != SQL_DESC_LENGTH &&
                          nField != SQL_DESC_OCTET_LENGTH && nField != SQL_DESC_AUTO_UNIQUE_VALUE &&
                          nField != SQL_DESC_CASE_SENSITIVE && nField != SQL_DESC_NUM_PREC_RADIX;
      EXPECT_EQ(bSmall ? static_cast<std::int64_t>(static_cast<std::int16_t>(n)) : n, numeric(nCol, nField));
    }
    for (SQLSMALLINT nField : textFields) {
      SCOPED_TRACE(FormatFieldIdentifier(nField) + " column " + std::to_string(nCol));
      char buf[128] = {0};
      SQLINTEGER nLen = -1;
      ASSERT_EQ(uniSQLGetDescField(SQL_C_CHAR, ird, nCol, nField, buf, sizeof buf, &nLen), SQL_SUCCESS);
      EXPECT_EQ(std::string(buf), text(nCol, nField));
      EXPECT_EQ(nLen, static_cast<SQLINTEGER>(std::strlen(buf)));
    }
  }
  // TIMESTAMP: the verbose type and its code; DECIMAL(10,2) as a record.
  SQLSMALLINT nType = 0, nCode = -1;
  ASSERT_EQ(uniSQLGetDescField(SQL_C_CHAR, ird, 4, SQL_DESC_TYPE, &nType, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(uniSQLGetDescField(SQL_C_CHAR, ird, 4, SQL_DESC_DATETIME_INTERVAL_CODE, &nCode, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(nType, 9);
  EXPECT_EQ(nCode, 3);
  SQLWCHAR wname[8];
  SQLSMALLINT nLen = -1, nSub = -1, nPrecision = -1, nScale = -1, nNullable = -1;
  SQLLEN nLength = -1;
  ASSERT_EQ(uniSQLGetDescRec(SQL_C_WCHAR, ird, 1, ApiText{nullptr, wname}, 8, &nLen, &nType, &nSub, &nLength,
                             &nPrecision, &nScale, &nNullable),
            SQL_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wname)), u"d");
  EXPECT_EQ(nLen, 1);
  EXPECT_EQ(nType, 3);
  EXPECT_EQ(nSub, 0);
  EXPECT_EQ(nLength, numeric(1, SQL_DESC_OCTET_LENGTH));
  EXPECT_EQ(nPrecision, 10);
  EXPECT_EQ(nScale, 2);
  EXPECT_EQ(nNullable, 1);
  // A name cut to its buffer; a record beyond the result.
  SQLCHAR name[4];
  EXPECT_EQ(uniSQLGetDescRec(SQL_C_CHAR, ird, 5, ApiText{name, nullptr}, 4, &nLen, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name)), "hel");
  EXPECT_EQ(nLen, 5);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, ird, 1).sState, "01004");
  EXPECT_EQ(uniSQLGetDescRec(SQL_C_CHAR, ird, 6, ApiText{name, nullptr}, 4, &nLen, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            SQL_NO_DATA);
  // A field the implementation row descriptor does not have.
  SQLPOINTER p = nullptr;
  EXPECT_EQ(uniSQLGetDescField(SQL_C_CHAR, ird, 1, SQL_DESC_DATA_PTR, &p, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, ird, 1).sState, "HY091");

  // A statement with nothing prepared or executed has nothing described;
  // its own diagnostics stay as they were.
  SQLHANDLE h2 = nullptr, ird2 = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h2), SQL_SUCCESS);
  ASSERT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, h2, SQL_ATTR_IMP_ROW_DESC, &ird2, 0, nullptr), SQL_SUCCESS);
  nCount = -1;
  EXPECT_EQ(uniSQLGetDescField(SQL_C_CHAR, ird2, 0, SQL_DESC_COUNT, &nCount, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(nCount, -1);
  const Diag d = diagRec(SQL_HANDLE_DESC, ird2, 1);
  EXPECT_EQ(d.sState, "HY007");
  EXPECT_EQ(diagRec(SQL_HANDLE_STMT, h2, 1).nRet, SQL_NO_DATA);
  SQLSMALLINT nAlloc = 0;
  EXPECT_EQ(uniSQLGetDescField(SQL_C_CHAR, ird2, 0, SQL_DESC_ALLOC_TYPE, &nAlloc, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(nAlloc, SQL_DESC_ALLOC_AUTO);
  uniSQLFreeHandle(SQL_HANDLE_STMT, h2);
  // A result closed after its last row describes no column.
  hubwire::findRows(findHandle(num(hstmt))->m_uRowsHandle)->m_rows->Close();
  EXPECT_EQ(uniSQLGetDescField(SQL_C_CHAR, ird, 0, SQL_DESC_COUNT, &nCount, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(nCount, 0);
  EXPECT_EQ(uniSQLGetDescField(SQL_C_CHAR, ird, 1, SQL_DESC_NAME, name, 4, nullptr), SQL_NO_DATA);
}

}  // namespace
