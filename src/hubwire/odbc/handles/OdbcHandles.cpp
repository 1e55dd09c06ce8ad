#include "hubwire/odbc/handles/OdbcHandles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <shared_mutex>
#include <thread>

#include "hubwire/odbc/types/OdbcConstants.h"
#include "hubwire/odbc/handles/OdbcDiagnostics.h"
#include "hubwire/odbc/handles/OdbcEntryPoints.h"
#include "hubwire/odbc/handles/OdbcLog.h"
#include "hubwire/odbc/handles/OdbcMessages.h"
#include "hubwire/odbc/types/OdbcTypeCodes.h"
#include "platform/Format.h"

namespace hubwire::odbc {
namespace {

// g_mapOdbcHandles under g_mutexOdbcHandles; numbers from g_uOdbcHandleCount.
std::map<std::uint64_t, OdbcObjectPtr>& handleMap() {
  static auto* m = new std::map<std::uint64_t, OdbcObjectPtr>();
  return *m;
}
std::shared_mutex& handleMutex() {
  static auto* m = new std::shared_mutex();
  return *m;
}
std::atomic<std::uint64_t> g_uOdbcHandleCount{0};
// Changed (under the write lock) whenever the map gains or loses a record.
std::atomic<std::uint64_t> g_uHandleTableVersion{0};
void tableChanged() { g_uHandleTableVersion.fetch_add(1, std::memory_order_release); }

// A thread's last few lookups, good while the map has not changed since: an
// application works on a statement and its descriptor call after call.
struct CachedHandle {
  std::uint64_t uHandle = 0;
  std::uint64_t uVersion = 0;
  std::weak_ptr<OdbcObject> obj;
};
struct HandleCache {
  CachedHandle a[4];
  unsigned uNext = 0;
};
thread_local HandleCache t_handleCache;

std::atomic<std::chrono::milliseconds> g_statementCallWait{std::chrono::seconds(5)};

std::mutex g_mutexOneTimeInitialization;
bool g_bOneTimeInitializationDone = false;

const char* leaveText(bool b) { return b ? "clearing" : "keeping"; }

}  // namespace

// ---- OdbcObject diagnostics ----

void OdbcObject::addError(qm::Error err) {
  std::lock_guard<std::mutex> lock(m_mutexErrors);
  m_errors.push_back(std::move(err));
  m_nErrors.store(m_errors.size(), std::memory_order_release);
}
void OdbcObject::clearErrors() {
  std::lock_guard<std::mutex> lock(m_mutexErrors);
  m_errors.clear();
  m_nErrors.store(0, std::memory_order_release);
}
std::vector<qm::Error> OdbcObject::errors() const {
  std::lock_guard<std::mutex> lock(m_mutexErrors);
  return m_errors;
}
std::size_t OdbcObject::takeErrorCount() {
  // Most calls find no records: nothing to take, and no lock to take.
  if (m_nErrors.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard<std::mutex> lock(m_mutexErrors);
  const std::size_t n = m_errors.size();
  m_errors.clear();
  m_nErrors.store(0, std::memory_order_release);
  return n;
}
std::size_t OdbcObject::errorCount() const {
  if (m_nErrors.load(std::memory_order_acquire) == 0) return 0;
  std::lock_guard<std::mutex> lock(m_mutexErrors);
  return m_errors.size();
}

// ---- The turn of a statement's calls ----

CallTurn::Entry CallTurn::enter(bool bWait) {
  const std::thread::id me = std::this_thread::get_id();
  // Only this thread makes the turn its own: a holder sees itself here.
  if (m_owner.load(std::memory_order_relaxed) == me) {
    ++m_nDepth;
    return Entry::Entered;
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_bFreeing) return Entry::Freeing;
  if (m_owner.load(std::memory_order_relaxed) == std::thread::id() && m_aWaiting.empty()) {
    m_owner.store(me, std::memory_order_relaxed);
    m_nDepth = 1;
    return Entry::Entered;
  }
  if (!bWait) return Entry::InUse;
  m_aWaiting.push_back(me);
  const auto deadline = std::chrono::steady_clock::now() + g_statementCallWait.load(std::memory_order_relaxed);
  m_cv.wait_until(lock, deadline, [&] { return m_owner.load(std::memory_order_relaxed) == me || m_bFreeing; });
  // Handed over, even as the wait ran out: the turn is this thread's.
  if (m_owner.load(std::memory_order_relaxed) == me) {
    m_nDepth = 1;
    return Entry::Entered;
  }
  m_aWaiting.erase(std::find(m_aWaiting.begin(), m_aWaiting.end(), me));
  return m_bFreeing ? Entry::Freeing : Entry::InUse;
}

void CallTurn::leave() {
  if (--m_nDepth > 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bFreeing && !m_aWaiting.empty()) {
    m_owner.store(m_aWaiting.front(), std::memory_order_relaxed);
    m_aWaiting.erase(m_aWaiting.begin());
    m_cv.notify_all();
  } else {
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
  }
}

void CallTurn::markFreeing() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bFreeing = true;
  m_cv.notify_all();
}

CallTurn::Entry CallHold::Enter(const OdbcObjectPtr& obj, CallHold& hold, bool bWait) {
  hold = CallHold();
  if (!obj || obj->m_nHandleType != SQL_HANDLE_STMT) return CallTurn::Entry::Entered;
  const CallTurn::Entry e = obj->m_turn.enter(bWait);
  if (e == CallTurn::Entry::Entered) hold.m_obj = obj;
  return e;
}

bool takeStatementTurns(std::vector<std::uint64_t> auStatements, std::vector<CallHold>& holds,
                        std::uint64_t* puInUse) {
  std::sort(auStatements.begin(), auStatements.end());
  auStatements.erase(std::unique(auStatements.begin(), auStatements.end()), auStatements.end());
  for (const std::uint64_t u : auStatements) {
    if (u == 0) continue;
    CallHold hold;
    if (CallHold::Enter(findHandle(u), hold) == CallTurn::Entry::InUse) {
      holds.clear();
      if (puInUse != nullptr) *puInUse = u;
      return false;
    }
    if (hold.held()) holds.push_back(std::move(hold));
  }
  return true;
}

namespace {

// The statements a connection or environment call reaches (see EntryTurn):
// those of the connection, or of the environment's connections.
std::vector<std::uint64_t> statementsReached(TurnRule rule, SQLSMALLINT HandleType, std::uint64_t uHandle) {
  if (HandleType == SQL_HANDLE_DBC ? !rule.bConnectionStatements : !rule.bEnvironmentStatements) return {};
  std::vector<std::uint64_t> auDbcs;
  if (HandleType == SQL_HANDLE_DBC) {
    auDbcs.push_back(uHandle);
  } else {
    for (const auto& e : findHandles([&](const OdbcObject& o) {
           return o.m_nHandleType == SQL_HANDLE_DBC && o.m_henvParent == uHandle;
         }))
      auDbcs.push_back(e.first);
  }
  std::vector<std::uint64_t> au;
  for (const auto& e : findHandles([&](const OdbcObject& o) {
         return o.m_nHandleType == SQL_HANDLE_STMT &&
                std::find(auDbcs.begin(), auDbcs.end(), o.m_hdbcParent) != auDbcs.end();
       }))
    au.push_back(e.first);
  return au;
}

}  // namespace

EntryTurn::EntryTurn(std::string_view sFunction, TurnRule rule, SQLSMALLINT HandleType, SQLHANDLE Handle) {
  if (!rule.bTake || Handle == nullptr) return;
  const std::uint64_t uHandle = handleNumber(Handle);
  const OdbcObjectPtr obj = findHandle(uHandle);
  // A handle that is not registered with its type: the worker answers.
  if (!obj || obj->m_nHandleType != HandleType) return;
  std::uint64_t uInUse = 0;
  if (HandleType == SQL_HANDLE_STMT || HandleType == SQL_HANDLE_DESC) {
    // The statement's turn (an explicitly allocated descriptor has none); a
    // statement being freed is left to the worker, which answers as for an
    // unknown handle.
    const std::uint64_t uStmt = HandleType == SQL_HANDLE_STMT ? uHandle : obj->m_hstmtParent;
    if (uStmt == 0) return;
    if (CallHold::Enter(HandleType == SQL_HANDLE_STMT ? obj : findHandle(uStmt), m_hold) != CallTurn::Entry::InUse)
      return;
    uInUse = uStmt;
  } else {
    std::vector<std::uint64_t> auStatements = statementsReached(rule, HandleType, uHandle);
    if (auStatements.empty() || takeStatementTurns(std::move(auStatements), m_holds, &uInUse)) return;
  }
  std::uint64_t uLog = getEnvOdbcLogLevel() | obj->m_uLog;
  debugf(uLog, "%v handle %v: statement handle %v is in use by a call on another thread", sFunction, uHandle, uInUse);
  nRet = HandleType == SQL_HANDLE_STMT
             ? recordError(*obj, nullptr, core::Rep2(ODBC_STATEMENT_IN_USE(), sFunction, uHandle))
             : recordError(*obj, nullptr, core::Rep3(ODBC_HANDLE_STATEMENT_IN_USE(), sFunction, uHandle, uInUse));
}

// ---- Log bits ----

std::uint64_t parseOdbcLogLevel(const char* pcValue) {
  if (pcValue == nullptr || *pcValue == '\0') return 0;
  std::uint64_t u = 0;
  for (const char* p = pcValue; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(*p - '0');
    if (u > (UINT64_MAX - d) / 10) {
      // Beyond the range: all bits, provided the rest is still digits.
      for (const char* q = p; *q != '\0'; ++q)
        if (*q < '0' || *q > '9') return 0;
      return UINT64_MAX;
    }
    u = u * 10 + d;
  }
  return u;
}

std::uint64_t getEnvOdbcLogLevel() { return parseOdbcLogLevel(std::getenv("QUELMARK_ODBC_LOG")); }

// ---- Registry ----

std::uint64_t drawOdbcHandle() { return g_uOdbcHandleCount.fetch_add(1, std::memory_order_relaxed) + 1; }

void registerHandles(std::initializer_list<std::pair<std::uint64_t, OdbcObjectPtr>> records) {
  std::unique_lock<std::shared_mutex> lock(handleMutex());
  for (const auto& r : records) handleMap()[r.first] = r.second;
  tableChanged();
}

OdbcObjectPtr findHandle(std::uint64_t uHandle) {
  HandleCache& t = t_handleCache;
  const std::uint64_t uVersion = g_uHandleTableVersion.load(std::memory_order_acquire);
  for (const CachedHandle& e : t.a) {
    if (e.uHandle == uHandle && e.uVersion == uVersion) {
      if (OdbcObjectPtr obj = e.obj.lock()) return obj;
    }
  }
  OdbcObjectPtr obj;
  std::uint64_t uSeen = 0;
  {
    std::shared_lock<std::shared_mutex> lock(handleMutex());
    const auto it = handleMap().find(uHandle);
    if (it == handleMap().end()) return nullptr;
    obj = it->second;
    uSeen = g_uHandleTableVersion.load(std::memory_order_relaxed);
  }
  CachedHandle& e = t.a[t.uNext++ % std::size(t.a)];
  e.uHandle = uHandle;
  e.uVersion = uSeen;
  e.obj = obj;
  return obj;
}

OdbcObjectPtr takeHandle(std::uint64_t uHandle, SQLSMALLINT HandleType) {
  std::unique_lock<std::shared_mutex> lock(handleMutex());
  const auto it = handleMap().find(uHandle);
  if (it == handleMap().end() || it->second->m_nHandleType != HandleType) return nullptr;
  OdbcObjectPtr obj = std::move(it->second);
  handleMap().erase(it);
  tableChanged();
  return obj;
}

std::chrono::milliseconds setStatementCallWait(std::chrono::milliseconds wait) {
  return g_statementCallWait.exchange(wait);
}

std::size_t handleCount() {
  std::shared_lock<std::shared_mutex> lock(handleMutex());
  return handleMap().size();
}

namespace detail {
std::vector<std::pair<std::uint64_t, OdbcObjectPtr>> snapshotHandles() {
  std::shared_lock<std::shared_mutex> lock(handleMutex());
  return {handleMap().begin(), handleMap().end()};
}
}  // namespace detail

// ---- Handle checks ----

Validated validateHandleEx(std::uint64_t& uLog, std::string_view sFunctionName, std::string_view sTitle,
                           SQLSMALLINT HandleType, SQLHANDLE Handle, bool bDelete, bool bClearErrors,
                           TurnWait wait) {
  const std::uint64_t uHandle = handleNumber(Handle);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("validateHandleEx for %v %v HandleType=%v Handle=%v", sFunctionName, sTitle,
                       FormatHandleType(HandleType), uHandle);
  });
  Validated v;
  if (bDelete) {
    std::unique_lock<std::shared_mutex> lock(handleMutex());
    const auto it = handleMap().find(uHandle);
    if (it != handleMap().end()) {
      v.obj = it->second;
      if (v.obj->m_nHandleType == HandleType) {
        handleMap().erase(it);
        tableChanged();
      }
    }
  }
  CallTurn::Entry turn = CallTurn::Entry::Entered;
  if (!bDelete) {
    v.obj = findHandle(uHandle);
    if (v.obj && v.obj->m_nHandleType == HandleType) turn = CallHold::Enter(v.obj, v.hold, wait == TurnWait::Wait);
    // A statement whose free has begun is as good as gone.
    if (turn == CallTurn::Entry::Freeing) v.obj.reset();
  }
  if (!v.obj) {
    debugf(uLog, "validateHandleEx for %v %v not found", sFunctionName, uHandle);
    return v.nRet = trace.Return(SQL_INVALID_HANDLE), v;
  }
  uLog |= v.obj->m_uLog;
  if (turn == CallTurn::Entry::InUse && wait == TurnWait::Wait) {
    debugf(uLog, "validateHandleEx for %v %v is in use by a call on another thread", sFunctionName, uHandle);
    return v.nRet = trace.Return(recordError(*v.obj, nullptr, core::Rep2(ODBC_STATEMENT_IN_USE(), sFunctionName,
                                                                         uHandle))),
           v;
  }
  if (v.obj->m_nHandleType != HandleType) {
    debugf(uLog, "validateHandleEx for %v %v type mismatch: expected %v, got %v", sFunctionName, uHandle,
           FormatHandleType(HandleType), FormatHandleType(v.obj->m_nHandleType));
    return v.nRet = trace.Return(SQL_INVALID_HANDLE), v;
  }
  const std::size_t nErrors = bClearErrors ? v.obj->takeErrorCount() : v.obj->errorCount();
  if (debugOn(uLog))
    debugf(uLog, "validateHandleEx for %v found %v %v type %v %v %v previous error(s)", sFunctionName, sTitle,
           uHandle, FormatHandleType(HandleType), leaveText(bClearErrors), nErrors);
  v.nRet = trace.Return(SQL_SUCCESS);
  return v;
}

