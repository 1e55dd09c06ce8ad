// A small in-process driver for the database-interface layer's tests. It
// keeps a journal of what the layer asked of it and notices calls that
// overlap on one connection.
//
// Data sources: "" (plain), "fail" (Open fails), "open-with-error" (Open
// returns a connection and an error), "accept-all" (CheckNamedValue takes
// every value as it is), "slow" (every call takes a little while).
// Queries: "rows N", "sets N,M,...", "fail-after N", "bad", "bad-next",
// "bad-close N" (N rows whose close loses the line), "error-with-rows",
// "echo" (one row per argument: ordinal, name, kind name, value). Exec:
// "exec N", "bad". A close of rows that the layer took over is journalled
// a second time as "rows.close handed over " and the query.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Format.h"
#include "platform/dbi/Driver.h"

namespace qm::dbi::memdb {

using namespace std::chrono_literals;

// The sentinel travels inside the error, so Is(ErrBadConnection()) holds whatever the text says.
inline Error BadConnection(const std::string& text) { return ErrorKeepingSentinels(text, {&ErrBadConnection()}); }

// Event log shared by a driver and everything opened through it. mu_ guards events_, while the
// counters are atomics because they are changed without the lock.
class Journal {
 public:
  void Add(const std::string& event) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(event);
    }
    // Notified after the lock is released, so a woken waiter can take it at once. All waiters are
    // woken since each may wait for a different event.
    cv_.notify_all();
  }
  // Matches the whole event text, so a close is counted only for the exact query it names.
  int Count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e == event;
    return n;
  }
  // Waits (bounded) until `event` was recorded.
  bool WaitFor(const std::string& event, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition is tested before the first wait, so an event recorded earlier returns true at
    // once. When the limit passes without it, the result is false.
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e == event) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Joins the copy that Events() returns; mu_ must not be held here, because Events() locks it and
  // it is not recursive.
  std::string Text() const {
    std::string out;
    for (const auto& e : Events()) out += e + "; ";
    return out;
  }

  // Counts calls that began while another call on the same connection was still running; a test of
  // correct locking expects 0.
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
  // The thread that made the latest Open, so a test can tell which thread the layer opened on.
  std::atomic<std::thread::id> openThread{};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Everything made from one connection shares its Session.
struct Session {
  std::shared_ptr<Journal> journal;
  bool acceptAll = false;
  bool slow = false;
  // Number of driver calls running on this connection right now, raised and lowered by Call.
  std::atomic<int> inside{0};
};

// Marks one driver call; counts an overlap when another call of the same
// connection is running.
class Call {
 public:
  // fetch_add returns the value before the addition: of two calls at once, the first sees 0 and
  // the second sees 1, which counts one overlap.
  explicit Call(Session& s) : s_(s) {
    if (s_.inside.fetch_add(1) != 0) s_.journal->overlaps++;
    s_.journal->calls++;
    // Sleeping while counted as inside widens the window in which a badly locked second call is
    // noticed.
    if (s_.slow) std::this_thread::sleep_for(200us);
  }
  // Runs on every way out of a driver method, early error returns included, so the count drops
  // back to 0.
  ~Call() { s_.inside.fetch_sub(1); }

 private:
  Session& s_;
};

using Sets = std::vector<std::vector<std::vector<Value>>>;

class MemRows final : public Rows {
 public:
  MemRows(std::shared_ptr<Session> s, std::string name, Sets sets,
          int failAfter = -1, bool badNext = false, bool cutByEnd = false, bool badClose = false)
      : s_(std::move(s)), name_(std::move(name)), sets_(std::move(sets)), failAfter_(failAfter), badNext_(badNext),
        cutByEnd_(cutByEnd), badClose_(badClose) {}

