#include "platform/dbi/Pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/Format.h"
#include "platform/ReleaseLater.h"

// Locks, always taken in this order and never the other way round:
//   CursorState::mu / TxState::mu  ->  DriverConn::callMu  ->  ConnState::mu, PoolState::mu
// ConnState::mu and PoolState::mu are held only for bookkeeping, never across
// a driver call.

namespace qm::dbi {
namespace {

class MessageError final : public ErrorObject {
 public:
  MessageError(std::string text, const Error* standsFor) : text_(std::move(text)), standsFor_(standsFor) {}
  const std::string& Text() const override { return text_; }
  bool Is(const ErrorObject& target) const override { return standsFor_ && standsFor_->Object() == &target; }

 private:
  std::string text_;
  const Error* standsFor_;
};

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The end of a result is the sentinel itself. An error that was only joined
// from it (a lost line whose cause is the peer's end of stream) is a failure:
// taking it for the end would drop the rest of the rows without a word.
bool IsEndOfRows(const Error& err) { return err.Object() == ErrEndOfData().Object(); }

// What later calls on a discarded connection get.
Error DiscardedError(const Error& cause) {
  return Error(std::make_shared<MessageError>(
      "dbi: the connection is closed: it was discarded after a bad-connection error: " + FirstLine(cause.Text()),
      &ErrConnDone()));
}

ContextPtr OrBackground(const ContextPtr& ctx) { return ctx ? ctx : Context::Background(); }

// Runs `fn` on a thread of its own; on this thread when no thread can start.
void RunDetached(const std::function<void()>& fn) {
  if (!TryRunDetached(fn)) fn();
}

// Set while the thread runs work the layer took over (RunsHandedOverWork).
thread_local constinit bool t_bHandedOver = false;

// Marks the calling thread as running work the layer took over, for the
// time of the scope.
class HandedOverScope {
 public:
  HandedOverScope() : was_(t_bHandedOver) { t_bHandedOver = true; }
  ~HandedOverScope() { t_bHandedOver = was_; }
  HandedOverScope(const HandedOverScope&) = delete;
  HandedOverScope& operator=(const HandedOverScope&) = delete;

 private:
  bool was_;
};

std::string DescribeArgument(const NamedValue& nv) {
  return nv.name.empty() ? Sprintf("$%v", nv.ordinal) : Sprintf("$%v (%v)", nv.ordinal, nv.name);
}

// Numbers the arguments and lets the connection check each one; values it
// leaves alone go through the statement's converter or the default one.
Error PrepareArguments(Connection& ci, Statement* si, std::vector<NamedValue>& args) {
  if (si) {
    const int want = si->NumInput();
    if (want >= 0 && static_cast<std::size_t>(want) != args.size()) {
      return Error::New(Sprintf("dbi: expected %v arguments, got %v", want, args.size()));
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    NamedValue& nv = args[i];
    nv.ordinal = static_cast<int>(i) + 1;
    Error e = ci.CheckNamedValue(nv);
    if (e.Is(ErrSkip())) {
      const ValueConverter& converter = si ? si->ColumnConverter(static_cast<int>(i)) : DefaultConverter();
      qm::Result<Value> converted = converter.ConvertValue(nv.value);
      if (converted.ok()) {
        nv.value = std::move(converted.value());
        e = Error();
      } else {
        e = converted.error();
      }
    }
    if (e) return ErrorKeepingSentinels(Sprintf("dbi: converting argument %v: %v", DescribeArgument(nv), e), {&e});
  }
  return Error();
}

}  // namespace

bool RunsHandedOverWork() { return t_bHandedOver; }

const Error& ErrConnDone() {
  static const Error& e = *new Error(Error::New("dbi: the connection is closed"));  // never destroyed
  return e;
}

const Error& ErrPoolClosed() {
  static const Error& e = *new Error(Error::New("dbi: the pool is closed"));  // never destroyed
  return e;
}

const Error& ErrTxDone() {
  static const Error& e = *new Error(Error::New("dbi: the transaction has already ended"));  // never destroyed
  return e;
}

const Error& ErrCursorClosed() {
  static const Error& e = *new Error(Error::New("dbi: the cursor is closed"));  // never destroyed
  return e;
}

namespace detail {

// The lock of a connection's driver calls. Taken and let go as a mutex
// (one atomic operation each while nobody waits), and also by a call that
// waits for its turn only as long as its context runs (TakeTurn): a waiter
// marks the lock (2) so that its holder's unlock wakes the waiters, and the
// end of a waiter's context wakes them too.
class CallLock {
 public:
  void lock() {
    if (!try_lock()) LockWaiting();
  }
  bool try_lock() {
    int expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) Wake();
  }
  // Waits until the lock is had (true), or the context ended or the
  // deadline passed (false). The caller has tried try_lock first.
  bool LockUntil(const Context& ctx, std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> lk(waitMu_);
    while (state_.exchange(2, std::memory_order_acquire) != 0) {
      if (ctx.Done()) return false;
      if (!deadline) {
        waitCv_.wait(lk);
      } else if (waitCv_.wait_until(lk, *deadline) == std::cv_status::timeout) {
        return state_.exchange(2, std::memory_order_acquire) == 0;
      }
    }
    return true;
  }
  // Waits for the lock while heldBy() says that its holder is the one whose
  // end is awaited: true with the lock had; false, the lock not had, once
  // another holds it (or may: heldBy() answers false before the awaited
  // holder lets go). The holder clears what heldBy() reads before it lets
  // go, so its unlock wakes this wait.
  template <class HeldBy>
  bool LockWhileHeldBy(HeldBy heldBy) {
    std::unique_lock<std::mutex> lk(waitMu_);
    while (state_.exchange(2, std::memory_order_acquire) != 0) {
      if (!heldBy()) return false;
      waitCv_.wait(lk);
    }
    return true;
  }
  // Wakes the waiters (to look at the lock and their contexts again).
  [[gnu::noinline]] void Wake() {
    std::lock_guard<std::mutex> lk(waitMu_);
    waitCv_.notify_all();
  }

