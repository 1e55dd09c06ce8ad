// The binding layer's connection and rows handles, shared by every host
// family (generic C, R, Rust, Node.js) and the ODBC layer.
//
// A connection handle names one pinned connection of a pool opened for the
// "quelmark" driver; the driver files its session under the same number. A
// rows handle names the row cursor of one request run on a connection
// handle; the driver files its rows object under the same number.
//
// Locks: the connection table and the rows table each have a reader-writer
// lock; neither is held while a request runs, rows are fetched or anything
// is closed, and the two are never held together. A connection record's
// closing lock is taken before the rows table's lock (a request files its
// rows under both). Callers that need the
// raw connection table (the Node.js asynchronous operations move records
// out of it) take its lock themselves through connTable(); the rows table
// changes only here (findRows relies on it).
//
// Errors are qm::Error values whose text is what the host receives: driver
// errors (entries 297, 298, 299, 596) with their header, or plain texts.
//
// A close takes a rows record out of the table before it closes the cursor,
// and marks it (m_nTakenBy): a fetch that another thread runs meanwhile on
// the record it found answers that the rows were closed (the plain "%v is
// not a valid rows handle", or entry 596 when their connection was closed),
// not the end of the rows. Rows that really ended (the cursor closes itself
// after the last row) are at their end for every thread that reads them,
// also when the close comes while the cursor's own close at their end still
// runs (a bulk export's END RUSHDRAIN): such a record is not marked.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hubwire/common/BindValueFormat.h"
#include "hubwire/common/DriverRows.h"
#include "hubwire/common/RowFormat.h"
#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/SourceLocation.h"
#include "platform/dbi/Pool.h"
#include "quelmarksql/api/Rows.h"
#include "quelmarksql/api/Session.h"

