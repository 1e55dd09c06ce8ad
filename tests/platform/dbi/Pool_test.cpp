#include "platform/dbi/Pool.h"

#include <gtest/gtest.h>

#include "MemDriver.h"

namespace qm::dbi {
namespace {

using memdb::MemDriver;

struct Fixture {
  explicit Fixture(const std::string& dataSource = "")
      : driver(std::make_shared<MemDriver>()), pool(Pool::OpenDriver(driver, dataSource)) {}
  std::shared_ptr<Conn> Pin() {
    auto conn = pool->Pin(Context::Background());
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    return conn.ok() ? conn.value() : nullptr;
  }
  memdb::Journal& journal() { return *driver->journal; }
  std::shared_ptr<MemDriver> driver;
  std::shared_ptr<Pool> pool;
};

// Reads every row of the current result.
std::vector<std::vector<Value>> Drain(Cursor& cursor) {
  std::vector<std::vector<Value>> rows;
  std::vector<Value> row;
  while (cursor.Next(row)) rows.push_back(row);
  return rows;
}

TEST(DbiRegistry, DriversAreFoundByNameAndNamesAreNotTakenTwice) {
  // The registry lives as long as the process; each run takes a new name.
  static int run = 0;
  const std::string name = "memdb-registry-" + std::to_string(++run);
  auto driver = std::make_shared<MemDriver>();
  EXPECT_FALSE(RegisterDriver(name, driver));
  const Error again = RegisterDriver(name, std::make_shared<MemDriver>());
  EXPECT_EQ(again.Text(), "dbi: a driver named \"" + name + "\" is already registered");
  EXPECT_TRUE(RegisterDriver("", driver));
  EXPECT_TRUE(RegisterDriver("memdb-none", nullptr));
  EXPECT_EQ(FindDriver(name), driver);
  EXPECT_EQ(FindDriver("memdb-none"), nullptr);
  const auto names = DriverNames();
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());

  // Opening a pool does nothing yet; pinning opens on the caller's thread.
  auto pool = Pool::Open(name, "dsn-1");
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(driver->journal->Events().size(), 0u);
  auto conn = pool.value()->Pin(nullptr);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(driver->journal->Count("open dsn-1"), 1);
  EXPECT_EQ(driver->journal->openThread.load(), std::this_thread::get_id());
  EXPECT_FALSE(conn.value()->Close());
  EXPECT_FALSE(pool.value()->Close());
  EXPECT_EQ(driver->journal->Count("conn.close"), 1);

