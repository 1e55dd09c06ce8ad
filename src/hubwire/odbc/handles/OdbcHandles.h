// ODBC handles and their registry.
//
// Every handle an ODBC application or driver manager holds (environment,
// connection, statement, descriptor) is one OdbcObject in one process-wide
// registry keyed by the handle's number. Numbers come from one atomic
// counter shared by the four types (first 1, never reused); the handle value
// given to the application is that number.
//
// A connection record holds the binding layer's connection handle of its
// session (m_uConnHandle), a statement the binding rows handle of its open
// result (m_uRowsHandle); the ODBC layer reaches the session only through
// those two tables (hubwire/common/Handles.h).
//
// Locks: the registry's reader-writer lock guards the map only (read to look
// up; write to add or remove; no call writes another handle's record) and
// is never held together with a binding-layer table lock; a
// thread reuses its last few lookups while the map has not changed since.
// Records are shared: a call keeps the record it found alive even when
// another thread frees the handle meanwhile. A record's diagnostics have a
// small lock of their own.
//
// Calls on one handle run one at a time, as ODBC asks of a driver whose
// handles an application shares between threads: each takes the handle's
// turn (CallTurn) for its whole length: a statement's, a connection's
// (the connect among them), an environment's, an explicitly allocated
// descriptor's own; a call on an implicit descriptor takes its statement's.
// The exports take it before the worker runs (EntryTurn), and hand the
// record they found on to the worker's lookups of the same number
// (EntryRecord: one registry search per call); the lookups of a statement
// take its turn too (CallHold, the same thread entering again), for the
// workers called directly, and so do the connect, SQLDisconnect and the
// free of a connection or descriptor. A turn nobody waits for costs one
// atomic exchange to take and one to give back. A call that finds another
// thread's call inside waits for it, in order of arrival, at most the bound
// (setStatementCallWait, 5 s by default; a running request or fetch is
// itself bounded by its time-out and by SQLCancel); past the bound it
// answers HY010 and changes nothing (its record is its thread's alone,
// apart from the records the holder's call writes: addOutOfTurnError).
// SQLCancel and SQLCancelHandle take no turn (they must reach the call
// running on the statement), nor do the diagnostics calls, which read the
// records without waiting (a statement's result is then not looked at; a
// connection's session number is read as one atomic value,
// loadConnHandle). SQLDisconnect, SQLEndTran and SQLFreeHandle of a
// connection take, after the connection's own, the turn of every statement
// they reach (SQLDisconnect and SQLFreeHandle, which free them, also those
// of the descriptors the application allocated on the connection), in
// handle order, before they close, commit or free anything; SQLEndTran of
// an environment its own, then those of its connections and their
// statements; SQLCopyDesc those of its two descriptors (an implicit one's
// being its statement's), in handle order; SQLAllocHandle of a statement or
// descriptor its connection's, of a connection its environment's (so that
// SQLFreeHandle of an environment, which refuses while connections are
// allocated on it, sees them all). A handle's number is above its parent's,
// so every call that holds several turns took
// them in handle order, and no call holds one turn while it waits for
// another in any other order: turns cannot wait on each other in a ring.
// The free of a handle takes its turn and marks it freed: calls that wait
// for it, and later lookups, answer as for an unknown handle.
//
// Every lookup takes the log bits so far and the calling operation's name
// (for log lines and error texts) and gives the bits back widened by the
// handles it validated.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hubwire/common/Handles.h"
#include "hubwire/odbc/types/OdbcTypes.h"
#include "platform/Error.h"
#include "platform/dbi/Pool.h"
#include "platform/dbi/Value.h"