namespace hubwire {

// leasedConnection: one open connection handle.
struct LeasedConnection {
  std::shared_ptr<qm::dbi::Pool> m_pool;                          // owned
  std::shared_ptr<qm::dbi::Conn> m_con;                           // pinned from m_pool; owned
  quelmarksql::api::Session m_quelmarkCon;                        // the driver's session (may be empty)
  qm::ContextPtr m_ctxCancel;                                     // requests of the handle run under it
  qm::CancelFunc m_cancelFunc;                                    // cancels m_ctxCancel
  // Set by the close once the record has left the table. A request that
  // ran meanwhile files its rows only while this is clear, under
  // m_mutexClosing: the close then finds them, or the request closes its
  // own cursor. Taken before the rows table's lock, never with the
  // connection table's.
  std::mutex m_mutexClosing;
  bool m_bClosing = false;
  // Ends when the close begins: the reading of a call's values stops at it
  // (ReadingStop), since the request that would follow is refused.
  qm::ContextPtr m_ctxClosed;
  qm::CancelFunc m_cancelClosed;
};

struct MetaOutcome;

// activeRow: one open rows handle.
struct ActiveRow {
  std::uint64_t m_uRowsHandle = 0;
  std::uint64_t m_uConnHandle = 0;
  std::shared_ptr<qm::dbi::Cursor> m_rows;       // owned
  std::shared_ptr<DriverRows> m_quelmarkRows;    // the driver's rows object
  HostRowWriter* m_hostRows = nullptr;           // its fast path, if it has one (owned by m_quelmarkRows)
  // A request that finished after its connection was closed: its cursor is
  // closed, and this is its result metadata, taken before.
  std::shared_ptr<const MetaOutcome> m_metaAtClose;
  // What took the record out of the table, set before its cursor is closed
  // (0 while it is filed, and for rows that had ended already): a fetch on
  // another thread that finds the rows closed then answers that they were
  // taken away, never that they ended.
  static constexpr std::uint8_t TAKEN_BY_ROWS_CLOSE = 1;
  static constexpr std::uint8_t TAKEN_BY_CONNECTION_CLOSE = 2;
  std::atomic<std::uint8_t> m_nTakenBy{0};
  // A multi-row fetch that read the rows to their end and then dropped its
  // block at a cancel (fetchRows): the error later fetches answer instead of
  // the end of the rows, which the dropped rows never reached for the host.
  // m_bDropped is set once m_errDropped holds it, so that a fetch at the
  // rows' real end takes no lock.
  mutable std::mutex m_mutexDropped;
  qm::Error m_errDropped;
  std::atomic<bool> m_bDropped{false};
};

using ConnTable = std::map<std::uint64_t, std::shared_ptr<LeasedConnection>>;
using RowsTable = std::map<std::uint64_t, std::shared_ptr<ActiveRow>>;

// The connection table and its lock (g_mapConnHandles/g_mutexConnHandles).
ConnTable& connTable();
std::shared_mutex& connTableMutex();

// Draws the next connection handle (first 1; never reused).
std::uint64_t drawConnHandle();

// Lookups under the read lock (a thread's last rows lookup is reused while
// the rows table is unchanged); none when unknown.
std::shared_ptr<LeasedConnection> findConnection(std::uint64_t uConnHandle);
std::shared_ptr<ActiveRow> findRows(std::uint64_t uRowsHandle);

// ---- Connection handles ----

// createConnection: a non-empty sVersionNumber replaces the version text of
// every later driver error. Merges {"connection_handle":N,
// "quelmark_values":"true"} under the caller's JSON object, opens a pool for
// "quelmark", pins one connection (connect and logon happen here), files
// the record and writes N to uConnHandle (0 on failure).
qm::Error createConnection(std::uint64_t uLog, std::string_view sVersionNumber, std::string_view sConnectParams,
                           std::uint64_t& uConnHandle);
// As createConnection with the handle already drawn (the Node.js
// asynchronous connect draws its own first).
qm::Error createConnectionWithHandle(std::uint64_t uLog, std::string_view sVersionNumber,
                                     std::string_view sConnectParams, std::uint64_t uConnHandle);
// closeConnection: removes the record, closes its rows handles (without a
// cancel parcel), the pinned connection and the pool. Unknown: entry 299.
qm::Error closeConnection(std::uint64_t uLog, std::uint64_t uConnHandle);
// True when the session answers a ping; false for an unknown handle.
bool pingConnection(std::uint64_t uLog, std::uint64_t uConnHandle);
// Swaps in a fresh cancellation context and cancels the old one. Unknown
// handle: the plain "%v is not a valid connection pool handle".
qm::Error cancelRequest(std::uint64_t uLog, std::uint64_t uConnHandle);

// The request of a call runs under the cancellation context that its
// connection had when the call began: a front door makes a
// RequestContextScope for the connection before it reads the caller's values
// (a bind block of a million rows takes a while to read), and createRows on
// the same thread and connection runs under the context taken then, so that
// a cancel that comes while the values are read still ends the request
// (which then never starts). Without a scope createRows takes the context
// when it looks the connection up. While a scope lives on a thread, an
// inner one takes nothing (the outer call began first); an unknown handle
// takes none.
class RequestContextScope {
 public:
  explicit RequestContextScope(std::uint64_t uConnHandle);
  // A context taken earlier on another thread (an asynchronous request's,
  // taken by the call that started it).
  RequestContextScope(std::uint64_t uConnHandle, qm::ContextPtr ctx);
  ~RequestContextScope();
  RequestContextScope(const RequestContextScope&) = delete;
  RequestContextScope& operator=(const RequestContextScope&) = delete;
  // The context of the scope that lives on this thread for the connection
  // (none without one): what the call's request will run under.
  static const qm::ContextPtr& Current(std::uint64_t uConnHandle);

  std::uint64_t m_uConnHandle = 0;  // 0: this scope took nothing
  qm::ContextPtr m_ctx;
};
// The connection's current cancellation context; none for an unknown handle.
qm::ContextPtr connectionContext(std::uint64_t uConnHandle);
// What a call on the connection that begins now runs with, taken in one
// look-up of the handle: its record (null for an unknown handle) and the
// context its request runs under, that of the scope living on this thread
// for it, else the connection's current one. A front door that reads its
// values itself takes it at the call's start and hands it to
// createRowsUnder (or createRowsFromPlannedBlock), as a scope would; the
// request then runs on the record taken (a close meanwhile answers as for a
// handle closed while its request runs: not a valid handle).
struct CallStart {
  std::shared_ptr<LeasedConnection> rec;
  qm::ContextPtr ctx;
};
CallStart callStart(std::uint64_t uConnHandle);

// The stop of the reading of a large input of a call (a bind block, a JSON
// text) and of the work on it before the request starts: it ends with the
// call's context and when another thread begins to close the connection
// (the request that would follow is refused then). For an input of at most
// kSmallInput bytes, or an unknown handle, it is the call's context alone.
class ReadingStop {
 public:
  static constexpr std::uint64_t kSmallInput = 65536;
  // ctxCall is the caller's, which outlives the stop.
  ReadingStop(std::uint64_t uConnHandle, const qm::ContextPtr& ctxCall, std::uint64_t uInputBytes)
      : m_ctxCall(ctxCall), m_pCtx(&ctxCall) {
    if (uInputBytes > kSmallInput) watchClose(uConnHandle);
  }
  ReadingStop(const ReadingStop&) = delete;
  ReadingStop& operator=(const ReadingStop&) = delete;
  const qm::ContextPtr& ptr() const { return *m_pCtx; }
  const qm::Context* get() const { return ptr().get(); }
  bool Ended() const { return get() != nullptr && get()->Done(); }

