#include "hubwire/common/Handles.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "hubwire/common/JSONMerge.h"
#include "platform/Format.h"
#include "platform/ReleaseLater.h"
#include "platform/Startup.h"
#include "platform/ThreadOwn.h"
#include "quelmarksql/api/Errors.h"
#include "quelmarksql/api/Log.h"
#include "quelmarksql/api/Rows.h"
#include "quelmarksql/api/Session.h"
#include "quelmarksql/api/Values.h"

namespace hubwire {

namespace api = quelmarksql::api;
using api::HostValue;
using json = nlohmann::json;

namespace {

// The tables live until the process ends and are never destroyed: a host
// that exits with open handles must not have them closed during static
// destruction, after the driver's own tables are gone.
ConnTable& g_mapConnHandles = *new ConnTable;
std::shared_mutex& g_mutexConnHandles = *new std::shared_mutex;
RowsTable& g_mapRowsHandles = *new RowsTable;
std::shared_mutex& g_mutexRowsHandles = *new std::shared_mutex;
// The node of the last rows record taken out of the rows table, kept for
// the next one filed: a request then allocates no node (under its lock).
RowsTable::node_type& g_spareRowsNode = *new RowsTable::node_type;
std::atomic<std::uint64_t> g_uConnHandleCount{0};
std::atomic<std::uint64_t> g_uRowsHandleCount{0};
// Moves on whenever an entry of the rows table is put or taken (under its
// write lock): a lookup a thread remembers holds while it stays the same.
std::atomic<std::uint64_t> g_uRowsTableVersion{0};
std::atomic<bool> g_bFusedFetch{true};

std::mutex g_mutexDriverName;
std::string& g_sDriverName = *new std::string(api::DRIVER_NAME);  // never destroyed (read at exit)

// The program text the driver sends at logon names this layer's frames by
// their source files.
const qm::StartupStep g_stepStackNames(qm::StartupStage::BindingTables, 1, "binding stack names",
                                       [] { api::NameStackFramesByFile("hubwire"); });

std::string driverName() {
  std::lock_guard<std::mutex> l(g_mutexDriverName);
  return g_sDriverName;
}

void trace(std::uint64_t uLog, std::string_view s, qm::SourceLocation where = qm::SourceLocation::Current()) {
  logLine(uLog, 1, "TRACE", s, where);
}
void debug(std::uint64_t uLog, std::string_view s, qm::SourceLocation where = qm::SourceLocation::Current()) {
  logLine(uLog, 2, "DEBUG", s, where);
}

// "> enter" now, "< leave" on every way out, both naming the operation's place.
struct TraceScope {
  std::uint64_t uLog;
  std::string sLeave;
  qm::SourceLocation where;
  // The texts are made only when traced: enter() and leave() give them, so
  // a request with the log off formats nothing here.
  template <class Enter, class Leave>
    requires std::is_invocable_r_v<std::string, Enter> && std::is_invocable_r_v<std::string, Leave>
  TraceScope(std::uint64_t u, Enter&& enter, Leave&& leave, qm::SourceLocation w = qm::SourceLocation::Current())
      : uLog(u), where(w) {
    if ((uLog & 1) == 0) return;
    trace(uLog, "> enter " + enter(), where);
    sLeave = leave();
  }
  ~TraceScope() {
    if ((uLog & 1) != 0) trace(uLog, "< leave " + sLeave, where);
  }
};

std::int64_t elapsedMillis(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Runs fn; an escaping exception becomes an error instead of a crash.
template <class Fn>
qm::Error guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return qm::Error::New(std::string("internal error in the binding layer: ") + e.what());
  } catch (...) {
    return qm::Error::New("internal error in the binding layer");
  }
}

// The number a caller put under "connection_handle" (a string of digits or
// a number); none when absent or not a number.
std::optional<std::uint64_t> callerConnHandle(std::string_view sConnectParams) {
  json j = json::parse(sConnectParams.begin(), sConnectParams.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("connection_handle");
  if (it == j.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t u = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      if (u > (UINT64_MAX - d) / 10) return std::nullopt;
      u = u * 10 + d;
    }
    return u;
  }
  return std::nullopt;
}

ColumnTypeInfo columnInfo(const qm::dbi::ColumnType& ct) {
  ColumnTypeInfo c;
  c.sName = ct.name;
  c.sTypeName = ct.databaseTypeName;
  c.nLength = ct.length.length;
  c.bHasPrecisionScale = ct.precisionScale.known;
  c.nPrecision = ct.precisionScale.precision;
  c.nScale = ct.precisionScale.scale;
  c.bNullable = ct.nullable.nullable;
  c.bScanTyped = ct.scanType == qm::dbi::Kind::Object || ct.scanType == qm::dbi::Kind::Any;
  switch (ct.scanType) {
    case qm::dbi::Kind::Bytes:
    case qm::dbi::Kind::RawBytes:
      c.sNativeKind = "bytes";
      break;
    case qm::dbi::Kind::Float64:
      c.sNativeKind = "float64";
      break;
    case qm::dbi::Kind::Int8:
      c.sNativeKind = "int8";
      break;
    case qm::dbi::Kind::Int16:
      c.sNativeKind = "int16";
      break;
    case qm::dbi::Kind::Int32:
      c.sNativeKind = "int32";
      break;
    case qm::dbi::Kind::Int64:
      c.sNativeKind = "int64";
      break;
    default:
      c.sNativeKind = std::string(qm::dbi::KindName(ct.scanType));
      break;
  }
  return c;
}

// The error that ended the rows of a record's cursor; none when the rows
// really ended. A cursor that its context closed (the connection's cancel)
// reports the cancel as the driver's requests report one, entry 530 with the
// connection's session, so that a host never takes the rows read before the
// cancel for the whole result.
qm::Error cursorError(const qm::dbi::Cursor& cursor, std::uint64_t uConnHandle) {
  qm::Error err = cursor.Err();
  if (!err.Is(qm::ErrCanceled()) && !err.Is(qm::ErrDeadlineExceeded())) return err;
  const std::shared_ptr<LeasedConnection> rec = findConnection(uConnHandle);
  return api::NewInterruptError(rec ? rec->m_quelmarkCon : api::Session(), err);
}

// What a fetch answers for rows that a close took away (see Handles.h):
// what a fetch after the close answers, or, for rows closed with their
// connection, entry 596; none for rows no close took.
qm::Error takenError(const ActiveRow& row) {
  switch (row.m_nTakenBy.load(std::memory_order_acquire)) {
    case ActiveRow::TAKEN_BY_ROWS_CLOSE:
      return invalidRowsHandle(row.m_uRowsHandle);
    case ActiveRow::TAKEN_BY_CONNECTION_CLOSE: {
      qm::Error err = api::NewDriverError({}, api::Rep2(api::E_596, row.m_uRowsHandle, row.m_uConnHandle));
      return row.m_quelmarkRows ? row.m_quelmarkRows->WithCommittedLoads(std::move(err)) : err;
    }
    default:
      return {};
  }
}

// Marks a record that a close takes out of the table (before it closes its
// cursor), unless its rows had ended already: a cursor that closed itself
// after the last row (a bulk export ends there, END RUSHDRAIN and all, on
// the thread of the fetch that read the end), or that a cancel or a failure
// closed, was taken nothing by the close, and its rows keep telling their
// end or their error.
void markTaken(ActiveRow& row, std::uint8_t nBy) {
  if (row.m_rows && row.m_rows->IsClosed()) return;
  row.m_nTakenBy.store(nBy, std::memory_order_release);
}

// What a fetch answers when the rows are closed or the step gave no row: the
// error that ended them (a cancel's, a failure's, or a close's on another
// thread); none at their real end, also when another thread's fetch reached
// it first.
qm::Error rowsError(const ActiveRow& row) {
  qm::Error err = cursorError(*row.m_rows, row.m_uConnHandle);
  if (err.IsNil()) err = takenError(row);
  if (err.IsNil() && row.m_bDropped.load(std::memory_order_acquire) && row.m_rows->IsClosed()) {
    std::lock_guard<std::mutex> l(row.m_mutexDropped);
    err = row.m_errDropped;
  }
  return err;
}

// Appends the next row of the cursor to paby in the hw row format; false at
// the end, when the cursor is closed or on the cursor's error (the caller
// asks rowsError which it was). Rows of the driver's
// own rows object go from their records straight into the row (the fused
// fetch); any other cursor's rows go through Next.
// appendNextRow's road for a cursor without the fused fetch: Next, then
// the row of its values.
bool appendNextRowGeneral(std::uint64_t uLog, ActiveRow& row, std::vector<std::uint8_t>& paby, bool bLittleEndian) {
  if (row.m_rows->IsClosed()) return false;
  std::vector<qm::dbi::Value> values;
  if (!row.m_rows->Next(values)) return false;
  std::vector<HostValue> host;
  host.reserve(values.size());
  for (const auto& v : values) host.push_back(api::FromDbiValue(v));
  api::SerializeRow(uLog, paby, host, bLittleEndian);
  return true;
}

// One step of the cursor through the rows' fused writer: step(writer, rows,
// err) writes the row, or returns false for rows the writer does not know.
// Empty when the fused road is off or the rows are foreign: the caller then
// takes the general road.
template <class Step>
std::optional<bool> fusedStep(ActiveRow& row, Step step) {
  HostRowWriter* writer = row.m_hostRows;
  if (writer == nullptr || !g_bFusedFetch.load(std::memory_order_relaxed)) return std::nullopt;
  bool bForeign = false;
  const bool b = row.m_rows->NextWith([&](qm::dbi::Rows& rows) {
    qm::Error err;
    if (!step(*writer, rows, err)) bForeign = true;
    return err;
  });
  if (bForeign) return std::nullopt;
  return b;
}

bool appendNextRow(std::uint64_t uLog, ActiveRow& row, std::vector<std::uint8_t>& paby, bool bLittleEndian) {
  const std::optional<bool> b = fusedStep(row, [&](HostRowWriter& writer, qm::dbi::Rows& rows, qm::Error& err) {
    return writer.AppendNextRow(rows, paby, uLog, bLittleEndian, err);
  });
  if (b) return *b;
  return appendNextRowGeneral(uLog, row, paby, bLittleEndian);
}

// A fresh malloc'ed copy of a row's bytes (at least one byte allocated).
void* copyOfRow(std::span<const std::uint8_t> aby) {
  void* p = std::malloc(aby.empty() ? 1 : aby.size());
  if (p != nullptr && !aby.empty()) std::memcpy(p, aby.data(), aby.size());
  return p;
}

// appendNextRow with the row copied into a fresh malloc'ed block (pCopy,
// null when the allocation failed) of nBytes. Rows of the driver's own rows object are copied from
// where their writer made them, inside the cursor's step (the writer's
// storage belongs to the rows object, which the next step of any thread
// reuses); any other cursor's rows are appended to paby first.
bool copyNextRow(std::uint64_t uLog, ActiveRow& row, std::vector<std::uint8_t>& paby, bool bLittleEndian,
                 void*& pCopy, std::size_t& nBytes) {
  const std::optional<bool> b = fusedStep(row, [&](HostRowWriter& writer, qm::dbi::Rows& rows, qm::Error& err) {
    std::span<const std::uint8_t> v;
    if (!writer.NextRow(rows, paby, v, uLog, bLittleEndian, err)) return false;
    if (!err) {
      pCopy = copyOfRow(v);
      nBytes = v.size();
    }
    return true;
  });
  if (b) return *b;
  if (!appendNextRowGeneral(uLog, row, paby, bLittleEndian)) return false;
  pCopy = copyOfRow(paby);
  nBytes = paby.size();
  return true;
}

// What a thread keeps from one fetch to the next: its last rows lookup (good
// while the rows table has not changed since) and its row block. One
// thread-local, so that a fetch looks it up once; one that outlives the
// thread's thread-local destructors, since a host's exit handler or its own
// thread-local's destructor may still fetch or close rows on the thread
// (a plain thread_local was then used freed: the row block written into
// released memory, the lookup's count released twice).
struct ThreadFetch {
  std::uint64_t uHandle = 0;
  std::uint64_t uVersion = 0;
  std::weak_ptr<ActiveRow> row;
  std::vector<std::uint8_t> block;
};

// The calling thread's fetch state, its address taken once: the compiler
// would otherwise look the thread-local up again (a call into the dynamic
// linker) at each use.
[[gnu::always_inline]] inline ThreadFetch& threadFetch() {
  ThreadFetch* p = &qm::ThreadOwn<ThreadFetch>();
  asm("" : "+r"(p));
  return *p;
}

// The thread's row block, emptied (and let go of when a large fetch left it
// big).
// (Inlined where the thread's state was looked up, so that a copy of the
// function made for the thread's fetch state alone does not look it up again.)
[[gnu::always_inline]] inline std::vector<std::uint8_t>& emptiedBlock(ThreadFetch& t) {
  if (t.block.capacity() > (std::size_t{4} << 20)) std::vector<std::uint8_t>().swap(t.block);
  t.block.clear();
  return t.block;
}

[[gnu::always_inline]] inline std::shared_ptr<ActiveRow> findRowsWith(ThreadFetch& t, std::uint64_t uRowsHandle) {
  // A host fetches from one rows handle call after call: each thread keeps
  // its last lookup, good while the table has not changed since.
  if (t.uHandle == uRowsHandle && t.uVersion == g_uRowsTableVersion.load(std::memory_order_acquire)) {
    if (std::shared_ptr<ActiveRow> row = t.row.lock()) return row;
  }
  std::shared_ptr<ActiveRow> row;
  std::uint64_t uVersion = 0;
  {
    std::shared_lock<std::shared_mutex> l(g_mutexRowsHandles);
    auto it = g_mapRowsHandles.find(uRowsHandle);
    if (it == g_mapRowsHandles.end()) return nullptr;
    row = it->second;
    uVersion = g_uRowsTableVersion.load(std::memory_order_relaxed);
  }
  t.uHandle = uRowsHandle;
  t.uVersion = uVersion;
  t.row = row;
  return row;
}

// With debug logging on, the row block handed to the host, dumped.
void debugRowBlock(std::uint64_t uLog, std::span<const std::uint8_t> block) {
  if ((uLog & 2) == 0) return;
  api::LogMsgWithDump(api::LOG_TAG_BINDING, "DEBUG", qm::Sprintf("fetch row block of %v bytes", block.size()), block);
}

FetchOutcome fetchOneRowInto(std::uint64_t uLog, ActiveRow& row, bool bLittleEndian, std::vector<std::uint8_t>& aby) {
  FetchOutcome out;
  out.err = guarded([&]() -> qm::Error {
    // Rows that ended are a null block: without an error at their real
    // end, with the cancel's or the failure's error when that closed them.
    if (row.m_quelmarkRows && row.m_quelmarkRows->IsClosed()) return rowsError(row);
    if (!appendNextRow(uLog, row, aby, bLittleEndian)) return rowsError(row);
    debugRowBlock(uLog, aby);
    out.nRowCount = 1;
    out.block = std::span<const std::uint8_t>(aby);
    return {};
  });
  if (!out.err.IsNil()) out.block.reset();
  return out;
}

}  // namespace

