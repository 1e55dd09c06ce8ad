// Concurrent use of the session's synchronised set (also run under TSan).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quelmarksql/base/Set.h"

namespace quelmarksql {
namespace {

// Four threads add the same 200 keys while also reading, so insertions and duplicate checks
// collide on purpose.
TEST(SetConcurrencyTest, SynchronizedSetSharedByThreads) {
  const std::unique_ptr<Set> set = newSynchronizedListSet();
  constexpr int kThreads = 4;
  constexpr int kKeys = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&set, t] {
      for (int i = 0; i < kKeys; ++i) {
        // Thread t starts at key 7 * t and wraps at 200, so each thread adds all the keys, in a
        // shifted order.
        set->Add("key" + std::to_string((i + t * 7) % kKeys));
        (void)set->Contains("key0");
        (void)set->Len();
        (void)set->ToSlice();
      }
    });
  }
  // Joining first lets the checks below see the final state.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(set->Len(), static_cast<std::size_t>(kKeys));
  const std::vector<std::string> all = set->ToSlice();
  for (int i = 0; i < kKeys; ++i) EXPECT_TRUE(set->Contains("key" + std::to_string(i)));
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kKeys));
}

}  // namespace
}  // namespace quelmarksql
