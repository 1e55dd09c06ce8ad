// The Node.js family's calls: the asynchronous starts, the synchronous
// calls on connections and rows, each behind its guard.
#include "hubwire/node/NodeInternal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hubwire::jsnode {

// The rows record of a rows call, after the guards: unknown handle, or an
// asynchronous operation on the rows' connection (765). None when refused;
// the refusal is then written.
std::shared_ptr<ActiveRow> guardedRows(std::uint64_t uLog, std::uint64_t uRowsHandle, char** ppcError) {
  // The rows handle comes first because the asynchronous table is keyed by connection, and only
  // the rows record tells which connection that is. The returned pointer keeps the record alive
  // for the caller even if another thread closes the rows meanwhile.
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

}  // namespace hubwire::jsnode

using namespace hubwire;
using namespace hubwire::jsnode;

// Gives C linkage and a visible symbol to the two functions that stand outside the extern "C"
// block below.
#define QM_EXPORT extern "C" __attribute__((visibility("default")))

QM_EXPORT void jshwParseParams(const char* pcConnectParams, char** ppcError,
                                                            std::uint64_t* puLog) {
  hwParseParams(pcConnectParams, ppcError, puLog);
}

// The pointer must be memory this library handed out, such as an error text or a block of rows,
// and must not be used afterwards. The work is left to the generic family's release.
QM_EXPORT void jshwFreePointer(std::uint64_t uLog, void* p) {
  qm::EnsureStarted();
  hubwire::tracef(uLog, "> enter jshwFreePointer");
  hwFreePointer(uLog, p);
  hubwire::tracef(uLog, "< leave jshwFreePointer");
}