 private:
  // lock's wait, out of the way of a lock that is free.
  [[gnu::noinline]] void LockWaiting() {
    std::unique_lock<std::mutex> lk(waitMu_);
    while (state_.exchange(2, std::memory_order_acquire) != 0) waitCv_.wait(lk);
  }

  std::atomic<int> state_{0};  // 0 free, 1 held, 2 held and waited for
  std::mutex waitMu_;
  std::condition_variable waitCv_;
};

struct DriverConn {
  explicit DriverConn(std::shared_ptr<Connection> c) : ci(std::move(c)) {}
  std::shared_ptr<Connection> ci;
  CallLock callMu;  // one driver call at a time
  // How long a call waits for its turn at most (0: as long as its context
  // runs).
  std::atomic<std::int64_t> turnTimeoutMs{0};
  std::atomic<bool> bad{false};
  bool closed = false;  // guarded by callMu

  Error Close() {
    std::lock_guard<CallLock> call(callMu);
    if (closed) return Error();
    closed = true;
    return ci->Close();
  }
};

struct PoolState : std::enable_shared_from_this<PoolState> {
  std::shared_ptr<Driver> driver;
  std::string dataSource;
  mutable std::mutex mu;
  bool closed = false;
  int maxIdle = 2;
  int open = 0;
  int inUse = 0;
  std::vector<std::shared_ptr<DriverConn>> idle;

  ~PoolState() {
    for (auto& dc : idle) dc->Close();
  }

  // A pinned connection comes back.
  void Put(const std::shared_ptr<DriverConn>& dc) {
    bool keep = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      --inUse;
      if (!closed && !dc->bad && static_cast<int>(idle.size()) < maxIdle) {
        idle.push_back(dc);
        keep = true;
      } else {
        --open;
      }
    }
    // Nobody is left to receive the error of this close.
    if (!keep) dc->Close();
  }
};

struct StmtState {
  std::shared_ptr<ConnState> conn;
  std::shared_ptr<DriverConn> dc;
  std::shared_ptr<Statement> si;
  bool closed = false;  // guarded by dc->callMu

  Error CloseLocked() {
    if (closed) return Error();
    closed = true;
    return si->Close();
  }
};

struct ConnState {
  std::shared_ptr<PoolState> pool;
  std::shared_ptr<DriverConn> dc;
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;  // no new calls
  Error doneErr;         // what calls get once closing
  Error badErr;          // the bad-connection error that discarded it, also after the close began
  bool closed = false;   // Close has waited for the calls once
  int busy = 0;          // calls running, cursors and transactions open
  bool released = false;
  bool releaseDone = false;
  std::vector<std::weak_ptr<StmtState>> stmts;

  Error Enter() {
    std::lock_guard<std::mutex> lock(mu);
    if (closing) return doneErr;
    ++busy;
    return Error();
  }

  void Leave() {
    bool release = false, wake = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      --busy;
      // Only a close waits for the calls to end, and it marks the closing
      // first (under mu): until then nobody is to be woken.
      wake = closing;
      if (closing && busy == 0 && !released) release = released = true;
    }
    if (wake) cv.notify_all();
    if (release) Release();
  }

  // Discards the connection when `err` says it is unusable.
  void Note(const Error& err) {
    if (!err || !err.Is(ErrBadConnection())) return;
    dc->bad = true;
    std::lock_guard<std::mutex> lock(mu);
    if (!badErr) badErr = err;
    if (!closing) {
      closing = true;
      doneErr = DiscardedError(err);
    }
  }

  void AddStatement(const std::shared_ptr<StmtState>& st) {
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(stmts, [](const auto& w) { return w.expired(); });
    stmts.push_back(st);
  }

  // Closes the statements still open and hands the driver connection back.
  void Release() {
    std::vector<std::weak_ptr<StmtState>> open;
    {
      std::lock_guard<std::mutex> lock(mu);
      open.swap(stmts);
    }
    for (auto& weak : open) {
      if (auto st = weak.lock()) {
        std::lock_guard<CallLock> call(dc->callMu);
        if (!dc->closed) st->CloseLocked();
      }
    }
    pool->Put(dc);
    {
      std::lock_guard<std::mutex> lock(mu);
      releaseDone = true;
    }
    cv.notify_all();
  }

