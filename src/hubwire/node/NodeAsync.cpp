// The Node.js family's shared state: its tables, the backend, the guard
// queries and the family's error texts.
#include "hubwire/node/NodeAsync.h"

#include <chrono>

#include "hubwire/node/NodeInternal.h"
#include "platform/Startup.h"
#include "quelmarksql/api/Errors.h"

namespace hubwire {

namespace jsnode {

// The tables are built on the first call and never deleted, so a worker thread that is still
// running while the process exits cannot touch tables a static destructor has torn down. Two first
// calls at once are settled by the language: one builds, the other waits.
Tables& T() {
  static Tables* t = new Tables;
  return *t;
}

namespace {
qm::StartupStep g_stepTables(qm::StartupStage::BindingTables, 20, "Node.js asynchronous tables", [] { (void)T(); });
}  // namespace

// Hands out a counted reference, taken under the lock and used without it. A call that keeps its
// copy goes on with one consistent set of operations even if setJshwBackend installs another
// meanwhile.
std::shared_ptr<const JshwBackend> backend() {
  std::lock_guard lock(T().mutexBackend);
  return T().backend;
}

void jsLog(std::string_view sCategory, std::string_view s, qm::SourceLocation where) {
  api::LogMsg(api::LOG_TAG_BINDING, sCategory, s, where);
}

std::int64_t unixNanos() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string since(Clock::time_point t) { return formatDuration(Clock::now() - t); }

// The names a and b give "[a b]"; an empty list gives "[]".
std::string joinNames(const std::vector<std::string>& names) {
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) s += (i ? " " : "") + names[i];
  return s + "]";
}

// A malloc'ed copy for a host out-argument.
void handOut(char** ppcError, const std::string& s) {
  if (ppcError != nullptr) *ppcError = newCString(s);
}

// Without an error the out-argument stays as it was, so a caller that succeeds has to clear it
// itself.
void setErr(char** ppcError, const qm::Error& e) {
  if (e) setError(ppcError, e.Text());
}

// A missing record reads as "NONE", the same word the start calls log as the state before CREATING
// or CLOSING.
const char* stateName(std::optional<std::int8_t> s) {
  if (!s) return "NONE";
  switch (*s) {
    case JSHW_CREATING: return "CREATING";
    case JSHW_CREATED: return "CREATED";
    case JSHW_CLOSING: return "CLOSING";
    case JSHW_CLOSED: return "CLOSED";
    case JSHW_ERROR: return "ERROR";
    default: return "UNKNOWN";
  }
}

// The code-765 refusal of a call on a handle with an asynchronous record.
std::string blockedText(std::uint64_t uLog, std::uint64_t uConnHandle) {
  // The record is looked up anew here. If a poll has collected it since the caller's guard, the
  // text names "unknown_operation" with 0 ms.
  return jshwMakeErrorAsyncConnection(uLog, "async_operation_in_progress", uConnHandle);
}

JshwBackend handlesBackend() {
  JshwBackend b;
  b.drawConnHandle = [] { return drawConnHandle(); };
  // The generic family's entry points, as the workers and synchronous
  // calls of this family use them.
  b.createConnection = hwCreateConnection;
  b.closeConnection = hwCloseConnection;
  b.pingConnection = hwPingConnection;
  b.cancelRequest = hwCancelRequest;
  b.createRows = hwCreateRows;
  b.hasConnection = [](std::uint64_t h) { return findConnection(h) != nullptr; };
  // The record leaves the table as an untyped pointer, but the shared pointer still carries the
  // right deleter, so dropping it frees the connection record properly.
  b.takeConnection = [](std::uint64_t h) -> std::shared_ptr<void> {
    std::unique_lock lock(connTableMutex());
    auto it = connTable().find(h);
    if (it == connTable().end()) return nullptr;
    std::shared_ptr<LeasedConnection> rec = std::move(it->second);
    connTable().erase(it);
    return rec;
  };
  // The cast back is unchecked: only a record that takeConnection returned may be passed. A record
  // already filed under the handle is replaced.
  b.fileConnection = [](std::uint64_t h, std::shared_ptr<void> rec) {
    std::unique_lock lock(connTableMutex());
    connTable()[h] = std::static_pointer_cast<LeasedConnection>(std::move(rec));
  };
  b.rowsConnHandle = [](std::uint64_t h) -> std::optional<std::uint64_t> {
    const std::shared_ptr<ActiveRow> row = findRows(h);
    if (!row) return std::nullopt;
    return row->m_uConnHandle;
  };
  return b;
}

}  // namespace jsnode

