// Concurrency of the database-interface layer; also built with
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "MemDriver.h"
#include "platform/dbi/Pool.h"

namespace qm::dbi {
namespace {

using namespace std::chrono_literals;
using memdb::MemDriver;

TEST(DbiConcurrency, CancelFromAnotherThreadClosesTheCursor) {
  auto driver = std::make_shared<MemDriver>();
  auto pool = Pool::OpenDriver(driver, "");
  auto conn = pool->Pin(nullptr).value();
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  auto cursor = conn->Query(ctx, "rows 100").value();
  std::vector<Value> row;
  ASSERT_TRUE(cursor->Next(row));

  std::thread([cancel = cancel] { cancel(); }).join();
  // The layer closes the driver's rows by itself, without another call.
  ASSERT_TRUE(driver->journal->WaitFor("rows.close rows 100"));
  EXPECT_FALSE(cursor->Next(row));
  EXPECT_TRUE(cursor->IsClosed());
  EXPECT_TRUE(cursor->Err().Is(ErrCanceled()));
  EXPECT_EQ(driver->journal->Count("rows.close rows 100"), 1);
  // Nothing keeps the connection busy any more.
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(pool->Close());
}

TEST(DbiConcurrency, ATransactionWhoseContextEndsRollsBack) {
  auto driver = std::make_shared<MemDriver>();
  auto pool = Pool::OpenDriver(driver, "");
  auto conn = pool->Pin(nullptr).value();
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  auto tx = conn->BeginTx(ctx).value();
  std::thread([cancel = cancel] { cancel(); }).join();
  ASSERT_TRUE(driver->journal->WaitFor("rollback"));
  EXPECT_TRUE(tx->Commit().Is(ErrTxDone()));
  EXPECT_EQ(driver->journal->Count("commit"), 0);
  // Committing after the context ended rolls back as well.
  auto [ctx2, cancel2] = Context::WithCancel(nullptr);
  auto tx2 = conn->BeginTx(ctx2).value();
  cancel2();
  const Error late = tx2->Commit();
  EXPECT_TRUE(late.Is(ErrCanceled()) || late.Is(ErrTxDone())) << late.Text();
  ASSERT_TRUE(driver->journal->WaitFor("rollback"));
  EXPECT_EQ(driver->journal->Count("commit"), 0);
  EXPECT_FALSE(conn->Close());  // nothing keeps the connection busy
}

TEST(DbiConcurrency, AnExpiredDeadlineClosesTheCursor) {
  auto driver = std::make_shared<MemDriver>();
  auto pool = Pool::OpenDriver(driver, "");
  auto conn = pool->Pin(nullptr).value();
  auto [ctx, cancel] = Context::WithTimeout(nullptr, 30ms);
  auto cursor = conn->Query(ctx, "rows 10").value();
  ASSERT_TRUE(driver->journal->WaitFor("rows.close rows 10"));
  std::vector<Value> row;
  EXPECT_FALSE(cursor->Next(row));
  EXPECT_TRUE(cursor->Err().Is(ErrDeadlineExceeded()));
  // A cursor that ended before its context does not report the context.
  auto [ctx2, cancel2] = Context::WithCancel(nullptr);
  auto finished = conn->Query(ctx2, "rows 1").value();
  while (finished->Next(row)) {
  }
  cancel2();
  EXPECT_FALSE(finished->Err());
  cancel();
  EXPECT_FALSE(conn->Close());
}

TEST(DbiConcurrency, ClosingAConnectionWaitsForItsCursors) {
  auto driver = std::make_shared<MemDriver>();
  auto pool = Pool::OpenDriver(driver, "");
  pool->SetMaxIdle(0);  // a returned connection is closed at once
  auto conn = pool->Pin(nullptr).value();
  auto cursor = conn->Query(nullptr, "rows 2").value();
  std::atomic<bool> closed{false};
  auto closer = std::async(std::launch::async, [&] {
    const Error e = conn->Close();
    closed = true;
    return e;
  });
  // While the cursor is open the close has to wait.
  EXPECT_EQ(closer.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(driver->journal->Count("conn.close"), 0);
  // New calls are refused while the close waits.
  std::vector<Value> row;
  EXPECT_TRUE(cursor->Next(row));  // the open cursor still works
  EXPECT_FALSE(cursor->Close());
  EXPECT_FALSE(closer.get());
  const auto events = driver->journal->Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "rows.close rows 2");
  EXPECT_EQ(events.back(), "conn.close");
  EXPECT_TRUE(conn->Query(nullptr, "rows 1").error().Is(ErrConnDone()));
}

TEST(DbiConcurrency, OneCallAtATimeUnderContention) {
  auto driver = std::make_shared<MemDriver>();
  auto pool = Pool::OpenDriver(driver, "slow");
  auto conn = pool->Pin(nullptr).value();
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::atomic<int> rowsSeen{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // One shared cursor is read from several threads at once as well.
  auto shared = conn->Query(nullptr, "rows 200").value();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto [ctx, cancel] = Context::WithCancel(nullptr);
      for (int i = 0; i < kRounds; ++i) {
        switch ((t + i) % 4) {
          case 0: {
            auto cursor = conn->Query(ctx, "rows 3");
            if (!cursor.ok()) {
              ++failures;
              break;
            }
            std::vector<Value> row;
            while (cursor.value()->Next(row)) ++rowsSeen;
            break;
          }
          case 1:
            if (!conn->Exec(ctx, "exec 1", {1, "two"}).ok()) ++failures;
            break;
          case 2:
            if (conn->Ping(ctx)) ++failures;
            break;
          case 3: {
            std::vector<Value> row;
            shared->Next(row);
            break;
          }
        }
      }
      // Cancelling a context whose cursors are all closed changes nothing.
      cancel();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(driver->journal->overlaps.load(), 0);
  EXPECT_GT(rowsSeen.load(), 0);
  EXPECT_FALSE(shared->Close());
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(pool->Close());
}

// Readers of one cursor share its rows: each row reaches one reader, the
// end closes the cursor once, and a close from another thread ends the
// rows of every reader without an error.
TEST(DbiConcurrency, ReadersOfOneCursorShareItsRowsAndItsEnd) {
  constexpr int kRows = 400;
  for (const bool bCloseEarly : {false, true}) {
    SCOPED_TRACE(bCloseEarly ? "closed by another thread" : "read to the end");
    auto driver = std::make_shared<MemDriver>();
    auto pool = Pool::OpenDriver(driver, "");
    auto conn = pool->Pin(nullptr).value();
    auto cursor = conn->Query(nullptr, "rows 400").value();
    std::mutex mu;
    std::vector<std::int64_t> ids;
    std::atomic<int> nSeen{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        std::vector<Value> row;
        while (cursor->Next(row)) {
          std::lock_guard<std::mutex> l(mu);
          ids.push_back(*row[0].Get<std::int64_t>());
          ++nSeen;
        }
      });
    }
    if (bCloseEarly) {
      for (int i = 0; i < 2000 && nSeen.load() < 50; ++i) std::this_thread::sleep_for(100us);
      EXPECT_FALSE(cursor->Close());
    }
    for (auto& th : readers) th.join();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a row reached two readers";
    if (!bCloseEarly) EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRows));
    EXPECT_LE(ids.size(), static_cast<std::size_t>(kRows));
    EXPECT_TRUE(cursor->IsClosed());
    EXPECT_FALSE(cursor->Err());
    // A close that meets another reader's step with the turn closes the
    // rows on a thread of its own; the connection's close waits for it.
    EXPECT_FALSE(conn->Close());
    EXPECT_EQ(driver->journal->Count("rows.close rows 400"), 1);
    EXPECT_EQ(driver->journal->overlaps.load(), 0);
    EXPECT_FALSE(pool->Close());
  }
}

