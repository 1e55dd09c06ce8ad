// ODBC handles and their registry: numbering, allocation and its errors,
// freeing, SQLFreeStmt and SQLCloseCursor, statement attributes naming the
// descriptors, and the lookups behind every statement call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/OdbcTestSupport.h"
#include "quelmarksql/CaptureStdout.h"

// The exports, declared from the table.
#define QM_TEST_DECLARE_TEXT(Name, handle, args)                                                 \
  extern "C" ::hubwire::odbc::SQLRETURN HwSQL##Name(QM_PP_MAP(QM_ODBC_NARROW_PARAM, args));
#define QM_TEST_DECLARE_PLAIN(Name, handle, args)                                                \
  extern "C" ::hubwire::odbc::SQLRETURN HwSQL##Name(QM_PP_MAP(QM_ODBC_NARROW_PARAM, args));
QM_ODBC_ENTRY_POINTS(QM_TEST_DECLARE_TEXT, QM_TEST_DECLARE_PLAIN)

namespace {

using namespace odbctest;

SQLHANDLE stmtAttr(SQLHANDLE hstmt, SQLINTEGER nAttr, SQLRETURN* pnRet = nullptr) {
  SQLHANDLE h = reinterpret_cast<SQLHANDLE>(0x5151);
  const SQLRETURN n = uniSQLGetStmtAttr(SQL_C_CHAR, hstmt, nAttr, &h, SQL_IS_POINTER, nullptr);
  if (pnRet) *pnRet = n;
  return h;
}

TEST(OdbcLogBits, EnvironmentValueRules) {
  EXPECT_EQ(parseOdbcLogLevel(nullptr), 0u);
  EXPECT_EQ(parseOdbcLogLevel(""), 0u);
  EXPECT_EQ(parseOdbcLogLevel("3"), 3u);
  EXPECT_EQ(parseOdbcLogLevel("x3"), 0u);
  EXPECT_EQ(parseOdbcLogLevel("3x"), 0u);
  EXPECT_EQ(parseOdbcLogLevel("-1"), 0u);
  EXPECT_EQ(parseOdbcLogLevel("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseOdbcLogLevel("99999999999999999999999"), UINT64_MAX);
  EXPECT_EQ(parseOdbcLogLevel("99999999999999999999999x"), 0u);
}

TEST(OdbcHandles, NumbersAllocationErrorsAndTheUnconnectedConnection) {
  LogEnv log(nullptr);
  SQLHANDLE henv = nullptr, hdbc = nullptr, hbad = reinterpret_cast<SQLHANDLE>(0x77);
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, nullptr, &henv), SQL_SUCCESS);
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc), SQL_SUCCESS);
  EXPECT_EQ(num(hdbc), num(henv) + 1);

  EXPECT_EQ(uniSQLAllocHandle(5, henv, &hbad), SQL_ERROR);
  EXPECT_EQ(uniSQLAllocHandle(SQL_HANDLE_ENV, henv, &hbad), SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, nullptr, &hbad), SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, hdbc, &hbad), SQL_INVALID_HANDLE);  // parent of another type
  EXPECT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, henv, &hbad), SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, nullptr), SQL_ERROR);
  EXPECT_EQ(num(hbad), 0x77u) << "failures leave the output alone";

  // A statement or descriptor needs a connected connection: 0 out, 08003/281 on the connection.
  for (SQLSMALLINT type : {SQL_HANDLE_STMT, SQL_HANDLE_DESC}) {
    SQLHANDLE h = reinterpret_cast<SQLHANDLE>(0x99);
    EXPECT_EQ(uniSQLAllocHandle(type, hdbc, &h), SQL_ERROR);
    EXPECT_EQ(h, nullptr);
    const Diag d = diagRec(SQL_HANDLE_DBC, hdbc, 1);
    EXPECT_EQ(d.nRet, SQL_SUCCESS);
    EXPECT_EQ(d.sState, "08003");
    EXPECT_EQ(d.nNative, 281);
    EXPECT_EQ(d.sMessage.rfind("[Version ", 0), 0u) << d.sMessage;
    EXPECT_NE(d.sMessage.find("SQLAllocHandle handle type " + FormatHandleType(type) + " parent connection handle " +
                              std::to_string(num(hdbc)) + " has not been connected"),
              std::string::npos)
        << d.sMessage;
    EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hdbc, 2).nRet, SQL_NO_DATA);
  }
  // None of the failures drew a number.
  SQLHANDLE hdbc2 = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc2), SQL_SUCCESS);
  EXPECT_EQ(num(hdbc2), num(hdbc) + 1);

  // Freeing: wrong type and second free are invalid; the handle stays usable after the first.
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hdbc2), SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc2), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc2), SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_ENV, henv), SQL_SUCCESS);
}

