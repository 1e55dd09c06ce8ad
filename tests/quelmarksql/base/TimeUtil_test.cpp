/*
 * Tests the duration texts, a sleep that can report itself on stdout, and the clocks in
 * milliseconds and seconds. Time moves on during a test, so an elapsed value gets a lower bound
 * and a remaining one an upper bound.
 */
#include "quelmarksql/base/TimeUtil.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "quelmarksql/CaptureStdout.h"

namespace quelmarksql {
namespace {

using namespace std::chrono_literals;
using quelmarksql_test::CaptureStdout;

// A text that does not match fails the test and gives -1, because a failed match leaves m empty.
int Millis(const std::string& text, const std::regex& re) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(text, m, re)) << text;
  return m.size() > 1 ? std::stoi(m[1]) : -1;
}

TEST(TimeUtilTest, ElapsedAndTimeoutTexts) {
  EXPECT_EQ(formatTimeout(qm::Clock::time_point{}), "reset");
  const std::regex expired("expired ([0-9]+) ms ago");
  EXPECT_GE(Millis(formatTimeout(qm::Clock::now() - 1500ms), expired), 1500);
  const std::regex remaining("([0-9]+) ms");
  const int left = Millis(formatTimeout(qm::Clock::now() + 60s), remaining);
  EXPECT_LE(left, 60000);
  EXPECT_GT(left, 0);
  EXPECT_GE(Millis(formatElapsed(qm::Clock::now() - 2500us), remaining), 2);  // fractions dropped
}

TEST(TimeUtilTest, SleepLinesAndClock) {
  CaptureStdout capture;
  // Names the line right below, so the first threadSleep must stay directly after this one.
  const int line = __LINE__ + 1;
  threadSleep(true, 1500us);
  threadSleep(false, 1ms);
  threadSleep(true, -5ms);  // returns at once
  const std::string out = capture.Finish();
  const std::string at = " HWSQL-TIMING TimeUtil_test.cpp:" + std::to_string(line) + " ";
  EXPECT_NE(out.find(at + "Sleeping for 1 ms\n"), std::string::npos) << out;
  EXPECT_NE(out.find(at + "Finished sleeping for 1 ms\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Sleeping for -5 ms\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(":" + std::to_string(line + 1) + " "), std::string::npos);

  const std::int64_t ms = currentTimeMillis();
  const std::int64_t s = currentTimeSeconds();
  EXPECT_GT(s, 1700000000);  // after 2023
  // s is read after ms, so a second boundary between the two reads gives 1, otherwise 0.
  EXPECT_LE(s - ms / 1000, 1);
  EXPECT_GE(s - ms / 1000, 0);
}

}  // namespace
}  // namespace quelmarksql
