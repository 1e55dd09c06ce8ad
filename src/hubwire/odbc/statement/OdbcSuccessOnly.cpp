// The entry points that only report success: bulk operations, cancelling a
// handle, asynchronous completion, data at execution, positioned operations
// and cursor names. They look up no handle (so only the bits of
// QUELMARK_ODBC_LOG apply), change nothing, record and clear no diagnostic,
// and answer SQL_SUCCESS. SQLCancelHandle leaves a running request running;
// SQLCancel (OdbcExecute.cpp) interrupts one.
#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "platform/Format.h"

namespace hubwire::odbc {

SQLRETURN uniSQLBulkOperations(SQLHSTMT hstmt, SQLSMALLINT Operation) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog,
                  [&] { return qm::Sprintf("SQLBulkOperations hstmt=%v Operation=%v", handleNumber(hstmt), Operation); });
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLCancelHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLCancelHandle HandleType=%v InputHandle=%v", FormatHandleType(HandleType),
                       handleNumber(InputHandle));
  });
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLCompleteAsync(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLRETURN* AsyncRetCodePtr) {
  (void)AsyncRetCodePtr;  // nothing is stored through it
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLCompleteAsync HandleType=%v Handle=%v", FormatHandleType(HandleType), handleNumber(Handle));
  });
  return trace.Return(SQL_SUCCESS);
}

// CursorName is an output buffer that this call never writes, so its debug
// line shows no text from it: nothing the call wrote is there to read.
SQLRETURN uniSQLGetCursorName(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText CursorName, SQLSMALLINT BufferLength,
                              SQLSMALLINT* NameLengthPtr) {
  (void)CursorName, (void)NameLengthPtr;
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetCursorName ApiTargetType=%v hstmt=%v BufferLength=%v", FormatCType(ApiTargetType),
                       handleNumber(hstmt), BufferLength);
  });
  debugf(uLog, "SQLGetCursorName for %v hstmt=%v CursorName=%v", FormatCType(ApiTargetType), handleNumber(hstmt), "");
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLParamData(SQLHSTMT hstmt, SQLPOINTER* Value) {
  (void)Value;  // not written
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] { return qm::Sprintf("SQLParamData hstmt=%v", handleNumber(hstmt)); });
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLPutData(SQLHSTMT hstmt, SQLPOINTER DataPtr, SQLLEN StrLen_or_Ind) {
  (void)DataPtr;  // not read
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLPutData hstmt=%v StrLen_or_Ind=%v", handleNumber(hstmt), StrLen_or_Ind);
  });
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLSetCursorName(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText CursorName, SQLSMALLINT NameLength) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLSetCursorName ApiTargetType=%v hstmt=%v NameLength=%v", FormatCType(ApiTargetType),
                       handleNumber(hstmt), NameLength);
  });
  // The name is read as every text argument is, shown, and kept nowhere.
  const std::string sCursorName = toString(ApiTargetType, CursorName, NameLength);
  debugf(uLog, "SQLSetCursorName ApiTargetType=%v hstmt=%v sCursorName=%v", FormatCType(ApiTargetType),
         handleNumber(hstmt), escapeForLog(sCursorName));
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLSetPos(SQLHSTMT hstmt, SQLSETPOSIROW irow, SQLUSMALLINT fOption, SQLUSMALLINT fLock) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLSetPos hstmt=%v irow=%v fOption=%v fLock=%v", handleNumber(hstmt), irow, fOption, fLock);
  });
  return trace.Return(SQL_SUCCESS);
}

}  // namespace hubwire::odbc