Validated validateHandle(std::uint64_t& uLog, std::string_view sFunctionName, SQLSMALLINT HandleType,
                         SQLHANDLE Handle) {
  // A check that writes no line (no trace or debug bits, the handle's
  // included) needs none of validateHandleEx's text.
  if (!traceOn(uLog) && !debugOn(uLog)) {
    Validated v;
    v.obj = findHandle(handleNumber(Handle));
    if (!v.obj) return v;
    const std::uint64_t uBits = uLog | v.obj->m_uLog;
    if (v.obj->m_nHandleType == HandleType && !traceOn(uBits) && !debugOn(uBits)) {
      // Without the turn at once: the full check below waits for it.
      if (CallHold::Enter(v.obj, v.hold, false) != CallTurn::Entry::Entered) {
        v = Validated();
        return validateHandleEx(uLog, sFunctionName, "handle", HandleType, Handle, false, true);
      }
      uLog = uBits;
      v.obj->takeErrorCount();
      v.nRet = SQL_SUCCESS;
      return v;
    }
  }
  return validateHandleEx(uLog, sFunctionName, "handle", HandleType, Handle, false, true);
}

Validated removeHandle(std::uint64_t& uLog, std::string_view sFunctionName, SQLSMALLINT HandleType,
                       SQLHANDLE Handle) {
  return validateHandleEx(uLog, sFunctionName, "handle", HandleType, Handle, true, true);
}

