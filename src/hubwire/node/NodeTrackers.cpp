// The Node.js family's diagnostic trackers: worker tasks, operations in
// flight, the host's polling, the checks of each connect and close, and the
// errors handed from workers to the host. They feed DEBUG lines only.
#include "hubwire/node/NodeInternal.h"

#include <algorithm>
#include <cmath>

namespace hubwire {

namespace jsnode {

// Keeps the diagnostic tables of T(), each behind its own mutex, and reads them back as counts,
// copies or DEBUG lines. An entry lives from its start call to the matching end, finish, cleanup
// or drop call; updates to a missing entry are ignored, except that recording a poll creates one.
// Getters return copies, so callers hold no reference into a table once the lock is gone. The poll
// analysis turns the recorded poll times into a mean interval and a regularity from 0 to 1, and
// expects its caller to guard the data it passes.
PollingPattern analysePolls(const PollingInsights& p) {
  PollingPattern r;
  // One interval needs two poll times; with fewer the default result is returned, which also keeps
  // the divisions below away from zero.
  if (p.pollPattern.size() < 2) return r;
  std::vector<std::int64_t> intervals;
  for (std::size_t i = 1; i < p.pollPattern.size(); ++i) {
    intervals.push_back(std::chrono::duration_cast<nanoseconds>(p.pollPattern[i] - p.pollPattern[i - 1]).count());
  }
  std::int64_t sum = 0;
  for (std::int64_t v : intervals) sum += v;
  // The mean interval between polls in whole nanoseconds, not a rate: intervals of 100 and 300
  // give 200.
  const std::int64_t freq = sum / static_cast<std::int64_t>(intervals.size());
  r.frequency = nanoseconds(freq);
  double var = 0;
  for (std::int64_t v : intervals) {
    const double diff = static_cast<double>(v - freq);
    var += diff * diff;
  }
  const double dev = std::sqrt(var / static_cast<double>(intervals.size()));
  // One minus the standard deviation relative to the mean: intervals of 100 and 300 have mean 200
  // and deviation 100, so 0.5, while even intervals give 1. A mean of zero would divide by zero
  // and counts as 0. Very uneven polls, such as intervals 0, 0, 0 and 400, go below zero and are
  // clamped.
  double c = freq != 0 ? 1.0 - dev / static_cast<double>(freq) : 0.0;
  r.consistency = std::clamp(c, 0.0, 1.0);
  return r;
}

// An ID with no event is simply ignored, so the poll can pass whatever it found between the
// brackets of an error text.
void dropErrorEvent(const std::string& sErrorID) {
  std::unique_lock lock(T().mutexErrorTracking);
  T().mapErrorTracking.erase(sErrorID);
}

}  // namespace jsnode

using namespace jsnode;

// ---------------------------------------------------------------- trackers: workers

void jshwTrackHwroutineStart(std::uint64_t uConnHandle, std::string_view sOperation) {
  // The key is the name of the calling routine, so start, activity and end meet in one entry only
  // when they are called under the same name. A second start under that name replaces the first
  // entry.
  const std::string sLabel = api::RoutineName();
  const Clock::time_point now = Clock::now();
  std::unique_lock lock(T().mutexHwroutineTracker);
  T().mapActiveHwroutines[sLabel] = HwroutineTracker{sLabel, uConnHandle, std::string(sOperation), now, now};
}

// The handle plays no part: the entry is found by the caller's name, and a caller that was not
// registered changes nothing.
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
  // A second key beside the correlation ID, such as "ASYNC_CREATE-7", finds an operation by its
  // kind and handle.
  const std::string sKey = qm::Sprintf("%s-%d", sOperation, uConnHandle);
  ActiveOperation op{sCorrelationID, std::string(sOperation), uConnHandle, Clock::now(), api::RoutineName(),
                     "STARTING"};
  std::unique_lock lock(t.mutexActiveOperations);
  if ((uLog & LOG_DEBUG) != 0) {
    auto it = t.mapActiveOperations.find(sKey);
    // A conflict is only logged, not refused. The new operation then takes over this key, while
    // the older one stays reachable under its own correlation ID.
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
  // Each operation is filed twice, under both keys, so the size of the table counts entries rather
  // than operations. The copy comes first because the next line moves op away.
  t.mapActiveOperations[sKey] = op;
  t.mapActiveOperations[sCorrelationID] = std::move(op);
}

// The operation can be named by either of its keys; the other one is rebuilt from the entry that
// was found.
void jshwTrackOperationStateChange(std::uint64_t uLog, const std::string& sOpID, std::string_view sNewState) {
  Tables& t = T();
  std::unique_lock lock(t.mutexActiveOperations);
  auto it = t.mapActiveOperations.find(sOpID);
  if (it == t.mapActiveOperations.end()) return;
  // Copied, because the loop below overwrites the state that the DEBUG line still has to show as
  // the old one.
  const std::string sOld = it->second.state;
  // Both entries of the operation carry its state.
  const std::string sKey = qm::Sprintf("%s-%d", it->second.operationType, it->second.handle);
  const std::string sCorr = it->second.correlationID;
  for (const std::string& k : {sKey, sCorr}) {
    auto jt = t.mapActiveOperations.find(k);
    // The kind-and-handle key may by now belong to a newer operation, whose state must not change;
    // the correlation ID tells them apart.
    if (jt != t.mapActiveOperations.end() && jt->second.correlationID == sCorr) jt->second.state = sNewState;
  }
  JSHW_DEBUG(uLog, "OPERATION_STATE_CHANGE: op_id=%s, state_transition=%s->%s, elapsed=%v", sOpID, sOld, sNewState,
             since(it->second.startTime));
}

// Takes the correlation ID only, and an unknown one is ignored, so finishing twice does no harm.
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
  // If a second connect on handle 7 has started meanwhile, "ASYNC_CREATE-7" carries the newer
  // correlation ID and has to stay until that operation finishes.
  if (kt != t.mapActiveOperations.end() && kt->second.correlationID == sCorrelationID) t.mapActiveOperations.erase(kt);
  if ((uLog & LOG_DEBUG) != 0 && !t.mapActiveOperations.empty()) {
    std::vector<std::string> seen;
    std::string sList;
    for (const auto& [k, v] : t.mapActiveOperations) {
      // Both entries of an operation share a correlation ID, so it is listed and counted once,
      // under whichever key sorts first in the map.
      if (std::find(seen.begin(), seen.end(), v.correlationID) != seen.end()) continue;
      seen.push_back(v.correlationID);
      if (!sList.empty()) sList += ", ";
      sList += qm::Sprintf("%s (%s, %v)", k, v.state, since(v.startTime));
    }
    jsLog("DEBUG", qm::Sprintf("REMAINING_OPERATIONS: count=%d, list=[%s]", seen.size(), sList));
  }
}

