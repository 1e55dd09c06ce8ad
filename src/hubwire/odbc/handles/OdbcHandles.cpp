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
  unsigned uLast = 0;  // the slot of the last hit
  ~HandleCache();
};
// The calling thread's lookups: the record of the export that runs on it
// (EntryTurn), and its cache. Of plain type, so that a use is one call
// into the dynamic linker and no guard; the cache, which has a destructor,
// is reached through pCache, set at the thread's first lookup.
struct ThreadLookups {
  EntryRecord* pEntry;
  HandleCache* pCache;
  bool bCacheGone;  // the thread is ending: its cache is destroyed
};
thread_local constinit ThreadLookups t_lookups{nullptr, nullptr, false};
thread_local HandleCache t_handleCache;
HandleCache::~HandleCache() {
  t_lookups.pCache = nullptr;
  t_lookups.bCacheGone = true;
}

// The calling thread's lookups, their address taken once (each use of a
// thread-local of a shared library is otherwise a call into the dynamic
// linker).
[[gnu::always_inline]] inline ThreadLookups& threadLookups() {
  ThreadLookups* p = &t_lookups;
  asm("" : "+r"(p));
  return *p;
}

[[gnu::always_inline]] inline OdbcObjectPtr findHandleWith(ThreadLookups& t, std::uint64_t uHandle);
[[gnu::noinline]] OdbcObjectPtr findHandleSlow(ThreadLookups& t, std::uint64_t uHandle);

std::atomic<std::chrono::milliseconds> g_statementCallWait{std::chrono::seconds(5)};

std::mutex g_mutexOneTimeInitialization;
bool g_bOneTimeInitializationDone = false;

const char* leaveText(bool b) { return b ? "clearing" : "keeping"; }

}  // namespace

// ---- OdbcObject diagnostics ----

void OdbcObject::addError(qm::Error err) {
  std::lock_guard<std::mutex> lock(m_mutexErrors);
  m_errors.push_back(std::move(err));
  m_bCommitNotices = false;
  m_nErrors.store(m_errors.size() + m_outOfTurnErrors.size(), std::memory_order_release);
}
void OdbcObject::addCommitNotices(qm::Error err) {
  std::lock_guard<std::mutex> lock(m_mutexErrors);
  m_errors.push_back(std::move(err));
  m_bCommitNotices = m_errors.size() == 1;
  m_nErrors.store(m_errors.size() + m_outOfTurnErrors.size(), std::memory_order_release);
}
bool OdbcObject::holdsCommitNotices() const {
  std::lock_guard<std::mutex> lock(m_mutexErrors);
  return m_bCommitNotices && m_outOfTurnErrors.empty();
}
void OdbcObject::addOutOfTurnError(qm::Error err) {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(m_mutexErrors);
  std::erase_if(m_outOfTurnErrors, [&](const auto& e) { return e.first == me; });
  m_outOfTurnErrors.emplace_back(me, std::move(err));
  m_nErrors.store(m_errors.size() + m_outOfTurnErrors.size(), std::memory_order_release);
}
void OdbcObject::clearErrors() { takeErrors(); }
std::size_t OdbcObject::readError(std::size_t nRecord, qm::Error* pRecord) const {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(m_mutexErrors);
  std::size_t nOwn = 0;
  for (const auto& e : m_outOfTurnErrors) {
    if (e.first != me) continue;
    if (++nOwn == nRecord) *pRecord = e.second;
  }
  if (nOwn != 0) return nOwn;
  if (nRecord >= 1 && nRecord <= m_errors.size()) *pRecord = m_errors[nRecord - 1];
  return m_errors.size();
}
std::size_t OdbcObject::takeErrors() {
  std::lock_guard<std::mutex> lock(m_mutexErrors);
  const std::size_t n = m_errors.size() + m_outOfTurnErrors.size();
  m_errors.clear();
  m_outOfTurnErrors.clear();
  m_bCommitNotices = false;
  m_nErrors.store(0, std::memory_order_release);
  return n;
}
std::size_t OdbcObject::errorCount() const {
  return m_nErrors.load(std::memory_order_acquire);
}

// ---- The turn of a statement's calls ----