  // With `wait`, waits for the calls, cursors and transactions (also the
  // work the layer took over, a cursor's close left to a later turn) and
  // tells whether the connection was discarded, before the close or while
  // it waited: its driver connection then ended without its own close.
  Error Close(bool wait) {
    std::unique_lock<std::mutex> lock(mu);
    if (wait && closed) return doneErr;  // closed before
    if (!closing) {
      closing = true;
      doneErr = ErrConnDone();
    }
    if (!wait) {
      if (busy > 0 || released) return Error();
      released = true;
      lock.unlock();
      Release();
      return Error();
    }
    closed = true;
    cv.wait(lock, [&] { return busy == 0; });
    if (!released) {
      released = true;
      lock.unlock();
      Release();
      lock.lock();
    } else {
      cv.wait(lock, [&] { return releaseDone; });
    }
    if (!badErr) return Error();
    doneErr = DiscardedError(badErr);
    return doneErr;
  }
};

// Ends a call started with Enter when it goes out of scope.
class CallScope {
 public:
  explicit CallScope(ConnState& conn) : conn_(conn) {}
  ~CallScope() {
    if (active_) conn_.Leave();
  }
  // The busy mark passes to a cursor or transaction.
  void Hand() { active_ = false; }

 private:
  ConnState& conn_;
  bool active_ = true;
};

struct CursorState : std::enable_shared_from_this<CursorState> {
  std::shared_ptr<ConnState> conn;
  std::shared_ptr<DriverConn> dc;
  std::shared_ptr<Rows> rows;
  ContextPtr ctx;
  mutable std::mutex mu;  // one cursor operation at a time
  // Changed under mu and, unless the close is left to a later turn, the
  // call lock as well, so that either reads it (a row's step takes the call
  // lock alone, and the rows close under the call lock after it is set);
  // IsClosed reads it alone. It only ever goes from false to true.
  std::atomic<bool> closed{false};
  Error lastErr;
  Error ctxErr;  // set when the context's end closed the cursor
  // Why the last call did not get the connection's turn (the cursor open,
  // nothing read), while turnMissed says so: a call that has the turn
  // clears it (a row's step without mu).
  Error turnErr;
  std::atomic<bool> turnMissed{false};
  // The rows' whole answer had arrived when the query returned: the end of
  // the context neither closes the cursor nor gives it an error.
  bool complete = false;
  std::uint64_t watchId = 0;
  std::optional<std::size_t> columnCount;  // guarded by dc->callMu
  // A row's step of the cursor holds the call lock (set and cleared while
  // it is held): a close waits for it rather than leave the rows to a
  // later turn.
  std::atomic<bool> stepping{false};

  // The context a call of the cursor waits for the connection's turn under:
  // the caller's, else the cursor's own; a cursor with its whole answer,
  // whose context has ended, waits as long as the turn time-out lets it.
  ContextPtr WaitContext(const ContextPtr& waitCtx) const {
    if (waitCtx) return waitCtx;
    if (complete && ctx->Done()) return Context::Background();
    return ctx;
  }

  // Closes the cursor for its user at once. The rows close with the call
  // lock: now when it is free or once the cursor's own step is done, else
  // (another call of the connection holds it, which may run long) on a
  // thread of their own at the connection's next turn, which then lets the
  // connection go. The wait for the cursor's own step ends with the step:
  // a call that takes the lock after it (another statement's request) is
  // not waited for.
  Error CloseLocked(const Error& why) {
    if (closed) return Error();
    if (why && !complete) ctxErr = rows->InterruptError(why, false);
    std::unique_lock<CallLock> call(dc->callMu, std::try_to_lock);
    if (!call.owns_lock() && stepping.load(std::memory_order_acquire) &&
        dc->callMu.LockWhileHeldBy([this] { return stepping.load(std::memory_order_acquire); }))
      call = std::unique_lock<CallLock>(dc->callMu, std::adopt_lock);
    if (!call.owns_lock()) {
      closed = true;
      std::shared_ptr<CursorState> self = shared_from_this();
      if (TryRunDetached([self, why] {
            const HandedOverScope handedOver;
            self->CloseRows(why);
          })) {
        ctx->StopAfterDone(watchId);
        return Error();
      }
      // No thread to leave it to (CloseRows takes mu, held here): the turn
      // is waited for here.
      call.lock();
    }
    closed = true;
    const Closing c = RowsClosed(why);
    call.unlock();
    conn->Note(c.err);
    ctx->StopAfterDone(watchId);
    conn->Leave();
    Settle(c);
    return c.err;
  }

  // Closes at once when the context has ended; true when it has.
  bool ClosedByContext() {
    if (complete) return false;
    Error e = ctx->Err();
    if (!e) return false;
    CloseLocked(e);
    return true;
  }

  void CloseForContext() {
    std::lock_guard<std::mutex> lock(mu);
    if (closed) return;
    Error e = ctx->Err();
    CloseLocked(e ? e : ErrCanceled());
  }

 private:
  struct Closing {
    Error after;  // the answer of a step that had to give the session up
    Error err;    // the close's own
  };

  // Under the call lock: closes the rows, asking the interruption again
  // once a step that ran has ended.
  Closing RowsClosed(const Error& why) {
    Closing c;
    if (why && !complete) c.after = rows->InterruptError(why, true);
    c.err = rows->Close();
    return c;
  }

