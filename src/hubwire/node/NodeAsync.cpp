#include "hubwire/node/NodeAsync.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "hubwire/common/Handles.h"
#include "hubwire/c/hubwire.h"
#include "platform/Startup.h"
#include "quelmarksql/api/Errors.h"
#include "quelmarksql/api/Log.h"

namespace hubwire {

namespace api = quelmarksql::api;

namespace {

using api::LOG_DEBUG;
using api::LOG_TRACE;
using Clock = qm::Clock;
using std::chrono::nanoseconds;

// ---------------------------------------------------------------- records

struct AsyncRecord {
  std::int8_t m_jshwAsyncState = 0;
  bool m_jshwOperationReady = false;
  std::optional<std::string> m_jshwPolledError;
  Clock::time_point m_jshwTimeCreated;
  std::string m_jshwWorkerHwroutineID;
  Clock::time_point m_jshwWorkerStartTime;
  Clock::time_point m_jshwLastWorkerActivity;
  std::string m_jshwCorrelationID;
  // The connection a successful connect moved in, filed under this handle
  // when the connect is collected.
  std::shared_ptr<void> m_movedConnection;
};

// The request state of a connection; only connections with a request
// started asynchronously and not yet collected have an entry (no entry = idle).
struct ExecFields {
  std::int8_t m_asyncExecuteState = 0;
  std::uint64_t m_uPolledRowsHandle = 0;
  std::optional<std::string> m_pcPolledError;
};

struct HwroutineTracker {
  std::string hwroutineID;
  std::uint64_t handle = 0;
  std::string operation;
  Clock::time_point startTime;
  Clock::time_point lastActiveTime;
};

struct ActiveOperation {
  std::string correlationID;
  std::string operationType;
  std::uint64_t handle = 0;
  Clock::time_point startTime;
  std::string hwroutineID;
  std::string state;
};

struct ValidationContext {
  std::string operation;
  std::uint64_t handle = 0;
  Clock::time_point startTime;
  std::vector<std::string> checksPassed;
  std::vector<std::string> checksFailed;
  int warningCount = 0;
  int errorCount = 0;
};

JshwBackend handlesBackend();

// The family's load-time state. Built on first use and never destroyed, so
// a worker still running at process exit finds its tables intact.
struct Tables {
  std::shared_mutex mutexJshwAsync;
  std::map<std::uint64_t, AsyncRecord> mapJshwAsync;

  std::shared_mutex mutexExecute;
  std::map<std::uint64_t, ExecFields> mapExecute;

  std::atomic<std::uint64_t> operationSequenceCounter{0};

  std::shared_mutex mutexHwroutineTracker;
  std::map<std::string, HwroutineTracker> mapActiveHwroutines;
  std::shared_mutex mutexActiveOperations;
  std::map<std::string, ActiveOperation> mapActiveOperations;
  std::shared_mutex mutexPollingInsights;
  std::map<std::uint64_t, PollingInsights> mapPollingInsights;
  std::shared_mutex mutexValidationTracking;
  std::map<std::uint64_t, ValidationContext> mapValidationContexts;
  std::shared_mutex mutexErrorTracking;
  std::map<std::string, ErrorTransferEvent> mapErrorTracking;

  std::mutex mutexBackend;
  std::shared_ptr<const JshwBackend> backend = std::make_shared<const JshwBackend>(handlesBackend());

  std::mutex mutexWorkers;
  std::condition_variable cvWorkers;
  std::size_t nRunningWorkers = 0;
};

Tables& T() {
  static Tables* t = new Tables;
  return *t;
}

qm::StartupStep g_stepTables(qm::StartupStage::BindingTables, 20, "Node.js asynchronous tables", [] { (void)T(); });

std::shared_ptr<const JshwBackend> backend() {
  std::lock_guard lock(T().mutexBackend);
  return T().backend;
}

// ---------------------------------------------------------------- logging

void jsLog(std::string_view sCategory, std::string_view s, qm::SourceLocation where = qm::SourceLocation::Current()) {
  api::LogMsg(api::LOG_TAG_BINDING, sCategory, s, where);
}
#define JSHW_DEBUG(uLog, ...) \
  do {                        \
    if (((uLog)&LOG_DEBUG) != 0) jsLog("DEBUG", qm::Sprintf(__VA_ARGS__)); \
  } while (0)
#define JSHW_TRACE(uLog, ...) \
  do {                        \
    if (((uLog)&LOG_TRACE) != 0) jsLog("TRACE", qm::Sprintf(__VA_ARGS__)); \
  } while (0)

std::int64_t unixNanos() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string since(Clock::time_point t) { return formatDuration(Clock::now() - t); }

std::string joinNames(const std::vector<std::string>& names) {
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) s += (i ? " " : "") + names[i];
  return s + "]";
}

// A malloc'ed copy for a host out-argument.
void handOut(char** ppcError, const std::string& s) {
  if (ppcError != nullptr) *ppcError = newCString(s);
}

// ---------------------------------------------------------------- workers

// Runs `fn` on a thread of its own. False when no thread could be started.
bool startWorker(std::function<void()> fn) {
  Tables& t = T();
  {
    std::lock_guard lock(t.mutexWorkers);
    ++t.nRunningWorkers;
  }
  try {
    std::thread([fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // A worker stores its outcome before it can throw; nothing is left to report.
      }
      Tables& tt = T();
      std::lock_guard lock(tt.mutexWorkers);
      --tt.nRunningWorkers;
      tt.cvWorkers.notify_all();
    }).detach();
    return true;
  } catch (const std::exception&) {
    std::lock_guard lock(t.mutexWorkers);
    --t.nRunningWorkers;
    t.cvWorkers.notify_all();
    return false;
  }
}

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

// Files a new asynchronous record unless the handle already has one; the
// test and the filing are one step under the write lock.
bool jshwCreateAsyncOperation(std::uint64_t uConnHandle, std::int8_t asyncState, const std::string& sCorrelationID) {
  Tables& t = T();
  {
    std::unique_lock lock(t.mutexJshwAsync);
    if (t.mapJshwAsync.count(uConnHandle) != 0) return false;
    AsyncRecord rec;
    rec.m_jshwAsyncState = asyncState;
    rec.m_jshwTimeCreated = Clock::now();
    rec.m_jshwCorrelationID = sCorrelationID;
    t.mapJshwAsync.emplace(uConnHandle, std::move(rec));
  }
  jshwInitPollingInsights(uConnHandle);
  return true;
}

// The worker's label and start time in the record (connect and close).
void noteWorkerStart(std::uint64_t uConnHandle) {
  Tables& t = T();
  const std::string sLabel = api::RoutineName();
  std::unique_lock lock(t.mutexJshwAsync);
  auto it = t.mapJshwAsync.find(uConnHandle);
  if (it == t.mapJshwAsync.end()) return;
  it->second.m_jshwWorkerHwroutineID = sLabel;
  it->second.m_jshwWorkerStartTime = it->second.m_jshwLastWorkerActivity = Clock::now();
}