CallTurn::Entry CallTurn::enterSlow(bool bWait, std::thread::id me) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_bFreeing) return Entry::Freeing;
  // Left meanwhile, and nobody waits: the turn is this thread's.
  std::uint32_t uFree = 0;
  if (m_aWaiting.empty() &&
      m_state.compare_exchange_strong(uFree, HELD, std::memory_order_acquire, std::memory_order_relaxed)) {
    m_owner.store(me, std::memory_order_relaxed);
    m_nDepth = 1;
    return Entry::Entered;
  }
  if (!bWait) return Entry::InUse;
  // From here on the holder's leave takes the mutex and hands the turn over.
  // A holder that left before it saw the mark left a free turn, and nobody
  // else waits (a waiter would have marked it before): it is this thread's.
  if ((m_state.fetch_or(SLOW, std::memory_order_acq_rel) & HELD) == 0) {
    m_state.store(HELD, std::memory_order_relaxed);
    m_owner.store(me, std::memory_order_relaxed);
    m_nDepth = 1;
    return Entry::Entered;
  }
  m_aWaiting.push_back(me);
  const auto deadline = std::chrono::steady_clock::now() + g_statementCallWait.load(std::memory_order_relaxed);
  m_cv.wait_until(lock, deadline, [&] { return m_owner.load(std::memory_order_relaxed) == me || m_bFreeing; });
  // Handed over, even as the wait ran out: the turn is this thread's.
  if (m_owner.load(std::memory_order_relaxed) == me) {
    m_nDepth = 1;
    return Entry::Entered;
  }
  m_aWaiting.erase(std::find(m_aWaiting.begin(), m_aWaiting.end(), me));
  if (m_aWaiting.empty() && !m_bFreeing) m_state.fetch_and(~SLOW, std::memory_order_relaxed);
  return m_bFreeing ? Entry::Freeing : Entry::InUse;
}

void CallTurn::leaveSlow() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bFreeing && !m_aWaiting.empty()) {
    m_owner.store(m_aWaiting.front(), std::memory_order_relaxed);
    m_aWaiting.erase(m_aWaiting.begin());
    m_state.store(m_aWaiting.empty() ? HELD : HELD | SLOW, std::memory_order_release);
    m_cv.notify_all();
  } else {
    m_state.store(m_bFreeing ? SLOW : 0, std::memory_order_release);
  }
}

void CallTurn::markFreeing() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bFreeing = true;
  m_state.fetch_or(SLOW, std::memory_order_relaxed);
  m_cv.notify_all();
}

CallTurn::Entry CallHold::Enter(const OdbcObjectPtr& obj, CallHold& hold, bool bWait) {
  hold = CallHold();
  if (!obj || obj->m_nHandleType != SQL_HANDLE_STMT) return CallTurn::Entry::Entered;
  return EnterTurn(obj, hold, bWait);
}

CallTurn::Entry CallHold::EnterTurn(const OdbcObjectPtr& obj, CallHold& hold, bool bWait) {
  hold = CallHold();
  if (!obj) return CallTurn::Entry::Entered;
  const CallTurn::Entry e = obj->m_turn.enter(bWait);
  if (e == CallTurn::Entry::Entered) hold.m_obj = obj;
  return e;
}

bool takeTurns(std::vector<std::uint64_t> auHandles, std::vector<CallHold>& holds, std::uint64_t* puInUse) {
  std::sort(auHandles.begin(), auHandles.end());
  auHandles.erase(std::unique(auHandles.begin(), auHandles.end()), auHandles.end());
  for (const std::uint64_t u : auHandles) {
    if (u == 0) continue;
    CallHold hold;
    if (CallHold::EnterTurn(findHandle(u), hold) == CallTurn::Entry::InUse) {
      holds.clear();
      if (puInUse != nullptr) *puInUse = u;
      return false;
    }
    if (hold.held()) holds.push_back(std::move(hold));
  }
  return true;
}

namespace {

// The handles a connection or environment call reaches beyond its own (see
// EntryTurn): the statements of the connection, or the environment's
// connections and their statements.
std::vector<std::uint64_t> handlesReached(TurnRule rule, SQLSMALLINT HandleType, std::uint64_t uHandle) {
  if (HandleType == SQL_HANDLE_DBC ? !rule.bConnectionStatements
                                   : HandleType != SQL_HANDLE_ENV || !rule.bEnvironmentStatements)
    return {};
  std::vector<std::uint64_t> au;
  if (HandleType == SQL_HANDLE_DBC) {
    au.push_back(uHandle);
  } else {
    for (const auto& e : findHandles([&](const OdbcObject& o) {
           return o.m_nHandleType == SQL_HANDLE_DBC && o.m_henvParent == uHandle;
         }))
      au.push_back(e.first);
  }
  const std::vector<std::uint64_t> auDbcs = au;
  const bool bDescriptors = HandleType == SQL_HANDLE_DBC && rule.bConnectionDescriptors;
  for (const auto& e : findHandles([&](const OdbcObject& o) {
         const bool bReached = o.m_nHandleType == SQL_HANDLE_STMT ||
                               (bDescriptors && o.m_nHandleType == SQL_HANDLE_DESC && o.m_hstmtParent == 0);
         return bReached && std::find(auDbcs.begin(), auDbcs.end(), o.m_hdbcParent) != auDbcs.end();
       }))
    au.push_back(e.first);
  // The connection itself is held already.
  if (HandleType == SQL_HANDLE_DBC) au.erase(au.begin());
  return au;
}

// The entry records of the calling thread forget uHandle (removed from the
// registry by the call).
void forgetEntryRecord(std::uint64_t uHandle) {
  for (EntryRecord* p = threadLookups().pEntry; p != nullptr; p = p->pOuter)
    if (p->uHandle == uHandle) p->uHandle = 0;
}

}  // namespace