// ---- tables ----

ConnTable& connTable() { return g_mapConnHandles; }
std::shared_mutex& connTableMutex() { return g_mutexConnHandles; }

std::uint64_t drawConnHandle() {
  // A number the driver already knows (a caller chose it as its
  // "connection_handle") is skipped, so two sessions never share an entry.
  std::uint64_t u = ++g_uConnHandleCount;
  for (int i = 0; i < 1000 && api::SessionFromHandle(0, u); ++i) u = ++g_uConnHandleCount;
  return u;
}

std::shared_ptr<LeasedConnection> findConnection(std::uint64_t uConnHandle) {
  std::shared_lock<std::shared_mutex> l(g_mutexConnHandles);
  auto it = g_mapConnHandles.find(uConnHandle);
  return it == g_mapConnHandles.end() ? nullptr : it->second;
}

namespace {

// The failure of a call on a connection that the database-interface layer
// gave up at an earlier call's bad-connection error (a cancel or a time-out
// whose Abort went unanswered, a line lost for good). The layer's error
// quotes that earlier error's first line, whose code is the ender of that
// call (530, 531): read first, it would tell the host that a cancel ended
// this call too, and that the session lives on. The session is gone: the
// driver's closed-connection error (570, 08S01) leads, the layer's error
// is its cause. It still stands for the layer's closed connection, as the
// layer's own error does (the ODBC layer tells such a call by it).
class SessionGoneError final : public qm::ErrorObject {
 public:
  explicit SessionGoneError(qm::Error told) : told_(std::move(told)) {}
  const std::string& Text() const override { return told_.Text(); }
  std::string_view Head() const override { return told_.HeadText(); }
  bool Is(const qm::ErrorObject& target) const override {
    return &target == qm::dbi::ErrConnDone().Object() || (told_.Object() != nullptr && told_.Object()->Is(target));
  }

