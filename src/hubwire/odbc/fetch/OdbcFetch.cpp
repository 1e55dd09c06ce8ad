// Fetch and column binding: SQLBindCol records an application buffer for a
// result column in the statement's current ARD; SQLFetch, SQLFetchScroll and
// SQLExtendedFetch advance the row cursor by one row (forward only), keep the
// row's values for SQLGetData and write the bound columns; SQLGetData
// converts one column of the current row, piece by piece for long text and
// byte values. One row per call: the rows-fetched count and the row status
// (SQLExtendedFetch's arguments, else the implementation row descriptor's
// SQL_DESC_ROWS_PROCESSED_PTR and SQL_DESC_ARRAY_STATUS_PTR) say 1 and how
// that row went, or 0 and SQL_ROW_NOROW at the end of the result; a call
// that fails before it reaches a row leaves them alone.
#include <atomic>
#include <cstring>
#include <optional>

#include "hubwire/odbc/fetch/OdbcColumnValues.h"
#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/statement/OdbcExecute.h"
#include "hubwire/odbc/handles/OdbcHandles.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "platform/Format.h"

namespace hubwire::odbc {
namespace {

std::atomic<bool> g_bFusedRoad{true};

// Whether the statement's rows are read by the fused fetch: its rows have
// the driver's record writer and hand typed values (decided once per
// result).
bool fusedRoad(const Statement& st, OdbcObject& obj) {
  if (!g_bFusedRoad.load(std::memory_order_relaxed)) return false;
  if (obj.m_uRoadRowsHandle != obj.m_uRowsHandle) {
    HostRowWriter* writer = st.active->m_hostRows;
    obj.m_bFusedRoad = writer != nullptr && writer->WritesTypedValues();
    obj.m_uRoadRowsHandle = obj.m_uRowsHandle;
  }
  return obj.m_bFusedRoad;
}

constexpr SQLUSMALLINT SQL_ROW_SUCCESS = 0;
constexpr SQLUSMALLINT SQL_ROW_NOROW = 3;
constexpr SQLUSMALLINT SQL_ROW_ERROR = 5;
constexpr SQLUSMALLINT SQL_ROW_SUCCESS_WITH_INFO = 6;

// fetchResultRows: the common body of the three fetch calls (uLog: the
// caller's bits, widened by the handles validated here). bExtended:
// SQLExtendedFetch, whose count and status go to pcrow and rgfRowStatus;
// the other two write the implementation row descriptor's.
SQLRETURN fetchResultRows(std::uint64_t& uLog, std::string_view sFunctionName, SQLHSTMT hstmt,
                          SQLSMALLINT FetchOrientation, SQLLEN FetchOffset, bool bExtended, SQLULEN* pcrow,
                          SQLUSMALLINT* rgfRowStatus) {
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("fetchResultRows for %v hstmt=%v FetchOrientation=%v FetchOffset=%v", sFunctionName, uStmt,
                       formatFetchOrientation(FetchOrientation), FetchOffset);
  });
  // The light view when earlier calls found this result (its connection
  // record and column lists then lie in the statement's record, and the
  // view takes them only for a value that goes the general way). It does
  // not ask whether the cursor is closed: the step tells, and a cursor found
  // closed (or any other failure before the step) sends the call the full
  // way, which answers as it would have from the start.
  for (bool bMayQuick = true;; bMayQuick = false) {
    StatementView v;
    RowView rv;
    // The statement waits on its connection (SQLCancel ends its wait for
    // the connection's turn, and its step) from the start of the call.
    OdbcObjectPtr pMarked;
    std::optional<RequestRunning> running;
    const bool bQuick = bMayQuick && quickRowView(uLog, hstmt, true, rv, false);
    if (bQuick) {
      v.stmt.obj = std::move(rv.obj);
      v.stmt.active = std::move(rv.active);
      v.stmt.hold = std::move(rv.hold);
      running.emplace(*v.stmt.obj);
    } else {
      pMarked = findHandle(uStmt);
      if (pMarked && pMarked->m_nHandleType == SQL_HANDLE_STMT) running.emplace(*pMarked);
      v = getStatement(uLog, sFunctionName, hstmt, false, false);
      if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
    }
    Statement& st = v.stmt;
    OdbcObject& obj = *st.obj;
    const LeasedConnection* leased = bQuick ? obj.m_pLeased.get() : st.leased.get();
    auto fullView = [&]() -> Statement& {
      if (bQuick && !st.columns) {
        st.leased = obj.m_pLeased;
        st.columns = obj.m_pColumns;
        st.nColumnCount = static_cast<int>(st.columns->asColumnNames.size());
      }
      return st;
    };
    const std::uint64_t uRows = obj.m_uRowsHandle;
    // The description SQLPrepare keeps is no result: nothing has been
    // executed since the prepare (which closed any result before it, also
    // one that another thread was reading).
    if (preparedNotExecuted(obj)) {
      if (bQuick) continue;
      return trace.Return(recordPreparedNotExecuted(uLog, sFunctionName, obj, leased, uStmt));
    }
    // A result that ended (its cursor closes itself after the last row) keeps
    // answering SQL_NO_DATA; one closed otherwise cannot be fetched from.
    const bool bAtEnd = st.bClosed && obj.m_uRowsHandleAtEnd == uRows;
    if (st.bClosed && !bAtEnd) {
      debugf(uLog, "fetchResultRows for %v hstmt=%v m_uRowsHandle=%v is closed", sFunctionName, uStmt, uRows);
      // A result that a cancel closed is lost: the cancel says so.
      if (const qm::Error err = st.active->m_rows->Err(); lostToCancel(err))
        return trace.Return(
            recordEnded(obj, leased, sFunctionName, uStmt, core::Rep3(core::E_284, sFunctionName, uStmt, uRows), err));
      return trace.Return(recordError(obj, leased, core::Rep3(core::E_284, sFunctionName, uStmt, uRows)));
    }
    SQLRETURN nArd = SQL_INVALID_HANDLE;
    const OdbcObject* const pArd = validateCurrentARD(uLog, sFunctionName, obj, nArd);
    if (pArd == nullptr) {
      if (bQuick) continue;
      return trace.Return(nArd);
    }
    obj.dropRow();
    // Where the count of rows fetched and the row's status go (a pointer
    // test per row when the application gave none).
    SQLULEN* const pRowsFetched = bExtended ? pcrow : obj.m_pIRD->m_pDescRowsProcessedPtr;
    SQLUSMALLINT* const pRowStatus = bExtended ? rgfRowStatus : obj.m_pIRD->m_pDescArrayStatusPtr;
    auto rowsFetched = [&](SQLULEN n, SQLUSMALLINT nStatus) {
      if (pRowsFetched != nullptr) *pRowsFetched = n;
      if (pRowStatus != nullptr) *pRowStatus = nStatus;
    };
    // A call that read a row: it counts, and its status follows the answer.
    auto rowDone = [&](SQLRETURN n) {
      rowsFetched(1, n == SQL_SUCCESS ? SQL_ROW_SUCCESS : n == SQL_SUCCESS_WITH_INFO ? SQL_ROW_SUCCESS_WITH_INFO
                                                                                     : SQL_ROW_ERROR);
      return n;
    };
    if (FetchOrientation != SQL_FETCH_NEXT) {
      if (bQuick) continue;
      return trace.Return(recordError(
          obj, leased, core::Rep3(core::E_289, sFunctionName, formatFetchOrientation(FetchOrientation), uStmt)));
    }
    if (bAtEnd) {
      debugf(uLog, "fetchResultRows for %v hstmt=%v m_uRowsHandle=%v no more rows", sFunctionName, uStmt, uRows);
      rowsFetched(0, SQL_ROW_NOROW);
      return trace.Return(SQL_NO_DATA);
    }
    qm::dbi::Cursor& cursor = *st.active->m_rows;
    // The fused fetch writes the record straight into the statement's row
    // bytes; otherwise the row is read into the statement's value list. Both
    // keep the room the rows before left behind.
    std::vector<qm::dbi::Value>& row = obj.m_aoFetchedValues;
    const bool bFused = fusedRoad(st, obj);
    if (bQuick && !bFused && cursor.IsClosed()) continue;
    bool bRow = false, bWasClosed = false;
    if (bFused) {
      std::vector<std::uint8_t>& aby = obj.m_abyRow;
      if (aby.capacity() > (std::size_t{4} << 20)) std::vector<std::uint8_t>().swap(aby);
      aby.clear();
      HostRowWriter* writer = st.active->m_hostRows;
      bRow = cursor.NextWith([&](qm::dbi::Rows& rows) {
        // No log bits: the row writer's own DEBUG lines are not this layer's
        // (the record decoder's follow the session's log setting, as Next's).
        qm::Error err;
        if (!writer->AppendNextRow(rows, aby, 0, false, err)) err = qm::Error::New("the rows have no record writer");
        return err;
      }, &bWasClosed, cursorWaitContext(obj, cursor));
    } else {
      bRow = cursor.Next(row, cursorWaitContext(obj, cursor));
    }
    if (bQuick && !bRow && bWasClosed) continue;
    const std::vector<std::optional<Binding>>& abindings = pArd->m_bindings;
    std::size_t nBoundColumnCount = abindings.size();
    while (nBoundColumnCount > 0 && !abindings[nBoundColumnCount - 1]) --nBoundColumnCount;
    const std::span<const std::optional<Binding>> aBound(abindings.data(), nBoundColumnCount);
    // Values that need no conversion go straight in, unless log lines are on
    // (copyValueToApp writes them): the fused row's bound columns as its
    // bytes are read, until the first that needs more.
    const bool bPlain = bFused && !traceOn(uLog) && !debugOn(uLog);
    const ResultColumns* const pCols = rv.cols != nullptr ? rv.cols : st.columns.get();
    std::size_t iPlain = 0;
    if (bRow && bFused && !readRowCells(obj, bPlain ? pCols : nullptr, aBound, iPlain)) {
      debugf(uLog, "fetchResultRows for %v hstmt=%v m_uRowsHandle=%v the row's bytes are not one row", sFunctionName,
             uStmt, uRows);
      return trace.Return(rowDone(recordError(obj, leased, core::Rep3(core::E_249, sFunctionName, uStmt, uRows),
                                              qm::Error::New("the fetched row's bytes are not one row"))));
    }
    if (!bRow) {
      row.clear();
      if (const qm::Error err = cursor.Err(); !err.IsNil()) {
        debugf(uLog, "fetchResultRows for %v hstmt=%v m_uRowsHandle=%v error: %v", sFunctionName, uStmt, uRows, err);
        // The connection's turn did not come: nothing was read, and the
        // next fetch goes on from the same row.
        if (cursor.TurnMissed() || lostToCancel(err))
          return trace.Return(recordEnded(obj, leased, sFunctionName, uStmt,
                                          core::Rep3(core::E_249, sFunctionName, uStmt, uRows), err));
        return trace.Return(recordError(obj, leased, core::Rep3(core::E_249, sFunctionName, uStmt, uRows), err));
      }
      // Rows that a close took away under the step (their connection's
      // close) did not end: they are closed.
      if (st.active->m_nTakenBy.load(std::memory_order_acquire) != 0) {
        debugf(uLog, "fetchResultRows for %v hstmt=%v m_uRowsHandle=%v was closed", sFunctionName, uStmt, uRows);
        return trace.Return(recordError(obj, leased, core::Rep3(core::E_284, sFunctionName, uStmt, uRows)));
      }
      debugf(uLog, "fetchResultRows for %v hstmt=%v m_uRowsHandle=%v no more rows", sFunctionName, uStmt, uRows);
      if (cursor.IsClosed()) obj.m_uRowsHandleAtEnd = uRows;
      rowsFetched(0, SQL_ROW_NOROW);
      return trace.Return(SQL_NO_DATA);
    }
    obj.m_bRowCells = bFused;
    const std::size_t nValues = bFused ? obj.m_aRowCells.size() : row.size();
    obj.m_nRowStateValues = nValues;
    obj.m_bRowStateReady = false;
    SQLRETURN nRet = SQL_SUCCESS;
    if (nBoundColumnCount > nValues) {
      debugf(uLog,
             "fetchResultRows for %v hstmt=%v m_uRowsHandle=%v nBoundColumnCount=%v exceeds "
             "len(m_aoFetchedValues)=%v",
             sFunctionName, uStmt, uRows, nBoundColumnCount, nValues);
      return trace.Return(rowDone(recordError(
          obj, leased, core::Rep5(core::E_244, sFunctionName, uStmt, uRows, nBoundColumnCount, nValues))));
    }
    // A column that cannot be written (its record says why) fails the row,
    // as a fetch of one row answers: SQL_ERROR, the row's status an error;
    // the other bound columns are written all the same.
    bool bColumnFailed = false;
    for (std::size_t i = iPlain; i < nBoundColumnCount; ++i) {
      if (bPlain && (i = copyPlainBoundCellsToApp(obj, pCols, aBound, i)) == nBoundColumnCount) break;
      if (!abindings[i]) continue;
      const Binding& b = *abindings[i];
      const SQLRETURN n =
          copyValueToApp(uLog, sFunctionName, false, fullView(), hstmt, static_cast<SQLUSMALLINT>(i + 1),
                         b.m_nConciseDataType, b.m_pValue, b.m_nBufferLength, b.m_pnStrLenOrInd);
      if (n == SQL_ERROR) {
        bColumnFailed = true;
        continue;
      }
      if (nRet != SQL_SUCCESS_WITH_INFO) nRet = n;
    }
    if (bColumnFailed) return trace.Return(rowDone(SQL_ERROR));
    debugf(uLog, "fetchResultRows for %v row fetched successfully with %v columns", sFunctionName, nValues);
    return trace.Return(rowDone(nRet));
  }
}

}  // namespace

