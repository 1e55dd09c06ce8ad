// Cursor names, SQLSetPos, SQLBulkOperations, data at execution,
// SQLCancelHandle and SQLCompleteAsync on the in-process driver: each call
// does what it reports or refuses with its SQLSTATE and changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "hubwire/odbc/OdbcTestSupport.h"
#include "quelmarksql/CaptureStdout.h"

using namespace odbctest;

namespace {

// Gives each test a fresh statement `h` on the connection that `Connected` sets up. The helpers
// take narrow text only and leave the wide pointer of ApiText null, which goes with the SQL_C_CHAR
// they pass.
class OdbcCursorCalls : public Connected {
 protected:
  SQLHANDLE h = nullptr;
  void SetUp() override {
    Connected::SetUp();
    h = allocStmt();
  }
  SQLRETURN execDirect(SQLHANDLE hs, const char* s) {
    return uniSQLExecDirect(SQL_C_CHAR, hs, ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)), nullptr},
                            SQL_NTS);
  }
  // The default SQL_NTS takes the name up to its NUL. An explicit length passes part of a text, or
  // a length the driver has to refuse.
  SQLRETURN setName(SQLHANDLE hs, const char* s, SQLSMALLINT nLength = SQL_NTS) {
    return uniSQLSetCursorName(SQL_C_CHAR, hs, ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)), nullptr},
                               nLength);
  }
  std::string getName(SQLHANDLE hs) {
    // The buffer is filled beforehand, so a call that reports success without writing returns
    // "unchanged" and fails the caller's comparison. The reported length must equal the text's
    // length without its NUL.
    SQLCHAR buf[64] = "unchanged";
    SQLSMALLINT nLen = -1;
    EXPECT_EQ(uniSQLGetCursorName(SQL_C_CHAR, hs, ApiText{buf, nullptr}, sizeof buf, &nLen), SQL_SUCCESS);
    EXPECT_EQ(nLen, static_cast<SQLSMALLINT>(std::string(reinterpret_cast<char*>(buf)).size()));
    return reinterpret_cast<char*>(buf);
  }
  Diag diag(SQLSMALLINT type, SQLHANDLE hs) { return diagRec(type, hs, 1); }
};