// The outcome of a connect or close worker, stored under the asynchronous
// table's lock. `sOperation` is ASYNC_CREATE or ASYNC_CLOSE.
void storeConnectionOutcome(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sOperation,
                            const char* pcError, std::uint64_t uSecondHandle) {
  Tables& t = T();
  const bool bCreate = sOperation == "ASYNC_CREATE";
  const std::string sPrefix = bCreate ? "jshwAsyncCreateConnection" : "jshwAsyncCloseConnection";
  const std::shared_ptr<const JshwBackend> b = backend();
  std::unique_lock lock(t.mutexJshwAsync);
  auto it = t.mapJshwAsync.find(uConnHandle);
  if (it == t.mapJshwAsync.end()) return;
  AsyncRecord& rec = it->second;
  const std::string sFrom = bCreate ? "CREATING" : "CLOSING";
  if (pcError != nullptr) {
    const std::string sErrorID = jshwGenerateErrorID(uConnHandle);
    std::string sText = qm::Sprintf("[%s] %s", sErrorID, pcError);
    jshwTrackError(sErrorID, uConnHandle, sOperation, pcError);
    if (bCreate) {
      JSHW_DEBUG(uLog,
                 "jshwAsyncCreateConnection: error_created error_id=%s, handle=%v, message_len=%d, "
                 "will_transfer_to_javascript=true",
                 sErrorID, uConnHandle, sText.size());
    } else {
      JSHW_DEBUG(uLog, "jshwAsyncCloseConnection: error_created error_id=%s, handle=%v, message_len=%d", sErrorID,
                 uConnHandle, sText.size());
      JSHW_TRACE(uLog, "jshwAsyncCloseConnection: state transition handle=%v: CLOSING -> ERROR", uConnHandle);
    }
    JSHW_DEBUG(uLog, "%s: state transition handle=%v: %s -> ERROR in %v (error: %s)", sPrefix, uConnHandle, sFrom,
               since(rec.m_jshwTimeCreated), pcError);
    rec.m_jshwPolledError = std::move(sText);
    rec.m_jshwAsyncState = JSHW_ERROR;
  } else if (bCreate) {
    rec.m_jshwAsyncState = JSHW_CREATED;
    // The worker's own connection was filed under the second handle; it
    // moves into this record and leaves the connection table.
    if (uSecondHandle != uConnHandle) rec.m_movedConnection = b->takeConnection(uSecondHandle);
    JSHW_DEBUG(uLog, "jshwAsyncCreateConnection: state transition handle=%v: CREATING -> CREATED in %v", uConnHandle,
               since(rec.m_jshwTimeCreated));
    JSHW_DEBUG(uLog, "jshwAsyncCreateConnection: handle=%v connection moved from handle=%v (moved: %v)", uConnHandle,
               uSecondHandle, rec.m_movedConnection != nullptr);
  } else {
    rec.m_jshwAsyncState = JSHW_CLOSED;
    JSHW_TRACE(uLog, "jshwAsyncCloseConnection: state transition handle=%v: CLOSING -> CLOSED", uConnHandle);
    JSHW_DEBUG(uLog, "jshwAsyncCloseConnection: state transition handle=%v: CLOSING -> CLOSED in %v", uConnHandle,
               since(rec.m_jshwTimeCreated));
  }
  rec.m_jshwOperationReady = true;
  jshwFinishValidation(uLog, uConnHandle);
}

void workerStartLines(std::uint64_t uLog, std::uint64_t uConnHandle, const std::string& sPrefix) {
  if ((uLog & LOG_DEBUG) == 0) return;
  const std::string sLabel = api::RoutineName();
  jsLog("DEBUG", qm::Sprintf("%s: worker started for handle=%v at %v (hwroutine: %s)", sPrefix, uConnHandle,
                               unixNanos(), sLabel));
  jsLog("DEBUG", qm::Sprintf("%s: concurrency status - active hwroutines: %d, current: %s", sPrefix,
                               jshwGetActiveHwroutinesCount(), sLabel));
}

void connectWorker(std::uint64_t uLog, std::uint64_t uConnHandle, const std::string& sVersion,
                   const std::string& sParams) {
  noteWorkerStart(uConnHandle);
  jshwTrackHwroutineStart(uConnHandle, "CREATE");
  jshwLogValidationPass(uConnHandle, "version_number_valid");
  jshwLogValidationPass(uConnHandle, "connect_params_valid");
  jshwLogValidationPass(uConnHandle, "handle_allocated");
  workerStartLines(uLog, uConnHandle, "jshwAsyncCreateConnection");
  const std::string sKey = qm::Sprintf("%s-%d", "ASYNC_CREATE", uConnHandle);
  jshwTrackOperationStateChange(uLog, sKey, "IN_PROGRESS");

  char* pcVersion = newCString(sVersion);
  char* pcParams = newCString(sParams);
  char* pcError = nullptr;
  std::uint64_t uSecond = 0;
  const std::shared_ptr<const JshwBackend> b = backend();
  if (pcVersion == nullptr || pcParams == nullptr) {
    pcError = newCString("cannot allocate the connection parameters");
  } else {
    b->createConnection(uLog, pcVersion, pcParams, &pcError, &uSecond);
  }
  std::free(pcVersion);
  std::free(pcParams);

  jshwTrackOperationStateChange(uLog, sKey, "POLLING");
  if (pcError == nullptr) {
    jshwLogValidationPass(uConnHandle, "connection_creation");
    if (uSecond != uConnHandle) jshwLogValidationPass(uConnHandle, "handle_remapping_detected");
  } else {
    jshwLogValidationFail(uConnHandle, "connection_creation", true);
  }
  jshwTrackHwroutineActivity(uConnHandle);
  storeConnectionOutcome(uLog, uConnHandle, "ASYNC_CREATE", pcError, uSecond);
  std::free(pcError);
  jshwTrackHwroutineEnd();
}

void closeWorker(std::uint64_t uLog, std::uint64_t uConnHandle) {
  noteWorkerStart(uConnHandle);
  jshwTrackHwroutineStart(uConnHandle, "CLOSE");
  jshwLogValidationPass(uConnHandle, "worker_hwroutine_active");
  jshwLogValidationPass(uConnHandle, "connection_state_valid");
  workerStartLines(uLog, uConnHandle, "jshwAsyncCloseConnection");
  const std::string sKey = qm::Sprintf("%s-%d", "ASYNC_CLOSE", uConnHandle);
  jshwTrackOperationStateChange(uLog, sKey, "IN_PROGRESS");

  char* pcError = nullptr;
  backend()->closeConnection(uLog, uConnHandle, &pcError);

  jshwTrackOperationStateChange(uLog, sKey, "POLLING");
  if (pcError == nullptr) {
    jshwLogValidationPass(uConnHandle, "connection_close");
    JSHW_TRACE(uLog, "jshwAsyncCloseConnection: worker succeeded - handle=%v", uConnHandle);
  } else {
    jshwLogValidationFail(uConnHandle, "connection_close", true);
    JSHW_TRACE(uLog, "jshwAsyncCloseConnection: worker failed - handle=%v, error=%s", uConnHandle, pcError);
  }
  jshwTrackHwroutineActivity(uConnHandle);
  storeConnectionOutcome(uLog, uConnHandle, "ASYNC_CLOSE", pcError, uConnHandle);
  std::free(pcError);
  jshwTrackHwroutineEnd();
}

// Stores a request's outcome in the execute table. The entry exists from the
// worker's start until the poll that collects it, whether or not the
// connection itself is still filed, so that a poll can always collect it.
void storeRequestOutcome(std::uint64_t uLog, std::uint64_t uConnHandle, std::uint64_t uRowsHandle,
                         const char* pcError) {
  Tables& t = T();
  std::unique_lock lock(t.mutexExecute);
  ExecFields& ex = t.mapExecute[uConnHandle];
  ex.m_asyncExecuteState = 2;
  ex.m_uPolledRowsHandle = uRowsHandle;
  if (pcError != nullptr) ex.m_pcPolledError = std::string(pcError);
  else ex.m_pcPolledError.reset();
  JSHW_DEBUG(uLog, "jshwAsyncCreateRows worker: handle=%v execute state 1 -> 2, rows handle=%v, error=%v", uConnHandle,
             uRowsHandle, pcError ? pcError : "none");
}