using namespace jsnode;

// ---------------------------------------------------------------- backend, queries

JshwBackend setJshwBackend(JshwBackend b) {
  Tables& t = T();
  // Built before the lock is taken, so the lock covers just the copy and the swap. Calls that
  // fetched the former set keep it alive until they end.
  auto next = std::make_shared<const JshwBackend>(std::move(b));
  std::lock_guard lock(t.mutexBackend);
  JshwBackend old = *t.backend;
  t.backend = std::move(next);
  return old;
}

// A record counts in whatever state it is, finished ones included. A handle therefore stays
// refused after its worker is done, until the poll collects the outcome.
bool jshwHasActiveAsyncOps(std::uint64_t uConnHandle) {
  std::shared_lock lock(T().mutexJshwAsync);
  return T().mapJshwAsync.count(uConnHandle) != 0;
}

// Narrower than jshwHasActiveAsyncOps: an executing request, or an outcome waiting for its poll,
// does not count here.
bool jshwHasActiveConnectionOp(std::uint64_t uConnHandle) {
  std::shared_lock lock(T().mutexJshwAsync);
  auto it = T().mapJshwAsync.find(uConnHandle);
  return it != T().mapJshwAsync.end() &&
         (it->second.m_jshwAsyncState == JSHW_CREATING || it->second.m_jshwAsyncState == JSHW_CLOSING);
}

std::optional<std::int8_t> jshwAsyncState(std::uint64_t uConnHandle) {
  std::shared_lock lock(T().mutexJshwAsync);
  auto it = T().mapJshwAsync.find(uConnHandle);
  if (it == T().mapJshwAsync.end()) return std::nullopt;
  return it->second.m_jshwAsyncState;
}

// A missing entry means idle, so a connection needs no entry before its first asynchronous
// request.
std::int8_t jshwExecuteState(std::uint64_t uConnHandle) {
  std::shared_lock lock(T().mutexExecute);
  auto it = T().mapExecute.find(uConnHandle);
  return it == T().mapExecute.end() ? 0 : it->second.m_asyncExecuteState;
}

// ---------------------------------------------------------------- error texts

std::string jshwMakeDriverErrorCodeArgs(std::uint64_t uLog, int nErrorCode, std::string_view sFormat,
                                        std::span<const qm::FmtArg> args) {
  JSHW_TRACE(uLog, "> enter jshwMakeDriverErrorCode nErrorCode=%v", nErrorCode);
  // The message is filled in first and then passed as an argument, so a percent sign in an
  // argument's text is not read as a format again.
  const std::string sMessage = qm::SprintfArgs(sFormat, args);
  std::string s = qm::Sprintf("[Version %v] [Quelmark Node.js Driver] [Error %v] %v",
                              api::GetVersionNumber(), nErrorCode, sMessage);
  JSHW_DEBUG(uLog, "makeDriverErrorCode: %v", s);
  JSHW_TRACE(uLog, "< leave jshwMakeDriverErrorCode nErrorCode=%v", nErrorCode);
  return s;
}

