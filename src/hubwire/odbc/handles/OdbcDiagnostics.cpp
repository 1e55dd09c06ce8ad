#include "hubwire/odbc/handles/OdbcDiagnostics.h"

#include <cstring>
#include <optional>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "platform/Format.h"
#include "platform/dbi/Pool.h"

namespace hubwire::odbc {
namespace {

constexpr std::string_view ODBC_3_0 = "ODBC 3.0";
constexpr std::string_view ISO_9075 = "ISO 9075";

// The SQLSTATEs whose subclass ODBC 3.0 defines.
constexpr std::string_view ODBC_SUBCLASSES[] = {
    "01S00", "01S01", "01S02", "01S06", "01S07", "07S01", "08S01", "21S01", "21S02", "25S01", "25S02",
    "25S03", "42S01", "42S02", "42S11", "42S12", "42S21", "42S22", "HY095", "HY097", "HY098", "HY099",
    "HY100", "HY101", "HY105", "HY107", "HY109", "HY110", "HY111", "HYT00", "HYT01", "IM001", "IM002",
    "IM003", "IM004", "IM005", "IM006", "IM007", "IM008", "IM010", "IM011", "IM012"};

template <class T>
void writeNumber(SQLPOINTER p, T v) {
  if (p != nullptr) std::memcpy(p, &v, sizeof v);
}

// What one diagnostics read answers: a number, a text, or nothing.
struct DiagAnswer {
  SQLRETURN nRet = SQL_SUCCESS;
  std::int64_t nAvailable = 0;  // bytes of the text form written (text answers)
};

// What one diagnostics call reads of its handle, once: the record count as
// the calling thread sees it and a copy of the record asked for, so that
// every field the call answers comes from that one record (another
// thread's call may clear and post records meanwhile); and, for the fields
// that need them, the live connection and the statement's open result.
struct DiagRead {
  SQLRETURN nRet = SQL_SUCCESS;  // SQL_INVALID_HANDLE, or SQL_NO_DATA for a record beyond the count
  OdbcObjectPtr obj;
  CallHold hold;  // a statement's turn, had without waiting
  std::size_t nRecords = 0;
  qm::Error rec;  // record RecNumber (a header field: none)
  std::shared_ptr<LeasedConnection> leased;
  std::shared_ptr<ActiveRow> active;
};

bool needsSession(SQLSMALLINT DiagIdentifier) {
  return DiagIdentifier == SQL_DIAG_CONNECTION_NAME || DiagIdentifier == SQL_DIAG_SERVER_NAME;
}
bool needsResult(SQLSMALLINT DiagIdentifier) {
  return DiagIdentifier == SQL_DIAG_ROW_COUNT || DiagIdentifier == SQL_DIAG_DYNAMIC_FUNCTION ||
         DiagIdentifier == SQL_DIAG_DYNAMIC_FUNCTION_CODE;
}

// The handle validated without clearing, then its records read under their
// lock (DiagIdentifier names the first field answered, for the log).
DiagRead readDiagnostics(std::uint64_t& uLog, SQLSMALLINT ApiTargetType, SQLSMALLINT HandleType, SQLHANDLE Handle,
                         SQLSMALLINT RecNumber, SQLSMALLINT DiagIdentifier, bool bSession, bool bResult) {
  DiagRead r;
  // The records are read while a call on another thread runs on the
  // statement (its turn is not waited for); its result is then not looked
  // at, as for a statement without one.
  Validated v =
      validateHandleEx(uLog, "SQLGetDiagField", "handle", HandleType, Handle, false, false, TurnWait::Read);
  if (v.nRet != SQL_SUCCESS) {
    r.nRet = v.nRet;
    return r;
  }
  r.obj = std::move(v.obj);
  r.hold = std::move(v.hold);
  r.nRecords = r.obj->readError(RecNumber >= 1 ? static_cast<std::size_t>(RecNumber) : 0, &r.rec);
  if (RecNumber >= 1 && static_cast<std::size_t>(RecNumber) > r.nRecords) {
    debugf(uLog,
           "SQLGetDiagField ApiTargetType=%v HandleType=%v Handle=%v RecNumber=%v DiagIdentifier=%v out of range for "
           "record count %v",
           FormatCType(ApiTargetType), FormatHandleType(HandleType), handleNumber(Handle), RecNumber,
           FormatDiagIdentifier(DiagIdentifier), r.nRecords);
    r.nRet = SQL_NO_DATA;
    return r;
  }
  if (!bSession && !bResult) return r;
  if (HandleType == SQL_HANDLE_STMT && !r.hold.held()) {
    // A statement keeps the connection handle it was allocated with.
    if (r.obj->m_uConnHandle != 0) r.leased = findConnection(r.obj->m_uConnHandle);
    if (r.leased && !r.leased->m_con) r.leased.reset();
  } else if (HandleType == SQL_HANDLE_DBC || HandleType == SQL_HANDLE_STMT) {
    r.leased = getObjectAndConnectionForHandle(uLog, "SQLGetDiagField", HandleType, Handle, false).leased;
    if (HandleType == SQL_HANDLE_STMT && bResult)
      r.active = getStatementEx(uLog, "SQLGetDiagField", Handle, false, false).stmt.active;
  }
  return r;
}

// uniSQLGetDiagField with a byte capacity wide enough for SQLGetDiagRecW
// (twice a character count) and the available length in 64 bits; with
// pRead, the field comes from what SQLGetDiagRec read once for its three.
DiagAnswer diagField(SQLSMALLINT ApiTargetType, SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber,
                     SQLSMALLINT DiagIdentifier, SQLPOINTER DiagInfoPtr, std::int64_t nBufferLength,
                     bool bWantLength, const DiagRead* pRead = nullptr) {
  std::uint64_t uLog = getEnvOdbcLogLevel() | (pRead != nullptr && pRead->obj ? pRead->obj->m_uLog : 0);
  const std::uint64_t uHandle = handleNumber(Handle);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetDiagField ApiTargetType=%v HandleType=%v Handle=%v RecNumber=%v DiagIdentifier=%v "
                       "BufferLength=%v",
                       FormatCType(ApiTargetType), FormatHandleType(HandleType), uHandle, formatDiagRecNumber(RecNumber),
                       FormatDiagIdentifier(DiagIdentifier), nBufferLength);
  });
  DiagAnswer a;
  const std::optional<std::string_view> kind = diagIdentifierKind(DiagIdentifier);
  const bool bHeader = kind && *kind == "header";
  if (!kind || (bHeader && RecNumber != 0) || (!bHeader && RecNumber < 1)) {
    debugf(uLog,
           "SQLGetDiagField ApiTargetType=%v HandleType=%v Handle=%v RecNumber=%v DiagIdentifier=%v invalid RecNumber",
           FormatCType(ApiTargetType), FormatHandleType(HandleType), uHandle, RecNumber,
           FormatDiagIdentifier(DiagIdentifier));
    a.nRet = trace.Return(SQL_ERROR);
    return a;
  }
  DiagRead own;
  if (pRead == nullptr)
    own = readDiagnostics(uLog, ApiTargetType, HandleType, Handle, RecNumber, DiagIdentifier,
                          needsSession(DiagIdentifier), needsResult(DiagIdentifier));
  const DiagRead& r = pRead != nullptr ? *pRead : own;
  if (r.nRet != SQL_SUCCESS) {
    a.nRet = trace.Return(r.nRet);
    return a;
  }
  const qm::Error* rec = RecNumber >= 1 ? &r.rec : nullptr;
  const std::string sSQLState = rec ? diagSQLState(*rec) : std::string();
  std::optional<ResultSummary> summary;
  if (r.active && r.active->m_quelmarkRows) summary = r.active->m_quelmarkRows->GetResultMetadata();

  auto text = [&](std::string_view s) {
    if (nBufferLength < 0 || (ApiTargetType == SQL_C_WCHAR && nBufferLength % 2 != 0)) {
      debugf(uLog, "SQLGetDiagField ApiTargetType=%v %v BufferLength=%v", FormatCType(ApiTargetType),
             nBufferLength < 0 ? "invalid" : "odd", nBufferLength);
      return trace.Return(SQL_ERROR);
    }
    SQLLEN nAvailable = 0;
    const CopyResult c = copyStringToBytesOutput<SQLLEN>(uLog, ApiTargetType, s, DiagInfoPtr, nBufferLength,
                                                         bWantLength ? &nAvailable : nullptr);
    a.nAvailable = nAvailable;
    return trace.Return(c.bTruncated ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
  };

  switch (DiagIdentifier) {
    case SQL_DIAG_NUMBER:
      writeNumber<SQLINTEGER>(DiagInfoPtr, static_cast<SQLINTEGER>(r.nRecords));
      a.nRet = trace.Return(SQL_SUCCESS);
      return a;
    case SQL_DIAG_NATIVE:
      writeNumber<SQLINTEGER>(DiagInfoPtr, static_cast<SQLINTEGER>(diagNativeError(*rec)));
      a.nRet = trace.Return(SQL_SUCCESS);
      return a;
    case SQL_DIAG_ROW_COUNT:
      if (!summary) break;
      writeNumber<SQLLEN>(DiagInfoPtr, static_cast<SQLLEN>(summary->M_uActivityCount));
      a.nRet = trace.Return(SQL_SUCCESS);
      return a;
    case SQL_DIAG_DYNAMIC_FUNCTION_CODE: {
      if (!summary) break;
      const SQLINTEGER nCode = dynamicFunctionCode(summary->M_uActivityType);
      debugf(uLog, "SQLGetDiagField hstmt=%v SQL_DIAG_DYNAMIC_FUNCTION_CODE=%v", uHandle,
             FormatDynamicFunctionCode(nCode, summary->M_sActivityName));
      writeNumber<SQLINTEGER>(DiagInfoPtr, nCode);
      a.nRet = trace.Return(SQL_SUCCESS);
      return a;
    }
    case SQL_DIAG_DYNAMIC_FUNCTION:
      if (!summary) break;
      a.nRet = text(summary->M_sActivityName);
      return a;
    case SQL_DIAG_SQLSTATE:
      a.nRet = text(sSQLState);
      return a;
    case SQL_DIAG_MESSAGE_TEXT:
      a.nRet = text(rec->Text());
      return a;
    case SQL_DIAG_CLASS_ORIGIN:
      a.nRet = text(classOrigin(sSQLState));
      return a;
    case SQL_DIAG_SUBCLASS_ORIGIN:
      a.nRet = text(subclassOrigin(sSQLState));
      return a;
    case SQL_DIAG_CONNECTION_NAME:
    case SQL_DIAG_SERVER_NAME: {
      const core::Session session =
          r.leased ? connectionSession(r.leased.get(), loadConnHandle(*r.obj)) : core::Session();
      const std::string sHost = session ? session.HostName() : std::string();
      debugf(uLog, "SQLGetDiagField Handle=%v server name %v", uHandle, escapeForLog(sHost));
      a.nRet = text(sHost);
      return a;
    }
    default:
      break;  // SQL_DIAG_CURSOR_ROW_COUNT, SQL_DIAG_ROW_NUMBER, SQL_DIAG_COLUMN_NUMBER, SQL_DIAG_RETURNCODE
  }
  a.nRet = trace.Return(SQL_NO_DATA);
  return a;
}

}  // namespace

