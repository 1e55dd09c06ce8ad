// The Node.js family ("jshw"): its synchronous calls, the asynchronous
// connect, close and request that run each on a worker thread of their own
// and are collected by polling, the guards that refuse calls clashing with
// such an operation, and the diagnostic trackers that feed its DEBUG lines.
//
// Tables and locks. The asynchronous-operation table (one record per
// connection handle, filed by a start, removed by the poll that collects its
// outcome) has a reader-writer lock that is always taken before the lock of
// the execute table (the connection's request state: idle, executing,
// outcome stored) and before the connection table of the generic family.
// The five diagnostic tables each have a lock of their own, taken after
// those and never while another diagnostic lock is held. No lock is held
// while a connect, close or request runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Format.h"

#include "hubwire/node/quelmarksql_jshw.h"  // the family's exported calls

namespace hubwire {

// What the Node.js family uses of the generic family's connection and rows
// handles. The library installs the real operations at start-up; tests may
// install stand-ins (setJshwBackend). Every member must be set.
struct JshwBackend {
  // The next number of the shared connection-handle counter.
  std::function<std::uint64_t()> drawConnHandle;
  // hwCreateConnection, hwCloseConnection, hwPingConnection,
  // hwCancelRequest and hwCreateRows, in their export conventions.
  std::function<void(std::uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams, char** ppcError,
                     std::uint64_t* puConnHandle)>
      createConnection;
  std::function<void(std::uint64_t uLog, std::uint64_t uConnHandle, char** ppcError)> closeConnection;
  std::function<void(std::uint64_t uLog, std::uint64_t uConnHandle, std::int32_t* pnStatus)> pingConnection;
  std::function<void(std::uint64_t uLog, std::uint64_t uConnHandle, char** ppcError)> cancelRequest;
  std::function<void(std::uint64_t uLog, std::uint64_t uConnHandle, const char* pcRequestText,
                     std::uint64_t uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                     std::uint64_t* puRowsHandle)>
      createRows;
  // Whether the connection table holds the handle (its read lock).
  std::function<bool(std::uint64_t uConnHandle)> hasConnection;
  // Takes the record filed under the handle out of the connection table
  // (its write lock); none when absent.
  std::function<std::shared_ptr<void>(std::uint64_t uConnHandle)> takeConnection;
  // Files a record taken out before under another handle (write lock).
  std::function<void(std::uint64_t uConnHandle, std::shared_ptr<void> record)> fileConnection;
  // The connection handle of an open rows handle; none when unknown.
  std::function<std::optional<std::uint64_t>(std::uint64_t uRowsHandle)> rowsConnHandle;
};

// Installs the operations; returns the previous ones.
JshwBackend setJshwBackend(JshwBackend backend);

// States of an asynchronous record.
inline constexpr std::int8_t JSHW_CREATING = 1;
inline constexpr std::int8_t JSHW_CREATED = 2;
inline constexpr std::int8_t JSHW_CLOSING = 3;
inline constexpr std::int8_t JSHW_CLOSED = 4;
inline constexpr std::int8_t JSHW_EXECUTING = 5;
inline constexpr std::int8_t JSHW_ERROR = 6;

// Guard queries on the asynchronous-operation table.
bool jshwHasActiveAsyncOps(std::uint64_t uConnHandle);
bool jshwHasActiveConnectionOp(std::uint64_t uConnHandle);
// The record's state; none without a record.
std::optional<std::int8_t> jshwAsyncState(std::uint64_t uConnHandle);
// The connection's request state: 0 idle, 1 executing, 2 outcome stored.
std::int8_t jshwExecuteState(std::uint64_t uConnHandle);

// The family's error text "[Version v] [Quelmark Node.js Driver] [Error c] m"
// with the message sFormat filled with the arguments.
std::string jshwMakeDriverErrorCodeArgs(std::uint64_t uLog, int nErrorCode, std::string_view sFormat,
                                        std::span<const qm::FmtArg> args);
template <class... A>
std::string jshwMakeDriverErrorCode(std::uint64_t uLog, int nErrorCode, std::string_view sFormat, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return jshwMakeDriverErrorCodeArgs(uLog, nErrorCode, sFormat, {});
  } else {
    const qm::FmtArg list[] = {qm::FmtArg(args)...};
    return jshwMakeDriverErrorCodeArgs(uLog, nErrorCode, sFormat, list);
  }
}
// "async_operation_in_progress" (765), "handle_not_found" (761), anything
// else the unknown-error text (761).
std::string jshwMakeErrorAsyncConnection(std::uint64_t uLog, std::string_view sErrorType, std::uint64_t uConnHandle);