class OdbcStatements : public Connected {};

TEST_F(OdbcStatements, AStatementDrawsItsFourDescriptorsFirstAndNamesThemAsAttributes) {
  SQLHANDLE hstmt = allocStmt();
  const std::uint64_t s = num(hstmt);
  const OdbcObjectPtr obj = findHandle(s);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->m_hdescImplicitARD, s - 4);
  EXPECT_EQ(obj->m_hdescImplicitAPD, s - 3);
  EXPECT_EQ(obj->m_hdescImplicitIRD, s - 2);
  EXPECT_EQ(obj->m_hdescImplicitIPD, s - 1);
  EXPECT_EQ(obj->m_uConnHandle, uConn);
  for (std::uint64_t d = s - 4; d < s; ++d) {
    const OdbcObjectPtr desc = findHandle(d);
    ASSERT_TRUE(desc);
    EXPECT_EQ(desc->m_nHandleType, SQL_HANDLE_DESC);
    EXPECT_EQ(desc->m_hstmtParent, s);
    EXPECT_EQ(desc->m_nDescAllocType, SQL_DESC_ALLOC_AUTO);
    EXPECT_EQ(desc->m_uDescArraySize, 1u);
    EXPECT_EQ(desc->m_bIRD, d == s - 2);
  }
  // What the driver manager asks right after the allocation.
  SQLRETURN n = 0;
  EXPECT_EQ(num(stmtAttr(hstmt, SQL_ATTR_APP_ROW_DESC, &n)), s - 4);
  EXPECT_EQ(n, SQL_SUCCESS);
  EXPECT_EQ(num(stmtAttr(hstmt, SQL_ATTR_APP_PARAM_DESC)), s - 3);
  EXPECT_EQ(num(stmtAttr(hstmt, SQL_ATTR_IMP_ROW_DESC)), s - 2);
  EXPECT_EQ(num(stmtAttr(hstmt, SQL_ATTR_IMP_PARAM_DESC)), s - 1);
  EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_WCHAR, hstmt, SQL_ATTR_IMP_PARAM_DESC, nullptr, 0, nullptr), SQL_SUCCESS);
  // The cursor's attributes answer their values in effect (read only here;
  // the others: OdbcStatementAttributes_test); unknown attributes are error
  // 229.
  EXPECT_EQ(num(stmtAttr(hstmt, SQL_ATTR_CONCURRENCY, &n)), 1u);
  EXPECT_EQ(n, SQL_SUCCESS);
  for (SQLINTEGER a : {14, 13}) {  // the row number, an ODBC 2 option
    EXPECT_EQ(num(stmtAttr(hstmt, a, &n)), 0x5151u);
    EXPECT_EQ(n, SQL_ERROR);
    const Diag d = diagRec(SQL_HANDLE_STMT, hstmt, 1);
    EXPECT_EQ(d.nNative, 229);
    EXPECT_NE(d.sMessage.find("SQLGetStmtAttr statement handle " + std::to_string(s) + " invalid attribute " +
                              FormatAttribute(a)),
              std::string::npos);
  }
  // Another descriptor is refused: the statement's own stay current.
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, hstmt, SQL_ATTR_APP_ROW_DESC, reinterpret_cast<SQLPOINTER>(5), 0), SQL_ERROR);
  EXPECT_EQ(num(stmtAttr(hstmt, SQL_ATTR_APP_ROW_DESC)), s - 4);
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, reinterpret_cast<SQLHANDLE>(0xABCDEF), 0, nullptr, 0), SQL_INVALID_HANDLE);
  EXPECT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, reinterpret_cast<SQLHANDLE>(0xABCDEF), 10010, nullptr, 0, nullptr),
            SQL_INVALID_HANDLE);

  // Freeing the statement frees its descriptors.
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt), SQL_SUCCESS);
  for (std::uint64_t d = s - 4; d <= s; ++d) EXPECT_FALSE(findHandle(d));
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DESC, handleFromNumber(s - 4)), SQL_INVALID_HANDLE);
}