TEST_F(OdbcCursorCalls, CursorNamesAreKeptCheckedAndGivenBack) {
  const std::string sStmt = std::to_string(num(h));
  // The generated name ends in the statement's own handle number, so two unnamed statements
  // differ: handle 12 would be called SQL_CUR12.
  EXPECT_EQ(getName(h), "SQL_CUR" + sStmt) << "a generated name before any is set";
  ASSERT_EQ(setName(h, "orders"), SQL_SUCCESS);
  EXPECT_EQ(getName(h), "orders");
  SQLWCHAR wbuf[8];
  SQLSMALLINT nLen = -1;
  // The 8 counts characters, not bytes: "orders" and its NUL need seven SQLWCHARs, while eight
  // bytes would hold only three letters and the NUL.
  ASSERT_EQ(uniSQLGetCursorName(SQL_C_WCHAR, h, ApiText{nullptr, wbuf}, 8, &nLen), SQL_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wbuf)), u"orders");
  // Cut to the buffer: 01004 and the full length.
  SQLCHAR cut[4];
  EXPECT_EQ(uniSQLGetCursorName(SQL_C_CHAR, h, ApiText{cut, nullptr}, 4, &nLen), SQL_SUCCESS_WITH_INFO);
  // Of the four bytes one goes to the NUL, which leaves three letters, while the length still
  // reports all six of "orders" so a caller can size a second try.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cut)), "ord");
  EXPECT_EQ(nLen, 6);
  EXPECT_EQ(diag(SQL_HANDLE_STMT, h).sState, "01004");
  EXPECT_EQ(uniSQLGetCursorName(SQL_C_CHAR, h, ApiText{cut, nullptr}, -1, &nLen), SQL_ERROR);
  EXPECT_EQ(diag(SQL_HANDLE_STMT, h).sState, "HY090");

  // Refused, the name kept.
  SQLHANDLE h2 = allocStmt();
  struct Refused {
    SQLHANDLE hs;
    const char* pcName;
    SQLSMALLINT nLength;
    const char* pcState;
  };
  // The generated names' prefix is reserved in either spelling and in any case, as "sqlcur" shows.
  // Length 0 counts as an empty name, and -7 is neither a length nor SQL_NTS. The last row relies
  // on h still being called "orders", and it shows that names are compared without regard to case.
  const Refused refused[] = {
      {h, "SQL_CUR1", SQL_NTS, "34000"}, {h, "sqlcur", SQL_NTS, "34000"}, {h, "", SQL_NTS, "34000"},
      {h, "abc", 0, "34000"},            {h, "abc", -7, "HY090"},         {h, nullptr, SQL_NTS, "HY009"},
      {h2, "ORDERS", SQL_NTS, "3C000"},  // another statement of the connection has it
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(std::string(r.pcState) + " " + (r.pcName ? r.pcName : "null"));
    EXPECT_EQ(setName(r.hs, r.pcName, r.nLength), SQL_ERROR);
    EXPECT_EQ(diag(SQL_HANDLE_STMT, r.hs).sState, r.pcState);
  }
  // Both statements are checked after the loop: h keeps the name it was given and h2 its generated
  // one, so a refused call stores nothing.
  EXPECT_EQ(getName(h), "orders");
  EXPECT_EQ(getName(h2), "SQL_CUR" + std::to_string(num(h2)));
  // A name of three characters out of a longer text; renaming is allowed.
  ASSERT_EQ(setName(h, "abcdef", 3), SQL_SUCCESS);
  EXPECT_EQ(getName(h), "abc");
  // While the cursor is open the name cannot change (24000); closed, it can.
  ASSERT_EQ(execDirect(h, "rows 2"), SQL_SUCCESS);
  EXPECT_EQ(setName(h, "other"), SQL_ERROR);
  EXPECT_EQ(diag(SQL_HANDLE_STMT, h).sState, "24000");
  // SQL_CLOSE ends the cursor but keeps the statement, so the same handle can be renamed next.
  ASSERT_EQ(uniSQLFreeStmt(h, SQL_CLOSE), SQL_SUCCESS);
  EXPECT_EQ(setName(h, "other"), SQL_SUCCESS);
  // A freed statement's name is free again.
  ASSERT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, h), SQL_SUCCESS);
  // The handle is dead from here on; null keeps later code from using it.
  h = nullptr;
  EXPECT_EQ(setName(h2, "other"), SQL_SUCCESS);
  EXPECT_EQ(setName(handleFromNumber(0xFFFFFFFFFFull), "x"), SQL_INVALID_HANDLE);
  uniSQLFreeHandle(SQL_HANDLE_STMT, h2);
}