Validated validateParentHandle(std::uint64_t& uLog, std::string_view sFunctionName, SQLSMALLINT ChildHandleType,
                               SQLHANDLE Handle) {
  SQLSMALLINT ParentType = 0;
  if (ChildHandleType == SQL_HANDLE_DBC) ParentType = SQL_HANDLE_ENV;
  if (ChildHandleType == SQL_HANDLE_STMT || ChildHandleType == SQL_HANDLE_DESC) ParentType = SQL_HANDLE_DBC;
  if (ParentType == 0) {
    debugf(uLog, "validateParentHandle for %v HandleType=%v has no parent type", sFunctionName,
           FormatHandleType(ChildHandleType));
    return {};
  }
  return validateHandleEx(uLog, sFunctionName, "parent handle", ParentType, Handle, false, true);
}

WithConnection getObjectAndConnectionForHandle(std::uint64_t& uLog, std::string_view sFunctionName,
                                               SQLSMALLINT HandleType, SQLHANDLE Handle, bool bAlterErrors,
                                               OdbcObject* objForError) {
  const std::uint64_t uHandle = handleNumber(Handle);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("getObjectAndConnectionForHandle for %v HandleType=%v Handle=%v bAlterErrors=%v", sFunctionName,
                       FormatHandleType(HandleType), uHandle, bAlterErrors);
  });
  WithConnection w;
  Validated v = validateHandleEx(uLog, sFunctionName, "handle", HandleType, Handle, false, bAlterErrors);
  w.obj = v.obj;
  w.hold = std::move(v.hold);
  if (v.nRet != SQL_SUCCESS) return w.nRet = trace.Return(v.nRet), w;
  OdbcObject& target = objForError != nullptr ? *objForError : *w.obj;
  if (w.obj->m_uConnHandle == 0) {
    debugf(uLog, "%v handle %v connection not established", sFunctionName, uHandle);
    if (bAlterErrors)
      recordError(target, nullptr, core::Rep3(core::E_288, sFunctionName, uHandle, FormatHandleType(HandleType)));
    return w.nRet = trace.Return(SQL_ERROR), w;
  }
  std::shared_ptr<LeasedConnection> leased = findConnection(w.obj->m_uConnHandle);
  if (!leased || !leased->m_con) {
    debugf(uLog, "%v handle %v connection handle %v has no leased connection", sFunctionName, uHandle,
           w.obj->m_uConnHandle);
    if (bAlterErrors)
      recordError(target, nullptr, core::Rep3(core::E_287, sFunctionName, uHandle, FormatHandleType(HandleType)));
    return w.nRet = trace.Return(SQL_ERROR), w;
  }
  w.leased = std::move(leased);
  w.nRet = trace.Return(SQL_SUCCESS);
  return w;
}

