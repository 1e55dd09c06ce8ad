// What the files of the Node.js family share: its tables and records, the
// backend (the generic family's operations), the log helpers, the workers
// and the export frame. Other layers use NodeAsync.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <span>
#include <vector>

#include "hubwire/c/quelmarksql_hw.h"
#include "hubwire/common/CFrame.h"
#include "hubwire/common/Handles.h"
#include "hubwire/node/NodeAsync.h"
#include "platform/Format.h"
#include "platform/Startup.h"
#include "quelmarksql/api/Log.h"

namespace hubwire::jsnode {

namespace api = quelmarksql::api;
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

// The generic family's operations, installed at load.
JshwBackend handlesBackend();

// The family's load-time state. Built on first use and never destroyed, so
// a worker still running at process exit finds its tables intact.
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


Tables& T();
std::shared_ptr<const JshwBackend> backend();

// ---------------------------------------------------------------- logging

void jsLog(std::string_view sCategory, std::string_view s, qm::SourceLocation where = qm::SourceLocation::Current());
#define JSHW_DEBUG(uLog, ...) \
  do {                        \
    if (((uLog)&LOG_DEBUG) != 0) jsLog("DEBUG", qm::Sprintf(__VA_ARGS__)); \
  } while (0)
#define JSHW_TRACE(uLog, ...) \
  do {                        \
    if (((uLog)&LOG_TRACE) != 0) jsLog("TRACE", qm::Sprintf(__VA_ARGS__)); \
  } while (0)

std::int64_t unixNanos();
std::string since(Clock::time_point t);
std::string joinNames(const std::vector<std::string>& names);
// A malloc'ed copy for a host out-argument.
void handOut(char** ppcError, const std::string& s);
void setErr(char** ppcError, const qm::Error& e);
// The name of an asynchronous record's state for DEBUG lines.
const char* stateName(std::optional<std::int8_t> s);
// The code-765 refusal of a call on a handle with an asynchronous record.
std::string blockedText(std::uint64_t uLog, std::uint64_t uConnHandle);

// ---------------------------------------------------------------- workers (NodeWorkers.cpp)

// Runs `fn` on a thread of its own. False when no thread could be started.
bool startWorker(std::function<void()> fn);
// Files a new asynchronous record unless the handle already has one; the
// test and the filing are one step under the write lock.
bool jshwCreateAsyncOperation(std::uint64_t uConnHandle, std::int8_t asyncState, const std::string& sCorrelationID);
// The outcome of a connect or close worker (`sOperation` ASYNC_CREATE or
// ASYNC_CLOSE), stored under the asynchronous table's lock.
void storeConnectionOutcome(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sOperation,
                            const char* pcError, std::uint64_t uSecondHandle);
void connectWorker(std::uint64_t uLog, std::uint64_t uConnHandle, const std::string& sVersion,
                   const std::string& sParams);
void closeWorker(std::uint64_t uLog, std::uint64_t uConnHandle);
// A request's outcome in the execute table (kept until a poll collects it).
void storeRequestOutcome(std::uint64_t uLog, std::uint64_t uConnHandle, std::uint64_t uRowsHandle,
                         const char* pcError);
// The worker's copy of a request's bind block (not zeroed first: the copy
// touches each byte once).
struct BindBlockCopy {
  std::shared_ptr<std::uint8_t[]> p;
  std::uint64_t n = 0;
  std::span<const std::uint8_t> bytes() const { return {p.get(), static_cast<std::size_t>(n)}; }
};
// The request runs under ctx, the connection's context when the call that
// started it began (none: the one the connection has when it runs).
void requestWorker(std::uint64_t uLog, std::uint64_t uConnHandle, const std::string& sText,
                   const BindBlockCopy& bind, const qm::ContextPtr& ctx);

// ---------------------------------------------------------------- trackers (NodeTrackers.cpp)

PollingPattern analysePolls(const PollingInsights& p);
void dropErrorEvent(const std::string& sErrorID);

// ---------------------------------------------------------------- calls (NodeCalls.cpp)

// The rows record of a rows call, after the guards: unknown handle, or an
// asynchronous operation on the rows' connection (765). None when refused;
// the refusal is then written.
std::shared_ptr<ActiveRow> guardedRows(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError);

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

}  // namespace hubwire::jsnode
