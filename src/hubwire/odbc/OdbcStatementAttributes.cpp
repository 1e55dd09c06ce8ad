// Statement attributes: SQLGetStmtAttr answers the four attributes that name
// a statement's descriptors (the driver manager asks for them right after
// every statement allocation) and accepts a few others without an answer;
// SQLSetStmtAttr stores nothing and always succeeds.
#include <cstring>

#include "hubwire/odbc/OdbcConstants.h"
#include "hubwire/odbc/OdbcDiagnostics.h"
#include "hubwire/odbc/OdbcEntryPoints.h"
#include "hubwire/odbc/OdbcHandles.h"
#include "hubwire/odbc/OdbcLog.h"
#include "platform/Format.h"

namespace hubwire::odbc {

// Answers descriptor queries on a statement and accepts attribute settings without acting on them.
// Both entry points read the log level, open a trace and pass each return code through it. The
// getter resolves the statement handle to its object and leased connection, picks a descriptor
// number from that object and copies it out as a handle. The setter uses its arguments only for
// the trace, so nothing it is given changes what the getter answers.
SQLRETURN uniSQLGetStmtAttr(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, SQLINTEGER Attribute, SQLPOINTER ValuePtr,
                            SQLINTEGER BufferLength, SQLINTEGER* StringLengthPtr) {
  (void)StringLengthPtr;  // never written
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  // The lambda captures by reference, so what it reads is declared before trace and outlives it.
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetStmtAttr ApiTargetType=%v hstmt=%v Attribute=%v BufferLength=%v",
                       FormatCType(ApiTargetType), uStmt, FormatAttribute(Attribute), FormatBufferLength(BufferLength));
  });
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLGetStmtAttr", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  // Refers into w, which must stay in scope while obj is used.
  const OdbcObject& obj = *w.obj;
  std::uint64_t uDesc = 0;
  // Only the four descriptor cases break out to the copy below; the others return from here.
  switch (Attribute) {
    case SQL_ATTR_APP_ROW_DESC: uDesc = obj.m_hdescCurrentARD; break;
    case SQL_ATTR_APP_PARAM_DESC: uDesc = obj.m_hdescCurrentAPD; break;
    case SQL_ATTR_IMP_ROW_DESC: uDesc = obj.m_hdescImplicitIRD; break;
    case SQL_ATTR_IMP_PARAM_DESC: uDesc = obj.m_hdescImplicitIPD; break;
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
  // A null ValuePtr still succeeds. Otherwise the handle value itself is copied, sizeof hdesc
  // bytes whatever BufferLength says, and memcpy needs no alignment from the caller's buffer.
  if (ValuePtr != nullptr) {
    const SQLHDESC hdesc = handleFromNumber(uDesc);
    std::memcpy(ValuePtr, &hdesc, sizeof hdesc);
  }
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLSetStmtAttr(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, SQLINTEGER Attribute, SQLPOINTER ValuePtr,
                            SQLINTEGER StringLength) {
  (void)ValuePtr;  // not followed
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    // Attribute is logged as its plain number here, not through FormatAttribute as in the getter.
    return qm::Sprintf("SQLSetStmtAttr ApiTargetType=%v hstmt=%v Attribute=%v StringLength=%v",
                       FormatCType(ApiTargetType), handleNumber(hstmt), Attribute, StringLength);
  });
  return trace.Return(SQL_SUCCESS);
}

}  // namespace hubwire::odbc
