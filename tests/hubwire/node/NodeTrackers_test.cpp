// The Node.js family's diagnostic trackers and their DEBUG lines, over a
// stand-in for the connection handles.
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

TEST(NodeAsyncTrackers, PollStatistics) {
  // The trackers are keyed by number alone, so a made-up handle will do and no connection is
  // needed.
  const std::uint64_t h = 900001;
  jshwInitPollingInsights(h);
  // Poll times are passed in as offsets from t0, which makes the intervals exact without sleeping.
  const qm::Clock::time_point t0 = qm::Clock::now();
  using std::chrono::nanoseconds;
  // The first poll sets the average outright instead of being weighted against zero.
  jshwRecordPollMetrics(h, nanoseconds(1000), false, t0);
  auto p = jshwGetPollingInsights(h);
  EXPECT_EQ(p->averagePollTime, nanoseconds(1000));
  // A frequency is an interval between polls, so a single poll has none yet.
  EXPECT_EQ(jshwGetPollingPatternAnalysis(h).frequency, nanoseconds(0));
  jshwRecordPollMetrics(h, nanoseconds(2000), false, t0 + std::chrono::milliseconds(5));
  p = jshwGetPollingInsights(h);
  EXPECT_EQ(p->averagePollTime, nanoseconds(1200));  // 0.8 x 1000 + 0.2 x 2000
  EXPECT_EQ(p->consecutiveNonReadyPolls, 2u);
  EXPECT_EQ(p->fastestPoll, nanoseconds(1000));
  EXPECT_EQ(p->slowestPoll, nanoseconds(2000));
  PollingPattern pat = jshwGetPollingPatternAnalysis(h);
  EXPECT_EQ(pat.frequency, std::chrono::milliseconds(5));
  // One interval has nothing to deviate from and counts as perfectly regular.
  EXPECT_DOUBLE_EQ(pat.consistency, 1.0);
  // Adds ten polls, i = 2 to 11, at the same 5 ms spacing. Only the last one is ready.
  for (int i = 2; i < 12; ++i) jshwRecordPollMetrics(h, nanoseconds(500), i == 11, t0 + std::chrono::milliseconds(5 * i));
  p = jshwGetPollingInsights(h);
  EXPECT_EQ(p->totalPolls, 12u);
  // Just the ten latest poll times are kept while the total goes on counting. Of polls 0 to 11 the
  // first two have dropped out, so the oldest left is i = 2, at 10 ms.
  ASSERT_EQ(p->pollPattern.size(), 10u);
  EXPECT_EQ(p->pollPattern.front(), t0 + std::chrono::milliseconds(10));
  // The ready poll resets the run of unsuccessful ones.
  EXPECT_EQ(p->consecutiveNonReadyPolls, 0u);
  // Uneven intervals lower the consistency, never below 0.
  jshwRecordPollMetrics(h, nanoseconds(500), false, t0 + std::chrono::seconds(10));
  pat = jshwGetPollingPatternAnalysis(h);
  EXPECT_GE(pat.consistency, 0.0);
  EXPECT_LT(pat.consistency, 1.0);
  jshwCleanupPollingInsights(h);
  EXPECT_FALSE(jshwGetPollingInsights(h));
}

TEST(NodeAsyncTrackers, OperationsValidationAndErrors) {
  // The table is shared by the whole process, so counts are compared with this starting value.
  const std::size_t before = jshwGetActiveOperationsCount();
  jshwTrackOperationStart(0, "corr-A", 800001, "ASYNC_CREATE");
  // One start adds two entries, one under the correlation identifier and one under operation and
  // handle, here ASYNC_CREATE-800001.
  EXPECT_EQ(jshwGetActiveOperationsCount(), before + 2);
  jshwTrackOperationStateChange(0, "ASYNC_CREATE-800001", "IN_PROGRESS");
  // The change was made under the other key, so both keys have to lead to the same state.
  EXPECT_EQ(jshwGetOperationState("corr-A"), "IN_PROGRESS");
  jshwTrackOperationFinish(0, "corr-A");
  // Finishing by correlation identifier has to remove both entries.
  EXPECT_EQ(jshwGetActiveOperationsCount(), before);

  jshwStartValidation(800001, "ASYNC_CLOSE");
  jshwLogValidationPass(800001, "a");
  // The last argument sorts a failure into warnings or errors. Either kind also counts as failed,
  // hence the totals 1 passed, 2 failed, 1 warning and 1 error.
  jshwLogValidationFail(800001, "b", true);
  jshwLogValidationFail(800001, "c", false);
  EXPECT_EQ(jshwGetValidationStats(800001), (ValidationStats{1, 2, 1, 1}));
  quelmarksql_test::CaptureStdout cap;
  jshwFinishValidation(2, 800001);
  const std::string out = cap.Finish();
  EXPECT_THAT(out, HasSubstr("jshwValidation: handle=800001 operation=ASYNC_CLOSE completed in "));
  EXPECT_THAT(out, HasSubstr("(passed: 1, failed: 2, warnings: 1, errors: 1)"));
  EXPECT_THAT(out, HasSubstr("jshwValidation: handle=800001 failed checks: [b c]"));
  // Finishing discards the checks, and a handle without any reads as all zeros.
  EXPECT_EQ(jshwGetValidationStats(800001), ValidationStats{});

  jshwTrackError("ERR-800001-1", 800001, "ASYNC_CLOSE", "boom");
  const auto ev = jshwGetErrorTrackingInfo("ERR-800001-1");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->sourceLayer, "HW_WORKER");
  EXPECT_EQ(ev->message, "boom");
}