namespace hubwire::odbc {

// binding: one bound column (ARD), parameter (APD, IPD) or described record.
struct Binding {
  SQLSMALLINT m_nInputOutputType = 0;  // SQL_PARAM_INPUT and its kin
  SQLSMALLINT m_nConciseDataType = 0;  // C type (ARD, APD) or SQL type (IRD, IPD)
  SQLULEN m_nColumnSize = 0;
  SQLSMALLINT m_nDecimalDigits = 0;
  SQLPOINTER m_pValue = nullptr;       // the application's buffer
  SQLLEN m_nBufferLength = 0;          // its size in bytes
  SQLLEN* m_pnStrLenOrInd = nullptr;   // the application's length-or-indicator
};

// resultColumns: the column lists of one result, read once from its row
// cursor and kept by the statement while that result is current.
struct ResultColumns {
  std::vector<std::string> asColumnNames;
  std::vector<qm::dbi::ColumnType> aptColumnTypes;
  std::vector<std::string> asTypeNames;
  std::vector<SQLSMALLINT> anDefaultCTypes;
  std::vector<SQLSMALLINT> anSQLTypes;
};

// One value of a row read by the fused fetch: its tag in the row format
// ('N' null, 'I' an integer of up to 32 bits, 'L' of 64 bits, 'D' a double,
// 'B' bytes, any other a text) and its number or the place of its bytes.
struct RowCell {
  char cTag = 'N';
  std::int64_t n = 0;
  double d = 0;
  std::size_t uOffset = 0;
  std::size_t uLength = 0;
};

// The turn of the calls on one handle (see the top of this file): one
// thread's call at a time. The thread that holds it enters again (its
// lookups nest); others wait in order of arrival, each at most the bound,
// and the holder hands the turn to the first of them when it leaves. Once
// the handle's free has begun, nobody enters again. A turn that nobody
// waits for is taken and given back with one atomic exchange each; the
// mutex is taken only while threads wait or the free has begun.
class CallTurn {
 public:
  enum class Entry { Entered, InUse, Freeing };
  // Entered: the calling thread holds the turn (leave once per entry).
  // InUse: another thread's call kept it past the bound (or at once,
  // without bWait). Freeing: the handle is being freed.
  Entry enter(bool bWait = true) {
    const std::thread::id me = std::this_thread::get_id();
    // Only this thread makes the turn its own: a holder sees itself here.
    if (m_owner.load(std::memory_order_relaxed) == me) {
      ++m_nDepth;
      return Entry::Entered;
    }
    std::uint32_t uFree = 0;
    if (m_state.compare_exchange_strong(uFree, HELD, std::memory_order_acquire, std::memory_order_relaxed)) {
      m_owner.store(me, std::memory_order_relaxed);
      m_nDepth = 1;
      return Entry::Entered;
    }
    return enterSlow(bWait, me);
  }
  void leave() {
    if (--m_nDepth > 0) return;
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    std::uint32_t uHeld = HELD;
    if (m_state.compare_exchange_strong(uHeld, 0, std::memory_order_release, std::memory_order_relaxed)) return;
    leaveSlow();
  }
  // The holder's free begins: every waiting call leaves with Freeing.
  void markFreeing();

 private:
  static constexpr std::uint32_t HELD = 1;  // a thread holds the turn
  static constexpr std::uint32_t SLOW = 2;  // threads wait, or the free has begun: enter and leave take m_mutex
  Entry enterSlow(bool bWait, std::thread::id me);
  void leaveSlow();

  std::atomic<std::uint32_t> m_state{0};
  std::atomic<std::thread::id> m_owner{};
  std::uint32_t m_nDepth = 0;              // the holder's entries (the holder's alone)
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::thread::id> m_aWaiting;  // in order of arrival (under m_mutex)
  bool m_bFreeing = false;                  // under m_mutex
};

// odbcObject: one handle of any type. Handle fields hold registry numbers.
struct OdbcObject {
  SQLSMALLINT m_nHandleType = 0;       // SQL_HANDLE_ENV .. SQL_HANDLE_DESC
  std::uint64_t m_henvParent = 0;      // connection: its environment
  std::uint64_t m_hdbcParent = 0;      // statement, descriptor: its connection
  std::uint64_t m_hstmtParent = 0;     // implicit descriptor: its statement (0 when allocated by the application)
  // The binding connection handle; 0 while not connected (copied by
  // statements). A connection's is written in its turn through
  // storeConnHandle; calls without the turn read it through loadConnHandle.
  std::uint64_t m_uConnHandle = 0;
  std::uint64_t m_uRowsHandle = 0;     // statement: binding rows handle of its open result; 0 when none
  // Statement: its last execution succeeded without a result (a commit that
  // told notices, SQL_SUCCESS_WITH_INFO): while m_uRowsHandle is 0 it has
  // no column, no row count and no further result, rather than no cursor.
  bool m_bResultless = false;
  std::uint64_t m_uLog = 0;            // the handle's own log bits (copied from the connection)

