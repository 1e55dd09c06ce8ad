// Statement preparation and execution: SQLPrepare sends the text behind
// "{fn quelmark_prepare}" so that the server describes the request without
// running it (its rows handle stays open for the result and parameter
// descriptions); SQLExecute sends the prepared text again with the bound
// parameter values, SQLExecDirect a text of its own. Each execution first
// closes the statement's open result, reads the parameter buffers and their
// lengths/indicators into one row of host values and runs the text through the binding layer's
// createRows. SQLNumParams, SQLNumResultCols, SQLRowCount and
// SQLMoreResults read the current result; SQLCancel interrupts a request or
// fetch of the statement that another thread is waiting on.
#include <atomic>
#include <mutex>
#include <optional>
#include <tuple>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/statement/OdbcExecute.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMarshal.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "hubwire/odbc/statement/OdbcParameters.h"
#include "platform/Format.h"

namespace hubwire::odbc {
namespace {

constexpr std::string_view PREPARE_DIRECTIVE = "{fn quelmark_prepare}";

// Runs a request of the statement: m_uRowsHandle holds its rows handle
// (0 on failure).
// With pCommitNotices, a request that committed with notices of discarded
// bulk loads keeps its result, the notices going there.
qm::Error runRequest(std::uint64_t uLog, OdbcObject& obj, const std::string& sText, BindRows&& rows,
                     qm::Error* pCommitNotices = nullptr) {
  // The request, and the reads of its rows, run under the statement's
  // context: the one its call took at its start, else a new one.
  qm::ContextPtr ctx = RequestContextScope::Current(obj.m_uConnHandle);
  if (!ctx) ctx = statementContext(obj);
  RequestRunning running(obj);
  obj.m_bResultless = false;
  std::uint64_t uRows = 0;
  qm::Error err = createRowsUnder(uLog, obj.m_uConnHandle, ctx, sText, std::move(rows), uRows, pCommitNotices);
  obj.m_uRowsHandle = err.IsNil() ? uRows : 0;
  return err;
}

// The description of a prepared request, once its execution has a result
// of its own: its answer has come whole, so closing it sends nothing, and a
// failure to close it does not undo the execution (a DEBUG line).
void closeDescription(std::uint64_t uLog, std::string_view sFunctionName, std::uint64_t uStmt, OdbcObject& obj,
                      std::uint64_t uDescription) {
  if (obj.m_uColumnsRowsHandle == uDescription) obj.m_pColumns.reset();
  if (const qm::Error err = closeRows(uLog, uDescription); !err.IsNil())
    debugf(uLog, "%v hstmt=%v closing the description's rows handle %v failed: %v", sFunctionName, uStmt, uDescription,
           err);
}

// The diagnostic of a parameter that cannot be read or sent.
core::ErrorDescriptor parameterFaultRecord(std::string_view sFunctionName, std::uint64_t uStmt,
                                           const ParameterFault& fault) {
  using Kind = ParameterFault::Kind;
  const std::size_t n = fault.m_uParameterNumber;
  switch (fault.m_kind) {
    case Kind::DataAtExecution: return core::Rep3(ODBC_PARAMETER_DATA_AT_EXECUTION(), sFunctionName, uStmt, n);
    case Kind::DefaultValue: return core::Rep3(ODBC_PARAMETER_DEFAULT(), sFunctionName, uStmt, n);
    case Kind::Indicator:
      return core::Rep4(ODBC_PARAMETER_INDICATOR_INVALID(), sFunctionName, uStmt, n, fault.m_sDetail);
    case Kind::CType: return core::Rep4(ODBC_PARAMETER_C_TYPE_INVALID(), sFunctionName, uStmt, n, fault.m_sDetail);
    case Kind::DatetimeField:
      return core::Rep4(ODBC_PARAMETER_DATETIME_OVERFLOW(), sFunctionName, uStmt, n, fault.m_sDetail);
    case Kind::IntervalField:
      return core::Rep4(ODBC_PARAMETER_INTERVAL_OVERFLOW(), sFunctionName, uStmt, n, fault.m_sDetail);
    case Kind::NumberRange:
      return core::Rep5(ODBC_PARAMETER_OUT_OF_RANGE(), sFunctionName, uStmt, n, fault.m_sDetail,
                        FormatSQLType(fault.m_nSQLType));
    case Kind::Truncated:
      return core::Rep5(ODBC_PARAMETER_TRUNCATED(), sFunctionName, uStmt, n, fault.m_sDetail,
                        FormatSQLType(fault.m_nSQLType));
    case Kind::CharacterValue:
      return core::Rep5(ODBC_PARAMETER_NOT_A_VALUE(), sFunctionName, uStmt, n, fault.m_sDetail,
                        FormatSQLType(fault.m_nSQLType));
    case Kind::Restricted:
      return core::Rep5(ODBC_PARAMETER_CONVERSION_RESTRICTED(), sFunctionName, uStmt, n, FormatCType(fault.m_nCType),
                        FormatSQLType(fault.m_nSQLType));
    default: return core::Rep3(ODBC_PARAMETER_NULL_BUFFER(), sFunctionName, uStmt, n);
  }
}

constexpr SQLUSMALLINT SQL_PARAM_SUCCESS = 0;
constexpr SQLUSMALLINT SQL_PARAM_SUCCESS_WITH_INFO = 6;
constexpr SQLUSMALLINT SQL_PARAM_ERROR = 5;

// Executes sSQL (SQLExecDirect, SQLExecute): reads the parameters of the
// current APD, closes the open result and runs the text. The one parameter
// set is processed once its values are read: the count of sets processed
// and the set's status (the IPD's SQL_DESC_ROWS_PROCESSED_PTR and
// SQL_DESC_ARRAY_STATUS_PTR) say 1 and how it went. A refusal (a parameter
// that cannot be read) comes before the close and changes nothing. The
// description of a prepared request (SQLExecute's open result while
// nothing ran yet) stays open until its execution succeeds: a failed one
// leaves the statement prepared and described. (A failure after an
// execution that succeeded leaves the prepared text alone; its description
// went with that execution.) A request that did its work and committed,
// telling the notices of bulk loads discarded before its commit, answers
// SQL_SUCCESS_WITH_INFO with them and its own result: the rows it changed,
// its result set.
SQLRETURN execute(std::uint64_t& uLog, std::string_view sFunctionName, SQLHSTMT hstmt, WithConnection& w,
                  SQLSMALLINT ApiTargetType, const std::string& sSQL) {
  OdbcObject& obj = *w.obj;
  const std::uint64_t uStmt = handleNumber(hstmt);
  Validated apd = validateHandle(uLog, sFunctionName, SQL_HANDLE_DESC, handleFromNumber(obj.m_hdescCurrentAPD));
  if (apd.nRet != SQL_SUCCESS) return apd.nRet;
  auto processed = [&obj](SQLRETURN n) {
    const OdbcObject& ipd = *obj.m_pIPD;
    if (ipd.m_pDescRowsProcessedPtr != nullptr) *ipd.m_pDescRowsProcessedPtr = 1;
    if (ipd.m_pDescArrayStatusPtr != nullptr)
      *ipd.m_pDescArrayStatusPtr = n == SQL_SUCCESS             ? SQL_PARAM_SUCCESS
                                   : n == SQL_SUCCESS_WITH_INFO ? SQL_PARAM_SUCCESS_WITH_INFO
                                                                : SQL_PARAM_ERROR;
    return n;
  };
  // From here on SQLCancel ends the execution: the request runs under the
  // statement's context taken now, also when the cancel comes while the
  // parameters are read or the open result is closed (it then never starts).
  const RequestContextScope scope(obj.m_uConnHandle, statementContext(obj));
  RequestRunning running(obj);
  ParameterFault fault;
  BindRows rows = marshalParameterValues(uLog, sFunctionName, ApiTargetType, obj, *apd.obj, fault);
  if (fault.m_uParameterNumber != 0)
    return processed(recordError(obj, w.leased.get(), parameterFaultRecord(sFunctionName, uStmt, fault)));
  const std::uint64_t uDescription = preparedNotExecuted(obj) ? obj.m_uRowsHandle : 0;
  if (uDescription == 0) {
    if (const SQLRETURN n = closeRowsIfNeeded(uLog, sFunctionName, hstmt, obj, w.leased.get()); n != SQL_SUCCESS)
      return n;
  } else {
    obj.dropRow();
  }
  qm::Error errNotices;
  const qm::Error err = runRequest(uLog, obj, sSQL, std::move(rows), &errNotices);
  if (!err.IsNil()) {
    debugf(uLog, "%v%v hstmt=%v error executing SQL: %v", sFunctionName,
           sFunctionName == "SQLExecDirect" ? qm::Sprintf(" ApiTargetType=%v", FormatCType(ApiTargetType)) : "", uStmt,
           err);
    if (core::CommittedWithNotices(err)) {
      // The request committed: a success with the notices of the bulk
      // loads discarded before its commit, and no result (the execution
      // took the place of the description).
      if (uDescription != 0) closeDescription(uLog, sFunctionName, uStmt, obj, uDescription);
      obj.m_bResultless = true;
      recordCommitNotices(obj, err);
      return processed(SQL_SUCCESS_WITH_INFO);
    }
    // Still prepared and described.
    if (uDescription != 0) obj.m_uRowsHandle = uDescription;
    if (interruptedByCancel(err)) return processed(recordCanceled(obj, w.leased.get(), sFunctionName, uStmt, err));
    return processed(recordError(obj, w.leased.get(), core::Rep2(core::E_250, sFunctionName, uStmt), err));
  }
  if (uDescription != 0) closeDescription(uLog, sFunctionName, uStmt, obj, uDescription);
  debugf(uLog, "%v%v hstmt=%v created m_uRowsHandle=%v", sFunctionName,
         sFunctionName == "SQLExecDirect" ? qm::Sprintf(" ApiTargetType=%v", FormatCType(ApiTargetType)) : "", uStmt,
         obj.m_uRowsHandle);
  if (!errNotices.IsNil()) {
    recordCommitNotices(obj, errNotices);
    return processed(SQL_SUCCESS_WITH_INFO);
  }
  return processed(SQL_SUCCESS);
}

// A statement whose last execution succeeded without a result
// (m_bResultless): getStatement refused it for want of a rows handle, and
// that refusal is taken back for the caller's answer of no result.
bool resultless(const StatementView& v) {
  OdbcObject* obj = v.stmt.obj.get();
  if (obj == nullptr || obj->m_nHandleType != SQL_HANDLE_STMT || obj->m_uRowsHandle != 0 || !obj->m_bResultless)
    return false;
  obj->clearErrors();
  return true;
}

}  // namespace


core::ResultSummary resultSummary(std::uint64_t uLog, const Statement& st) {
  if (st.obj) {
    if (const std::shared_ptr<core::DriverRows> rows = core::RowsFromHandle(uLog, st.obj->m_uRowsHandle))
      return rows->GetResultMetadata();
  }
  if (st.active && st.active->m_quelmarkRows) return st.active->m_quelmarkRows->GetResultMetadata();
  return {};
}

SQLRETURN uniSQLPrepare(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText StatementText, SQLINTEGER TextLength) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLPrepare ApiTargetType=%v hstmt=%v TextLength=%v", FormatCType(ApiTargetType), uStmt,
                       TextLength);
  });
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLPrepare", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& obj = *w.obj;
  // An open result closes here, read to its end or not. What comes next is
  // the description (m_uPreparedRowsHandle), which has no rows: a fetch
  // then answers HY010, also one that another thread meant for the result
  // closed here; never the end of rows it did not read.
  if (const SQLRETURN n = closeRowsIfNeeded(uLog, "SQLPrepare", hstmt, obj, w.leased.get()); n != SQL_SUCCESS)
    return trace.Return(n);
  const std::string sSQL = toString(ApiTargetType, StatementText, TextLength);
  if (sSQL.empty()) {
    debugf(uLog, "SQLPrepare ApiTargetType=%v hstmt=%v missing StatementText", FormatCType(ApiTargetType), uStmt);
    return trace.Return(recordError(obj, w.leased.get(), core::Rep2(core::E_269, "SQLPrepare", uStmt)));
  }
  const std::string sModified = std::string(PREPARE_DIRECTIVE) + sSQL;
  debugf(uLog, "SQLPrepare ApiTargetType=%v hstmt=%v sOriginalSQL=%v", FormatCType(ApiTargetType), uStmt,
         escapeForLog(sSQL));
  debugf(uLog, "SQLPrepare ApiTargetType=%v hstmt=%v sModifiedSQL=%v", FormatCType(ApiTargetType), uStmt,
         escapeForLog(sModified));
  qm::Error err = runRequest(uLog, obj, sModified, BindRows{});
  // The directive that switched auto-commit on committed the transaction and
  // told the notices of bulk loads discarded in it, whose answer took the
  // description's place: a success with the notices, described by the
  // prepare once more (auto-commit is on now: nothing more to commit).
  qm::Error errNotices;
  if (core::CommittedWithNotices(err)) {
    errNotices = err;
    err = runRequest(uLog, obj, sModified, BindRows{});
  }
  if (!err.IsNil()) {
    if (errNotices) recordCommitNotices(obj, errNotices);
    debugf(uLog, "SQLPrepare ApiTargetType=%v hstmt=%v error preparing SQL: %v", FormatCType(ApiTargetType), uStmt,
           err);
    if (interruptedByCancel(err)) return trace.Return(recordCanceled(obj, w.leased.get(), "SQLPrepare", uStmt, err));
    return trace.Return(recordError(obj, w.leased.get(), core::Rep1(core::E_237, uStmt), err));
  }
  obj.m_nPrepareTargetType = ApiTargetType;
  obj.m_sPreparedSQL = sSQL;
  obj.m_uPreparedRowsHandle = obj.m_uRowsHandle;
  debugf(uLog, "SQLPrepare ApiTargetType=%v hstmt=%v created m_uRowsHandle=%v", FormatCType(ApiTargetType), uStmt,
         obj.m_uRowsHandle);
  if (errNotices) {
    recordCommitNotices(obj, errNotices);
    return trace.Return(SQL_SUCCESS_WITH_INFO);
  }
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLExecDirect(SQLSMALLINT ApiTargetType, SQLHSTMT hstmt, ApiText StatementText, SQLINTEGER TextLength) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLExecDirect ApiTargetType=%v hstmt=%v TextLength=%v", FormatCType(ApiTargetType), uStmt,
                       TextLength);
  });
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLExecDirect", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& obj = *w.obj;
  if (const SQLRETURN n = closeRowsIfNeeded(uLog, "SQLExecDirect", hstmt, obj, w.leased.get()); n != SQL_SUCCESS)
    return trace.Return(n);
  if (Validated apd = validateHandle(uLog, "SQLExecDirect", SQL_HANDLE_DESC, handleFromNumber(obj.m_hdescCurrentAPD));
      apd.nRet != SQL_SUCCESS)
    return trace.Return(apd.nRet);
  const std::string sSQL = toString(ApiTargetType, StatementText, TextLength);
  if (sSQL.empty()) {
    debugf(uLog, "SQLExecDirect ApiTargetType=%v hstmt=%v missing StatementText", FormatCType(ApiTargetType), uStmt);
    return trace.Return(recordError(obj, w.leased.get(), core::Rep2(core::E_269, "SQLExecDirect", uStmt)));
  }
  debugf(uLog, "SQLExecDirect ApiTargetType=%v hstmt=%v sSQL=%v", FormatCType(ApiTargetType), uStmt,
         escapeForLog(sSQL));
  return trace.Return(execute(uLog, "SQLExecDirect", hstmt, w, ApiTargetType, sSQL));
}

