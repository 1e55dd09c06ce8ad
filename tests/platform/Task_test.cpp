/*
 * Checks that a thread keeps one task number, that another thread gets a different one, and that
 * the task header carries it.
 */
#include "platform/Task.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm {
namespace {

TEST(Task, ThreadsGetDifferentNumbersAndAStableOwnOne) {
  const std::uint64_t mine = CurrentTaskNumber();
  EXPECT_EQ(mine, CurrentTaskNumber());
  std::uint64_t other = 0;
  std::thread([&] { other = CurrentTaskNumber(); }).join();
  EXPECT_NE(mine, other);
  EXPECT_EQ(CurrentTaskHeader().rfind("hwroutine " + std::to_string(mine) + " ", 0), 0u);
}

}  // namespace
}  // namespace qm