  // Statement: preparation (SQLPrepare) and the current row (fetch, SQLGetData).
  SQLSMALLINT m_nPrepareTargetType = 0;
  std::string m_sPreparedSQL;
  // The rows handle SQLPrepare opened for the server's description (0:
  // none): while it is the open result, nothing has been executed.
  std::uint64_t m_uPreparedRowsHandle = 0;
  // The name SQLSetCursorName gave (empty: none; SQLGetCursorName then
  // answers one made from the handle). Read and written under the cursor
  // names' own lock (OdbcCursorCalls.cpp): another statement of the same
  // connection reads it to refuse a duplicate.
  std::string m_sCursorName;
  std::vector<qm::dbi::Value> m_aoFetchedValues;
  // The text form of each column of the current row, made once per row
  // (m_abCachedStringValid[i]); the strings keep their room from row to row.
  std::vector<std::string> m_asCachedStringValues;
  std::vector<std::uint8_t> m_abCachedStringValid;
  // Where SQLGetData's pieces of each form got to: bytes of a byte
  // string's own form (SQL_C_BINARY), of the UTF-8 text form (SQL_C_CHAR,
  // and SQL_C_BINARY of a value that is no byte string, which reads the
  // same bytes) and of the UTF-16LE text form (SQL_C_WCHAR), all three
  // GETDATA_TEXT_DONE once a piece of any form delivered the rest; and the
  // form of the last piece (a PieceForm of OdbcColumnValues.cpp).
  std::vector<std::int64_t> m_aiGetDataBytePosition;
  std::vector<std::int64_t> m_aiGetDataCharPosition;
  std::vector<std::int64_t> m_aiGetDataWCharPosition;
  std::vector<std::uint8_t> m_auGetDataPieceForm;
  // The six lists above are set up for the current row's m_nRowStateValues
  // columns at their first use after the fetch (readyRowState): a fetch whose
  // bound columns need none of them leaves them alone.
  std::size_t m_nRowStateValues = 0;
  bool m_bRowStateReady = true;
  // The current row is dropped (no current row until the next fetch); the
  // cached text forms keep their room for the next row, and so do the row
  // cells (read only while m_bRowCells holds).
  void dropRow() {
    m_aoFetchedValues.clear();
    m_bRowCells = false;
    m_abCachedStringValid.clear();
    m_aiGetDataBytePosition.clear();
    m_aiGetDataCharPosition.clear();
    m_aiGetDataWCharPosition.clear();
    m_auGetDataPieceForm.clear();
    m_nRowStateValues = 0;
    m_bRowStateReady = true;
  }
  bool hasRow() const { return (m_bRowCells ? m_aRowCells.size() : m_aoFetchedValues.size()) != 0; }
  void readyRowState() {
    if (m_bRowStateReady) return;
    if (m_asCachedStringValues.size() < m_nRowStateValues) m_asCachedStringValues.resize(m_nRowStateValues);
    m_abCachedStringValid.assign(m_nRowStateValues, 0);
    m_aiGetDataBytePosition.assign(m_nRowStateValues, 0);
    m_aiGetDataCharPosition.assign(m_nRowStateValues, 0);
    m_aiGetDataWCharPosition.assign(m_nRowStateValues, 0);
    m_auGetDataPieceForm.assign(m_nRowStateValues, 0);
    m_bRowStateReady = true;
  }
  // The current row as the fused fetch read it (m_bRowCells; then
  // m_aoFetchedValues stays empty): the row's bytes as the driver's record
  // writer made them, and where each value lies in them.
  bool m_bRowCells = false;
  std::vector<std::uint8_t> m_abyRow;
  std::vector<RowCell> m_aRowCells;
  // The rows handle whose fetch road was chosen, and the choice (its rows
  // hand typed values and have a record writer).
  std::uint64_t m_uRoadRowsHandle = 0;
  bool m_bFusedRoad = false;
  // The rows handle whose result a fetch or SQLMoreResults ran to its end:
  // later fetches on it keep answering SQL_NO_DATA.
  std::uint64_t m_uRowsHandleAtEnd = 0;
  // The column lists of the result of m_uColumnsRowsHandle (rows handles are
  // never reused; SQLMoreResults forgets them when it moves to the next
  // result of the same handle).
  std::uint64_t m_uColumnsRowsHandle = 0;
  std::shared_ptr<const ResultColumns> m_pColumns;
  // The connection record found for the result of m_uLeasedRowsHandle: the
  // per-row calls reuse it while that result's rows stay filed.
  std::uint64_t m_uLeasedRowsHandle = 0;
  std::shared_ptr<LeasedConnection> m_pLeased;
  // The binding rows record found for it, kept as the connection record is
  // until the result is closed: while it is filed (not taken out of the rows
  // table, m_nTakenBy), the per-row calls need not look it up, and a call
  // in the statement's turn reads it without a reference of its own.
  std::shared_ptr<ActiveRow> m_pLeasedRows;
  // A request or a fetch of this statement is waiting on its connection
  // (SQLCancel from another thread interrupts it).
  std::atomic<bool> m_bRequestRunning{false};
  // Cancels the context of the statement's last request, under which its
  // rows are read too: a context of the statement's own, derived from its
  // connection's, so that SQLCancel ends this statement's call and leaves
  // the other statements' results alone. Guarded by m_mutexCancel (SQLCancel
  // reads it from another thread).
  std::mutex m_mutexCancel;
  qm::CancelFunc m_cancelRequest;
  // The context that calls of a result with its whole answer wait for the
  // connection's turn under, while m_cancelRequest is still its cancel
  // (m_bCancelsWait): SQLCancel then ends their wait and leaves the
  // result's own context (and so its rows) alone.
  qm::ContextPtr m_ctxWait;
  bool m_bCancelsWait = false;
  // The turn of the calls on the handle (an implicit descriptor's calls
  // take their statement's).
  CallTurn m_turn;

  // Environment: the ODBC version the application set (0: none yet).
  SQLINTEGER m_nOdbcVersion = 0;