void requestWorker(std::uint64_t uLog, std::uint64_t uConnHandle, const std::string& sText,
                   const std::vector<std::uint8_t>& abyBind) {
  Tables& t = T();
  const std::shared_ptr<const JshwBackend> b = backend();
  {
    std::unique_lock lock(t.mutexExecute);
    if (!b->hasConnection(uConnHandle)) {
      // The connection went away (closed through another family) before
      // the request could start: the next poll reports that, and the
      // handle is not blocked for ever.
      lock.unlock();
      const std::string sError = qm::Sprintf("%v is not a valid connection pool handle", uConnHandle);
      storeRequestOutcome(uLog, uConnHandle, 0, sError.c_str());
      return;
    }
    ExecFields& ex = t.mapExecute[uConnHandle];
    ex.m_asyncExecuteState = 1;
    ex.m_uPolledRowsHandle = 0;
    ex.m_pcPolledError.reset();
  }
  JSHW_DEBUG(uLog, "jshwAsyncCreateRows worker: handle=%v execute state 0 -> 1", uConnHandle);

  char* pcText = newCString(sText);
  void* pcBind = std::malloc(abyBind.empty() ? 1 : abyBind.size());
  char* pcError = nullptr;
  std::uint64_t uRows = 0;
  if (pcText == nullptr || pcBind == nullptr) {
    pcError = newCString("cannot allocate the request");
  } else {
    if (!abyBind.empty()) std::memcpy(pcBind, abyBind.data(), abyBind.size());
    b->createRows(uLog, uConnHandle, pcText, abyBind.size(), abyBind.empty() ? nullptr : pcBind, &pcError, &uRows);
  }
  std::free(pcText);
  std::free(pcBind);
  storeRequestOutcome(uLog, uConnHandle, pcError ? 0 : uRows, pcError);
  std::free(pcError);
}

// The code-765 refusal of a call on a handle with an asynchronous record.
std::string blockedText(std::uint64_t uLog, std::uint64_t uConnHandle) {
  return jshwMakeErrorAsyncConnection(uLog, "async_operation_in_progress", uConnHandle);
}

}  // namespace

// ---------------------------------------------------------------- backend, queries

JshwBackend setJshwBackend(JshwBackend b) {
  Tables& t = T();
  auto next = std::make_shared<const JshwBackend>(std::move(b));
  std::lock_guard lock(t.mutexBackend);
  JshwBackend old = *t.backend;
  t.backend = std::move(next);
  return old;
}

bool jshwHasActiveAsyncOps(std::uint64_t uConnHandle) {
  std::shared_lock lock(T().mutexJshwAsync);
  return T().mapJshwAsync.count(uConnHandle) != 0;
}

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

std::int8_t jshwExecuteState(std::uint64_t uConnHandle) {
  std::shared_lock lock(T().mutexExecute);
  auto it = T().mapExecute.find(uConnHandle);
  return it == T().mapExecute.end() ? 0 : it->second.m_asyncExecuteState;
}

// ---------------------------------------------------------------- error texts

std::string jshwMakeDriverErrorCodeArgs(std::uint64_t uLog, int nErrorCode, std::string_view sFormat,
                                        std::span<const qm::FmtArg> args) {
  JSHW_TRACE(uLog, "> enter jshwMakeDriverErrorCode nErrorCode=%v", nErrorCode);
  const std::string sMessage = qm::SprintfArgs(sFormat, args);
  std::string s = qm::Sprintf("[Version %v] [Quelmark Node.js Driver] [Error %v] %v",
                              api::GetVersionNumber(), nErrorCode, sMessage);
  JSHW_DEBUG(uLog, "makeDriverErrorCode: %v", s);
  JSHW_TRACE(uLog, "< leave jshwMakeDriverErrorCode nErrorCode=%v", nErrorCode);
  return s;
}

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
    default: d.sOperation = "unknown_async_operation"; break;
  }
  d.nRunningMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - rec.m_jshwTimeCreated).count();
  if (!rec.m_jshwWorkerHwroutineID.empty()) d.sWorker = rec.m_jshwWorkerHwroutineID;
  return d;
}

std::string jshwGenerateCorrelationID(std::uint64_t uConnHandle, std::string_view sOperation) {
  return qm::Sprintf("%s-%d-%d-%d", sOperation, uConnHandle, ++T().operationSequenceCounter, unixNanos());
}

std::string jshwGenerateErrorID(std::uint64_t uConnHandle) {
  return qm::Sprintf("ERR-%d-%d", uConnHandle, unixNanos());
}