 private:
  qm::Error told_;
};

// err as it reaches the host: a call that found its session given up
// before it answers the session's end first; any other error as it is.
qm::Error givenUpTold(const api::Session& session, const qm::Error& err) {
  if (err.IsNil() || !err.Is(qm::dbi::ErrConnDone()) || api::GetErrorCode(err) == 570) return err;
  return qm::Error(std::make_shared<SessionGoneError>(api::NewDriverError(session, err, api::E_570)));
}

// The record and its current cancellation context, read together under the
// table's lock (a cancel replaces the context under the write lock).
std::pair<std::shared_ptr<LeasedConnection>, qm::ContextPtr> connectionWithContext(std::uint64_t uConnHandle) {
  std::shared_lock<std::shared_mutex> l(g_mutexConnHandles);
  auto it = g_mapConnHandles.find(uConnHandle);
  if (it == g_mapConnHandles.end()) return {};
  return {it->second, it->second->m_ctxCancel};
}

}  // namespace

std::shared_ptr<ActiveRow> findRows(std::uint64_t uRowsHandle) { return findRowsWith(threadFetch(), uRowsHandle); }

void Leave::write() const { logLine(uLog, 1, "TRACE", "< leave " + qm::Sprintf(pcFormat, uHandle)); }

void logLine(std::uint64_t uLog, std::uint64_t uBit, std::string_view sCategory, std::string_view s,
             qm::SourceLocation where) {
  if ((uLog & uBit) != 0) api::LogMsg(api::LOG_TAG_BINDING, sCategory, s, where);
}

std::string paramsForLog(std::string_view sConnectParams) { return api::ConnectParamsForLog(sConnectParams); }

// ---- connection handles ----

qm::Error createConnection(std::uint64_t uLog, std::string_view sVersionNumber, std::string_view sConnectParams,
                           std::uint64_t& uConnHandle) {
  uConnHandle = 0;
  const std::uint64_t u = drawConnHandle();
  qm::Error err = createConnectionWithHandle(uLog, sVersionNumber, sConnectParams, u);
  if (err.IsNil()) uConnHandle = u;
  return err;
}