  // Connection: the login time-out (seconds, 0 none) the next connect
  // passes on as the session's logon time-out, the transaction isolation
  // level set (0: the server's, serializable, as it was never set), the
  // auto-commit setting made on the handle (-1 none; 0 off, 1 on), and the
  // window handle of SQL_ATTR_QUIET_MODE (kept and given back: the driver
  // shows no dialog). A connect applies the isolation level and the
  // auto-commit setting to its session, so that what was set before it (as
  // driver managers hand such settings on) or before a reconnect holds.
  // These and the fields below are read and written in the connection's
  // (environment's) turn.
  SQLUINTEGER m_uLoginTimeout = 0;
  SQLUINTEGER m_uTxnIsolation = 0;
  int m_nAutoCommitSet = -1;
  SQLPOINTER m_pQuietMode = nullptr;
  std::string m_sDSName;
  std::string m_sLanguageSupportMode;

  // Statement: its descriptors.
  std::uint64_t m_hdescImplicitARD = 0;
  std::uint64_t m_hdescImplicitAPD = 0;
  std::uint64_t m_hdescImplicitIRD = 0;
  std::uint64_t m_hdescImplicitIPD = 0;
  // Column and parameter bindings are read from these. A statement takes no
  // other descriptor than its own (SQLSetStmtAttr refuses an explicitly
  // allocated one), so they are set at allocation and left alone until the
  // statement is freed: no call on another handle writes them.
  std::uint64_t m_hdescCurrentARD = 0;
  std::uint64_t m_hdescCurrentAPD = 0;
  // The statement's implementation descriptors, whose header fields the
  // fetch (rows fetched, row status) and execution (parameter sets
  // processed, parameter status) write through without a lookup.
  std::shared_ptr<OdbcObject> m_pIRD;
  std::shared_ptr<OdbcObject> m_pIPD;
  // The current ARD as validateCurrentARD last found it, with the registry's
  // version then (a record of the registry's is found again once any
  // handle was added or removed since).
  std::shared_ptr<OdbcObject> m_pArdFound;
  std::uint64_t m_uArdFoundHandle = 0;
  std::uint64_t m_uArdFoundVersion = 0;

  // Descriptor.
  bool m_bIRD = false;
  SQLSMALLINT m_nDescAllocType = 0;  // SQL_DESC_ALLOC_AUTO or SQL_DESC_ALLOC_USER
  SQLULEN m_uDescArraySize = 0;
  // SQL_DESC_ARRAY_STATUS_PTR: the row status (IRD), parameter status
  // (IPD) or row operation (ARD) array; SQL_DESC_ROWS_PROCESSED_PTR: the
  // rows fetched (IRD) or parameter sets processed (IPD).
  SQLUSMALLINT* m_pDescArrayStatusPtr = nullptr;
  SQLLEN* m_pDescBindOffsetPtr = nullptr;
  SQLINTEGER m_nDescBindType = 0;
  SQLULEN* m_pDescRowsProcessedPtr = nullptr;
  std::vector<std::optional<Binding>> m_bindings;  // index = record number - 1; empty = unbound

  // Diagnostics, oldest first: the records of the calls on the handle
  // (m_errors, appended with addError by the call in the handle's turn),
  // and those of calls made without its turn (m_outOfTurnErrors: a call
  // refused because another thread's call kept the turn past the bound, or
  // SQLCancelHandle of a connection), each the calling thread's alone
  // (addOutOfTurnError): such a record never mixes into the records the
  // holder's call is writing, and only the thread whose call posted it
  // reads it. The next call that clears the handle's records drops both.
  void addError(qm::Error err);
  // The record of a commit that committed and tells the notices of bulk
  // loads discarded before it: while it is the handle's only record, the
  // cursor behaviours that a driver manager asks for right after the commit
  // (SQLGetInfo) leave it for the application (holdsCommitNotices).
  void addCommitNotices(qm::Error err);
  bool holdsCommitNotices() const;
  // The calling thread's out-of-turn record, in place of its earlier ones.
  void addOutOfTurnError(qm::Error err);
  void clearErrors();
  // What one diagnostics call reads, under one lock: the record count as
  // the calling thread sees it (its out-of-turn records when it has any,
  // else the records of the calls on the handle), and a copy of record
  // nRecord (from 1) into *pRecord when there is one (nRecord 0: none).
  std::size_t readError(std::size_t nRecord, qm::Error* pRecord) const;
  std::size_t errorCount() const;
  // The count of records before, and the records cleared, under one lock.
  std::size_t takeErrorCount() {
    // Most calls find no records: nothing to take, and no lock to take.
    if (m_nErrors.load(std::memory_order_acquire) == 0) return 0;
    return takeErrors();
  }