  auto unknown = Pool::Open("memdb-unknown", "");
  EXPECT_EQ(unknown.error().Text(), "dbi: unknown driver \"memdb-unknown\" (not registered)");
}

TEST(DbiPool, OpenFailuresAndReuseOfIdleConnections) {
  {
    Fixture f("fail");
    auto conn = f.pool->Pin(nullptr);
    EXPECT_EQ(conn.error().Text(), "memdb: cannot open");
    EXPECT_EQ(f.pool->Stats().open, 0);
  }
  {
    // A connection that comes with its error is closed, not used.
    Fixture f("open-with-error");
    auto conn = f.pool->Pin(nullptr);
    EXPECT_EQ(conn.error().Text(), "memdb: start-up request failed");
    EXPECT_EQ(f.journal().Count("conn.close"), 1);
    EXPECT_EQ(f.pool->Stats().open, 0);
  }
  {
    Fixture f;
    auto [ctx, cancel] = Context::WithCancel(nullptr);
    cancel();
    EXPECT_TRUE(f.pool->Pin(ctx).error().Is(ErrCanceled()));
    EXPECT_EQ(f.journal().Count("open "), 0);

    auto first = f.Pin();
    EXPECT_EQ(f.pool->Stats().inUse, 1);
    EXPECT_FALSE(first->Close());
    EXPECT_TRUE(first->Close().Is(ErrConnDone()));
    EXPECT_TRUE(first->Ping(nullptr).Is(ErrConnDone()));
    const PoolStats idle = f.pool->Stats();
    EXPECT_EQ(idle.open, 1);
    EXPECT_EQ(idle.idle, 1);
    auto second = f.Pin();
    EXPECT_EQ(f.journal().Count("open "), 1);  // reused
    EXPECT_FALSE(second->Close());
    EXPECT_FALSE(f.pool->Close());
    EXPECT_EQ(f.journal().Count("conn.close"), 1);
    EXPECT_TRUE(f.pool->Pin(nullptr).error().Is(ErrPoolClosed()));
    EXPECT_EQ(f.pool->Stats().open, 0);
  }
}

TEST(DbiCursor, RowLoopEndsAtEndOfDataAndClosesItself) {
  Fixture f;
  auto conn = f.Pin();
  auto cursor = conn->Query(nullptr, "rows 3");
  ASSERT_TRUE(cursor.ok()) << cursor.error().Text();
  Cursor& c = *cursor.value();
  EXPECT_EQ(c.Columns().value(), (std::vector<std::string>{"id", "name"}));
  const auto rows = Drain(c);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows[2][0].Get<std::int64_t>(), 2);
  EXPECT_EQ(*rows[2][1].Get<std::string>(), "row 2");
  EXPECT_FALSE(c.Err());
  EXPECT_TRUE(c.IsClosed());
  EXPECT_EQ(f.journal().Count("rows.close rows 3"), 1);
  std::vector<Value> row;
  EXPECT_FALSE(c.Next(row));
  EXPECT_TRUE(c.Columns().error().Is(ErrCursorClosed()));
  EXPECT_FALSE(c.Close());
  EXPECT_EQ(f.journal().Count("rows.close rows 3"), 1);
  EXPECT_FALSE(conn->Close());
}

// The end of its context closes a cursor with the context's error, unless
// the rows had their whole answer when the query returned (a row count):
// then nothing is left to end, and the rows keep their outcome.
TEST(DbiCursor, AnEndedContextLeavesACompleteAnswerAlone) {
  Fixture f;
  auto conn = f.Pin();
  for (const char* query : {"rows 3", "count"}) {
    const bool bComplete = std::string(query) == "count";
    auto [ctx, cancel] = Context::WithCancel(nullptr);
    auto cursor = conn->Query(ctx, query);
    ASSERT_TRUE(cursor.ok()) << cursor.error().Text();
    cancel();
    Cursor& c = *cursor.value();
    std::vector<Value> row;
    EXPECT_FALSE(c.Next(row)) << query;
    EXPECT_EQ(c.Err().Is(ErrCanceled()), !bComplete) << query << ": " << c.Err().Text();
    EXPECT_TRUE(c.IsClosed()) << query;
    EXPECT_FALSE(c.Close());
    EXPECT_EQ(f.journal().Count(std::string("rows.close ") + query), 1);
  }
  EXPECT_FALSE(conn->Close());
}