  // Under mu: what the close tells. Where the step that ran had to give the
  // session up, its own answer (the connection lost, and what became of the
  // transaction) follows the interruption.
  void Settle(const Closing& c) {
    if (c.after && c.after.Is(ErrBadConnection()) && !ctxErr.Is(ErrBadConnection()))
      ctxErr = ctxErr ? ctxErr.FollowedBy(c.after) : c.after;
    if (!lastErr || IsEndOfRows(lastErr)) lastErr = c.err;
  }

  // The close left to the connection's next turn.
  void CloseRows(const Error& why) {
    Closing c;
    {
      std::lock_guard<CallLock> call(dc->callMu);
      c = RowsClosed(why);
    }
    conn->Note(c.err);
    {
      std::lock_guard<std::mutex> lock(mu);
      Settle(c);
    }
    conn->Leave();
  }
};

struct TxState {
  std::shared_ptr<ConnState> conn;
  std::shared_ptr<DriverConn> dc;
  std::shared_ptr<Transaction> ti;
  ContextPtr ctx;
  std::mutex mu;
  bool done = false;
  std::uint64_t watchId = 0;

  Error End(bool commit) {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return ErrTxDone();
    Error ctxErr = commit ? ctx->Err() : Error();
    done = true;
    Error err;
    {
      std::lock_guard<CallLock> call(dc->callMu);
      err = commit && !ctxErr ? ti->Commit() : ti->Rollback();
    }
    conn->Note(err);
    ctx->StopAfterDone(watchId);
    conn->Leave();
    // A commit after the context ended rolls back and reports why.
    return ctxErr ? ctxErr : err;
  }
};

}  // namespace detail

using detail::CallLock;
using detail::CallScope;
using detail::ConnState;
using detail::CursorState;
using detail::DriverConn;
using detail::PoolState;
using detail::StmtState;
using detail::TxState;

namespace {

// TakeTurn's wait, out of the way of the call that finds the lock free.
[[gnu::noinline]] Error WaitForTurn(const std::shared_ptr<DriverConn>& dc, const ContextPtr& ctx) {
  std::optional<Clock::time_point> deadline;
  if (const std::int64_t ms = dc->turnTimeoutMs.load(std::memory_order_relaxed); ms > 0)
    deadline = Clock::now() + std::chrono::milliseconds(ms);
  const std::uint64_t watch = ctx->AfterDone([dc] { dc->callMu.Wake(); });
  const bool bHad = dc->callMu.LockUntil(*ctx, deadline);
  if (watch != 0) ctx->StopAfterDone(watch);
  if (!bHad) {
    Error e = ctx->Err();
    return e ? e : ErrDeadlineExceeded();
  }
  return Error();
}

// Takes the connection's call lock for a call under ctx: at once when it is
// free (nothing more is done then), else waited for until it is had, the
// context ends or the connection's turn time-out passes; the context's
// error then (ErrDeadlineExceeded for the time-out), the lock not had. The
// caller adopts the lock it took (a lock_guard with std::adopt_lock).
inline Error TakeTurn(const std::shared_ptr<DriverConn>& dc, const ContextPtr& ctx) {
  if (dc->callMu.try_lock()) return Error();
  return WaitForTurn(dc, ctx);
}

std::shared_ptr<CursorState> NewCursorState(const std::shared_ptr<ConnState>& conn, std::shared_ptr<Rows> rows,
                                            const ContextPtr& ctx);

// TakeTurn for a call of the cursor s (its waiting context looked up only
// when the lock is not free at once).
[[gnu::noinline]] Error WaitForCursorTurn(CursorState& s, std::unique_lock<CallLock>& call, const ContextPtr& waitCtx) {
  if (Error e = WaitForTurn(s.dc, s.WaitContext(waitCtx))) return e;
  CallLock* const mu = call.release();
  call = std::unique_lock<CallLock>(*mu, std::adopt_lock);
  return Error();
}
inline Error TakeCursorTurn(CursorState& s, std::unique_lock<CallLock>& call, const ContextPtr& waitCtx) {
  if (call.try_lock()) return Error();
  return WaitForCursorTurn(s, call, waitCtx);
}

}  // namespace

// ---- Pool ----

Pool::Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}

Pool::~Pool() { Close(); }

qm::Result<std::shared_ptr<Pool>> Pool::Open(std::string_view driverName, std::string dataSource) {
  std::shared_ptr<Driver> driver = FindDriver(driverName);
  if (!driver) return Error::New(Sprintf("dbi: unknown driver %q (not registered)", driverName));
  return OpenDriver(std::move(driver), std::move(dataSource));
}

std::shared_ptr<Pool> Pool::OpenDriver(std::shared_ptr<Driver> driver, std::string dataSource) {
  if (!driver) return nullptr;
  auto state = std::make_shared<PoolState>();
  state->driver = std::move(driver);
  state->dataSource = std::move(dataSource);
  return std::shared_ptr<Pool>(new Pool(std::move(state)));
}

