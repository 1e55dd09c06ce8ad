// Many host threads drive asynchronous connects, requests, cancels, polls
// and closes at once, while another thread polls, pings and cancels every
// handle in sight. Run under ThreadSanitizer this checks the lock order
// (asynchronous table, execute table, connection table, diagnostic tables)
// and the hand-over of texts between workers and hosts.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "hubwire/node/NodeAsync.h"
#include "hubwire/NodeAsyncStandIn.h"
#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/SimServer.h"

namespace {

using namespace hubwire;
using namespace nodeasync_test;

TEST(NodeAsyncStress, ConcurrentOperationsAndCancels) {
  StandIn si;
  si.requestDelayMs = 2;
  quelmarksql_test::CaptureStdout logs;  // the debug lines of half the hosts
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> lastHandle{0};
  std::atomic<int> failures{0};
  std::atomic<int> interrupted{0};
  std::atomic<int> rowsSeen{0};

  // Refusals are expected; what must never happen is a crash, a race, a
  // deadlock or a poll that never completes.
  std::thread chaos([&] {
    std::mt19937 rng(7);
    while (!stop.load()) {
      const std::uint64_t top = lastHandle.load();
      if (top == 0) {
        std::this_thread::yield();
        continue;
      }
      const std::uint64_t h = top - rng() % 8;
      char* pcError = nullptr;
      switch (rng() % 5) {
        case 0: {
          std::int32_t status = 0;
          jshwPingConnection(0, h, &status);
          break;
        }
        case 1: jshwCancelRequest(0, h, &pcError); break;
        case 2: {
          std::uint64_t rows = 0;
          jshwCreateRows(0, h, "select 1", 0, nullptr, &pcError, &rows);
          break;
        }
        case 3: jshwCloseConnection(0, h + 100000, &pcError); break;  // unknown: never one of ours
        default: (void)jshwGetBlockingOperationDetails(h); break;
      }
      std::free(pcError);
    }
  });

  auto host = [&](int id) {
    std::mt19937 rng(static_cast<unsigned>(id));
    const std::uint64_t uLog = (id % 2) ? 2 : 0;  // half the hosts also write the debug lines
    for (int round = 0; round < kRounds; ++round) {
      char* pcError = nullptr;
      std::uint64_t h = 0;
      jshwAsyncCreateConnection(uLog, "", "{}", &pcError, &h);
      lastHandle = h;
      std::int8_t ready = 0;
      bool ok = Eventually([&] {
        jshwPollConnection(uLog, h, &pcError, &ready);
        const bool done = ready == 1 || pcError != nullptr;
        std::free(pcError);
        pcError = nullptr;
        return done;
      });
      if (!ok || ready != 1) {
        ++failures;
        continue;
      }
      for (int r = 0; r < 3; ++r) {
        const std::uint8_t bind[] = {'I', 0, 0, 0, static_cast<std::uint8_t>(r), 'Z', 'Z'};
        jshwAsyncCreateRows(uLog, h, "select x", sizeof bind, bind, &pcError, nullptr);
        if (pcError != nullptr) {  // the chaos thread may hold the connection for a moment
          std::free(pcError);
          pcError = nullptr;
          continue;
        }
        if (rng() % 2) jshwCancelRequest(uLog, h, &pcError);
        std::free(pcError);
        pcError = nullptr;
        std::uint64_t rows = 0;
        ok = Eventually([&] {
          jshwPollRows(uLog, h, &pcError, &rows);
          const bool done = rows != 0 || pcError != nullptr;
          if (pcError && std::string(pcError).find("interrupted") != std::string::npos) ++interrupted;
          std::free(pcError);
          pcError = nullptr;
          return done && !jshwHasActiveAsyncOps(h);
        });
        if (!ok) ++failures;
        if (rows != 0) ++rowsSeen;
      }
      jshwAsyncCloseConnection(uLog, h, &pcError);
      if (pcError != nullptr) {
        ++failures;
        std::free(pcError);
        pcError = nullptr;
        continue;
      }
      ok = Eventually([&] {
        jshwPollConnection(uLog, h, &pcError, &ready);
        const bool done = ready == 1 || pcError != nullptr;
        std::free(pcError);
        pcError = nullptr;
        return done;
      });
      if (!ok) ++failures;
    }
  };

  std::vector<std::thread> hosts;
  for (int i = 0; i < kThreads; ++i) hosts.emplace_back(host, i);
  for (auto& t : hosts) t.join();
  stop = true;
  chaos.join();
  ASSERT_TRUE(jshwWaitForWorkers(std::chrono::seconds(60)));
  EXPECT_NE(logs.Finish().find("OPERATION_FINISHED"), std::string::npos);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(rowsSeen.load() + interrupted.load(), 0);
  EXPECT_EQ(jshwGetActiveHwroutinesCount(), 0u);
  for (std::uint64_t h = 1000; h <= si.HandleCount(); ++h) {
    EXPECT_FALSE(jshwHasActiveAsyncOps(h)) << h;
    EXPECT_FALSE(jshwHasValidationContext(h)) << h;
  }
}

// The same over the real connection and rows handles and the simulated
// server: connections move between the asynchronous table and the
// connection table while other threads cancel, ping and poll.
TEST(NodeAsyncStress, RealHandlesAgainstTheServer) {
  simserver::SimServer server;
  ASSERT_TRUE(server.ok());
  const std::string params = server.params();
  constexpr int kThreads = 4;
  std::atomic<int> failures{0};
  std::atomic<int> outcomes{0};
  auto host = [&](int id) {
    char* pcError = nullptr;
    std::uint64_t h = 0;
    jshwAsyncCreateConnection(0, "", params.c_str(), &pcError, &h);
    std::int8_t ready = 0;
    const auto awaitConnection = [&] {
      return Eventually([&] {
        jshwPollConnection(0, h, &pcError, &ready);
        const bool done = ready == 1 || pcError != nullptr;
        if (pcError) ++failures;
        std::free(pcError);
        pcError = nullptr;
        return done;
      });
    };
    if (!awaitConnection() || ready != 1) {
      ++failures;
      return;
    }
    for (int r = 0; r < 3; ++r) {
      const bool bCancel = (id + r) % 2 == 0;
      const char* text = bCancel ? "SLEEP 20" : "select 1";
      const std::uint8_t noBinds[] = {'Z'};
      jshwAsyncCreateRows(0, h, text, sizeof noBinds, noBinds, &pcError, nullptr);
      if (pcError != nullptr) {
        ++failures;
        std::free(pcError);
        pcError = nullptr;
        continue;
      }
      std::uint64_t rows = 0;
      const bool ok = Eventually([&] {
        if (bCancel) {
          jshwCancelRequest(0, h, &pcError);
          std::free(pcError);
          pcError = nullptr;
          std::int32_t status = 0;
          jshwPingConnection(0, h, &status);  // refused with 763 while the request is out
        }
        jshwPollRows(0, h, &pcError, &rows);
        const bool done = rows != 0 || pcError != nullptr;
        std::free(pcError);
        pcError = nullptr;
        return done;
      });
      if (!ok) ++failures;
      ++outcomes;
      if (rows != 0) {
        jshwCloseRows(0, rows, &pcError);
        if (pcError) ++failures;
        std::free(pcError);
        pcError = nullptr;
      }
    }
    jshwAsyncCloseConnection(0, h, &pcError);
    if (pcError != nullptr) {
      ++failures;
      std::free(pcError);
      pcError = nullptr;
      return;
    }
    if (!awaitConnection() || ready != 1) ++failures;
  };
  std::vector<std::thread> hosts;
  for (int i = 0; i < kThreads; ++i) hosts.emplace_back(host, i);
  for (auto& t : hosts) t.join();
  ASSERT_TRUE(jshwWaitForWorkers(std::chrono::seconds(60)));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(outcomes.load(), kThreads * 3);
}

}  // namespace
