// The Node.js family's workers: each asynchronous connect, close and
// request runs on a thread of its own and leaves its outcome, over a stand-in
// for the connection handles.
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
#include "quelmarksql/api/Log.h"

namespace {

using namespace hubwire;
using namespace nodeasync_test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(NodeAsyncConnect, EveryOperationHasItsOwnWorker) {
  StandIn si;
  const std::uint64_t hConn = si.Connect();
  si.connectGate.Close();
  si.requestGate.Close();
  ASSERT_EQ(AsyncExecute(hConn), "");
  std::vector<std::uint64_t> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(AsyncConnect());
  // The held request and the four held connects make 1 + 4 = 5 workers.
  ASSERT_TRUE(Eventually([&] { return jshwRunningWorkers() == 5; }));
  std::set<std::string> labels;
  for (const std::uint64_t h : handles) {
    ASSERT_TRUE(Eventually([&] { return jshwGetBlockingOperationDetails(h).sWorker != "unknown"; }));
    labels.insert(jshwGetBlockingOperationDetails(h).sWorker);
  }
  EXPECT_EQ(labels.size(), handles.size());
  // The calling thread's own name must not be among the labels, or a connect would have run on the
  // caller.
  EXPECT_EQ(labels.count(quelmarksql::api::RoutineName()), 0u);
  // Four, not five: the held request is running too but is not part of this count.
  EXPECT_EQ(jshwGetActiveHwroutinesCount(), handles.size());
  si.connectGate.Open();
  si.requestGate.Open();
  for (const std::uint64_t h : handles) EXPECT_EQ(Collect(h).ready, 1);
  ASSERT_TRUE(Eventually([&] { return PollRows(hConn).rows != 0; }));
}

TEST(NodeAsyncExecute, CancelInterruptsAndNextPollReportsIt) {
  StandIn si;
  const std::uint64_t h = si.Connect();
  si.requestGate.Close();
  ASSERT_EQ(AsyncExecute(h), "");
  // Cancelling is only meaningful here once the request has started; an earlier cancel would test
  // a different path.
  ASSERT_TRUE(Eventually([&] { return si.requestsStarted.load() == 1; }));
  char* pcError = nullptr;
  jshwCancelRequest(0, h, &pcError);
  EXPECT_EQ(pcError, nullptr);
  RowsPoll p;
  ASSERT_TRUE(Eventually([&] {
    // The poll that finds the error is kept, because the checks below need the rows and the error
    // of that same outcome.
    p = PollRows(h);
    return !p.error.empty();
  }));
  EXPECT_EQ(p.rows, 0u);
  EXPECT_THAT(p.error, HasSubstr("interrupted"));
  // The fresh context lets the next request run.
  si.requestGate.Open();
  ASSERT_EQ(AsyncExecute(h), "");
  ASSERT_TRUE(Eventually([&] { return PollRows(h).rows != 0; }));
}

TEST(NodeAsyncExecute, HostMayFreeItsTextAndBlockAtOnce) {
  StandIn si;
  const std::uint64_t h = si.Connect();
  si.requestGate.Close();
  char* text = static_cast<char*>(std::malloc(32));
  std::strcpy(text, "select :a");
  auto* bind = static_cast<std::uint8_t*>(std::malloc(6));
  const std::uint8_t want[] = {'I', 0, 0, 0, 42, 'Z'};
  std::memcpy(bind, want, sizeof want);
  ASSERT_EQ(AsyncExecute(h, text, sizeof want, bind), "");
  // Both buffers are overwritten before they are freed, so a worker that still read the host's
  // memory would show the wrong text or bytes instead of passing by luck.
  std::memset(text, 'x', 31);
  std::memset(bind, 0xEE, 6);
  std::free(text);
  std::free(bind);
  si.requestGate.Open();
  ASSERT_TRUE(Eventually([&] { return PollRows(h).rows != 0; }));
  ASSERT_EQ(si.RequestTexts().size(), 1u);
  EXPECT_EQ(si.RequestTexts()[0], "select :a");
  EXPECT_EQ(si.RequestBinds()[0], std::vector<std::uint8_t>(want, want + 6));
}

TEST(NodeAsyncExecute, VanishedConnectionGivesAnOutcome) {
  StandIn si;
  // Gone before the worker starts: the poll reports the unknown connection.
  std::uint64_t h = si.Connect();
  si.vanishAfterCheck = h;
  // The start itself still succeeds, so the failure can only come out through the poll.
  ASSERT_EQ(AsyncExecute(h), "");
  // State 2 means an outcome is waiting to be polled; state 1, awaited further down, means the
  // request is still running.
  ASSERT_TRUE(Eventually([&] { return jshwExecuteState(h) == 2; }));
  RowsPoll p = PollRows(h);
  EXPECT_EQ(p.rows, 0u);
  EXPECT_EQ(p.error, std::to_string(h) + " is not a valid connection pool handle");
  EXPECT_FALSE(jshwHasActiveAsyncOps(h));
  EXPECT_EQ(PollRows(h).error, std::to_string(h) + " is not a valid connection pool handle");

  // Gone while the request runs: its outcome is still handed over.
  h = si.Connect();
  si.requestGate.Close();
  ASSERT_EQ(AsyncExecute(h), "");
  ASSERT_TRUE(Eventually([&] { return jshwExecuteState(h) == 1; }));
  // The worker runs before it reaches the request: the connection goes
  // once the request holds it.
  ASSERT_TRUE(Eventually([&] { return si.requestsStarted.load() == 1; }));
  si.Remove(h);
  si.requestGate.Open();
  ASSERT_TRUE(Eventually([&] { return jshwExecuteState(h) == 2; }));
  p = PollRows(h);
  // A rows handle is delivered although the connection was removed while the request was held.
  EXPECT_NE(p.rows, 0u);
  EXPECT_FALSE(jshwHasActiveAsyncOps(h));
}

TEST(NodeAsyncClose, SuccessAndFailure) {
  StandIn si;
  const std::uint64_t h = si.Connect();
  si.closeGate.Close();
  EXPECT_EQ(AsyncClose(h), "");
  EXPECT_EQ(PollConnection(h).ready, 0);
  EXPECT_THAT(AsyncExecute(h), HasSubstr("while closeAsync is in progress"));
  si.closeGate.Open();
  const Poll p = Collect(h);
  EXPECT_EQ(p.ready, 1);
  EXPECT_EQ(p.error, "");
  EXPECT_FALSE(si.Has(h));
  // This is the immediate check of the call, worded "connection handle"; the worker's own failure
  // below says "connection pool handle".
  EXPECT_EQ(AsyncClose(h), std::to_string(h) + " is not a valid connection handle");

  // The connection disappears under the close: the worker's error is polled.
  const std::uint64_t h2 = si.Connect();
  si.closeGate.Close();
  EXPECT_EQ(AsyncClose(h2), "");
  si.Remove(h2);
  si.closeGate.Open();
  const Poll f = Collect(h2);
  // A failed close leaves ready at 0, just as a pending one does, so only the error text tells
  // them apart.
  EXPECT_EQ(f.ready, 0);
  // For handle 7 a matching text would be "[ERR-7-12] 7 is not a valid connection pool handle";
  // the second number may be any.
  EXPECT_THAT(f.error, MatchesRegex("\\[ERR-" + std::to_string(h2) + "-[0-9]+\\] " + std::to_string(h2) +
                                    " is not a valid connection pool handle"));
}

}  // namespace