TEST_F(OdbcStatements, FreeStmtOptionsAndCloseCursor) {
  SQLHANDLE hstmt = allocStmt();
  const std::uint64_t s = num(hstmt);
  EXPECT_EQ(uniSQLFreeStmt(hstmt, SQL_DROP), SQL_ERROR);
  Diag d = diagRec(SQL_HANDLE_STMT, hstmt, 1);
  EXPECT_EQ(d.nNative, 235);
  EXPECT_NE(d.sMessage.find("SQLFreeStmt statement handle " + std::to_string(s) + " unexpected Option 1 (SQL_DROP)"),
            std::string::npos)
      << d.sMessage;
  // The next call that validates the handle empties its diagnostics.
  EXPECT_EQ(uniSQLFreeStmt(hstmt, SQL_CLOSE), SQL_SUCCESS);
  EXPECT_EQ(diagRec(SQL_HANDLE_STMT, hstmt, 1).nRet, SQL_NO_DATA);
  EXPECT_EQ(uniSQLCloseCursor(hstmt), SQL_ERROR);
  d = diagRec(SQL_HANDLE_STMT, hstmt, 1);
  EXPECT_EQ(d.sState, "24000");
  EXPECT_EQ(d.nNative, 285);

  // UNBIND empties the current ARD only, RESET_PARAMS the current APD only.
  const OdbcObjectPtr obj = findHandle(s);
  const OdbcObjectPtr ard = findHandle(obj->m_hdescCurrentARD), apd = findHandle(obj->m_hdescCurrentAPD);
  ensureBindingsLength(0, "test", hstmt, nullptr, *ard, 2);
  ensureBindingsLength(0, "test", hstmt, nullptr, *apd, 0);
  ensureBindingsLength(0, "test", hstmt, nullptr, *apd, 0);  // long enough: unchanged
  EXPECT_EQ(ard->m_bindings.size(), 3u);
  EXPECT_EQ(apd->m_bindings.size(), 1u);
  EXPECT_EQ(uniSQLFreeStmt(hstmt, SQL_UNBIND), SQL_SUCCESS);
  EXPECT_EQ(ard->m_bindings.size(), 0u);
  EXPECT_EQ(apd->m_bindings.size(), 1u);
  EXPECT_EQ(uniSQLFreeStmt(hstmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  EXPECT_EQ(apd->m_bindings.size(), 0u);

  // A statement's implicit descriptor goes with the statement alone: freeing
  // it is refused (HY017, on the descriptor) and the statement's binding
  // calls go on.
  const SQLHANDLE hImplicitARD = handleFromNumber(obj->m_hdescImplicitARD);
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DESC, hImplicitARD), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_DESC, hImplicitARD, 1).sState, "HY017");
  EXPECT_EQ(uniSQLFreeStmt(hstmt, SQL_UNBIND), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt), SQL_SUCCESS);
}