namespace {

// The failure of a call that found the session given up before it began:
// the database-interface layer discarded the connection at an earlier
// call's bad-connection error, which its text names (the 530 of the cancel
// or the 531 of the time-out that gave the session up; the binding layer
// leads it with the driver's closed-connection error). That ender ended
// the earlier call, not this one, which answers the link failure first.
bool givenUpBefore(const qm::Error& err) { return !err.IsNil() && err.Is(qm::dbi::ErrConnDone()); }

}  // namespace

bool sessionEnded(const LeasedConnection* leased) {
  return leased != nullptr && leased->m_con && leased->m_con->Discarded();
}

core::Session connectionSession(const LeasedConnection* leased, std::uint64_t uConnHandle) {
  return leased != nullptr && leased->m_quelmarkCon ? leased->m_quelmarkCon : sessionOf(uConnHandle);
}

SQLRETURN recordError(OdbcObject& obj, const LeasedConnection* leased, const core::ErrorDescriptor& desc,
                      const qm::Error& errPrior) {
  const core::Session session = sessionOf(leased != nullptr ? loadConnHandle(obj) : 0);
  // The end of a wait that request_timeout bounds (the connection's turn)
  // is told as the interruption of the request, which the call's own
  // error follows.
  qm::Error err = core::NewDriverError(
      session, endedByTimeOut(errPrior) && errorCodeOf(errPrior) == 0 ? core::NewInterruptError(session, errPrior) : errPrior,
      desc);
  // A failure below on a connection whose session has ended leads with the
  // communication link failure (class 08, on which applications and pools
  // reconnect), unless the failure says so itself (a call that found the
  // session given up before it is told so by this layer's own record), or
  // tells what became of the work (class 40: its outcome unknown, its
  // transaction rolled back), which an application must read first; the
  // link failure follows it.
  const std::string sState = errPrior.IsNil() ? std::string() : sqlStateOf(err);
  if (!errPrior.IsNil() && sessionEnded(leased) && (sState.rfind("08", 0) != 0 || givenUpBefore(errPrior))) {
    const qm::Error errLost = core::NewDriverError(session, {}, ODBC_CONNECTION_LOST());
    err = sState.rfind("40", 0) == 0 ? err.FollowedBy(errLost) : errLost.FollowedBy(err);
  }
  obj.addError(err);
  return SQL_ERROR;
}