qm::Error createConnectionWithHandle(std::uint64_t uLog, std::string_view sVersionNumber,
                                     std::string_view sConnectParams, std::uint64_t uConnHandle) {
  api::SetVersionNumber(sVersionNumber);
  TraceScope ts(
      uLog,
      [&] {
        return qm::Sprintf("hwCreateConnection G_sVersionNumber=%v sConnectParams=%v", api::GetVersionNumber(),
                           paramsForLog(sConnectParams));
      },
      [] { return std::string("hwCreateConnection"); });
  return guarded([&]() -> qm::Error {
    // A caller's own "connection_handle" is kept, but never one that names a
    // live session or handle: two connections would share one entry.
    std::uint64_t uDriverHandle = uConnHandle;
    if (std::optional<std::uint64_t> uCaller = callerConnHandle(sConnectParams)) {
      if (*uCaller == 0)
        return api::NewDriverError({}, api::Rep1(api::E_375, "connection_handle 0 is not allowed"));
      if (findConnection(*uCaller) || api::SessionFromHandle(0, *uCaller))
        return api::NewDriverError(
            {}, api::Rep1(api::E_375, qm::Sprintf("connection_handle %v is already in use", *uCaller)));
      uDriverHandle = *uCaller;
    }
    const std::string sDefaults =
        qm::Sprintf("{\"connection_handle\":\"%v\",\"quelmark_values\":\"true\"}", uConnHandle);
    std::string sMerged;
    std::string sError;
    // A text the driver would refuse as not UTF-8 is refused here the same way.
    if (qm::Error err = api::CheckConnectParamsText(sConnectParams)) return err;
    if (!combineJSON(sDefaults, sConnectParams, sMerged, sError)) return qm::Error::New(sError);
    debug(uLog, qm::Sprintf("hwCreateConnection merged parameters %v", paramsForLog(sMerged)));

    auto pool = qm::dbi::Pool::Open(driverName(), sMerged);
    if (!pool.ok()) return pool.error();
    std::shared_ptr<qm::dbi::Pool> spPool = pool.value();
    auto con = spPool->Pin(qm::Context::Background());
    if (!con.ok() || !con.has_value()) {
      qm::Error e = con.ok() ? qm::Error::New("the pool gave no connection") : con.error();
      qm::Error eClose = spPool->Close();
      if (!eClose.IsNil()) debug(uLog, qm::Sprintf("hwCreateConnection pool close failed: %v", eClose));
      return e;
    }
    auto rec = std::make_shared<LeasedConnection>();
    rec->m_pool = spPool;
    rec->m_con = con.value();
    rec->m_quelmarkCon = api::SessionFromHandle(uLog, uDriverHandle);
    // A request that waits for another one of the connection to end waits
    // within request_timeout, as the request itself runs.
    rec->m_con->SetTurnTimeout(std::chrono::seconds(rec->m_quelmarkCon.Params().M_uRequestTimeout));
    std::tie(rec->m_ctxCancel, rec->m_cancelFunc) = qm::Context::WithCancel(qm::Context::Background());
    std::tie(rec->m_ctxClosed, rec->m_cancelClosed) = qm::Context::WithCancel(qm::Context::Background());
    {
      std::unique_lock<std::shared_mutex> l(g_mutexConnHandles);
      g_mapConnHandles[uConnHandle] = rec;
    }
    return {};
  });
}

qm::Error closeConnection(std::uint64_t uLog, std::uint64_t uConnHandle) {
  auto text = [&] { return qm::Sprintf("hwCloseConnection uConnHandle=%v", uConnHandle); };
  TraceScope ts(uLog, text, text);
  return guarded([&]() -> qm::Error {
    std::shared_ptr<LeasedConnection> rec;
    {
      std::unique_lock<std::shared_mutex> l(g_mutexConnHandles);
      auto it = g_mapConnHandles.find(uConnHandle);
      if (it != g_mapConnHandles.end()) {
        rec = std::move(it->second);
        g_mapConnHandles.erase(it);
      }
    }
    if (!rec) return api::NewDriverError({}, api::Rep1(api::E_299, uConnHandle));
    {
      // From here on a request that still runs on the connection files no
      // rows: it closes its own cursor, which the close below waits for.
      std::lock_guard<std::mutex> l(rec->m_mutexClosing);
      rec->m_bClosing = true;
    }
    // A call still reading its values stops (its request would be refused).
    if (rec->m_cancelClosed) rec->m_cancelClosed();
    // A request that lost its line and is reconnecting would keep the close
    // waiting for as long as its attempts last: it ends now.
    rec->m_quelmarkCon.StopReconnecting();

    std::vector<std::pair<std::uint64_t, std::shared_ptr<ActiveRow>>> orphanedRows;
    {
      std::unique_lock<std::shared_mutex> l(g_mutexRowsHandles);
      for (auto it = g_mapRowsHandles.begin(); it != g_mapRowsHandles.end();) {
        if (it->second->m_uConnHandle == uConnHandle) {
          markTaken(*it->second, ActiveRow::TAKEN_BY_CONNECTION_CLOSE);
          orphanedRows.emplace_back(it->first, std::move(it->second));
          it = g_mapRowsHandles.erase(it);
          g_uRowsTableVersion.fetch_add(1, std::memory_order_release);
        } else {
          ++it;
        }
      }
    }
    qm::Error errRows;
    for (auto& [uRows, row] : orphanedRows) {
      if (row->m_quelmarkRows) row->m_quelmarkRows->AvoidFreeingSpool();
      qm::Error e = row->m_rows ? row->m_rows->Close() : qm::Error();
      if (!e.IsNil()) debug(uLog, qm::Sprintf("closeConnection rows handle %v close failed: %v", uRows, e));
      errRows = e;
    }
    // A session given up before the close, or while it waited for the work
    // left to the connection, could not be logged off: the close says so.
    qm::Error errCon = givenUpTold(rec->m_quelmarkCon, rec->m_con ? rec->m_con->Close() : qm::Error());
    if (!errCon.IsNil()) debug(uLog, qm::Sprintf("closeConnection pinned connection close failed: %v", errCon));
    qm::Error errPool = rec->m_pool ? rec->m_pool->Close() : qm::Error();
    if (!errPool.IsNil()) debug(uLog, qm::Sprintf("closeConnection pool close failed: %v", errPool));
    if (!errPool.IsNil()) return errPool;
    if (!errCon.IsNil()) return errCon;
    return errRows;
  });
}

bool pingConnection(std::uint64_t uLog, std::uint64_t uConnHandle) {
  auto text = [&] { return qm::Sprintf("hwPingConnection uConnHandle=%v", uConnHandle); };
  TraceScope ts(uLog, text, text);
  // The ping is what runs on the handle while it waits: it runs under the
  // handle's cancellation context, so that a cancel ends it as it ends a
  // request (on a line gone silent nothing else would).
  std::shared_ptr<LeasedConnection> rec;
  qm::ContextPtr ctx;
  std::tie(rec, ctx) = connectionWithContext(uConnHandle);
  if (!rec) {
    debug(uLog, qm::Sprintf("hwPingConnection %v is not a valid connection pool handle", uConnHandle));
    return false;
  }
  qm::Error err = guarded([&] { return rec->m_con->Ping(ctx ? ctx : qm::Context::Background()); });
  if (!err.IsNil()) {
    debug(uLog, qm::Sprintf("hwPingConnection failed: %v", err));
    return false;
  }
  return true;
}

namespace {

// The calling thread's RequestContextScope, if one lives (a plain pointer:
// nothing to destroy when the thread ends, and a call from an exit handler
// finds none).
thread_local constinit const RequestContextScope* t_pScope = nullptr;

}  // namespace

qm::ContextPtr connectionContext(std::uint64_t uConnHandle) {
  std::shared_lock<std::shared_mutex> l(g_mutexConnHandles);
  auto it = g_mapConnHandles.find(uConnHandle);
  return it == g_mapConnHandles.end() ? nullptr : it->second->m_ctxCancel;
}

CallStart callStart(std::uint64_t uConnHandle) {
  CallStart call;
  const RequestContextScope* pScope = t_pScope;
  const bool bScope = pScope != nullptr && pScope->m_uConnHandle == uConnHandle;
  {
    std::shared_lock<std::shared_mutex> l(g_mutexConnHandles);
    auto it = g_mapConnHandles.find(uConnHandle);
    if (it != g_mapConnHandles.end()) {
      call.rec = it->second;
      if (!bScope) call.ctx = it->second->m_ctxCancel;
    }
  }
  if (bScope) call.ctx = pScope->m_ctx;
  return call;
}

