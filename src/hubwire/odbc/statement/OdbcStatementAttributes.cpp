// Statement attributes. SQLGetStmtAttr answers the four attributes that
// name a statement's descriptors (the driver manager asks for them right
// after every statement allocation) and the values in effect of the
// attributes that describe the cursor and the arrays: a forward-only,
// read-only, insensitive cursor without bookmarks, one row per fetch and
// one parameter set per execution, nothing asynchronous, no time-out or row
// limit. SQLSetStmtAttr takes the values that keep those; another value is
// either replaced by the one in effect with an 01S02 warning (array sizes,
// cursor type, concurrency, time-out, row and length limits, keyset size,
// escape scanning, data retrieval), or refused with HYC00 and nothing
// changed (bind offsets and row-wise binding, whose buffers the driver would
// not read where the application means; scrollable and sensitive cursors,
// bookmarks, asynchronous execution; descriptors other than the statement's
// own). Setting an implementation descriptor is HY017. The addresses of the
// rows-fetched count, the row status and row operation arrays, the
// parameter sets processed count and the parameter status array are kept in
// the descriptor fields they stand for (IRD, ARD, IPD), where fetch and
// execution write them, and are given back; a parameter operation array is
// refused (execution reads none). An attribute the driver does not know, or
// one that can only be read, is HY092.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "platform/Format.h"