bool setFusedRowRoad(bool bOn) { return g_bFusedRoad.exchange(bOn); }

SQLRETURN uniSQLFetch(SQLHSTMT hstmt) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] { return qm::Sprintf("SQLFetch hstmt=%v", handleNumber(hstmt)); });
  return trace.Return(fetchResultRows(uLog, "SQLFetch", hstmt, SQL_FETCH_NEXT, 0, false, nullptr, nullptr));
}

SQLRETURN uniSQLFetchScroll(SQLHSTMT hstmt, SQLSMALLINT FetchOrientation, SQLLEN FetchOffset) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLFetchScroll hstmt=%v FetchOrientation=%v FetchOffset=%v", handleNumber(hstmt),
                       formatFetchOrientation(FetchOrientation), FetchOffset);
  });
  return trace.Return(fetchResultRows(uLog, "SQLFetchScroll", hstmt, FetchOrientation, FetchOffset, false, nullptr, nullptr));
}

SQLRETURN uniSQLExtendedFetch(SQLHSTMT hstmt, SQLUSMALLINT FetchOrientation, SQLLEN FetchOffset,
                              SQLULEN* RowCountPtr, SQLUSMALLINT* RowStatusArray) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLExtendedFetch hstmt=%v FetchOrientation=%v FetchOffset=%v", handleNumber(hstmt),
                       formatFetchOrientation(FetchOrientation), FetchOffset);
  });
  // An orientation beyond the signed range is not SQL_FETCH_NEXT either.
  const SQLSMALLINT nOrientation = FetchOrientation > 0x7FFF ? 0 : static_cast<SQLSMALLINT>(FetchOrientation);
  return trace.Return(
      fetchResultRows(uLog, "SQLExtendedFetch", hstmt, nOrientation, FetchOffset, true, RowCountPtr, RowStatusArray));
}