// Two starts of the same operation on one handle share the key ASYNC_CLOSE-700001 but have their
// own correlation identifiers. The second start reports the conflict and lists the two entries
// left by the first. Finishing corr-Y then removes the shared key, so only corr-X remains. The
// exact counts hold only if no other operation is left in the table by an earlier test.
TEST(NodeAsyncTrackers, ConcurrentOperationLines) {
  quelmarksql_test::CaptureStdout cap;
  jshwTrackOperationStart(2, "corr-X", 700001, "ASYNC_CLOSE");
  jshwTrackOperationStart(2, "corr-Y", 700001, "ASYNC_CLOSE");
  jshwTrackOperationFinish(2, "corr-Y");
  jshwTrackOperationFinish(2, "corr-X");
  const std::string out = cap.Finish();
  EXPECT_THAT(out, HasSubstr("CONCURRENT_OPERATION_CONFLICT: op_id=ASYNC_CLOSE-700001, existing_state=STARTING"));
  EXPECT_THAT(out, HasSubstr("CONCURRENT_OPERATIONS: starting=ASYNC_CLOSE-700001, currently_active=2, "
                             "active_list=[ASYNC_CLOSE-700001 (STARTING), corr-X (STARTING)]"));
  EXPECT_THAT(out, HasSubstr("OPERATION_FINISHED: op_id=ASYNC_CLOSE-700001, correlation_id=corr-Y"));
  EXPECT_THAT(out, HasSubstr("REMAINING_OPERATIONS: count=1, list=[corr-X (STARTING, "));
}

// After a connect or close is collected nothing of the handle remains in
// the trackers; the lines appear only with debug logging on.