// No statement takes an explicitly allocated descriptor, so freeing one
// writes no statement's record (a call of that statement on another thread
// may be reading it): not even one whose fields name it.
TEST_F(OdbcStatements, FreeingAnApplicationDescriptorWritesNoStatement) {
  SQLHANDLE hstmt = allocStmt();
  SQLHANDLE hdesc = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc), SQL_SUCCESS);
  const OdbcObjectPtr desc = findHandle(num(hdesc));
  EXPECT_EQ(desc->m_nDescAllocType, SQL_DESC_ALLOC_USER);
  EXPECT_EQ(desc->m_hstmtParent, 0u);
  EXPECT_EQ(uniSQLSetStmtAttr(SQL_C_CHAR, hstmt, SQL_ATTR_APP_ROW_DESC, hdesc, 0), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_STMT, hstmt, 1).sState, "HYC00");
  const OdbcObjectPtr obj = findHandle(num(hstmt));
  const std::uint64_t uArd = obj->m_hdescCurrentARD, uApd = obj->m_hdescCurrentAPD;
  EXPECT_EQ(uArd, obj->m_hdescImplicitARD);
  obj->m_hdescCurrentARD = num(hdesc);  // a state no call makes
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DESC, hdesc), SQL_SUCCESS);
  EXPECT_EQ(obj->m_hdescCurrentARD, num(hdesc));
  EXPECT_EQ(obj->m_hdescCurrentAPD, uApd);
  obj->m_hdescCurrentARD = uArd;
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt), SQL_SUCCESS);
}

TEST_F(OdbcStatements, OpenResultsCloseAndTheStatementViewChecksColumns) {
  const int nClosed = fakerows::state().rowsClosed;
  SQLHANDLE hstmt = stmtWithResult("rows 2");
  const std::uint64_t uRows = findHandle(num(hstmt))->m_uRowsHandle;
  ASSERT_NE(uRows, 0u);
  std::uint64_t uLog = 0;
  StatementView v = getStatementValidateColumn(uLog, "SQLDescribeCol", hstmt, 2, true);
  EXPECT_EQ(v.nRet, SQL_SUCCESS);
  EXPECT_EQ(v.stmt.nColumnCount, 2);
  EXPECT_EQ(v.stmt.asColumnNames, (std::vector<std::string>{"ID", "NAME"}));
  EXPECT_EQ(v.stmt.anSQLTypes, (std::vector<SQLSMALLINT>{4, 12}));
  EXPECT_EQ(v.stmt.anDefaultCTypes, (std::vector<SQLSMALLINT>{-16, 1}));
  v = getStatementValidateColumn(uLog, "SQLDescribeCol", hstmt, 0, true);
  EXPECT_EQ(v.nRet, SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_STMT, hstmt, 1).nNative, 282);
  v = getStatementValidateColumn(uLog, "SQLDescribeCol", hstmt, 3, true);
  EXPECT_EQ(v.nRet, SQL_ERROR);
  const Diag d = diagRec(SQL_HANDLE_STMT, hstmt, 1);
  EXPECT_EQ(d.nNative, 283);
  EXPECT_NE(d.sMessage.find("column number 3 exceeds column count 2"), std::string::npos);

  // The diagnostics of an open result: its row count and dynamic function.
  SQLLEN nCount = -1;
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_STMT, hstmt, 0, SQL_DIAG_ROW_COUNT, &nCount, 0, nullptr),
            SQL_SUCCESS);
  SQLINTEGER nCode = -1;
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_STMT, hstmt, 0, SQL_DIAG_DYNAMIC_FUNCTION_CODE, &nCode, 0,
                               nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(nCode, 16385);  // a select
  char name[16] = {0};
  SQLSMALLINT nLen = 0;
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_STMT, hstmt, 0, SQL_DIAG_DYNAMIC_FUNCTION, name, sizeof name,
                               &nLen),
            SQL_SUCCESS);
  EXPECT_STREQ(name, "Select");
  EXPECT_EQ(nLen, 6);

  EXPECT_EQ(uniSQLCloseCursor(hstmt), SQL_SUCCESS);
  EXPECT_EQ(findHandle(num(hstmt))->m_uRowsHandle, 0u);
  EXPECT_FALSE(hubwire::findRows(uRows));
  EXPECT_EQ(fakerows::state().rowsClosed, nClosed + 1);
  EXPECT_EQ(getStatement(uLog, "SQLFetch", hstmt, true).nRet, SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_STMT, hstmt, 1).nNative, 285);
  EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_STMT, hstmt, 0, SQL_DIAG_ROW_COUNT, &nCount, 0, nullptr),
            SQL_NO_DATA);
  v = StatementView();  // a view is a call's: it holds the statement until it goes
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt), SQL_SUCCESS);
}