RequestContextScope::RequestContextScope(std::uint64_t uConnHandle)
    : RequestContextScope(uConnHandle, t_pScope == nullptr ? connectionContext(uConnHandle) : nullptr) {}

RequestContextScope::RequestContextScope(std::uint64_t uConnHandle, qm::ContextPtr ctx) {
  if (t_pScope != nullptr || !ctx) return;
  m_uConnHandle = uConnHandle;
  m_ctx = std::move(ctx);
  t_pScope = this;
}

RequestContextScope::~RequestContextScope() {
  if (t_pScope == this) t_pScope = nullptr;
}

const qm::ContextPtr& RequestContextScope::Current(std::uint64_t uConnHandle) {
  static const qm::ContextPtr& none = *new qm::ContextPtr;  // never destroyed (calls from exit handlers)
  return t_pScope != nullptr && t_pScope->m_uConnHandle == uConnHandle ? t_pScope->m_ctx : none;
}

qm::Error cancelRequest(std::uint64_t uLog, std::uint64_t uConnHandle) {
  auto text = [&] { return qm::Sprintf("hwCancelRequest uConnHandle=%v", uConnHandle); };
  TraceScope ts(uLog, text, text);
  auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
  qm::CancelFunc oldCancel;
  // Kept until it is cancelled: the contexts derived from it (an ODBC
  // statement's) do not keep it alive, and its cancel reaches them only
  // while it lives.
  qm::ContextPtr oldCtx;
  bool bFound = false;
  {
    std::unique_lock<std::shared_mutex> l(g_mutexConnHandles);
    auto it = g_mapConnHandles.find(uConnHandle);
    if (it != g_mapConnHandles.end()) {
      bFound = true;
      oldCancel = std::move(it->second->m_cancelFunc);
      oldCtx = std::move(it->second->m_ctxCancel);
      it->second->m_ctxCancel = ctx;
      it->second->m_cancelFunc = cancel;
    }
  }
  if (!bFound) {
    cancel();
    return qm::Error::New(qm::Sprintf("%v is not a valid connection pool handle", uConnHandle));
  }
  if (oldCancel) oldCancel();
  return {};
}

struct ReadingStop::Watch {
  qm::ContextPtr ctxClosed;  // the connection's close, watched
  qm::ContextPtr ctx;        // ends with either
  qm::CancelFunc cancel;
  std::uint64_t uWatch = 0;
};

void ReadingStop::WatchEnd::operator()(Watch* p) const {
  if (p->uWatch != 0) p->ctxClosed->StopAfterDone(p->uWatch);
  if (p->cancel) p->cancel();
  delete p;
}

void ReadingStop::watchClose(std::uint64_t uConnHandle) {
  auto watch = std::make_unique<Watch>();
  {
    std::shared_lock<std::shared_mutex> l(g_mutexConnHandles);
    auto it = g_mapConnHandles.find(uConnHandle);
    if (it == g_mapConnHandles.end() || !it->second->m_ctxClosed) return;
    watch->ctxClosed = it->second->m_ctxClosed;
  }
  std::tie(watch->ctx, watch->cancel) = qm::Context::WithCancel(m_ctxCall ? m_ctxCall : qm::Context::Background());
  watch->uWatch = watch->ctxClosed->AfterDone(watch->cancel);
  m_pWatch.reset(watch.release());
  m_pCtx = &m_pWatch->ctx;
}

// ---- rows handles ----

qm::Error invalidRowsHandle(std::uint64_t uRowsHandle) {
  return qm::Error::New(qm::Sprintf("%v is not a valid rows handle", uRowsHandle));
}

