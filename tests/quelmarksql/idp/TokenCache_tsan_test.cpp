// Sessions on several threads share the token cache: lookups with their hit
// bookkeeping, stores and evictions under one lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quelmarksql/base/TimeUtil.h"
#include "quelmarksql/idp/FlowTestSupport.h"
#include "quelmarksql/idp/TokenCache.h"

namespace quelmarksql {
namespace {

TEST(TokenCacheThreads, LookupsStoresAndEvictionsWithoutRaces) {
  const std::string json = idptest::flowParams(
      "/nonexistent/ca.pem", {{"logmech", "SECRET"}, {"logdata", "s"}, {"oidc_cache_size", "3"}});
  const std::string reply =
      idptest::tokenReply(idptest::fakeJWT({{"sub", "svc"}, {"exp", currentTimeSeconds() + 3600}}));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Six sessions of 40 rounds each walk five URLs against a cache size of 3, so misses, hits and
  // evictions keep mixing; thread 2 starts at URL (2 + 0) % 5 = 2 while thread 4 starts at 4.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      idptest::FlowSession fs(json);
      for (int i = 0; i < 40; ++i) {
        const OIDCFlowArgs a{"", "", "https://threads.invalid/" + std::to_string((t + i) % 5), "c", "s", i % 2 == 1};
        OIDCSession s = fs.view();
        auto ctx = getCacheEntry(s, a);
        if (!ctx.ok()) ++failures;
        // An empty token in a successful lookup means nothing usable was cached, so the worker
        // stores the shared reply through the context that lookup returned.
        if (ctx.ok() && ctx->sJWT.empty()) {
          if (!putCacheEntry(s, a, "https://threads.invalid/token", reply, *ctx).IsNil()) ++failures;
        }
        if (fs.token().empty()) ++failures;
      }
    });
  }
  // The workers must have ended before the counter and the cache size are read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(tokenCacheSize(), 3u);
}

}  // namespace
}  // namespace quelmarksql