 private:
  // The watch of the connection's close, made only for a large input.
  struct Watch;
  struct WatchEnd {
    void operator()(Watch* p) const;
  };
  void watchClose(std::uint64_t uConnHandle);

  const qm::ContextPtr& m_ctxCall;
  const qm::ContextPtr* m_pCtx;  // the call's, else the watch's (which ends with either)
  std::unique_ptr<Watch, WatchEnd> m_pWatch;
};

// ---- Rows handles ----

// createRows: runs sRequestText with the rows handle N beside it on the
// handle's pinned connection with no arguments (no bind row), one row's
// values, or one batch argument (two or more rows); files and returns N
// (uRowsHandle 0 on failure).
qm::Error createRows(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sRequestText,
                     const BindRows& aaoAllRowsBindValues, std::uint64_t& uRowsHandle);
// The same with rows the caller gives up: each bind row is released as soon
// as it has been turned into the layer's values.
qm::Error createRows(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sRequestText,
                     BindRows&& aaoAllRowsBindValues, std::uint64_t& uRowsHandle);
// The same under `ctx` (null: as createRows), the context taken at the
// call's start (callStart's), or one derived from connectionContext (so
// that a cancel of the handle ends it too) that the caller can cancel
// alone: the request and the later reads of its rows end with it, and no
// other request's rows do (ODBC's SQLCancel ends one statement's call).
// With pCommitNotices, a request that did its work and committed with
// notices of discarded bulk loads succeeds, its rows filed, and
// *pCommitNotices gets its notices (the note M_022 first; nil for any
// other request); without, such a request fails with them.
qm::Error createRowsUnder(std::uint64_t uLog, std::uint64_t uConnHandle, const qm::ContextPtr& ctx,
                          std::string_view sRequestText, BindRows&& aaoAllRowsBindValues, std::uint64_t& uRowsHandle,
                          qm::Error* pCommitNotices = nullptr);
// The same under what the call took when it began (callStart).
qm::Error createRowsUnder(std::uint64_t uLog, std::uint64_t uConnHandle, const CallStart& call,
                          std::string_view sRequestText, BindRows&& aaoAllRowsBindValues, std::uint64_t& uRowsHandle);
// The same with the values as a host bind-value block that
// api::PlanBindBlock took (plan), read in place during the call; under what
// the call took when it began, as createRowsUnder.
qm::Error createRowsFromPlannedBlock(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sRequestText,
                                     std::span<const std::uint8_t> abyBindBlock, bool bLittleEndian,
                                     const quelmarksql::api::BindBlockPlan& plan, std::uint64_t& uRowsHandle,
                                     const CallStart& call);
// closeRows: removes the record and closes its cursor. Unknown: entry 297.
qm::Error closeRows(std::uint64_t uLog, std::uint64_t uRowsHandle);
// Removes the record if still filed (nullptr when another close won).
std::shared_ptr<ActiveRow> takeRows(std::uint64_t uRowsHandle);
// Closes the cursor of a record already taken out of the table.
qm::Error closeRowsRecord(std::uint64_t uLog, std::uint64_t uRowsHandle, ActiveRow& row);

// "%v is not a valid rows handle"
qm::Error invalidRowsHandle(std::uint64_t uRowsHandle);

// One fetch step on a found record.
struct FetchOutcome {
  qm::Error err;                      // the error (block dropped)
  // None: end of rows / nothing fetched. The bytes lie in a buffer of the
  // calling thread, valid until its next fetch.
  std::optional<std::span<const std::uint8_t>> block;
  std::int64_t nRowCount = 0;         // rows in the block (multi-row fetch); 0 with an error
  bool bWroteCount = false;           // the count (and byte count) are to be written
  // fetchOneRowCopyOf, and fetchRows for a large block: the block's bytes
  // in a fresh malloc'ed block for the host, which takes it over (block
  // views it). fetchOneRowCopyOf: null when that allocation failed (block
  // keeps its size then).
  void* pCopy = nullptr;
  // fetchRows: the block holds the count asked for, and the rows go on.
  bool bRowsLeft = false;
};
// Generic fetch: one row (values then "Z"), big-endian unless bLittleEndian.
FetchOutcome fetchOneRow(std::uint64_t uLog, ActiveRow& row, bool bLittleEndian);
// The same for the rows of uRowsHandle, looked up as findRows does (bFound
// false, and nothing fetched, when the handle is not in the table).
FetchOutcome fetchOneRowOf(std::uint64_t uLog, std::uint64_t uRowsHandle, bool bLittleEndian, bool& bFound);
// The same with the row copied into a block of its own for the host (pCopy,
// the host frees it; block views the copy): the driver's own rows are
// copied from where their writer made them, under the cursor's lock, with
// no copy in between.
FetchOutcome fetchOneRowCopyOf(std::uint64_t uLog, std::uint64_t uRowsHandle, bool bLittleEndian, bool& bFound);
// R and Node.js fetch: up to nDesired rows (-1: all), each closed by "Z",
// and one more "Z" after the last; nDesired 0 must be handled by the caller,
// and a count below -1 is an error (nothing read, no count written).
// A large block comes in pCopy; the rows are read a piece at a time and no
// piece is copied to make room for the next, and its making stops at a
// cancel or a close of their call (the error, nothing handed out), as the
// reading does; rows read to their end then answer that error to every
// later fetch.
FetchOutcome fetchRows(std::uint64_t uLog, ActiveRow& row, std::int64_t nDesired, bool bLittleEndian);
// After a fetchRows whose rows go on: the error of a cancel or a close of
// their call that came since (the work on the block stops there, and the
// block is dropped, as the reading would drop it), else none.
qm::Error fetchEndedError(const ActiveRow& row, const FetchOutcome& out);
// The fused fetch (rows of the driver's own rows object written from their
// records) is on by default; tests turn it off to compare it with the
// general road. Returns the old setting.
bool setFusedFetch(bool bOn);
// One row as a text the family's encoder makes of its values (none at the
// end); the encoder answers false with its error text. The Rust family
// passes its JSON row encoder.
using RowTextEncoder = bool (*)(std::span<const quelmarksql::api::HostValue> aoColumnValues, std::string& sOut,
                                std::string& sError);
qm::Error fetchRowText(std::uint64_t uLog, ActiveRow& row, RowTextEncoder encode, std::optional<std::string>& sRow);
// Next result: 'Y' or 'N', or the cursor's error.
qm::Error nextResult(std::uint64_t uLog, ActiveRow& row, char& cAvail);

// Result metadata of the current result.
struct MetaOutcome {
  ResultSummary summary;             // always filled (written before the columns are read)
  qm::Error err;                     // reading the column types failed
  std::vector<ColumnTypeInfo> columns;
};
MetaOutcome resultMetaData(std::uint64_t uLog, ActiveRow& row);

// The POSIXlt flag of the request.
bool resultPOSIXlt(ActiveRow& row);

// ---- Frame helpers shared by the families ----

// The binding layer's log line "HUBWIRE-<category>" (TRACE bit 1, DEBUG 2,
// TIMING 8).
// `where` names the place that asked for the line.
void logLine(std::uint64_t uLog, std::uint64_t uBit, std::string_view sCategory, std::string_view s,
             qm::SourceLocation where = qm::SourceLocation::Current());
// A TRACE line formatted only when the trace bit is on.
template <class... A>
void tracef(std::uint64_t uLog, std::string_view sFormat, const A&... args) {
  if ((uLog & 1) != 0) logLine(uLog, 1, "TRACE", qm::Sprintf(sFormat, args...));
}
// "< leave " + the text of pcFormat and uHandle on every way out (formatted
// only when traced).
struct Leave {
  std::uint64_t uLog;
  const char* pcFormat;
  std::uint64_t uHandle;
  ~Leave() {
    if ((uLog & 1) != 0) [[unlikely]]
      write();
  }
  void write() const;
};

// The parameter JSON as a log line may show it: secret members by name and
// length, user information of URLs hidden.
std::string paramsForLog(std::string_view sConnectParams);

// The driver name the handles open pools for ("quelmark"); tests that run
// the handles over a driver of their own swap it. Returns the old name.
std::string setHandlesDriverName(std::string sName);

}  // namespace hubwire