// A step that fails while another thread closes the cursor: whichever
// comes first, the rows end with the step's error and close once.
TEST(DbiConcurrency, AFailedStepRacingACloseStillEndsWithItsError) {
  auto driver = std::make_shared<MemDriver>();
  auto pool = Pool::OpenDriver(driver, "");
  auto conn = pool->Pin(nullptr).value();
  auto cursor = conn->Query(nullptr, "rows 3").value();
  std::thread closer;
  bool bWasClosed = true;
  const bool b = cursor->NextWith(
      [&](Rows&) {
        // The close waits for this step (it needs the call lock).
        closer = std::thread([&] { EXPECT_FALSE(cursor->Close()); });
        std::this_thread::sleep_for(20ms);
        return Error::New("writer: malformed record");
      },
      &bWasClosed);
  closer.join();
  EXPECT_FALSE(b);
  EXPECT_FALSE(bWasClosed);
  EXPECT_TRUE(cursor->IsClosed());
  EXPECT_EQ(cursor->Err().Text(), "writer: malformed record");
  EXPECT_EQ(driver->journal->Count("rows.close rows 3"), 1);
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(pool->Close());
}

TEST(DbiConcurrency, ConnectionsOfOnePoolWorkInParallel) {
  auto driver = std::make_shared<MemDriver>();
  auto pool = Pool::OpenDriver(driver, "slow");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto conn = pool->Pin(nullptr);
        if (!conn.ok()) {
          ++failures;
          continue;
        }
        auto cursor = conn.value()->Query(nullptr, "rows 2");
        std::vector<Value> row;
        if (cursor.ok()) {
          while (cursor.value()->Next(row)) {
          }
        } else {
          ++failures;
        }
        if (conn.value()->Close()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const PoolStats stats = pool->Stats();
  EXPECT_EQ(stats.inUse, 0);
  EXPECT_LE(stats.idle, 2);
  EXPECT_FALSE(pool->Close());
  EXPECT_EQ(pool->Stats().open, 0);
}

// A call that holds the connection from another thread until it is let go,
// 5 s at most (a wait that nothing ends would otherwise hang the test).
class HeldConnection {
 public:
  explicit HeldConnection(Conn& conn) {
    std::promise<void> holding;
    thread_ = std::thread([&] {
      conn.Raw([&](Connection&) {
        holding.set_value();
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, 5s, [&] { return bLetGo_; });
        return Error();
      });
    });
    holding.get_future().wait();
  }
  ~HeldConnection() { LetGo(); }
  void LetGo() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      bLetGo_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool bLetGo_ = false;
  std::thread thread_;
};