  std::vector<std::string> Columns() override {
    Call c(*s_);
    // The shape is read from the first row of the set: two values mean numbered rows, anything
    // else means echo rows. Without a row it falls back to the numbered shape.
    if (set_ >= sets_.size() || sets_[set_].empty()) return {"id", "name"};
    return sets_[set_][0].size() == 2 ? std::vector<std::string>{"id", "name"}
                                      : std::vector<std::string>{"ordinal", "name", "kind", "value"};
  }
  Error Next(std::vector<Value>& dest) override {
    Call c(*s_);
    // Tested first, so "bad-next" fails on the very first read although three rows are there.
    if (badNext_) return BadConnection("memdb: lost the line while reading");
    // "fail-after 2" delivers two rows and fails on the third read. served_ then stands still, so
    // further reads fail as well.
    if (failAfter_ >= 0 && served_ == failAfter_) {
      // A line cut by the peer's end of stream: the failure carries the
      // end-of-data sentinel as its cause.
      if (cutByEnd_) return Error::New("memdb: line cut").CausedBy(ErrEndOfData());
      return Error::New("memdb: row failure");
    }
    if (set_ >= sets_.size() || row_ >= sets_[set_].size()) return ErrEndOfData();
    const auto& values = sets_[set_][row_++];
    // The caller must size dest to the row beforehand; the slots are filled in place and not
    // resized.
    if (dest.size() != values.size()) return Error::New("memdb: wrong number of slots");
    for (std::size_t i = 0; i < values.size(); ++i) dest[i] = values[i];
    ++served_;
    return Error();
  }
  Error Close() override {
    Call c(*s_);
    // Added on every call, so closing the same rows twice shows as a count of two.
    s_->journal->Add("rows.close " + name_);
    if (RunsHandedOverWork()) s_->journal->Add("rows.close handed over " + name_);
    return badClose_ ? BadConnection("memdb: lost the line at the close") : Error();
  }
  bool HasNextResultSet() override {
    Call c(*s_);
    return set_ + 1 < sets_.size();
  }
  Error NextResultSet() override {
    Call c(*s_);
    if (set_ + 1 >= sets_.size()) return ErrEndOfData();
    // Only the row position restarts; served_ runs on across sets, so a failure point counts rows
    // of all sets together.
    ++set_;
    row_ = 0;
    return Error();
  }
  // These type answers describe the numbered shape, column 0 being the id. They take no Call, so
  // they are neither counted nor checked for overlap.
  std::string ColumnTypeDatabaseTypeName(int index) override { return index == 0 ? "BIGINT" : "VARCHAR"; }
  ColumnLength ColumnTypeLength(int index) override { return index == 0 ? ColumnLength{8, false} : ColumnLength{64, true}; }
  ColumnNullable ColumnTypeNullable(int index) override { return {index == 1, true}; }
  ColumnPrecisionScale ColumnTypePrecisionScale(int index) override {
    return index == 0 ? ColumnPrecisionScale{19, 0, true} : ColumnPrecisionScale{};
  }
  Kind ColumnTypeScanType(int index) override { return index == 0 ? Kind::Int64 : Kind::Text; }
  bool AnswerComplete() override { return complete_; }
  // A row count's rows: the whole answer is in, there is no row to read.
  void MarkComplete() { complete_ = true; }

 private:
  std::shared_ptr<Session> s_;
  std::string name_;
  Sets sets_;
  bool complete_ = false;
  // Rows to deliver before the failure; a negative value means no failure.
  int failAfter_;
  bool badNext_;
  bool cutByEnd_;
  bool badClose_;
  std::size_t set_ = 0;
  std::size_t row_ = 0;
  int served_ = 0;
};

// For n = 2 the rows are {0, "row 0"} and {1, "row 1"}; zero or less gives an empty set.
inline std::vector<std::vector<Value>> NumberedRows(int n) {
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < n; ++i) rows.push_back({Value(std::int64_t{i}), Value("row " + std::to_string(i))});
  return rows;
}

class MemResult final : public ExecResult {
 public:
  // n is whatever the caller wants reported as affected rows; nothing is really changed.
  MemResult(std::shared_ptr<Session> s, std::int64_t n) : s_(std::move(s)), n_(n) {}
  qm::Result<std::int64_t> LastInsertId() override {
    Call c(*s_);
    return qm::Result<std::int64_t>(0, Error::New("memdb: no insert ids"));
  }
  qm::Result<std::int64_t> RowsAffected() override {
    Call c(*s_);
    return n_;
  }

 private:
  std::shared_ptr<Session> s_;
  std::int64_t n_;
};