 private:
  std::size_t takeErrors();
  mutable std::mutex m_mutexErrors;
  std::vector<qm::Error> m_errors;
  std::vector<std::pair<std::thread::id, qm::Error>> m_outOfTurnErrors;  // each with the thread that posted it
  std::atomic<std::size_t> m_nErrors{0};  // the records of both lists, written under the lock
  bool m_bCommitNotices = false;          // m_errors is one commit's notices (addCommitNotices), under the lock
};

using OdbcObjectPtr = std::shared_ptr<OdbcObject>;

// A call's hold on a handle's turn (see the top of this file), given back
// when the last copy goes (copies stay on the thread that took it).
class CallHold {
 public:
  CallHold() = default;
  // The turn of obj for the calling thread (waiting for it when bWait), as
  // the lookups take it: Entered with an empty hold for a handle that is no
  // statement.
  static CallTurn::Entry Enter(const OdbcObjectPtr& obj, CallHold& hold, bool bWait = true);
  // The handle's own turn, whatever its type (the exports' turns, and the
  // workers that take the turn of a connection or descriptor themselves).
  static CallTurn::Entry EnterTurn(const OdbcObjectPtr& obj, CallHold& hold, bool bWait = true);
  CallHold(const CallHold& o) : m_obj(o.m_obj) {
    // The thread holds the turn already: this enters again.
    if (m_obj) m_obj->m_turn.enter();
  }
  CallHold(CallHold&& o) noexcept = default;
  CallHold& operator=(CallHold o) noexcept {
    std::swap(m_obj, o.m_obj);
    return *this;
  }
  ~CallHold() {
    if (m_obj) m_obj->m_turn.leave();
  }
  bool held() const { return m_obj != nullptr; }

 private:
  OdbcObjectPtr m_obj;
};

// The turns an ODBC export takes before its worker runs (OdbcExports.cpp):
// none for SQLCancel, SQLCancelHandle, the diagnostics calls and SQLCopyDesc
// (which takes its two descriptors' turns itself); otherwise the turn of
// the call's handle (a statement's, a connection's, an environment's, an
// explicitly allocated descriptor's own; an implicit descriptor's
// statement's), and after it, for SQLDisconnect, SQLEndTran and
// SQLFreeHandle of a connection, those of every statement of the
// connection (for SQLDisconnect and SQLFreeHandle, which free them, also
// those of the descriptors the application allocated on it), and for
// SQLEndTran of an environment, those of its connections and their
// statements, in handle order.
struct TurnRule {
  bool bTake = true;                     // take turns at all
  bool bConnectionStatements = false;    // of a connection handle: its statements'
  bool bEnvironmentStatements = false;   // of an environment handle: its connections' and their statements'
  bool bConnectionDescriptors = false;   // of a connection handle: its explicitly allocated descriptors' too
};
constexpr TurnRule turnRuleOf(std::string_view sFunction) {
  if (sFunction == "SQLCancel" || sFunction == "SQLCancelHandle" || sFunction == "SQLGetDiagField" ||
      sFunction == "SQLGetDiagRec" || sFunction == "SQLCopyDesc")
    return {false, false, false};
  if (sFunction == "SQLEndTran") return {true, true, true};
  if (sFunction == "SQLDisconnect" || sFunction == "SQLFreeHandle") return {true, true, false, true};
  return {true, false, false};
}

// The record an export's entry found for its handle, kept on the calling
// thread while the call runs: the worker's lookups of that number reuse it
// (findHandle) instead of searching the registry again. Kept only while the
// entry holds the turn that keeps the handle registered (a free of it waits
// for that turn); a removal of the number in the call forgets it.
struct EntryRecord {
  std::uint64_t uHandle = 0;  // 0: none
  OdbcObjectPtr obj;
  const CallTurn* pTurn = nullptr;  // the turn the entry holds for it
  EntryRecord* pOuter = nullptr;    // the thread's entry around this one, if any
};

class EntryTurn {
 public:
  // HandleType 0 for an export whose handle is none of the four.
  EntryTurn(std::string_view sFunction, TurnRule rule, SQLSMALLINT HandleType, SQLHANDLE Handle);
  ~EntryTurn() {
    if (m_ppThreadEntry != nullptr) *m_ppThreadEntry = m_rec.pOuter;
    if (!m_holds.empty()) m_holds.clear();  // the reached handles' turns before the handle's own
    if (m_pTurn != nullptr) m_pTurn->leave();
  }
  EntryTurn(const EntryTurn&) = delete;
  EntryTurn& operator=(const EntryTurn&) = delete;
  // SQL_SUCCESS when the worker runs; otherwise the export's answer (HY010
  // recorded on the handle: a call on another thread kept a turn past the
  // bound; SQL_INVALID_HANDLE: the handle's free began meanwhile).
  SQLRETURN nRet = SQL_SUCCESS;

 private:
  EntryRecord m_rec;
  EntryRecord** m_ppThreadEntry = nullptr;  // where m_rec is the thread's entry record
  CallTurn* m_pTurn = nullptr;    // the handle's own turn, when held
  std::vector<CallHold> m_holds;  // an implicit descriptor's statement's turn; the turns a call reaches