SQLRETURN recordOutOfTurn(OdbcObject& obj, const core::ErrorDescriptor& desc) {
  obj.addOutOfTurnError(core::NewDriverError(sessionOf(0), {}, desc));
  return SQL_ERROR;
}

bool interruptedByCancel(const qm::Error& err) {
  if (givenUpBefore(err)) return false;
  return err.Is(qm::ErrCanceled()) || (!err.IsNil() && errorCodeOf(err) == 530);
}

// A cursor that its context closed reports either the context's own error or,
// when its rows made it, the interruption error already (530 for a cancel, 317
// or 531 for a deadline).
bool lostToCancel(const qm::Error& errCursor) {
  if (givenUpBefore(errCursor)) return false;
  if (errCursor.Is(qm::ErrCanceled()) || errCursor.Is(qm::ErrDeadlineExceeded())) return true;
  const std::int64_t nCode = errCursor.IsNil() ? 0 : errorCodeOf(errCursor);
  return nCode == 530 || nCode == 317 || nCode == 531;
}

SQLRETURN recordCanceled(OdbcObject& obj, const LeasedConnection* leased, std::string_view sFunctionName,
                         std::uint64_t uStmt, const qm::Error& errCursor) {
  const core::Session session = sessionOf(leased != nullptr ? loadConnHandle(obj) : 0);
  // The record leads with HY008; the cancel's own error (530) follows as
  // its cause.
  obj.addError(core::NewDriverError(session, {}, core::Rep3(ODBC_OPERATION_CANCELED(), sFunctionName, uStmt,
                                                            obj.m_uRowsHandle))
                   .CausedBy(errCursor.Is(qm::ErrCanceled()) || errCursor.Is(qm::ErrDeadlineExceeded())
                                 ? core::NewInterruptError(session, errCursor)
                                 : errCursor));
  return SQL_ERROR;
}