namespace hubwire::odbc {

namespace {

constexpr SQLINTEGER SQL_ATTR_QUERY_TIMEOUT = 0;
constexpr SQLINTEGER SQL_ATTR_MAX_ROWS = 1;
constexpr SQLINTEGER SQL_ATTR_NOSCAN = 2;
constexpr SQLINTEGER SQL_ATTR_MAX_LENGTH = 3;
constexpr SQLINTEGER SQL_ATTR_CURSOR_TYPE = 6;
constexpr SQLINTEGER SQL_ATTR_KEYSET_SIZE = 8;
constexpr SQLINTEGER SQL_ATTR_RETRIEVE_DATA = 11;
constexpr SQLINTEGER SQL_ATTR_USE_BOOKMARKS = 12;
constexpr SQLINTEGER SQL_ATTR_SIMULATE_CURSOR = 10;
constexpr SQLINTEGER SQL_ATTR_ENABLE_AUTO_IPD = 15;
constexpr SQLINTEGER SQL_ATTR_FETCH_BOOKMARK_PTR = 16;
constexpr SQLINTEGER SQL_ATTR_PARAM_OPERATION_PTR = 19;
constexpr SQLINTEGER SQL_ATTR_PARAM_STATUS_PTR = 20;
constexpr SQLINTEGER SQL_ATTR_PARAMS_PROCESSED_PTR = 21;
constexpr SQLINTEGER SQL_ATTR_ROW_OPERATION_PTR = 24;
constexpr SQLINTEGER SQL_ATTR_ROW_STATUS_PTR = 25;
constexpr SQLINTEGER SQL_ATTR_ROWS_FETCHED_PTR = 26;

// The descriptor field an address attribute stands for: the header field
// SQL_DESC_ARRAY_STATUS_PTR or SQL_DESC_ROWS_PROCESSED_PTR of one of the
// statement's descriptors.
struct PointerField {
  enum class Desc { ARD, APD, IRD, IPD } desc;
  bool bArrayStatus;  // else the rows processed
};

std::optional<PointerField> pointerField(SQLINTEGER Attribute) {
  using D = PointerField::Desc;
  switch (Attribute) {
    case SQL_ATTR_ROW_STATUS_PTR: return PointerField{D::IRD, true};
    case SQL_ATTR_ROWS_FETCHED_PTR: return PointerField{D::IRD, false};
    case SQL_ATTR_PARAM_STATUS_PTR: return PointerField{D::IPD, true};
    case SQL_ATTR_PARAMS_PROCESSED_PTR: return PointerField{D::IPD, false};
    case SQL_ATTR_ROW_OPERATION_PTR: return PointerField{D::ARD, true};
    case SQL_ATTR_PARAM_OPERATION_PTR: return PointerField{D::APD, true};
    default: return std::nullopt;
  }
}

// The descriptor record of a pointer field (the statement's own four).
OdbcObjectPtr descriptorOf(const OdbcObject& stmt, PointerField::Desc d) {
  switch (d) {
    case PointerField::Desc::IRD: return stmt.m_pIRD;
    case PointerField::Desc::IPD: return stmt.m_pIPD;
    case PointerField::Desc::ARD: return findHandle(stmt.m_hdescCurrentARD);
    default: return findHandle(stmt.m_hdescCurrentAPD);
  }
}

// The value in effect of an attribute that describes the cursor or the
// arrays, with its name for the 01S02 warning.
struct InEffect {
  SQLULEN uValue;
  const char* pcName;
};

std::optional<InEffect> valueInEffect(SQLINTEGER Attribute) {
  switch (Attribute) {
    case SQL_ROWSET_SIZE:
    case SQL_ATTR_PARAMSET_SIZE:
    case SQL_ATTR_ROW_ARRAY_SIZE: return InEffect{1, "1"};
    case SQL_ATTR_CURSOR_TYPE: return InEffect{0, "0 (SQL_CURSOR_FORWARD_ONLY)"};
    case SQL_ATTR_CONCURRENCY: return InEffect{1, "1 (SQL_CONCUR_READ_ONLY)"};
    case SQL_ATTR_QUERY_TIMEOUT:
    case SQL_ATTR_MAX_ROWS:
    case SQL_ATTR_MAX_LENGTH:
    case SQL_ATTR_KEYSET_SIZE: return InEffect{0, "0"};
    case SQL_ATTR_NOSCAN: return InEffect{0, "0 (SQL_NOSCAN_OFF)"};
    case SQL_ATTR_RETRIEVE_DATA: return InEffect{1, "1 (SQL_RD_ON)"};
    case SQL_ATTR_CURSOR_SENSITIVITY: return InEffect{1, "1 (SQL_INSENSITIVE)"};
    case SQL_ATTR_CURSOR_SCROLLABLE: return InEffect{0, "0 (SQL_NONSCROLLABLE)"};
    case SQL_ATTR_ASYNC_ENABLE: return InEffect{0, "0 (SQL_ASYNC_ENABLE_OFF)"};
    case SQL_ATTR_USE_BOOKMARKS: return InEffect{0, "0 (SQL_UB_OFF)"};
    case SQL_ATTR_ROW_BIND_TYPE:
    case SQL_ATTR_PARAM_BIND_TYPE: return InEffect{0, "0"};
    // Addresses: none.
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR:
    case SQL_ATTR_ROW_BIND_OFFSET_PTR:
    case SQL_ATTR_ASYNC_STMT_EVENT:
    case SQL_ATTR_ASYNC_STMT_NOTIFICATION_CALLBACK:
    case SQL_ATTR_ASYNC_STMT_NOTIFICATION_CONTEXT:
    case SQL_ATTR_FETCH_BOOKMARK_PTR: return InEffect{0, "0"};
    case SQL_ATTR_METADATA_ID: return InEffect{0, "0 (SQL_FALSE)"};
    case SQL_ATTR_ENABLE_AUTO_IPD: return InEffect{0, "0 (SQL_FALSE)"};
    case SQL_ATTR_SIMULATE_CURSOR: return InEffect{0, "0 (SQL_SC_NON_UNIQUE)"};
    default: return std::nullopt;
  }
}

// What SQLSetStmtAttr does with a value other than the one in effect.
enum class Other { Kept, Refused, Taken };

Other otherValue(SQLINTEGER Attribute, SQLULEN uValue) {
  switch (Attribute) {
    case SQL_ROWSET_SIZE:
    case SQL_ATTR_PARAMSET_SIZE:
    case SQL_ATTR_ROW_ARRAY_SIZE:
    case SQL_ATTR_CURSOR_TYPE:
    case SQL_ATTR_CONCURRENCY:
    case SQL_ATTR_QUERY_TIMEOUT:
    case SQL_ATTR_MAX_ROWS:
    case SQL_ATTR_MAX_LENGTH:
    case SQL_ATTR_KEYSET_SIZE:
    case SQL_ATTR_NOSCAN:
    case SQL_ATTR_RETRIEVE_DATA:
    case SQL_ATTR_METADATA_ID:
    case SQL_ATTR_SIMULATE_CURSOR: return Other::Kept;
    // SQL_UNSPECIFIED is an insensitive cursor here.
    case SQL_ATTR_CURSOR_SENSITIVITY: return uValue == 0 ? Other::Taken : Other::Refused;
    case SQL_ATTR_CURSOR_SCROLLABLE:
    case SQL_ATTR_ASYNC_ENABLE:
    case SQL_ATTR_USE_BOOKMARKS:
    case SQL_ATTR_ROW_BIND_TYPE:
    case SQL_ATTR_PARAM_BIND_TYPE:
    case SQL_ATTR_PARAM_BIND_OFFSET_PTR:
    case SQL_ATTR_ROW_BIND_OFFSET_PTR:
    case SQL_ATTR_ASYNC_STMT_EVENT:
    case SQL_ATTR_ASYNC_STMT_NOTIFICATION_CALLBACK:
    case SQL_ATTR_ASYNC_STMT_NOTIFICATION_CONTEXT:
    case SQL_ATTR_ENABLE_AUTO_IPD:
    case SQL_ATTR_FETCH_BOOKMARK_PTR: return Other::Refused;
    default: return Other::Taken;
  }
}

}  // namespace

SQLRETURN uniSQLGetStmtAttr(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, SQLINTEGER Attribute, SQLPOINTER ValuePtr,
                            SQLINTEGER BufferLength, SQLINTEGER* StringLengthPtr) {
  (void)StringLengthPtr;  // never written: no attribute here is a text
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
    default:
      if (const std::optional<PointerField> f = pointerField(Attribute)) {
        const OdbcObjectPtr d = descriptorOf(obj, f->desc);
        SQLPOINTER p = nullptr;
        if (d) p = f->bArrayStatus ? static_cast<SQLPOINTER>(d->m_pDescArrayStatusPtr)
                                   : static_cast<SQLPOINTER>(d->m_pDescRowsProcessedPtr);
        if (ValuePtr != nullptr) std::memcpy(ValuePtr, &p, sizeof p);
        return trace.Return(SQL_SUCCESS);
      }
      if (const std::optional<InEffect> e = valueInEffect(Attribute)) {
        // Every one of them is an SQLULEN or an address, of one size.
        static_assert(sizeof(SQLULEN) == sizeof(SQLPOINTER));
        if (ValuePtr != nullptr) std::memcpy(ValuePtr, &e->uValue, sizeof e->uValue);
        return trace.Return(SQL_SUCCESS);
      }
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
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLSetStmtAttr", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& obj = *w.obj;
  const LeasedConnection* leased = w.leased.get();
  // ValuePtr is never followed: a number or an address comes as the
  // argument itself.
  const SQLULEN uValue = reinterpret_cast<std::uintptr_t>(ValuePtr);
  auto refuse = [&] {
    debugf(uLog, "SQLSetStmtAttr hstmt=%v %v %v not supported", uStmt, FormatAttribute(Attribute), uValue);
    return trace.Return(recordError(obj, leased,
                                    core::Rep4(ODBC_ATTRIBUTE_NOT_IMPLEMENTED(), "SQLSetStmtAttr", uStmt,
                                               FormatAttribute(Attribute), uValue)));
  };
  switch (Attribute) {
    case SQL_ATTR_APP_ROW_DESC:
    case SQL_ATTR_APP_PARAM_DESC: {
      // The statement's own descriptor (or none, which means it) stays
      // current; fetch and execute read no other.
      const std::uint64_t uOwn =
          Attribute == SQL_ATTR_APP_ROW_DESC ? obj.m_hdescImplicitARD : obj.m_hdescImplicitAPD;
      if (uValue == 0 || uValue == uOwn) return trace.Return(SQL_SUCCESS);
      return refuse();
    }
    case SQL_ATTR_IMP_ROW_DESC:
    case SQL_ATTR_IMP_PARAM_DESC:
      debugf(uLog, "SQLSetStmtAttr hstmt=%v %v cannot be set", uStmt, FormatAttribute(Attribute));
      return trace.Return(recordError(
          obj, leased, core::Rep2(ODBC_IMPLICIT_DESCRIPTOR_ATTRIBUTE(), uStmt, FormatAttribute(Attribute))));
    default: break;
  }
  if (const std::optional<PointerField> f = pointerField(Attribute)) {
    // A parameter operation array would ask execution to skip the set it
    // marks, which it does not read: refused, unless it is none.
    if (Attribute == SQL_ATTR_PARAM_OPERATION_PTR && ValuePtr != nullptr) return refuse();
    const OdbcObjectPtr d = descriptorOf(obj, f->desc);
    if (!d) return trace.Return(SQL_INVALID_HANDLE);
    if (f->bArrayStatus) d->m_pDescArrayStatusPtr = static_cast<SQLUSMALLINT*>(ValuePtr);
    else d->m_pDescRowsProcessedPtr = static_cast<SQLULEN*>(ValuePtr);
    debugf(uLog, "SQLSetStmtAttr hstmt=%v %v set to %v", uStmt, FormatAttribute(Attribute), uValue);
    return trace.Return(SQL_SUCCESS);
  }
  const std::optional<InEffect> e = valueInEffect(Attribute);
  if (!e) {
    // Unknown here, or one that can only be read (SQL_ATTR_ROW_NUMBER).
    debugf(uLog, "SQLSetStmtAttr hstmt=%v invalid attribute %v", uStmt, FormatAttribute(Attribute));
    return trace.Return(recordError(
        obj, leased, core::Rep3(ODBC_SET_ATTR_INVALID(), "SQLSetStmtAttr", uStmt, FormatAttribute(Attribute))));
  }
  if (uValue == e->uValue) return trace.Return(SQL_SUCCESS);
  switch (otherValue(Attribute, uValue)) {
    case Other::Taken: return trace.Return(SQL_SUCCESS);
    case Other::Refused: return refuse();
    case Other::Kept: break;
  }
  debugf(uLog, "SQLSetStmtAttr hstmt=%v %v %v not taken, %v kept", uStmt, FormatAttribute(Attribute), uValue,
         e->pcName);
  if (Attribute == SQL_ROWSET_SIZE || Attribute == SQL_ATTR_PARAMSET_SIZE || Attribute == SQL_ATTR_ROW_ARRAY_SIZE)
    recordWarning(obj, leased,
                  core::Rep4(ODBC_ARRAY_SIZE_NOT_TAKEN(), "SQLSetStmtAttr", uStmt, FormatAttribute(Attribute), uValue));
  else
    recordWarning(obj, leased,
                  core::Rep4(ODBC_OPTION_VALUE_CHANGED(), uStmt, FormatAttribute(Attribute), uValue, e->pcName));
  return trace.Return(SQL_SUCCESS_WITH_INFO);
}

}  // namespace hubwire::odbc
