// The Node.js family's polls: the outcome of an asynchronous connect or
// close (jshwPollConnection) and of an asynchronous request (jshwPollRows).
#include "hubwire/node/NodeInternal.h"

using namespace hubwire;
using namespace hubwire::jsnode;

extern "C" {

// Hands the host the outcomes that workers left in the shared tables: connects and closes from
// mapJshwAsync, requests from mapExecute. Neither poll waits for an operation to finish; while it
// runs, the out-arguments keep the cleared values set on entry. A finished outcome is copied out
// and its entry erased under one exclusive lock, so it is delivered once and a second poll finds
// nothing. Tracker updates and cleanup that need no table entry follow after the lock is released.
// Both bodies run in exportFrame, so an exception reaches the host as an error text.
__attribute__((visibility("default"))) void jshwPollConnection(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                               char** ppcError, std::int8_t* pbReady) {
  qm::EnsureStarted();
  const Clock::time_point tStart = Clock::now();
  JSHW_TRACE(uLog, "jshwPollConnection: enter");
  if (pbReady) *pbReady = 0;
  if (ppcError) *ppcError = nullptr;
  // Declared outside the lambda so that the exit trace can still report it after an early return
  // or a caught exception.
  bool bReady = false;
  exportFrame(ppcError, [&] {
    // A ready connect collected without a word would leave the host
    // polling a handle that no longer answers: nothing is collected.
    if (pbReady == nullptr) {
      setError(ppcError, "ready flag pointer is a null pointer");
      return;
    }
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
    // Fetched before the table lock and held as a shared_ptr, so the same backend object stays
    // alive for the fileConnection call below even if another is installed meanwhile.
    const std::shared_ptr<const JshwBackend> b = backend();
    {
      // Exclusive, not shared: finding the record, handing its outcome over and erasing it must be
      // one step, or two polls at once could both collect it.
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
        // The ready flag covers success and failure alike; m_jshwPolledError tells them apart.
        if (rec.m_jshwOperationReady) {
          if (rec.m_jshwPolledError) {
            const std::string& sText = *rec.m_jshwPolledError;
            // A tracked error text starts with its ID in brackets: for "[E7] refused" the bracket
            // closes at 3, so substr(1, 2) gives "E7". Without a closing bracket the rest of the
            // text is taken. This runs at any log level because the ID is also needed to drop the
            // error event at the end.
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
            // The host gets its own malloc'ed copy, since the record holding this text is erased
            // below. bReady stays false: a failed operation is reported by the error text alone.
            handOut(ppcError, sText);
            bErrorSet = true;
            rec.m_jshwPolledError.reset();
          } else {
            bReady = true;
            // Only a created connection has something to file. It is filed before the record is
            // erased and before the host sees ready, so a handle reported as ready can already be
            // found in the backend.
            if (rec.m_jshwAsyncState == JSHW_CREATED && rec.m_movedConnection) {
              b->fileConnection(uConnHandle, std::move(rec.m_movedConnection));
            }
          }
          if ((uLog & LOG_DEBUG) != 0) {
            jsLog("DEBUG", qm::Sprintf("jshwPollConnection: handle=%v poll status (ready: %v, state: %s, "
                                         "error_set: %v)",
                                         uConnHandle, bReady, stateName(state), bErrorSet));
          }
          // Has to come before the erase, because the correlation ID is passed by reference out of
          // the record. It also takes a tracker mutex while mutexJshwAsync is held, so code
          // holding that tracker mutex must not wait for the asynchronous table.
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
        // analysePolls is called directly under this lock; jshwGetPollingPatternAnalysis would
        // lock the same shared_mutex a second time on this thread, which is undefined. The current
        // poll is recorded only later, so the figures describe the polls before it.
        std::shared_lock slock(t.mutexPollingInsights);
        auto pt = t.mapPollingInsights.find(uConnHandle);
        if (pt != t.mapPollingInsights.end()) {
          const PollingInsights& p = pt->second;
          const PollingPattern pat = analysePolls(p);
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
    // A handle whose outcome was collected earlier also ends here, as its record is gone. A record
    // that is merely unfinished gives no error.
    if (!bFound) setError(ppcError, jshwMakeErrorAsyncConnection(uLog, "handle_not_found", uConnHandle));
    *pbReady = bReady ? 1 : 0;
    // Recorded before the cleanup, since recording creates a missing entry and would otherwise
    // leave one behind for a collected handle.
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

// Yields a rows handle, an error text, or both. Zero with no error means there is nothing to
// collect yet: the request still runs, or the connection is known but has no request.
__attribute__((visibility("default"))) void jshwPollRows(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                         char** ppcError, std::uint64_t* puRowsHandle) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwPollRows");
  if (puRowsHandle) *puRowsHandle = 0;
  if (ppcError) *ppcError = nullptr;
  exportFrame(ppcError, [&] {
    // A collected rows handle the host never gets would stay open with its
    // connection: nothing is collected.
    if (puRowsHandle == nullptr) {
      setError(ppcError, "rows handle pointer is a null pointer");
      return;
    }
    // Refused before the execute table is touched, so a finished request stays stored for a later
    // poll.
    if (jshwHasActiveConnectionOp(uConnHandle)) {
      setError(ppcError, blockedText(uLog, uConnHandle));
      return;
    }
    Tables& t = T();
    bool bCollected = false;
    {
      std::unique_lock lock(t.mutexExecute);
      auto it = t.mapExecute.find(uConnHandle);
      // State 2 marks a finished request. Erasing its entry is what returns the connection to
      // idle, since a missing entry means idle.
      if (it != t.mapExecute.end() && it->second.m_asyncExecuteState == 2) {
        ExecFields& ex = it->second;
        const bool bRows = ex.m_uPolledRowsHandle != 0;
        const bool bError = ex.m_pcPolledError && !ex.m_pcPolledError->empty();
        if (bRows) *puRowsHandle = ex.m_uPolledRowsHandle;
        if (bError) handOut(ppcError, *ex.m_pcPolledError);
        // Without this text, a finished request with no outcome would look to the host exactly
        // like one still running.
        if (!bRows && !bError) {
          setError(ppcError, "No results found when the Async execute state indicates results were available.");
        }
        JSHW_DEBUG(uLog, "jshwPollRows: handle=%v collected rows handle=%v error=%v, execute state 2 -> 0",
                   uConnHandle, ex.m_uPolledRowsHandle, bError ? *ex.m_pcPolledError : std::string("none"));
        t.mapExecute.erase(it);
        bCollected = true;
      } else if (it == t.mapExecute.end() && !backend()->hasConnection(uConnHandle)) {
        // A request still running keeps its entry even when its connection
        // was closed meanwhile: its outcome comes with a later poll.
        setError(ppcError, qm::Sprintf("%v is not a valid connection pool handle", uConnHandle));
      }
    }
    if (bCollected) {
      {
        // Taken only after mutexExecute is released, so the two are not held together here. The
        // state is tested again because a connect or close record filed under the handle must
        // survive; only the request's own record goes.
        std::unique_lock lock(t.mutexJshwAsync);
        auto it = t.mapJshwAsync.find(uConnHandle);
        if (it != t.mapJshwAsync.end() && it->second.m_jshwAsyncState == JSHW_EXECUTING) t.mapJshwAsync.erase(it);
      }
      jshwCleanupPollingInsights(uConnHandle);
    }
  });
  JSHW_TRACE(uLog, "< leave jshwPollRows");
}

}  // extern "C"