// What the layer takes over from a caller runs marked as such: a cursor's
// close left to the connection's next turn, and the close of a cursor
// whose context ended. The connection's close waits for that work, and a
// discard that comes while it waits (the close taken over lost the line)
// is what it answers: the driver connection ended without its own close.
TEST(DbiConcurrency, AConnectionsCloseWaitsForWhatTheLayerTookOverAndTellsItsDiscard) {
  auto driver = std::make_shared<MemDriver>();
  auto pool = Pool::OpenDriver(driver, "");
  auto conn = pool->Pin(nullptr).value();
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  auto plain = conn->Query(nullptr, "rows 3").value();
  auto ended = conn->Query(ctx, "rows 4").value();
  auto cut = conn->Query(nullptr, "bad-close 5").value();
  EXPECT_FALSE(plain->Close());  // on the caller's thread
  cancel();
  ASSERT_TRUE(driver->journal->WaitFor("rows.close handed over rows 4"));
  EXPECT_FALSE(RunsHandedOverWork());
  std::future<Error> closing;
  {
    HeldConnection running(*conn);
    EXPECT_FALSE(cut->Close());  // left to the next turn
    closing = std::async(std::launch::async, [&] { return conn->Close(); });
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
  }
  const Error err = closing.get();
  EXPECT_EQ(driver->journal->Count("rows.close handed over bad-close 5"), 1);
  EXPECT_EQ(driver->journal->Count("rows.close handed over rows 3"), 0);
  EXPECT_TRUE(err.Is(ErrConnDone())) << err.Text();
  EXPECT_NE(err.Text().find("discarded after a bad-connection error: memdb: lost the line at the close"),
            std::string::npos)
      << err.Text();
  EXPECT_TRUE(conn->Close().Is(ErrConnDone()));
  EXPECT_FALSE(pool->Close());
}

