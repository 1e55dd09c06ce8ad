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
// own). Setting an implementation descriptor is HY017. Every other attribute
// is accepted as it comes.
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
    case SQL_ATTR_ASYNC_STMT_NOTIFICATION_CONTEXT: return InEffect{0, "0"};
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
    case SQL_ATTR_RETRIEVE_DATA: return Other::Kept;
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
    case SQL_ATTR_ASYNC_STMT_NOTIFICATION_CONTEXT: return Other::Refused;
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
  const std::optional<InEffect> e = valueInEffect(Attribute);
  if (!e || uValue == e->uValue) return trace.Return(SQL_SUCCESS);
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
