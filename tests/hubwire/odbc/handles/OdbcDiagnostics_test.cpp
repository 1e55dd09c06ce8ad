// Diagnostics: SQLGetDiagRec(W) and SQLGetDiagField(W) over records whose
// SQLSTATE and native error are read back from their texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/OdbcTestSupport.h"

namespace {

using namespace odbctest;

class OdbcDiagnostics : public Connected {
 protected:
  // A record with the given text on the handle (as a failed call leaves it).
  void addRecord(SQLHANDLE h, const std::string& s) { findHandle(num(h))->addError(qm::Error::New(s)); }
  std::string field(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT id, SQLRETURN* pn = nullptr) {
    char buf[256] = {0};
    SQLSMALLINT nLen = -1;
    const SQLRETURN n = uniSQLGetDiagField(SQL_C_CHAR, type, h, rec, id, buf, sizeof buf, &nLen);
    if (pn) *pn = n;
    return buf;
  }
};

TEST_F(OdbcDiagnostics, IdentifiersRecordNumbersAndCounts) {
  // Allocating children validates (and clears) the connection: done first.
  SQLHANDLE hstmt = allocStmt();
  SQLHANDLE hdesc = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc), SQL_SUCCESS);
  SQLINTEGER n = -1;
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 0, SQL_DIAG_NUMBER, &n, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(n, 0);
  addRecord(hdbc, "[Version 1] [Session 0] [Quelmark SQL Driver] [Error 281] [SQLState 08003] first");
  addRecord(hdbc, "[Version 1] [Session 0] [Quelmark SQL Driver] [Error 5] [SQLState IM002] second");
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 0, SQL_DIAG_NUMBER, &n, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(n, 2);
  // Header identifiers want record 0, record identifiers 1 or more; unknown identifiers are refused.
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 1, SQL_DIAG_NUMBER, &n, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 0, SQL_DIAG_SQLSTATE, &n, 4, nullptr), SQL_ERROR);
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 1, 13, &n, 4, nullptr), SQL_ERROR);
  // Refusals come before the handle is looked at.
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_DBC, nullptr, 1, 13, &n, 4, nullptr), SQL_ERROR);
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_STMT, hdbc, 0, SQL_DIAG_NUMBER, &n, 0, nullptr),
            SQL_INVALID_HANDLE);
  for (SQLSMALLINT id : {SQL_DIAG_RETURNCODE, SQL_DIAG_CURSOR_ROW_COUNT}) {
    n = 77;
    EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 0, id, &n, 0, nullptr), SQL_NO_DATA);
    EXPECT_EQ(n, 77);
  }
  for (SQLSMALLINT id : {SQL_DIAG_ROW_NUMBER, SQL_DIAG_COLUMN_NUMBER})
    EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 1, id, &n, 0, nullptr), SQL_NO_DATA);
  // Row count and dynamic function have no answer without an open statement result.
  SQLLEN nCount = 0;
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 0, SQL_DIAG_ROW_COUNT, &nCount, 0, nullptr),
            SQL_NO_DATA);
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_ENV, henv, 0, SQL_DIAG_ROW_COUNT, &nCount, 0, nullptr),
            SQL_NO_DATA);
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_STMT, hstmt, 0, SQL_DIAG_ROW_COUNT, &nCount, 0, nullptr),
            SQL_NO_DATA);
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_STMT, hstmt, 0, SQL_DIAG_DYNAMIC_FUNCTION_CODE, &n, 0, nullptr),
            SQL_NO_DATA);

  // Record fields come from the text; origins from the SQLSTATE.
  SQLINTEGER nNative = 0;
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 2, SQL_DIAG_NATIVE, &nNative, SQL_IS_INTEGER, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(nNative, 5);
  EXPECT_EQ(field(SQL_HANDLE_DBC, hdbc, 1, SQL_DIAG_SQLSTATE), "08003");
  EXPECT_EQ(field(SQL_HANDLE_DBC, hdbc, 1, SQL_DIAG_CLASS_ORIGIN), "ISO 9075");
  EXPECT_EQ(field(SQL_HANDLE_DBC, hdbc, 2, SQL_DIAG_CLASS_ORIGIN), "ODBC 3.0");
  EXPECT_EQ(field(SQL_HANDLE_DBC, hdbc, 2, SQL_DIAG_SUBCLASS_ORIGIN), "ODBC 3.0");
  EXPECT_EQ(subclassOrigin("01S02"), "ODBC 3.0");
  EXPECT_EQ(subclassOrigin("01004"), "ISO 9075");
  SQLRETURN nRet = 0;
  field(SQL_HANDLE_DBC, hdbc, 3, SQL_DIAG_SQLSTATE, &nRet);
  EXPECT_EQ(nRet, SQL_NO_DATA);
  // A connected connection names its host; a descriptor an empty text.
  EXPECT_EQ(field(SQL_HANDLE_DBC, hdbc, 1, SQL_DIAG_SERVER_NAME, &nRet), "");
  EXPECT_EQ(nRet, SQL_SUCCESS);
  addRecord(hdesc, "plain text");
  EXPECT_EQ(field(SQL_HANDLE_DESC, hdesc, 1, SQL_DIAG_CONNECTION_NAME, &nRet), "");
  EXPECT_EQ(nRet, SQL_SUCCESS);
  // Texts without the groups: HY000 and 0.
  EXPECT_EQ(field(SQL_HANDLE_DESC, hdesc, 1, SQL_DIAG_SQLSTATE), "HY000");
  const Diag d = diagRec(SQL_HANDLE_DESC, hdesc, 1);
  EXPECT_EQ(d.nNative, 0);
  EXPECT_EQ(d.sMessage, "plain text");
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DESC, hdesc), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt), SQL_SUCCESS);
}