// Counts table entries, so an operation filed under two different keys adds two.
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
  // Any insights already held for the handle are replaced, which restarts its statistics.
  std::unique_lock lock(T().mutexPollingInsights);
  PollingInsights fresh;
  // Room for the ten poll times that jshwRecordPollMetrics keeps at most.
  fresh.pollPattern.reserve(10);
  T().mapPollingInsights[uConnHandle] = std::move(fresh);
}

void jshwRecordPollMetrics(std::uint64_t uConnHandle, nanoseconds pollDuration, bool bReady,
                           std::optional<Clock::time_point> at) {
  // A time given by the caller replaces the clock in the poll pattern; the duration is passed
  // separately and is not affected.
  const Clock::time_point now = at.value_or(Clock::now());
  std::unique_lock lock(T().mutexPollingInsights);
  PollingInsights& p = T().mapPollingInsights[uConnHandle];
  ++p.totalPolls;
  p.lastPollDuration = pollDuration;
  // A sliding window: the oldest time leaves before the eleventh enters, so the analysis sees at
  // most nine intervals.
  if (p.pollPattern.size() >= 10) p.pollPattern.erase(p.pollPattern.begin());
  p.pollPattern.push_back(now);
  if (pollDuration < p.fastestPoll) p.fastestPoll = pollDuration;
  if (pollDuration > p.slowestPoll) p.slowestPoll = pollDuration;
  // An average of zero means nothing has been measured yet. The first duration is taken whole, as
  // weighting it against zero would start the average at a fifth of its value.
  if (p.averagePollTime.count() == 0) {
    p.averagePollTime = pollDuration;
  } else {
    // A moving average that favours history: with an average of 1000 ns, a poll of 2000 ns gives
    // 800 + 400 = 1200 ns.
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

PollingPattern jshwGetPollingPatternAnalysis(std::uint64_t uConnHandle) {
  // The lock is held until the analysis is done, since it reads the stored poll times in place.
  std::shared_lock lock(T().mutexPollingInsights);
  auto it = T().mapPollingInsights.find(uConnHandle);
  if (it == T().mapPollingInsights.end()) return {};
  return analysePolls(it->second);
}

// ---------------------------------------------------------------- trackers: checks

void jshwStartValidation(std::uint64_t uConnHandle, std::string_view sOperation) {
  // A handle has one context at a time; starting again discards the checks of an earlier
  // validation without a summary.
  std::unique_lock lock(T().mutexValidationTracking);
  ValidationContext c;
  c.operation = sOperation;
  c.handle = uConnHandle;
  c.startTime = Clock::now();
  T().mapValidationContexts[uConnHandle] = std::move(c);
}

// Counts only after jshwStartValidation for the handle and before jshwFinishValidation; outside
// that span the check is dropped.
void jshwLogValidationPass(std::uint64_t uConnHandle, std::string_view sCheck) {
  std::unique_lock lock(T().mutexValidationTracking);
  auto it = T().mapValidationContexts.find(uConnHandle);
  if (it != T().mapValidationContexts.end()) it->second.checksPassed.emplace_back(sCheck);
}

// Each failure raises exactly one of the two counters, so the failed checks always equal warnings
// plus errors: two failures of which one is an error give failed 2, warnings 1, errors 1.
void jshwLogValidationFail(std::uint64_t uConnHandle, std::string_view sCheck, bool bIsError) {
  std::unique_lock lock(T().mutexValidationTracking);
  auto it = T().mapValidationContexts.find(uConnHandle);
  if (it == T().mapValidationContexts.end()) return;
  it->second.checksFailed.emplace_back(sCheck);
  if (bIsError) ++it->second.errorCount;
  else ++it->second.warningCount;
}

// The context is removed at every log level; only the summary depends on DEBUG. Statistics read
// afterwards are the default ones.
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
  // Comes last because c refers into this entry.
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
  // The event stays until dropErrorEvent removes it, which the connection poll does once it has
  // collected the error text carrying this ID. Tracking the same ID again replaces the event.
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
  // The table is keyed by error ID, so finding the events of one handle takes a pass over all of
  // them.
  return static_cast<std::size_t>(std::count_if(T().mapErrorTracking.begin(), T().mapErrorTracking.end(),
                                                [&](const auto& kv) { return kv.second.handle == uConnHandle; }));
}

// ---------------------------------------------------------------- guard decisions

void jshwLogEnforcementCheck(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sOperation,
                             std::string_view sDecision, std::string_view sReason) {
  // Leaves before any lookup, so a guard costs no table locks here while DEBUG is off.
  if ((uLog & LOG_DEBUG) == 0) return;
  const std::optional<std::int8_t> state = jshwAsyncState(uConnHandle);
  int nExec = -1;
  // Asked only for a handle with an asynchronous record or a connection. An unknown handle keeps
  // -1, which sets it apart from the 0 of an idle connection.
  if (state || backend()->hasConnection(uConnHandle)) nExec = jshwExecuteState(uConnHandle);
  jsLog("DEBUG", qm::Sprintf("ASYNC_ENFORCEMENT_CHECK: handle=%d, operation=%s, decision=%s, reason=%s, "
                               "has_async_op=%v, async_state=%d, exec_state=%d",
                               uConnHandle, sOperation, sDecision, sReason, state.has_value(),
                               state ? static_cast<int>(*state) : -1, nExec));
}
}  // namespace hubwire
