// Cursor names, positioning, bulk operations, data at execution, and the
// cancel and completion calls of ODBC 3.8. Each call either does what it
// reports or refuses with SQL_ERROR and a diagnostic on its handle, changing
// nothing:
//   - SQLSetCursorName keeps a name on the statement (checked as ODBC asks:
//     not empty, not one of the driver's own "SQLCUR"/"SQL_CUR" names, not
//     longer than the server's object names, not used by another statement
//     of the connection, not while the statement's cursor is open);
//     SQLGetCursorName gives it back, or "SQL_CUR" and the statement's
//     handle number when none was set.
//   - SQLSetPos positions on the current row (the rowset holds one row, so
//     row 1 with SQL_LOCK_NO_CHANGE is the one position there is); every
//     other operation (refresh, update, delete, add) and lock is refused with
//     HYC00, as is SQLBulkOperations.
//   - SQLParamData and SQLPutData answer HY010: execution refuses
//     data-at-execution parameters (HYC00), so none is ever pending.
//   - SQLCancelHandle on a statement is SQLCancel; on a connection it is
//     refused with HYC00 (no connection call runs asynchronously), as is
//     SQLCompleteAsync.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "hubwire/odbc/types/OdbcConstants.h"
#include "platform/Format.h"

namespace hubwire::odbc {
namespace {

// SQLSetPos operations and lock types, SQLBulkOperations operations.
constexpr SQLUSMALLINT SQL_POSITION = 0;
constexpr SQLUSMALLINT SQL_REFRESH = 1;
constexpr SQLUSMALLINT SQL_UPDATE = 2;
constexpr SQLUSMALLINT SQL_DELETE = 3;
constexpr SQLUSMALLINT SQL_ADD = 4;
constexpr SQLUSMALLINT SQL_LOCK_NO_CHANGE = 0;
constexpr SQLSMALLINT SQL_UPDATE_BY_BOOKMARK = 5;
constexpr SQLSMALLINT SQL_DELETE_BY_BOOKMARK = 6;
constexpr SQLSMALLINT SQL_FETCH_BY_BOOKMARK = 7;

// Guards m_sCursorName of every statement: a name is checked against the
// other statements of its connection and stored in one step.
std::mutex g_mutexCursorNames;

char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Cursor names compare as SQL identifiers do: ASCII letters without case.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upperASCII(x) == upperASCII(y); });
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && sameName(s.substr(0, prefix.size()), prefix);
}

std::size_t utf8Characters(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The name SQLGetCursorName gives a statement that was given none.
std::string generatedCursorName(std::uint64_t uStmt) { return "SQL_CUR" + std::to_string(uStmt); }

// Whether the statement's cursor is open: it has a result of an execution
// (not the description SQLPrepare keeps) that is not closed yet.
bool cursorOpen(const OdbcObject& obj) {
  return obj.m_uRowsHandle != 0 && !preparedNotExecuted(obj);
}

const char* setPosOperationName(SQLUSMALLINT n) {
  switch (n) {
    case SQL_POSITION: return "SQL_POSITION";
    case SQL_REFRESH: return "SQL_REFRESH";
    case SQL_UPDATE: return "SQL_UPDATE";
    case SQL_DELETE: return "SQL_DELETE";
    case SQL_ADD: return "SQL_ADD";
    default: return "unknown";
  }
}

const char* bulkOperationName(SQLSMALLINT n) {
  switch (n) {
    case SQL_ADD: return "SQL_ADD";
    case SQL_UPDATE_BY_BOOKMARK: return "SQL_UPDATE_BY_BOOKMARK";
    case SQL_DELETE_BY_BOOKMARK: return "SQL_DELETE_BY_BOOKMARK";
    case SQL_FETCH_BY_BOOKMARK: return "SQL_FETCH_BY_BOOKMARK";
    default: return "unknown";
  }
}

// A statement call the driver does not serve: the handle validated, HYC00
// naming the function recorded on it.
SQLRETURN refuseOnStatement(std::uint64_t& uLog, std::string_view sFunctionName, SQLHSTMT hstmt,
                            const std::string& sDetail) {
  Validated v = validateHandle(uLog, sFunctionName, SQL_HANDLE_STMT, hstmt);
  if (v.nRet != SQL_SUCCESS) return v.nRet;
  const std::uint64_t uStmt = handleNumber(hstmt);
  debugf(uLog, "%v hstmt=%v %v is not supported", sFunctionName, uStmt, sDetail);
  if (sDetail.empty())
    return recordError(*v.obj, nullptr, core::Rep2(ODBC_FUNCTION_NOT_IMPLEMENTED(), sFunctionName, uStmt));
  return recordError(*v.obj, nullptr, core::Rep3(ODBC_ARGUMENT_NOT_IMPLEMENTED(), sFunctionName, uStmt, sDetail));
}

// SQLParamData and SQLPutData: nothing is pending, ever.
SQLRETURN noDataPending(std::uint64_t& uLog, std::string_view sFunctionName, SQLHSTMT hstmt) {
  Validated v = validateHandle(uLog, sFunctionName, SQL_HANDLE_STMT, hstmt);
  if (v.nRet != SQL_SUCCESS) return v.nRet;
  const std::uint64_t uStmt = handleNumber(hstmt);
  debugf(uLog, "%v hstmt=%v no data-at-execution parameter is pending", sFunctionName, uStmt);
  return recordError(*v.obj, nullptr, core::Rep2(ODBC_NO_DATA_AT_EXECUTION_PENDING(), sFunctionName, uStmt));
}

}  // namespace