// Freeing a statement whose result can no longer be closed (its connection
// closed it first) still frees the statement and its descriptors.
TEST_F(OdbcStatements, FreeingAStatementWhoseRowsFailToCloseStillSucceeds) {
  SQLHANDLE hstmt = stmtWithResult("rows 1");
  const std::uint64_t s = num(hstmt);
  ASSERT_TRUE(hubwire::closeConnection(0, uConn).IsNil());  // closes the rows too
  // The statement's connection is gone: calls that need it answer 287.
  EXPECT_EQ(uniSQLFreeStmt(hstmt, SQL_CLOSE), SQL_ERROR);
  EXPECT_EQ(diagRec(SQL_HANDLE_STMT, hstmt, 1).nNative, 287);
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt), SQL_SUCCESS);
  for (std::uint64_t d = s - 4; d <= s; ++d) EXPECT_FALSE(findHandle(d)) << d;
  findHandle(num(hdbc))->m_uConnHandle = 0;
}

// SQLFreeHandle of a statement that a call on another thread is inside
// (here an execution waiting for its answer) waits for that call to end,
// then closes the result the call filed; past its bound it fails with HY010
// and changes nothing.
TEST_F(OdbcStatements, FreeingAStatementInsideACallWaitsForIt) {
  auto& st = fakerows::state();
  SQLHANDLE hstmt = allocStmt();
  const int nOpened = st.rowsOpened, nClosed = st.rowsClosed, nEntered = st.gateEntered;
  st.setGate(false);
  SQLRETURN rcExec = 99;
  std::thread exec([&] {
    rcExec = uniSQLExecDirect(SQL_C_CHAR, hstmt, ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>("gate")), nullptr},
                              SQL_NTS);
  });
  for (int i = 0; i < 2000 && st.gateEntered == nEntered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(st.gateEntered, nEntered + 1);

  const auto bound = setStatementCallWait(std::chrono::milliseconds(50));
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt), SQL_ERROR);
  const Diag d = diagRec(SQL_HANDLE_STMT, hstmt, 1);
  EXPECT_EQ(d.sState, "HY010") << d.sMessage;
  EXPECT_NE(d.sMessage.find("is in use by a call on another thread"), std::string::npos) << d.sMessage;
  EXPECT_TRUE(findHandle(num(hstmt))) << "nothing was freed";
  setStatementCallWait(bound);

  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    st.setGate(true);
  });
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt), SQL_SUCCESS);
  exec.join();
  opener.join();
  EXPECT_EQ(rcExec, SQL_SUCCESS);
  EXPECT_FALSE(findHandle(num(hstmt)));
  EXPECT_EQ(st.rowsOpened, nOpened + 1);
  EXPECT_EQ(st.rowsClosed, nClosed + 1) << "the free closed the result the call filed";
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt), SQL_INVALID_HANDLE);
}