SQLRETURN uniSQLBindCol(SQLHSTMT hstmt, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr,
                        SQLLEN BufferLength, SQLLEN* StrLen_or_IndPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLBindCol hstmt=%v ColumnNumber=%v TargetType=%v BufferLength=%v", uStmt, ColumnNumber,
                       FormatCType(TargetType), BufferLength);
  });
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLBindCol", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& obj = *w.obj;
  if (BufferLength < 0 || (BufferLength == 0 && (TargetType == SQL_C_CHAR || TargetType == SQL_C_WCHAR))) {
    if (debugOn(uLog))
      debugf(uLog, "SQLBindCol hstmt=%v column number %v invalid buffer length %v for target type %v", uStmt,
             ColumnNumber, BufferLength, FormatCType(TargetType));
    return trace.Return(recordError(
        obj, w.leased.get(), core::Rep4(core::E_280, uStmt, ColumnNumber, BufferLength, FormatCType(TargetType))));
  }
  if (ColumnNumber == 0) {
    debugf(uLog, "SQLBindCol hstmt=%v column number 0 (bookmark) is not supported", uStmt);
    return trace.Return(recordError(obj, w.leased.get(), core::Rep1(ODBC_BIND_COL_BOOKMARK(), uStmt)));
  }
  const SQLHDESC hdesc = handleFromNumber(obj.m_hdescCurrentARD);
  Validated ard = validateHandle(uLog, "SQLBindCol", SQL_HANDLE_DESC, hdesc);
  if (ard.nRet != SQL_SUCCESS) return trace.Return(ard.nRet);
  const std::size_t i = ColumnNumber - 1u;
  ensureBindingsLength(uLog, "SQLBindCol", hstmt, hdesc, *ard.obj, i);
  // A null buffer unbinds the column, unless a length/indicator buffer
  // stays bound: the fetch then writes the value's length or null mark alone.
  if (TargetValuePtr == nullptr && StrLen_or_IndPtr == nullptr) {
    debugf(uLog, "SQLBindCol hstmt=%v column number %v unbinding column", uStmt, ColumnNumber);
    ard.obj->m_bindings[i].reset();
    return trace.Return(SQL_SUCCESS);
  }
  if (debugOn(uLog))
    debugf(uLog, "SQLBindCol hstmt=%v column number %v binding column with target type %v buffer length %v", uStmt,
           ColumnNumber, FormatCType(TargetType), BufferLength);
  Binding b;
  b.m_nConciseDataType = TargetType;
  b.m_pValue = TargetValuePtr;
  b.m_nBufferLength = BufferLength;
  b.m_pnStrLenOrInd = StrLen_or_IndPtr;
  ard.obj->m_bindings[i] = b;
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLGetData(SQLHSTMT hstmt, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType, SQLPOINTER TargetValuePtr,
                        SQLLEN BufferLength, SQLLEN* StrLen_or_IndPtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLGetData hstmt=%v ColumnNumber=%v TargetType=%v BufferLength=%v", uStmt, ColumnNumber,
                       FormatCType(TargetType), BufferLength);
  });
  // A value of the current row that needs no conversion, on a statement
  // whose result earlier calls found: no view to build. Anything else goes
  // the full way (the quick view changed nothing it would see).
  if (RowView rv; BufferLength >= 0 && ColumnNumber >= 1 && quickRowView(uLog, hstmt, true, rv, true, false) &&
                  ColumnNumber <= rv.cols->asColumnNames.size() &&
                  copyPlainCellToApp(*rv.pObj, rv.cols, ColumnNumber - 1u, true, TargetType, TargetValuePtr,
                                     BufferLength, StrLen_or_IndPtr))
    return trace.Return(SQL_SUCCESS);
  StatementView v = getStatementValidateColumn(uLog, "SQLGetData", hstmt, ColumnNumber, true, false);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  OdbcObject& obj = *v.stmt.obj;
  if (preparedNotExecuted(obj))
    return trace.Return(recordPreparedNotExecuted(uLog, "SQLGetData", obj, v.stmt.leased.get(), uStmt));
  if (BufferLength < 0) {
    if (debugOn(uLog))
      debugf(uLog, "SQLGetData hstmt=%v m_uRowsHandle=%v column number %v invalid buffer length %v for target type %v",
             uStmt, obj.m_uRowsHandle, ColumnNumber, BufferLength, FormatCType(TargetType));
    return trace.Return(recordError(obj, v.stmt.leased.get(),
                                    core::Rep6(core::E_259, "SQLGetData", uStmt, obj.m_uRowsHandle, ColumnNumber,
                                               BufferLength, FormatCType(TargetType))));
  }
  // A value that needs no conversion has no pieces either.
  if (!traceOn(uLog) && !debugOn(uLog) &&
      copyPlainCellToApp(obj, v.stmt.columns.get(), ColumnNumber - 1u, true, TargetType, TargetValuePtr,
                         BufferLength, StrLen_or_IndPtr))
    return trace.Return(SQL_SUCCESS);
  return trace.Return(copyValueToApp(uLog, "SQLGetData", true, v.stmt, hstmt, ColumnNumber, TargetType,
                                     TargetValuePtr, BufferLength, StrLen_or_IndPtr));
}

}  // namespace hubwire::odbc