SQLRETURN uniSQLExecute(SQLHSTMT hstmt) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] { return qm::Sprintf("SQLExecute hstmt=%v", uStmt); });
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLExecute", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& obj = *w.obj;
  // The open result closes in execute(), once nothing refuses the call.
  if (Validated apd = validateHandle(uLog, "SQLExecute", SQL_HANDLE_DESC, handleFromNumber(obj.m_hdescCurrentAPD));
      apd.nRet != SQL_SUCCESS)
    return trace.Return(apd.nRet);
  if (obj.m_sPreparedSQL.empty()) {
    debugf(uLog, "SQLExecute hstmt=%v was not prepared", uStmt);
    return trace.Return(recordError(obj, w.leased.get(), core::Rep1(core::E_236, uStmt)));
  }
  debugf(uLog, "SQLExecute hstmt=%v m_sPreparedSQL=%v", uStmt, escapeForLog(obj.m_sPreparedSQL));
  const std::string sSQL = obj.m_sPreparedSQL;
  return trace.Return(execute(uLog, "SQLExecute", hstmt, w, obj.m_nPrepareTargetType, sSQL));
}

SQLRETURN uniSQLNumParams(SQLHSTMT hstmt, SQLSMALLINT* ParameterCountPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] { return qm::Sprintf("SQLNumParams hstmt=%v", uStmt); });
  StatementView v = getStatement(uLog, "SQLNumParams", hstmt, false);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  const core::ResultSummary md = resultSummary(uLog, v.stmt);
  debugf(uLog,
         "SQLNumParams hstmt=%v m_uRowsHandle=%v M_uRequestNumber=%v M_uStatementNumber=%v M_uActivityType=%v "
         "M_sActivityName=%v nParamCount=%v",
         uStmt, v.stmt.obj->m_uRowsHandle, md.M_uRequestNumber, md.M_uStatementNumber, md.M_uActivityType,
         escapeForLog(md.M_sActivityName), md.M_uParamCount);
  if (ParameterCountPtr != nullptr) *ParameterCountPtr = clampedLength<SQLSMALLINT>(static_cast<std::int64_t>(md.M_uParamCount));
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLNumResultCols(SQLHSTMT hstmt, SQLSMALLINT* ColumnCount) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] { return qm::Sprintf("SQLNumResultCols hstmt=%v", uStmt); });
  StatementView v = getStatement(uLog, "SQLNumResultCols", hstmt, false);
  if (v.nRet != SQL_SUCCESS && resultless(v)) {
    if (ColumnCount != nullptr) *ColumnCount = 0;
    return trace.Return(SQL_SUCCESS);
  }
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  if (ColumnCount != nullptr) *ColumnCount = clampedLength<SQLSMALLINT>(v.stmt.nColumnCount);
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLRowCount(SQLHSTMT hstmt, SQLLEN* RowCount) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] { return qm::Sprintf("SQLRowCount hstmt=%v", uStmt); });
  StatementView v = getStatement(uLog, "SQLRowCount", hstmt, false);
  if (v.nRet != SQL_SUCCESS && resultless(v)) {
    if (RowCount != nullptr) *RowCount = 0;
    return trace.Return(SQL_SUCCESS);
  }
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  // The description SQLPrepare keeps has affected no row: nothing was
  // executed since.
  if (preparedNotExecuted(*v.stmt.obj))
    return trace.Return(recordPreparedNotExecuted(uLog, "SQLRowCount", *v.stmt.obj, v.stmt.leased.get(), uStmt));
  const core::ResultSummary md = resultSummary(uLog, v.stmt);
  debugf(uLog,
         "SQLRowCount hstmt=%v m_uRowsHandle=%v M_uRequestNumber=%v M_uStatementNumber=%v M_uActivityType=%v "
         "M_sActivityName=%v M_uActivityCount=%v",
         uStmt, v.stmt.obj->m_uRowsHandle, md.M_uRequestNumber, md.M_uStatementNumber, md.M_uActivityType,
         escapeForLog(md.M_sActivityName), md.M_uActivityCount);
  if (RowCount != nullptr) *RowCount = clampedLength<SQLLEN>(static_cast<std::int64_t>(
                                           std::min<std::uint64_t>(md.M_uActivityCount, INT64_MAX)));
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLMoreResults(SQLHSTMT hstmt) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] { return qm::Sprintf("SQLMoreResults hstmt=%v", uStmt); });
  // The statement waits on its connection from the start of the call:
  // SQLCancel ends its wait for the connection's turn.
  const OdbcObjectPtr pMarked = findHandle(uStmt);
  std::optional<RequestRunning> running;
  if (pMarked && pMarked->m_nHandleType == SQL_HANDLE_STMT) running.emplace(*pMarked);
  StatementView v = getStatement(uLog, "SQLMoreResults", hstmt, false);
  if (v.nRet != SQL_SUCCESS && resultless(v)) return trace.Return(SQL_NO_DATA);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  OdbcObject& obj = *v.stmt.obj;
  qm::dbi::Cursor& cursor = *v.stmt.active->m_rows;
  obj.dropRow();  // whatever comes, the row of the result before is no current row
  if (v.stmt.bClosed) {
    // Closed at the end of the last result, or by a cancel, which took the
    // results that were still to come.
    if (const qm::Error err = cursor.Err(); lostToCancel(err)) {
      debugf(uLog, "SQLMoreResults hstmt=%v m_uRowsHandle=%v the results were lost to a cancel: %v", uStmt,
             obj.m_uRowsHandle, err);
      return trace.Return(recordEnded(obj, v.stmt.leased.get(), "SQLMoreResults", uStmt,
                                      core::Rep2(core::E_246, uStmt, obj.m_uRowsHandle), err));
    }
    obj.m_uRowsHandleAtEnd = obj.m_uRowsHandle;
    return trace.Return(SQL_NO_DATA);
  }
  obj.m_pColumns.reset();  // the next result has columns of its own
  if (cursor.NextResultSet(cursorWaitContext(obj, cursor))) {
    obj.m_uRowsHandleAtEnd = 0;
    return trace.Return(SQL_SUCCESS);
  }
  if (const qm::Error err = cursor.Err(); !err.IsNil()) {
    debugf(uLog, "SQLMoreResults NextResultSet produced error %v", err);
    // The connection's turn did not come: the statement stays on its
    // result, and a later SQLMoreResults moves on.
    if (cursor.TurnMissed() || lostToCancel(err))
      return trace.Return(recordEnded(obj, v.stmt.leased.get(), "SQLMoreResults", uStmt,
                                      core::Rep2(core::E_246, uStmt, obj.m_uRowsHandle), err));
    return trace.Return(
        recordError(obj, v.stmt.leased.get(), core::Rep2(core::E_246, uStmt, obj.m_uRowsHandle), err));
  }
  obj.m_uRowsHandleAtEnd = obj.m_uRowsHandle;
  return trace.Return(SQL_NO_DATA);
}