  // The call's record becomes the thread's entry record.
  void keep(std::uint64_t uHandle, EntryRecord** ppThreadEntry);
  // The turns of an implicit descriptor's statement, or of a handle and the
  // handles it reaches.
  [[gnu::noinline]] void enterWider(std::string_view sFunction, TurnRule rule, SQLSMALLINT HandleType,
                                    std::uint64_t uHandle, EntryRecord** ppThreadEntry);
  // The answer when a turn was not had (uInUse: whose).
  [[gnu::cold, gnu::noinline]] void refuse(std::string_view sFunction, CallTurn::Entry e, SQLSMALLINT HandleType,
                                           std::uint64_t uHandle, std::uint64_t uInUse);
};

// The turns of the handles of the given numbers (each its own turn; 0 and
// unregistered numbers skipped, each taken once, in handle order, each
// waiting up to the bound; a handle being freed is skipped). False, with
// none held, when a call on another thread kept one past the bound;
// *puInUse is then that handle.
bool takeTurns(std::vector<std::uint64_t> auHandles, std::vector<CallHold>& holds, std::uint64_t* puInUse = nullptr);

// HY010 recorded on a handle whose turn a call on another thread kept past
// the bound (uHandle: its number).
SQLRETURN recordHandleInUse(std::uint64_t uLog, std::string_view sFunction, OdbcObject& obj, std::uint64_t uHandle);
// The handle's own turn, for a worker that takes it itself (called
// directly, or in the export's turn, which it enters again): SQL_SUCCESS
// with the turn in `turn`; SQL_INVALID_HANDLE when the handle's free has
// begun; otherwise recordHandleInUse's answer.
SQLRETURN enterHandleTurn(std::uint64_t uLog, std::string_view sFunction, const OdbcObjectPtr& obj,
                          std::uint64_t uHandle, CallHold& turn);

// A connection's m_uConnHandle as the calls that take no turn read it (the
// diagnostics), and as the calls in the connection's turn write it.
inline std::uint64_t loadConnHandle(const OdbcObject& obj) {
  return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(obj.m_uConnHandle)).load(std::memory_order_acquire);
}
inline void storeConnHandle(OdbcObject& obj, std::uint64_t u) {
  std::atomic_ref<std::uint64_t>(obj.m_uConnHandle).store(u, std::memory_order_release);
}

// ---- Registry ----

// Draws the next handle number (g_uOdbcHandleCount).
std::uint64_t drawOdbcHandle();
// Enters records under one write lock (a statement with its descriptors).
void registerHandles(std::initializer_list<std::pair<std::uint64_t, OdbcObjectPtr>> records);
// The record of a number, any type (read lock); none when not registered.
OdbcObjectPtr findHandle(std::uint64_t uHandle);
// Removes a number (write lock) when it is registered with that type; the
// removed record, or none.
OdbcObjectPtr takeHandle(std::uint64_t uHandle, SQLSMALLINT HandleType);
// Every registered record whose predicate holds (read lock; for walks such
// as the connections of one environment).
template <class Pred>
std::vector<std::pair<std::uint64_t, OdbcObjectPtr>> findHandles(Pred pred);
// Registered handles by type (tests and leak checks).
std::size_t handleCount();
// How long a call waits for the turn of a statement that a call on another
// thread holds (5 s by default); tests shorten it. Returns the old bound.
std::chrono::milliseconds setStatementCallWait(std::chrono::milliseconds wait);

// ---- Handle checks (each also writes its trace and debug lines) ----

struct Validated {
  OdbcObjectPtr obj;          // the record (also on a type mismatch, so its log bits apply)
  SQLRETURN nRet = SQL_INVALID_HANDLE;
  CallHold hold;              // a statement found: the call's hold on its turn
};

// How a lookup of a statement meets a call of another thread inside it:
// Wait for its turn (HY010 recorded and SQL_ERROR past the bound), or
// Read the record without the turn (the diagnostics calls; the hold is
// then empty).
enum class TurnWait { Wait, Read };

// validateHandleEx: SQL_SUCCESS when `Handle` is registered with
// `HandleType`, else SQL_INVALID_HANDLE (nothing recorded); a statement
// whose free has begun counts as not registered. ORs the record's log bits
// into uLog. bDelete removes it (under the write lock, only when the type
// matches; no turn is taken); bClearErrors empties its diagnostics.
Validated validateHandleEx(std::uint64_t& uLog, std::string_view sFunctionName, std::string_view sTitle,
                           SQLSMALLINT HandleType, SQLHANDLE Handle, bool bDelete, bool bClearErrors,
                           TurnWait wait = TurnWait::Wait);
// With the title "handle", no removal, diagnostics cleared.
Validated validateHandle(std::uint64_t& uLog, std::string_view sFunctionName, SQLSMALLINT HandleType,
                         SQLHANDLE Handle);
// With removal (SQLFreeHandle).
Validated removeHandle(std::uint64_t& uLog, std::string_view sFunctionName, SQLSMALLINT HandleType,
                       SQLHANDLE Handle);
// The parent SQLAllocHandle is given for a child of ChildHandleType: an
// environment for a connection, a connection for a statement or descriptor
// (title "parent handle"; its diagnostics are cleared by SQLAllocHandle in
// the parent's turn).
Validated validateParentHandle(std::uint64_t& uLog, std::string_view sFunctionName, SQLSMALLINT ChildHandleType,
                               SQLHANDLE Handle);