TEST(DbiCursor, MultipleResultSetsErrorsAndColumnTypes) {
  Fixture f;
  auto conn = f.Pin();
  {
    auto cursor = conn->Query(nullptr, "sets 2,0,1").value();
    EXPECT_EQ(Drain(*cursor).size(), 2u);
    EXPECT_FALSE(cursor->IsClosed());  // more results follow
    ASSERT_TRUE(cursor->NextResultSet());
    EXPECT_EQ(Drain(*cursor).size(), 0u);
    ASSERT_TRUE(cursor->NextResultSet());
    EXPECT_EQ(Drain(*cursor).size(), 1u);
    EXPECT_TRUE(cursor->IsClosed());
    EXPECT_FALSE(cursor->NextResultSet());
    EXPECT_FALSE(cursor->Err());
  }
  {
    auto cursor = conn->Query(nullptr, "sets 1,1").value();
    ASSERT_TRUE(cursor->NextResultSet());  // skipping a result unread
    ASSERT_TRUE(cursor->Columns().ok());
    EXPECT_FALSE(cursor->NextResultSet());  // none left: closed, no error
    EXPECT_TRUE(cursor->IsClosed());
    EXPECT_FALSE(cursor->Err());
  }
  {
    auto cursor = conn->Query(nullptr, "fail-after 2").value();
    EXPECT_EQ(Drain(*cursor).size(), 2u);
    EXPECT_EQ(cursor->Err().Text(), "memdb: row failure");
    EXPECT_TRUE(cursor->IsClosed());
  }
  {
    // Only the sentinel itself ends a result: a failure joined from it
    // (a line cut at the peer's end of stream) is an error.
    auto cursor = conn->Query(nullptr, "cut-after 2").value();
    EXPECT_EQ(Drain(*cursor).size(), 2u);
    EXPECT_EQ(cursor->Err().Text(), "memdb: line cut\nCaused by EOF");
    EXPECT_TRUE(cursor->IsClosed());
  }
  {
    auto cursor = conn->Query(nullptr, "rows 1").value();
    auto types = cursor->ColumnTypes();
    ASSERT_TRUE(types.ok());
    ASSERT_EQ(types.value().size(), 2u);
    const ColumnType& id = types.value()[0];
    const ColumnType& name = types.value()[1];
    EXPECT_EQ(id.name, "id");
    EXPECT_EQ(id.databaseTypeName, "BIGINT");
    EXPECT_EQ(id.scanType, Kind::Int64);
    EXPECT_TRUE(id.precisionScale.known);
    EXPECT_EQ(id.precisionScale.precision, 19);
    EXPECT_FALSE(id.length.variable);
    EXPECT_EQ(name.length.length, 64);
    EXPECT_TRUE(name.length.variable);
    EXPECT_TRUE(name.nullable.nullable && name.nullable.known);
    EXPECT_FALSE(name.precisionScale.known);
    EXPECT_FALSE(cursor->Close());
  }
  // A query failing with rows beside its error leaves nothing open.
  auto failed = conn->Query(nullptr, "error-with-rows");
  EXPECT_EQ(failed.error().Text(), "memdb: request failed");
  EXPECT_EQ(f.journal().Count("rows.close error-with-rows"), 1);
  EXPECT_FALSE(conn->Close());
}