// SQLCancel looks its handle up without changing it (no diagnostic is added
// or cleared, and only the bits of QUELMARK_ODBC_LOG apply): a handle that
// is no statement answers SQL_INVALID_HANDLE, a statement SQL_SUCCESS,
// whether or not anything ran. When another thread waits on a request
// or a fetch of the statement, the context of the statement's request is
// cancelled: that call ends with the interruption error of the request,
// and the connection's other statements keep their results.
SQLRETURN uniSQLCancel(SQLHSTMT hstmt) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] { return qm::Sprintf("SQLCancel hstmt=%v", uStmt); });
  const OdbcObjectPtr obj = findHandle(uStmt);
  if (!obj || obj->m_nHandleType != SQL_HANDLE_STMT) {
    debugf(uLog, "SQLCancel hstmt=%v is no statement handle", uStmt);
    return trace.Return(SQL_INVALID_HANDLE);
  }
  if (obj->m_bRequestRunning.load() && obj->m_uConnHandle != 0) {
    qm::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> l(obj->m_mutexCancel);
      cancel = obj->m_cancelRequest;
    }
    if (cancel) cancel();
    debugf(uLog, "SQLCancel hstmt=%v cancelled the statement's request on connection handle %v", uStmt,
           obj->m_uConnHandle);
  } else {
    debugf(uLog, "SQLCancel hstmt=%v nothing is running", uStmt);
  }
  return trace.Return(SQL_SUCCESS);
}

}  // namespace hubwire::odbc
