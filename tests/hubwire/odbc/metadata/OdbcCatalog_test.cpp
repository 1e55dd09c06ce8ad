// The catalog functions: SQL_ERROR with an HYC00 record naming the function,
// the statement's open result left as it was, SQL_INVALID_HANDLE for what is
// not a statement, and the names as the DEBUG line reads them (narrow, wide
// up to the terminator, length 0, null pointers).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hubwire/odbc/OdbcTestSupport.h"
#include "quelmarksql/CaptureStdout.h"

namespace {

using namespace odbctest;

// Runs the catalog entry points through a table of callables that share one signature, so a single
// loop puts the same demands on ten functions with different argument lists. The statement first
// gets an open result, whose row handle is noted before the loop and compared after it; the
// diagnostics list of that statement is seeded and inspected in each round. A second test calls
// with a null statement handle and reads the captured log, since the arguments are logged even
// when the handle is refused.
class OdbcCatalog : public Connected {};

// The entry points take non-const text, so the cast drops const from a string literal; this holds
// as long as the callee only reads the name.
SQLCHAR* narrow(const char* s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)); }

TEST_F(OdbcCatalog, EveryCallAnswersHYC00AndLeavesTheResultAsItWas) {
  SQLHANDLE hstmt = stmtWithResult("rows 2");
  OdbcObject& obj = *findHandle(num(hstmt));
  // Noted before any call, because a catalog function that opened or closed a result would change
  // this number.
  const std::uint64_t uRows = obj.m_uRowsHandle;
  const std::string sStmt = std::to_string(num(hstmt));
  const ApiText t{narrow("T1"), nullptr};
  const ApiText n{};
  struct Call {
    const char* sName;
    std::function<SQLRETURN(SQLHSTMT)> run;
  };
  // The lambdas capture n and t by reference, so both must outlive the loop. Entries with
  // SQL_C_WCHAR pass n throughout, as t has a narrow pointer only.
  const Call CALLS[] = {
      {"SQLTables", [&](SQLHSTMT h) { return uniSQLTables(SQL_C_CHAR, h, n, 0, n, 0, t, SQL_NTS, n, 0); }},
      {"SQLColumns", [&](SQLHSTMT h) { return uniSQLColumns(SQL_C_WCHAR, h, n, 0, n, 0, n, SQL_NTS, n, 0); }},
      {"SQLColumnPrivileges",
       [&](SQLHSTMT h) { return uniSQLColumnPrivileges(SQL_C_CHAR, h, n, 0, n, 0, t, SQL_NTS, n, 0); }},
      {"SQLForeignKeys",
       [&](SQLHSTMT h) { return uniSQLForeignKeys(SQL_C_CHAR, h, n, 0, n, 0, t, SQL_NTS, n, 0, n, 0, n, 0); }},
      {"SQLPrimaryKeys", [&](SQLHSTMT h) { return uniSQLPrimaryKeys(SQL_C_CHAR, h, n, 0, n, 0, t, SQL_NTS); }},
      {"SQLProcedureColumns",
       [&](SQLHSTMT h) { return uniSQLProcedureColumns(SQL_C_WCHAR, h, n, 0, n, 0, n, 0, n, 0); }},
      {"SQLProcedures", [&](SQLHSTMT h) { return uniSQLProcedures(SQL_C_CHAR, h, n, 0, n, 0, t, SQL_NTS); }},
      {"SQLSpecialColumns",
       [&](SQLHSTMT h) { return uniSQLSpecialColumns(SQL_C_CHAR, h, 1, n, 0, n, 0, t, SQL_NTS, 0, 1); }},
      {"SQLStatistics", [&](SQLHSTMT h) { return uniSQLStatistics(SQL_C_WCHAR, h, n, 0, n, 0, n, 0, 0, 0); }},
      {"SQLTablePrivileges",
       [&](SQLHSTMT h) { return uniSQLTablePrivileges(SQL_C_CHAR, h, n, 0, n, 0, t, SQL_NTS); }},
  };
  for (const Call& c : CALLS) {
    SCOPED_TRACE(c.sName);
    // With this record in place, a call that merely appended its own would leave a count of at
    // least 2, and the check for exactly 1 would fail.
    obj.addError(qm::Error::New("an earlier diagnostic"));
    EXPECT_EQ(c.run(hstmt), SQL_ERROR);
    ASSERT_EQ(obj.errorCount(), 1u) << "the call's own record replaces the earlier ones";
    const Diag d = diagRec(SQL_HANDLE_STMT, hstmt, 1);
    EXPECT_EQ(d.sState, "HYC00");
    EXPECT_NE(d.sMessage.find(std::string(c.sName) + " statement handle " + sStmt +
                              ": Optional feature not implemented"),
              std::string::npos)
        << d.sMessage;
    // A handle never allocated, none, and a connection handle.
    EXPECT_EQ(c.run(reinterpret_cast<SQLHSTMT>(0x7777)), SQL_INVALID_HANDLE);
    EXPECT_EQ(c.run(nullptr), SQL_INVALID_HANDLE);
    // The connection handle is live, so finding the number is not enough: the kind of the handle
    // has to be checked too.
    EXPECT_EQ(c.run(hdbc), SQL_INVALID_HANDLE);
  }
  // The open result stays, and can still be read.
  EXPECT_EQ(obj.m_uRowsHandle, uRows);
  SQLSMALLINT nCols = 0;
  EXPECT_EQ(uniSQLNumResultCols(hstmt, &nCols), SQL_SUCCESS);
  // Two is the number of columns, not the 2 of "rows 2".
  EXPECT_EQ(nCols, 2);
  EXPECT_EQ(uniSQLFetch(hstmt), SQL_SUCCESS);
}