bool endedByTimeOut(const qm::Error& err) {
  if (err.IsNil()) return false;
  const std::int64_t nCode = errorCodeOf(err);
  return nCode == 317 || nCode == 531 || (nCode == 0 && err.Is(qm::ErrDeadlineExceeded()));
}

SQLRETURN recordEnded(OdbcObject& obj, const LeasedConnection* leased, std::string_view sFunctionName,
                      std::uint64_t uStmt, const core::ErrorDescriptor& desc, const qm::Error& errEnded) {
  if (!endedByTimeOut(errEnded) && !givenUpBefore(errEnded))
    return recordCanceled(obj, leased, sFunctionName, uStmt, errEnded);
  return recordError(obj, leased, desc, errEnded);
}

void recordCloseFailure(OdbcObject& obj, const qm::Error& errClose) {
  if (!givenUpBefore(errClose)) {
    obj.addError(errClose);
    return;
  }
  obj.addError(core::NewDriverError(sessionOf(0), {}, ODBC_CONNECTION_LOST()).CausedBy(errClose));
}

void recordWarning(OdbcObject& obj, const LeasedConnection* leased, const core::ErrorDescriptor& desc) {
  obj.addError(core::NewDriverError(sessionOf(leased != nullptr ? loadConnHandle(obj) : 0), {}, desc));
}

