#include "platform/Context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qm {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;
  int eventFd = -1;  // created on the first PollFd, signalled when the state ends
  std::vector<std::weak_ptr<State>> children;
  std::optional<Clock::time_point> deadline;

  ~State() {
    if (eventFd >= 0) ::close(eventFd);
  }

  // Ends this state and every descendant with `why`; the first end wins.
  void End(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
      if (eventFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(eventFd, &one, sizeof one);
      }
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->End(why);
    }
  }

  Error Check() {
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

Context::Context(std::shared_ptr<State> state, std::optional<Clock::time_point> deadline)
    : state_(std::move(state)), deadline_(deadline) {}

Context::~Context() = default;

ContextPtr Context::Background() {
  static const ContextPtr root(new Context(std::make_shared<State>(), std::nullopt));
  return root;
}

std::pair<ContextPtr, CancelFunc> Context::Derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  const ContextPtr base = parent ? parent : Background();
  if (base->deadline_ && (!deadline || *base->deadline_ < *deadline)) deadline = base->deadline_;
  auto state = std::make_shared<State>();
  state->deadline = deadline;
  {
    std::lock_guard<std::mutex> lock(base->state_->mu);
    if (base->state_->err) {
      state->err = base->state_->err;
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
  return Derive(parent, Clock::now() + timeout);
}

Error Context::Err() const { return state_->Check(); }

bool Context::WaitFor(Clock::duration timeout) const {
  Clock::time_point until = Clock::now() + timeout;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return !state_->err.IsNil(); });
  }
  return Done();
}

PollOutcome Context::PollFd(int fd, short events, std::optional<Clock::duration> timeout) const {
  PollOutcome out;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> until;
  if (timeout) until = start + *timeout;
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
