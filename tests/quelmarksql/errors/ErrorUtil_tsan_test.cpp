// The version text may be replaced by a host while errors are being made on
// other threads: every reader sees the old or the new text whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/errors/Messages.h"

namespace quelmarksql {
namespace {

TEST(ErrorUtilConcurrencyTest, VersionTextSwappedWhileRead) {
  const std::string a = "20.0.63";
  const std::string b = "21.99.1234567-a-much-longer-version-text-than-the-default";
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) SetVersionNumber(i % 2 ? b : a);
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 500 || !stop; ++i) {
        const std::string v = GetVersionNumber();
        if (v != a && v != b) ++bad;
        const std::string text = makeDriverError(nullptr, qm::Error(), E_317).Text();
        if (text.rfind("[Version " + a + "] ", 0) != 0 && text.rfind("[Version " + b + "] ", 0) != 0) ++bad;
        if (i > 100000) break;
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  SetVersionNumber(a);
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quelmarksql
