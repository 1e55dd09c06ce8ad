// The user side of the database-interface layer.
//
//   auto pool = Pool::Open("name", dataSource);       // no input or output yet
//   auto conn = pool.value()->Pin(ctx);               // the driver's Open, on this thread
//   auto rows = conn.value()->Query(ctx, "select ...", {arg1, arg2});
//   std::vector<Value> row;
//   while (rows.value()->Next(row)) { ... }
//   if (Error e = rows.value()->Err()) { ... }
//   rows.value()->Close(); conn.value()->Close(); pool.value()->Close();
//
// A pinned Conn makes one driver call at a time, whichever thread calls; a
// call that waits for its turn stops waiting when its context ends.
// A cursor or a transaction keeps its connection busy until it ends: Conn::
// Close waits for them (so a thread must not close a connection while it
// still holds an open cursor or transaction of it). When a query's context ends, the layer
// closes that query's cursor itself, from a thread of its own; its Next then
// answers false and Err() the context's error. A driver error that answers
// Is(qm::ErrBadConnection()) discards the connection: the driver connection
// is closed once nothing uses it, and later calls fail with an error that
// answers Is(ErrConnDone()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/dbi/Driver.h"
#include "platform/dbi/Value.h"

namespace qm::dbi {

namespace detail {
struct PoolState;
struct ConnState;
struct DriverConn;
struct CursorState;
struct StmtState;
struct TxState;
}  // namespace detail

class Conn;
class Cursor;
class Stmt;
class Tx;

// "dbi: the connection is closed", also for later calls on a connection that
// was discarded (their text then says why).
const Error& ErrConnDone();
// "dbi: the pool is closed".
const Error& ErrPoolClosed();
// "dbi: the transaction has already ended".
const Error& ErrTxDone();
// "dbi: the cursor is closed".
const Error& ErrCursorClosed();

struct PoolStats {
  int open = 0;   // driver connections open (pinned or idle)
  int inUse = 0;  // pinned
  int idle = 0;
};

// Driver connections for one data source. Pinned connections come back idle
// when closed and are reused by the next Pin.
class Pool {
 public:
  // A pool of the driver registered under `driverName`; no connection is
  // opened yet.
  static qm::Result<std::shared_ptr<Pool>> Open(std::string_view driverName, std::string dataSource);
  // A pool of `driver` itself (none for a missing driver).
  static std::shared_ptr<Pool> OpenDriver(std::shared_ptr<Driver> driver, std::string dataSource);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the caller alone: an idle one, or a new one from the
  // driver's Open on this thread.
  qm::Result<std::shared_ptr<Conn>> Pin(const ContextPtr& ctx);
  // Closes the idle connections now and every pinned one when it comes back;
  // later pins fail with ErrPoolClosed(). The first close error is returned.
  Error Close();
  // At most `n` idle connections are kept (2 by default).
  void SetMaxIdle(int n);
  PoolStats Stats() const;

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> state);
  std::shared_ptr<detail::PoolState> state_;
};

// The outcome of Exec.
class Outcome {
 public:
  qm::Result<std::int64_t> RowsAffected() const;
  qm::Result<std::int64_t> LastInsertId() const;

 private:
  friend class Conn;
  friend class Stmt;
  Outcome(std::shared_ptr<detail::DriverConn> dc, std::shared_ptr<ExecResult> result);
  std::shared_ptr<detail::DriverConn> dc_;
  std::shared_ptr<ExecResult> result_;
};

// A connection pinned from a pool. Thread-safe; calls run one at a time.
// Arguments are numbered by position from 1; names are passed on.
class Conn {
 public:
  ~Conn();  // closes the connection when the caller did not
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  qm::Result<std::shared_ptr<Stmt>> Prepare(const ContextPtr& ctx, const std::string& query);
  qm::Result<Outcome> Exec(const ContextPtr& ctx, const std::string& query, std::vector<NamedValue> args = {});
  qm::Result<std::shared_ptr<Cursor>> Query(const ContextPtr& ctx, const std::string& query,
                                            std::vector<NamedValue> args = {});
  // The same with a text the caller gives up (the driver may keep it).
  qm::Result<std::shared_ptr<Cursor>> Query(const ContextPtr& ctx, std::string&& query,
                                            std::vector<NamedValue> args = {});
  // The transaction is rolled back when `ctx` ends before it does.
  qm::Result<std::shared_ptr<Tx>> BeginTx(const ContextPtr& ctx, const TxOptions& options = {});
  Error Ping(const ContextPtr& ctx);
  // A call (Prepare, Exec, Query, BeginTx, Ping, and a Stmt's) that finds
  // another call of the connection running waits for it as long as its
  // context runs and at most `timeout` (none: 0, the default); it then
  // fails with its context's error, or ErrDeadlineExceeded(), having done
  // nothing. A cursor's and a transaction's steps wait as long as it takes.
  void SetTurnTimeout(std::chrono::milliseconds timeout);
  // Whether a call got the driver's bad-connection error, so that the
  // connection was discarded: every later call fails. Waits for no call.
  bool Discarded() const;
  // Runs `fn` with the driver connection, as one call.
  Error Raw(const std::function<Error(Connection&)>& fn);
  // Waits until the connection's cursors and transactions have ended, closes
  // its statements and gives the driver connection back to the pool.
  Error Close();