EntryTurn::EntryTurn(std::string_view sFunction, TurnRule rule, SQLSMALLINT HandleType, SQLHANDLE Handle) {
  if (!rule.bTake || Handle == nullptr) return;
  const std::uint64_t uHandle = handleNumber(Handle);
  ThreadLookups& t = threadLookups();
  m_rec.obj = findHandleWith(t, uHandle);  // kept alive while its turn is held
  OdbcObject* const obj = m_rec.obj.get();
  // A handle that is not registered with its type: the worker answers.
  if (obj == nullptr || obj->m_nHandleType != HandleType) return;
  if ((HandleType == SQL_HANDLE_DBC && rule.bConnectionStatements) ||
      (HandleType == SQL_HANDLE_ENV && rule.bEnvironmentStatements) ||
      (HandleType == SQL_HANDLE_DESC && obj->m_hstmtParent != 0)) {
    enterWider(sFunction, rule, HandleType, uHandle, &t.pEntry);
    return;
  }
  // The handle's own turn alone.
  if (const CallTurn::Entry e = obj->m_turn.enter(); e != CallTurn::Entry::Entered) {
    refuse(sFunction, e, HandleType, uHandle, uHandle);
    return;
  }
  m_rec.pTurn = m_pTurn = &obj->m_turn;
  keep(uHandle, &t.pEntry);
}

void EntryTurn::keep(std::uint64_t uHandle, EntryRecord** ppThreadEntry) {
  m_rec.uHandle = uHandle;
  m_rec.pOuter = *ppThreadEntry;
  *ppThreadEntry = &m_rec;
  m_ppThreadEntry = ppThreadEntry;
}

void EntryTurn::enterWider(std::string_view sFunction, TurnRule rule, SQLSMALLINT HandleType, std::uint64_t uHandle,
                           EntryRecord** ppThreadEntry) {
  // The handle's own turn; an implicit descriptor's is its statement's
  // (held with it).
  std::uint64_t uTurn = uHandle;
  CallTurn* pTurn = &m_rec.obj->m_turn;
  if (HandleType == SQL_HANDLE_DESC && m_rec.obj->m_hstmtParent != 0) {
    uTurn = m_rec.obj->m_hstmtParent;
    const OdbcObjectPtr stmt = findHandle(uTurn);
    // Its statement is gone (being freed): the worker answers.
    if (!stmt) return;
    CallHold hold;
    if (const CallTurn::Entry e = CallHold::EnterTurn(stmt, hold); e != CallTurn::Entry::Entered) {
      refuse(sFunction, e, HandleType, uHandle, uTurn);
      return;
    }
    m_holds.push_back(std::move(hold));
    m_rec.pTurn = &stmt->m_turn;
  } else {
    if (const CallTurn::Entry e = pTurn->enter(); e != CallTurn::Entry::Entered) {
      refuse(sFunction, e, HandleType, uHandle, uTurn);
      return;
    }
    m_rec.pTurn = m_pTurn = pTurn;
  }
  // Then those of the handles it reaches, in handle order (each above it).
  std::uint64_t uInUse = 0;
  if (std::vector<std::uint64_t> auReached = handlesReached(rule, HandleType, uHandle);
      !auReached.empty() && !takeTurns(std::move(auReached), m_holds, &uInUse)) {
    refuse(sFunction, CallTurn::Entry::InUse, HandleType, uHandle, uInUse);
    return;
  }
  keep(uHandle, ppThreadEntry);
}

SQLRETURN recordHandleInUse(std::uint64_t uLog, std::string_view sFunction, OdbcObject& obj, std::uint64_t uHandle) {
  debugf(uLog, "%v handle %v is in use by a call on another thread", sFunction, uHandle);
  return recordOutOfTurn(obj, obj.m_nHandleType == SQL_HANDLE_STMT
                                  ? core::Rep2(ODBC_STATEMENT_IN_USE(), sFunction, uHandle)
                                  : core::Rep2(ODBC_HANDLE_IN_USE(), sFunction, uHandle));
}

SQLRETURN enterHandleTurn(std::uint64_t uLog, std::string_view sFunction, const OdbcObjectPtr& obj,
                          std::uint64_t uHandle, CallHold& turn) {
  switch (CallHold::EnterTurn(obj, turn)) {
    case CallTurn::Entry::Entered: return SQL_SUCCESS;
    case CallTurn::Entry::Freeing:
      debugf(uLog, "%v handle %v is being freed by another call", sFunction, uHandle);
      return SQL_INVALID_HANDLE;
    case CallTurn::Entry::InUse: break;
  }
  return recordHandleInUse(uLog | obj->m_uLog, sFunction, *obj, uHandle);
}