namespace {

// The bind rows as the layer's arguments; rows the caller gave up (not
// const) are moved from and released one by one.
template <class Rows>
std::vector<qm::dbi::NamedValue> bindArguments(Rows& aaoAllRowsBindValues, const qm::Context* pStop) {
  constexpr bool kTake = !std::is_const_v<Rows>;
  const std::size_t nBindRows = aaoAllRowsBindValues.size();
  std::vector<qm::dbi::NamedValue> args;
  if (nBindRows == 1) {
    args.reserve(aaoAllRowsBindValues[0].size());
    for (auto& v : aaoAllRowsBindValues[0]) args.emplace_back(api::ToDbiValue(std::move(v)));
  } else if (nBindRows > 1 && kTake) {
    if constexpr (kTake) {
      // Ended meanwhile: no values at all, as for a block whose reading
      // stopped (the request, under that ended context, never starts).
      if (pStop != nullptr && pStop->Done()) {
        releaseEndedRows(aaoAllRowsBindValues);
        return {};
      }
      // Given up: handed over whole, not rebuilt row by row.
      args.emplace_back(api::BatchArgument(std::move(aaoAllRowsBindValues)));
    }
  } else if (nBindRows > 1) {
    auto batch = std::make_shared<qm::dbi::Batch>();
    batch->reserve(nBindRows);
    for (auto& r : aaoAllRowsBindValues) {
      // Ended meanwhile: no values at all, as for a block whose reading
      // stopped (the request, under that ended context, never starts).
      if (pStop != nullptr && (batch->size() & 0x3FF) == 0 && pStop->Done()) {
        // What was made so far is released after the call has returned.
        qm::ReleaseLater(std::move(batch));
        if constexpr (kTake) releaseEndedRows(aaoAllRowsBindValues);
        return {};
      }
      std::vector<qm::dbi::Value> row;
      row.reserve(r.size());
      for (auto& v : r) row.push_back(api::ToDbiValue(std::move(v)));
      if constexpr (kTake) std::vector<HostValue>().swap(r);
      batch->push_back(std::move(row));
    }
    args.emplace_back(qm::dbi::Value(std::move(batch)));
  }
  if constexpr (kTake) BindRows().swap(aaoAllRowsBindValues);
  return args;
}

// A planned bind block, the request's values read in place.
struct PlannedBlock {
  std::span<const std::uint8_t> aby;
  bool bLittleEndian = false;
  const api::BindBlockPlan* pPlan = nullptr;
};

// The request runs with the rows handle beside its text (the query's last
// argument), its values either the bind rows or the planned block.
template <class Rows>
qm::Error createRowsOf(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sRequestText,
                       Rows& aaoAllRowsBindValues, std::uint64_t& uRowsHandle, const PlannedBlock* pBlock = nullptr,
                       const qm::ContextPtr& ctxGiven = nullptr, qm::Error* pCommitNotices = nullptr,
                       const std::shared_ptr<LeasedConnection>& recGiven = nullptr) {
  uRowsHandle = 0;
  if (pCommitNotices) *pCommitNotices = qm::Error();
  auto text = [&] { return qm::Sprintf("createRows uConnHandle=%v", uConnHandle); };
  TraceScope ts(uLog, text, text);
  return guarded([&]() -> qm::Error {
    // The context given, else the one the connection had when the caller's
    // call began, else the one it has now; the record given (taken with the
    // context when the call began), else the one filed now.
    const qm::ContextPtr& ctxAtCall = ctxGiven ? ctxGiven : RequestContextScope::Current(uConnHandle);
    std::shared_ptr<LeasedConnection> recNow;
    qm::ContextPtr ctxNow;
    if (!recGiven) {
      if (ctxAtCall) {
        recNow = findConnection(uConnHandle);
      } else {
        std::tie(recNow, ctxNow) = connectionWithContext(uConnHandle);
      }
    }
    const std::shared_ptr<LeasedConnection>& rec = recGiven ? recGiven : recNow;
    if (!rec) return api::NewDriverError({}, api::Rep1(api::E_299, uConnHandle));
    const qm::ContextPtr& ctx = ctxAtCall ? ctxAtCall : ctxNow;
    const std::uint64_t n = ++g_uRowsHandleCount;
    std::string sText(sRequestText);  // given up to the query, which keeps it

    const std::size_t nBindRows = pBlock ? pBlock->pPlan->m_aRows.size() : aaoAllRowsBindValues.size();
    std::vector<qm::dbi::NamedValue> args = bindArguments(aaoAllRowsBindValues, ctx.get());
    args.emplace_back(pBlock ? api::RequestExtrasArgument(n, pBlock->aby, pBlock->bLittleEndian, pBlock->pPlan,
                                                          pCommitNotices != nullptr)
                             : api::RequestExtrasArgument(n, {}, false, nullptr, pCommitNotices != nullptr));
    if ((uLog & 2) != 0) debug(uLog, qm::Sprintf("createRows rows handle %v with %v bind rows", n, nBindRows));
    const auto t0 = std::chrono::steady_clock::now();
    auto cur = rec->m_con->Query(ctx ? ctx : qm::Context::Background(), std::move(sText), std::move(args));
    if ((uLog & 8) != 0) logLine(uLog, 8, "TIMING", qm::Sprintf("createRows query took %v ms", elapsedMillis(t0)));
    if (!cur.ok() || !cur.has_value()) {
      if (cur.has_value() && cur.value()) cur.value()->Close();
      if (!cur.ok() && cur.error().Is(qm::dbi::ErrConnDone())) {
        // Closed by another thread before the request reached it.
        std::lock_guard<std::mutex> lClosing(rec->m_mutexClosing);
        if (rec->m_bClosing) return api::NewDriverError({}, api::Rep1(api::E_299, uConnHandle));
      }
      if (cur.ok()) return qm::Error::New("the query gave no rows");
      if (cur.error().Is(qm::dbi::ErrConnDone())) return givenUpTold(rec->m_quelmarkCon, cur.error());
      // A cancel that came between the lookup of the context and the query's
      // start leaves the layer's bare context error: it is told as the
      // driver's requests tell one, with its code.
      if (api::GetErrorCode(cur.error()) == 0) {
        if (qm::Error e = api::NewInterruptError(rec->m_quelmarkCon, cur.error())) return e;
      }
      return cur.error();
    }
    std::shared_ptr<qm::dbi::Cursor> spCur = cur.value();
    std::shared_ptr<DriverRows> drows = driverRowsFromHandle(uLog, n);
    if (!drows) {
      // A cancel that came after the request closes its cursor from the
      // layer's own thread, which takes the rows object out of the driver's
      // table: the caller gets the cancel's error, not a missing object.
      // (The cursor's lock is held for the whole close, so a cursor whose
      // close has begun answers closed here.)
      const bool bClosedByCancel = spCur->IsClosed() && !spCur->Err().IsNil();
      qm::Error e = spCur->Close();
      if (!e.IsNil()) debug(uLog, qm::Sprintf("createRows cursor close failed: %v", e));
      if (bClosedByCancel) return cursorError(*spCur, uConnHandle);
      return api::NewDriverError(rec->m_quelmarkCon, {}, api::Rep1(api::E_298, n));
    }
    if (pCommitNotices) *pCommitNotices = drows->CommitNotices();
    auto row = std::make_shared<ActiveRow>();
    row->m_uRowsHandle = n;
    row->m_uConnHandle = uConnHandle;
    row->m_rows = std::move(spCur);
    row->m_hostRows = drows->HostRows();
    row->m_quelmarkRows = std::move(drows);
    if (ctx && ctx->Done()) {
      // A cancel that came as the request finished: its cursor closes at its
      // first step. A request without result rows (a load that is in its
      // table) keeps its own outcome, its metadata read now.
      auto meta = std::make_shared<MetaOutcome>(resultMetaData(uLog, *row));
      if (meta->err.IsNil() && meta->columns.empty()) row->m_metaAtClose = std::move(meta);
    }
    {
      std::lock_guard<std::mutex> lClosing(rec->m_mutexClosing);
      if (!rec->m_bClosing) {
        std::unique_lock<std::shared_mutex> l(g_mutexRowsHandles);
        if (!g_spareRowsNode.empty()) {
          RowsTable::node_type node = std::move(g_spareRowsNode);
          node.key() = n;
          node.mapped() = std::move(row);
          g_mapRowsHandles.insert(std::move(node));
        } else {
          g_mapRowsHandles[n] = std::move(row);
        }
        g_uRowsTableVersion.fetch_add(1, std::memory_order_release);
        uRowsHandle = n;
        return {};
      }
    }
    // The connection was closed while the request ran: its close waits for
    // this cursor, which nobody else would close. The request itself ran to
    // its end: a request that left nothing to read (a load, an INSERT, an
    // export whose results all went into their files) keeps its outcome,
    // its rows handle answering its result metadata; one with rows to read
    // has lost them with the connection, and says which bulk loads it
    // committed before.
    debug(uLog, qm::Sprintf("createRows rows handle %v: the connection was closed meanwhile", n));
    auto meta = std::make_shared<MetaOutcome>(resultMetaData(uLog, *row));
    row->m_quelmarkRows->AvoidFreeingSpool();
    if (qm::Error e = row->m_rows->Close(); !e.IsNil())
      debug(uLog, qm::Sprintf("createRows cursor close failed: %v", e));
    if (!meta->err.IsNil() || (!meta->columns.empty() && !row->m_rows->AnswerComplete()))
      return row->m_quelmarkRows->WithCommittedLoads(api::NewDriverError({}, api::Rep2(api::E_596, n, uConnHandle)));
    row->m_metaAtClose = std::move(meta);
    {
      std::unique_lock<std::shared_mutex> l(g_mutexRowsHandles);
      g_mapRowsHandles[n] = std::move(row);
      g_uRowsTableVersion.fetch_add(1, std::memory_order_release);
    }
    uRowsHandle = n;
    return {};
  });
}

}  // namespace

qm::Error createRows(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sRequestText,
                     const BindRows& aaoAllRowsBindValues, std::uint64_t& uRowsHandle) {
  return createRowsOf(uLog, uConnHandle, sRequestText, aaoAllRowsBindValues, uRowsHandle);
}

qm::Error createRows(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sRequestText,
                     BindRows&& aaoAllRowsBindValues, std::uint64_t& uRowsHandle) {
  return createRowsOf(uLog, uConnHandle, sRequestText, aaoAllRowsBindValues, uRowsHandle);
}

