// The Node.js family's calls and their guards, over a stand-in for the
// connection handles.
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

TEST(NodeAsyncExecute, BadBlockArgumentsAreRefused) {
  StandIn si;
  const std::uint64_t h = si.Connect();
  EXPECT_EQ(AsyncExecute(h, "select 1", 4, nullptr), "Bind value block is a null pointer");
  EXPECT_EQ(AsyncExecute(h, "select 1", std::uint64_t{1} << 31, "x"), "Bind value block of 2147483648 bytes is too large");
  EXPECT_FALSE(jshwHasActiveAsyncOps(h));
}

// A request whose connection vanished (closed through another family) must
// not leave a record that blocks the handle for ever.

}  // namespace