// validateHandle of the statement's current ARD (SQL_HANDLE_DESC), for
// the fetch: while no handle was added to or removed from the registry
// since the statement last found it, the descriptor it kept is still the
// registered one and is not looked up again. The descriptor, kept by the
// statement's record (m_pArdFound); none, with nRet the failure, when not
// valid.
OdbcObject* validateCurrentARD(std::uint64_t& uLog, std::string_view sFunctionName, OdbcObject& stmt,
                               SQLRETURN& nRet);

struct WithConnection {
  OdbcObjectPtr obj;
  std::shared_ptr<LeasedConnection> leased;  // the live binding connection (with a pinned connection)
  SQLRETURN nRet = SQL_INVALID_HANDLE;
  CallHold hold;                             // a statement found: the call's hold on it
};

// getObjectAndConnectionForHandle: the handle validated (diagnostics cleared
// when bAlterErrors), then its live binding connection: E_288 when it is not
// connected, E_287 when the binding record is gone or has no pinned
// connection (SQL_ERROR; recorded only when bAlterErrors, on objForError
// when given, else on the handle).
WithConnection getObjectAndConnectionForHandle(std::uint64_t& uLog, std::string_view sFunctionName,
                                               SQLSMALLINT HandleType, SQLHANDLE Handle, bool bAlterErrors,
                                               OdbcObject* objForError = nullptr);
WithConnection getObjectAndConnectionForConnection(std::uint64_t& uLog, std::string_view sFunctionName, SQLHDBC hdbc);
WithConnection getObjectAndConnectionForStatement(std::uint64_t& uLog, std::string_view sFunctionName, SQLHSTMT hstmt);
WithConnection getObjectAndConnectionForDescriptor(std::uint64_t& uLog, std::string_view sFunctionName,
                                                   SQLHDESC hdesc, OdbcObject* objForError = nullptr);

// statement: the view of a statement's open result, built afresh by each
// call that works on it.
struct Statement {
  OdbcObjectPtr obj;
  std::shared_ptr<LeasedConnection> leased;
  std::shared_ptr<ActiveRow> active;  // the binding rows record of m_uRowsHandle, or none
  bool bClosed = false;               // the row cursor reports itself closed
  // The column lists of the open result (none when closed); the copies
  // below are made only when the lookup was asked for them.
  std::shared_ptr<const ResultColumns> columns;
  std::vector<std::string> asColumnNames;
  int nColumnCount = 0;
  std::vector<qm::dbi::ColumnType> aptColumnTypes;
  std::vector<std::string> asTypeNames;
  std::vector<SQLSMALLINT> anDefaultCTypes;
  std::vector<SQLSMALLINT> anSQLTypes;
  CallHold hold;  // the call's hold on the statement
};

struct StatementView {
  Statement stmt;  // filled as far as the lookup got, also on failure
  SQLRETURN nRet = SQL_INVALID_HANDLE;
};

// The view of a per-row call (no column lists asked for, no trace or debug
// bits) when everything it needs was found before: the statement's result
// is the one an earlier call looked its connection up for (m_pLeased), its
// rows record is still filed, and its column lists are known while the
// cursor is open. The connection record is not looked up again: closing a
// connection takes its rows out of the rows table, which the lookup of the
// rows notices. pObj and cols lie in the statement's record, which the
// call's turn keeps; with bKeep the record and the rows are also held in
// obj and active (a call of the export's own statement otherwise takes no
// reference: the per-cell calls). Diagnostics are cleared when
// bAlterErrors, and uLog widened, as getStatementEx does. Without bOpen the
// cursor may be closed (the caller's step finds out). False, with nothing
// changed, when the full lookup is to decide.
struct RowView {
  OdbcObject* pObj = nullptr;
  const ResultColumns* cols = nullptr;
  OdbcObjectPtr obj;                  // with bKeep, or outside the export's turn
  std::shared_ptr<ActiveRow> active;  // with bKeep
  CallHold hold;  // the call's hold on the statement, when the export holds none
};
bool quickRowView(std::uint64_t& uLog, SQLHSTMT hstmt, bool bAlterErrors, RowView& rv, bool bOpen = true,
                  bool bKeep = true);

// getStatementEx: the statement and its connection, then its open result:
// E_285 without a rows handle, E_286 without a binding rows record or driver
// rows object, E_253 when the column names or types cannot be read, E_284
// for a closed result when bMustBeOpen (else a view without columns and
// SQL_SUCCESS). Errors recorded on the statement when bAlterErrors. The
// column lists are read from the cursor once per result; without
// bColumnLists the view has them in `columns` only (the per-row calls).
StatementView getStatementEx(std::uint64_t& uLog, std::string_view sFunctionName, SQLHSTMT hstmt, bool bMustBeOpen,
                             bool bAlterErrors, bool bColumnLists = true);