// NextWith hands the driver's rows object to the caller's step and keeps
// Next's meaning around it: rows, the end of a result with more to come,
// closing at the end of the last, errors (the step's own and the driver's),
// and no step at all on a closed cursor or an ended context.
TEST(DbiCursor, NextWithStepsThroughTheDriverRowsWithNextsSemantics) {
  Fixture f;
  auto conn = f.Pin();
  // A step that only counts its calls.
  auto counting = [](int& steps) {
    return [&steps](Rows&) {
      ++steps;
      return Error();
    };
  };
  // Reads one row through the driver interface as a writer of its own would.
  auto idsOf = [](Cursor& c, std::vector<std::int64_t>& ids, int& steps) {
    while (c.NextWith([&](Rows& rows) -> Error {
      ++steps;
      std::vector<Value> v(rows.Columns().size());
      if (Error e = rows.Next(v)) return e;
      ids.push_back(*v[0].Get<std::int64_t>());
      return Error();
    })) {
    }
  };
  {
    auto cursor = conn->Query(nullptr, "sets 2,0,1").value();
    std::vector<std::int64_t> ids;
    int steps = 0;
    idsOf(*cursor, ids, steps);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(steps, 3);               // two rows and the end of the result
    EXPECT_FALSE(cursor->IsClosed());  // more results follow
    ASSERT_TRUE(cursor->NextResultSet());
    idsOf(*cursor, ids, steps);
    ASSERT_TRUE(cursor->NextResultSet());
    idsOf(*cursor, ids, steps);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(cursor->IsClosed());  // the end of the last result closes
    EXPECT_FALSE(cursor->Err());
    steps = 0;
    bool bWasClosed = false;
    EXPECT_FALSE(cursor->NextWith(counting(steps), &bWasClosed));
    EXPECT_EQ(steps, 0);  // a closed cursor never calls the step
    EXPECT_TRUE(bWasClosed);
  }
  {
    // The driver's error and a step's own error both end and close the cursor.
    auto cursor = conn->Query(nullptr, "fail-after 1").value();
    std::vector<std::int64_t> ids;
    int steps = 0;
    idsOf(*cursor, ids, steps);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(cursor->Err().Text(), "memdb: row failure");
    EXPECT_TRUE(cursor->IsClosed());
    auto other = conn->Query(nullptr, "rows 3").value();
    bool bWasClosed = true;
    EXPECT_FALSE(other->NextWith([](Rows&) { return Error::New("writer: malformed record"); }, &bWasClosed));
    EXPECT_FALSE(bWasClosed);  // open when called: ended by this step
    EXPECT_EQ(other->Err().Text(), "writer: malformed record");
    EXPECT_TRUE(other->IsClosed());
    EXPECT_EQ(f.journal().Count("rows.close rows 3"), 1);
  }
  EXPECT_FALSE(conn->Close());

  // An ended context closes the cursor before any step. The layer's own
  // close for the ended context runs on a thread of its own, so it may come
  // before this call (closed when called) or not yet (closed by this call).
  auto conn2 = f.Pin();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto cursor = conn2->Query(ctx, "rows 2").value();
  cancel();
  int steps = 0;
  bool bWasClosed = false;
  EXPECT_FALSE(cursor->NextWith(counting(steps), &bWasClosed));
  EXPECT_EQ(steps, 0);
  EXPECT_TRUE(cursor->IsClosed());
  EXPECT_TRUE(cursor->Err());
  EXPECT_FALSE(conn2->Close());
}

TEST(DbiConn, ExecResultsTransactionsAndStatements) {
  Fixture f;
  auto conn = f.Pin();
  auto outcome = conn->Exec(nullptr, "exec 5");
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().RowsAffected().value(), 5);
  const auto id = outcome.value().LastInsertId();
  EXPECT_EQ(id.error().Text(), "memdb: no insert ids");
  EXPECT_EQ(id.value(), 0);
  EXPECT_EQ(conn->Exec(nullptr, "nonsense").error().Text(), "memdb: unknown statement \"nonsense\"");

  // Isolation numbers beyond the named ones still reach the driver.
  auto tx = conn->BeginTx(nullptr, {static_cast<IsolationLevel>(8), true});
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(f.journal().Count("begin 8 true"), 1);
  EXPECT_FALSE(tx.value()->Commit());
  EXPECT_TRUE(tx.value()->Rollback().Is(ErrTxDone()));
  EXPECT_EQ(f.journal().Count("commit"), 1);
  EXPECT_EQ(f.journal().Count("rollback"), 0);
  {
    auto dropped = conn->BeginTx(nullptr).value();  // rolled back when dropped
  }
  EXPECT_EQ(f.journal().Count("rollback"), 1);

  auto stmt = conn->Prepare(nullptr, "echo/2");
  ASSERT_TRUE(stmt.ok());
  EXPECT_EQ(stmt.value()->Exec(nullptr, {1, 2}).value().RowsAffected().value(), 2);
  EXPECT_EQ(stmt.value()->Exec(nullptr, {1}).error().Text(), "dbi: expected 2 arguments, got 1");
  auto echoed = stmt.value()->Query(nullptr, {std::int64_t{7}, "x"});
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(Drain(*echoed.value()).size(), 2u);
  auto kept = conn->Prepare(nullptr, "rows 1").value();
  EXPECT_FALSE(stmt.value()->Close());
  EXPECT_EQ(f.journal().Count("stmt.close echo"), 1);
  // Statements still open when the connection closes are closed with it.
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(f.journal().Count("stmt.close rows 1"), 1);
  EXPECT_TRUE(kept->Query(nullptr).error().Is(ErrConnDone()));
  EXPECT_FALSE(kept->Close());
  EXPECT_EQ(f.journal().Count("stmt.close rows 1"), 1);
}