extern "C" {

// Returns without waiting for the connect. The host gets a handle at once, a worker does the
// connecting, and the outcome, good or bad, is filed under that handle for a later poll. The order
// matters: handle, then record, then worker, since the worker's outcome belongs to a record that
// must already exist.
__attribute__((visibility("default"))) void jshwAsyncCreateConnection(std::uint64_t uLog, const char* pcVersionNumber,
                                                                      const char* pcConnectParams, char** ppcError,
                                                                      std::uint64_t* puConnHandle) {
  qm::EnsureStarted();
  const Clock::time_point tStart = Clock::now();
  JSHW_TRACE(uLog, "jshwAsyncCreateConnection: enter");
  // A return inside the lambda ends only the lambda, so the exit line with the duration is still
  // written after a refusal. The same holds for the other calls built this way.
  exportFrame(ppcError, [&] {
    // A connection the host could neither poll nor close would stay open
    // for good: nothing starts.
    if (puConnHandle == nullptr) {
      setError(ppcError, "connection handle pointer is a null pointer");
      return;
    }
    const std::shared_ptr<const JshwBackend> b = backend();
    // The handle is drawn before there is a connection, so that the host has something to poll
    // with while the connect runs.
    const std::uint64_t h = b->drawConnHandle();
    *puConnHandle = h;
    const std::string sCorrelation = jshwGenerateCorrelationID(h, "ASYNC_CREATE");
    jshwTrackOperationStart(uLog, sCorrelation, h, "ASYNC_CREATE");
    jshwStartValidation(h, "ASYNC_CREATE");
    // Copies, because the worker may still read them after the host has released its own strings.
    // A null pointer becomes an empty text, as a std::string cannot be made from null.
    std::string sVersion = pcVersionNumber ? pcVersionNumber : "";
    std::string sParams = pcConnectParams ? pcConnectParams : "";
    JSHW_DEBUG(uLog, "jshwAsyncCreateConnection: handle=%v correlation_id=%s", h, sCorrelation);
    jshwCreateAsyncOperation(h, JSHW_CREATING, sCorrelation);  // a fresh handle has no record
    JSHW_DEBUG(uLog, "jshwAsyncCreateConnection: state transition handle=%v: NONE -> CREATING", h);
    jshwLogEnforcementCheck(uLog, h, "ASYNC_CREATE", "ALLOWED", "no_concurrent_operations");
    // Cleared before the worker starts: from here on this call reports no failure of its own, and
    // whatever goes wrong is told by the poll.
    if (ppcError) *ppcError = nullptr;
    if (!startWorker([uLog, h, v = std::move(sVersion), p = std::move(sParams)] { connectWorker(uLog, h, v, p); })) {
      const std::string sError = "cannot start a worker thread for the connect";
      // A thread that cannot be started is filed like a failed connect. The host, which already
      // holds the handle, then learns of it from its poll instead of waiting for a worker that
      // never ran.
      storeConnectionOutcome(uLog, h, "ASYNC_CREATE", sError.c_str(), h);
    }
  });
  JSHW_TRACE(uLog, "jshwAsyncCreateConnection: exit - total duration: %v", since(tStart));
}

// Files a CLOSING record and leaves the close to a worker, whose outcome the host collects by
// polling. From the filing until that poll, the other guarded calls on this connection are
// refused.
__attribute__((visibility("default"))) void jshwAsyncCloseConnection(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                                     char** ppcError) {
  qm::EnsureStarted();
  const Clock::time_point tStart = Clock::now();
  JSHW_TRACE(uLog, "jshwAsyncCloseConnection: enter - handle=%v", uConnHandle);
  exportFrame(ppcError, [&] {
    const std::shared_ptr<const JshwBackend> b = backend();
    const bool bAsync = jshwHasActiveAsyncOps(uConnHandle);
    // The asynchronous table is asked first because a handle whose connect is still running may
    // not be in the connection table yet. Such a handle gets the 765 refusal below and not the
    // text for an invalid one.
    if (!bAsync && !b->hasConnection(uConnHandle)) {
      setError(ppcError, qm::Sprintf("%v is not a valid connection handle", uConnHandle));
      return;
    }
    const std::string sCorrelation = jshwGenerateCorrelationID(uConnHandle, "ASYNC_CLOSE");
    // Another thread can file a record between the query above and this point. Creating the record
    // settles it: the loser gets false and the same refusal as if the query had found the record.
    if (bAsync || !jshwCreateAsyncOperation(uConnHandle, JSHW_CLOSING, sCorrelation)) {
      jshwLogEnforcementCheck(uLog, uConnHandle, "ASYNC_CLOSE", "BLOCKED", "async_operation_in_progress");
      setError(ppcError, blockedText(uLog, uConnHandle));
      return;
    }
    // The trackers start only once the record is filed, so a refused close leaves no operation
    // behind in them.
    jshwTrackOperationStart(uLog, sCorrelation, uConnHandle, "ASYNC_CLOSE");
    jshwStartValidation(uConnHandle, "ASYNC_CLOSE");
    // These lines note what the guards above have settled; they check nothing themselves. A
    // running asynchronous request would have had a record and been refused.
    jshwLogValidationPass(uConnHandle, "handle_valid");
    jshwLogValidationPass(uConnHandle, "sql_not_executing");
    jshwLogValidationPass(uConnHandle, "no_concurrent_operations");
    JSHW_DEBUG(uLog, "jshwAsyncCloseConnection: state transition handle=%v: NONE -> CLOSING", uConnHandle);
    jshwLogEnforcementCheck(uLog, uConnHandle, "ASYNC_CLOSE", "ALLOWED",
                            "no_concurrent_operations_and_no_sql_executing");
    if (ppcError) *ppcError = nullptr;
    // The worker is given only the log flags and the handle, so nothing it uses belongs to the
    // host.
    if (!startWorker([uLog, uConnHandle] { closeWorker(uLog, uConnHandle); })) {
      const std::string sError = "cannot start a worker thread for the close";
      // The record is already filed, so the failure becomes its outcome; otherwise the handle
      // would stay in CLOSING with no worker to end it.
      storeConnectionOutcome(uLog, uConnHandle, "ASYNC_CLOSE", sError.c_str(), uConnHandle);
    }
  });
  JSHW_TRACE(uLog, "jshwAsyncCloseConnection: exit - handle=%v, total duration: %v", uConnHandle, since(tStart));
}

namespace {

// Copies the host's block for the worker a mebibyte at a time (a large
// block's first touch of fresh memory takes a good part of a second). A
// cancel made meanwhile stops the copy: the worker gets the block of no
// rows ("Z"), and its request, under that ended context, ends before it
// starts.
BindBlockCopy copyBlockUntilStopped(const std::uint8_t* p, std::uint64_t n, const qm::Context* pStop) {
  // 1048576 bytes a piece, which bounds how much is still copied after a cancel.
  constexpr std::uint64_t kStep = std::uint64_t{1} << 20;
  // The memory is left unfilled on purpose, since clearing it first would touch every page before
  // the first look at the context. The loop fills all n bytes unless it stops early, and then the
  // block is replaced.
  BindBlockCopy c{std::make_shared_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(n)), n};
  for (std::uint64_t at = 0; at < n; at += kStep) {
    // The first piece is copied without a look, so a block of up to one mebibyte never asks the
    // context. A block of 2.5 MiB is copied at 0, 1 and 2 MiB, with a look before the second and
    // the third piece.
    if (at != 0 && pStop != nullptr && pStop->Done()) {
      // The assignment releases the partly filled block, so its unfilled bytes can never reach the
      // worker.
      c.p = std::make_shared_for_overwrite<std::uint8_t[]>(1);
      c.p[0] = 'Z';
      c.n = 1;
      break;
    }
    // The last piece may be short: for 2.5 MiB, n - at is 524288 at the third step, and a full
    // step would read beyond the host's block.
    std::memcpy(c.p.get() + at, p + at, static_cast<std::size_t>(std::min(kStep, n - at)));
  }
  return c;
}

}  // namespace

