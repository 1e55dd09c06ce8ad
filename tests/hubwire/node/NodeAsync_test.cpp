// The Node.js family's error texts, durations and identifiers.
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

TEST(NodeAsyncTexts, FamilyFrameAndFixedMessages) {
  EXPECT_EQ(jshwMakeDriverErrorCode(0, 750, "A SQL request is still executing. Please submit the request later."),
            Frame(750, "A SQL request is still executing. Please submit the request later."));
  // The template is filled in before the frame is added, and %v prints 2.5 without padding zeros.
  EXPECT_EQ(jshwMakeDriverErrorCode(0, 1, "%s=%d %v", "a", 7, 2.5), Frame(1, "a=7 2.5"));
  EXPECT_EQ(jshwMakeErrorAsyncConnection(0, "handle_not_found", 5),
            Frame(761, "Connection handle 5 is not valid or not associated with any active async operation"));
  // Handle 0 takes precedence over the reason: whatever reason is passed, the text is the
  // unknown-error one.
  EXPECT_EQ(jshwMakeErrorAsyncConnection(0, "anything", 0), Frame(761, "Unknown async connection error for handle 0"));
  // No record: the 765 text names no operation.
  EXPECT_EQ(jshwMakeErrorAsyncConnection(0, "async_operation_in_progress", 424242),
            Blocked("unknown_operation", "unknown", 0));
}

TEST(NodeAsyncTexts, VersionIsTheCurrentOne) {
  // The version number is shared by the whole process, so it is put back at the end. The check
  // between is an EXPECT, which does not return early on a mismatch and so cannot skip the
  // restore.
  const std::string saved = quelmarksql::api::GetVersionNumber();
  quelmarksql::api::SetVersionNumber("9.8.7");
  EXPECT_THAT(jshwMakeDriverErrorCode(0, 761, "x"), StartsWith("[Version 9.8.7] [Quelmark Node.js Driver] [Error 761] x"));
  quelmarksql::api::SetVersionNumber(saved);
}

TEST(NodeAsyncTexts, DurationsReadLikeTheLogElsewhere) {
  using std::chrono::nanoseconds;
  // The unit follows the size, and trailing zeros are dropped: 1500 ns reads 1.5 with the micro
  // sign (C2 B5 in UTF-8). From a minute up the parts are joined, so 3723 s is 1h2m3s.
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
  // Two identifiers made from the same handle and operation still have to differ, since the
  // trackers use them as keys.
  EXPECT_NE(a, b);
}

}  // namespace