TEST(DbiConn, ArgumentsAreNumberedAndConvertedUnlessTheDriverTakesThemAsTheyAre) {
  struct Case {
    NamedValue arg;
    std::string kind;  // as the driver saw it
    std::string text;
  };
  const auto batch = std::make_shared<Batch>(Batch{{Value(1), Value("a")}, {Value(2), Value()}});
  // The default conversion turns host kinds into the basic ones.
  {
    Fixture f;
    auto conn = f.Pin();
    const Case cases[] = {
        {Value(std::int32_t{-5}), "int64", "-5"},
        {Value(std::uint16_t{7}), "int64", "7"},
        {Value(2.5f), "float64", "2.5"},
        {NamedValue::Named("when", Value(Nullable<std::int64_t>{9, true})), "int64", "9"},
        {Value(Nullable<std::string>{}), "null", "<nil>"},
        {Value(RawBytes{{1, 2}}), "bytes", "[1 2]"},
        {Value("text"), "text", "text"},
    };
    std::vector<NamedValue> args;
    for (const Case& c : cases) args.push_back(c.arg);
    auto cursor = conn->Query(nullptr, "echo", args);
    ASSERT_TRUE(cursor.ok()) << cursor.error().Text();
    const auto rows = Drain(*cursor.value());
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(*rows[i][0].Get<std::int64_t>(), static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(*rows[i][2].Get<std::string>(), cases[i].kind) << i;
      EXPECT_EQ(*rows[i][3].Get<std::string>(), cases[i].text) << i;
    }
    EXPECT_EQ(*rows[3][1].Get<std::string>(), "when");

    // Kinds the default conversion refuses name themselves and their place.
    EXPECT_EQ(conn->Query(nullptr, "echo", {1, std::numeric_limits<std::uint64_t>::max()}).error().Text(),
              "dbi: converting argument $2: dbi: uint64 value 18446744073709551615 is beyond the int64 range");
    EXPECT_EQ(conn->Exec(nullptr, "exec 1", {NamedValue::Named("rows", Value(batch))}).error().Text(),
              "dbi: converting argument $1 (rows): dbi: values of kind batch cannot be converted");
    EXPECT_FALSE(conn->Close());
  }
  // A driver that binds host kinds itself gets every kind unchanged.
  {
    Fixture f("accept-all");
    auto conn = f.Pin();
    const Case cases[] = {
        {Value(std::uint64_t{18446744073709551615ull}), "uint64", "18446744073709551615"},
        {Value(NativeInt{-3}), "int", "-3"},
        {Value(true), "bool", "true"},
        {Value(Time(std::chrono::seconds(86400) + std::chrono::nanoseconds(5))), "time",
         "1970-01-02T00:00:00.000000005Z"},
        {Value(Nullable<bool>{true, true}), "nullable bool", "true"},
        {Value(std::int8_t{-8}), "int8", "-8"},
        {Value(batch), "batch", "[[1 a] [2 <nil>]]"},
    };
    std::vector<NamedValue> args;
    for (const Case& c : cases) args.push_back(c.arg);
    auto cursor = conn->Query(nullptr, "echo", args);
    ASSERT_TRUE(cursor.ok()) << cursor.error().Text();
    const auto rows = Drain(*cursor.value());
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(*rows[i][2].Get<std::string>(), cases[i].kind) << i;
      EXPECT_EQ(*rows[i][3].Get<std::string>(), cases[i].text) << i;
    }
    EXPECT_FALSE(conn->Close());
  }
}