// Takes everything it needs from the host, checks the connection, files an EXECUTING record and
// starts the worker. The rows handle argument is not written, because no rows exist yet when this
// call returns.
__attribute__((visibility("default"))) void jshwAsyncCreateRows(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                                const char* pcRequestText,
                                                                std::uint64_t uBindValuesByteCount,
                                                                const void* pcBindValues, char** ppcError,
                                                                std::uint64_t* /*puRowsHandle*/) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwAsyncCreateRows");
  exportFrame(ppcError, [&] {
    // The request runs under the context its connection has now: a cancel
    // that comes while the block is copied, or before the worker starts it,
    // ends it.
    qm::ContextPtr ctx = connectionContext(uConnHandle);
    // The host's text and block are copied before anything else; the host
    // may release them as soon as this call returns.
    if (uBindValuesByteCount > static_cast<std::uint64_t>(INT32_MAX)) {
      // Checked before anything is allocated: 2147483647 bytes are still accepted, one more is
      // refused.
      setError(ppcError, qm::Sprintf("Bind value block of %v bytes is too large", uBindValuesByteCount));
      return;
    }
    // A null pointer with a count of zero is fine and means a request without bind values.
    if (pcBindValues == nullptr && uBindValuesByteCount != 0) {
      setError(ppcError, "Bind value block is a null pointer");
      return;
    }
    // Refused as jshwCreateRows refuses it (an empty text would run).
    if (pcRequestText == nullptr) {
      setError(ppcError, "request text is a null pointer");
      return;
    }
    std::string sText = pcRequestText;
    // Stays empty without bind values; both the dump and the worker then get an empty block.
    BindBlockCopy bind;
    if (uBindValuesByteCount != 0) {
      bind = copyBlockUntilStopped(static_cast<const std::uint8_t*>(pcBindValues), uBindValuesByteCount, ctx.get());
    }
    if ((uLog & LOG_DEBUG) != 0) {
      // The request's full text is built and logged only with the DEBUG flag set, which spares the
      // formatting otherwise.
      jsLog("DEBUG", qm::Sprintf("jshwAsyncCreateRows: handle=%v request text=%v", uConnHandle, sText));
      // The block's dump stops at a cancel made meanwhile (the worker's
      // request then ends before it starts).
      api::LogMsgWithDump(api::LOG_TAG_BINDING, "DEBUG",
                          qm::Sprintf("jshwAsyncCreateRows: handle=%v bind value byte count=%v", uConnHandle,
                                      uBindValuesByteCount),
                          bind.bytes(), ctx.get());
    }
    const std::shared_ptr<const JshwBackend> b = backend();
    bool bHas = false;
    std::int8_t nExec = 0;
    {
      // The execute table's lock is held while hasConnection takes the connection table's lock.
      // Code that needs both must take them in this order, or two threads could wait for each
      // other.
      std::shared_lock lock(T().mutexExecute);
      bHas = b->hasConnection(uConnHandle);
      auto it = T().mapExecute.find(uConnHandle);
      if (it != T().mapExecute.end()) nExec = it->second.m_asyncExecuteState;
    }
    if (!bHas) {
      setError(ppcError, qm::Sprintf("%v is not a valid connection pool handle", uConnHandle));
      return;
    }
    // Not only a running request (1) is refused but also a stored outcome (2): a new request has
    // to wait until the earlier outcome has been collected.
    if (nExec != 0) {
      setError(ppcError,
               jshwMakeDriverErrorCode(uLog, 750, "A SQL request is still executing. Please submit the request later."));
      return;
    }
    const std::string sCorrelation = qm::Sprintf("sql-exec-%d", ++T().operationSequenceCounter);
    // This is the step that decides. Two threads may both pass the checks above, but only one can
    // file the record for the connection; the other gets the 765 text.
    if (!jshwCreateAsyncOperation(uConnHandle, JSHW_EXECUTING, sCorrelation)) {
      jshwLogEnforcementCheck(uLog, uConnHandle, "ASYNC_EXECUTE", "BLOCKED", "async_operation_in_progress");
      setError(ppcError, blockedText(uLog, uConnHandle));
      return;
    }
    jshwLogEnforcementCheck(uLog, uConnHandle, "ASYNC_EXECUTE", "ALLOWED", "no_concurrent_operations");
    JSHW_DEBUG(uLog, "jshwAsyncCreateRows: handle=%v correlation_id=%s started", uConnHandle, sCorrelation);
    // Text, block and context move into the worker's closure, which now owns them, so sText, bind
    // and ctx must not be used after this statement.
    if (!startWorker([uLog, uConnHandle, t = std::move(sText), bind = std::move(bind), ctx = std::move(ctx)] {
          requestWorker(uLog, uConnHandle, t, bind, ctx);
        })) {
      // Without a worker nobody else would complete the EXECUTING record, so the failure is stored
      // as the request's outcome and reaches the host by its poll.
      storeRequestOutcome(uLog, uConnHandle, 0, "cannot start a worker thread for the request");
    }
  });
  JSHW_TRACE(uLog, "< leave jshwAsyncCreateRows");
}