void recordCommitNotices(OdbcObject& obj, const qm::Error& errNotices) { obj.addCommitNotices(errNotices); }

std::string diagSQLState(const qm::Error& err) { return sqlStateOf(err); }
std::int64_t diagNativeError(const qm::Error& err) { return errorCodeOf(err); }

std::string_view classOrigin(std::string_view sSQLState) {
  return sSQLState.substr(0, 2) == "IM" ? ODBC_3_0 : ISO_9075;
}

std::string_view subclassOrigin(std::string_view sSQLState) {
  for (std::string_view s : ODBC_SUBCLASSES)
    if (s == sSQLState) return ODBC_3_0;
  return ISO_9075;
}

SQLINTEGER dynamicFunctionCode(std::uint16_t uActivityType) {
  switch (uActivityType) {
    case 2: return 50;    // Insert: SQL_DIAG_INSERT
    case 3: return 82;    // Update: SQL_DIAG_UPDATE_WHERE
    case 5: return 19;    // Delete: SQL_DIAG_DELETE_WHERE
    case 6: return 77;    // Create Table: SQL_DIAG_CREATE_TABLE
    case 7: return 4;     // Modify Table: SQL_DIAG_ALTER_TABLE
    case 8: return 84;    // Create View: SQL_DIAG_CREATE_VIEW
    case 10: return 32;   // Drop Table: SQL_DIAG_DROP_TABLE
    case 11: return 36;   // Drop View: SQL_DIAG_DROP_VIEW
    case 13: return -2;   // Drop Index: SQL_DIAG_DROP_INDEX
    case 17: return -1;   // Create Index: SQL_DIAG_CREATE_INDEX
    case 18: return 64;   // Create Database: SQL_DIAG_CREATE_SCHEMA
    case 20: return 48;   // Grant: SQL_DIAG_GRANT
    case 21: return 59;   // Revoke: SQL_DIAG_REVOKE
    case 23: return 31;   // Drop Database: SQL_DIAG_DROP_SCHEMA
    case 105: return 7;   // Call: SQL_DIAG_CALL
    default:
      return static_cast<std::uint16_t>(DRIVER_SPECIFIC_FUNCTION_CODE_BASE + uActivityType);
  }
}

std::string formatDiagRecNumber(SQLSMALLINT RecNumber) {
  if (RecNumber == 0) return qm::Sprintf("%v (header)", RecNumber);
  if (RecNumber > 0) return qm::Sprintf("%v (status)", RecNumber);
  return qm::Sprintf("%v (invalid)", RecNumber);
}