WithConnection getObjectAndConnectionForConnection(std::uint64_t& uLog, std::string_view sFunctionName, SQLHDBC hdbc) {
  return getObjectAndConnectionForHandle(uLog, sFunctionName, SQL_HANDLE_DBC, hdbc, true);
}
WithConnection getObjectAndConnectionForStatement(std::uint64_t& uLog, std::string_view sFunctionName,
                                                  SQLHSTMT hstmt) {
  return getObjectAndConnectionForHandle(uLog, sFunctionName, SQL_HANDLE_STMT, hstmt, true);
}
WithConnection getObjectAndConnectionForDescriptor(std::uint64_t& uLog, std::string_view sFunctionName,
                                                   SQLHDESC hdesc, OdbcObject* objForError) {
  return getObjectAndConnectionForHandle(uLog, sFunctionName, SQL_HANDLE_DESC, hdesc, true, objForError);
}

bool quickRowView(std::uint64_t& uLog, SQLHSTMT hstmt, bool bAlterErrors, RowView& rv, bool bOpen) {
  OdbcObjectPtr obj = findHandle(handleNumber(hstmt));
  if (!obj || obj->m_nHandleType != SQL_HANDLE_STMT) return false;
  const std::uint64_t uBits = uLog | obj->m_uLog;
  if (traceOn(uBits) || debugOn(uBits)) return false;
  // Without the turn at once, the full lookup decides (and waits for it).
  CallHold hold;
  if (CallHold::Enter(obj, hold, false) != CallTurn::Entry::Entered) return false;
  const std::uint64_t uRows = obj->m_uRowsHandle;
  if (obj->m_uConnHandle == 0 || uRows == 0 || obj->m_uLeasedRowsHandle != uRows || !obj->m_pLeased ||
      !obj->m_pColumns || obj->m_uColumnsRowsHandle != uRows)
    return false;
  std::shared_ptr<ActiveRow> active = findRows(uRows);
  if (!active || !active->m_rows || !active->m_quelmarkRows || (bOpen && active->m_rows->IsClosed())) return false;
  uLog = uBits;
  if (bAlterErrors) obj->takeErrorCount();
  rv.cols = obj->m_pColumns.get();
  rv.obj = std::move(obj);
  rv.active = std::move(active);
  rv.hold = std::move(hold);
  return true;
}

OdbcObject* validateCurrentARD(std::uint64_t& uLog, std::string_view sFunctionName, OdbcObject& stmt,
                               SQLRETURN& nRet) {
  // The registry has not changed since the descriptor was found: it is
  // still filed, and the statement's record keeps it.
  const std::uint64_t uArd = stmt.m_hdescCurrentARD;
  if (stmt.m_pArdFound && stmt.m_uArdFoundHandle == uArd &&
      stmt.m_uArdFoundVersion == g_uHandleTableVersion.load(std::memory_order_acquire)) {
    OdbcObject& ard = *stmt.m_pArdFound;
    const std::uint64_t uBits = uLog | ard.m_uLog;
    if (!traceOn(uBits) && !debugOn(uBits)) {
      uLog = uBits;
      ard.takeErrorCount();
      nRet = SQL_SUCCESS;
      return &ard;
    }
  }
  const std::uint64_t uVersion = g_uHandleTableVersion.load(std::memory_order_acquire);
  Validated v = validateHandle(uLog, sFunctionName, SQL_HANDLE_DESC, handleFromNumber(uArd));
  nRet = v.nRet;
  if (v.nRet != SQL_SUCCESS) {
    stmt.m_pArdFound.reset();
    return nullptr;
  }
  stmt.m_pArdFound = std::move(v.obj);
  stmt.m_uArdFoundHandle = uArd;
  stmt.m_uArdFoundVersion = uVersion;
  return stmt.m_pArdFound.get();
}

