// The Node.js family's workers: one thread per asynchronous connect, close
// or request, each leaving its outcome in a record for the polls.
#include "hubwire/node/NodeInternal.h"

#include <cstring>
#include <thread>

namespace hubwire {

namespace jsnode {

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
                   const BindBlockCopy& bind, const qm::ContextPtr& ctx) {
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
  char* pcError = nullptr;
  std::uint64_t uRows = 0;
  if (pcText == nullptr) {
    pcError = newCString("cannot allocate the request");
  } else {
    // The block is the worker's own copy, made by the call (the host's
    // buffer is not referred to after the call returned); it outlives this
    // request, which reads it in place and keeps nothing of it.
    const RequestContextScope scope(uConnHandle, ctx);
    b->createRows(uLog, uConnHandle, pcText, bind.n, bind.n == 0 ? nullptr : bind.p.get(), &pcError, &uRows);
  }
  std::free(pcText);
  storeRequestOutcome(uLog, uConnHandle, pcError ? 0 : uRows, pcError);
  std::free(pcError);
}

}  // namespace jsnode

using namespace jsnode;

bool jshwWaitForWorkers(std::chrono::milliseconds timeout) {
  std::unique_lock lock(T().mutexWorkers);
  return T().cvWorkers.wait_for(lock, timeout, [] { return T().nRunningWorkers == 0; });
}

std::size_t jshwRunningWorkers() {
  std::lock_guard lock(T().mutexWorkers);
  return T().nRunningWorkers;
}

}  // namespace hubwire
