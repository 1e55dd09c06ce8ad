// The Node.js family's polls: outcomes collected once, over a stand-in for
// the connection handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "hubwire/node/NodeAsync.h"
#include "hubwire/NodeAsyncStandIn.h"
#include "quelmarksql/CaptureStdout.h"

namespace {

using namespace hubwire;
using namespace nodeasync_test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(NodeAsyncConnect, HandleAtOnceNotReadyThenCollectedOnce) {
  StandIn si;
  // The closed gate holds the worker inside its connect, so the first poll is certain to find the
  // operation unfinished.
  si.connectGate.Close();
  const std::uint64_t before = si.HandleCount();
  const std::uint64_t h = AsyncConnect();
  EXPECT_EQ(h, before + 1);
  Poll p = PollConnection(h);
  EXPECT_EQ(p.ready, 0);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(jshwAsyncState(h), JSHW_CREATING);

  si.connectGate.Open();
  p = Collect(h);
  EXPECT_EQ(p.ready, 1);
  EXPECT_EQ(p.error, "");
  // The worker drew a second number; the connection now lives under the first.
  EXPECT_EQ(si.HandleCount(), before + 2);
  EXPECT_TRUE(si.Has(h));
  // The number drawn by the worker must not stay usable, or one connection would answer to two
  // handles.
  EXPECT_FALSE(si.Has(h + 1));
  EXPECT_FALSE(jshwHasActiveAsyncOps(h));

  // Collecting removed the record, so a further poll is an error even though the connection itself
  // is alive.
  p = PollConnection(h);
  EXPECT_EQ(p.ready, 0);
  EXPECT_EQ(p.error, Frame(761, "Connection handle " + std::to_string(h) +
                                    " is not valid or not associated with any active async operation"));
  p = PollConnection(0);
  EXPECT_EQ(p.error, Frame(761, "Unknown async connection error for handle 0"));

  // Handles seen by the host skip numbers.
  const std::uint64_t h2 = AsyncConnect();
  // If h is 5, the worker took 6 and the next connect gets 7.
  EXPECT_EQ(h2, h + 2);
  Collect(h2);
}

// Each operation runs on a thread of its own: no pool, no queue.

TEST(NodeAsyncConnect, FailedConnectPollsAsBracketedErrorOnce) {
  StandIn si;
  const std::uint64_t h = AsyncConnect(R"({"user":"fail"})");
  Poll p;
  // A poll made before the worker has failed returns neither ready nor an error, so polling goes
  // on until a text appears. That text is handed out once, which is why the poll is kept in p for
  // the checks below.
  ASSERT_TRUE(Eventually([&] {
    p = PollConnection(h);
    return !p.error.empty();
  }));
  EXPECT_EQ(p.ready, 0);
  EXPECT_THAT(p.error, MatchesRegex("\\[ERR-" + std::to_string(h) +
                                    "-[0-9]+\\] \\[Error 8017\\] The UserId, Password or Account is invalid\\. "
                                    "\\([0-9]+\\)"));
  EXPECT_FALSE(jshwHasActiveAsyncOps(h));
  EXPECT_FALSE(si.Has(h));
  // The failure was consumed by the poll above, and no connection was left behind. Each family of
  // polls now reports the handle as unknown in its own wording.
  EXPECT_THAT(PollConnection(h).error, HasSubstr("[Error 761] Connection handle"));
  EXPECT_EQ(PollRows(h).error, std::to_string(h) + " is not a valid connection pool handle");
}

TEST(NodeAsyncExecute, OutcomeOnceAnd750UntilCollected) {
  StandIn si;
  const std::uint64_t h = si.Connect();
  ASSERT_NE(h, 0u);
  // This is the same answer a running request gives, so rows handle 0 without an error does not
  // tell a host whether anything was started.
  EXPECT_EQ(PollRows(h).rows, 0u) << "nothing started: rows handle 0, no error";
  EXPECT_EQ(PollRows(h).error, "");

  si.requestGate.Close();
  EXPECT_EQ(AsyncExecute(h), "");
  // Waits until the request is marked as running; otherwise the polls below could pass without
  // ever seeing it in progress.
  ASSERT_TRUE(Eventually([&] { return jshwExecuteState(h) == 1; }));
  const RowsPoll running = PollRows(h);
  EXPECT_EQ(running.rows, 0u);
  EXPECT_EQ(running.error, "");
  // A connection poll during a request reports not ready without an error, unlike a poll on a
  // handle that has no operation at all.
  const Poll pc = PollConnection(h);
  EXPECT_EQ(pc.ready, 0);
  EXPECT_EQ(pc.error, "");
  const std::string s750 = Frame(750, "A SQL request is still executing. Please submit the request later.");
  EXPECT_EQ(AsyncExecute(h), s750);
  // A rows call on the connection names the request with the unknown worker.
  char* pcError = nullptr;
  std::uint64_t rows = 0;
  jshwCreateRows(0, h, "select 2", 0, nullptr, &pcError, &rows);
  EXPECT_THAT(Take(pcError), MatchesRegex(".*\\[Error 765\\] Cannot perform operation while "
                                          "executeAsync/executemanyAsync is in progress \\(running for [0-9]+ ms on "
                                          "hwroutine unknown\\)\\. Wait for executeAsync/executemanyAsync.*"));

  si.requestGate.Open();
  // State 2 means the outcome is waiting to be collected. Going through PollRows here instead
  // would collect it and release the connection, and the refusal below could not be seen.
  ASSERT_TRUE(Eventually([&] { return jshwExecuteState(h) == 2; }));
  EXPECT_EQ(AsyncExecute(h), s750) << "finished but not collected";
  const RowsPoll done = PollRows(h);
  EXPECT_NE(done.rows, 0u);
  EXPECT_EQ(done.error, "");
  EXPECT_FALSE(jshwHasActiveAsyncOps(h));
  EXPECT_EQ(PollRows(h).rows, 0u) << "handed over once";

  // Accepted only because the earlier outcome has been collected. The bad statement is not
  // reported at the start but through the poll.
  EXPECT_EQ(AsyncExecute(h, "bad sql"), "");
  RowsPoll failed;
  ASSERT_TRUE(Eventually([&] {
    failed = PollRows(h);
    return !failed.error.empty();
  }));
  EXPECT_EQ(failed.rows, 0u);
  EXPECT_EQ(failed.error, "[Error 3706] Syntax error");
  EXPECT_FALSE(jshwHasActiveAsyncOps(h));
}

}  // namespace