namespace {

// getStatementEx's view from quickRowView.
bool quickStatementView(std::uint64_t& uLog, SQLHSTMT hstmt, bool bAlterErrors, StatementView& view) {
  RowView rv;
  if (!quickRowView(uLog, hstmt, bAlterErrors, rv)) return false;
  Statement& st = view.stmt;
  st.leased = rv.obj->m_pLeased;
  st.columns = rv.obj->m_pColumns;
  st.nColumnCount = static_cast<int>(rv.cols->asColumnNames.size());
  st.active = std::move(rv.active);
  st.obj = std::move(rv.obj);
  st.hold = std::move(rv.hold);
  view.nRet = SQL_SUCCESS;
  return true;
}

}  // namespace

StatementView getStatementEx(std::uint64_t& uLog, std::string_view sFunctionName, SQLHSTMT hstmt, bool bMustBeOpen,
                             bool bAlterErrors, bool bColumnLists) {
  if (!bColumnLists) {
    StatementView view;
    if (quickStatementView(uLog, hstmt, bAlterErrors, view)) return view;
  }
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("getStatementEx for %v hstmt=%v bMustBeOpen=%v bAlterErrors=%v", sFunctionName, uStmt,
                       bMustBeOpen, bAlterErrors);
  });
  StatementView view;
  Statement& st = view.stmt;
  WithConnection w = getObjectAndConnectionForHandle(uLog, sFunctionName, SQL_HANDLE_STMT, hstmt, bAlterErrors);
  st.obj = std::move(w.obj);
  st.leased = std::move(w.leased);
  st.hold = std::move(w.hold);
  if (w.nRet != SQL_SUCCESS) return view.nRet = trace.Return(w.nRet), view;
  OdbcObject& obj = *st.obj;
  const LeasedConnection* leased = st.leased.get();
  auto fail = [&](const core::ErrorDescriptor& desc, const qm::Error& errPrior = {}) {
    if (bAlterErrors) recordError(obj, leased, desc, errPrior);
    view.nRet = trace.Return(SQL_ERROR);
    return view;
  };
  const std::uint64_t uRows = obj.m_uRowsHandle;
  if (uRows == 0) {
    debugf(uLog, "getStatementEx for %v hstmt=%v has no rows handle", sFunctionName, uStmt);
    return fail(core::Rep2(core::E_285, sFunctionName, uStmt));
  }
  st.active = findRows(uRows);
  // The connection found for this result serves the quick view of later calls.
  if (obj.m_uLeasedRowsHandle != uRows || obj.m_pLeased != st.leased) {
    obj.m_pLeased = st.leased;
    obj.m_uLeasedRowsHandle = uRows;
  }
  if (!st.active || !st.active->m_rows || !st.active->m_quelmarkRows) {
    debugf(uLog, "getStatementEx for %v hstmt=%v rows handle %v has no active rows", sFunctionName, uStmt, uRows);
    return fail(core::Rep3(core::E_286, sFunctionName, uStmt, uRows));
  }
  qm::dbi::Cursor& cursor = *st.active->m_rows;
  if (obj.m_pColumns && obj.m_uColumnsRowsHandle == uRows && !cursor.IsClosed()) {
    st.columns = obj.m_pColumns;
  } else {
    qm::Result<std::vector<std::string>> names = cursor.Columns();
    if (!names.ok()) {
      if (cursor.IsClosed()) {
        st.bClosed = true;
      } else {
        debugf(uLog, "getStatementEx for %v hstmt=%v rows handle %v column names failed: %v", sFunctionName, uStmt,
               uRows, names.error());
        return fail(core::Rep3(core::E_253, sFunctionName, uStmt, uRows), names.error());
      }
    } else {
      auto cols = std::make_shared<ResultColumns>();
      cols->asColumnNames = std::move(names.value());
      qm::Result<std::vector<qm::dbi::ColumnType>> types = cursor.ColumnTypes();
      if (!types.ok()) {
        st.asColumnNames = cols->asColumnNames;
        st.nColumnCount = static_cast<int>(st.asColumnNames.size());
        debugf(uLog, "getStatementEx for %v hstmt=%v rows handle %v column types failed: %v", sFunctionName, uStmt,
               uRows, types.error());
        return fail(core::Rep3(core::E_253, sFunctionName, uStmt, uRows), types.error());
      }
      cols->aptColumnTypes = std::move(types.value());
      for (const qm::dbi::ColumnType& ct : cols->aptColumnTypes) {
        const TypeCodes codes = TypeCodesFromTypeName(ct.databaseTypeName);
        cols->asTypeNames.push_back(ct.databaseTypeName);
        cols->anDefaultCTypes.push_back(codes.nDefaultCType);
        cols->anSQLTypes.push_back(codes.nSQLType);
      }
      obj.m_uColumnsRowsHandle = uRows;
      obj.m_pColumns = cols;
      st.columns = std::move(cols);
    }
  }
  if (st.columns) {
    st.nColumnCount = static_cast<int>(st.columns->asColumnNames.size());
    if (bColumnLists) {
      st.asColumnNames = st.columns->asColumnNames;
      st.aptColumnTypes = st.columns->aptColumnTypes;
      st.asTypeNames = st.columns->asTypeNames;
      st.anDefaultCTypes = st.columns->anDefaultCTypes;
      st.anSQLTypes = st.columns->anSQLTypes;
    }
  }
  if (st.bClosed) {
    debugf(uLog, "getStatementEx for %v hstmt=%v rows handle %v is closed", sFunctionName, uStmt, uRows);
    if (bMustBeOpen) {
      // A result that a cancel closed is lost: the cancel says so.
      if (const qm::Error err = st.active->m_rows->Err(); lostToCancel(err)) {
        if (bAlterErrors) recordCanceled(obj, leased, sFunctionName, uStmt, err);
        view.nRet = trace.Return(SQL_ERROR);
        return view;
      }
      return fail(core::Rep3(core::E_284, sFunctionName, uStmt, uRows));
    }
  }
  view.nRet = trace.Return(SQL_SUCCESS);
  return view;
}

