// The Node.js family's asynchronous operations, guards, error texts and
// diagnostic trackers, over a stand-in for the connection handles.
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
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/base/Log.h"

namespace {

using namespace hubwire;
using namespace nodeasync_test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string Frame(int code, const std::string& msg) {
  return "[Version " + quelmarksql::GetVersionNumber() + "] [Quelmark Node.js Driver] [Error " +
         std::to_string(code) + "] " + msg;
}

struct Poll {
  std::int8_t ready = -1;
  std::string error;
};

Poll PollConnection(std::uint64_t h, std::uint64_t uLog = 0) {
  Poll p;
  char* pcError = nullptr;
  jshwPollConnection(uLog, h, &pcError, &p.ready);
  p.error = Take(pcError);
  return p;
}

struct RowsPoll {
  std::uint64_t rows = 99;
  std::string error;
};

RowsPoll PollRows(std::uint64_t h) {
  RowsPoll p;
  char* pcError = nullptr;
  jshwPollRows(0, h, &pcError, &p.rows);
  p.error = Take(pcError);
  return p;
}

std::string AsyncExecute(std::uint64_t h, const char* text = "select 1", std::uint64_t n = 0,
                         const void* bind = nullptr) {
  char* pcError = nullptr;
  std::uint64_t rows = 77;
  jshwAsyncCreateRows(0, h, text, n, bind, &pcError, &rows);
  EXPECT_EQ(rows, 77u) << "an accepted or refused start writes no rows handle";
  return Take(pcError);
}

std::string AsyncClose(std::uint64_t h) {
  char* pcError = nullptr;
  jshwAsyncCloseConnection(0, h, &pcError);
  return Take(pcError);
}

std::uint64_t AsyncConnect(const char* params = "{}", std::uint64_t uLog = 0) {
  char* pcError = reinterpret_cast<char*>(1);
  std::uint64_t h = 0;
  jshwAsyncCreateConnection(uLog, "", params, &pcError, &h);
  EXPECT_EQ(pcError, nullptr);
  return h;
}

// Waits for a connect or close to finish and collects it.
Poll Collect(std::uint64_t h) {
  Poll p;
  EXPECT_TRUE(Eventually([&] {
    p = PollConnection(h);
    return p.ready == 1 || !p.error.empty();
  }));
  return p;
}

std::string Blocked(const std::string& op, const std::string& worker, std::int64_t ms) {
  return Frame(765, "Cannot perform operation while " + op + " is in progress (running for " + std::to_string(ms) +
                        " ms on hwroutine " + worker + "). Wait for " + op +
                        " to complete or use a different connection.");
}

// ------------------------------------------------------------------ texts

TEST(NodeAsyncTexts, FamilyFrameAndFixedMessages) {
  EXPECT_EQ(jshwMakeDriverErrorCode(0, 750, "A SQL request is still executing. Please submit the request later."),
            Frame(750, "A SQL request is still executing. Please submit the request later."));
  EXPECT_EQ(jshwMakeDriverErrorCode(0, 1, "%s=%d %v", "a", 7, 2.5), Frame(1, "a=7 2.5"));
  EXPECT_EQ(jshwMakeErrorAsyncConnection(0, "handle_not_found", 5),
            Frame(761, "Connection handle 5 is not valid or not associated with any active async operation"));
  EXPECT_EQ(jshwMakeErrorAsyncConnection(0, "anything", 0), Frame(761, "Unknown async connection error for handle 0"));
  // No record: the 765 text names no operation.
  EXPECT_EQ(jshwMakeErrorAsyncConnection(0, "async_operation_in_progress", 424242),
            Blocked("unknown_operation", "unknown", 0));
}

TEST(NodeAsyncTexts, VersionIsTheCurrentOne) {
  const std::string saved = quelmarksql::GetVersionNumber();
  quelmarksql::SetVersionNumber("9.8.7");
  EXPECT_THAT(jshwMakeDriverErrorCode(0, 761, "x"), StartsWith("[Version 9.8.7] [Quelmark Node.js Driver] [Error 761] x"));
  quelmarksql::SetVersionNumber(saved);
}

TEST(NodeAsyncTexts, DurationsReadLikeTheLogElsewhere) {
  using std::chrono::nanoseconds;
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"},          {850, "850ns"},          {1500, "1.5\xC2\xB5s"}, {12345678, "12.345678ms"},
      {2500000000, "2.5s"}, {63000000000, "1m3s"}, {3723000000000, "1h2m3s"}, {-1500, "-1.5\xC2\xB5s"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(formatDuration(nanoseconds(n)), want) << n;
}

TEST(NodeAsyncTexts, Identifiers) {
  EXPECT_THAT(jshwGenerateErrorID(12), MatchesRegex("ERR-12-[0-9]{18,}"));
  const std::string a = jshwGenerateCorrelationID(7, "ASYNC_CREATE");
  const std::string b = jshwGenerateCorrelationID(7, "ASYNC_CREATE");
  EXPECT_THAT(a, MatchesRegex("ASYNC_CREATE-7-[0-9]+-[0-9]{18,}"));
  EXPECT_NE(a, b);
}

// ------------------------------------------------------------------ connect

TEST(NodeAsyncConnect, HandleAtOnceNotReadyThenCollectedOnce) {
  StandIn si;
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
  EXPECT_FALSE(si.Has(h + 1));
  EXPECT_FALSE(jshwHasActiveAsyncOps(h));

  p = PollConnection(h);
  EXPECT_EQ(p.ready, 0);
  EXPECT_EQ(p.error, Frame(761, "Connection handle " + std::to_string(h) +
                                    " is not valid or not associated with any active async operation"));
  p = PollConnection(0);
  EXPECT_EQ(p.error, Frame(761, "Unknown async connection error for handle 0"));

  // Handles seen by the host skip numbers.
  const std::uint64_t h2 = AsyncConnect();
  EXPECT_EQ(h2, h + 2);
  Collect(h2);
}

// Each operation runs on a thread of its own: no pool, no queue.
TEST(NodeAsyncConnect, EveryOperationHasItsOwnWorker) {
  StandIn si;
  const std::uint64_t hConn = si.Connect();
  si.connectGate.Close();
  si.requestGate.Close();
  ASSERT_EQ(AsyncExecute(hConn), "");
  std::vector<std::uint64_t> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(AsyncConnect());
  ASSERT_TRUE(Eventually([&] { return jshwRunningWorkers() == 5; }));
  std::set<std::string> labels;
  for (const std::uint64_t h : handles) {
    ASSERT_TRUE(Eventually([&] { return jshwGetBlockingOperationDetails(h).sWorker != "unknown"; }));
    labels.insert(jshwGetBlockingOperationDetails(h).sWorker);
  }
  EXPECT_EQ(labels.size(), handles.size());
  EXPECT_EQ(labels.count(quelmarksql::routineName()), 0u);
  EXPECT_EQ(jshwGetActiveHwroutinesCount(), handles.size());
  si.connectGate.Open();
  si.requestGate.Open();
  for (const std::uint64_t h : handles) EXPECT_EQ(Collect(h).ready, 1);
  ASSERT_TRUE(Eventually([&] { return PollRows(hConn).rows != 0; }));
}

TEST(NodeAsyncConnect, FailedConnectPollsAsBracketedErrorOnce) {
  StandIn si;
  const std::uint64_t h = AsyncConnect(R"({"user":"fail"})");
  Poll p;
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
  EXPECT_THAT(PollConnection(h).error, HasSubstr("[Error 761] Connection handle"));
  EXPECT_EQ(PollRows(h).error, std::to_string(h) + " is not a valid connection pool handle");
}

// ------------------------------------------------------------------ guards

TEST(NodeAsyncGuards, RunningConnectRefusesTheOtherCalls) {
  StandIn si;
  si.connectGate.Close();
  const std::uint64_t h = AsyncConnect();
  ASSERT_TRUE(Eventually([&] { return si.HandleCount() >= h + 1; }));  // the worker runs
  // The worker's label is known once it has started.
  std::string sWorker;
  ASSERT_TRUE(Eventually([&] {
    sWorker = jshwGetBlockingOperationDetails(h).sWorker;
    return sWorker != "unknown";
  }));
  EXPECT_THAT(sWorker, MatchesRegex("hwroutine [0-9]+"));

  char* pcError = nullptr;
  jshwCloseConnection(0, h, &pcError);
  EXPECT_EQ(Take(pcError),
            Frame(763, "Cannot close synchronous connection while an asynchronous operation is in progress on this "
                       "connection. Please wait for the async operation to complete or use async connection close."));
  std::int32_t status = -1;
  jshwPingConnection(0, h, &status);
  EXPECT_EQ(status, 763);
  EXPECT_EQ(si.pings.load(), 0);

  const std::regex blocked(
      "\\[Version [^\\]]+\\] \\[Quelmark Node.js Driver\\] \\[Error 765\\] Cannot perform operation while "
      "connectAsync is in progress \\(running for [0-9]+ ms on hwroutine " +
      sWorker + "\\)\\. Wait for connectAsync to complete or use a different connection\\.");
  const std::string refusals[] = {
      [&] {
        std::uint64_t rows = 5;
        jshwCreateRows(0, h, "select 1", 0, nullptr, &pcError, &rows);
        EXPECT_EQ(rows, 5u);
        return Take(pcError);
      }(),
      PollRows(h).error,
      AsyncClose(h),
  };
  for (const std::string& s : refusals) EXPECT_TRUE(std::regex_match(s, blocked)) << s;
  // Not yet a connection of the table: a request start does not know it.
  EXPECT_EQ(AsyncExecute(h), std::to_string(h) + " is not a valid connection pool handle");
  EXPECT_EQ(PollConnection(h).ready, 0);

  si.connectGate.Open();
  ASSERT_TRUE(Eventually([&] { return jshwGetBlockingOperationDetails(h).sOperation == "unknown_async_operation"; }));
  // Finished but not collected: still blocking.
  jshwPingConnection(0, h, &status);
  EXPECT_EQ(status, 763);
  EXPECT_THAT(AsyncClose(h), HasSubstr("while unknown_async_operation is in progress"));
  EXPECT_EQ(Collect(h).ready, 1);
  jshwPingConnection(0, h, &status);
  EXPECT_EQ(status, 1);
}

TEST(NodeAsyncGuards, UnknownHandles) {
  StandIn si;
  EXPECT_EQ(AsyncClose(31337), "31337 is not a valid connection handle");
  EXPECT_EQ(AsyncExecute(31337), "31337 is not a valid connection pool handle");
  EXPECT_EQ(PollRows(31337).error, "31337 is not a valid connection pool handle");
  EXPECT_EQ(PollRows(31337).rows, 0u);
  EXPECT_FALSE(jshwHasActiveAsyncOps(31337));
}

// ------------------------------------------------------------------ requests

TEST(NodeAsyncExecute, OutcomeOnceAnd750UntilCollected) {
  StandIn si;
  const std::uint64_t h = si.Connect();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(PollRows(h).rows, 0u) << "nothing started: rows handle 0, no error";
  EXPECT_EQ(PollRows(h).error, "");

  si.requestGate.Close();
  EXPECT_EQ(AsyncExecute(h), "");
  ASSERT_TRUE(Eventually([&] { return jshwExecuteState(h) == 1; }));
  const RowsPoll running = PollRows(h);
  EXPECT_EQ(running.rows, 0u);
  EXPECT_EQ(running.error, "");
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
  ASSERT_TRUE(Eventually([&] { return jshwExecuteState(h) == 2; }));
  EXPECT_EQ(AsyncExecute(h), s750) << "finished but not collected";
  const RowsPoll done = PollRows(h);
  EXPECT_NE(done.rows, 0u);
  EXPECT_EQ(done.error, "");
  EXPECT_FALSE(jshwHasActiveAsyncOps(h));
  EXPECT_EQ(PollRows(h).rows, 0u) << "handed over once";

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

TEST(NodeAsyncExecute, CancelInterruptsAndNextPollReportsIt) {
  StandIn si;
  const std::uint64_t h = si.Connect();
  si.requestGate.Close();
  ASSERT_EQ(AsyncExecute(h), "");
  ASSERT_TRUE(Eventually([&] { return si.requestsStarted.load() == 1; }));
  char* pcError = nullptr;
  jshwCancelRequest(0, h, &pcError);
  EXPECT_EQ(pcError, nullptr);
  RowsPoll p;
  ASSERT_TRUE(Eventually([&] {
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

TEST(NodeAsyncExecute, BadBlockArgumentsAreRefused) {
  StandIn si;
  const std::uint64_t h = si.Connect();
  EXPECT_EQ(AsyncExecute(h, "select 1", 4, nullptr), "Bind value block is a null pointer");
  EXPECT_EQ(AsyncExecute(h, "select 1", std::uint64_t{1} << 31, "x"), "Bind value block of 2147483648 bytes is too large");
  EXPECT_FALSE(jshwHasActiveAsyncOps(h));
}

// A request whose connection vanished (closed through another family) must
// not leave a record that blocks the handle for ever.
TEST(NodeAsyncExecute, VanishedConnectionGivesAnOutcome) {
  StandIn si;
  // Gone before the worker starts: the poll reports the unknown connection.
  std::uint64_t h = si.Connect();
  si.vanishAfterCheck = h;
  ASSERT_EQ(AsyncExecute(h), "");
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
  si.Remove(h);
  si.requestGate.Open();
  ASSERT_TRUE(Eventually([&] { return jshwExecuteState(h) == 2; }));
  p = PollRows(h);
  EXPECT_NE(p.rows, 0u);
  EXPECT_FALSE(jshwHasActiveAsyncOps(h));
}

// ------------------------------------------------------------------ close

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
  EXPECT_EQ(AsyncClose(h), std::to_string(h) + " is not a valid connection handle");

  // The connection disappears under the close: the worker's error is polled.
  const std::uint64_t h2 = si.Connect();
  si.closeGate.Close();
  EXPECT_EQ(AsyncClose(h2), "");
  si.Remove(h2);
  si.closeGate.Open();
  const Poll f = Collect(h2);
  EXPECT_EQ(f.ready, 0);
  EXPECT_THAT(f.error, MatchesRegex("\\[ERR-" + std::to_string(h2) + "-[0-9]+\\] " + std::to_string(h2) +
                                    " is not a valid connection pool handle"));
}

// ------------------------------------------------------------------ trackers

TEST(NodeAsyncTrackers, PollStatistics) {
  const std::uint64_t h = 900001;
  jshwInitPollingInsights(h);
  const qm::Clock::time_point t0 = qm::Clock::now();
  using std::chrono::nanoseconds;
  jshwRecordPollMetrics(h, nanoseconds(1000), false, t0);
  auto p = jshwGetPollingInsights(h);
  EXPECT_EQ(p->averagePollTime, nanoseconds(1000));
  EXPECT_EQ(jshwGetPollingPatternAnalysis(h).frequency, nanoseconds(0));
  jshwRecordPollMetrics(h, nanoseconds(2000), false, t0 + std::chrono::milliseconds(5));
  p = jshwGetPollingInsights(h);
  EXPECT_EQ(p->averagePollTime, nanoseconds(1200));  // 0.8 x 1000 + 0.2 x 2000
  EXPECT_EQ(p->consecutiveNonReadyPolls, 2u);
  EXPECT_EQ(p->fastestPoll, nanoseconds(1000));
  EXPECT_EQ(p->slowestPoll, nanoseconds(2000));
  PollingPattern pat = jshwGetPollingPatternAnalysis(h);
  EXPECT_EQ(pat.frequency, std::chrono::milliseconds(5));
  EXPECT_DOUBLE_EQ(pat.consistency, 1.0);
  for (int i = 2; i < 12; ++i) jshwRecordPollMetrics(h, nanoseconds(500), i == 11, t0 + std::chrono::milliseconds(5 * i));
  p = jshwGetPollingInsights(h);
  EXPECT_EQ(p->totalPolls, 12u);
  ASSERT_EQ(p->pollPattern.size(), 10u);
  EXPECT_EQ(p->pollPattern.front(), t0 + std::chrono::milliseconds(10));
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
  const std::size_t before = jshwGetActiveOperationsCount();
  jshwTrackOperationStart(0, "corr-A", 800001, "ASYNC_CREATE");
  EXPECT_EQ(jshwGetActiveOperationsCount(), before + 2);
  jshwTrackOperationStateChange(0, "ASYNC_CREATE-800001", "IN_PROGRESS");
  EXPECT_EQ(jshwGetOperationState("corr-A"), "IN_PROGRESS");
  jshwTrackOperationFinish(0, "corr-A");
  EXPECT_EQ(jshwGetActiveOperationsCount(), before);

  jshwStartValidation(800001, "ASYNC_CLOSE");
  jshwLogValidationPass(800001, "a");
  jshwLogValidationFail(800001, "b", true);
  jshwLogValidationFail(800001, "c", false);
  EXPECT_EQ(jshwGetValidationStats(800001), (ValidationStats{1, 2, 1, 1}));
  quelmarksql_test::CaptureStdout cap;
  jshwFinishValidation(2, 800001);
  const std::string out = cap.Finish();
  EXPECT_THAT(out, HasSubstr("jshwValidation: handle=800001 operation=ASYNC_CLOSE completed in "));
  EXPECT_THAT(out, HasSubstr("(passed: 1, failed: 2, warnings: 1, errors: 1)"));
  EXPECT_THAT(out, HasSubstr("jshwValidation: handle=800001 failed checks: [b c]"));
  EXPECT_EQ(jshwGetValidationStats(800001), ValidationStats{});

  jshwTrackError("ERR-800001-1", 800001, "ASYNC_CLOSE", "boom");
  const auto ev = jshwGetErrorTrackingInfo("ERR-800001-1");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->sourceLayer, "HW_WORKER");
  EXPECT_EQ(ev->message, "boom");
}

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
    const std::uint64_t hQuiet = AsyncConnect(bFail ? R"({"user":"fail"})" : "{}", 0);
    si.connectGate.Open();
    Poll p;
    ASSERT_TRUE(Eventually([&] {
      p = PollConnection(hQuiet, 0);
      return p.ready == 1 || !p.error.empty();
    }));
    EXPECT_EQ(quiet.Finish(), "");

    si.connectGate.Close();
    quelmarksql_test::CaptureStdout cap;
    const std::uint64_t h = AsyncConnect(bFail ? R"({"user":"fail"})" : "{}", 3);
    EXPECT_EQ(PollConnection(h, 3).ready, 0);
    si.connectGate.Open();
    ASSERT_TRUE(Eventually([&] {
      p = PollConnection(h, 3);
      return p.ready == 1 || !p.error.empty();
    }));
    const std::string out = cap.Finish();
    const std::string hs = std::to_string(h);
    const std::string expected[] = {
        "HUBWIRE-TRACE NodeAsync.cpp:",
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

    for (const std::uint64_t hh : {h, hQuiet}) {
      EXPECT_FALSE(jshwGetPollingInsights(hh));
      EXPECT_FALSE(jshwHasValidationContext(hh));
      EXPECT_FALSE(jshwGetOperationState("ASYNC_CREATE-" + std::to_string(hh)));
      EXPECT_EQ(jshwCountErrorEvents(hh), 0u);
    }
    ASSERT_TRUE(jshwWaitForWorkers(std::chrono::seconds(30)));
    EXPECT_EQ(jshwGetActiveHwroutinesCount(), 0u);
  }
}

TEST(NodeAsyncTrackers, BlockedStartsLogTheirDecision) {
  StandIn si;
  const std::uint64_t h = si.Connect();
  si.requestGate.Close();
  ASSERT_EQ(AsyncExecute(h), "");
  quelmarksql_test::CaptureStdout cap;
  char* pcError = nullptr;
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