 private:
  friend class Pool;
  explicit Conn(std::shared_ptr<detail::ConnState> state);
  // Query's road: the text either kept by the caller (pConst) or given up (pTaken).
  qm::Result<std::shared_ptr<Cursor>> query(const ContextPtr& ctxIn, const std::string* pConst, std::string* pTaken,
                                            std::vector<NamedValue>& args);
  std::shared_ptr<detail::ConnState> state_;
};

// A statement prepared on a pinned connection.
class Stmt {
 public:
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  qm::Result<Outcome> Exec(const ContextPtr& ctx, std::vector<NamedValue> args = {});
  qm::Result<std::shared_ptr<Cursor>> Query(const ContextPtr& ctx, std::vector<NamedValue> args = {});
  Error Close();

 private:
  friend class Conn;
  explicit Stmt(std::shared_ptr<detail::StmtState> state);
  std::shared_ptr<detail::StmtState> state_;
};

struct ColumnType {
  std::string name;
  std::string databaseTypeName;
  ColumnLength length;
  ColumnNullable nullable;
  ColumnPrecisionScale precisionScale;
  Kind scanType = Kind::Any;
};

// The types of the current result's columns of `rows`, one per name of
// asNames (its Columns(), or names kept of them).
std::vector<ColumnType> ColumnTypesOf(Rows& rows, std::vector<std::string> asNames);

// The rows of one query. Thread-safe; operations run one at a time. Reaching
// the end of the last result, an error, or the end of the query's context
// closes the cursor.
//
// A call that must wait for the connection's turn (another call of the
// connection runs) waits only as long as `waitCtx` runs (none: the cursor's
// own context; a cursor with its whole answer whose context has ended waits
// without one), and at most the connection's turn time-out. A wait that the
// cursor's own context ended closes the cursor, its rows lost (Err() says
// why); any other wait that ends without the turn reads nothing and leaves
// the cursor where it was: the call answers as at an error, Err() tells
// why (the waiting context's error, ErrDeadlineExceeded() for the
// time-out) until the next call, and TurnMissed() says so.
class Cursor {
 public:
  ~Cursor();  // closes the cursor when the caller did not
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  qm::Result<std::vector<std::string>> Columns(const ContextPtr& waitCtx = nullptr);
  qm::Result<std::vector<ColumnType>> ColumnTypes(const ContextPtr& waitCtx = nullptr);
  // Fills `row` (resized to the column count) with the next row of the
  // current result; false at its end, on an error, or when closed.
  bool Next(std::vector<Value>& row, const ContextPtr& waitCtx = nullptr);
  // Next for a user that reads the rows its own way (say, from the driver's
  // wire bytes straight into another format): `step(Rows&)` gets the
  // driver's rows object and makes one step of it, answering as Rows::Next
  // does (nil for a row, ErrEndOfData() at the end of the result, else the
  // error). Everything around the step is Next's: the cursor's locks (the
  // step runs as one driver call), the context check, closing at the end of
  // the last result or on an error, and Err(); the return value means what
  // Next's does. The step must not keep the reference nor call the cursor.
  // A step that identifies the rows object as its driver's (say, by
  // address) may use the driver's own interface. With pbWasClosed, false
  // there tells a cursor already closed when called (*pbWasClosed true)
  // from one that ended now, without asking IsClosed first.
  template <class Step>
  bool NextWith(Step&& step, bool* pbWasClosed = nullptr, const ContextPtr& waitCtx = nullptr) {
    return nextWith(
        [](void* p, Rows& rows) -> Error { return (*static_cast<std::remove_reference_t<Step>*>(p))(rows); },
        const_cast<void*>(static_cast<const void*>(&step)), pbWasClosed, waitCtx);
  }
  // Moves to the next result; false (and closed) when there is none or on
  // an error; false with the cursor left on its result when the turn did
  // not come.
  bool NextResultSet(const ContextPtr& waitCtx = nullptr);
  // The error that ended the rows, if any; the end of the data is none. A
  // cursor closed because its context ended reports the context's error.
  Error Err() const;
  bool IsClosed() const;
  // Whether the rows had their whole answer when the query returned
  // (Rows::AnswerComplete then): nothing was left to read, and the end of
  // the context leaves the cursor alone.
  bool AnswerComplete() const;
  // Whether the cursor's context has ended.
  bool ContextEnded() const;
  // The cursor's context (what its query ran under), alive while the cursor is.
  const ContextPtr& Ctx() const;
  // Whether the last call ended without the connection's turn, the cursor
  // open and nothing read.
  bool TurnMissed() const;
  // Closes the cursor at once. When another call of the connection runs,
  // the rows close at the connection's next turn, on a thread of their own
  // (the connection is let go after it); the close's error then goes
  // nowhere.
  Error Close();

 private:
  friend class Conn;
  friend class Stmt;
  explicit Cursor(std::shared_ptr<detail::CursorState> state);
  // The cursor and its reference count in one allocation.
  static std::shared_ptr<Cursor> Make(std::shared_ptr<detail::CursorState> state);
  bool nextWith(Error (*step)(void*, Rows&), void* arg, bool* pbWasClosed, const ContextPtr& waitCtx);
  std::shared_ptr<detail::CursorState> state_;
};

class Tx {
 public:
  ~Tx();  // rolls back when still open
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Error Commit();
  Error Rollback();

 private:
  friend class Conn;
  explicit Tx(std::shared_ptr<detail::TxState> state);
  std::shared_ptr<detail::TxState> state_;
};

}  // namespace qm::dbi