// Connects on the calling thread and returns when that is done. The out-arguments go to the
// backend as they are, so the handle and the error text are its to write.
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

// A ping has no error text, so the status number is all the host learns, and the refusal has to be
// a status too. It is given for a record in any state, including one whose outcome only waits to
// be collected.
__attribute__((visibility("default"))) void jshwPingConnection(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                               std::int32_t* pnStatus) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwPingConnection");
  // There is no error out-argument to hand to the frame.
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

// Unlike its neighbours this call is not refused while an asynchronous record exists, since a
// running asynchronous request is just what it must be able to reach.
__attribute__((visibility("default"))) void jshwCancelRequest(std::uint64_t uLog, std::uint64_t uConnHandle,
                                                              char** ppcError) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwCancelRequest");
  exportFrame(ppcError, [&] {
    const std::int8_t nExec = jshwExecuteState(uConnHandle);
    // The state only decides whether a DEBUG line is written. The cancel is passed on either way,
    // so a synchronous request running on another thread is reached as well.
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
    // A finished operation still counts until its poll, so a host that connected asynchronously
    // has to collect that outcome before it can close this way. The code here is 763, whereas the
    // calls on requests and rows report 765.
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

// Runs the request on the calling thread once the guard has passed. The asynchronous record alone
// decides; the text and the bind block go to the backend unchecked and uncopied, so they must stay
// valid until this call returns.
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

// Reads up to the desired number of rows and hands them over as one malloc'ed block, which the
// host releases with jshwFreePointer. The pointer and the byte count are written only at the end,
// so a fetch that fails leaves both as the host set them.
__attribute__((visibility("default"))) void jshwFetchRow(std::uint64_t uLog, std::uint64_t uRowsHandle,
                                                         char** ppcError, std::int64_t* pnColumnValuesByteCount,
                                                         void** ppcColumnValues, std::int64_t nDesiredRowCount) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwFetchRow uRowsHandle=%v", uRowsHandle);
  exportFrame(ppcError, [&] {
    const std::shared_ptr<ActiveRow> row = guardedRows(uLog, uRowsHandle, ppcError);
    if (!row) return;
    if (ppcColumnValues == nullptr) {
      // The rows would be read and dropped: refused, nothing read.
      setError(ppcError, "column values pointer is a null pointer");
      return;
    }
    // Only zero is settled here; a negative count goes on to fetchRows. The byte count and the
    // pointer keep the host's values.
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
    // No block is not an error. The count of 0 is the sign for the host, as the column values
    // pointer is not written in this case.
    if (!o.block) {
      if (pnColumnValuesByteCount) *pnColumnValuesByteCount = 0;
      return;
    }
    if ((uLog & LOG_DEBUG) != 0) {
      // Made and written a piece at a time, the dump stops at the end of the
      // rows' call (a cancel, a close).
      api::LogMsgWithDump(api::LOG_TAG_BINDING, "DEBUG",
                          qm::Sprintf("jshwFetchRow: uRowsHandle=%v rows=%v bytes=%v", uRowsHandle, o.nRowCount,
                                      o.block->size()),
                          *o.block, row->m_rows->Ctx().get());
      // Rows that go on are dropped then, as the reading drops them.
      if (qm::Error e = fetchEndedError(*row, o)) {
        // The copy made by the fetch belongs to this call until it is handed out, so leaving here
        // without freeing it would leak it.
        std::free(o.pCopy);
        setErr(ppcError, e);
        return;
      }
    }
    // If the fetch already made a copy the host can own, that one is passed on and the rows are
    // not copied a second time. Otherwise the block, which the library keeps, is copied now.
    void* p = o.pCopy != nullptr ? o.pCopy : newBlock(*o.block);
    if (p == nullptr) {
      // Reached only when there was no ready copy and the new one failed, so nothing needs to be
      // freed.
      setError(ppcError, qm::Sprintf("cannot allocate %v bytes of rows", o.block->size()));
      return;
    }
    *ppcColumnValues = p;
    if (pnColumnValuesByteCount) *pnColumnValuesByteCount = static_cast<std::int64_t>(o.block->size());
  });
  JSHW_TRACE(uLog, "< leave jshwFetchRow uRowsHandle=%v", uRowsHandle);
}

// Moves the rows on to their next result and tells by one character whether there is one.
__attribute__((visibility("default"))) void jshwNextResult(std::uint64_t uLog, std::uint64_t uRowsHandle,
                                                           char** ppcError, char* pcAvail) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwNextResult uRowsHandle=%v", uRowsHandle);
  exportFrame(ppcError, [&] {
    if (pcAvail == nullptr) {
      // The move to the next result could not be told: refused, nothing moved.
      setError(ppcError, "availability flag pointer is a null pointer");
      return;
    }
    const std::shared_ptr<ActiveRow> row = guardedRows(uLog, uRowsHandle, ppcError);
    if (!row) return;
    // Kept in a local and written to the host's flag only after success, so a failed move does not
    // change the flag.
    char cAvail = 'N';
    const qm::Error e = nextResult(uLog, *row, cAvail);
    if (e) {
      setErr(ppcError, e);
      return;
    }
    if (ppcError) *ppcError = nullptr;
    *pcAvail = cAvail;
  });
  JSHW_TRACE(uLog, "< leave jshwNextResult uRowsHandle=%v", uRowsHandle);
}