// Positioning needs a current row, so the same call is tried before a result, before the first
// fetch, on a row and past the end. Only the one on a row succeeds.
TEST_F(OdbcCursorCalls, SetPosPositionsOnTheCurrentRowAndRefusesTheRest) {
  const std::string sStmt = std::to_string(num(h));
  EXPECT_EQ(uniSQLSetPos(h, 1, 0 /* SQL_POSITION */, 0), SQL_ERROR);
  EXPECT_EQ(diag(SQL_HANDLE_STMT, h).sState, "24000") << "no result";
  ASSERT_EQ(execDirect(h, "rows 3"), SQL_SUCCESS);
  EXPECT_EQ(uniSQLSetPos(h, 1, 0, 0), SQL_ERROR);
  EXPECT_EQ(diag(SQL_HANDLE_STMT, h).sState, "24000") << "nothing fetched yet";
  ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLSetPos(h, 1, 0, 0), SQL_SUCCESS);
  SQLINTEGER id = 0;
  EXPECT_EQ(uniSQLGetData(h, 1, SQL_C_SLONG, &id, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(id, 1);

  // One refused call: its arguments, its SQLSTATE and a part of the message that must name the
  // cause.
  struct Refused {
    SQLSETPOSIROW irow;
    SQLUSMALLINT fOption, fLock;
    const char* pcState;
    std::string sText;
  };
  // The rowset is one row, so row numbers 0 and 2 lie just outside it on either side. The rows
  // with number 1 are refused for their operation or lock alone.
  const Refused refused[] = {
      {1, 3 /* SQL_DELETE */, 0, "HYC00",
       "SQLSetPos statement handle " + sStmt + " Operation=3 (SQL_DELETE): Optional feature not implemented"},
      {1, 2 /* SQL_UPDATE */, 0, "HYC00", "Operation=2 (SQL_UPDATE)"},
      {1, 4 /* SQL_ADD */, 0, "HYC00", "Operation=4 (SQL_ADD)"},
      {1, 1 /* SQL_REFRESH */, 0, "HYC00", "Operation=1 (SQL_REFRESH)"},
      {1, 0, 1 /* SQL_LOCK_EXCLUSIVE */, "HYC00", "LockType=1"},
      {2, 0, 0, "HY107", "row number 2 is outside the rowset of one row"},
      {0, 0, 0, "HY107", "row number 0"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.sText);
    EXPECT_EQ(uniSQLSetPos(h, r.irow, r.fOption, r.fLock), SQL_ERROR);
    // Read at once, because the next call on the statement replaces its diagnostics.
    const Diag d = diag(SQL_HANDLE_STMT, h);
    EXPECT_EQ(d.sState, r.pcState);
    EXPECT_NE(d.sMessage.find(r.sText), std::string::npos) << d.sMessage;
  }
  EXPECT_EQ(uniSQLBulkOperations(h, 4 /* SQL_ADD */), SQL_ERROR);
  Diag d = diag(SQL_HANDLE_STMT, h);
  EXPECT_EQ(d.sState, "HYC00");
  EXPECT_NE(d.sMessage.find("SQLBulkOperations statement handle " + sStmt +
                            " Operation=4 (SQL_ADD): Optional feature not implemented"),
            std::string::npos)
      << d.sMessage;
  // Nothing changed: the same row, then the next ones.
  EXPECT_EQ(uniSQLGetData(h, 1, SQL_C_SLONG, &id, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(id, 1);
  // Of the three rows only the first was read before the refusals. Two more fetches succeed and
  // the third finds the end, so no refused call moved the cursor.
  ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  ASSERT_EQ(uniSQLFetch(h), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFetch(h), SQL_NO_DATA);
  EXPECT_EQ(uniSQLSetPos(h, 1, 0, 0), SQL_ERROR);
  EXPECT_EQ(diag(SQL_HANDLE_STMT, h).sState, "24000") << "past the last row";
  EXPECT_EQ(uniSQLSetPos(handleFromNumber(0xFFFFFFFFFFull), 1, 0, 0), SQL_INVALID_HANDLE);
  // A live connection handle is still invalid where a statement is expected.
  EXPECT_EQ(uniSQLBulkOperations(hdbc, 4), SQL_INVALID_HANDLE);
}

TEST_F(OdbcCursorCalls, DataAtExecutionCancelHandleAndCompleteAsync) {
  const std::string sStmt = std::to_string(num(h)), sDbc = std::to_string(num(hdbc));
  // A marker value that is only compared, never followed: the refused call must leave the caller's
  // pointer as it was.
  SQLPOINTER pValue = reinterpret_cast<SQLPOINTER>(0x42);
  EXPECT_EQ(uniSQLParamData(h, &pValue), SQL_ERROR);
  Diag d = diag(SQL_HANDLE_STMT, h);
  EXPECT_EQ(d.sState, "HY010");
  EXPECT_NE(d.sMessage.find("SQLParamData statement handle " + sStmt), std::string::npos) << d.sMessage;
  EXPECT_EQ(pValue, reinterpret_cast<SQLPOINTER>(0x42));
  char data[4] = "abc";
  EXPECT_EQ(uniSQLPutData(h, data, 3), SQL_ERROR);
  EXPECT_EQ(diag(SQL_HANDLE_STMT, h).sState, "HY010");

  // SQLCancelHandle on a statement is SQLCancel: it ends a waiting request.
  EXPECT_EQ(uniSQLCancelHandle(SQL_HANDLE_STMT, h), SQL_SUCCESS);
  // The delay lets the main thread get into "wait" first. A cancel that came earlier would find
  // nothing running, and the request would have nothing to end it.
  std::thread t([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uniSQLCancelHandle(SQL_HANDLE_STMT, h);
  });
  const SQLRETURN rc = execDirect(h, "wait");
  // Joined before any check, since the other thread uses the same statement, and destroying a
  // thread that is still joinable ends the program.
  t.join();
  EXPECT_EQ(rc, SQL_ERROR);
  EXPECT_EQ(diag(SQL_HANDLE_STMT, h).nNative, 250);
  // On a connection nothing runs asynchronously: refused.
  EXPECT_EQ(uniSQLCancelHandle(SQL_HANDLE_DBC, hdbc), SQL_ERROR);
  d = diag(SQL_HANDLE_DBC, hdbc);
  EXPECT_EQ(d.sState, "HYC00");
  EXPECT_NE(d.sMessage.find("SQLCancelHandle connection handle " + sDbc + ": Optional feature not implemented"),
            std::string::npos)
      << d.sMessage;
  // An environment cannot be cancelled, and a handle must also match the type given with it: both
  // mistakes answer SQL_INVALID_HANDLE, without the HYC00 a connection gets.
  EXPECT_EQ(uniSQLCancelHandle(SQL_HANDLE_ENV, henv), SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLCancelHandle(SQL_HANDLE_STMT, hdbc), SQL_INVALID_HANDLE);

  // Another marker: neither refusal below may write an asynchronous result.
  SQLRETURN nAsync = 1234;
  EXPECT_EQ(uniSQLCompleteAsync(SQL_HANDLE_STMT, h, &nAsync), SQL_ERROR);
  EXPECT_EQ(diag(SQL_HANDLE_STMT, h).sState, "HYC00");
  EXPECT_EQ(uniSQLCompleteAsync(SQL_HANDLE_DBC, hdbc, &nAsync), SQL_ERROR);
  EXPECT_EQ(diag(SQL_HANDLE_DBC, hdbc).sState, "HYC00");
  EXPECT_EQ(nAsync, 1234);
  EXPECT_EQ(uniSQLCompleteAsync(5, h, &nAsync), SQL_INVALID_HANDLE);

  // The lines of these calls.
  LogEnv on("3");
  // Only what is printed from here to Finish is collected. The three calls' return codes are
  // ignored, because their log lines are what is tested.
  quelmarksql_test::CaptureStdout cap;
  uniSQLCancelHandle(5, h);
  // Three different numbers, so that swapped arguments would show in the line. They are logged as
  // given, although the call cannot carry them out.
  uniSQLSetPos(h, 7, 8, 9);
  setName(h, "named");
  const std::string out = cap.Finish();
  // Each text is looked for anywhere in the output, so other lines and their order do not matter.
  // The refused SQLCancelHandle must still log both its entry and its exit.
  for (const std::string& want :
       {"> enter SQLCancelHandle HandleType=5 (unknown) InputHandle=" + sStmt,
        "< leave SQLCancelHandle HandleType=5 (unknown) InputHandle=" + sStmt + " nRet=-2 (SQL_INVALID_HANDLE)",
        "> enter SQLSetPos hstmt=" + sStmt + " irow=7 fOption=8 fLock=9",
        "SQLSetCursorName ApiTargetType=1 (SQL_C_CHAR) hstmt=" + sStmt + " sCursorName=named"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

}  // namespace