namespace {

// The refusal of a call on uHandle because a handle it reaches (uInUse) is
// in use by a call on another thread.
core::ErrorDescriptor reachedHandleInUse(std::uint64_t uLog, std::string_view sFunction, std::uint64_t uHandle,
                                         std::uint64_t uInUse) {
  debugf(uLog, "%v handle %v: handle %v is in use by a call on another thread", sFunction, uHandle, uInUse);
  const OdbcObjectPtr inUse = findHandle(uInUse);
  return inUse && inUse->m_nHandleType == SQL_HANDLE_STMT
             ? core::Rep3(ODBC_HANDLE_STATEMENT_IN_USE(), sFunction, uHandle, uInUse)
             : core::Rep3(ODBC_REACHED_HANDLE_IN_USE(), sFunction, uHandle, uInUse);
}

}  // namespace

void EntryTurn::refuse(std::string_view sFunction, CallTurn::Entry e, SQLSMALLINT HandleType, std::uint64_t uHandle,
                       std::uint64_t uInUse) {
  if (e == CallTurn::Entry::Freeing) {
    // Freed by another call while this one waited: as for an unknown handle.
    nRet = SQL_INVALID_HANDLE;
    return;
  }
  OdbcObject& obj = *m_rec.obj;
  const std::uint64_t uLog = getEnvOdbcLogLevel() | obj.m_uLog;
  if (uInUse == uHandle) {
    nRet = recordHandleInUse(uLog, sFunction, obj, uHandle);
    return;
  }
  const core::ErrorDescriptor desc = reachedHandleInUse(uLog, sFunction, uHandle, uInUse);
  if (m_pTurn == nullptr) {
    // An implicit descriptor whose statement's turn was not had.
    nRet = recordOutOfTurn(obj, desc);
    return;
  }
  // The call holds the handle's own turn (a handle it reaches was in use):
  // it is the handle's call, and its refusal replaces the records there.
  obj.clearErrors();
  nRet = recordError(obj, nullptr, desc);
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

OdbcObjectPtr findHandle(std::uint64_t uHandle) { return findHandleWith(threadLookups(), uHandle); }

namespace {

[[gnu::noinline]] HandleCache* threadCache(ThreadLookups& t) {
  if (t.pCache == nullptr && !t.bCacheGone) t.pCache = &t_handleCache;
  return t.pCache;
}

inline OdbcObjectPtr findHandleWith(ThreadLookups& t, std::uint64_t uHandle) {
  // The handle of the export that runs on this thread: found at its entry.
  if (const EntryRecord* p = t.pEntry; p != nullptr && p->uHandle == uHandle) return p->obj;
  // The thread's last hit.
  if (HandleCache* const c = t.pCache; c != nullptr) {
    if (const CachedHandle& e = c->a[c->uLast];
        e.uHandle == uHandle && e.uVersion == g_uHandleTableVersion.load(std::memory_order_acquire)) {
      if (OdbcObjectPtr obj = e.obj.lock()) return obj;
    }
  }
  return findHandleSlow(t, uHandle);
}

OdbcObjectPtr findHandleSlow(ThreadLookups& t, std::uint64_t uHandle) {
  HandleCache* const c = t.pCache != nullptr ? t.pCache : threadCache(t);
  const std::uint64_t uVersion = g_uHandleTableVersion.load(std::memory_order_acquire);
  if (c != nullptr) {
    for (unsigned i = 0; i < std::size(c->a); ++i) {
      const CachedHandle& e = c->a[i];
      if (e.uHandle == uHandle && e.uVersion == uVersion) {
        if (OdbcObjectPtr obj = e.obj.lock()) {
          c->uLast = i;
          return obj;
        }
      }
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
  if (c != nullptr) {
    c->uLast = c->uNext++ % std::size(c->a);
    CachedHandle& e = c->a[c->uLast];
    e.uHandle = uHandle;
    e.uVersion = uSeen;
    e.obj = obj;
  }
  return obj;
}

}  // namespace

OdbcObjectPtr takeHandle(std::uint64_t uHandle, SQLSMALLINT HandleType) {
  std::unique_lock<std::shared_mutex> lock(handleMutex());
  const auto it = handleMap().find(uHandle);
  if (it == handleMap().end() || it->second->m_nHandleType != HandleType) return nullptr;
  OdbcObjectPtr obj = std::move(it->second);
  handleMap().erase(it);
  tableChanged();
  forgetEntryRecord(uHandle);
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
        forgetEntryRecord(uHandle);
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
    return v.nRet = trace.Return(recordOutOfTurn(*v.obj, core::Rep2(ODBC_STATEMENT_IN_USE(), sFunctionName, uHandle))),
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
  return validateHandleEx(uLog, sFunctionName, "parent handle", ParentType, Handle, false, false);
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
  // (A connection's diagnostics read it without its turn.)
  const std::uint64_t uConn = loadConnHandle(*w.obj);
  if (uConn == 0) {
    debugf(uLog, "%v handle %v connection not established", sFunctionName, uHandle);
    if (bAlterErrors)
      recordError(target, nullptr, core::Rep3(core::E_288, sFunctionName, uHandle, FormatHandleType(HandleType)));
    return w.nRet = trace.Return(SQL_ERROR), w;
  }
  std::shared_ptr<LeasedConnection> leased = findConnection(uConn);
  if (!leased || !leased->m_con) {
    debugf(uLog, "%v handle %v connection handle %v has no leased connection", sFunctionName, uHandle, uConn);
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

namespace {

// quickRowView on a statement found and held: false, with rv and the
// statement unchanged, when the full lookup is to decide.
[[gnu::always_inline]] inline bool quickRowViewOf(OdbcObject& o, std::uint64_t& uLog, bool bAlterErrors, RowView& rv,
                                                   bool bOpen, bool bKeep) {
  if (o.m_nHandleType != SQL_HANDLE_STMT) return false;
  const std::uint64_t uBits = uLog | o.m_uLog;
  if (traceOn(uBits) || debugOn(uBits)) return false;
  const std::uint64_t uRows = o.m_uRowsHandle;
  if (o.m_uConnHandle == 0 || uRows == 0 || o.m_uLeasedRowsHandle != uRows || !o.m_pLeased || !o.m_pColumns ||
      o.m_uColumnsRowsHandle != uRows)
    return false;
  // The rows record found before, while it is still filed; else the table's.
  const ActiveRow* pActive = o.m_pLeasedRows.get();
  if (pActive == nullptr || pActive->m_uRowsHandle != uRows ||
      pActive->m_nTakenBy.load(std::memory_order_acquire) != 0) {
    std::shared_ptr<ActiveRow> found = findRows(uRows);
    if (!found) return false;
    o.m_pLeasedRows = std::move(found);
    pActive = o.m_pLeasedRows.get();
  }
  if (!pActive->m_rows || !pActive->m_quelmarkRows || (bOpen && pActive->m_rows->IsClosed())) return false;
  uLog = uBits;
  if (bAlterErrors) o.takeErrorCount();
  rv.cols = o.m_pColumns.get();
  rv.pObj = &o;
  if (bKeep) rv.active = o.m_pLeasedRows;
  return true;
}

}  // namespace

bool quickRowView(std::uint64_t& uLog, SQLHSTMT hstmt, bool bAlterErrors, RowView& rv, bool bOpen, bool bKeep) {
  // The statement of the export that runs on this thread, whose turn it
  // holds, needs no lookup and no turn of its own.
  const std::uint64_t uStmt = handleNumber(hstmt);
  ThreadLookups& t = threadLookups();
  if (const EntryRecord* p = t.pEntry; p != nullptr && p->uHandle == uStmt && p->pTurn == &p->obj->m_turn) {
    if (!quickRowViewOf(*p->obj, uLog, bAlterErrors, rv, bOpen, bKeep)) return false;
    if (bKeep) rv.obj = p->obj;
    return true;
  }
  OdbcObjectPtr obj = findHandleWith(t, uStmt);
  // Without the turn at once, the full lookup decides (and waits for it).
  CallHold hold;
  if (!obj || obj->m_nHandleType != SQL_HANDLE_STMT || CallHold::Enter(obj, hold, false) != CallTurn::Entry::Entered ||
      !quickRowViewOf(*obj, uLog, bAlterErrors, rv, bOpen, bKeep))
    return false;
  rv.obj = std::move(obj);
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
  // The connection and rows found for this result serve the quick view of
  // later calls.
  if (obj.m_uLeasedRowsHandle != uRows || obj.m_pLeased != st.leased) {
    obj.m_pLeased = st.leased;
    obj.m_uLeasedRowsHandle = uRows;
  }
  if (st.active) obj.m_pLeasedRows = st.active;
  if (!st.active || !st.active->m_rows || !st.active->m_quelmarkRows) {
    debugf(uLog, "getStatementEx for %v hstmt=%v rows handle %v has no active rows", sFunctionName, uStmt, uRows);
    return fail(core::Rep3(core::E_286, sFunctionName, uStmt, uRows));
  }
  qm::dbi::Cursor& cursor = *st.active->m_rows;
  if (obj.m_pColumns && obj.m_uColumnsRowsHandle == uRows && !cursor.IsClosed()) {
    st.columns = obj.m_pColumns;
  } else {
    // The columns are asked of the cursor, which may wait for the
    // connection's turn: SQLCancel ends that wait (and so does the turn's
    // time-out).
    RequestRunning running(obj);
    const qm::ContextPtr ctxWait = cursorWaitContext(obj, cursor);
    qm::Result<std::vector<std::string>> names = cursor.Columns(ctxWait);
    if (!names.ok()) {
      if (lostToCancel(names.error())) {
        // This call's wait for the connection's turn ended (its cancel may
        // have closed the result as well, which the next calls tell).
        debugf(uLog, "getStatementEx for %v hstmt=%v rows handle %v the connection's turn did not come: %v",
               sFunctionName, uStmt, uRows, names.error());
        if (bAlterErrors)
          recordEnded(obj, leased, sFunctionName, uStmt, core::Rep3(core::E_253, sFunctionName, uStmt, uRows),
                      names.error());
        view.nRet = trace.Return(SQL_ERROR);
        return view;
      } else if (cursor.IsClosed()) {
        st.bClosed = true;
      } else {
        debugf(uLog, "getStatementEx for %v hstmt=%v rows handle %v column names failed: %v", sFunctionName, uStmt,
               uRows, names.error());
        return fail(core::Rep3(core::E_253, sFunctionName, uStmt, uRows), names.error());
      }
    } else {
      auto cols = std::make_shared<ResultColumns>();
      cols->asColumnNames = std::move(names.value());
      qm::Result<std::vector<qm::dbi::ColumnType>> types = cursor.ColumnTypes(ctxWait);
      if (!types.ok()) {
        st.asColumnNames = cols->asColumnNames;
        st.nColumnCount = static_cast<int>(st.asColumnNames.size());
        debugf(uLog, "getStatementEx for %v hstmt=%v rows handle %v column types failed: %v", sFunctionName, uStmt,
               uRows, types.error());
        if (lostToCancel(types.error())) {
          if (bAlterErrors)
            recordEnded(obj, leased, sFunctionName, uStmt, core::Rep3(core::E_253, sFunctionName, uStmt, uRows),
                        types.error());
          view.nRet = trace.Return(SQL_ERROR);
          return view;
        }
        if (cursor.IsClosed()) {
          // Closed by a cancel since: the result is lost, and the cancel says so.
          if (const qm::Error err = cursor.Err(); lostToCancel(err)) {
            if (bAlterErrors)
              recordEnded(obj, leased, sFunctionName, uStmt, core::Rep3(core::E_253, sFunctionName, uStmt, uRows), err);
            view.nRet = trace.Return(SQL_ERROR);
            return view;
          }
        }
        return fail(core::Rep3(core::E_253, sFunctionName, uStmt, uRows), types.error());
      }
      cols->aptColumnTypes = std::move(types.value());
      for (const qm::dbi::ColumnType& ct : cols->aptColumnTypes) {
        const TypeCodes codes =
            ColumnTypeCodes(ct.databaseTypeName, ct.precisionScale.precision, ct.precisionScale.scale);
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
        if (bAlterErrors)
          recordEnded(obj, leased, sFunctionName, uStmt, core::Rep3(core::E_284, sFunctionName, uStmt, uRows), err);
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

SQLRETURN recordPreparedNotExecuted(std::uint64_t uLog, std::string_view sFunctionName, OdbcObject& obj,
                                    const LeasedConnection* leased, std::uint64_t uStmt) {
  debugf(uLog, "%v hstmt=%v m_uRowsHandle=%v is prepared and not executed", sFunctionName, uStmt, obj.m_uRowsHandle);
  return recordError(obj, leased, core::Rep2(ODBC_PREPARED_NOT_EXECUTED(), sFunctionName, uStmt));
}

namespace {

// The statement lets go of its result: the rows handle, the current row (no
// current row of the next result), the column lists, the records found for
// it. The rows handle, for the caller to close (0: none).
std::uint64_t forgetResult(OdbcObject& obj) {
  const std::uint64_t uRows = obj.m_uRowsHandle;
  obj.m_uRowsHandle = 0;
  obj.m_bResultless = false;
  obj.dropRow();
  obj.m_pColumns.reset();
  obj.m_pLeased.reset();
  obj.m_uLeasedRowsHandle = 0;
  obj.m_pLeasedRows.reset();
  return uRows;
}

}  // namespace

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
  forgetResult(obj);
  const qm::Error err = closeRows(uLog, uRows);
  if (!err.IsNil()) {
    debugf(uLog, "closeRowsIfNeeded for %v hstmt=%v rows handle %v close failed: %v", sFunctionName, uStmt, uRows,
           err);
    return trace.Return(recordError(obj, leased, core::Rep3(core::E_247, sFunctionName, uStmt, uRows), err));
  }
  debugf(uLog, "closeRowsIfNeeded for %v hstmt=%v closed rows handle %v", sFunctionName, uStmt, uRows);
  return trace.Return(SQL_SUCCESS);
}

namespace {

// The rest of a statement's free once it has left the registry: its result
// closed, and its implicit descriptors removed. A result that cannot be
// closed keeps neither the statement nor its descriptors alive, and nothing
// is recorded on a statement that is going; a result its connection closed
// already (SQLDisconnect, the free of the connection) has left the rows
// table, and there is nothing left to close.
void freeStatementRecord(std::uint64_t uLog, std::string_view sFunctionName, std::uint64_t uStmt, OdbcObject& obj) {
  if (obj.m_uRowsHandle != 0 && !findRows(obj.m_uRowsHandle)) {
    debugf(uLog, "%v hstmt=%v rows handle %v was closed with its connection", sFunctionName, uStmt, obj.m_uRowsHandle);
    forgetResult(obj);
  } else if (closeRowsIfNeeded(uLog, sFunctionName, handleFromNumber(uStmt), obj, nullptr) != SQL_SUCCESS) {
    debugf(uLog, "%v hstmt=%v rows could not be closed; freeing the statement anyway", sFunctionName, uStmt);
  }
  obj.clearErrors();
  std::unique_lock<std::shared_mutex> lock(handleMutex());
  for (std::uint64_t* p :
       {&obj.m_hdescImplicitARD, &obj.m_hdescImplicitAPD, &obj.m_hdescImplicitIRD, &obj.m_hdescImplicitIPD}) {
    if (*p == 0) continue;
    handleMap().erase(*p);
    forgetEntryRecord(*p);
    *p = 0;
  }
  tableChanged();
  obj.m_hdescCurrentARD = 0;
  obj.m_hdescCurrentAPD = 0;
}

}  // namespace

SQLRETURN holdConnectionChildren(std::uint64_t uLog, std::string_view sFunctionName, OdbcObject& dbc,
                                 std::uint64_t uDbc, ConnectionChildren& out) {
  out = ConnectionChildren();
  out.children = findHandles([&](const OdbcObject& o) {
    return o.m_hdbcParent == uDbc && (o.m_nHandleType == SQL_HANDLE_STMT ||
                                      (o.m_nHandleType == SQL_HANDLE_DESC && o.m_hstmtParent == 0));
  });
  std::vector<std::uint64_t> au;
  for (const auto& c : out.children) au.push_back(c.first);
  std::uint64_t uInUse = 0;
  if (!takeTurns(au, out.holds, &uInUse)) {
    out = ConnectionChildren();
    return recordError(dbc, nullptr, reachedHandleInUse(uLog, sFunctionName, uDbc, uInUse));
  }
  return SQL_SUCCESS;
}

void freeConnectionChildren(std::uint64_t uLog, std::string_view sFunctionName, ConnectionChildren& held) {
  for (auto& [uChild, obj] : held.children) {
    // (A child whose free another call began meanwhile is that call's.)
    obj->m_turn.markFreeing();
    const OdbcObjectPtr taken = takeHandle(uChild, obj->m_nHandleType);
    if (!taken) continue;
    debugf(uLog, "%v freeing handle %v type %v of connection %v", sFunctionName, uChild,
           FormatHandleType(taken->m_nHandleType), taken->m_hdbcParent);
    if (taken->m_nHandleType == SQL_HANDLE_STMT) freeStatementRecord(uLog, sFunctionName, uChild, *taken);
    taken->clearErrors();
  }
  held = ConnectionChildren();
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
  // A statement or descriptor copies its connection's session: it is
  // allocated in the connection's turn (not while a connect or disconnect
  // runs on another thread). A connection is allocated in its environment's
  // (not while the environment is being freed). The parent's records are
  // cleared in its turn only: those of a call another thread runs there are
  // that call's.
  CallHold parentTurn;
  if (HandleType != SQL_HANDLE_ENV) {
    if (const SQLRETURN n = enterHandleTurn(uLog, "SQLAllocHandle", parent, handleNumber(InputHandle), parentTurn);
        n != SQL_SUCCESS) {
      if (n == SQL_ERROR && OutputHandlePtr != nullptr) *OutputHandlePtr = nullptr;
      return trace.Return(n);
    }
    parent->takeErrorCount();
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
  // A handle is freed in its turn: the call on another thread inside it
  // ends first (one that does not within the bound leaves the handle as it
  // is, with HY010 on it), and from here on no call enters; of two frees,
  // the first takes it down and the other answers as for an unknown handle.
  // A connect on another thread ends before its connection is freed, and
  // the free closes the session it made.
  CallHold turn;
  ConnectionChildren children;
  if (const OdbcObjectPtr obj = findHandle(uHandle); obj && obj->m_nHandleType == HandleType) {
    if (HandleType == SQL_HANDLE_DESC && obj->m_nDescAllocType == SQL_DESC_ALLOC_AUTO) {
      // A statement's own descriptors go with the statement alone.
      Validated d = validateHandle(uLog, "SQLFreeHandle", SQL_HANDLE_DESC, Handle);
      if (d.nRet != SQL_SUCCESS) return trace.Return(d.nRet);
      debugf(uLog, "SQLFreeHandle hdesc=%v is an implicit descriptor of statement %v", uHandle, obj->m_hstmtParent);
      return trace.Return(
          recordError(*d.obj, nullptr, core::Rep2(ODBC_IMPLICIT_DESCRIPTOR_FREE(), uHandle, obj->m_hstmtParent)));
    }
    if (const SQLRETURN n = enterHandleTurn(uLog | obj->m_uLog, "SQLFreeHandle", obj, uHandle, turn);
        n != SQL_SUCCESS)
      return trace.Return(n);
    // A connection's children go with it; their turns are taken before
    // anything is freed, so that a refusal changes nothing.
    if (HandleType == SQL_HANDLE_DBC) {
      if (const SQLRETURN n = holdConnectionChildren(uLog | obj->m_uLog, "SQLFreeHandle", *obj, uHandle, children);
          n != SQL_SUCCESS)
        return trace.Return(n);
    }
    // An environment is freed after its connections (ODBC's rule): freeing
    // them here would end sessions the application still holds and uses.
    // No connection is allocated on it meanwhile (that takes its turn).
    if (HandleType == SQL_HANDLE_ENV) {
      const std::size_t nConnections = findHandles([&](const OdbcObject& o) {
                                         return o.m_nHandleType == SQL_HANDLE_DBC && o.m_henvParent == uHandle;
                                       }).size();
      if (nConnections != 0) {
        debugf(uLog, "SQLFreeHandle henv=%v still has %v connection handle(s)", uHandle, nConnections);
        return trace.Return(recordError(
            *obj, nullptr, core::Rep2(ODBC_ENVIRONMENT_HAS_CONNECTIONS(), uHandle, nConnections)));
      }
    }
    obj->m_turn.markFreeing();
  }
  Validated v = removeHandle(uLog, "SQLFreeHandle", HandleType, Handle);
  if (v.nRet != SQL_SUCCESS) return trace.Return(v.nRet);
  OdbcObject& obj = *v.obj;
  obj.clearErrors();
  switch (HandleType) {
    case SQL_HANDLE_DBC:
      if (const std::uint64_t uConn = obj.m_uConnHandle; uConn != 0) {
        debugf(uLog, "SQLFreeHandle closing connection handle %v", uConn);
        const qm::Error err = closeConnection(uLog, uConn);
        if (!err.IsNil()) debugf(uLog, "SQLFreeHandle closing connection handle %v failed: %v", uConn, err);
        storeConnHandle(obj, 0);
      } else {
        debugf(uLog, "SQLFreeHandle no connection handle to close");
      }
      freeConnectionChildren(uLog, "SQLFreeHandle", children);
      break;
    case SQL_HANDLE_STMT:
      freeStatementRecord(uLog, "SQLFreeHandle", uHandle, obj);
      break;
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
      // A statement prepared and not executed has no cursor: it stays
      // prepared, its description kept.
      if (preparedNotExecuted(obj)) {
        debugf(uLog, "SQLFreeStmt hstmt=%v SQL_CLOSE keeps the description of the prepared statement", uStmt);
        return trace.Return(SQL_SUCCESS);
      }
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
  // No cursor is open while the only result is the description SQLPrepare
  // keeps (which stays).
  if (w.obj->m_uRowsHandle == 0 || preparedNotExecuted(*w.obj)) {
    debugf(uLog, "SQLCloseCursor hstmt=%v has no rows handle of an execution", uStmt);
    return trace.Return(recordError(*w.obj, w.leased.get(), core::Rep2(core::E_285, "SQLCloseCursor", uStmt)));
  }
  return trace.Return(closeRowsIfNeeded(uLog, "SQLCloseCursor", hstmt, *w.obj, w.leased.get()));
}

qm::ContextPtr statementContext(OdbcObject& obj) {
  const qm::ContextPtr ctxConnection = connectionContext(obj.m_uConnHandle);
  if (!ctxConnection) return nullptr;
  auto [ctx, cancel] = qm::Context::WithCancel(ctxConnection);
  std::lock_guard<std::mutex> l(obj.m_mutexCancel);
  obj.m_cancelRequest = std::move(cancel);
  obj.m_bCancelsWait = false;
  return ctx;
}

qm::ContextPtr cursorWaitContext(OdbcObject& obj, const qm::dbi::Cursor& cursor) {
  if (!cursor.AnswerComplete()) return nullptr;
  {
    std::lock_guard<std::mutex> l(obj.m_mutexCancel);
    if (obj.m_bCancelsWait && obj.m_ctxWait && !obj.m_ctxWait->Done()) return obj.m_ctxWait;
  }
  qm::ContextPtr ctx = statementContext(obj);
  if (!ctx) return nullptr;
  std::lock_guard<std::mutex> l(obj.m_mutexCancel);
  obj.m_ctxWait = ctx;
  obj.m_bCancelsWait = true;
  return ctx;
}

RequestRunning::RequestRunning(OdbcObject& obj) : m_obj(obj), m_bBefore(obj.m_bRequestRunning.exchange(true)) {}
RequestRunning::~RequestRunning() { m_obj.m_bRequestRunning.store(m_bBefore); }

}  // namespace hubwire::odbc