// Calls on a statement that a call on another thread is inside (here an
// execution waiting for its answer) take their turn after it: past the bound
// they answer HY010 having done nothing; within it they run once the call
// has left, on the result it filed, which each of them closes.
TEST_F(OdbcStatements, CallsOnAStatementInUseOnAnotherThreadWaitForTheirTurn) {
  auto text = [](const char* pc) { return ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>(pc)), nullptr}; };
  struct Case {
    const char* pcName;
    SQLRETURN (*call)(SQLHANDLE);
  };
  static const Case cases[] = {
      {"SQLFreeStmt", [](SQLHANDLE h) { return uniSQLFreeStmt(h, SQL_CLOSE); }},
      {"SQLCloseCursor", [](SQLHANDLE h) { return uniSQLCloseCursor(h); }},
      {"SQLExecDirect",
       [](SQLHANDLE h) {
         return uniSQLExecDirect(SQL_C_CHAR, h, ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>("rows 1")), nullptr},
                                 SQL_NTS);
       }},
      {"SQLPrepare",
       [](SQLHANDLE h) {
         return uniSQLPrepare(SQL_C_CHAR, h, ApiText{reinterpret_cast<SQLCHAR*>(const_cast<char*>("rows 1")), nullptr},
                              SQL_NTS);
       }},
      {"SQLGetTypeInfo", [](SQLHANDLE h) { return uniSQLGetTypeInfo(SQL_C_CHAR, h, 0); }},
  };
  auto& st = fakerows::state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcName);
    SQLHANDLE hstmt = allocStmt();
    const int nEntered = st.gateEntered, nClosed = st.rowsClosed;
    st.setGate(false);
    SQLRETURN rcExec = 99;
    std::thread exec([&] { rcExec = uniSQLExecDirect(SQL_C_CHAR, hstmt, text("gate"), SQL_NTS); });
    for (int i = 0; i < 2000 && st.gateEntered == nEntered; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(st.gateEntered, nEntered + 1);

    const auto bound = setStatementCallWait(std::chrono::milliseconds(50));
    EXPECT_EQ(c.call(hstmt), SQL_ERROR);
    const Diag d = diagRec(SQL_HANDLE_STMT, hstmt, 1);
    EXPECT_EQ(d.sState, "HY010") << d.sMessage;
    EXPECT_NE(d.sMessage.find(std::string(c.pcName) + " statement handle " + std::to_string(num(hstmt)) +
                              " is in use by a call on another thread"),
              std::string::npos)
        << d.sMessage;
    setStatementCallWait(bound);

    std::atomic<SQLRETURN> rcCall{99};
    std::thread call([&] { rcCall = c.call(hstmt); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rcCall.load(), 99) << "the call waits for its turn";
    st.setGate(true);
    exec.join();
    call.join();
    EXPECT_EQ(rcExec, SQL_SUCCESS);
    EXPECT_EQ(rcCall.load(), SQL_SUCCESS);
    EXPECT_EQ(st.rowsClosed, nClosed + 1) << "the call closed the result the execution filed";
    EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt), SQL_SUCCESS);
  }
}

// The turn of a handle held by another thread, as a call running there
// holds it, until release().
class TurnHeldElsewhere {
 public:
  explicit TurnHeldElsewhere(SQLHANDLE h)
      : m_thread([this, h] {
          const OdbcObjectPtr obj = findHandle(num(h));
          m_entry = obj->m_turn.enter();
          m_bHeld = true;
          m_bHeld.notify_all();
          m_bRelease.wait(false);
          if (m_entry == CallTurn::Entry::Entered) obj->m_turn.leave();
        }) {
    m_bHeld.wait(false);
  }
  ~TurnHeldElsewhere() { release(); }
  void release() {
    m_bRelease = true;
    m_bRelease.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }
  CallTurn::Entry entry() const { return m_entry; }

 private:
  std::atomic<bool> m_bHeld{false};
  std::atomic<bool> m_bRelease{false};
  CallTurn::Entry m_entry = CallTurn::Entry::InUse;
  std::thread m_thread;
};