qm::Error createRowsUnder(std::uint64_t uLog, std::uint64_t uConnHandle, const qm::ContextPtr& ctx,
                          std::string_view sRequestText, BindRows&& aaoAllRowsBindValues, std::uint64_t& uRowsHandle,
                          qm::Error* pCommitNotices) {
  return createRowsOf(uLog, uConnHandle, sRequestText, aaoAllRowsBindValues, uRowsHandle, nullptr, ctx,
                      pCommitNotices);
}

qm::Error createRowsUnder(std::uint64_t uLog, std::uint64_t uConnHandle, const CallStart& call,
                          std::string_view sRequestText, BindRows&& aaoAllRowsBindValues, std::uint64_t& uRowsHandle) {
  return createRowsOf(uLog, uConnHandle, sRequestText, aaoAllRowsBindValues, uRowsHandle, nullptr, call.ctx, nullptr,
                      call.rec);
}

qm::Error createRowsFromPlannedBlock(std::uint64_t uLog, std::uint64_t uConnHandle, std::string_view sRequestText,
                                     std::span<const std::uint8_t> abyBindBlock, bool bLittleEndian,
                                     const api::BindBlockPlan& plan, std::uint64_t& uRowsHandle,
                                     const CallStart& call) {
  BindRows none;
  const PlannedBlock block{abyBindBlock, bLittleEndian, &plan};
  return createRowsOf(uLog, uConnHandle, sRequestText, none, uRowsHandle, &block, call.ctx, nullptr, call.rec);
}

std::shared_ptr<ActiveRow> takeRows(std::uint64_t uRowsHandle) {
  std::unique_lock<std::shared_mutex> l(g_mutexRowsHandles);
  auto it = g_mapRowsHandles.find(uRowsHandle);
  if (it == g_mapRowsHandles.end()) return nullptr;
  RowsTable::node_type node = g_mapRowsHandles.extract(it);
  std::shared_ptr<ActiveRow> row = std::move(node.mapped());
  markTaken(*row, ActiveRow::TAKEN_BY_ROWS_CLOSE);
  if (g_spareRowsNode.empty()) g_spareRowsNode = std::move(node);
  g_uRowsTableVersion.fetch_add(1, std::memory_order_release);
  return row;
}

qm::Error closeRowsRecord(std::uint64_t uLog, std::uint64_t uRowsHandle, ActiveRow& row) {
  qm::Error err = guarded([&] { return row.m_rows ? row.m_rows->Close() : qm::Error(); });
  if (!err.IsNil()) debug(uLog, qm::Sprintf("closeRows rows handle %v close failed: %v", uRowsHandle, err));
  return err;
}

qm::Error closeRows(std::uint64_t uLog, std::uint64_t uRowsHandle) {
  auto text = [&] { return qm::Sprintf("closeRows uRowsHandle=%v", uRowsHandle); };
  TraceScope ts(uLog, text, text);
  std::shared_ptr<ActiveRow> row = takeRows(uRowsHandle);
  if (!row) return api::NewDriverError({}, api::Rep1(api::E_297, uRowsHandle));
  return closeRowsRecord(uLog, uRowsHandle, *row);
}

FetchOutcome fetchOneRow(std::uint64_t uLog, ActiveRow& row, bool bLittleEndian) {
  return fetchOneRowInto(uLog, row, bLittleEndian, emptiedBlock(threadFetch()));
}

FetchOutcome fetchOneRowOf(std::uint64_t uLog, std::uint64_t uRowsHandle, bool bLittleEndian, bool& bFound) {
  ThreadFetch& t = threadFetch();
  const std::shared_ptr<ActiveRow> row = findRowsWith(t, uRowsHandle);
  bFound = row != nullptr;
  if (!row) return {};
  return fetchOneRowInto(uLog, *row, bLittleEndian, emptiedBlock(t));
}

FetchOutcome fetchOneRowCopyOf(std::uint64_t uLog, std::uint64_t uRowsHandle, bool bLittleEndian, bool& bFound) {
  ThreadFetch& t = threadFetch();
  const std::shared_ptr<ActiveRow> row = findRowsWith(t, uRowsHandle);
  bFound = row != nullptr;
  if (!row) return {};
  std::vector<std::uint8_t>& aby = emptiedBlock(t);
  FetchOutcome out;
  out.err = guarded([&]() -> qm::Error {
    if (row->m_quelmarkRows && row->m_quelmarkRows->IsClosed()) return rowsError(*row);
    std::size_t nBytes = 0;
    if (!copyNextRow(uLog, *row, aby, bLittleEndian, out.pCopy, nBytes)) return rowsError(*row);
    if (out.pCopy == nullptr) return qm::Error::New(qm::Sprintf("no memory for a row block of %v bytes", nBytes));
    const std::span<const std::uint8_t> block(static_cast<const std::uint8_t*>(out.pCopy), nBytes);
    debugRowBlock(uLog, block);
    out.nRowCount = 1;
    out.block = block;
    return {};
  });
  if (!out.err.IsNil()) {
    std::free(out.pCopy);
    out.pCopy = nullptr;
    out.block.reset();
  }
  return out;
}

namespace {

// A multi-row fetch gathers its rows a piece at a time: a piece that has
// grown to kFetchPiece bytes is set aside as it is (moved, never copied) and
// the next rows go into a fresh one, so that a fetch of a million rows does
// not copy what it gathered each time its buffer grows (hundreds of
// megabytes, a copy no stop can end); the host's block is then made once.
constexpr std::size_t kFetchPiece = std::size_t{4} << 20;

// The rows' own call was ended (their context by a cancel, the rows by a
// close on another thread): what a fetch of them answers then; none
// otherwise. Rows whose whole answer came with the request (a cancel leaves
// those alone) end nothing.
qm::Error fetchStopError(const ActiveRow& row) {
  if (qm::Error e = takenError(row); !e.IsNil()) return e;
  const qm::dbi::Cursor& c = *row.m_rows;
  if (c.AnswerComplete() || !c.ContextEnded()) return {};
  const std::shared_ptr<LeasedConnection> rec = findConnection(row.m_uConnHandle);
  return api::NewInterruptError(rec ? rec->m_quelmarkCon : api::Session(), c.Ctx()->Err());
}

// The pieces and the last rows (tail, "Z" included) joined into one
// malloc'ed block for the host, its pieces let go of as they are copied
// (fresh memory: a copy of hundreds of megabytes takes a second on a busy
// machine). The copy stops once the rows' call is ended (fetchStopError,
// looked at between pieces) and the block is dropped: err tells why. Rows
// read to their end (bAtEnd) keep that error for the fetches that follow.
void* joinPieces(ActiveRow& row, std::vector<std::vector<std::uint8_t>>& pieces, std::span<const std::uint8_t> tail,
                 bool bAtEnd, std::size_t& nBytes, qm::Error& err) {
  nBytes = tail.size();
  for (const auto& v : pieces) nBytes += v.size();
  auto* p = static_cast<std::uint8_t*>(std::malloc(nBytes));
  if (p == nullptr) {
    err = qm::Error::New(qm::Sprintf("no memory for a row block of %v bytes", nBytes));
    return nullptr;
  }
  std::size_t n = 0;
  for (auto& v : pieces) {
    if (qm::Error e = fetchStopError(row); !e.IsNil()) {
      std::free(p);
      if (bAtEnd) {
        std::lock_guard<std::mutex> l(row.m_mutexDropped);
        row.m_errDropped = e;
        row.m_bDropped.store(true, std::memory_order_release);
      }
      err = std::move(e);
      return nullptr;
    }
    std::memcpy(p + n, v.data(), v.size());
    n += v.size();
    std::vector<std::uint8_t>().swap(v);
  }
  std::memcpy(p + n, tail.data(), tail.size());
  return p;
}

}  // namespace