std::string formatDuration(nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sSign;
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  if (n < 0) sSign = "-";
  // A fraction of `unit` with trailing zeros removed.
  const auto frac = [](std::uint64_t v, std::uint64_t unit, int digits) {
    std::string s = std::to_string(v / unit);
    std::uint64_t r = v % unit;
    if (r != 0) {
      std::string f = std::to_string(r);
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sSign + std::to_string(u) + "ns";
  if (u < 1000000) return sSign + frac(u, 1000, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sSign + frac(u, 1000000, 6) + "ms";
  const std::uint64_t h = u / 3600000000000ULL;
  const std::uint64_t m = (u / 60000000000ULL) % 60;
  const std::uint64_t rest = u % 60000000000ULL;
  std::string s = sSign;
  if (h) s += std::to_string(h) + "h";
  if (h || m) s += std::to_string(m) + "m";
  return s + frac(rest, 1000000000, 9) + "s";
}

// ---------------------------------------------------------------- trackers: workers

void jshwTrackHwroutineStart(std::uint64_t uConnHandle, std::string_view sOperation) {
  const std::string sLabel = api::RoutineName();
  const Clock::time_point now = Clock::now();
  std::unique_lock lock(T().mutexHwroutineTracker);
  T().mapActiveHwroutines[sLabel] = HwroutineTracker{sLabel, uConnHandle, std::string(sOperation), now, now};
}

void jshwTrackHwroutineActivity(std::uint64_t /*uConnHandle*/) {
  const std::string sLabel = api::RoutineName();
  std::unique_lock lock(T().mutexHwroutineTracker);
  auto it = T().mapActiveHwroutines.find(sLabel);
  if (it != T().mapActiveHwroutines.end()) it->second.lastActiveTime = Clock::now();
}

void jshwTrackHwroutineEnd() {
  const std::string sLabel = api::RoutineName();
  std::unique_lock lock(T().mutexHwroutineTracker);
  T().mapActiveHwroutines.erase(sLabel);
}

std::size_t jshwGetActiveHwroutinesCount() {
  std::shared_lock lock(T().mutexHwroutineTracker);
  return T().mapActiveHwroutines.size();
}

// ---------------------------------------------------------------- trackers: operations

void jshwTrackOperationStart(std::uint64_t uLog, const std::string& sCorrelationID, std::uint64_t uConnHandle,
                             std::string_view sOperation) {
  Tables& t = T();
  const std::string sKey = qm::Sprintf("%s-%d", sOperation, uConnHandle);
  ActiveOperation op{sCorrelationID, std::string(sOperation), uConnHandle, Clock::now(), api::RoutineName(),
                     "STARTING"};
  std::unique_lock lock(t.mutexActiveOperations);
  if ((uLog & LOG_DEBUG) != 0) {
    auto it = t.mapActiveOperations.find(sKey);
    if (it != t.mapActiveOperations.end()) {
      jsLog("DEBUG", qm::Sprintf("CONCURRENT_OPERATION_CONFLICT: op_id=%s, existing_state=%s, "
                                   "existing_hwroutine=%s, existing_started=%v ago",
                                   sKey, it->second.state, it->second.hwroutineID, since(it->second.startTime)));
    }
    if (!t.mapActiveOperations.empty()) {
      std::string sList;
      for (const auto& [k, v] : t.mapActiveOperations) {
        if (!sList.empty()) sList += ", ";
        sList += qm::Sprintf("%s (%s)", k, v.state);
      }
      jsLog("DEBUG", qm::Sprintf("CONCURRENT_OPERATIONS: starting=%s, currently_active=%d, active_list=[%s]", sKey,
                                   t.mapActiveOperations.size(), sList));
    }
  }
  t.mapActiveOperations[sKey] = op;
  t.mapActiveOperations[sCorrelationID] = std::move(op);
}

void jshwTrackOperationStateChange(std::uint64_t uLog, const std::string& sOpID, std::string_view sNewState) {
  Tables& t = T();
  std::unique_lock lock(t.mutexActiveOperations);
  auto it = t.mapActiveOperations.find(sOpID);
  if (it == t.mapActiveOperations.end()) return;
  const std::string sOld = it->second.state;
  // Both entries of the operation carry its state.
  const std::string sKey = qm::Sprintf("%s-%d", it->second.operationType, it->second.handle);
  const std::string sCorr = it->second.correlationID;
  for (const std::string& k : {sKey, sCorr}) {
    auto jt = t.mapActiveOperations.find(k);
    if (jt != t.mapActiveOperations.end() && jt->second.correlationID == sCorr) jt->second.state = sNewState;
  }
  JSHW_DEBUG(uLog, "OPERATION_STATE_CHANGE: op_id=%s, state_transition=%s->%s, elapsed=%v", sOpID, sOld, sNewState,
             since(it->second.startTime));
}

void jshwTrackOperationFinish(std::uint64_t uLog, const std::string& sCorrelationID) {
  Tables& t = T();
  std::unique_lock lock(t.mutexActiveOperations);
  auto it = t.mapActiveOperations.find(sCorrelationID);
  if (it == t.mapActiveOperations.end()) return;
  const ActiveOperation op = it->second;
  const std::string sKey = qm::Sprintf("%s-%d", op.operationType, op.handle);
  JSHW_DEBUG(uLog, "OPERATION_FINISHED: op_id=%s, correlation_id=%s, total_duration=%v, hwroutine=%s", sKey,
             sCorrelationID, since(op.startTime), op.hwroutineID);
  t.mapActiveOperations.erase(it);
  auto kt = t.mapActiveOperations.find(sKey);
  if (kt != t.mapActiveOperations.end() && kt->second.correlationID == sCorrelationID) t.mapActiveOperations.erase(kt);
  if ((uLog & LOG_DEBUG) != 0 && !t.mapActiveOperations.empty()) {
    std::vector<std::string> seen;
    std::string sList;
    for (const auto& [k, v] : t.mapActiveOperations) {
      if (std::find(seen.begin(), seen.end(), v.correlationID) != seen.end()) continue;
      seen.push_back(v.correlationID);
      if (!sList.empty()) sList += ", ";
      sList += qm::Sprintf("%s (%s, %v)", k, v.state, since(v.startTime));
    }
    jsLog("DEBUG", qm::Sprintf("REMAINING_OPERATIONS: count=%d, list=[%s]", seen.size(), sList));
  }
}

std::size_t jshwGetActiveOperationsCount() {
  std::shared_lock lock(T().mutexActiveOperations);
  return T().mapActiveOperations.size();
}

std::optional<std::string> jshwGetOperationState(const std::string& sKey) {
  std::shared_lock lock(T().mutexActiveOperations);
  auto it = T().mapActiveOperations.find(sKey);
  if (it == T().mapActiveOperations.end()) return std::nullopt;
  return it->second.state;
}

// ---------------------------------------------------------------- trackers: polls

void jshwInitPollingInsights(std::uint64_t uConnHandle) {
  std::unique_lock lock(T().mutexPollingInsights);
  PollingInsights fresh;
  fresh.pollPattern.reserve(10);
  T().mapPollingInsights[uConnHandle] = std::move(fresh);
}

void jshwRecordPollMetrics(std::uint64_t uConnHandle, nanoseconds pollDuration, bool bReady,
                           std::optional<Clock::time_point> at) {
  const Clock::time_point now = at.value_or(Clock::now());
  std::unique_lock lock(T().mutexPollingInsights);
  PollingInsights& p = T().mapPollingInsights[uConnHandle];
  ++p.totalPolls;
  p.lastPollDuration = pollDuration;
  if (p.pollPattern.size() >= 10) p.pollPattern.erase(p.pollPattern.begin());
  p.pollPattern.push_back(now);
  if (pollDuration < p.fastestPoll) p.fastestPoll = pollDuration;
  if (pollDuration > p.slowestPoll) p.slowestPoll = pollDuration;
  if (p.averagePollTime.count() == 0) {
    p.averagePollTime = pollDuration;
  } else {
    p.averagePollTime = nanoseconds(static_cast<std::int64_t>(0.8 * static_cast<double>(p.averagePollTime.count()) +
                                                              0.2 * static_cast<double>(pollDuration.count())));
  }
  p.consecutiveNonReadyPolls = bReady ? 0 : p.consecutiveNonReadyPolls + 1;
}

void jshwCleanupPollingInsights(std::uint64_t uConnHandle) {
  std::unique_lock lock(T().mutexPollingInsights);
  T().mapPollingInsights.erase(uConnHandle);
}

std::optional<PollingInsights> jshwGetPollingInsights(std::uint64_t uConnHandle) {
  std::shared_lock lock(T().mutexPollingInsights);
  auto it = T().mapPollingInsights.find(uConnHandle);
  if (it == T().mapPollingInsights.end()) return std::nullopt;
  return it->second;
}

namespace {
PollingPattern analyse(const PollingInsights& p) {
  PollingPattern r;
  if (p.pollPattern.size() < 2) return r;
  std::vector<std::int64_t> intervals;
  for (std::size_t i = 1; i < p.pollPattern.size(); ++i) {
    intervals.push_back(std::chrono::duration_cast<nanoseconds>(p.pollPattern[i] - p.pollPattern[i - 1]).count());
  }
  std::int64_t sum = 0;
  for (std::int64_t v : intervals) sum += v;
  const std::int64_t freq = sum / static_cast<std::int64_t>(intervals.size());
  r.frequency = nanoseconds(freq);
  double var = 0;
  for (std::int64_t v : intervals) {
    const double diff = static_cast<double>(v - freq);
    var += diff * diff;
  }
  const double dev = std::sqrt(var / static_cast<double>(intervals.size()));
  double c = freq != 0 ? 1.0 - dev / static_cast<double>(freq) : 0.0;
  r.consistency = std::clamp(c, 0.0, 1.0);
  return r;
}
}  // namespace

PollingPattern jshwGetPollingPatternAnalysis(std::uint64_t uConnHandle) {
  std::shared_lock lock(T().mutexPollingInsights);
  auto it = T().mapPollingInsights.find(uConnHandle);
  if (it == T().mapPollingInsights.end()) return {};
  return analyse(it->second);
}

// ---------------------------------------------------------------- trackers: checks

void jshwStartValidation(std::uint64_t uConnHandle, std::string_view sOperation) {
  std::unique_lock lock(T().mutexValidationTracking);
  ValidationContext c;
  c.operation = sOperation;
  c.handle = uConnHandle;
  c.startTime = Clock::now();
  T().mapValidationContexts[uConnHandle] = std::move(c);
}

void jshwLogValidationPass(std::uint64_t uConnHandle, std::string_view sCheck) {
  std::unique_lock lock(T().mutexValidationTracking);
  auto it = T().mapValidationContexts.find(uConnHandle);
  if (it != T().mapValidationContexts.end()) it->second.checksPassed.emplace_back(sCheck);
}

void jshwLogValidationFail(std::uint64_t uConnHandle, std::string_view sCheck, bool bIsError) {
  std::unique_lock lock(T().mutexValidationTracking);
  auto it = T().mapValidationContexts.find(uConnHandle);
  if (it == T().mapValidationContexts.end()) return;
  it->second.checksFailed.emplace_back(sCheck);
  if (bIsError) ++it->second.errorCount;
  else ++it->second.warningCount;
}

void jshwFinishValidation(std::uint64_t uLog, std::uint64_t uConnHandle) {
  std::unique_lock lock(T().mutexValidationTracking);
  auto it = T().mapValidationContexts.find(uConnHandle);
  if (it == T().mapValidationContexts.end()) return;
  const ValidationContext& c = it->second;
  if ((uLog & LOG_DEBUG) != 0) {
    jsLog("DEBUG", qm::Sprintf("jshwValidation: handle=%v operation=%s completed in %v (passed: %d, failed: %d, "
                                 "warnings: %d, errors: %d)",
                                 uConnHandle, c.operation, since(c.startTime), c.checksPassed.size(),
                                 c.checksFailed.size(), c.warningCount, c.errorCount));
    if (!c.checksPassed.empty()) {
      jsLog("DEBUG", qm::Sprintf("jshwValidation: handle=%v passed checks: %v", uConnHandle,
                                   joinNames(c.checksPassed)));
    }
    if (!c.checksFailed.empty()) {
      jsLog("DEBUG", qm::Sprintf("jshwValidation: handle=%v failed checks: %v", uConnHandle,
                                   joinNames(c.checksFailed)));
    }
  }
  T().mapValidationContexts.erase(it);
}

ValidationStats jshwGetValidationStats(std::uint64_t uConnHandle) {
  std::shared_lock lock(T().mutexValidationTracking);
  auto it = T().mapValidationContexts.find(uConnHandle);
  if (it == T().mapValidationContexts.end()) return {};
  const ValidationContext& c = it->second;
  return {static_cast<int>(c.checksPassed.size()), static_cast<int>(c.checksFailed.size()), c.warningCount,
          c.errorCount};
}

bool jshwHasValidationContext(std::uint64_t uConnHandle) {
  std::shared_lock lock(T().mutexValidationTracking);
  return T().mapValidationContexts.count(uConnHandle) != 0;
}

// ---------------------------------------------------------------- trackers: error events

void jshwTrackError(const std::string& sErrorID, std::uint64_t uConnHandle, std::string_view sOperation,
                    std::string_view sMessage) {
  std::unique_lock lock(T().mutexErrorTracking);
  T().mapErrorTracking[sErrorID] = ErrorTransferEvent{sErrorID,      "HW_WORKER", std::string(sMessage),
                                                     Clock::now(), uConnHandle, std::string(sOperation)};
}

std::optional<ErrorTransferEvent> jshwGetErrorTrackingInfo(const std::string& sErrorID) {
  std::shared_lock lock(T().mutexErrorTracking);
  auto it = T().mapErrorTracking.find(sErrorID);
  if (it == T().mapErrorTracking.end()) return std::nullopt;
  return it->second;
}

std::size_t jshwCountErrorEvents(std::uint64_t uConnHandle) {
  std::shared_lock lock(T().mutexErrorTracking);
  return static_cast<std::size_t>(std::count_if(T().mapErrorTracking.begin(), T().mapErrorTracking.end(),
                                                [&](const auto& kv) { return kv.second.handle == uConnHandle; }));
}

namespace {
void dropErrorEvent(const std::string& sErrorID) {
  std::unique_lock lock(T().mutexErrorTracking);
  T().mapErrorTracking.erase(sErrorID);
}
}  // namespace

// ---------------------------------------------------------------- guard decisions

void jshwLogEnforcementCheck(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sOperation,
                             std::string_view sDecision, std::string_view sReason) {
  if ((uLog & LOG_DEBUG) == 0) return;
  const std::optional<std::int8_t> state = jshwAsyncState(uConnHandle);
  int nExec = -1;
  if (state || backend()->hasConnection(uConnHandle)) nExec = jshwExecuteState(uConnHandle);
  jsLog("DEBUG", qm::Sprintf("ASYNC_ENFORCEMENT_CHECK: handle=%d, operation=%s, decision=%s, reason=%s, "
                               "has_async_op=%v, async_state=%d, exec_state=%d",
                               uConnHandle, sOperation, sDecision, sReason, state.has_value(),
                               state ? static_cast<int>(*state) : -1, nExec));
}

bool jshwWaitForWorkers(std::chrono::milliseconds timeout) {
  std::unique_lock lock(T().mutexWorkers);
  return T().cvWorkers.wait_for(lock, timeout, [] { return T().nRunningWorkers == 0; });
}

std::size_t jshwRunningWorkers() {
  std::lock_guard lock(T().mutexWorkers);
  return T().nRunningWorkers;
}

}  // namespace hubwire

// ==================================================================== exports

using namespace hubwire;

namespace {

// An exception escaping an export becomes an error text.
template <class Fn>
void exportFrame(char** ppcError, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    setError(ppcError, std::string("internal error: ") + e.what());
  } catch (...) {
    setError(ppcError, "internal error");
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void jshwAsyncCreateConnection(std::uint64_t uLog, const char* pcVersionNumber,
                                                                      const char* pcConnectParams, char** ppcError,
                                                                      std::uint64_t* puConnHandle) {
  qm::EnsureStarted();
  const Clock::time_point tStart = Clock::now();
  JSHW_TRACE(uLog, "jshwAsyncCreateConnection: enter");
  exportFrame(ppcError, [&] {
    const std::shared_ptr<const JshwBackend> b = backend();
    const std::uint64_t h = b->drawConnHandle();
    if (puConnHandle) *puConnHandle = h;
    const std::string sCorrelation = jshwGenerateCorrelationID(h, "ASYNC_CREATE");
    jshwTrackOperationStart(uLog, sCorrelation, h, "ASYNC_CREATE");
    jshwStartValidation(h, "ASYNC_CREATE");
    std::string sVersion = pcVersionNumber ? pcVersionNumber : "";
    std::string sParams = pcConnectParams ? pcConnectParams : "";
    JSHW_DEBUG(uLog, "jshwAsyncCreateConnection: handle=%v correlation_id=%s", h, sCorrelation);
    jshwCreateAsyncOperation(h, JSHW_CREATING, sCorrelation);  // a fresh handle has no record
    JSHW_DEBUG(uLog, "jshwAsyncCreateConnection: state transition handle=%v: NONE -> CREATING", h);
    jshwLogEnforcementCheck(uLog, h, "ASYNC_CREATE", "ALLOWED", "no_concurrent_operations");
    if (ppcError) *ppcError = nullptr;
    if (!startWorker([uLog, h, v = std::move(sVersion), p = std::move(sParams)] { connectWorker(uLog, h, v, p); })) {
      const std::string sError = "cannot start a worker thread for the connect";
      storeConnectionOutcome(uLog, h, "ASYNC_CREATE", sError.c_str(), h);
    }
  });
  JSHW_TRACE(uLog, "jshwAsyncCreateConnection: exit - total duration: %v", since(tStart));
}

__attribute__((visibility("default"))) void jshwAsyncCloseConnection(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                                     char** ppcError) {
  qm::EnsureStarted();
  const Clock::time_point tStart = Clock::now();
  JSHW_TRACE(uLog, "jshwAsyncCloseConnection: enter - handle=%v", uConnHandle);
  exportFrame(ppcError, [&] {
    const std::shared_ptr<const JshwBackend> b = backend();
    const bool bAsync = jshwHasActiveAsyncOps(uConnHandle);
    if (!bAsync && !b->hasConnection(uConnHandle)) {
      setError(ppcError, qm::Sprintf("%v is not a valid connection handle", uConnHandle));
      return;
    }
    const std::string sCorrelation = jshwGenerateCorrelationID(uConnHandle, "ASYNC_CLOSE");
    if (bAsync || !jshwCreateAsyncOperation(uConnHandle, JSHW_CLOSING, sCorrelation)) {
      jshwLogEnforcementCheck(uLog, uConnHandle, "ASYNC_CLOSE", "BLOCKED", "async_operation_in_progress");
      setError(ppcError, blockedText(uLog, uConnHandle));
      return;
    }
    jshwTrackOperationStart(uLog, sCorrelation, uConnHandle, "ASYNC_CLOSE");
    jshwStartValidation(uConnHandle, "ASYNC_CLOSE");
    jshwLogValidationPass(uConnHandle, "handle_valid");
    jshwLogValidationPass(uConnHandle, "sql_not_executing");
    jshwLogValidationPass(uConnHandle, "no_concurrent_operations");
    JSHW_DEBUG(uLog, "jshwAsyncCloseConnection: state transition handle=%v: NONE -> CLOSING", uConnHandle);
    jshwLogEnforcementCheck(uLog, uConnHandle, "ASYNC_CLOSE", "ALLOWED",
                            "no_concurrent_operations_and_no_sql_executing");
    if (ppcError) *ppcError = nullptr;
    if (!startWorker([uLog, uConnHandle] { closeWorker(uLog, uConnHandle); })) {
      const std::string sError = "cannot start a worker thread for the close";
      storeConnectionOutcome(uLog, uConnHandle, "ASYNC_CLOSE", sError.c_str(), uConnHandle);
    }
  });
  JSHW_TRACE(uLog, "jshwAsyncCloseConnection: exit - handle=%v, total duration: %v", uConnHandle, since(tStart));
}

__attribute__((visibility("default"))) void jshwAsyncCreateRows(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                                const char* pcRequestText,
                                                                std::uint64_t uBindValuesByteCount,
                                                                const void* pcBindValues, char** ppcError,
                                                                std::uint64_t* /*puRowsHandle*/) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwAsyncCreateRows");
  exportFrame(ppcError, [&] {
    // The host's text and block are copied before anything else; the host
    // may release them as soon as this call returns.
    if (uBindValuesByteCount > static_cast<std::uint64_t>(INT32_MAX)) {
      setError(ppcError, qm::Sprintf("Bind value block of %v bytes is too large", uBindValuesByteCount));
      return;
    }
    if (pcBindValues == nullptr && uBindValuesByteCount != 0) {
      setError(ppcError, "Bind value block is a null pointer");
      return;
    }
    std::string sText = pcRequestText ? pcRequestText : "";
    std::vector<std::uint8_t> abyBind;
    if (uBindValuesByteCount != 0) {
      const auto* p = static_cast<const std::uint8_t*>(pcBindValues);
      abyBind.assign(p, p + uBindValuesByteCount);
    }
    if ((uLog & LOG_DEBUG) != 0) {
      jsLog("DEBUG", qm::Sprintf("jshwAsyncCreateRows: handle=%v request text=%v", uConnHandle, sText));
      jsLog("DEBUG", qm::Sprintf("jshwAsyncCreateRows: handle=%v bind value byte count=%v", uConnHandle,
                                   uBindValuesByteCount));
      const std::string sDump = api::HexDump(abyBind);
      if (!sDump.empty()) std::fwrite(sDump.data(), 1, sDump.size(), stdout), std::fflush(stdout);
    }
    const std::shared_ptr<const JshwBackend> b = backend();
    bool bHas = false;
    std::int8_t nExec = 0;
    {
      std::shared_lock lock(T().mutexExecute);
      bHas = b->hasConnection(uConnHandle);
      auto it = T().mapExecute.find(uConnHandle);
      if (it != T().mapExecute.end()) nExec = it->second.m_asyncExecuteState;
    }
    if (!bHas) {
      setError(ppcError, qm::Sprintf("%v is not a valid connection pool handle", uConnHandle));
      return;
    }
    if (nExec != 0) {
      setError(ppcError,
               jshwMakeDriverErrorCode(uLog, 750, "A SQL request is still executing. Please submit the request later."));
      return;
    }
    const std::string sCorrelation = qm::Sprintf("sql-exec-%d", ++T().operationSequenceCounter);
    if (!jshwCreateAsyncOperation(uConnHandle, JSHW_EXECUTING, sCorrelation)) {
      jshwLogEnforcementCheck(uLog, uConnHandle, "ASYNC_EXECUTE", "BLOCKED", "async_operation_in_progress");
      setError(ppcError, blockedText(uLog, uConnHandle));
      return;
    }
    jshwLogEnforcementCheck(uLog, uConnHandle, "ASYNC_EXECUTE", "ALLOWED", "no_concurrent_operations");
    JSHW_DEBUG(uLog, "jshwAsyncCreateRows: handle=%v correlation_id=%s started", uConnHandle, sCorrelation);
    if (!startWorker([uLog, uConnHandle, t = std::move(sText), bind = std::move(abyBind)] {
          requestWorker(uLog, uConnHandle, t, bind);
        })) {
      storeRequestOutcome(uLog, uConnHandle, 0, "cannot start a worker thread for the request");
    }
  });
  JSHW_TRACE(uLog, "< leave jshwAsyncCreateRows");
}

__attribute__((visibility("default"))) void jshwPollConnection(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                               char** ppcError, std::int8_t* pbReady) {
  qm::EnsureStarted();
  const Clock::time_point tStart = Clock::now();
  JSHW_TRACE(uLog, "jshwPollConnection: enter");
  if (pbReady) *pbReady = 0;
  if (ppcError) *ppcError = nullptr;
  bool bReady = false;
  exportFrame(ppcError, [&] {
    if (uConnHandle == 0) {
      setError(ppcError, jshwMakeErrorAsyncConnection(uLog, "unknown", uConnHandle));
      return;
    }
    if (!jshwGetPollingInsights(uConnHandle)) jshwInitPollingInsights(uConnHandle);
    Tables& t = T();
    bool bFound = false;
    bool bCollected = false;
    bool bErrorSet = false;
    std::string sErrorID;
    const std::shared_ptr<const JshwBackend> b = backend();
    {
      std::unique_lock lock(t.mutexJshwAsync);
      auto it = t.mapJshwAsync.find(uConnHandle);
      std::optional<std::int8_t> state;
      if (it != t.mapJshwAsync.end()) {
        bFound = true;
        AsyncRecord& rec = it->second;
        state = rec.m_jshwAsyncState;
        if ((uLog & LOG_DEBUG) != 0 && !rec.m_jshwWorkerHwroutineID.empty()) {
          jsLog("DEBUG", qm::Sprintf("jshwPollConnection: handle=%v worker hwroutine %s (running: %v, inactive: %v)",
                                     uConnHandle, rec.m_jshwWorkerHwroutineID, since(rec.m_jshwWorkerStartTime),
                                     since(rec.m_jshwLastWorkerActivity)));
        }
        if (rec.m_jshwOperationReady) {
          if (rec.m_jshwPolledError) {
            const std::string& sText = *rec.m_jshwPolledError;
            if (sText.size() > 1 && sText[0] == '[') sErrorID = sText.substr(1, sText.find(']') - 1);
            if ((uLog & LOG_DEBUG) != 0 && !sErrorID.empty()) {
              jsLog("DEBUG", qm::Sprintf("jshwPollConnection: handle=%v transferring_error error_id=%s, "
                                           "operation_duration=%v, memory_handoff=C_TO_JAVASCRIPT",
                                           uConnHandle, sErrorID, since(rec.m_jshwTimeCreated)));
              if (auto ev = jshwGetErrorTrackingInfo(sErrorID)) {
                jsLog("DEBUG", qm::Sprintf("jshwPollConnection: error_correlation error_id=%s, source=%s, "
                                             "created=%v ago, operation=%s",
                                             sErrorID, ev->sourceLayer, since(ev->timestamp), ev->operation));
              }
            }
            handOut(ppcError, sText);
            bErrorSet = true;
            rec.m_jshwPolledError.reset();
          } else {
            bReady = true;
            if (rec.m_jshwAsyncState == JSHW_CREATED && rec.m_movedConnection) {
              b->fileConnection(uConnHandle, std::move(rec.m_movedConnection));
            }
          }
          if ((uLog & LOG_DEBUG) != 0) {
            jsLog("DEBUG", qm::Sprintf("jshwPollConnection: handle=%v poll status (ready: %v, state: %s, "
                                         "error_set: %v)",
                                         uConnHandle, bReady, stateName(state), bErrorSet));
          }
          jshwTrackOperationFinish(uLog, rec.m_jshwCorrelationID);
          t.mapJshwAsync.erase(it);
          bCollected = true;
        } else if ((uLog & LOG_DEBUG) != 0) {
          jsLog("DEBUG", qm::Sprintf("jshwPollConnection: handle=%v poll status (ready: %v, state: %s, "
                                       "error_set: %v)",
                                       uConnHandle, false, stateName(state), false));
        }
      } else if ((uLog & LOG_DEBUG) != 0) {
        jsLog("DEBUG", qm::Sprintf("jshwPollConnection: handle=%v poll status (ready: %v, state: %s, error_set: %v)",
                                     uConnHandle, false, stateName(std::nullopt), false));
      }
      if ((uLog & LOG_DEBUG) != 0) {
        std::shared_lock slock(t.mutexPollingInsights);
        auto pt = t.mapPollingInsights.find(uConnHandle);
        if (pt != t.mapPollingInsights.end()) {
          const PollingInsights& p = pt->second;
          const PollingPattern pat = analyse(p);
          jsLog("DEBUG", qm::Sprintf("jshwPollConnection: handle=%v polling insights (polls: %d, avg_time: %v, "
                                       "fastest: %v, slowest: %v, consecutive_not_ready: %d, frequency: %v, "
                                       "consistency: %.2f)",
                                       uConnHandle, p.totalPolls, formatDuration(p.averagePollTime),
                                       p.totalPolls ? formatDuration(p.fastestPoll) : std::string("0s"),
                                       formatDuration(p.slowestPoll), p.consecutiveNonReadyPolls,
                                       formatDuration(pat.frequency), pat.consistency));
        }
      }
      if ((uLog & LOG_DEBUG) != 0) {
        const ValidationStats v = jshwGetValidationStats(uConnHandle);
        if (v.passed + v.failed > 0) {
          jsLog("DEBUG", qm::Sprintf("jshwPollConnection: handle=%v validation_stats (passed: %d, failed: %d, "
                                       "warnings: %d, errors: %d)",
                                       uConnHandle, v.passed, v.failed, v.warnings, v.errors));
        }
      }
    }
    if (!bFound) setError(ppcError, jshwMakeErrorAsyncConnection(uLog, "handle_not_found", uConnHandle));
    if (pbReady) *pbReady = bReady ? 1 : 0;
    jshwRecordPollMetrics(uConnHandle, Clock::now() - tStart, bReady);
    if (bCollected || !bFound) {
      // Nothing of a collected operation stays behind; nor do the
      // statistics of a handle that has nothing to collect.
      jshwCleanupPollingInsights(uConnHandle);
      if (!sErrorID.empty()) dropErrorEvent(sErrorID);
    }
    JSHW_DEBUG(uLog, "jshwPollConnection: handle=%v final ready=%v (poll took: %v)", uConnHandle, bReady, since(tStart));
  });
  JSHW_TRACE(uLog, "jshwPollConnection: exit ready=%v - poll duration: %v", bReady, since(tStart));
}

__attribute__((visibility("default"))) void jshwPollRows(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                         char** ppcError, std::uint64_t* puRowsHandle) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwPollRows");
  if (puRowsHandle) *puRowsHandle = 0;
  if (ppcError) *ppcError = nullptr;
  exportFrame(ppcError, [&] {
    if (jshwHasActiveConnectionOp(uConnHandle)) {
      setError(ppcError, blockedText(uLog, uConnHandle));
      return;
    }
    Tables& t = T();
    bool bCollected = false;
    {
      std::unique_lock lock(t.mutexExecute);
      auto it = t.mapExecute.find(uConnHandle);
      if (it != t.mapExecute.end() && it->second.m_asyncExecuteState == 2) {
        ExecFields& ex = it->second;
        const bool bRows = ex.m_uPolledRowsHandle != 0;
        const bool bError = ex.m_pcPolledError && !ex.m_pcPolledError->empty();
        if (bRows && puRowsHandle) *puRowsHandle = ex.m_uPolledRowsHandle;
        if (bError) handOut(ppcError, *ex.m_pcPolledError);
        if (!bRows && !bError) {
          setError(ppcError, "No results found when the Async execute state indicates results were available.");
        }
        JSHW_DEBUG(uLog, "jshwPollRows: handle=%v collected rows handle=%v error=%v, execute state 2 -> 0",
                   uConnHandle, ex.m_uPolledRowsHandle, bError ? *ex.m_pcPolledError : std::string("none"));
        t.mapExecute.erase(it);
        bCollected = true;
      } else if (!backend()->hasConnection(uConnHandle)) {
        setError(ppcError, qm::Sprintf("%v is not a valid connection pool handle", uConnHandle));
      }
    }
    if (bCollected) {
      {
        std::unique_lock lock(t.mutexJshwAsync);
        auto it = t.mapJshwAsync.find(uConnHandle);
        if (it != t.mapJshwAsync.end() && it->second.m_jshwAsyncState == JSHW_EXECUTING) t.mapJshwAsync.erase(it);
      }
      jshwCleanupPollingInsights(uConnHandle);
    }
  });
  JSHW_TRACE(uLog, "< leave jshwPollRows");
}

__attribute__((visibility("default"))) void jshwCreateConnection(std::uint64_t uLog, const char* pcVersionNumber,
                                                                 const char* pcConnectParams, char** ppcError,
                                                                 std::uint64_t* puConnHandle) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwCreateConnection");
  exportFrame(ppcError, [&] {
    // A synchronous connect draws a fresh handle, which no asynchronous
    // operation can hold: it is never refused. Its request state starts idle
    // (no entry in the execute table).
    backend()->createConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle);
  });
  JSHW_TRACE(uLog, "< leave jshwCreateConnection");
}

