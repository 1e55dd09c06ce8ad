// The registry under concurrent use: threads allocate and free statements
// on one connection, read and record diagnostics, and look up handles that
// another thread frees meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "hubwire/odbc/OdbcTestSupport.h"

namespace {

using namespace odbctest;

class OdbcRegistryThreads : public Connected {};

// One turn taken by many threads at once (each entering it again while it
// holds it, some of them giving up at once when it is held): one holder at
// a time, so that the plain counter changed only in the turn counts every
// change, and the turn's own order is all that orders them (a race would be
// ThreadSanitizer's report).
TEST(OdbcCallTurn, OneHolderAtATimeUnderContention) {
  CallTurn turn;
  std::uint64_t nInside = 0;  // changed in the turn only
  std::atomic<int> nGaveUp{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const bool bWait = t != 0 || i % 2 == 0;
        const CallTurn::Entry e = turn.enter(bWait);
        if (e != CallTurn::Entry::Entered) {
          EXPECT_FALSE(bWait);
          ++nGaveUp;
          continue;
        }
        ASSERT_EQ(turn.enter(), CallTurn::Entry::Entered);  // the holder enters again at once
        ++nInside;
        turn.leave();
        turn.leave();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(nInside + static_cast<std::uint64_t>(nGaveUp.load()), 80000u);
  // Free again: taken at once without waiting, and given back.
  EXPECT_EQ(turn.enter(false), CallTurn::Entry::Entered);
  turn.markFreeing();
  turn.leave();
  EXPECT_EQ(turn.enter(false), CallTurn::Entry::Freeing);
}

TEST_F(OdbcRegistryThreads, AllocateFreeAndLookUpConcurrently) {
  const std::size_t nBefore = handleCount();
  std::atomic<std::uint64_t> lastFreed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        SQLHANDLE h = nullptr;
        ASSERT_EQ(uniSQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h), SQL_SUCCESS);
        EXPECT_EQ(uniSQLFreeStmt(h, SQL_DROP), SQL_ERROR);  // records 235 on h
        EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, h), SQL_SUCCESS);
        lastFreed = num(h);
      }
    });
  }
  // Readers: diagnostics of the connection and lookups of handles being freed.
  threads.emplace_back([&] {
    while (!stop) {
      SQLINTEGER n = 0;
      uniSQLGetDiagField(SQL_C_CHAR, SQL_HANDLE_DBC, hdbc, 0, SQL_DIAG_NUMBER, &n, 0, nullptr);
      const std::uint64_t u = lastFreed;
      const SQLRETURN r = uniSQLCloseCursor(handleFromNumber(u));
      EXPECT_TRUE(r == SQL_INVALID_HANDLE || r == SQL_ERROR) << r;
      diagRec(SQL_HANDLE_STMT, handleFromNumber(u + 1), 1);
    }
  });
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(handleCount(), nBefore) << "every statement and its descriptors left the registry";
}

// A statement freed while another thread fetches from it: the free waits
// for the fetch call inside it and takes down nothing that call reads; the
// fetching thread's later calls answer SQL_INVALID_HANDLE. The fetching
// thread publishes its progress with relaxed stores only, so nothing else
// orders the two threads' accesses.
TEST_F(OdbcRegistryThreads, AStatementFreedWhileAnotherThreadFetchesFromIt) {
  for (int trial = 0; trial < 20; ++trial) {
    SQLHANDLE h = stmtWithResult("rows 400");
    std::atomic<int> nRead{0};
    std::atomic<int> nEnd{0};
    std::thread reader([&] {
      SQLRETURN rc = SQL_SUCCESS;
      for (int n = 0; (rc = uniSQLFetch(h)) == SQL_SUCCESS; ++n) {
        char ac[16];
        SQLLEN ind = 0;
        uniSQLGetData(h, 2, SQL_C_CHAR, ac, sizeof ac, &ind);
        nRead.store(n + 1, std::memory_order_relaxed);
      }
      nEnd.store(rc, std::memory_order_relaxed);
    });
    for (int i = 0; i < 20000 && nRead.load(std::memory_order_relaxed) < 5 + trial * 10; ++i)
      std::this_thread::yield();
    EXPECT_EQ(uniSQLFreeHandle(SQL_HANDLE_STMT, h), SQL_SUCCESS);
    reader.join();
    const int rc = nEnd.load(std::memory_order_relaxed);
    EXPECT_TRUE(rc == SQL_INVALID_HANDLE || rc == SQL_NO_DATA) << rc;
    EXPECT_FALSE(findHandle(num(h)));
  }
}

}  // namespace