StatementView getStatement(std::uint64_t& uLog, std::string_view sFunctionName, SQLHSTMT hstmt, bool bMustBeOpen,
                           bool bColumnLists) {
  return getStatementEx(uLog, sFunctionName, hstmt, bMustBeOpen, true, bColumnLists);
}

StatementView getStatementValidateColumn(std::uint64_t& uLog, std::string_view sFunctionName, SQLHSTMT hstmt,
                                         SQLUSMALLINT ColumnNumber, bool bMustBeOpen, bool bColumnLists) {
  StatementView view = getStatement(uLog, sFunctionName, hstmt, bMustBeOpen, bColumnLists);
  if (view.nRet != SQL_SUCCESS) return view;
  const Statement& st = view.stmt;
  const std::uint64_t uStmt = handleNumber(hstmt);
  if (ColumnNumber == 0) {
    debugf(uLog, "%v hstmt=%v invalid column number 0", sFunctionName, uStmt);
    view.nRet = recordError(*st.obj, st.leased.get(),
                            core::Rep4(core::E_282, sFunctionName, uStmt, st.obj->m_uRowsHandle, 0));
  } else if (ColumnNumber > st.nColumnCount) {
    debugf(uLog, "%v hstmt=%v column number %v exceeds column count %v", sFunctionName, uStmt, ColumnNumber,
           st.nColumnCount);
    view.nRet = recordError(*st.obj, st.leased.get(),
                            core::Rep5(core::E_283, sFunctionName, uStmt, st.obj->m_uRowsHandle, ColumnNumber,
                                       st.nColumnCount));
  }
  return view;
}

SQLRETURN closeRowsIfNeeded(std::uint64_t uLog, std::string_view sFunctionName, SQLHSTMT hstmt, OdbcObject& obj,
                            const LeasedConnection* leased) {
  const std::uint64_t uStmt = handleNumber(hstmt);
  const std::uint64_t uRows = obj.m_uRowsHandle;
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("closeRowsIfNeeded for %v hstmt=%v m_uRowsHandle=%v", sFunctionName, uStmt, uRows);
  });
  if (uRows == 0) {
    debugf(uLog, "closeRowsIfNeeded for %v no rows handle to close", sFunctionName);
    obj.dropRow();
    return trace.Return(SQL_SUCCESS);
  }
  obj.m_uRowsHandle = 0;
  obj.dropRow();  // a row of the closed result is no current row of the next
  obj.m_pColumns.reset();
  obj.m_pLeased.reset();
  obj.m_uLeasedRowsHandle = 0;
  const qm::Error err = closeRows(uLog, uRows);
  if (!err.IsNil()) {
    debugf(uLog, "closeRowsIfNeeded for %v hstmt=%v rows handle %v close failed: %v", sFunctionName, uStmt, uRows,
           err);
    return trace.Return(recordError(obj, leased, core::Rep3(core::E_247, sFunctionName, uStmt, uRows), err));
  }
  debugf(uLog, "closeRowsIfNeeded for %v hstmt=%v closed rows handle %v", sFunctionName, uStmt, uRows);
  return trace.Return(SQL_SUCCESS);
}

void ensureBindingsLength(std::uint64_t uLog, std::string_view sFunctionName, SQLHSTMT hstmt, SQLHDESC hdesc,
                          OdbcObject& objDesc, std::size_t iColumn) {
  if (iColumn < objDesc.m_bindings.size()) return;
  debugf(uLog, "%v hstmt=%v hdesc=%v iColumn=%v extending column bindings length from %v to %v", sFunctionName,
         handleNumber(hstmt), handleNumber(hdesc), iColumn, objDesc.m_bindings.size(), iColumn + 1);
  objDesc.m_bindings.resize(iColumn + 1);
}

void oneTimeInitialization(std::uint64_t uLog) {
  std::lock_guard<std::mutex> lock(g_mutexOneTimeInitialization);
  tracef(uLog, "> enter oneTimeInitialization g_bOneTimeInitializationDone=%v", g_bOneTimeInitializationDone);
  g_bOneTimeInitializationDone = true;
  tracef(uLog, "< leave oneTimeInitialization g_bOneTimeInitializationDone=%v", g_bOneTimeInitializationDone);
}

// ---- SQLAllocHandle, SQLFreeHandle, SQLFreeStmt, SQLCloseCursor ----

