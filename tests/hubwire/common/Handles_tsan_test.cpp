// Closes of a connection racing requests on it, over the in-process driver:
// every close returns, every cursor opened is closed exactly once, and a
// request either files its rows (the close then closes them) or answers the
// closed-handle error. Against the simulated server: threads that share
// connections run requests and fetch their rows while another thread cancels
// at random; every row a thread fetches is its own request's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hubwire/FakeRowsDriver.h"
#include "hubwire/c/quelmarksql_hw.h"
#include "quelmarksql/SimServer.h"

namespace {

std::string take(char* p) {
  std::string s = p ? p : "";
  hwFreePointer(0, p);
  return s;
}

TEST(HandlesStress, ClosesRacingRequestsLeaveNothingOpen) {
  fakerows::UseFakeDriver use;
  auto& st = fakerows::state();
  const int nOpenedBefore = st.rowsOpened;
  const int nClosedBefore = st.rowsClosed;
  for (int i = 0; i < 60; ++i) {
    char* e = nullptr;
    std::uint64_t h = 0;
    hwCreateConnection(0, nullptr, "{}", &e, &h);
    ASSERT_EQ(take(e), "");
    const std::uint8_t z = 'Z';
    auto request = std::async(std::launch::async, [h, z] {
      char* pe = nullptr;
      std::uint64_t r = 0;
      hwCreateRows(0, h, "rows 2", 1, &z, &pe, &r);
      return std::make_pair(r, take(pe));
    });
    if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
    auto close = std::async(std::launch::async, [h] {
      char* pe = nullptr;
      hwCloseConnection(0, h, &pe);
      return take(pe);
    });
    ASSERT_EQ(close.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the close hangs";
    ASSERT_EQ(request.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(close.get(), "");
    const auto [r, err] = request.get();
    if (r != 0) {
      EXPECT_EQ(err, "");
      char* pe = nullptr;
      hwCloseRows(0, r, &pe);  // closed with the connection already
      EXPECT_NE(take(pe).find("[Error 297]"), std::string::npos);
    } else if (err.find("[Error 299]") != std::string::npos || err.find("[Error 596]") != std::string::npos) {
      // Refused at the start (no cursor, 299), or its rows closed with the
      // connection by the request itself (596).
    } else {
      ADD_FAILURE() << err;
    }
  }
  // Every cursor that was opened has been closed, once.
  EXPECT_EQ(st.rowsClosed - nClosedBefore, st.rowsOpened - nOpenedBefore);
}

// Seconds the stress below runs (QM_CANCEL_STRESS_SECONDS, default 8).
int stressSeconds() {
  const char* e = std::getenv("QM_CANCEL_STRESS_SECONDS");
  const int n = e ? std::atoi(e) : 0;
  return n > 0 ? n : 8;
}

TEST(HandlesStress, RandomCancelsNeverGiveAThreadAnotherRequestsRows) {
  simserver::SimServer srv;
  ASSERT_TRUE(srv.ok());
  constexpr int kConns = 4;
  constexpr int kThreads = 8;  // two per connection
  std::vector<std::uint64_t> conns;
  for (int i = 0; i < kConns; ++i) {
    char* e = nullptr;
    std::uint64_t h = 0;
    hwCreateConnection(0, nullptr, srv.params(i % 2 ? "REQUIRE" : "DISABLE").c_str(), &e, &h);
    ASSERT_EQ(take(e), "");
    conns.push_back(h);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> nWrong{0}, nRows{0}, nFailed{0}, nCancels{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::uint64_t h = conns[t % kConns];
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; !stop; ++i) {
        const std::string sTag = "t" + std::to_string(t) + "r" + std::to_string(i);
        const int kind = static_cast<int>(rng() % 4);
        const std::string sText = kind == 0 ? "SLEEP 0.00" + std::to_string(1 + rng() % 5) + "; SELECT '" + sTag + "'"
                                            : "SELECT '" + sTag + "' UNION ALL SELECT '" + sTag + "'";
        char* e = nullptr;
        std::uint64_t r = 0;
        const std::uint8_t z = 'Z';
        hwCreateRows(0, h, sText.c_str(), 1, &z, &e, &r);
        const std::string err = take(e);
        if (r == 0) {
          if (err.empty()) ++nWrong;  // neither rows nor an error
          ++nFailed;
          continue;
        }
        // Sometimes closed before the end (a cancel parcel frees the spool).
        const int nWant = kind == 3 ? 1 : 1000;
        for (int k = 0; k < nWant; ++k) {
          char* fe = nullptr;
          std::int32_t n = 0;
          void* p = nullptr;
          hwFetchRow(0, r, &fe, &n, &p);
          take(fe);
          if (!p) {
            // The end of a result; a second statement's rows follow.
            char* ne = nullptr;
            char c = 'N';
            hwNextResult(0, r, &ne, &c);
            take(ne);
            if (c == 'Y') continue;
            break;
          }
          const std::string sRow(static_cast<const char*>(p), static_cast<std::size_t>(n));
          hwFreePointer(0, static_cast<char*>(p));
          ++nRows;
          if (sRow.find(sTag) == std::string::npos) ++nWrong;
        }
        char* ce = nullptr;
        hwCloseRows(0, r, &ce);
        take(ce);
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(42);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
      char* e = nullptr;
      hwCancelRequest(0, conns[rng() % kConns], &e);
      take(e);
      ++nCancels;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(stressSeconds()));
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(nWrong, 0) << "rows of another request, or neither rows nor an error";
  EXPECT_GT(nRows, 0);
  EXPECT_GT(nFailed, 0) << "no cancel interrupted a request";
  // Every connection still answers its own requests.
  for (std::uint64_t h : conns) {
    char* e = nullptr;
    std::uint64_t r = 0;
    const std::uint8_t z = 'Z';
    hwCreateRows(0, h, "SELECT 'last'", 1, &z, &e, &r);
    ASSERT_EQ(take(e), "");
    char* fe = nullptr;
    std::int32_t n = 0;
    void* p = nullptr;
    hwFetchRow(0, r, &fe, &n, &p);
    EXPECT_EQ(take(fe), "");
    ASSERT_NE(p, nullptr);
    EXPECT_NE(std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)).find("last"), std::string::npos);
    hwFreePointer(0, static_cast<char*>(p));
    hwCloseRows(0, r, &fe);
    take(fe);
    char* ce = nullptr;
    hwCloseConnection(0, h, &ce);
    EXPECT_EQ(take(ce), "");
  }
}

// A connection closed while a thread reads its rows, after the end of the
// request arrived with one of the fetch's Continue answers: the close tells
// the rows not to free the server's spool while the fetching thread reads
// the same mark. The fetching thread publishes its progress with relaxed
// stores only, so nothing else orders the two threads' accesses.
TEST(HandlesRaces, AConnectionClosedWhileItsRowsAreReadAfterTheirEnd) {
  simserver::SimServer srv;
  ASSERT_TRUE(srv.ok());
  const std::string sParams = srv.params("DISABLE", "\"max_message_body\":\"65536\"");
  const std::string sText =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) SELECT x, '" +
      std::string(100, 'q') + "' AS t FROM n";
  for (int trial = 0; trial < 3; ++trial) {
    char* e = nullptr;
    std::uint64_t h = 0;
    hwCreateConnection(0, nullptr, sParams.c_str(), &e, &h);
    ASSERT_EQ(take(e), "");
    std::uint64_t r = 0;
    const std::uint8_t z = 'Z';
    hwCreateRows(0, h, sText.c_str(), 1, &z, &e, &r);
    ASSERT_EQ(take(e), "");
    std::atomic<int> nRead{0};
    std::atomic<bool> bDone{false};
    std::thread reader([&] {
      for (int n = 0;; ++n) {
        char* fe = nullptr;
        std::int32_t nBytes = 0;
        void* p = nullptr;
        hwFetchRow(0, r, &fe, &nBytes, &p);
        take(fe);
        if (!p) break;
        hwFreePointer(0, p);
        nRead.store(n + 1, std::memory_order_relaxed);
        if (n % 20 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      bDone.store(true, std::memory_order_relaxed);
    });
    // Past the answer's last message, whose end-of-request the reader has taken.
    for (int i = 0; i < 20000 && nRead.load(std::memory_order_relaxed) < 1900 && !bDone.load(std::memory_order_relaxed); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    hwCloseConnection(0, h, &e);
    EXPECT_EQ(take(e), "");
    reader.join();
    hwCloseRows(0, r, &e);
    take(e);  // the close took the rows: 297
  }
}

}  // namespace
