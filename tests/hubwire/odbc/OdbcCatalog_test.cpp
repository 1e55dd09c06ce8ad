// The catalog functions: success on any handle, the statement left as it was
// (open result, diagnostics), and the names as the DEBUG line reads them
// (narrow, wide up to the terminator, length 0, null pointers).
#include <gtest/gtest.h>

#include <string>

#include "hubwire/odbc/OdbcTestSupport.h"
#include "quelmarksql/CaptureStdout.h"

namespace {

using namespace odbctest;

// Checks that the catalog calls answer success without touching the statement they are given, and
// that their log lines show each name as its pointer and length describe it. The connected fixture
// supplies the handles and a statement with an open result; the first test compares that statement
// before and after, the second captures the log and needs no statement at all.
class OdbcCatalog : public Connected {};

SQLCHAR* narrow(const char* s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)); }

TEST_F(OdbcCatalog, EveryCallSucceedsAndLeavesTheStatementAsItWas) {
  SQLHANDLE hstmt = stmtWithResult("rows 2");
  OdbcObject& obj = *findHandle(num(hstmt));
  const std::uint64_t uRows = obj.m_uRowsHandle;
  // One record is planted beforehand: a call that cleared the diagnostics would leave 0, one that
  // added its own would leave more than 1.
  obj.addError(qm::Error::New("kept"));
  const ApiText t{narrow("T1"), nullptr};
  const ApiText none{};
  // All twelve calls run while this array is built, so the checks after the loop see their
  // combined effect on the statement.
  const SQLRETURN RETURNS[] = {
      uniSQLTables(SQL_C_CHAR, hstmt, none, 0, none, 0, t, SQL_NTS, none, 0),
      uniSQLColumns(SQL_C_CHAR, hstmt, none, 0, none, 0, t, SQL_NTS, none, 0),
      uniSQLColumnPrivileges(SQL_C_CHAR, hstmt, none, 0, none, 0, t, SQL_NTS, none, 0),
      uniSQLForeignKeys(SQL_C_CHAR, hstmt, none, 0, none, 0, t, SQL_NTS, none, 0, none, 0, none, 0),
      uniSQLPrimaryKeys(SQL_C_CHAR, hstmt, none, 0, none, 0, t, SQL_NTS),
      uniSQLProcedureColumns(SQL_C_CHAR, hstmt, none, 0, none, 0, t, SQL_NTS, none, 0),
      uniSQLProcedures(SQL_C_CHAR, hstmt, none, 0, none, 0, t, SQL_NTS),
      uniSQLSpecialColumns(SQL_C_CHAR, hstmt, 1, none, 0, none, 0, t, SQL_NTS, 0, 1),
      uniSQLStatistics(SQL_C_CHAR, hstmt, none, 0, none, 0, t, SQL_NTS, 0, 0),
      uniSQLTablePrivileges(SQL_C_CHAR, hstmt, none, 0, none, 0, t, SQL_NTS),
      // A handle never allocated, and none.
      uniSQLTables(SQL_C_CHAR, reinterpret_cast<SQLHSTMT>(0x7777), none, 0, none, 0, t, SQL_NTS, none, 0),
      uniSQLTables(SQL_C_WCHAR, nullptr, none, 0, none, 0, none, SQL_NTS, none, 0),
  };
  for (SQLRETURN n : RETURNS) EXPECT_EQ(n, SQL_SUCCESS);
  EXPECT_EQ(obj.m_uRowsHandle, uRows);
  EXPECT_EQ(obj.errorCount(), 1u);
}

TEST_F(OdbcCatalog, NamesInTheDebugLine) {
  // This overrides the unset variable of the fixture for the length of the test and puts it back
  // at the end.
  LogEnv debug("3");
  quelmarksql_test::CaptureStdout out;
  std::u16string wide = u"Tab\u00e9le";
  // Text follows the terminator on purpose: reading on past it would bring "rest" into the log.
  wide.push_back(u'\0');
  wide += u"rest";
  const ApiText w{nullptr, reinterpret_cast<SQLWCHAR*>(wide.data())};
  // One buffer is read three ways: length 0 gives an empty name, SQL_NTS gives the six characters
  // up to the terminator, and length 3 gives "Tab".
  ASSERT_EQ(uniSQLColumns(SQL_C_WCHAR, nullptr, w, 0, ApiText{}, SQL_NTS, w, SQL_NTS, w, 3), SQL_SUCCESS);
  const ApiText none{};
  // Null pointers come with SQL_NTS, 5, 0 and -7; whatever the length says, each must be logged as
  // empty and not be read.
  ASSERT_EQ(uniSQLForeignKeys(SQL_C_CHAR, nullptr, none, SQL_NTS, none, SQL_NTS, none, 5, none, 0, none, SQL_NTS,
                              none, -7),
            SQL_SUCCESS);
  const std::string sLog = out.Finish();
  // The enter line repeats the lengths as passed, so SQL_NTS appears as -3.
  EXPECT_NE(sLog.find("> enter SQLColumns ApiTargetType=-8 (SQL_C_WCHAR) hstmt=0 CatalogNameLength=0 "
                      "SchemaNameLength=-3 TableNameLength=-3 ColumnNameLength=3"),
            std::string::npos)
      << sLog;
  // The wide U+00E9 is logged as its two UTF-8 bytes, C3 A9.
  EXPECT_NE(sLog.find("SQLColumns ApiTargetType=-8 (SQL_C_WCHAR) hstmt=0 CatalogName= SchemaName= "
                      "TableName=Tab\xc3\xa9le ColumnName=Tab"),
            std::string::npos)
      << sLog;
  EXPECT_NE(sLog.find("SQLForeignKeys ApiTargetType=1 (SQL_C_CHAR) hstmt=0 PKCatalogName= PKSchemaName= "
                      "PKTableName= FKCatalogName= FKSchemaName= FKTableName="),
            std::string::npos)
      << sLog;
  EXPECT_NE(sLog.find("< leave SQLForeignKeys"), std::string::npos);
}

}  // namespace