SQLRETURN uniSQLGetDiagField(SQLSMALLINT ApiTargetType, SQLSMALLINT HandleType, SQLHANDLE Handle,
                             SQLSMALLINT RecNumber, SQLSMALLINT DiagIdentifier, SQLPOINTER DiagInfoPtr,
                             SQLSMALLINT BufferLength, SQLSMALLINT* StringLengthPtr) {
  const DiagAnswer a = diagField(ApiTargetType, HandleType, Handle, RecNumber, DiagIdentifier, DiagInfoPtr,
                                 BufferLength, StringLengthPtr != nullptr);
  if (StringLengthPtr != nullptr && (a.nRet == SQL_SUCCESS || a.nRet == SQL_SUCCESS_WITH_INFO)) {
    const std::optional<std::string_view> kind = diagIdentifierKind(DiagIdentifier);
    const bool bText = DiagIdentifier != SQL_DIAG_NUMBER && DiagIdentifier != SQL_DIAG_NATIVE &&
                       DiagIdentifier != SQL_DIAG_ROW_COUNT && DiagIdentifier != SQL_DIAG_DYNAMIC_FUNCTION_CODE;
    if (kind && bText) *StringLengthPtr = clampedLength<SQLSMALLINT>(a.nAvailable);
  }
  return a.nRet;
}

SQLRETURN uniSQLGetDiagRec(SQLSMALLINT ApiTargetType, SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber,
                           ApiText SQLState, SQLINTEGER* NativeErrorPtr, ApiText MessageText, SQLSMALLINT BufferLength,
                           SQLSMALLINT* TextLengthPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetDiagRec ApiTargetType=%v HandleType=%v Handle=%v RecNumber=%v BufferLength=%v",
                       FormatCType(ApiTargetType), FormatHandleType(HandleType), handleNumber(Handle),
                       formatDiagRecNumber(RecNumber), FormatBufferLength(BufferLength));
  });
  if (RecNumber < 1 || BufferLength < 0) return trace.Return(SQL_ERROR);
  const bool bWide = ApiTargetType == SQL_C_WCHAR;
  void* pState = bWide ? static_cast<void*>(SQLState.pWide) : static_cast<void*>(SQLState.pNarrow);
  void* pMessage = bWide ? static_cast<void*>(MessageText.pWide) : static_cast<void*>(MessageText.pNarrow);
  const std::int64_t nMessageBytes = bWide ? std::int64_t{BufferLength} * 2 : std::int64_t{BufferLength};
  // The record is read once: its three fields are of that one record, and
  // nothing is written when there is none.
  const DiagRead r = readDiagnostics(uLog, ApiTargetType, HandleType, Handle, RecNumber,
                                     pState != nullptr ? SQL_DIAG_SQLSTATE : SQL_DIAG_MESSAGE_TEXT, false, false);
  if (r.nRet != SQL_SUCCESS) return trace.Return(r.nRet);
  if (pState != nullptr) {
    const DiagAnswer a = diagField(ApiTargetType, HandleType, Handle, RecNumber, SQL_DIAG_SQLSTATE, pState,
                                   bWide ? 12 : 6, false, &r);
    if (a.nRet != SQL_SUCCESS) return trace.Return(a.nRet);
  }
  if (NativeErrorPtr != nullptr) {
    const DiagAnswer a = diagField(ApiTargetType, HandleType, Handle, RecNumber, SQL_DIAG_NATIVE, NativeErrorPtr,
                                   SQL_IS_INTEGER, false, &r);
    if (a.nRet != SQL_SUCCESS) return trace.Return(a.nRet);
  }
  const DiagAnswer a = diagField(ApiTargetType, HandleType, Handle, RecNumber, SQL_DIAG_MESSAGE_TEXT, pMessage,
                                 nMessageBytes, TextLengthPtr != nullptr, &r);
  if (TextLengthPtr != nullptr && (a.nRet == SQL_SUCCESS || a.nRet == SQL_SUCCESS_WITH_INFO))
    *TextLengthPtr = clampedLength<SQLSMALLINT>(bWide ? a.nAvailable / 2 : a.nAvailable);
  return trace.Return(a.nRet);
}

}  // namespace hubwire::odbc