struct BlockingOperationDetails {
  std::string sOperation;      // connectAsync, closeAsync, executeAsync/executemanyAsync, ...
  std::int64_t nRunningMs = 0;
  std::string sWorker;         // the worker's task label, "unknown" when none
};
BlockingOperationDetails jshwGetBlockingOperationDetails(std::uint64_t uConnHandle);

// Correlation and error ids.
std::string jshwGenerateCorrelationID(std::uint64_t uConnHandle, std::string_view sOperation);
std::string jshwGenerateErrorID(std::uint64_t uConnHandle);

// Go-style text of a duration: "0s", "850ns", "1.5µs", "12.345ms", "2.5s", "1m3s".
std::string formatDuration(std::chrono::nanoseconds d);

// Diagnostic trackers (they change no outcome; they feed DEBUG lines).
void jshwTrackHwroutineStart(std::uint64_t uConnHandle, std::string_view sOperation);
void jshwTrackHwroutineActivity(std::uint64_t uConnHandle);
void jshwTrackHwroutineEnd();
std::size_t jshwGetActiveHwroutinesCount();

void jshwTrackOperationStart(std::uint64_t uLog, const std::string& sCorrelationID, std::uint64_t uConnHandle,
                             std::string_view sOperation);
void jshwTrackOperationStateChange(std::uint64_t uLog, const std::string& sOpID, std::string_view sNewState);
void jshwTrackOperationFinish(std::uint64_t uLog, const std::string& sCorrelationID);
std::size_t jshwGetActiveOperationsCount();
// The operation's state under a key or correlation id; none when absent.
std::optional<std::string> jshwGetOperationState(const std::string& sKey);

struct PollingInsights {
  std::uint64_t totalPolls = 0;
  std::vector<qm::Clock::time_point> pollPattern;  // the last 10 poll times, oldest first
  std::chrono::nanoseconds averagePollTime{0};
  std::chrono::nanoseconds lastPollDuration{0};
  std::chrono::nanoseconds fastestPoll{INT64_MAX};
  std::chrono::nanoseconds slowestPoll{0};
  std::uint64_t consecutiveNonReadyPolls = 0;
};
void jshwInitPollingInsights(std::uint64_t uConnHandle);
// `at` is the moment of the poll (now by default).
void jshwRecordPollMetrics(std::uint64_t uConnHandle, std::chrono::nanoseconds pollDuration, bool bReady,
                           std::optional<qm::Clock::time_point> at = std::nullopt);
void jshwCleanupPollingInsights(std::uint64_t uConnHandle);
std::optional<PollingInsights> jshwGetPollingInsights(std::uint64_t uConnHandle);
struct PollingPattern {
  std::chrono::nanoseconds frequency{0};
  double consistency = 0;
};
PollingPattern jshwGetPollingPatternAnalysis(std::uint64_t uConnHandle);

void jshwStartValidation(std::uint64_t uConnHandle, std::string_view sOperation);
void jshwLogValidationPass(std::uint64_t uConnHandle, std::string_view sCheck);
void jshwLogValidationFail(std::uint64_t uConnHandle, std::string_view sCheck, bool bIsError);
void jshwFinishValidation(std::uint64_t uLog, std::uint64_t uConnHandle);
struct ValidationStats {
  int passed = 0, failed = 0, warnings = 0, errors = 0;
  bool operator==(const ValidationStats&) const = default;
};
ValidationStats jshwGetValidationStats(std::uint64_t uConnHandle);
bool jshwHasValidationContext(std::uint64_t uConnHandle);

struct ErrorTransferEvent {
  std::string errorID;
  std::string sourceLayer;
  std::string message;
  qm::Clock::time_point timestamp;
  std::uint64_t handle = 0;
  std::string operation;
};
void jshwTrackError(const std::string& sErrorID, std::uint64_t uConnHandle, std::string_view sOperation,
                    std::string_view sMessage);
std::optional<ErrorTransferEvent> jshwGetErrorTrackingInfo(const std::string& sErrorID);
// How many error events name the handle.
std::size_t jshwCountErrorEvents(std::uint64_t uConnHandle);

void jshwLogEnforcementCheck(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sOperation,
                             std::string_view sDecision, std::string_view sReason);

// Blocks until no worker of this family runs, or the time passes; true when
// none runs. For orderly shutdown in tests.
bool jshwWaitForWorkers(std::chrono::milliseconds timeout);
std::size_t jshwRunningWorkers();

}  // namespace hubwire