__attribute__((visibility("default"))) void jshwPingConnection(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                               std::int32_t* pnStatus) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwPingConnection");
  exportFrame(nullptr, [&] {
    if (jshwHasActiveAsyncOps(uConnHandle)) {
      JSHW_DEBUG(uLog, "jshwPingConnection: handle=%v has an asynchronous operation; status 763, no ping sent",
                 uConnHandle);
      if (pnStatus) *pnStatus = 763;
      return;
    }
    backend()->pingConnection(uLog, uConnHandle, pnStatus);
  });
  JSHW_TRACE(uLog, "< leave jshwPingConnection");
}

__attribute__((visibility("default"))) void jshwCancelRequest(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                              char** ppcError) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwCancelRequest");
  exportFrame(ppcError, [&] {
    const std::int8_t nExec = jshwExecuteState(uConnHandle);
    if (nExec != 1) {
      JSHW_DEBUG(uLog, "jshwCancelRequest: handle=%v has no asynchronous SQL request executing (execute state %v)",
                 uConnHandle, nExec);
    }
    backend()->cancelRequest(uLog, uConnHandle, ppcError);
  });
  JSHW_TRACE(uLog, "< leave jshwCancelRequest");
}

__attribute__((visibility("default"))) void jshwCloseConnection(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                                char** ppcError) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwCloseConnection");
  exportFrame(ppcError, [&] {
    if (jshwHasActiveAsyncOps(uConnHandle)) {
      setError(ppcError, jshwMakeDriverErrorCode(
                             uLog, 763,
                             "Cannot close synchronous connection while an asynchronous operation is in progress on "
                             "this connection. Please wait for the async operation to complete or use async "
                             "connection close."));
      return;
    }
    backend()->closeConnection(uLog, uConnHandle, ppcError);
  });
  JSHW_TRACE(uLog, "< leave jshwCloseConnection");
}