SQLRETURN uniSQLBulkOperations(SQLHSTMT hstmt, SQLSMALLINT Operation) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog,
                  [&] { return qm::Sprintf("SQLBulkOperations hstmt=%v Operation=%v", handleNumber(hstmt), Operation); });
  return trace.Return(refuseOnStatement(uLog, "SQLBulkOperations", hstmt,
                                        qm::Sprintf("Operation=%v (%v)", Operation, bulkOperationName(Operation))));
}

// On a statement, SQLCancel itself (its handle looked up without clearing
// its diagnostics: the call it cancels may be running on another thread).
SQLRETURN uniSQLCancelHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLCancelHandle HandleType=%v InputHandle=%v", FormatHandleType(HandleType),
                       handleNumber(InputHandle));
  });
  if (HandleType == SQL_HANDLE_STMT) {
    const OdbcObjectPtr obj = findHandle(handleNumber(InputHandle));
    if (!obj || obj->m_nHandleType != SQL_HANDLE_STMT) return trace.Return(SQL_INVALID_HANDLE);
    return trace.Return(uniSQLCancel(InputHandle));
  }
  if (HandleType != SQL_HANDLE_DBC) return trace.Return(SQL_INVALID_HANDLE);
  // Without the connection's turn, as on a statement: the records of a
  // call running on the connection on another thread stay as they are,
  // and the refusal is this thread's alone.
  Validated v = validateHandleEx(uLog, "SQLCancelHandle", "handle", SQL_HANDLE_DBC, InputHandle, false, false);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  debugf(uLog, "SQLCancelHandle hdbc=%v: no connection call runs asynchronously", handleNumber(InputHandle));
  return trace.Return(recordOutOfTurn(
      *v.obj, core::Rep2(ODBC_CONNECTION_FUNCTION_NOT_IMPLEMENTED(), "SQLCancelHandle", handleNumber(InputHandle))));
}

SQLRETURN uniSQLCompleteAsync(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLRETURN* AsyncRetCodePtr) {
  (void)AsyncRetCodePtr;  // no asynchronous call ever completes here
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLCompleteAsync HandleType=%v Handle=%v", FormatHandleType(HandleType), handleNumber(Handle));
  });
  if (HandleType != SQL_HANDLE_DBC && HandleType != SQL_HANDLE_STMT) return trace.Return(SQL_INVALID_HANDLE);
  Validated v = validateHandle(uLog, "SQLCompleteAsync", HandleType, Handle);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  const std::uint64_t uHandle = handleNumber(Handle);
  debugf(uLog, "SQLCompleteAsync Handle=%v: nothing runs asynchronously", uHandle);
  return trace.Return(recordError(
      *v.obj, nullptr,
      HandleType == SQL_HANDLE_DBC ? core::Rep2(ODBC_CONNECTION_FUNCTION_NOT_IMPLEMENTED(), "SQLCompleteAsync", uHandle)
                                   : core::Rep2(ODBC_FUNCTION_NOT_IMPLEMENTED(), "SQLCompleteAsync", uHandle)));
}

