/*
 * Checks how a connection's log bits drive the GSS logger's three queries, and what its three
 * writers print. Each query case needs its own connection, since the bits are passed in through
 * the connection parameters; the writers are checked by capturing stdout.
 */
#include "quelmarksql/session/ConnectionQmgssLogger.h"

#include <gtest/gtest.h>

#include <string>

#include "quelmarksql/CaptureStdout.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace quelmarksql {
namespace {

using quelmarksql_test::CaptureStdout;

TEST(ConnectionQmgssLogger, BitsAndLines) {
  struct Case {
    std::uint64_t bits;
    bool trace, debug, timing;
  };
  // 8 alone turns on timing, 3 turns on trace and debug together, and 4 or anything in 0xF0 turns
  // on none of them.
  const Case cases[] = {{0, false, false, false}, {8, false, false, true}, {15, true, true, true},
                        {4, false, false, false}, {3, true, true, false}, {0xF0, false, false, false}};
  for (const Case& c : cases) {
    ConParams params;
    params.M_uLog = c.bits;
    QuelmarkConnection con(params);
    ConnectionQmgssLogger logger(con);
    EXPECT_EQ(logger.HasTraceLog(), c.trace) << c.bits;
    EXPECT_EQ(logger.HasDebugLog(), c.debug) << c.bits;
    EXPECT_EQ(logger.HasTimingLog(), c.timing) << c.bits;
  }
  // The writers write even when the bit is off: the package asks first.
  QuelmarkConnection con{ConParams{}};
  ConnectionQmgssLogger logger(con);
  CaptureStdout capture;
  // The output must name the caller's file and line, so the three log calls have to stay on the
  // three lines directly below; a line put between them breaks the expected numbers.
  const int line = __LINE__ + 1;
  logger.TraceLog("> enter GssInit davudorSecurity:0x1");
  logger.DebugLog("dbg");
  logger.TimingLog("tm");
  const std::string out = capture.Finish();
  EXPECT_NE(out.find(" QUELGSS-TRACE ConnectionQmgssLogger_test.cpp:" + std::to_string(line) + " > enter GssInit davudorSecurity:0x1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" QUELGSS-DEBUG ConnectionQmgssLogger_test.cpp:" + std::to_string(line + 1) + " dbg\n"), std::string::npos);
  EXPECT_NE(out.find(" QUELGSS-TIMING ConnectionQmgssLogger_test.cpp:" + std::to_string(line + 2) + " tm\n"), std::string::npos);
}

}  // namespace
}  // namespace quelmarksql
