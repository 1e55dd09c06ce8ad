#include "platform/Context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

const Error& ErrCanceled() {
  // Never destroyed: threads still running at exit may compare against it.
  static const Error& e = *new Error(Error::New("context canceled"));
  return e;
}

const Error& ErrDeadlineExceeded() {
  // Never destroyed: threads still running at exit may compare against it.
  static const Error& e = *new Error(Error::New("context deadline exceeded"));
  return e;
}

namespace {

// Waits where no event descriptor could be made poll in slices of this
// length, so a cancel is still noticed soon.
constexpr int kFallbackSliceMs = 10;

// `from + d` without overflowing for very long durations.
Clock::time_point SaturatingAdd(Clock::time_point from, Clock::duration d) {
  if (d > Clock::time_point::max() - from) return Clock::time_point::max();
  return from + d;
}

}  // namespace

// What runs once a context ends: a function, or a function of an object
// held weakly, which runs only while the object lives.
struct Context::Callback {
  std::uint64_t id = 0;
  std::function<void()> fn;
  std::weak_ptr<void> target;
  void (*pfnTarget)(std::shared_ptr<void>) = nullptr;

  void Run() {
    if (pfnTarget == nullptr) {
      fn();
    } else if (std::shared_ptr<void> t = target.lock()) {
      pfnTarget(std::move(t));
    }
  }
};

struct Context::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;
  // Set with err (under mu): lets Check answer a context that has not ended
  // and has no deadline without taking the lock.
  std::atomic<bool> ended{false};
  bool root = false;  // the root never ends and keeps no children
  int eventFd = -1;   // created on the first PollFd, signalled when the state ends
  bool watched = false;  // registered with the deadline timer
  std::vector<std::weak_ptr<State>> children;
  std::optional<Clock::time_point> deadline;
  std::uint64_t nextCallbackId = 0;
  std::vector<Callback> callbacks;

  ~State() {
    if (eventFd >= 0) ::close(eventFd);
  }

  // Ends this state and every descendant with `why`; the first end wins.
  void End(const Error& why);

  Error Check() {
    if (!deadline && !ended.load(std::memory_order_acquire)) return Error();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err || !deadline || Clock::now() < *deadline) return err;
    }
    End(ErrDeadlineExceeded());
    std::lock_guard<std::mutex> lock(mu);
    return err;
  }

  int Fd() {
    std::lock_guard<std::mutex> lock(mu);
    if (eventFd < 0) {
      eventFd = ::eventfd(err ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return eventFd;
  }
};

namespace {

// Ends contexts whose deadline passes while callbacks wait for them; contexts
// nobody waits on this way end lazily, when they are next asked.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* const timer = new DeadlineTimer;  // its thread outlives static destruction
    return *timer;
  }

  void Watch(const std::shared_ptr<Context::State>& state, Clock::time_point when) {
    std::lock_guard<std::mutex> lock(mu_);
    due_.emplace(when, state);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
  }

  void Unwatch(const Context::State* state, Clock::time_point when) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [first, last] = due_.equal_range(when);
    for (auto it = first; it != last; ++it) {
      auto s = it->second.lock();
      if (!s || s.get() == state) {
        due_.erase(it);
        return;
      }
    }
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const Clock::time_point next = due_.begin()->first;
      if (Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      std::weak_ptr<Context::State> weak = due_.begin()->second;
      due_.erase(due_.begin());
      lock.unlock();
      if (auto s = weak.lock()) s->Check();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> due_;
  bool started_ = false;
};

}  // namespace

void Context::State::End(const Error& why) {
  std::vector<std::weak_ptr<State>> kids;
  std::vector<Callback> toRun;
  bool unwatch = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (err || root) return;
    err = why;
    ended.store(true, std::memory_order_release);
    kids.swap(children);
    toRun.swap(callbacks);
    unwatch = watched;
    if (eventFd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(eventFd, &one, sizeof one);
    }
  }
  cv.notify_all();
  if (unwatch) DeadlineTimer::Instance().Unwatch(this, *deadline);
  for (auto& weak : kids) {
    if (auto kid = weak.lock()) kid->End(why);
  }
  for (Callback& entry : toRun) entry.Run();
}