__attribute__((visibility("default"))) void jshwCloseRows(std::uint64_t uLog, std::uint64_t uRowsHandle,
                                                          char** ppcError) {
  qm::EnsureStarted();
  JSHW_TRACE(uLog, "> enter jshwCloseRows uRowsHandle=%v", uRowsHandle);
  exportFrame(ppcError, [&] {
    // The returned record is dropped; the call serves only for its refusals. The record to close
    // comes from takeRows, which removes it from the table, so of two closes at once just one gets
    // it.
    if (!guardedRows(uLog, uRowsHandle, ppcError)) return;
    // Another close may have removed it since the lookup.
    const std::shared_ptr<ActiveRow> row = takeRows(uRowsHandle);
    if (!row) {
      setErr(ppcError, invalidRowsHandle(uRowsHandle));
      return;
    }
    // The handle has left the table by now. Even if this close reports an error, the handle is
    // gone and a second close with it is refused as invalid.
    const qm::Error e = closeRowsRecord(uLog, uRowsHandle, *row);
    if (e) {
      setErr(ppcError, e);
      return;
    }
    if (ppcError) *ppcError = nullptr;
  });
  JSHW_TRACE(uLog, "< leave jshwCloseRows uRowsHandle=%v", uRowsHandle);
}

// Describes the current result: its activity count, and its columns serialized into a malloc'ed
// block that passes to the host.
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
    // Written before the error is looked at, so the host gets the count from the summary even when
    // the call then fails.
    if (puActivityCount) *puActivityCount = m.summary.M_uActivityCount;
    if (m.err) {
      setErr(ppcError, m.err);
      return;
    }
    const std::vector<std::uint8_t> aby = serializeColumnMetadata(m.columns);
    // The byte count goes out as a signed 32-bit number, and a larger size would not survive the
    // cast below.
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
    // A host that gave no place for the block cannot release it either, so it is freed here. The
    // byte count is still reported.
    if (ppcColumnMetaData) *ppcColumnMetaData = p;
    else std::free(p);
    if (pnColumnMetaDataByteCount) *pnColumnMetaDataByteCount = static_cast<std::int32_t>(aby.size());
  });
  JSHW_TRACE(uLog, "< leave jshwResultMetaData uRowsHandle=%v", uRowsHandle);
}


}  // extern "C"
