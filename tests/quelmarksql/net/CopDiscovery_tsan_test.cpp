// Sessions discovering the same host at once share one rotation: the start
// aliases they get, taken together, go round the aliases evenly.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "quelmarksql/NetTestPeers.h"
#include "quelmarksql/net/CopDiscovery.h"
#include "quelmarksql/net/ProxySupport.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {
namespace {

TEST(CopDiscoveryConcurrency, ConcurrentSessionsShareTheRotation) {
  nettest::FakeResolver dns;
  dns.Add("dbconccop1", {"10.9.0.1"});
  dns.Add("dbconccop2", {"10.9.0.2"});
  dns.Add("dbconccop3", {"10.9.0.3"});
  ConParams cp;
  cp.M_sHostName = "dbconc";
  QuelmarkConnection con(cp);
  NetParams p;
  p.M_sHostName = "dbconc";
  std::mutex mu;
  std::map<std::string, int> starts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto [pairs, err] = discoverCops(con, p);
        ASSERT_FALSE(err);
        ASSERT_EQ(pairs.size(), 3u);
        std::lock_guard<std::mutex> lock(mu);
        ++starts[pairs[0].m_sHostName];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts, (std::map<std::string, int>{{"dbconccop1", 20}, {"dbconccop2", 20}, {"dbconccop3", 20}}));
}

TEST(ProxySupportConcurrency, AttemptsCancelledFromAnotherThread) {
  // Several attempts to a peer that never answers the TLS handshake; the
  // coordinator cancels them all from its own thread.
  nettest::LoopbackServer silent([](int fd, const std::atomic<bool>& stop) { nettest::stayQuiet(fd, stop); });
  auto [ctx, cancel] = qm::Context::WithCancel(qm::Context::Background());
  NetParams p;
  std::vector<std::thread> attempts;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 4; ++i) {
    attempts.emplace_back([&, c = ctx] {
      ConnectResult r = connectSocket(p, parseSocketAddress("https", "127.0.0.1", silent.port), 60000, c);
      if (r.err && r.err.Text().find("context canceled") != std::string::npos) ++cancelled;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel();
  for (auto& t : attempts) t.join();
  EXPECT_EQ(cancelled.load(), 4);
}

}  // namespace
}  // namespace quelmarksql