SQLRETURN uniSQLAllocHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle, SQLHANDLE* OutputHandlePtr) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLAllocHandle HandleType=%v InputHandle=%v", FormatHandleType(HandleType),
                       handleNumber(InputHandle));
  });
  oneTimeInitialization(uLog);
  if (HandleType < SQL_HANDLE_ENV || HandleType > SQL_HANDLE_DESC) {
    debugf(uLog, "SQLAllocHandle invalid HandleType %v", FormatHandleType(HandleType));
    return trace.Return(SQL_ERROR);
  }
  OdbcObjectPtr parent;
  if (HandleType == SQL_HANDLE_ENV) {
    if (InputHandle != nullptr) {
      debugf(uLog, "SQLAllocHandle unexpected parent handle %v for HandleType %v", handleNumber(InputHandle),
             FormatHandleType(HandleType));
      return trace.Return(SQL_INVALID_HANDLE);
    }
  } else {
    if (InputHandle == nullptr) {
      debugf(uLog, "SQLAllocHandle missing parent handle for HandleType %v", FormatHandleType(HandleType));
      return trace.Return(SQL_INVALID_HANDLE);
    }
    Validated v = validateParentHandle(uLog, "SQLAllocHandle", HandleType, InputHandle);
    if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
    parent = std::move(v.obj);
  }
  if (OutputHandlePtr == nullptr) {
    debugf(uLog, "SQLAllocHandle missing output handle pointer for HandleType %v", FormatHandleType(HandleType));
    return trace.Return(SQL_ERROR);
  }
  const std::uint64_t uParent = handleNumber(InputHandle);
  auto obj = std::make_shared<OdbcObject>();
  obj->m_nHandleType = HandleType;
  if (HandleType == SQL_HANDLE_DBC) obj->m_henvParent = uParent;
  if (HandleType == SQL_HANDLE_STMT || HandleType == SQL_HANDLE_DESC) {
    obj->m_hdbcParent = uParent;
    if (parent->m_uConnHandle == 0) {
      *OutputHandlePtr = nullptr;
      debugf(uLog, "SQLAllocHandle HandleType %v parent connection handle %v has not been connected",
             FormatHandleType(HandleType), uParent);
      return trace.Return(recordError(*parent, nullptr, core::Rep2(core::E_281, FormatHandleType(HandleType), uParent)));
    }
    obj->m_uConnHandle = parent->m_uConnHandle;
    obj->m_uLog = parent->m_uLog;
  }
  if (HandleType == SQL_HANDLE_STMT) {
    auto makeDesc = [&](bool bIRD) {
      auto d = std::make_shared<OdbcObject>();
      d->m_nHandleType = SQL_HANDLE_DESC;
      d->m_hdbcParent = uParent;
      d->m_uConnHandle = obj->m_uConnHandle;
      d->m_uLog = obj->m_uLog;
      d->m_bIRD = bIRD;
      d->m_nDescAllocType = SQL_DESC_ALLOC_AUTO;
      d->m_uDescArraySize = 1;
      return d;
    };
    obj->m_hdescImplicitARD = drawOdbcHandle();
    obj->m_hdescImplicitAPD = drawOdbcHandle();
    obj->m_hdescImplicitIRD = drawOdbcHandle();
    obj->m_hdescImplicitIPD = drawOdbcHandle();
    obj->m_hdescCurrentARD = obj->m_hdescImplicitARD;
    obj->m_hdescCurrentAPD = obj->m_hdescImplicitAPD;
    const std::uint64_t uStmt = drawOdbcHandle();
    auto ard = makeDesc(false), apd = makeDesc(false), ird = makeDesc(true), ipd = makeDesc(false);
    for (auto* d : {&ard, &apd, &ird, &ipd}) (*d)->m_hstmtParent = uStmt;
    obj->m_pIRD = ird;
    obj->m_pIPD = ipd;
    registerHandles({{uStmt, obj},
                     {obj->m_hdescImplicitARD, ard},
                     {obj->m_hdescImplicitAPD, apd},
                     {obj->m_hdescImplicitIRD, ird},
                     {obj->m_hdescImplicitIPD, ipd}});
    *OutputHandlePtr = handleFromNumber(uStmt);
    debugf(uLog, "SQLAllocHandle hstmt=%v implicit descriptor handles ARD=%v APD=%v IRD=%v IPD=%v", uStmt,
           obj->m_hdescImplicitARD, obj->m_hdescImplicitAPD, obj->m_hdescImplicitIRD, obj->m_hdescImplicitIPD);
    return trace.Return(SQL_SUCCESS);
  }
  if (HandleType == SQL_HANDLE_DESC) {
    obj->m_nDescAllocType = SQL_DESC_ALLOC_USER;
    obj->m_uDescArraySize = 1;
  }
  const std::uint64_t uHandle = drawOdbcHandle();
  registerHandles({{uHandle, obj}});
  *OutputHandlePtr = handleFromNumber(uHandle);
  debugf(uLog, "SQLAllocHandle allocated handle %v type %v", uHandle, FormatHandleType(HandleType));
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLFreeHandle(SQLSMALLINT HandleType, SQLHANDLE Handle) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uHandle = handleNumber(Handle);
  TraceCall trace(uLog, [&] {
    return qm::Sprintf("SQLFreeHandle HandleType=%v Handle=%v", FormatHandleType(HandleType), uHandle);
  });
  // A statement is freed in its turn: the call on another thread inside it
  // ends first (one that does not within the bound leaves the statement as
  // it is, with HY010 on it), and from here on no call enters; of two
  // frees, the first takes it down and the other answers as for an unknown
  // handle.
  CallHold turn;
  if (HandleType == SQL_HANDLE_STMT) {
    if (const OdbcObjectPtr stmt = findHandle(uHandle); stmt && stmt->m_nHandleType == SQL_HANDLE_STMT) {
      const CallTurn::Entry e = CallHold::Enter(stmt, turn);
      if (e != CallTurn::Entry::Entered) {
        uLog |= stmt->m_uLog;
        if (e == CallTurn::Entry::Freeing) {
          debugf(uLog, "SQLFreeHandle hstmt=%v is being freed by another call", uHandle);
          return trace.Return(SQL_INVALID_HANDLE);
        }
        debugf(uLog, "SQLFreeHandle hstmt=%v is in use by a call on another thread", uHandle);
        return trace.Return(recordError(*stmt, nullptr, core::Rep2(ODBC_STATEMENT_IN_USE(), "SQLFreeHandle", uHandle)));
      }
      stmt->m_turn.markFreeing();
    }
  }
  if (HandleType == SQL_HANDLE_DESC) {
    // A statement's own descriptors go with the statement alone.
    if (const OdbcObjectPtr desc = findHandle(uHandle);
        desc && desc->m_nHandleType == SQL_HANDLE_DESC && desc->m_nDescAllocType == SQL_DESC_ALLOC_AUTO) {
      Validated d = validateHandle(uLog, "SQLFreeHandle", SQL_HANDLE_DESC, Handle);
      if (d.nRet != SQL_SUCCESS) return trace.Return(d.nRet);
      debugf(uLog, "SQLFreeHandle hdesc=%v is an implicit descriptor of statement %v", uHandle, desc->m_hstmtParent);
      return trace.Return(
          recordError(*d.obj, nullptr, core::Rep2(ODBC_IMPLICIT_DESCRIPTOR_FREE(), uHandle, desc->m_hstmtParent)));
    }
  }
  Validated v = removeHandle(uLog, "SQLFreeHandle", HandleType, Handle);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  OdbcObject& obj = *v.obj;
  obj.clearErrors();
  switch (HandleType) {
    case SQL_HANDLE_DBC:
      if (obj.m_uConnHandle != 0) {
        debugf(uLog, "SQLFreeHandle closing connection handle %v", obj.m_uConnHandle);
        const qm::Error err = closeConnection(uLog, obj.m_uConnHandle);
        if (!err.IsNil()) debugf(uLog, "SQLFreeHandle closing connection handle %v failed: %v", obj.m_uConnHandle, err);
        obj.m_uConnHandle = 0;
      } else {
        debugf(uLog, "SQLFreeHandle no connection handle to close");
      }
      break;
    case SQL_HANDLE_STMT: {
      // The statement has left the registry: a result that cannot be closed
      // (its connection closed it already, say) does not keep it or its
      // descriptors alive.
      if (closeRowsIfNeeded(uLog, "SQLFreeHandle", Handle, obj, nullptr) != SQL_SUCCESS) {
        debugf(uLog, "SQLFreeHandle hstmt=%v rows could not be closed; freeing the statement anyway", uHandle);
        obj.clearErrors();
      }
      std::unique_lock<std::shared_mutex> lock(handleMutex());
      for (std::uint64_t* p : {&obj.m_hdescImplicitARD, &obj.m_hdescImplicitAPD, &obj.m_hdescImplicitIRD,
                               &obj.m_hdescImplicitIPD}) {
        if (*p != 0) handleMap().erase(*p);
        *p = 0;
      }
      tableChanged();
      obj.m_hdescCurrentARD = 0;
      obj.m_hdescCurrentAPD = 0;
      break;
    }
    case SQL_HANDLE_DESC:
      // No statement reads an explicitly allocated descriptor (a statement
      // keeps its own: m_hdescCurrentARD and m_hdescCurrentAPD), so freeing
      // one rewrites no other record: a call of another statement may be
      // reading its own fields meanwhile.
      break;
    default:
      break;
  }
  debugf(uLog, "SQLFreeHandle freed handle %v type %v", uHandle, FormatHandleType(HandleType));
  return trace.Return(SQL_SUCCESS);
}