StatementView getStatement(std::uint64_t& uLog, std::string_view sFunctionName, SQLHSTMT hstmt, bool bMustBeOpen,
                           bool bColumnLists = true);
// getStatement plus the column number: E_282 for 0, E_283 beyond the count.
StatementView getStatementValidateColumn(std::uint64_t& uLog, std::string_view sFunctionName, SQLHSTMT hstmt,
                                         SQLUSMALLINT ColumnNumber, bool bMustBeOpen, bool bColumnLists = true);

// Whether the statement's only result is the description SQLPrepare keeps:
// it was prepared and has not been executed since, so it has no cursor.
inline bool preparedNotExecuted(const OdbcObject& obj) {
  return obj.m_uRowsHandle != 0 && obj.m_uRowsHandle == obj.m_uPreparedRowsHandle;
}
// HY010 recorded for a call that needs an execution's result on such a
// statement (the fetches, SQLGetData, SQLRowCount).
SQLRETURN recordPreparedNotExecuted(std::uint64_t uLog, std::string_view sFunctionName, OdbcObject& obj,
                                    const LeasedConnection* leased, std::uint64_t uStmt);

// What a connection owns, freed with it (SQLDisconnect, and SQLFreeHandle
// of the connection): its statements, each with its implicit descriptors,
// and the descriptors the application allocated on it. Nothing a
// connection owned outlives it: once the connection is gone, nobody (a
// driver manager least of all, which forgets them at SQLDisconnect) could
// free them, and a statement keeps what its last result holds.
struct ConnectionChildren {
  std::vector<std::pair<std::uint64_t, OdbcObjectPtr>> children;  // in handle order
  std::vector<CallHold> holds;                                     // their turns
};
// The children of connection uDbc, each in its turn (the calling thread,
// which holds the connection's turn, takes theirs in handle order; the
// export holds them already, and no child is allocated while the
// connection's turn is held). SQL_SUCCESS; otherwise HY010 recorded on the
// connection (a call on another thread kept a child's turn past the bound)
// and nothing held.
SQLRETURN holdConnectionChildren(std::uint64_t uLog, std::string_view sFunctionName, OdbcObject& dbc,
                                 std::uint64_t uDbc, ConnectionChildren& out);
// Frees the children held: from here on a call on one of them answers as
// for an unknown handle; a statement's result is closed (its connection
// closed it already, as a rule: that failure is not reported).
void freeConnectionChildren(std::uint64_t uLog, std::string_view sFunctionName, ConnectionChildren& held);

// closeRowsIfNeeded: closes the statement's open result, if any; E_247
// recorded on failure (SQL_ERROR). m_uRowsHandle is 0 afterwards either way.
SQLRETURN closeRowsIfNeeded(std::uint64_t uLog, std::string_view sFunctionName, SQLHSTMT hstmt, OdbcObject& obj,
                            const LeasedConnection* leased);

// ensureBindingsLength: m_bindings of the descriptor grown with empty slots
// so that index iColumn exists (never shortened).
void ensureBindingsLength(std::uint64_t uLog, std::string_view sFunctionName, SQLHSTMT hstmt, SQLHDESC hdesc,
                          OdbcObject& objDesc, std::size_t iColumn);

// oneTimeInitialization: sets its flag on the first call (SQLAllocHandle,
// ConfigDSN), under its own mutex.
void oneTimeInitialization(std::uint64_t uLog);

// ---- template definitions ----

namespace detail {
std::vector<std::pair<std::uint64_t, OdbcObjectPtr>> snapshotHandles();
}

template <class Pred>
std::vector<std::pair<std::uint64_t, OdbcObjectPtr>> findHandles(Pred pred) {
  std::vector<std::pair<std::uint64_t, OdbcObjectPtr>> out;
  for (auto& e : detail::snapshotHandles())
    if (pred(*e.second)) out.push_back(std::move(e));
  return out;
}

// A context of the statement's own, derived from the one its connection has
// now (a cancel of the connection ends it too), which SQLCancel of this
// statement ends alone (m_cancelRequest).
qm::ContextPtr statementContext(OdbcObject& obj);

// Marks obj as waiting on its connection for the object's lifetime (an
// inner mark leaves it as the outer one had it).
class RequestRunning {
 public:
  explicit RequestRunning(OdbcObject& obj);
  ~RequestRunning();
  RequestRunning(const RequestRunning&) = delete;
  RequestRunning& operator=(const RequestRunning&) = delete;

 private:
  OdbcObject& m_obj;
  bool m_bBefore;
};

// The context a call of the statement's open result waits for its
// connection's turn under, which SQLCancel ends: none (the cursor's own,
// the request's) while rows are still to come, since a cancel then ends
// the rows as well; for a result with its whole answer, a context of the
// statement's own, kept for its later calls until a cancel ends it.
qm::ContextPtr cursorWaitContext(OdbcObject& obj, const qm::dbi::Cursor& cursor);

}  // namespace hubwire::odbc