// Calls on a connection, an environment and an explicitly allocated
// descriptor (through the exports, as applications call them) run in the
// handle's turn: while a call on another thread holds it they wait, and
// past the bound answer HY010 having done nothing; the diagnostics calls and
// SQLCancelHandle do not wait. A call that waits within the bound runs once
// the other call has left.
TEST_F(OdbcStatements, CallsOnAConnectionEnvironmentOrDescriptorInUseWaitForTheirTurn) {
  SQLHANDLE hstmt = allocStmt();
  SQLHANDLE ard = stmtAttr(hstmt, SQL_ATTR_APP_ROW_DESC);
  SQLHANDLE hdesc = nullptr;
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc), SQL_SUCCESS);
  auto p = [](std::intptr_t n) { return reinterpret_cast<SQLPOINTER>(n); };
  struct Case {
    const char* pcName;
    SQLHANDLE hTurn;         // whose turn another thread holds
    SQLSMALLINT nDiagType;   // where the call records its answer
    SQLHANDLE hDiag;
    bool bWaits;
    std::function<SQLRETURN()> call;
  };
  constexpr SQLUSMALLINT kDbmsName = 17;  // SQL_DBMS_NAME: answered without a request
  char ac[64];
  SQLSMALLINT n16 = 0;
  SQLINTEGER n32 = 0;
  const std::vector<Case> cases = {
      {"SQLGetInfo", hdbc, SQL_HANDLE_DBC, hdbc, true,
       [&] { return HwSQLGetInfo(hdbc, kDbmsName, ac, sizeof ac, &n16); }},
      {"SQLSetConnectAttr", hdbc, SQL_HANDLE_DBC, hdbc, true,
       [&] { return HwSQLSetConnectAttr(hdbc, SQL_ATTR_LOGIN_TIMEOUT, p(5), 0); }},
      {"SQLGetConnectAttr", hdbc, SQL_HANDLE_DBC, hdbc, true,
       [&] { return HwSQLGetConnectAttr(hdbc, SQL_ATTR_TXN_ISOLATION, &n32, 0, nullptr); }},
      {"SQLAllocHandle", hdbc, SQL_HANDLE_DBC, hdbc, true,
       [&] {
         SQLHANDLE h = nullptr;
         const SQLRETURN rc = HwSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
         if (rc == SQL_SUCCESS) uniSQLFreeHandle(SQL_HANDLE_STMT, h);
         return rc;
       }},
      {"SQLGetDiagRec", hdbc, SQL_HANDLE_DBC, hdbc, false,
       [&] {
         SQLCHAR state[6];
         return HwSQLGetDiagRec(SQL_HANDLE_DBC, hdbc, 1, state, &n32, reinterpret_cast<SQLCHAR*>(ac), sizeof ac, &n16);
       }},
      {"SQLCancelHandle", hdbc, SQL_HANDLE_DBC, hdbc, false,
       [&] { return HwSQLCancelHandle(SQL_HANDLE_DBC, hdbc); }},
      {"SQLSetEnvAttr", henv, SQL_HANDLE_ENV, henv, true,
       [&] { return HwSQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, p(SQL_OV_ODBC3), 0); }},
      {"SQLGetEnvAttr", henv, SQL_HANDLE_ENV, henv, true,
       [&] { return HwSQLGetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, &n32, 0, nullptr); }},
      {"SQLSetDescField", hdesc, SQL_HANDLE_DESC, hdesc, true,
       [&] { return HwSQLSetDescField(hdesc, 0, SQL_DESC_ARRAY_STATUS_PTR, nullptr, 0); }},
      {"SQLGetDescField", hdesc, SQL_HANDLE_DESC, hdesc, true,
       [&] { return HwSQLGetDescField(hdesc, 0, SQL_DESC_COUNT, &n16, 0, nullptr); }},
      {"SQLCopyDesc", hdesc, SQL_HANDLE_DESC, ard, true, [&] { return HwSQLCopyDesc(hdesc, ard); }},
      {"SQLFreeHandle", hdesc, SQL_HANDLE_DESC, hdesc, true,
       [&] { return HwSQLFreeHandle(SQL_HANDLE_DESC, hdesc); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcName);
    {
      const auto bound = setStatementCallWait(std::chrono::milliseconds(50));
      TurnHeldElsewhere other(c.hTurn);
      ASSERT_EQ(other.entry(), CallTurn::Entry::Entered);
      const SQLRETURN rc = c.call();
      const Diag d = diagRec(c.nDiagType, c.hDiag, 1);
      setStatementCallWait(bound);
      if (c.bWaits) {
        EXPECT_EQ(rc, SQL_ERROR);
        EXPECT_EQ(d.sState, "HY010") << d.sMessage;
        EXPECT_NE(d.sMessage.find(std::string(c.pcName) + " handle " + std::to_string(num(c.hDiag))),
                  std::string::npos)
            << d.sMessage;
        EXPECT_NE(d.sMessage.find("handle " + std::to_string(num(c.hTurn)) + " is in use by a call on another thread"),
                  std::string::npos)
            << d.sMessage;
      } else {
        EXPECT_NE(d.sState, "HY010") << "did not wait: " << d.sMessage;
      }
    }
    // Once the other call has left, the call runs.
    EXPECT_NE(c.call(), SQL_INVALID_HANDLE);
    EXPECT_NE(diagRec(c.nDiagType, c.hDiag, 1).sState, "HY010");
  }
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DESC, hdesc), SQL_INVALID_HANDLE) << "freed by the last case";

  // A call that finds the turn held waits for it, and runs when it is given back.
  TurnHeldElsewhere other(hdbc);
  std::atomic<SQLRETURN> rcCall{99};
  std::thread call([&] { rcCall = HwSQLGetInfo(hdbc, kDbmsName, ac, sizeof ac, &n16); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rcCall.load(), 99) << "the call waits for its turn";
  other.release();
  call.join();
  EXPECT_EQ(rcCall.load(), SQL_SUCCESS);
  EXPECT_EQ(std::string(ac), "Quelmark");
  uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt);
}

