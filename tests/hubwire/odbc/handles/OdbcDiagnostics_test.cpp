// Diagnostics: SQLGetDiagRec(W) and SQLGetDiagField(W) over records whose
// SQLSTATE and native error are read back from their texts.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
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

// The bound of the wait for a turn, shortened while the object lives.
class ShortWait {
 public:
  ShortWait() : bound_(setStatementCallWait(std::chrono::milliseconds(50))) {}
  ~ShortWait() { setStatementCallWait(bound_); }

 private:
  std::chrono::milliseconds bound_;
};

// Every record of a handle as the calling thread reads it.
std::vector<Diag> recordsOf(SQLSMALLINT type, SQLHANDLE h) {
  std::vector<Diag> v;
  for (SQLSMALLINT n = 1;; ++n) {
    Diag d = diagRec(type, h, n);
    if (d.nRet != SQL_SUCCESS) break;
    v.push_back(std::move(d));
  }
  return v;
}

// A call as its export makes it: the worker runs in the turns the export
// takes, when it had them.
SQLRETURN asExport(const char* pcFunction, SQLSMALLINT type, SQLHANDLE h, const std::function<SQLRETURN()>& worker) {
  const EntryTurn turn(pcFunction, turnRuleOf(pcFunction), type, h);
  return turn.nRet != SQL_SUCCESS ? turn.nRet : worker();
}

// A call that holds a handle's turn on a thread of its own, as a call in
// it does, having cleared the handle's records and posted its own, until
// released; it then reads the records as its thread sees them.
class HeldTurn {
 public:
  HeldTurn(SQLSMALLINT type, SQLHANDLE h, const std::string& sOwn) {
    std::promise<void> held;
    std::future<void> isHeld = held.get_future();
    thread_ = std::thread([this, type, h, sOwn, &held, release = release_.get_future()] {
      const OdbcObjectPtr obj = findHandle(num(h));
      CallHold turn;
      ASSERT_EQ(CallHold::EnterTurn(obj, turn), CallTurn::Entry::Entered);
      obj->clearErrors();
      obj->addError(qm::Error::New(sOwn));
      held.set_value();
      release.wait();
      seen_ = recordsOf(type, h);
    });
    isHeld.wait();
  }
  ~HeldTurn() { release(); }
  // Lets the call end: what it then read as its records.
  const std::vector<Diag>& release() {
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
    return seen_;
  }

 private:
  std::promise<void> release_;
  std::vector<Diag> seen_;
  std::thread thread_;
};