// A call that finds another call of the connection running waits for its
// turn only while its context runs, and at most the connection's turn
// time-out: it then fails with the context's error, having reached the
// driver for nothing; the running call goes on, and the turn comes to the
// next call once it ends.
TEST(DbiConcurrency, AWaitForTheConnectionsTurnEndsWithItsContextOrTheTurnTimeOut) {
  auto driver = std::make_shared<MemDriver>();
  auto pool = Pool::OpenDriver(driver, "");
  auto conn = pool->Pin(nullptr).value();
  HeldConnection running(*conn);

  const auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto cursor = conn->Query(ctx, "rows 1");
  canceller.join();
  ASSERT_FALSE(cursor.ok());
  EXPECT_TRUE(cursor.error().Is(ErrCanceled())) << cursor.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not at the running call's end

  auto [ctxShort, cancelShort] = Context::WithTimeout(nullptr, 200ms);
  const Error e = conn->Exec(ctxShort, "exec 1").error();
  EXPECT_TRUE(e.Is(ErrDeadlineExceeded())) << e.Text();
  cancelShort();

  conn->SetTurnTimeout(200ms);
  const auto t1 = std::chrono::steady_clock::now();
  const Error ePing = conn->Ping(nullptr);
  EXPECT_TRUE(ePing.Is(ErrDeadlineExceeded())) << ePing.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 150ms);
  EXPECT_EQ(driver->journal->Count("ping"), 0);

  // Waiting without an end: the turn comes once the running call is done.
  conn->SetTurnTimeout(0ms);
  auto later = std::async(std::launch::async, [&] { return conn->Exec(nullptr, "exec 2"); });
  EXPECT_EQ(later.wait_for(300ms), std::future_status::timeout);
  running.LetGo();
  auto outcome = later.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().Text();
  EXPECT_EQ(outcome.value().RowsAffected().value(), 2);
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(pool->Close());
}