__attribute__((visibility("default"))) void jshwCreateRows(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                           const char* pcRequestText,
                                                           std::uint64_t uBindValuesByteCount,
                                                           const void* pcBindValues, char** ppcError,
                                                           std::uint64_t* puRowsHandle) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwCreateRows");
  exportFrame(ppcError, [&] {
    if (jshwHasActiveAsyncOps(uConnHandle)) {
      setError(ppcError, blockedText(uLog, uConnHandle));
      return;
    }
    backend()->createRows(uLog, uConnHandle, pcRequestText, uBindValuesByteCount, pcBindValues, ppcError,
                          puRowsHandle);
  });
  JSHW_TRACE(uLog, "< leave jshwCreateRows");
}

}  // extern "C"

// ==================================================================== the connection and rows handles

namespace hubwire {
namespace {

void setErr(char** ppcError, const qm::Error& e) {
  if (e) setError(ppcError, e.Text());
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
  b.takeConnection = [](std::uint64_t h) -> std::shared_ptr<void> {
    std::unique_lock lock(connTableMutex());
    auto it = connTable().find(h);
    if (it == connTable().end()) return nullptr;
    std::shared_ptr<LeasedConnection> rec = std::move(it->second);
    connTable().erase(it);
    return rec;
  };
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

// The rows record of a rows call, after the guards: unknown handle, or an
// asynchronous operation on the rows' connection (765). None when refused;
// the refusal is then written.
std::shared_ptr<ActiveRow> guardedRows(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError) {
  std::shared_ptr<ActiveRow> row = findRows(uRowsHandle);
  if (!row) {
    setErr(ppcError, invalidRowsHandle(uRowsHandle));
    return nullptr;
  }
  if (jshwHasActiveAsyncOps(row->m_uConnHandle)) {
    setError(ppcError, blockedText(uLog, row->m_uConnHandle));
    return nullptr;
  }
  return row;
}

// A malloc'ed copy of a block for the host (never null for an empty block).
void* newBlock(std::span<const std::uint8_t> aby) {
  void* p = std::malloc(aby.empty() ? 1 : aby.size());
  if (p != nullptr && !aby.empty()) std::memcpy(p, aby.data(), aby.size());
  return p;
}

}  // namespace
}  // namespace hubwire

extern "C" {

__attribute__((visibility("default"))) void jshwFetchRow(std::uint64_t uLog, std::uint64_t uRowsHandle,
                                                         char** ppcError, std::int64_t* pnColumnValuesByteCount,
                                                         void** ppcColumnValues, std::int64_t nDesiredRowCount) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwFetchRow uRowsHandle=%v", uRowsHandle);
  exportFrame(ppcError, [&] {
    const std::shared_ptr<ActiveRow> row = guardedRows(uLog, uRowsHandle, ppcError);
    if (!row) return;
    if (nDesiredRowCount == 0) {
      JSHW_DEBUG(uLog, "jshwFetchRow: uRowsHandle=%v desired row count 0, nothing fetched", uRowsHandle);
      return;
    }
    FetchOutcome o = fetchRows(uLog, *row, nDesiredRowCount, false);
    if (o.err) {
      setErr(ppcError, o.err);
      return;
    }
    if (ppcError) *ppcError = nullptr;
    if (!o.block) {
      if (pnColumnValuesByteCount) *pnColumnValuesByteCount = 0;
      return;
    }
    if ((uLog & LOG_DEBUG) != 0) {
      api::LogMsg(api::LOG_TAG_BINDING, "DEBUG",
                          qm::Sprintf("jshwFetchRow: uRowsHandle=%v rows=%v bytes=%v", uRowsHandle, o.nRowCount,
                                      o.block->size()));
      const std::string sDump = api::HexDump(*o.block);
      if (!sDump.empty()) std::fwrite(sDump.data(), 1, sDump.size(), stdout), std::fflush(stdout);
    }
    void* p = newBlock(*o.block);
    if (p == nullptr) {
      setError(ppcError, qm::Sprintf("cannot allocate %v bytes of rows", o.block->size()));
      return;
    }
    if (ppcColumnValues) *ppcColumnValues = p;
    else std::free(p);
    if (pnColumnValuesByteCount) *pnColumnValuesByteCount = static_cast<std::int64_t>(o.block->size());
  });
  JSHW_TRACE(uLog, "< leave jshwFetchRow uRowsHandle=%v", uRowsHandle);
}

__attribute__((visibility("default"))) void jshwNextResult(std::uint64_t uLog, std::uint64_t uRowsHandle,
                                                           char** ppcError, char* pcAvail) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwNextResult uRowsHandle=%v", uRowsHandle);
  exportFrame(ppcError, [&] {
    const std::shared_ptr<ActiveRow> row = guardedRows(uLog, uRowsHandle, ppcError);
    if (!row) return;
    char cAvail = 'N';
    const qm::Error e = nextResult(uLog, *row, cAvail);
    if (e) {
      setErr(ppcError, e);
      return;
    }
    if (ppcError) *ppcError = nullptr;
    if (pcAvail) *pcAvail = cAvail;
  });
  JSHW_TRACE(uLog, "< leave jshwNextResult uRowsHandle=%v", uRowsHandle);
}

