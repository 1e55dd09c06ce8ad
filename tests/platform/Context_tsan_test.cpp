#include "platform/Context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFromAnotherThreadWakesABlockedPoll) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const auto start = Clock::now();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  const PollOutcome out = ctx->PollFd(fds[0], POLLIN, 10s);
  const auto woke = Clock::now();
  canceller.join();
  EXPECT_FALSE(out.ready);
  EXPECT_TRUE(out.ctxErr.Is(ErrCanceled()));
  EXPECT_LT(woke - start, 30ms + 20ms + 100ms);  // generous for loaded machines; typical wake is < 1 ms
  ::close(fds[0]);
  ::close(fds[1]);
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