SQLRETURN uniSQLGetCursorName(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText CursorName, SQLSMALLINT BufferLength,
                              SQLSMALLINT* NameLengthPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetCursorName ApiTargetType=%v hstmt=%v BufferLength=%v", FormatCType(ApiTargetType),
                       uStmt, BufferLength);
  });
  Validated v = validateHandle(uLog, "SQLGetCursorName", SQL_HANDLE_STMT, hstmt);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  OdbcObject& obj = *v.obj;
  if (BufferLength < 0) {
    debugf(uLog, "SQLGetCursorName hstmt=%v invalid BufferLength=%v", uStmt, BufferLength);
    return trace.Return(
        recordError(obj, nullptr, core::Rep3(ODBC_INVALID_LENGTH(), "SQLGetCursorName", uStmt, BufferLength)));
  }
  std::string sName;
  {
    std::lock_guard<std::mutex> lock(g_mutexCursorNames);
    sName = obj.m_sCursorName;
  }
  if (sName.empty()) sName = generatedCursorName(uStmt);
  debugf(uLog, "SQLGetCursorName for %v hstmt=%v CursorName=%v", FormatCType(ApiTargetType), uStmt,
         escapeForLog(sName));
  const CopyResult r =
      copyStringToOutput<SQLSMALLINT>(uLog, ApiTargetType, sName, CursorName, BufferLength, NameLengthPtr);
  if (r.bTruncated) {
    recordWarning(obj, nullptr,
                  core::Rep4(ODBC_TEXT_TRUNCATED(), "SQLGetCursorName", uStmt, "cursor name", r.nCopied));
    return trace.Return(SQL_SUCCESS_WITH_INFO);
  }
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLParamData(SQLHSTMT hstmt, SQLPOINTER* Value) {
  (void)Value;  // nothing is pending, so there is no parameter to name
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] { return qm::Sprintf("SQLParamData hstmt=%v", handleNumber(hstmt)); });
  return trace.Return(noDataPending(uLog, "SQLParamData", hstmt));
}

SQLRETURN uniSQLPutData(SQLHSTMT hstmt, SQLPOINTER DataPtr, SQLLEN StrLen_or_Ind) {
  (void)DataPtr;  // not read: no parameter waits for it
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLPutData hstmt=%v StrLen_or_Ind=%v", handleNumber(hstmt), StrLen_or_Ind);
  });
  return trace.Return(noDataPending(uLog, "SQLPutData", hstmt));
}

