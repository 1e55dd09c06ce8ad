#include "platform/Context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFromAnotherThreadWakesABlockedPollWithin20ms) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The wake-up is measured from the moment of the cancel; the best of three
  // tries keeps a heavily loaded machine from failing a sound build.
  Clock::duration best = Clock::duration::max();
  for (int attempt = 0; attempt < 3 && best >= 20ms; ++attempt) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<std::int64_t> cancelledAt{0};
    std::thread canceller([cancel = cancel, &cancelledAt] {
      std::this_thread::sleep_for(30ms);
      cancelledAt = Clock::now().time_since_epoch().count();
      cancel();
    });
    const PollOutcome out = ctx->PollFd(fds[0], POLLIN, 10s);
    const auto woke = Clock::now();
    canceller.join();
    EXPECT_FALSE(out.ready);
    EXPECT_TRUE(out.ctxErr.Is(ErrCanceled()));
    best = std::min(best, woke - Clock::time_point(Clock::duration(cancelledAt.load())));
  }
  EXPECT_LT(best, 20ms);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Context, AfterDoneRunsOnceOnCancelDeadlineOrParentEnd) {
  // Cancel from another thread.
  {
    auto [ctx, cancel] = Context::WithCancel(nullptr);
    std::atomic<int> runs{0};
    EXPECT_NE(ctx->AfterDone([&] { ++runs; }), 0u);
    std::thread([cancel = cancel] { cancel(); }).join();
    cancel();
    EXPECT_EQ(runs.load(), 1);
  }
  // A deadline nobody polls still ends the context and runs the callback.
  {
    auto [ctx, cancel] = Context::WithTimeout(nullptr, 20ms);
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    ctx->AfterDone([&] {
      std::lock_guard<std::mutex> lock(mu);
      ran = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return ran; }));
    EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded()));
    cancel();
  }
  // A parent's cancel reaches callbacks of derived contexts; stopped ones stay quiet.
  {
    auto [parent, cancelParent] = Context::WithCancel(nullptr);
    auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
    std::atomic<int> runs{0};
    child->AfterDone([&] { ++runs; });
    const std::uint64_t stopped = child->AfterDone([&] { runs += 100; });
    EXPECT_TRUE(child->StopAfterDone(stopped));
    EXPECT_FALSE(child->StopAfterDone(stopped));
    cancelParent();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(child->Err().Is(ErrCanceled()));
    // Already ended: runs at once.
    EXPECT_EQ(child->AfterDone([&] { ++runs; }), 0u);
    EXPECT_EQ(runs.load(), 2);
    cancelChild();
  }
  // The root never ends.
  bool rootRan = false;
  EXPECT_EQ(Context::Background()->AfterDone([&] { rootRan = true; }), 0u);
  EXPECT_FALSE(rootRan);
}

TEST(Context, DeadlineEndsChildrenAndParentCancelPropagates) {
  auto [parent, cancelParent] = Context::WithCancel(nullptr);
  auto [child, cancelChild] = Context::WithTimeout(parent, 20ms);
  auto [grandchild, cancelGrandchild] = Context::WithCancel(child);
  EXPECT_FALSE(grandchild->Done());
  EXPECT_TRUE(grandchild->WaitFor(5s));
  EXPECT_TRUE(grandchild->Err().Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(parent->Done());
  cancelParent();
  auto [late, cancelLate] = Context::WithCancel(parent);
  EXPECT_TRUE(late->Err().Is(ErrCanceled()));
  cancelChild();
  cancelGrandchild();
  cancelLate();
}

// A scoped time-out is its parent for a zero time-out (the background for
// none), else a child with the deadline; leaving the scope ends the child
// (its timer released), never the parent.
TEST(Context, ScopedTimeoutEndsItsChildWithItsScope) {
  auto [parent, cancelParent] = Context::WithCancel(nullptr);
  {
    const ScopedTimeout none(parent, Clock::duration::zero());
    EXPECT_EQ(none.ctx(), parent);
    const ScopedTimeout background(nullptr, Clock::duration::zero());
    EXPECT_EQ(background.ctx(), Context::Background());
  }
  ContextPtr child;
  {
    const ScopedTimeout bound(parent, 1h);
    child = bound.ctx();
    ASSERT_NE(child, parent);
    ASSERT_TRUE(child->Deadline().has_value());
    EXPECT_FALSE(child->Done());
  }
  EXPECT_TRUE(child->Err().Is(ErrCanceled()));
  EXPECT_FALSE(parent->Done());
  cancelParent();
}

TEST(Context, PollReportsReadinessAndOwnTimeout) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  PollOutcome out = ctx->PollFd(fds[0], POLLIN, 10ms);
  EXPECT_TRUE(out.timedOut);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  out = ctx->PollFd(fds[0], POLLIN, 1s);
  EXPECT_TRUE(out.ready);
  cancel();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace qm