Context::Context(std::shared_ptr<State> state, std::optional<Clock::time_point> deadline)
    : state_(std::move(state)), deadline_(deadline) {}

Context::~Context() = default;

ContextPtr Context::Background() {
  // Never destroyed: contexts derived on threads still running at exit use it.
  static const ContextPtr& root = *new ContextPtr([] {
    auto state = std::make_shared<State>();
    state->root = true;
    return ContextPtr(new Context(state, std::nullopt));
  }());
  return root;
}

std::pair<ContextPtr, CancelFunc> Context::Derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  const ContextPtr base = parent ? parent : Background();
  if (base->deadline_ && (!deadline || *base->deadline_ < *deadline)) deadline = base->deadline_;
  auto state = std::make_shared<State>();
  state->deadline = deadline;
  if (!base->state_->root) {
    std::lock_guard<std::mutex> lock(base->state_->mu);
    if (base->state_->err) {
      state->err = base->state_->err;
      state->ended.store(true, std::memory_order_release);
    } else {
      auto& kids = base->state_->children;
      // Drop children that are gone so long-lived parents do not grow.
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }), kids.end());
      kids.push_back(state);
    }
  }
  ContextPtr ctx(new Context(state, deadline));
  std::weak_ptr<State> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->End(ErrCanceled());
  };
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) { return Derive(parent, std::nullopt); }

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return Derive(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return Derive(parent, SaturatingAdd(Clock::now(), timeout));
}

Error Context::Err() const { return state_->Check(); }

bool Context::WaitFor(Clock::duration timeout) const {
  Clock::time_point until = SaturatingAdd(Clock::now(), timeout);
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return !state_->err.IsNil(); });
  }
  return Done();
}

std::uint64_t Context::AfterDone(std::function<void()> fn) const {
  Callback cb;
  cb.fn = std::move(fn);
  return Register(std::move(cb));
}

std::uint64_t Context::AfterDone(std::weak_ptr<void> target, void (*fn)(std::shared_ptr<void>)) const {
  Callback cb;
  cb.target = std::move(target);
  cb.pfnTarget = fn;
  return Register(std::move(cb));
}

std::uint64_t Context::Register(Callback&& cb) const {
  if (state_->root) return 0;
  if (state_->Check().IsNil()) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->err) {
      const std::uint64_t id = ++state_->nextCallbackId;
      cb.id = id;
      state_->callbacks.push_back(std::move(cb));
      if (state_->deadline && !state_->watched) {
        state_->watched = true;
        DeadlineTimer::Instance().Watch(state_, *state_->deadline);
      }
      return id;
    }
  }
  cb.Run();
  return 0;
}

bool Context::StopAfterDone(std::uint64_t id) const {
  if (id == 0) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& list = state_->callbacks;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->id == id) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

PollOutcome Context::PollFd(int fd, short events, std::optional<Clock::duration> timeout) const {
  PollOutcome out;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> until;
  if (timeout) until = SaturatingAdd(start, *timeout);
  const int efd = state_->Fd();
  for (;;) {
    if (Error e = Err()) {
      out.ctxErr = e;
      return out;
    }
    std::optional<Clock::time_point> wake = until;
    if (deadline_ && (!wake || *deadline_ < *wake)) wake = deadline_;
    int waitMs = -1;
    if (wake) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<long long>(left + 1, 0, 1 << 30));
    }
    if (efd < 0 && !state_->root && (waitMs < 0 || waitMs > kFallbackSliceMs)) waitMs = kFallbackSliceMs;
    pollfd fds[2] = {{fd, events, 0}, {efd, POLLIN, 0}};
    const int n = ::poll(fds, efd >= 0 ? 2 : 1, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.sysErrno = errno;
      return out;
    }
    if (n > 0 && fds[0].revents != 0) {
      out.ready = true;
      out.revents = fds[0].revents;
      return out;
    }
    if (until && Clock::now() >= *until && !Done()) {
      out.timedOut = true;
      return out;
    }
  }
}

}  // namespace qm