SQLRETURN uniSQLSetCursorName(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText CursorName, SQLSMALLINT NameLength) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLSetCursorName ApiTargetType=%v hstmt=%v NameLength=%v", FormatCType(ApiTargetType),
                       uStmt, NameLength);
  });
  Validated v = validateHandle(uLog, "SQLSetCursorName", SQL_HANDLE_STMT, hstmt);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  OdbcObject& obj = *v.obj;
  auto fail = [&](const core::ErrorDescriptor& desc) { return trace.Return(recordError(obj, nullptr, desc)); };
  const bool bWide = ApiTargetType == SQL_C_WCHAR;
  if ((bWide ? static_cast<const void*>(CursorName.pWide) : static_cast<const void*>(CursorName.pNarrow)) == nullptr)
    return fail(core::Rep3(ODBC_NULL_ARGUMENT(), "SQLSetCursorName", uStmt, "CursorName"));
  if (NameLength < 0 && NameLength != SQL_NTS)
    return fail(core::Rep3(ODBC_INVALID_LENGTH(), "SQLSetCursorName", uStmt, int{NameLength}));
  const std::string sCursorName = toString(ApiTargetType, CursorName, NameLength);
  debugf(uLog, "SQLSetCursorName ApiTargetType=%v hstmt=%v sCursorName=%v", FormatCType(ApiTargetType), uStmt,
         escapeForLog(sCursorName));
  if (cursorOpen(obj)) {
    debugf(uLog, "SQLSetCursorName hstmt=%v m_uRowsHandle=%v the cursor is open", uStmt, obj.m_uRowsHandle);
    return fail(core::Rep2(ODBC_CURSOR_OPEN(), "SQLSetCursorName", uStmt));
  }
  // The longest name: what the server allows for object names (when the
  // statement's session reports it).
  const std::uint32_t uMax =
      obj.m_uConnHandle != 0
          ? connectionSession(findConnection(obj.m_uConnHandle).get(), obj.m_uConnHandle)
                .Configuration()
                .M_uMaxObjectNameLengthInChars
          : 0;
  if (sCursorName.empty() || startsWithNoCase(sCursorName, "SQLCUR") || startsWithNoCase(sCursorName, "SQL_CUR") ||
      (uMax != 0 && utf8Characters(sCursorName) > uMax)) {
    debugf(uLog, "SQLSetCursorName hstmt=%v invalid cursor name (at most %v characters)", uStmt, uMax);
    return fail(core::Rep3(ODBC_INVALID_CURSOR_NAME(), "SQLSetCursorName", uStmt, escapeForLog(sCursorName)));
  }
  std::lock_guard<std::mutex> lock(g_mutexCursorNames);
  for (const auto& [uOther, other] : findHandles([&](const OdbcObject& o) {
         return o.m_nHandleType == SQL_HANDLE_STMT && o.m_hdbcParent == obj.m_hdbcParent && &o != &obj;
       })) {
    if (sameName(other->m_sCursorName, sCursorName)) {
      debugf(uLog, "SQLSetCursorName hstmt=%v cursor name already used by hstmt=%v", uStmt, uOther);
      return fail(
          core::Rep4(ODBC_DUPLICATE_CURSOR_NAME(), "SQLSetCursorName", uStmt, escapeForLog(sCursorName), uOther));
    }
  }
  obj.m_sCursorName = sCursorName;
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLSetPos(SQLHSTMT hstmt, SQLSETPOSIROW irow, SQLUSMALLINT fOption, SQLUSMALLINT fLock) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLSetPos hstmt=%v irow=%v fOption=%v fLock=%v", uStmt, irow, fOption, fLock);
  });
  if (fOption != SQL_POSITION)
    return trace.Return(refuseOnStatement(uLog, "SQLSetPos", hstmt,
                                          qm::Sprintf("Operation=%v (%v)", fOption, setPosOperationName(fOption))));
  if (fLock != SQL_LOCK_NO_CHANGE)
    return trace.Return(refuseOnStatement(uLog, "SQLSetPos", hstmt, qm::Sprintf("LockType=%v", fLock)));
  // Positioning needs the current row of an open result.
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLSetPos", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& obj = *w.obj;
  const LeasedConnection* leased = w.leased.get();
  const StatementView view = getStatementEx(uLog, "SQLSetPos", hstmt, false, false, false);
  const std::size_t nValues = obj.m_bRowCells ? obj.m_aRowCells.size() : obj.m_aoFetchedValues.size();
  if (view.nRet != SQL_SUCCESS || view.stmt.bClosed || nValues == 0) {
    debugf(uLog, "SQLSetPos hstmt=%v m_uRowsHandle=%v has no current row", uStmt, obj.m_uRowsHandle);
    return trace.Return(recordError(obj, leased, core::Rep2(ODBC_NO_CURRENT_ROW(), "SQLSetPos", uStmt)));
  }
  if (irow != 1) {
    debugf(uLog, "SQLSetPos hstmt=%v row %v is outside the rowset of one row", uStmt, irow);
    return trace.Return(recordError(obj, leased, core::Rep3(ODBC_ROW_OUT_OF_RANGE(), "SQLSetPos", uStmt, irow)));
  }
  debugf(uLog, "SQLSetPos hstmt=%v positioned on the current row", uStmt);
  return trace.Return(SQL_SUCCESS);
}

}  // namespace hubwire::odbc
