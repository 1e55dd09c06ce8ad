// Cancellation contexts: a tree of contexts where cancelling one cancels all
// contexts derived from it, and a deadline ends a context by itself. A
// blocked wait (WaitFor, PollFd) wakes as soon as its context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/Error.h"

namespace qm {

using Clock = std::chrono::steady_clock;

class Context;
using ContextPtr = std::shared_ptr<Context>;
// Cancels its context (and every context derived from it). Idempotent,
// callable from any thread.
using CancelFunc = std::function<void()>;

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

struct PollOutcome {
  bool ready = false;     // the descriptor is ready for the asked events
  bool timedOut = false;  // the caller's own time-out passed
  Error ctxErr;           // set when the context ended first
  int revents = 0;        // poll(2) result bits when ready
  int sysErrno = 0;       // set when poll(2) itself failed
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never ends, has no deadline.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // No error while the context runs; ErrCanceled() or ErrDeadlineExceeded() once it ended.
  Error Err() const;
  bool Done() const { return !Err().IsNil(); }
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until `fd` is ready for `events` (poll(2) bits), the context
  // ends, or `timeout` passes (none: wait for the first two only).
  PollOutcome PollFd(int fd, short events, std::optional<Clock::duration> timeout) const;

  // Arranges for `fn` to run once when the context ends: on the thread that
  // cancels it, or for a deadline on a timer thread of the library's own
  // (started on first need). `fn` must be quick and must not block; hand
  // longer work to a thread of its own. When the context has already ended,
  // `fn` runs at once on this thread and 0 is returned; the root context
  // never ends, so `fn` is dropped and 0 returned. Otherwise the result
  // identifies the registration for StopAfterDone.
  std::uint64_t AfterDone(std::function<void()> fn) const;
  // AfterDone for work on an object held weakly: fn(target) runs as `fn`
  // above would, if the target still lives then. It is kept without an
  // allocation of its own (a cursor watches its context on every request).
  std::uint64_t AfterDone(std::weak_ptr<void> target, void (*fn)(std::shared_ptr<void>)) const;
  // Removes a registration; true when `fn` had not started and now never
  // will, false when it already ran or is running.
  bool StopAfterDone(std::uint64_t id) const;

  struct State;  // shared with the cancel functions
  struct Callback;

 private:
  explicit Context(std::shared_ptr<State> state, std::optional<Clock::time_point> deadline);
  std::uint64_t Register(Callback&& cb) const;
  static std::pair<ContextPtr, CancelFunc> Derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
};

// Calls a context's cancel function when the scope ends, so that what the
// context holds (a deadline's timer, its registrations) goes with the scope
// that made it; an empty function is left alone.
class CancelAtScopeEnd {
 public:
  explicit CancelAtScopeEnd(CancelFunc cancel) : m_cancel(std::move(cancel)) {}
  CancelAtScopeEnd(const CancelAtScopeEnd&) = delete;
  CancelAtScopeEnd& operator=(const CancelAtScopeEnd&) = delete;
  ~CancelAtScopeEnd() {
    if (m_cancel) m_cancel();
  }

 private:
  CancelFunc m_cancel;
};

// `parent` (the background context when null) with a deadline `timeout`
// ahead, or `parent` itself for a zero timeout; the deadline's timer is
// released when this goes.
class ScopedTimeout {
 public:
  ScopedTimeout(const ContextPtr& parent, Clock::duration timeout)
      : ScopedTimeout(timeout == Clock::duration::zero()
                          ? std::pair<ContextPtr, CancelFunc>(parent ? parent : Context::Background(), nullptr)
                          : Context::WithTimeout(parent ? parent : Context::Background(), timeout)) {}
  const ContextPtr& ctx() const { return m_ctx; }

 private:
  explicit ScopedTimeout(std::pair<ContextPtr, CancelFunc> made)
      : m_ctx(std::move(made.first)), m_release(std::move(made.second)) {}
  ContextPtr m_ctx;
  CancelAtScopeEnd m_release;
};

}  // namespace qm