// The 765 branch takes the asynchronous table's lock through jshwGetBlockingOperationDetails, so
// no caller may hold that lock, or one thread would lock it twice.
std::string jshwMakeErrorAsyncConnection(std::uint64_t uLog, std::string_view sErrorType, std::uint64_t uConnHandle) {
  if (sErrorType == "async_operation_in_progress") {
    const BlockingOperationDetails d = jshwGetBlockingOperationDetails(uConnHandle);
    return jshwMakeDriverErrorCode(uLog, 765,
                                   "Cannot perform operation while %s is in progress (running for %d ms on hwroutine "
                                   "%s). Wait for %s to complete or use a different connection.",
                                   d.sOperation, d.nRunningMs, d.sWorker, d.sOperation);
  }
  if (sErrorType == "handle_not_found") {
    return jshwMakeDriverErrorCode(
        uLog, 761, "Connection handle %v is not valid or not associated with any active async operation", uConnHandle);
  }
  return jshwMakeDriverErrorCode(uLog, 761, "Unknown async connection error for handle %v", uConnHandle);
}

BlockingOperationDetails jshwGetBlockingOperationDetails(std::uint64_t uConnHandle) {
  BlockingOperationDetails d{"unknown_operation", 0, "unknown"};
  std::shared_lock lock(T().mutexJshwAsync);
  auto it = T().mapJshwAsync.find(uConnHandle);
  if (it == T().mapJshwAsync.end()) return d;
  const AsyncRecord& rec = it->second;
  switch (rec.m_jshwAsyncState) {
    case JSHW_CREATING: d.sOperation = "connectAsync"; break;
    case JSHW_CLOSING: d.sOperation = "closeAsync"; break;
    case JSHW_EXECUTING: d.sOperation = "executeAsync/executemanyAsync"; break;
    // States in which nothing runs any more, such as CREATED or CLOSED, end up here.
    default: d.sOperation = "unknown_async_operation"; break;
  }
  d.nRunningMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - rec.m_jshwTimeCreated).count();
  if (!rec.m_jshwWorkerHwroutineID.empty()) d.sWorker = rec.m_jshwWorkerHwroutineID;
  return d;
}

std::string jshwGenerateCorrelationID(std::uint64_t uConnHandle, std::string_view sOperation) {
  // The counter keeps two ids apart even when the clock gives both the same nanosecond. It also
  // numbers the "sql-exec-" ids of jshwAsyncCreateRows, so neither series is gapless.
  return qm::Sprintf("%s-%d-%d-%d", sOperation, uConnHandle, ++T().operationSequenceCounter, unixNanos());
}

std::string jshwGenerateErrorID(std::uint64_t uConnHandle) {
  return qm::Sprintf("ERR-%d-%d", uConnHandle, unixNanos());
}

std::string formatDuration(nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sSign;
  // The smallest 64-bit value has no positive counterpart. Adding one before negating, and one
  // again as unsigned, gives its magnitude without overflow.
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  if (n < 0) sSign = "-";
  // A fraction of `unit` with trailing zeros removed.
  const auto frac = [](std::uint64_t v, std::uint64_t unit, int digits) {
    std::string s = std::to_string(v / unit);
    std::uint64_t r = v % unit;
    if (r != 0) {
      std::string f = std::to_string(r);
      // Leading zeros lost by to_string are put back before the trailing ones go: 1050000 ns
      // leaves 50000 of the unit, padded to "050000" and trimmed to "05", so the text is "1.05ms".
      // The digits must match the unit's power of ten, or the subtraction wraps.
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sSign + std::to_string(u) + "ns";
  // The two escaped bytes are the micro sign in UTF-8.
  if (u < 1000000) return sSign + frac(u, 1000, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sSign + frac(u, 1000000, 6) + "ms";
  // From one second up the value is split: 3723500000000 ns gives h = 1, m = 62 % 60 = 2 and a
  // rest of 3.5 seconds, hence "1h2m3.5s".
  const std::uint64_t h = u / 3600000000000ULL;
  const std::uint64_t m = (u / 60000000000ULL) % 60;
  const std::uint64_t rest = u % 60000000000ULL;
  std::string s = sSign;
  if (h) s += std::to_string(h) + "h";
  // Once there are hours, zero minutes are written too, as in "1h0m5s".
  if (h || m) s += std::to_string(m) + "m";
  return s + frac(rest, 1000000000, 9) + "s";
}

}  // namespace hubwire