TEST(NodeAsyncTrackers, LinesOnlyWithDebugAndNothingRemainsAfterCollection) {
  StandIn si;
  for (const bool bFail : {false, true}) {
    SCOPED_TRACE(bFail);
    si.connectGate.Close();
    quelmarksql_test::CaptureStdout quiet;
    // With the log argument at 0 the whole cycle of connect and collection, failed or not, must
    // print nothing.
    const std::uint64_t hQuiet = AsyncConnect(bFail ? R"({"user":"fail"})" : "{}", 0);
    si.connectGate.Open();
    Poll p;
    ASSERT_TRUE(Eventually([&] {
      p = PollConnection(hQuiet, 0);
      return p.ready == 1 || !p.error.empty();
    }));
    EXPECT_EQ(quiet.Finish(), "");

    // The gate is closed again so that the poll right after the start logs the CREATING state with
    // ready false.
    si.connectGate.Close();
    quelmarksql_test::CaptureStdout cap;
    // A log argument of 3 turns on both the trace and the debug lines, and both kinds are expected
    // below.
    const std::uint64_t h = AsyncConnect(bFail ? R"({"user":"fail"})" : "{}", 3);
    EXPECT_EQ(PollConnection(h, 3).ready, 0);
    si.connectGate.Open();
    ASSERT_TRUE(Eventually([&] {
      p = PollConnection(h, 3);
      return p.ready == 1 || !p.error.empty();
    }));
    // The capture ends only after collection, because the finishing lines are written by the poll
    // that takes the outcome.
    const std::string out = cap.Finish();
    const std::string hs = std::to_string(h);
    // Success and failure share most lines; the last entries choose the text by bFail. The lines
    // are searched for one by one, so their order is not checked.
    const std::string expected[] = {
        "HUBWIRE-TRACE NodeCalls.cpp:",  // the file that wrote the line
        "jshwAsyncCreateConnection: enter",
        "jshwAsyncCreateConnection: exit - total duration: ",
        "HUBWIRE-DEBUG",
        "jshwAsyncCreateConnection: state transition handle=" + hs + ": NONE -> CREATING",
        "ASYNC_ENFORCEMENT_CHECK: handle=" + hs +
            ", operation=ASYNC_CREATE, decision=ALLOWED, reason=no_concurrent_operations, has_async_op=true, "
            "async_state=1, exec_state=0",
        "jshwAsyncCreateConnection: worker started for handle=" + hs,
        "jshwAsyncCreateConnection: concurrency status - active hwroutines: ",
        "OPERATION_STATE_CHANGE: op_id=ASYNC_CREATE-" + hs + ", state_transition=STARTING->IN_PROGRESS",
        "OPERATION_STATE_CHANGE: op_id=ASYNC_CREATE-" + hs + ", state_transition=IN_PROGRESS->POLLING",
        "jshwValidation: handle=" + hs + " operation=ASYNC_CREATE completed in ",
        "jshwPollConnection: enter",
        "jshwPollConnection: handle=" + hs + " poll status (ready: false, state: CREATING, error_set: false)",
        "jshwPollConnection: handle=" + hs + " polling insights (polls: ",
        "jshwPollConnection: handle=" + hs + " final ready=",
        "jshwPollConnection: handle=" + hs + " worker hwroutine hwroutine ",
        "OPERATION_FINISHED: op_id=ASYNC_CREATE-" + hs + ", correlation_id=ASYNC_CREATE-" + hs + "-",
        bFail ? "CREATING -> ERROR in " : "CREATING -> CREATED in ",
        bFail ? "jshwAsyncCreateConnection: error_created error_id=ERR-" + hs + "-"
              : "jshwValidation: handle=" + hs + " passed checks: [version_number_valid connect_params_valid "
                                                 "handle_allocated connection_creation handle_remapping_detected]",
        bFail ? "jshwPollConnection: handle=" + hs + " transferring_error error_id=ERR-" + hs + "-"
              : "jshwPollConnection: exit ready=true - poll duration: ",
        bFail ? "jshwPollConnection: error_correlation error_id=ERR-" + hs + "-" : "state: CREATED, error_set: false",
    };
    for (const std::string& s : expected) EXPECT_THAT(out, HasSubstr(s));

    // The quiet handle is included because the trackers have to be emptied whether or not logging
    // is on.
    for (const std::uint64_t hh : {h, hQuiet}) {
      EXPECT_FALSE(jshwGetPollingInsights(hh));
      EXPECT_FALSE(jshwHasValidationContext(hh));
      EXPECT_FALSE(jshwGetOperationState("ASYNC_CREATE-" + std::to_string(hh)));
      EXPECT_EQ(jshwCountErrorEvents(hh), 0u);
    }
    // The outcome can be collected before its worker thread has wound down, so the count is
    // meaningful only after this wait.
    ASSERT_TRUE(jshwWaitForWorkers(std::chrono::seconds(30)));
    EXPECT_EQ(jshwGetActiveHwroutinesCount(), 0u);
  }
}

TEST(NodeAsyncTrackers, BlockedStartsLogTheirDecision) {
  StandIn si;
  const std::uint64_t h = si.Connect();
  si.requestGate.Close();
  ASSERT_EQ(AsyncExecute(h), "");
  // Capturing starts after the request was accepted, so the start's own output is kept out of the
  // text searched below.
  quelmarksql_test::CaptureStdout cap;
  char* pcError = nullptr;
  // The request is held at the gate, so this close is refused. The decision is logged although no
  // close is started.
  jshwAsyncCloseConnection(2, h, &pcError);
  std::free(pcError);
  const std::string out = cap.Finish();
  EXPECT_THAT(out, HasSubstr("ASYNC_ENFORCEMENT_CHECK: handle=" + std::to_string(h) +
                             ", operation=ASYNC_CLOSE, decision=BLOCKED, reason=async_operation_in_progress, "
                             "has_async_op=true, async_state=5"));
  EXPECT_THAT(out, HasSubstr("makeDriverErrorCode: [Version "));
  si.requestGate.Open();
  ASSERT_TRUE(Eventually([&] { return PollRows(h).rows != 0; }));
  EXPECT_FALSE(jshwGetPollingInsights(h)) << "a collected request leaves no statistics";
}

}  // namespace