qm::Result<std::shared_ptr<Conn>> Pool::Pin(const ContextPtr& ctxIn) {
  const ContextPtr ctx = OrBackground(ctxIn);
  if (Error e = ctx->Err()) return e;
  PoolState& p = *state_;
  std::shared_ptr<DriverConn> dc;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.closed) return ErrPoolClosed();
    ++p.inUse;
    if (!p.idle.empty()) {
      dc = std::move(p.idle.back());
      p.idle.pop_back();
    } else {
      ++p.open;
    }
  }
  if (!dc) {
    qm::Result<std::shared_ptr<Connection>> opened = p.driver->Open(p.dataSource);
    if (!opened.ok() || !opened.value()) {
      // A connection that came with its error is not used; closing it
      // releases whatever it still holds.
      if (opened.has_value() && opened.value()) opened.value()->Close();
      std::lock_guard<std::mutex> lock(p.mu);
      --p.open;
      --p.inUse;
      return opened.ok() ? Error::New("dbi: the driver opened no connection") : opened.error();
    }
    dc = std::make_shared<DriverConn>(std::move(opened.value()));
    bool closedMeanwhile = false;
    {
      std::lock_guard<std::mutex> lock(p.mu);
      if (p.closed) {
        closedMeanwhile = true;
        --p.open;
        --p.inUse;
      }
    }
    if (closedMeanwhile) {
      dc->Close();
      return ErrPoolClosed();
    }
  }
  auto conn = std::make_shared<ConnState>();
  conn->pool = state_;
  conn->dc = std::move(dc);
  return std::shared_ptr<Conn>(new Conn(std::move(conn)));
}

Error Pool::Close() {
  std::vector<std::shared_ptr<DriverConn>> idle;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return Error();
    state_->closed = true;
    idle.swap(state_->idle);
    state_->open -= static_cast<int>(idle.size());
  }
  Error first;
  for (auto& dc : idle) {
    Error e = dc->Close();
    if (!first) first = e;
  }
  return first;
}

void Pool::SetMaxIdle(int n) {
  std::vector<std::shared_ptr<DriverConn>> surplus;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->maxIdle = n < 0 ? 0 : n;
    while (static_cast<int>(state_->idle.size()) > state_->maxIdle) {
      surplus.push_back(std::move(state_->idle.back()));
      state_->idle.pop_back();
      --state_->open;
    }
  }
  for (auto& dc : surplus) dc->Close();
}

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return {state_->open, state_->inUse, static_cast<int>(state_->idle.size())};
}

// ---- Outcome ----

Outcome::Outcome(std::shared_ptr<DriverConn> dc, std::shared_ptr<ExecResult> result)
    : dc_(std::move(dc)), result_(std::move(result)) {}

qm::Result<std::int64_t> Outcome::RowsAffected() const {
  std::lock_guard<CallLock> call(dc_->callMu);
  return result_->RowsAffected();
}

qm::Result<std::int64_t> Outcome::LastInsertId() const {
  std::lock_guard<CallLock> call(dc_->callMu);
  return result_->LastInsertId();
}

// ---- Conn ----

Conn::Conn(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}

Conn::~Conn() { state_->Close(false); }

qm::Result<std::shared_ptr<Stmt>> Conn::Prepare(const ContextPtr& ctxIn, const std::string& query) {
  const ContextPtr ctx = OrBackground(ctxIn);
  if (Error e = state_->Enter()) return e;
  CallScope scope(*state_);
  if (Error e = ctx->Err()) return e;
  DriverConn& dc = *state_->dc;
  if (Error e = TakeTurn(state_->dc, ctx)) return e;
  std::lock_guard<CallLock> call(dc.callMu, std::adopt_lock);
  qm::Result<std::shared_ptr<Statement>> r = dc.ci->PrepareContext(ctx, query);
  state_->Note(r.error());
  if (!r.ok()) return r.error();
  if (!r.value()) return Error::New("dbi: the driver prepared no statement");
  auto st = std::make_shared<StmtState>();
  st->conn = state_;
  st->dc = state_->dc;
  st->si = std::move(r.value());
  state_->AddStatement(st);
  return std::shared_ptr<Stmt>(new Stmt(std::move(st)));
}

qm::Result<Outcome> Conn::Exec(const ContextPtr& ctxIn, const std::string& query, std::vector<NamedValue> args) {
  const ContextPtr ctx = OrBackground(ctxIn);
  if (Error e = state_->Enter()) return e;
  CallScope scope(*state_);
  if (Error e = ctx->Err()) return e;
  DriverConn& dc = *state_->dc;
  if (Error e = TakeTurn(state_->dc, ctx)) return e;
  std::lock_guard<CallLock> call(dc.callMu, std::adopt_lock);
  if (Error e = PrepareArguments(*dc.ci, nullptr, args)) {
    state_->Note(e);
    return e;
  }
  qm::Result<std::shared_ptr<ExecResult>> r = dc.ci->ExecContext(ctx, query, std::move(args));
  state_->Note(r.error());
  if (!r.ok()) return r.error();
  if (!r.value()) return Error::New("dbi: the driver returned no result");
  return Outcome(state_->dc, std::move(r.value()));
}

qm::Result<std::shared_ptr<Cursor>> Conn::Query(const ContextPtr& ctxIn, const std::string& query,
                                                std::vector<NamedValue> args) {
  return this->query(ctxIn, &query, nullptr, args);
}

qm::Result<std::shared_ptr<Cursor>> Conn::Query(const ContextPtr& ctxIn, std::string&& query,
                                                std::vector<NamedValue> args) {
  return this->query(ctxIn, nullptr, &query, args);
}

