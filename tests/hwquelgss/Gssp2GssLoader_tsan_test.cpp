// Concurrent first Kerberos logons: one load of the GSS-API library under
// its lock, while other sessions' threads already call the wrappers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hwquelgss/Gssp2GssWrapper.h"
#include "hwquelgss/MajorStatus.h"

namespace hwquelgss {
namespace {

TEST(Gssp2GssLoaderConcurrency, OneLoadManyCallers) {
  std::atomic<int> loaded{0}, answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      if (t % 2 == 0 && gssConfigureLibrary(nullptr, "tsan").IsNil()) ++loaded;
      for (int i = 0; i < 200; ++i) {
        // Unresolved: GSS_S_UNAVAILABLE; resolved: the library refuses an empty buffer's release
        // or does nothing. Either way an answer, never a crash or a race.
        std::uint32_t minor = 0;
        qmgss_buffer_desc empty{0, nullptr};
        qmgss_release_buffer_wrapper(&minor, &empty);
        ++answered;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(loaded.load(), 4);
  EXPECT_EQ(answered.load(), 1600);
  EXPECT_NE(fp_gss_release_buffer, nullptr);
}

}  // namespace
}  // namespace hwquelgss