// Keeps no transaction state; commit and rollback leave only a journal entry.
class MemTx final : public Transaction {
 public:
  explicit MemTx(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  Error Commit() override {
    Call c(*s_);
    s_->journal->Add("commit");
    return Error();
  }
  Error Rollback() override {
    Call c(*s_);
    s_->journal->Add("rollback");
    return Error();
  }

 private:
  std::shared_ptr<Session> s_;
};

// Picks the answer by the first word and passes the whole query on as the name used in close
// events. It takes no Call because its callers hold one, and a second would be counted as an
// overlap.
inline qm::Result<std::shared_ptr<Rows>> RunQuery(const std::shared_ptr<Session>& s, const std::string& query,
                                                  const std::vector<NamedValue>& args) {
  std::istringstream in(query);
  std::string verb;
  in >> verb;
  if (verb == "rows") {
    int n = 0;
    in >> n;
    return std::shared_ptr<Rows>(std::make_shared<MemRows>(s, query, Sets{NumberedRows(n)}));
  }
  if (verb == "sets") {
    // "sets 2,0,1" makes three result sets of 2, 0 and 1 rows. A part that is not a number makes
    // std::stoi throw.
    Sets sets;
    std::string part;
    std::string list;
    in >> list;
    std::istringstream parts(list);
    while (std::getline(parts, part, ',')) sets.push_back(NumberedRows(std::stoi(part)));
    return std::shared_ptr<Rows>(std::make_shared<MemRows>(s, query, std::move(sets)));
  }
  if (verb == "fail-after") {
    int n = 0;
    in >> n;
    // Five rows more than asked for are built, so the read stops because of the failure and not
    // because the rows ran out.
    return std::shared_ptr<Rows>(std::make_shared<MemRows>(s, query, Sets{NumberedRows(n + 5)}, n));
  }
  // Like "fail-after", but the failure also answers to Is(ErrEndOfData()), so a reader that tests
  // only for the sentinel would take it for a normal end.
  if (verb == "cut-after") {
    int n = 0;
    in >> n;
    return std::shared_ptr<Rows>(std::make_shared<MemRows>(s, query, Sets{NumberedRows(n + 5)}, n, false, true));
  }
  if (verb == "count") {
    // No result sets at all: the first Next reports the end of data, while AnswerComplete is true
    // from the start.
    auto rows = std::make_shared<MemRows>(s, query, Sets{});
    rows->MarkComplete();
    return std::shared_ptr<Rows>(rows);
  }
  if (verb == "bad-close") {
    int n = 0;
    in >> n;
    return std::shared_ptr<Rows>(std::make_shared<MemRows>(s, query, Sets{NumberedRows(n)}, -1, false, false, true));
  }
  if (verb == "bad-next") {
    return std::shared_ptr<Rows>(std::make_shared<MemRows>(s, query, Sets{NumberedRows(3)}, -1, true));
  }
  if (verb == "bad") return BadConnection("memdb: lost the line");
  // Fills both halves of the Result, so a caller that looks only at the error would leave these
  // rows unclosed.
  if (verb == "error-with-rows") {
    return qm::Result<std::shared_ptr<Rows>>(std::make_shared<MemRows>(s, query, Sets{NumberedRows(1)}),
                                             Error::New("memdb: request failed"));
  }
  if (verb == "echo") {
    std::vector<std::vector<Value>> rows;
    // Shows the arguments as they reached the driver, after the layer's own handling. Without
    // arguments the set is empty.
    for (const NamedValue& nv : args) {
      rows.push_back({Value(std::int64_t{nv.ordinal}), Value(nv.name), Value(nv.value.TypeName()),
                      Value(Sprintf("%v", nv.value))});
    }
    return std::shared_ptr<Rows>(std::make_shared<MemRows>(s, query, Sets{std::move(rows)}));
  }
  return Error::New(Sprintf("memdb: unknown query %q", query));
}

class MemStatement final : public Statement {
 public:
  MemStatement(std::shared_ptr<Session> s, std::string query, int numInput)
      : s_(std::move(s)), query_(std::move(query)), numInput_(numInput) {}
  Error Close() override {
    Call c(*s_);
    s_->journal->Add("stmt.close " + query_);
    return Error();
  }
  int NumInput() override { return numInput_; }
  // The forms without a context fail outright, so a test notices if the layer uses them.
  qm::Result<std::shared_ptr<ExecResult>> Exec(std::vector<Value>) override { return Error::New("memdb: deprecated"); }
  qm::Result<std::shared_ptr<Rows>> Query(std::vector<Value>) override { return Error::New("memdb: deprecated"); }
  qm::Result<std::shared_ptr<ExecResult>> ExecContext(const ContextPtr&, std::vector<NamedValue> args) override {
    Call c(*s_);
    // The affected count is the number of arguments, and the query text is not looked at, so a
    // prepared "bad" does not fail here.
    return std::shared_ptr<ExecResult>(std::make_shared<MemResult>(s_, static_cast<std::int64_t>(args.size())));
  }
  qm::Result<std::shared_ptr<Rows>> QueryContext(const ContextPtr&, std::vector<NamedValue> args) override {
    Call c(*s_);
    return RunQuery(s_, query_, args);
  }