SQLRETURN uniSQLFreeStmt(SQLHSTMT hstmt, SQLUSMALLINT Option) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog,
                  [&] { return qm::Sprintf("SQLFreeStmt hstmt=%v Option=%v", uStmt, FormatFreeStmtOption(Option)); });
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLFreeStmt", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  OdbcObject& obj = *w.obj;
  switch (Option) {
    case SQL_CLOSE:
      return trace.Return(closeRowsIfNeeded(uLog, "SQLFreeStmt", hstmt, obj, w.leased.get()));
    case SQL_UNBIND:
    case SQL_RESET_PARAMS: {
      const std::uint64_t uDesc = Option == SQL_UNBIND ? obj.m_hdescCurrentARD : obj.m_hdescCurrentAPD;
      Validated d = validateHandle(uLog, "SQLFreeStmt", SQL_HANDLE_DESC, handleFromNumber(uDesc));
      if (d.nRet != SQL_SUCCESS) return trace.Return(d.nRet);
      debugf(uLog, "SQLFreeStmt hstmt=%v Option=%v emptying the bindings of descriptor %v", uStmt,
             FormatFreeStmtOption(Option), uDesc);
      d.obj->m_bindings.clear();
      return trace.Return(SQL_SUCCESS);
    }
    default:
      debugf(uLog, "SQLFreeStmt hstmt=%v unexpected Option=%v", uStmt, FormatFreeStmtOption(Option));
      return trace.Return(
          recordError(obj, w.leased.get(), core::Rep2(core::E_235, uStmt, FormatFreeStmtOption(Option))));
  }
}

SQLRETURN uniSQLCloseCursor(SQLHSTMT hstmt) {
  std::uint64_t uLog = getEnvOdbcLogLevel();
  const std::uint64_t uStmt = handleNumber(hstmt);
  TraceCall trace(uLog, [&] { return qm::Sprintf("SQLCloseCursor hstmt=%v", uStmt); });
  WithConnection w = getObjectAndConnectionForStatement(uLog, "SQLCloseCursor", hstmt);
  if (w.nRet != SQL_SUCCESS) return trace.Return(w.nRet);
  if (w.obj->m_uRowsHandle == 0) {
    debugf(uLog, "SQLCloseCursor hstmt=%v has no rows handle", uStmt);
    return trace.Return(recordError(*w.obj, w.leased.get(), core::Rep2(core::E_285, "SQLCloseCursor", uStmt)));
  }
  return trace.Return(closeRowsIfNeeded(uLog, "SQLCloseCursor", hstmt, *w.obj, w.leased.get()));
}

}  // namespace hubwire::odbc