FetchOutcome fetchRows(std::uint64_t uLog, ActiveRow& row, std::int64_t nDesired, bool bLittleEndian) {
  FetchOutcome out;
  // A count the loop does not serve would end the rows without a word (an
  // empty block is the end of the rows): refused, nothing read.
  if (nDesired < -1) {
    out.err = qm::Error::New(
        qm::Sprintf("desired row count %v is invalid: -1 fetches all rows, 0 or more that many", nDesired));
    return out;
  }
  std::vector<std::vector<std::uint8_t>> pieces;
  out.err = guarded([&]() -> qm::Error {
    if (row.m_quelmarkRows && row.m_quelmarkRows->IsClosed()) {
      // The rows ended (the cursor closes itself after the last row, and a
      // cancel closes it too): a count of 0 and no block, so that a host
      // never reads a stale count, and the cancel's error if it was one.
      out.bWroteCount = true;
      return rowsError(row);
    }
    std::vector<std::uint8_t>& aby = emptiedBlock(threadFetch());
    std::int64_t nFetched = 0;
    bool bEnd = false;
    while (nDesired == -1 || nFetched < nDesired) {
      if (!appendNextRow(uLog, row, aby, bLittleEndian)) {
        // The end of the rows (reached here or by another thread's fetch)
        // hands out the rows fetched so far; an error, a close's on another
        // thread included, drops them (a count of 0 then, below).
        out.nRowCount = nFetched;
        out.bWroteCount = true;
        if (qm::Error e = rowsError(row); !e.IsNil()) return e;
        if (nFetched == 0) return {};
        bEnd = true;
        break;
      }
      ++nFetched;
      if (aby.size() >= kFetchPiece) {
        pieces.push_back(std::move(aby));
        aby = std::vector<std::uint8_t>();
        aby.reserve(kFetchPiece + kFetchPiece / 8);
      }
    }
    aby.push_back('Z');
    out.nRowCount = nFetched;
    out.bWroteCount = true;
    out.bRowsLeft = !bEnd;
    if (pieces.empty()) {
      out.block = std::span<const std::uint8_t>(aby);
    } else {
      std::size_t nBytes = 0;
      qm::Error err;
      out.pCopy = joinPieces(row, pieces, aby, bEnd, nBytes, err);
      if (out.pCopy == nullptr) return err;
      out.block = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(out.pCopy), nBytes);
    }
    if ((uLog & 2) != 0) debug(uLog, qm::Sprintf("fetchRows %v rows in %v bytes", nFetched, out.block->size()));
    return {};
  });
  if (!out.err.IsNil()) {
    // The rows read were dropped with the error: none were handed out.
    std::free(out.pCopy);
    out.pCopy = nullptr;
    out.block.reset();
    out.nRowCount = 0;
  }
  return out;
}

qm::Error fetchEndedError(const ActiveRow& row, const FetchOutcome& out) {
  return out.bRowsLeft ? fetchStopError(row) : qm::Error();
}

bool setFusedFetch(bool bOn) { return g_bFusedFetch.exchange(bOn); }

qm::Error fetchRowText(std::uint64_t uLog, ActiveRow& row, RowTextEncoder encode, std::optional<std::string>& sRow) {
  sRow.reset();
  return guarded([&]() -> qm::Error {
    if (row.m_quelmarkRows && row.m_quelmarkRows->IsClosed()) return rowsError(row);
    std::vector<qm::dbi::Value> row0;
    if (!row.m_rows->Next(row0)) return rowsError(row);
    std::vector<HostValue> values;
    values.reserve(row0.size());
    for (const auto& v : row0) values.push_back(api::FromDbiValue(v));
    std::string s;
    std::string sError;
    if (!encode(values, s, sError)) return qm::Error::New(sError);
    debug(uLog, qm::Sprintf("rusthwFetchRow row of %v bytes", s.size()));
    sRow = std::move(s);
    return {};
  });
}

qm::Error nextResult(std::uint64_t uLog, ActiveRow& row, char& cAvail) {
  return guarded([&]() -> qm::Error {
    if (row.m_rows->NextResultSet()) {
      cAvail = 'Y';
      return {};
    }
    if (qm::Error e = rowsError(row); !e.IsNil()) return e;
    cAvail = 'N';
    debug(uLog, "nextResult no further result");
    return {};
  });
}

MetaOutcome resultMetaData(std::uint64_t uLog, ActiveRow& row) {
  if (row.m_metaAtClose) return *row.m_metaAtClose;
  MetaOutcome out;
  out.err = guarded([&]() -> qm::Error {
    if (row.m_quelmarkRows) out.summary = row.m_quelmarkRows->GetResultMetadata();
    auto types = row.m_rows->ColumnTypes();
    if (!types.ok()) {
      // The cursor closes itself at the end of its last result, after which
      // it answers no column query; the result is still the current one
      // until its rows handle is closed, and the rows keep its columns.
      // Rows that a cancel, a failure or a close took away say so instead.
      if (!row.m_rows->IsClosed()) return types.error();
      if (qm::Error e = rowsError(row); !e.IsNil()) return e;
      std::optional<std::vector<qm::dbi::ColumnType>> kept;
      if (row.m_quelmarkRows) kept = row.m_quelmarkRows->ColumnTypesAfterClose();
      if (!kept) return types.error();
      types = std::move(*kept);
    }
    for (const auto& ct : types.value()) out.columns.push_back(columnInfo(ct));
    debug(uLog, qm::Sprintf("resultMetaData %v columns, activity %v count %v", out.columns.size(),
                            out.summary.M_sActivityName, out.summary.M_uActivityCount));
    return {};
  });
  return out;
}

bool resultPOSIXlt(ActiveRow& row) { return row.m_quelmarkRows && row.m_quelmarkRows->ResultPOSIXlt(); }

// For tests that run the handles over a driver of their own.
std::string setHandlesDriverName(std::string sName) {
  std::lock_guard<std::mutex> l(g_mutexDriverName);
  std::swap(g_sDriverName, sName);
  return sName;
}

}  // namespace hubwire