 private:
  std::shared_ptr<Session> s_;
  std::string query_;
  int numInput_;
};

class MemConnection final : public Connection {
 public:
  explicit MemConnection(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  qm::Result<std::shared_ptr<Statement>> Prepare(const std::string& query) override {
    return PrepareContext(Context::Background(), query);
  }
  // Contexts are ignored throughout this driver, so a cancelled one does not cut a call short.
  qm::Result<std::shared_ptr<Statement>> PrepareContext(const ContextPtr&, const std::string& query) override {
    Call c(*s_);
    // "echo/2" takes exactly two arguments.
    const auto slash = query.find('/');
    // "echo/2" gives 2 and plain "echo" gives -1, for no stated number.
    const int numInput = slash == std::string::npos ? -1 : std::stoi(query.substr(slash + 1));
    // Without a slash the position is npos, and substr then keeps the whole query.
    return std::shared_ptr<Statement>(std::make_shared<MemStatement>(s_, query.substr(0, slash), numInput));
  }
  qm::Result<std::shared_ptr<ExecResult>> Exec(const std::string&, std::vector<Value>) override {
    return Error::New("memdb: deprecated");
  }
  qm::Result<std::shared_ptr<Rows>> Query(const std::string&, std::vector<Value>) override {
    return Error::New("memdb: deprecated");
  }
  qm::Result<std::shared_ptr<Transaction>> Begin() override { return Error::New("memdb: deprecated"); }

  qm::Result<std::shared_ptr<ExecResult>> ExecContext(const ContextPtr&, const std::string& query,
                                                      std::vector<NamedValue> args) override {
    Call c(*s_);
    std::istringstream in(query);
    std::string verb;
    // "exec 3" reports 3 affected rows. For "bad" there is no number to read and n stays 0.
    std::int64_t n = 0;
    in >> verb >> n;
    if (verb == "bad") return BadConnection("memdb: lost the line");
    if (verb != "exec") return Error::New(Sprintf("memdb: unknown statement %q", query));
    return std::shared_ptr<ExecResult>(std::make_shared<MemResult>(s_, n));
  }
  qm::Result<std::shared_ptr<Rows>> QueryContext(const ContextPtr&, const std::string& query,
                                                 std::vector<NamedValue> args) override {
    Call c(*s_);
    return RunQuery(s_, query, args);
  }
  qm::Result<std::shared_ptr<Transaction>> BeginTx(const ContextPtr&, const TxOptions& options) override {
    Call c(*s_);
    // Isolation is written as its number, so level 0 without read-only reads "begin 0 false".
    s_->journal->Add(Sprintf("begin %v %v", static_cast<int>(options.isolation), options.readOnly));
    return std::shared_ptr<Transaction>(std::make_shared<MemTx>(s_));
  }
  Error Ping(const ContextPtr&) override {
    Call c(*s_);
    s_->journal->Add("ping");
    return pingBad_ ? BadConnection("memdb: no answer to ping") : Error();
  }
  Error CheckNamedValue(NamedValue& arg) override {
    Call c(*s_);
    return s_->acceptAll ? Error() : ErrSkip();
  }
  Error Close() override {
    Call c(*s_);
    s_->journal->Add("conn.close");
    return Error();
  }

  // Set by MemDriver::Open before the connection is handed out, and only read afterwards.
  bool pingBad_ = false;

 private:
  std::shared_ptr<Session> s_;
};

class MemDriver final : public Driver {
 public:
  MemDriver() : journal(std::make_shared<Journal>()) {}

  qm::Result<std::shared_ptr<Connection>> Open(const std::string& dataSource) override {
    // Recorded before the data source is looked at, so a failing open leaves its thread and its
    // event too.
    journal->openThread = std::this_thread::get_id();
    journal->Add("open " + dataSource);
    if (dataSource == "fail") return Error::New("memdb: cannot open");
    // Each connection gets a Session of its own, so overlaps are judged per connection, while the
    // journal is common to all.
    auto s = std::make_shared<Session>();
    s->journal = journal;
    s->acceptAll = dataSource == "accept-all";
    s->slow = dataSource == "slow";
    auto conn = std::make_shared<MemConnection>(s);
    // This data source opens normally and fails only when pinged.
    conn->pingBad_ = dataSource == "ping-bad";
    // Returns a usable connection together with an error, so the layer has to deal with both.
    if (dataSource == "open-with-error") {
      return qm::Result<std::shared_ptr<Connection>>(conn, Error::New("memdb: start-up request failed"));
    }
    return std::shared_ptr<Connection>(conn);
  }

  // Shared with every Session, so it outlives the driver while a connection, its rows or the test
  // still holds it.
  std::shared_ptr<Journal> journal;
};

}  // namespace qm::dbi::memdb