TEST(DbiConn, BadConnectionDiscardsTheConnectionAndLaterCallsFailClearly) {
  struct Case {
    std::string name;
    std::function<Error(Conn&)> call;
  };
  const Case cases[] = {
      {"exec", [](Conn& c) { return c.Exec(nullptr, "bad").error(); }},
      {"query", [](Conn& c) { return c.Query(nullptr, "bad").error(); }},
      {"next", [](Conn& c) {
         auto cursor = c.Query(nullptr, "bad-next").value();
         std::vector<Value> row;
         EXPECT_FALSE(cursor->Next(row));
         EXPECT_TRUE(cursor->IsClosed());
         return cursor->Err();
       }},
      {"next with a step", [](Conn& c) {
         auto cursor = c.Query(nullptr, "bad-next").value();
         EXPECT_FALSE(cursor->NextWith([](Rows& rows) {
           std::vector<Value> row(2);
           return rows.Next(row);
         }));
         EXPECT_TRUE(cursor->IsClosed());
         return cursor->Err();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto conn = f.Pin();
    EXPECT_FALSE(conn->Discarded());
    const Error err = c.call(*conn);
    EXPECT_TRUE(err.Is(ErrBadConnection())) << err.Text();
    EXPECT_TRUE(conn->Discarded());
    // Discarded at once: closed by the driver and gone from the pool.
    EXPECT_EQ(f.journal().Count("conn.close"), 1);
    EXPECT_EQ(f.pool->Stats().open, 0);
    const Error later = conn->Query(nullptr, "rows 1").error();
    EXPECT_TRUE(later.Is(ErrConnDone()));
    EXPECT_FALSE(later.Is(ErrBadConnection()));
    EXPECT_EQ(later.Text().rfind("dbi: the connection is closed: it was discarded after a bad-connection error: memdb: lost the line", 0), 0u)
        << later.Text();
    EXPECT_TRUE(conn->Exec(nullptr, "exec 1").error().Is(ErrConnDone()));
    EXPECT_TRUE(conn->Close().Is(ErrConnDone()));
    // The next pin opens a fresh connection.
    auto fresh = f.Pin();
    EXPECT_EQ(f.journal().Count("open "), 2);
    EXPECT_FALSE(fresh->Close());
  }
  // A failed ping discards the connection too.
  Fixture f("ping-bad");
  auto conn = f.Pin();
  EXPECT_TRUE(conn->Ping(nullptr).Is(ErrBadConnection()));
  EXPECT_TRUE(conn->Ping(nullptr).Is(ErrConnDone()));
  EXPECT_EQ(f.journal().Count("ping"), 1);
  EXPECT_EQ(f.journal().Count("conn.close"), 1);
}

TEST(DbiConn, ADiscardedConnectionWithAnOpenCursorClosesWhenTheCursorDoes) {
  Fixture f;
  auto conn = f.Pin();
  auto cursor = conn->Query(nullptr, "rows 5").value();
  EXPECT_TRUE(conn->Exec(nullptr, "bad").error().Is(ErrBadConnection()));
  EXPECT_EQ(f.journal().Count("conn.close"), 0);  // the cursor still uses it
  std::vector<Value> row;
  EXPECT_TRUE(cursor->Next(row));
  EXPECT_FALSE(cursor->Close());
  EXPECT_EQ(f.journal().Count("conn.close"), 1);
  const auto events = f.journal().Events();
  EXPECT_EQ(events.back(), "conn.close");
}

TEST(DbiConn, CancelledOrExpiredContextsStopCallsBeforeTheDriver) {
  Fixture f;
  auto conn = f.Pin();
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  cancel();
  const int before = f.journal().calls.load();
  EXPECT_TRUE(conn->Query(ctx, "rows 1").error().Is(ErrCanceled()));
  EXPECT_TRUE(conn->Exec(ctx, "exec 1").error().Is(ErrCanceled()));
  EXPECT_TRUE(conn->Ping(ctx).Is(ErrCanceled()));
  EXPECT_TRUE(conn->BeginTx(ctx).error().Is(ErrCanceled()));
  EXPECT_EQ(f.journal().calls.load(), before);
  EXPECT_FALSE(conn->Close());
}

}  // namespace
}  // namespace qm::dbi