qm::Result<std::shared_ptr<Cursor>> Conn::query(const ContextPtr& ctxIn, const std::string* pConst,
                                                std::string* pTaken, std::vector<NamedValue>& args) {
  const ContextPtr ctx = OrBackground(ctxIn);
  if (Error e = state_->Enter()) return e;
  CallScope scope(*state_);
  if (Error e = ctx->Err()) return e;
  std::shared_ptr<Rows> rows;
  {
    DriverConn& dc = *state_->dc;
    if (Error e = TakeTurn(state_->dc, ctx)) return e;
    std::lock_guard<CallLock> call(dc.callMu, std::adopt_lock);
    if (Error e = PrepareArguments(*dc.ci, nullptr, args)) {
      state_->Note(e);
      return e;
    }
    qm::Result<std::shared_ptr<Rows>> r = pTaken ? dc.ci->QueryContextTaking(ctx, std::move(*pTaken), std::move(args))
                                                 : dc.ci->QueryContext(ctx, *pConst, std::move(args));
    state_->Note(r.error());
    if (!r.ok()) {
      // Rows that came with the error would otherwise stay open for good.
      if (r.has_value() && r.value()) r.value()->Close();
      return r.error();
    }
    if (!r.value()) return Error::New("dbi: the driver returned no rows");
    rows = std::move(r.value());
  }
  scope.Hand();
  return Cursor::Make(NewCursorState(state_, std::move(rows), ctx));
}

qm::Result<std::shared_ptr<Tx>> Conn::BeginTx(const ContextPtr& ctxIn, const TxOptions& options) {
  const ContextPtr ctx = OrBackground(ctxIn);
  if (Error e = state_->Enter()) return e;
  CallScope scope(*state_);
  if (Error e = ctx->Err()) return e;
  std::shared_ptr<Transaction> ti;
  {
    DriverConn& dc = *state_->dc;
    if (Error e = TakeTurn(state_->dc, ctx)) return e;
    std::lock_guard<CallLock> call(dc.callMu, std::adopt_lock);
    qm::Result<std::shared_ptr<Transaction>> r = dc.ci->BeginTx(ctx, options);
    state_->Note(r.error());
    if (!r.ok()) return r.error();
    if (!r.value()) return Error::New("dbi: the driver began no transaction");
    ti = std::move(r.value());
  }
  auto tx = std::make_shared<TxState>();
  tx->conn = state_;
  tx->dc = state_->dc;
  tx->ti = std::move(ti);
  tx->ctx = ctx;
  scope.Hand();
  {
    std::lock_guard<std::mutex> lock(tx->mu);
    std::weak_ptr<TxState> weak = tx;
    tx->watchId = ctx->AfterDone([weak] {
      if (auto t = weak.lock()) RunDetached([t] {
        const HandedOverScope handedOver;
        t->End(false);
      });
    });
  }
  return std::shared_ptr<Tx>(new Tx(std::move(tx)));
}

Error Conn::Ping(const ContextPtr& ctxIn) {
  const ContextPtr ctx = OrBackground(ctxIn);
  if (Error e = state_->Enter()) return e;
  CallScope scope(*state_);
  if (Error e = ctx->Err()) return e;
  DriverConn& dc = *state_->dc;
  if (Error e = TakeTurn(state_->dc, ctx)) return e;
  std::lock_guard<CallLock> call(dc.callMu, std::adopt_lock);
  Error e = dc.ci->Ping(ctx);
  state_->Note(e);
  return e;
}

bool Conn::Discarded() const { return state_->dc->bad.load(); }

void Conn::SetTurnTimeout(std::chrono::milliseconds timeout) {
  state_->dc->turnTimeoutMs.store(timeout.count() > 0 ? timeout.count() : 0, std::memory_order_relaxed);
}

Error Conn::Raw(const std::function<Error(Connection&)>& fn) {
  if (Error e = state_->Enter()) return e;
  CallScope scope(*state_);
  DriverConn& dc = *state_->dc;
  std::lock_guard<CallLock> call(dc.callMu);
  Error e = fn(*dc.ci);
  state_->Note(e);
  return e;
}

Error Conn::Close() { return state_->Close(true); }

// ---- Stmt ----

Stmt::Stmt(std::shared_ptr<StmtState> state) : state_(std::move(state)) {}

Stmt::~Stmt() { Close(); }

qm::Result<Outcome> Stmt::Exec(const ContextPtr& ctxIn, std::vector<NamedValue> args) {
  const ContextPtr ctx = OrBackground(ctxIn);
  ConnState& conn = *state_->conn;
  if (Error e = conn.Enter()) return e;
  CallScope scope(conn);
  if (Error e = ctx->Err()) return e;
  DriverConn& dc = *state_->dc;
  if (Error e = TakeTurn(state_->dc, ctx)) return e;
  std::lock_guard<CallLock> call(dc.callMu, std::adopt_lock);
  if (state_->closed) return Error::New("dbi: the statement is closed");
  if (Error e = PrepareArguments(*dc.ci, state_->si.get(), args)) {
    conn.Note(e);
    return e;
  }
  qm::Result<std::shared_ptr<ExecResult>> r = state_->si->ExecContext(ctx, std::move(args));
  conn.Note(r.error());
  if (!r.ok()) return r.error();
  if (!r.value()) return Error::New("dbi: the driver returned no result");
  return Outcome(state_->dc, std::move(r.value()));
}