TEST_F(OdbcCatalog, NamesInTheDebugLine) {
  // Both objects must exist before the first call: one sets the log level, the other collects what
  // is printed.
  LogEnv debug("3");
  quelmarksql_test::CaptureStdout out;
  std::u16string wide = u"Tab\u00e9le";
  wide.push_back(u'\0');
  wide += u"rest";
  // Taken after the last append, since growing the string may move its storage.
  const ApiText w{nullptr, reinterpret_cast<SQLWCHAR*>(wide.data())};
  // The same buffer is read three ways: length 0 gives nothing, SQL_NTS stops at the embedded
  // terminator and leaves out "rest", and length 3 gives "Tab".
  ASSERT_EQ(uniSQLColumns(SQL_C_WCHAR, nullptr, w, 0, ApiText{}, SQL_NTS, w, SQL_NTS, w, 3), SQL_INVALID_HANDLE);
  const ApiText none{};
  // Null pointers are paired with SQL_NTS, 5, 0 and -7, so no length, valid or not, may lead to a
  // read through them.
  ASSERT_EQ(uniSQLForeignKeys(SQL_C_CHAR, nullptr, none, SQL_NTS, none, SQL_NTS, none, 5, none, 0, none, SQL_NTS,
                              none, -7),
            SQL_INVALID_HANDLE);
  const std::string sLog = out.Finish();
  // This line carries the lengths as passed, with SQL_NTS shown as -3; the names follow in a line
  // of their own.
  EXPECT_NE(sLog.find("> enter SQLColumns ApiTargetType=-8 (SQL_C_WCHAR) hstmt=0 CatalogNameLength=0 "
                      "SchemaNameLength=-3 TableNameLength=-3 ColumnNameLength=3"),
            std::string::npos)
      << sLog;
  EXPECT_NE(sLog.find("SQLColumns ApiTargetType=-8 (SQL_C_WCHAR) hstmt=0 CatalogName= SchemaName= "
                      "TableName=Tab\xc3\xa9le ColumnName=Tab"),
            std::string::npos)
      << sLog;
  EXPECT_NE(sLog.find("SQLForeignKeys ApiTargetType=1 (SQL_C_CHAR) hstmt=0 PKCatalogName= PKSchemaName= "
                      "PKTableName= FKCatalogName= FKSchemaName= FKTableName="),
            std::string::npos)
      << sLog;
  // A call refused for its handle still logs its exit.
  EXPECT_NE(sLog.find("< leave SQLForeignKeys"), std::string::npos);
}

}  // namespace
