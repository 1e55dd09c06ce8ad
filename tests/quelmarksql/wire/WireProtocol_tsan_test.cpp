/*
 * Four threads build messages against one shared session and read the nonce and request number
 * back from each header. After the join, the test checks that the values are distinct and end at
 * the message count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "quelmarksql/wire/WireProtocol.h"

namespace quelmarksql {
namespace {

struct FakeSession {
  std::atomic<std::uint64_t> m_uCryptoNonce{0};
  std::atomic<std::uint32_t> m_uCurrentRequestNumber{0};
  std::uint32_t m_uSessionNumber = 9;
};

// Messages built on several threads at once get distinct nonces and request
// numbers, with none skipped.
TEST(WireProtocolConcurrencyTest, CountersHandOutDistinctValues) {
  FakeSession s;
  constexpr int kThreads = 4, kEach = 200;
  // Sized before the threads start, so each thread appends only to its own inner vector and needs
  // no lock.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint32_t>>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<Bytes> none;
      for (int i = 0; i < kEach; ++i) {
        const Bytes m = makeMessage(s, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START, NEW_CRYPTO_NONCE, NEW_REQUEST_NUMBER, none);
        const auto h = readMessageHeader(m);
        seen[t].emplace_back(h->uNonce, h->uRequestNumber);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<std::uint64_t> nonces;
  std::set<std::uint32_t> requests;
  for (const auto& v : seen) {
    for (const auto& [n, r] : v) {
      nonces.insert(n);
      requests.insert(r);
    }
  }
  // A value handed out twice collapses in the set, so the size falls below 4 * 200 = 800.
  EXPECT_EQ(nonces.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(requests.size(), static_cast<std::size_t>(kThreads * kEach));
  // With 800 distinct values counted from 1, a largest value above 800 would mean a gap.
  EXPECT_EQ(*nonces.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(*requests.rbegin(), static_cast<std::uint32_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quelmarksql