// A call refused because another thread's call keeps the handle's turn
// past the bound (HY010), or one that runs without the turn
// (SQLCancelHandle), posts its record for its own thread: that thread
// reads it alone, and the holder's call, like any other thread, reads the
// holder's records, which the refused call neither cleared nor joined.
TEST_F(OdbcDiagnostics, ACallWithoutTheTurnKeepsItsRecordToItsThread) {
  const std::string sOwn = "[Version 1] [Session 0] [Quelmark SQL Driver] [Error 257] [SQLState 01004] the holder's";
  addRecord(henv, "[Version 1] [Session 0] [Quelmark SQL Driver] [Error 1] [SQLState HY000] an earlier call's");
  const std::string sDbc = std::to_string(num(hdbc)), sEnv = std::to_string(num(henv));
  struct Case {
    const char* pcName;
    std::function<SQLRETURN()> call;
    SQLSMALLINT type;
    SQLHANDLE h;
    std::string sState, sText;
  };
  const Case cases[] = {
      {"SQLDisconnect",
       [&] { return asExport("SQLDisconnect", SQL_HANDLE_DBC, hdbc, [&] { return uniSQLDisconnect(hdbc); }); },
       SQL_HANDLE_DBC, hdbc, "HY010", "SQLDisconnect handle " + sDbc + " is in use by a call on another thread"},
      {"SQLFreeHandle",
       [&] {
         return asExport("SQLFreeHandle", SQL_HANDLE_DBC, hdbc, [&] { return uniSQLFreeHandle(SQL_HANDLE_DBC, hdbc); });
       },
       SQL_HANDLE_DBC, hdbc, "HY010", "SQLFreeHandle handle " + sDbc + " is in use by a call on another thread"},
      {"SQLGetConnectAttr",
       [&] {
         SQLUINTEGER u = 0;
         return asExport("SQLGetConnectAttr", SQL_HANDLE_DBC, hdbc, [&] {
           return uniSQLGetConnectAttr(SQL_C_CHAR, hdbc, SQL_ATTR_LOGIN_TIMEOUT, &u, 0, nullptr);
         });
       },
       SQL_HANDLE_DBC, hdbc, "HY010", "SQLGetConnectAttr handle " + sDbc + " is in use by a call on another thread"},
      // The export of SQLAllocHandle takes no turn: the worker takes the
      // connection's.
      {"SQLAllocHandle",
       [&] {
         SQLHANDLE h = nullptr;
         return uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
       },
       SQL_HANDLE_DBC, hdbc, "HY010", "SQLAllocHandle handle " + sDbc + " is in use by a call on another thread"},
      {"SQLCancelHandle", [&] { return uniSQLCancelHandle(SQL_HANDLE_DBC, hdbc); }, SQL_HANDLE_DBC, hdbc, "HYC00",
       "SQLCancelHandle connection handle " + sDbc},
      // In the environment's own turn, refused for its connection's: the
      // environment's call, whose record replaces the earlier call's.
      {"SQLEndTran of the environment",
       [&] {
         return asExport("SQLEndTran", SQL_HANDLE_ENV, henv,
                         [&] { return uniSQLEndTran(SQL_HANDLE_ENV, henv, SQL_COMMIT); });
       },
       SQL_HANDLE_ENV, henv, "HY010",
       "SQLEndTran handle " + sEnv + ": handle " + sDbc + " is in use by a call on another thread"},
  };
  HeldTurn holder(SQL_HANDLE_DBC, hdbc, sOwn);
  std::optional<ShortWait> wait(std::in_place);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcName);
    EXPECT_EQ(c.call(), SQL_ERROR);
    SQLINTEGER n = -1;
    EXPECT_EQ(uniSQLGetDiagField(SQL_C_CHAR, c.type, c.h, 0, SQL_DIAG_NUMBER, &n, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(n, 1);
    const std::vector<Diag> mine = recordsOf(c.type, c.h);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].sState, c.sState) << mine[0].sMessage;
    EXPECT_NE(mine[0].sMessage.find(c.sText), std::string::npos) << mine[0].sMessage;
    // Another thread reads the holder's record.
    std::vector<Diag> other;
    std::thread([&] { other = recordsOf(SQL_HANDLE_DBC, hdbc); }).join();
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].sMessage, sOwn);
  }
  wait.reset();
  const std::vector<Diag>& seen = holder.release();
  ASSERT_EQ(seen.size(), 1u) << "the holder's call reads its own record alone";
  EXPECT_EQ(seen[0].sState, "01004");
  EXPECT_EQ(seen[0].sMessage, sOwn);
  // The next call on the handle clears every record, the refused calls' too.
  SQLUINTEGER u = 0;
  EXPECT_EQ(uniSQLGetConnectAttr(SQL_C_CHAR, hdbc, SQL_ATTR_LOGIN_TIMEOUT, &u, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(diagRec(SQL_HANDLE_DBC, hdbc, 1).nRet, SQL_NO_DATA);
}

// The same on a statement whose execution waits for its answer: the
// statement calls refused meanwhile (and SQLCopyDesc, refused for the
// statement's row descriptor) leave no record among the execution's.
TEST_F(OdbcDiagnostics, CallsRefusedBesideAnExecutionLeaveItsRecordsAlone) {
  auto& st = fakerows::state();
  SQLHANDLE hstmt = allocStmt();
  SQLHANDLE hard = nullptr, hdesc = nullptr;
  ASSERT_EQ(uniSQLGetStmtAttr(SQL_C_CHAR, hstmt, SQL_ATTR_APP_ROW_DESC, &hard, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc), SQL_SUCCESS);
  const std::string sStmt = std::to_string(num(hstmt));
  const int nEntered = st.gateEntered;
  st.setGate(false);
  SQLRETURN rcExec = 99;
  std::vector<Diag> execRecords;
  std::thread exec([&] {
    char acGate[] = "gate";
    rcExec = uniSQLExecDirect(SQL_C_CHAR, hstmt, ApiText{reinterpret_cast<SQLCHAR*>(acGate), nullptr}, SQL_NTS);
    execRecords = recordsOf(SQL_HANDLE_STMT, hstmt);
  });
  for (int i = 0; i < 2000 && st.gateEntered == nEntered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(st.gateEntered, nEntered + 1);
  struct Case {
    const char* pcName;
    std::function<SQLRETURN()> call;
    SQLSMALLINT type;
    SQLHANDLE h;
    std::string sText;
  };
  const Case cases[] = {
      {"SQLFreeStmt", [&] { return uniSQLFreeStmt(hstmt, SQL_CLOSE); }, SQL_HANDLE_STMT, hstmt,
       "SQLFreeStmt statement handle " + sStmt + " is in use"},
      {"SQLFreeHandle", [&] { return uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt); }, SQL_HANDLE_STMT, hstmt,
       "SQLFreeHandle statement handle " + sStmt + " is in use"},
      {"SQLCopyDesc", [&] { return uniSQLCopyDesc(hard, hdesc); }, SQL_HANDLE_DESC, hdesc,
       "SQLCopyDesc handle " + std::to_string(num(hdesc)) + ": statement handle " + sStmt + " is in use"},
  };
  {
    const ShortWait wait;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.pcName);
      EXPECT_EQ(c.call(), SQL_ERROR);
      const std::vector<Diag> mine = recordsOf(c.type, c.h);
      EXPECT_EQ(mine.size(), 1u);
      EXPECT_EQ(mine.empty() ? "" : mine[0].sState, "HY010");
      EXPECT_NE((mine.empty() ? "" : mine[0].sMessage).find(c.sText), std::string::npos);
    }
  }
  st.setGate(true);
  exec.join();
  EXPECT_EQ(rcExec, SQL_SUCCESS);
  EXPECT_TRUE(execRecords.empty()) << execRecords.size() << " records, the first " << execRecords[0].sMessage;
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_DESC, hdesc), SQL_SUCCESS);
  EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, hstmt), SQL_SUCCESS);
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