TEST(DbiConcurrency, ACursorsWaitForTheTurnEndsWithItsContextOrTheTurnTimeOutAndItsCloseDoesNotWait) {
  auto driver = std::make_shared<MemDriver>();
  auto pool = Pool::OpenDriver(driver, "");
  auto conn = pool->Pin(nullptr).value();
  auto [ctxCut, cancelCut] = Context::WithCancel(nullptr);
  auto kept = conn->Query(nullptr, "rows 3").value();   // its waits end by the turn time-out
  auto cut = conn->Query(ctxCut, "rows 4").value();     // its own context ends its wait
  auto closed = conn->Query(nullptr, "rows 5").value(); // closed while another call runs
  std::vector<Value> row;
  ASSERT_TRUE(kept->Next(row));  // the first row; two to come

  HeldConnection running(*conn);

  // The turn time-out: nothing read, the cursor where it was.
  conn->SetTurnTimeout(200ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(kept->Next(row));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_TRUE(kept->TurnMissed());
  EXPECT_FALSE(kept->IsClosed());
  EXPECT_TRUE(kept->Err().Is(ErrDeadlineExceeded())) << kept->Err().Text();
  EXPECT_FALSE(kept->NextResultSet());
  EXPECT_TRUE(kept->TurnMissed());
  EXPECT_FALSE(kept->IsClosed());
  auto columns = kept->Columns();
  ASSERT_FALSE(columns.ok());
  EXPECT_TRUE(columns.error().Is(ErrDeadlineExceeded())) << columns.error().Text();
  conn->SetTurnTimeout(0ms);

  // A waiting context of the caller's own: the same, at its end.
  {
    auto [ctxWait, cancelWait] = Context::WithCancel(nullptr);
    std::thread canceller([cancel = cancelWait] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(kept->Next(row, ctxWait));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    EXPECT_TRUE(kept->TurnMissed());
    EXPECT_FALSE(kept->IsClosed());
    EXPECT_TRUE(kept->Err().Is(ErrCanceled())) << kept->Err().Text();
  }

  // The cursor's own context: closed, its rows lost, their close left to
  // the connection's next turn.
  std::thread canceller([cancel = cancelCut] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(cut->Next(row));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(cut->IsClosed());
  EXPECT_FALSE(cut->TurnMissed());
  EXPECT_TRUE(cut->Err().Is(ErrCanceled())) << cut->Err().Text();

  // A close answers at once; the rows close once the running call is done.
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(closed->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(closed->IsClosed());
  EXPECT_FALSE(closed->Next(row));
  EXPECT_EQ(driver->journal->Count("rows.close rows 5"), 0);
  EXPECT_EQ(driver->journal->Count("rows.close rows 4"), 0);
  running.LetGo();

  // The cursor whose turn did not come reads on from where it was.
  ASSERT_TRUE(kept->Next(row));
  EXPECT_FALSE(kept->TurnMissed());
  ASSERT_TRUE(kept->Next(row));
  EXPECT_FALSE(kept->Next(row));
  EXPECT_TRUE(kept->IsClosed());
  EXPECT_FALSE(kept->Err());
  // The connection's close waits for the closes left to it.
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(driver->journal->Count("rows.close rows 5"), 1);
  EXPECT_EQ(driver->journal->Count("rows.close rows 4"), 1);
  EXPECT_FALSE(pool->Close());
}

// A close that finds the cursor's own step running waits for that step
// alone: when another call of the connection, which waited before the
// close did, takes the turn as the step ends, the close does not wait for
// it (the rows then close on a thread of their own at the next turn).
TEST(DbiConcurrency, ACloseWaitsForTheCursorsOwnStepAloneNotForTheCallAfterIt) {
  auto driver = std::make_shared<MemDriver>();
  auto pool = Pool::OpenDriver(driver, "");
  auto conn = pool->Pin(nullptr).value();
  // Each trial a race: which waiter gets the turn when the step ends.
  constexpr int kTrials = 20;
  for (int i = 0; i < kTrials; ++i) {
    const std::string query = "rows " + std::to_string(3 + i);
    auto cursor = conn->Query(nullptr, query).value();
    std::promise<void> inStep, stepGo;
    std::shared_future<void> stepGoFuture = stepGo.get_future().share();
    auto stepper = std::async(std::launch::async, [&] {
      return cursor->NextWith([&](Rows& rows) {
        inStep.set_value();
        stepGoFuture.wait();
        std::vector<Value> row(2);
        return rows.Next(row);
      });
    });
    inStep.get_future().wait();
    // Another call waits for the turn, and holds it until let go.
    std::mutex mu;
    std::condition_variable cv;
    bool bLetGo = false, bHeld = false;
    std::thread other([&] {
      conn->Raw([&](Connection&) {
        std::unique_lock<std::mutex> lock(mu);
        bHeld = true;
        cv.notify_all();
        cv.wait_for(lock, 5s, [&] { return bLetGo; });
        return Error();
      });
    });
    std::this_thread::sleep_for(20ms);
    auto closer = std::async(std::launch::async, [&] { return cursor->Close(); });
    std::this_thread::sleep_for(20ms);
    stepGo.set_value();
    EXPECT_TRUE(stepper.get());
    // The close answers whoever took the turn, while the other call still
    // holds it.
    const bool bClosedInTime = closer.wait_for(2s) == std::future_status::ready;
    bool bOtherHeld;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, 5s, [&] { return bHeld; });
      bOtherHeld = bHeld;
      bLetGo = true;
    }
    cv.notify_all();
    other.join();
    EXPECT_TRUE(bOtherHeld);
    ASSERT_TRUE(bClosedInTime) << "trial " << i << ": the close waited for the call after the step";
    EXPECT_FALSE(closer.get());
    EXPECT_TRUE(cursor->IsClosed());
    ASSERT_TRUE(driver->journal->WaitFor("rows.close " + query));
  }
  // Every close left to a later turn is done before the connection goes.
  EXPECT_FALSE(conn->Close());
  for (int i = 0; i < kTrials; ++i) EXPECT_EQ(driver->journal->Count("rows.close rows " + std::to_string(3 + i)), 1);
  EXPECT_FALSE(pool->Close());
}

}  // namespace
}  // namespace qm::dbi
