// The driver side of the database-interface layer: what a database driver
// implements, and the registry through which the layer finds drivers by name.
//
// The layer makes one call at a time on a connection and on everything that
// came from it (statements, row sources, results, transactions), so a driver
// needs no locks of its own on those objects. Open runs on the thread of the
// caller that pins a connection.
//
// Errors: a driver reports a connection that can no longer be used with an
// error that answers Is(qm::ErrBadConnection()); the layer then discards the
// connection. Row sources report the end of a result with
// qm::ErrEndOfData() itself; an error joined from it is a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/dbi/Value.h"

namespace qm::dbi {

// Transaction isolation levels by number; drivers refuse what they do not
// offer, including numbers beyond Linearizable.
enum class IsolationLevel : int {
  Default = 0,
  ReadUncommitted = 1,
  ReadCommitted = 2,
  WriteCommitted = 3,
  RepeatableRead = 4,
  Snapshot = 5,
  Serializable = 6,
  Linearizable = 7,
};

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::Default;
  bool readOnly = false;
};

struct ColumnLength {
  std::int64_t length = 0;
  bool variable = false;  // the column's values vary in length
};

struct ColumnNullable {
  bool nullable = false;
  bool known = false;
};

struct ColumnPrecisionScale {
  std::int64_t precision = 0;
  std::int64_t scale = 0;
  bool known = false;  // the column's type has a precision and scale
};

// Returned by Connection::CheckNamedValue to leave a value to the
// statement's column converter (or the default converter).
const Error& ErrSkip();

// The rows of a query, read forward. Optional abilities have defaults that
// say "not offered".
class Rows {
 public:
  virtual ~Rows() = default;
  // The names of the current result's columns.
  virtual std::vector<std::string> Columns() = 0;
  // Fills `dest` (one slot per column, as many as Columns() gave) with the
  // next row; ErrEndOfData() at the end of the current result.
  virtual Error Next(std::vector<Value>& dest) = 0;
  virtual Error Close() = 0;
  // The error the rows report when the end of their context closed them
  // (a cancel, a deadline); by default the context's own.
  // bStepEnded: asked while no step of the rows runs (under the call lock),
  // so that the answer of the step the interruption ended may be told.
  virtual Error InterruptError(const Error& ctxErr, bool bStepEnded) {
    (void)bStepEnded;
    return ctxErr;
  }
  // The request's whole answer has arrived and leaves no row to read (a row
  // count, say): the end of the context can no longer change its outcome,
  // so a cancel or a deadline that comes afterwards leaves the rows alone.
  // Asked once, when the query returns.
  virtual bool AnswerComplete() { return false; }

  // Multiple result sets.
  virtual bool HasNextResultSet() { return false; }
  // Makes the next result current; ErrEndOfData() when there is none.
  virtual Error NextResultSet() { return ErrEndOfData(); }

  // Column types of the current result; `index` is below the column count.
  virtual std::string ColumnTypeDatabaseTypeName(int index) { return ""; }
  virtual ColumnLength ColumnTypeLength(int index) { return {}; }
  virtual ColumnNullable ColumnTypeNullable(int index) { return {}; }
  virtual ColumnPrecisionScale ColumnTypePrecisionScale(int index) { return {}; }
  // The kind of the values Next puts into the column's slot.
  virtual Kind ColumnTypeScanType(int index) { return Kind::Any; }
};

// The outcome of a statement that returns no rows.
class ExecResult {
 public:
  virtual ~ExecResult() = default;
  virtual qm::Result<std::int64_t> LastInsertId() = 0;
  virtual qm::Result<std::int64_t> RowsAffected() = 0;
};

class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

// A prepared statement of one connection.
class Statement {
 public:
  virtual ~Statement() = default;
  virtual Error Close() = 0;
  // The number of arguments, or -1 when the driver does not know it; the
  // layer refuses calls with another number of arguments.
  virtual int NumInput() { return -1; }
  // Without a context; the layer itself never calls these two.
  virtual qm::Result<std::shared_ptr<ExecResult>> Exec(std::vector<Value> args) = 0;
  virtual qm::Result<std::shared_ptr<Rows>> Query(std::vector<Value> args) = 0;
  // The arguments come checked and numbered; the driver may change them.
  virtual qm::Result<std::shared_ptr<ExecResult>> ExecContext(const ContextPtr& ctx, std::vector<NamedValue> args) = 0;
  // May return rows together with an error; the layer then closes them.
  virtual qm::Result<std::shared_ptr<Rows>> QueryContext(const ContextPtr& ctx, std::vector<NamedValue> args) = 0;
  // The converter for argument `index` when the connection leaves the value
  // to it (CheckNamedValue answered ErrSkip()).
  virtual const ValueConverter& ColumnConverter(int index) { return DefaultConverter(); }
};

// One session with a database.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual qm::Result<std::shared_ptr<Statement>> Prepare(const std::string& query) = 0;
  virtual qm::Result<std::shared_ptr<Statement>> PrepareContext(const ContextPtr& ctx, const std::string& query) = 0;
  // Without a context; the layer itself never calls these three.
  virtual qm::Result<std::shared_ptr<ExecResult>> Exec(const std::string& query, std::vector<Value> args) = 0;
  virtual qm::Result<std::shared_ptr<Rows>> Query(const std::string& query, std::vector<Value> args) = 0;
  virtual qm::Result<std::shared_ptr<Transaction>> Begin() = 0;

  virtual qm::Result<std::shared_ptr<ExecResult>> ExecContext(const ContextPtr& ctx, const std::string& query,
                                                              std::vector<NamedValue> args) = 0;
  // May return rows together with an error; the layer then closes them.
  virtual qm::Result<std::shared_ptr<Rows>> QueryContext(const ContextPtr& ctx, const std::string& query,
                                                         std::vector<NamedValue> args) = 0;
  // QueryContext with a text the caller gives up: a driver that keeps the
  // text may take it rather than copy it. By default QueryContext.
  virtual qm::Result<std::shared_ptr<Rows>> QueryContextTaking(const ContextPtr& ctx, std::string&& query,
                                                               std::vector<NamedValue> args) {
    return QueryContext(ctx, query, std::move(args));
  }
  virtual qm::Result<std::shared_ptr<Transaction>> BeginTx(const ContextPtr& ctx, const TxOptions& options) = 0;
  virtual Error Ping(const ContextPtr& ctx) { return Error(); }
  // Checks (and may convert) one argument before a call. The default leaves
  // every value to the converters; a driver that binds host kinds itself
  // accepts them here unchanged.
  virtual Error CheckNamedValue(NamedValue& arg) { return ErrSkip(); }
  virtual Error Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens a connection described by `dataSource`. A connection returned
  // together with an error is closed by the layer.
  virtual qm::Result<std::shared_ptr<Connection>> Open(const std::string& dataSource) = 0;
};

// Makes `driver` known under `name`. Fails for an empty name, a missing
// driver, or a name already taken. Drivers register at start-up
// (qm::StartupStage::DriverRegistration).
Error RegisterDriver(std::string name, std::shared_ptr<Driver> driver);
// The driver registered under `name`, or none.
std::shared_ptr<Driver> FindDriver(std::string_view name);
// The registered names, sorted.
std::vector<std::string> DriverNames();

// Whether the calling thread runs work that the layer took over from a
// caller who did not wait for it: the close of a cursor left to the
// connection's next turn, the close of a cursor or the rollback of a
// transaction whose context ended. Such work is the connection's own: the
// connection's close waits for it, so a driver lets nothing else end it
// early (a close of its session from another thread), only its own bounds.
bool RunsHandedOverWork();

}  // namespace qm::dbi