qm::Result<std::shared_ptr<Cursor>> Stmt::Query(const ContextPtr& ctxIn, std::vector<NamedValue> args) {
  const ContextPtr ctx = OrBackground(ctxIn);
  ConnState& conn = *state_->conn;
  if (Error e = conn.Enter()) return e;
  CallScope scope(conn);
  if (Error e = ctx->Err()) return e;
  std::shared_ptr<Rows> rows;
  {
    DriverConn& dc = *state_->dc;
    if (Error e = TakeTurn(state_->dc, ctx)) return e;
    std::lock_guard<CallLock> call(dc.callMu, std::adopt_lock);
    if (state_->closed) return Error::New("dbi: the statement is closed");
    if (Error e = PrepareArguments(*dc.ci, state_->si.get(), args)) {
      conn.Note(e);
      return e;
    }
    qm::Result<std::shared_ptr<Rows>> r = state_->si->QueryContext(ctx, std::move(args));
    conn.Note(r.error());
    if (!r.ok()) {
      if (r.has_value() && r.value()) r.value()->Close();
      return r.error();
    }
    if (!r.value()) return Error::New("dbi: the driver returned no rows");
    rows = std::move(r.value());
  }
  scope.Hand();
  return Cursor::Make(NewCursorState(state_->conn, std::move(rows), ctx));
}

Error Stmt::Close() {
  std::lock_guard<CallLock> call(state_->dc->callMu);
  // A statement outlives its connection's release only as closed.
  if (state_->dc->closed) return Error();
  return state_->CloseLocked();
}

// ---- Cursor ----

namespace {

std::shared_ptr<CursorState> NewCursorState(const std::shared_ptr<ConnState>& conn, std::shared_ptr<Rows> rows,
                                            const ContextPtr& ctx) {
  auto cs = std::make_shared<CursorState>();
  cs->conn = conn;
  cs->dc = conn->dc;
  cs->rows = std::move(rows);
  cs->ctx = ctx;
  // Nothing can end a request whose whole answer is in (no thread shares the
  // rows yet): no context ends its cursor.
  cs->complete = cs->rows->AnswerComplete();
  if (cs->complete) return cs;
  // A context that ended while the query ran (a cancel that came as the
  // request finished) closes the cursor at its first step or its close:
  // until then the caller can still read what the finished request
  // reports about itself.
  if (ctx->Err()) return cs;
  {
    std::lock_guard<std::mutex> lock(cs->mu);
    // The close may wait for a running step of the cursor, so it runs on a
    // thread of its own rather than on the thread that ended the context.
    cs->watchId = ctx->AfterDone(std::weak_ptr<void>(cs), [](std::shared_ptr<void> p) {
      std::shared_ptr<CursorState> s = std::static_pointer_cast<CursorState>(std::move(p));
      RunDetached([s] {
        const HandedOverScope handedOver;
        s->CloseForContext();
      });
    });
  }
  return cs;
}

}  // namespace

Cursor::Cursor(std::shared_ptr<CursorState> state) : state_(std::move(state)) {}

std::shared_ptr<Cursor> Cursor::Make(std::shared_ptr<CursorState> state) {
  struct Made final : Cursor {
    explicit Made(std::shared_ptr<CursorState> s) : Cursor(std::move(s)) {}
  };
  return std::make_shared<Made>(std::move(state));
}

Cursor::~Cursor() { Close(); }

qm::Result<std::vector<std::string>> Cursor::Columns(const ContextPtr& waitCtx) {
  CursorState& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return ErrCursorClosed();
  std::unique_lock<CallLock> call(s.dc->callMu, std::defer_lock);
  if (Error e = TakeCursorTurn(s, call, waitCtx)) return e;
  return s.rows->Columns();
}

qm::Result<std::vector<ColumnType>> Cursor::ColumnTypes(const ContextPtr& waitCtx) {
  CursorState& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.closed) return ErrCursorClosed();
  std::unique_lock<CallLock> call(s.dc->callMu, std::defer_lock);
  if (Error e = TakeCursorTurn(s, call, waitCtx)) return e;
  Rows& rows = *s.rows;
  return ColumnTypesOf(rows, rows.Columns());
}

std::vector<ColumnType> ColumnTypesOf(Rows& rows, std::vector<std::string> asNames) {
  std::vector<ColumnType> types;
  types.reserve(asNames.size());
  for (std::string& name : asNames) {
    const int i = static_cast<int>(types.size());
    ColumnType t;
    t.name = std::move(name);
    t.databaseTypeName = rows.ColumnTypeDatabaseTypeName(i);
    t.length = rows.ColumnTypeLength(i);
    t.nullable = rows.ColumnTypeNullable(i);
    t.precisionScale = rows.ColumnTypePrecisionScale(i);
    t.scanType = rows.ColumnTypeScanType(i);
    types.push_back(std::move(t));
  }
  return types;
}

bool Cursor::Next(std::vector<Value>& row, const ContextPtr& waitCtx) {
  CursorState& s = *state_;
  return NextWith(
      [&](Rows& rows) {
        if (!s.columnCount) s.columnCount = rows.Columns().size();
        row.assign(*s.columnCount, Value());
        return rows.Next(row);
      },
      nullptr, waitCtx);
}