TEST_F(OdbcStatements, TraceAndDebugLinesFollowTheEnvironmentAndTheHandleBits) {
  SQLHANDLE hstmt = allocStmt();
  {
    LogEnv on("3");
    quelmarksql_test::CaptureStdout cap;
    uniSQLFreeStmt(hstmt, SQL_CLOSE);
    const std::string out = cap.Finish();
    EXPECT_NE(out.find("HUBWIRE-TRACE"), std::string::npos);
    EXPECT_NE(out.find("> enter SQLFreeStmt hstmt=" + std::to_string(num(hstmt)) + " Option=0 (SQL_CLOSE)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("< leave SQLFreeStmt hstmt=" + std::to_string(num(hstmt)) +
                       " Option=0 (SQL_CLOSE) nRet=0 (SQL_SUCCESS)"),
              std::string::npos);
    EXPECT_NE(out.find("HUBWIRE-DEBUG"), std::string::npos);
    EXPECT_NE(out.find("OdbcHandles.cpp:"), std::string::npos) << "lines name the place that wrote them";
  }
  {
    LogEnv off("x3");
    quelmarksql_test::CaptureStdout cap;
    uniSQLFreeStmt(hstmt, SQL_CLOSE);
    EXPECT_EQ(cap.Finish(), "");
  }
  {
    // The handle's own bits join in once it is validated: no entry line, but the rest.
    LogEnv off(nullptr);
    findHandle(num(hstmt))->m_uLog = 1;
    quelmarksql_test::CaptureStdout cap;
    uniSQLFreeStmt(hstmt, SQL_CLOSE);
    const std::string out = cap.Finish();
    EXPECT_EQ(out.find("> enter SQLFreeStmt"), std::string::npos);
    EXPECT_NE(out.find("< leave SQLFreeStmt"), std::string::npos);
    findHandle(num(hstmt))->m_uLog = 0;
  }
  uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt);
}

}  // namespace
