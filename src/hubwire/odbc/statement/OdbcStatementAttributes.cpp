// Statement attributes: SQLGetStmtAttr answers the four attributes that name
// a statement's descriptors (the driver manager asks for them right after
// every statement allocation) and accepts a few others without an answer;
// SQLSetStmtAttr stores nothing. Fetch and execute move one row or parameter
// set per call, so an array size (row array, rowset, parameter sets) other
// than 1 is answered with an 01S02 warning and 1 stays in effect; SQLGetStmtAttr
// reports that 1. Bind offsets and row-wise bind types are refused with
// HYC00: buffers are read and written at the bound addresses themselves, so
// taking such a value would have the driver follow pointers the application
// does not mean. Every other attribute and value is accepted as it comes.
#include <cstdint>
#include <cstring>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "platform/Format.h"

namespace hubwire::odbc {

SQLRETURN uniSQLGetStmtAttr(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, SQLINTEGER Attribute, SQLPOINTER ValuePtr,
                            SQLINTEGER BufferLength, SQLINTEGER* StringLengthPtr) {
  (void)StringLengthPtr;  // never written
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetStmtAttr ApiTargetType=%v hstmt=%v Attribute=%v BufferLength=%v",
                       FormatCType(ApiTargetType), uStmt, FormatAttribute(Attribute), FormatBufferLength(BufferLength));
  });
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLGetStmtAttr", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  const OdbcObject& obj = *w.obj;
  std::uint64_t uDesc = 0;
  switch (Attribute) {
    case SQL_ATTR_APP_ROW_DESC: uDesc = obj.m_hdescCurrentARD; break;
    case SQL_ATTR_APP_PARAM_DESC: uDesc = obj.m_hdescCurrentAPD; break;
    case SQL_ATTR_IMP_ROW_DESC: uDesc = obj.m_hdescImplicitIRD; break;
    case SQL_ATTR_IMP_PARAM_DESC: uDesc = obj.m_hdescImplicitIPD; break;
    case SQL_ROWSET_SIZE:
    case SQL_ATTR_PARAMSET_SIZE:
    case SQL_ATTR_ROW_ARRAY_SIZE:
      if (ValuePtr != nullptr) {
        const SQLULEN uSize = 1;
        std::memcpy(ValuePtr, &uSize, sizeof uSize);
      }
      return trace.Return(SQL_SUCCESS);
    case SQL_ATTR_CURSOR_SENSITIVITY:
    case SQL_ATTR_CURSOR_SCROLLABLE:
    case SQL_ATTR_ASYNC_ENABLE:
    case SQL_ATTR_CONCURRENCY:
    case SQL_ATTR_ASYNC_STMT_EVENT:
    case SQL_ATTR_ASYNC_STMT_NOTIFICATION_CALLBACK:
    case SQL_ATTR_ASYNC_STMT_NOTIFICATION_CONTEXT:
      return trace.Return(SQL_SUCCESS);  // nothing written
    default:
      return trace.Return(recordError(*w.obj, w.leased.get(),
                                      core::Rep3(core::E_229, "SQLGetStmtAttr", uStmt, FormatAttribute(Attribute))));
  }
  if (ValuePtr != nullptr) {
    const SQLHDESC hdesc = handleFromNumber(uDesc);
    std::memcpy(ValuePtr, &hdesc, sizeof hdesc);
  }
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLSetStmtAttr(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, SQLINTEGER Attribute, SQLPOINTER ValuePtr,
                            SQLINTEGER StringLength) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLSetStmtAttr ApiTargetType=%v hstmt=%v Attribute=%v StringLength=%v",
                       FormatCType(ApiTargetType), uStmt, Attribute, StringLength);
  });
  // ValuePtr is never followed: an array size, a bind type or an offset
  // pointer comes as the argument itself.
  const SQLULEN uValue = reinterpret_cast<std::uintptr_t>(ValuePtr);
  const bool bArraySize =
      Attribute == SQL_ROWSET_SIZE || Attribute == SQL_ATTR_PARAMSET_SIZE || Attribute == SQL_ATTR_ROW_ARRAY_SIZE;
  const bool bNotHonoured =
      ((Attribute == SQL_ATTR_PARAM_BIND_OFFSET_PTR || Attribute == SQL_ATTR_ROW_BIND_OFFSET_PTR) && uValue != 0) ||
      (Attribute == SQL_ATTR_PARAM_BIND_TYPE && uValue != SQL_PARAM_BIND_BY_COLUMN) ||
      (Attribute == SQL_ATTR_ROW_BIND_TYPE && uValue != SQL_BIND_BY_COLUMN);
  if (!bNotHonoured && (!bArraySize || uValue == 1)) return trace.Return(SQL_SUCCESS);
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLSetStmtAttr", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  if (bNotHonoured) {
    debugf(uLog, "SQLSetStmtAttr hstmt=%v %v %v not supported", uStmt, FormatAttribute(Attribute), uValue);
    return trace.Return(recordError(*w.obj, w.leased.get(),
                                    core::Rep4(ODBC_ATTRIBUTE_NOT_IMPLEMENTED(), "SQLSetStmtAttr", uStmt,
                                               FormatAttribute(Attribute), uValue)));
  }
  const SQLULEN uSize = uValue;
  debugf(uLog, "SQLSetStmtAttr hstmt=%v %v %v not taken, 1 kept", uStmt, FormatAttribute(Attribute), uSize);
  recordWarning(*w.obj, w.leased.get(),
                core::Rep4(ODBC_ARRAY_SIZE_NOT_TAKEN(), "SQLSetStmtAttr", uStmt, FormatAttribute(Attribute), uSize));
  return trace.Return(SQL_SUCCESS_WITH_INFO);
}

}  // namespace hubwire::odbc