TEST_F(OdbcDiagnostics, NarrowAndWideLengthsAndTruncation) {
  const std::string sMsg = "[Version 1] [Session 0] [Quelmark SQL Driver] [Error 235] [SQLState HY000] message";
  addRecord(hdbc, sMsg);
  // Wide text fields: byte lengths, odd byte capacities refused; narrow copies with the same length.
  SQLWCHAR wbuf[256];
  SQLSMALLINT nLen = 0;
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_WCHAR, SQL_HANDLE_DBC, hdbc, 1, SQL_DIAG_MESSAGE_TEXT, wbuf, 7, &nLen), SQL_ERROR);
  char nbuf[256];
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 1, SQL_DIAG_MESSAGE_TEXT, nbuf, 7, &nLen),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(nbuf, "[Versi");
  EXPECT_EQ(nLen, static_cast<SQLSMALLINT>(sMsg.size()));
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_WCHAR, SQL_HANDLE_DBC, hdbc, 1, SQL_DIAG_MESSAGE_TEXT, wbuf, sizeof wbuf, &nLen),
            SQL_SUCCESS);
  EXPECT_EQ(nLen, static_cast<SQLSMALLINT>(2 * sMsg.size()));
  // SQLGetDiagRecW counts characters.
  SQLWCHAR wstate[6];
  SQLINTEGER nNative = 0;
  EXPECT_EQ(uniSQLGetDiagRec(SQL_C_WCHAR, SQL_HANDLE_DBC, hdbc, 1, ApiText{nullptr, wstate}, &nNative,
                             ApiText{nullptr, wbuf}, 256, &nLen),
            SQL_SUCCESS);
  EXPECT_EQ(nLen, static_cast<SQLSMALLINT>(sMsg.size()));
  EXPECT_EQ(nNative, 235);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wstate)), u"HY000");
  // A null message buffer with length 0 gives the length and SUCCESS_WITH_INFO.
  EXPECT_EQ(uniSQLGetDiagRec(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 1, ApiText{}, nullptr, ApiText{}, 0, &nLen),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(nLen, static_cast<SQLSMALLINT>(sMsg.size()));
  // Refusals of SQLGetDiagRec.
  EXPECT_EQ(uniSQLGetDiagRec(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 0, ApiText{}, nullptr, ApiText{}, 0, &nLen), SQL_ERROR);
  EXPECT_EQ(uniSQLGetDiagRec(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 1, ApiText{}, nullptr, ApiText{}, -1, &nLen), SQL_ERROR);
  // Reading twice gives the same record: diagnostics calls never clear.
  EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage, sMsg);
  EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hdbc, 1).sMessage, sMsg);
}

TEST_F(OdbcDiagnostics, LongMessagesFitWideBuffersWhole) {
  const std::string sMsg(19000, 'm');
  addRecord(hdbc, sMsg);
  std::vector<SQLWCHAR> buf(20000);
  SQLSMALLINT nLen = 0;
  EXPECT_EQ(uniSQLGetDiagRec(SQL_C_WCHAR, SQL_HANDLE_DBC, hdbc, 1, ApiText{}, nullptr, ApiText{nullptr, buf.data()},
                             20000, &nLen),
            SQL_SUCCESS);
  EXPECT_EQ(nLen, 19000);
  EXPECT_EQ(buf[18999], 'm');
  EXPECT_EQ(buf[19000], 0);
}

TEST(OdbcDiagnosticsCodes, DynamicFunctionCodesAndRecordNumbers) {
  EXPECT_EQ(dynamicFunctionCode(2), 50);
  EXPECT_EQ(dynamicFunctionCode(13), -2);
  EXPECT_EQ(dynamicFunctionCode(105), 7);
  EXPECT_EQ(dynamicFunctionCode(1), 16385);
  EXPECT_EQ(dynamicFunctionCode(250), 16634);
  EXPECT_EQ(formatDiagRecNumber(0), "0 (header)");
  EXPECT_EQ(formatDiagRecNumber(2), "2 (status)");
  EXPECT_EQ(formatDiagRecNumber(-1), "-1 (invalid)");
}

}  // namespace