__attribute__((visibility("default"))) void jshwCloseRows(std::uint64_t uLog, std::uint64_t uRowsHandle,
                                                          char** ppcError) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwCloseRows uRowsHandle=%v", uRowsHandle);
  exportFrame(ppcError, [&] {
    if (!guardedRows(uLog, uRowsHandle, ppcError)) return;
    // Another close may have removed it since the lookup.
    const std::shared_ptr<ActiveRow> row = takeRows(uRowsHandle);
    if (!row) {
      setErr(ppcError, invalidRowsHandle(uRowsHandle));
      return;
    }
    const qm::Error e = closeRowsRecord(uLog, uRowsHandle, *row);
    if (e) {
      setErr(ppcError, e);
      return;
    }
    if (ppcError) *ppcError = nullptr;
  });
  JSHW_TRACE(uLog, "< leave jshwCloseRows uRowsHandle=%v", uRowsHandle);
}

__attribute__((visibility("default"))) void jshwResultMetaData(std::uint64_t uLog, std::uint64_t uRowsHandle,
                                                               char** ppcError, std::uint64_t* puActivityCount,
                                                               std::int32_t* pnColumnMetaDataByteCount,
                                                               void** ppcColumnMetaData) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwResultMetaData uRowsHandle=%v", uRowsHandle);
  exportFrame(ppcError, [&] {
    const std::shared_ptr<ActiveRow> row = guardedRows(uLog, uRowsHandle, ppcError);
    if (!row) return;
    const MetaOutcome m = resultMetaData(uLog, *row);
    if (puActivityCount) *puActivityCount = m.summary.M_uActivityCount;
    if (m.err) {
      setErr(ppcError, m.err);
      return;
    }
    const std::vector<std::uint8_t> aby = serializeColumnMetadata(m.columns);
    if (aby.size() > static_cast<std::size_t>(INT32_MAX)) {
      setError(ppcError, qm::Sprintf("column metadata of %v bytes is too large", aby.size()));
      return;
    }
    void* p = newBlock(aby);
    if (p == nullptr) {
      setError(ppcError, "cannot allocate the column metadata");
      return;
    }
    if (ppcError) *ppcError = nullptr;
    if (ppcColumnMetaData) *ppcColumnMetaData = p;
    else std::free(p);
    if (pnColumnMetaDataByteCount) *pnColumnMetaDataByteCount = static_cast<std::int32_t>(aby.size());
  });
  JSHW_TRACE(uLog, "< leave jshwResultMetaData uRowsHandle=%v", uRowsHandle);
}

}  // extern "C"