namespace {

// What a step of the cursor s that gave no row leaves: under the cursor's
// lock, the end, an error, a closed cursor, an ended context or a turn that
// did not come (errTurn) are told and the cursor closed where it ends.
[[gnu::noinline]] bool StepEnded(CursorState& s, const Error& err, const Error& errTurn, bool bStepped, bool bMore,
                                 bool* pbWasClosed) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (pbWasClosed != nullptr) *pbWasClosed = !bStepped && s.closed;
  if (!bStepped) {
    if (s.closed) return false;
    // Its context ended (which stays so): closed now, its rows lost.
    if (s.ClosedByContext()) return false;
    // The turn did not come: nothing was read, and the cursor stays open.
    s.turnErr = errTurn ? errTurn : ErrCanceled();
    s.turnMissed.store(true, std::memory_order_relaxed);
    return false;
  }
  s.conn->Note(err);
  if (s.closed) {
    // Closed by another thread since the step: a failed step still says
    // why the rows ended.
    if (!IsEndOfRows(err) && !s.ctxErr && (!s.lastErr || IsEndOfRows(s.lastErr))) s.lastErr = err;
    return false;
  }
  s.lastErr = err;
  if (!IsEndOfRows(err) || !bMore) s.CloseLocked(Error());
  return false;
}

}  // namespace

bool Cursor::nextWith(Error (*step)(void*, Rows&), void* arg, bool* pbWasClosed, const ContextPtr& waitCtx) {
  CursorState& s = *state_;
  // A row of an open cursor takes the call lock alone; the end, an error,
  // a closed cursor, an ended context or a turn that did not come take the
  // cursor's lock as well (StepEnded).
  // A cursor closed, or whose context has ended, waits for no turn.
  if (s.closed.load(std::memory_order_acquire)) return StepEnded(s, Error(), Error(), false, false, pbWasClosed);
  if (!s.dc->callMu.try_lock()) {
    if (Error errTurn = WaitForTurn(s.dc, s.WaitContext(waitCtx)))
      return StepEnded(s, Error(), errTurn, false, false, pbWasClosed);
  }
  // The turn is had. The step holds it, and a close waits for the step
  // while the stepping mark is up; both are let go however the step ends.
  struct Stepping {
    CursorState& s;
    explicit Stepping(CursorState& st) : s(st) { s.stepping.store(true, std::memory_order_release); }
    ~Stepping() {
      s.stepping.store(false, std::memory_order_release);
      s.dc->callMu.unlock();
    }
    Stepping(const Stepping&) = delete;
    Stepping& operator=(const Stepping&) = delete;
  };
  Error err;
  bool bStepped = false, bMore = false;
  {
    const Stepping stepping(s);
    if (!s.closed && (s.complete || !s.ctx->Err())) {
      err = step(arg, *s.rows);
      if (s.turnMissed.load(std::memory_order_relaxed)) s.turnMissed.store(false, std::memory_order_relaxed);
      if (!err) {
        if (pbWasClosed != nullptr) *pbWasClosed = false;
        return true;
      }
      bStepped = true;
      if (IsEndOfRows(err)) bMore = s.rows->HasNextResultSet();
    }
  }
  return StepEnded(s, err, Error(), bStepped, bMore, pbWasClosed);
}

bool Cursor::NextResultSet(const ContextPtr& waitCtx) {
  CursorState& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  s.turnMissed.store(false, std::memory_order_relaxed);
  if (s.closed || s.ClosedByContext()) return false;
  Error err;
  {
    std::unique_lock<CallLock> call(s.dc->callMu, std::defer_lock);
    if (Error e = TakeCursorTurn(s, call, waitCtx)) {
      // Its context ended: closed, the results to come lost. Else the turn
      // did not come, and the cursor stays on its result.
      if (!s.ClosedByContext()) {
        s.turnErr = e;
        s.turnMissed.store(true, std::memory_order_relaxed);
      }
      return false;
    }
    s.columnCount.reset();
    err = s.rows->NextResultSet();
  }
  if (!err) return true;
  s.conn->Note(err);
  s.lastErr = err;
  s.CloseLocked(Error());
  return false;
}

Error Cursor::Err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->ctxErr) return state_->ctxErr;
  if (state_->turnMissed.load(std::memory_order_relaxed) && !state_->closed) return state_->turnErr;
  if (state_->lastErr && !IsEndOfRows(state_->lastErr)) return state_->lastErr;
  return Error();
}

bool Cursor::IsClosed() const { return state_->closed.load(std::memory_order_acquire); }

bool Cursor::AnswerComplete() const { return state_->complete; }  // set once, before the cursor is shared

bool Cursor::ContextEnded() const { return state_->ctx->Done(); }

const ContextPtr& Cursor::Ctx() const { return state_->ctx; }

bool Cursor::TurnMissed() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->turnMissed.load(std::memory_order_relaxed) && !state_->closed;
}

Error Cursor::Close() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->CloseLocked(Error());
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<TxState> state) : state_(std::move(state)) {}

Tx::~Tx() { Rollback(); }

Error Tx::Commit() { return state_->End(true); }

Error Tx::Rollback() { return state_->End(false); }

}  // namespace qm::dbi
