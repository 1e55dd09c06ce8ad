/*
 * Writes durations and deadlines as millisecond texts, sleeps with optional log lines, and reads
 * the system clock as time since its epoch. Elapsed times and deadlines use qm::Clock instead, so
 * their time points do not mix with the epoch values.
 */
#include "quelmarksql/base/TimeUtil.h"

#include <thread>

#include "platform/Format.h"
#include "quelmarksql/base/Log.h"

namespace quelmarksql {
namespace {

std::string Millis(std::chrono::nanoseconds d) {
  // The cast drops the fraction: 1.9 ms reads "1 ms".
  return qm::Sprintf("%d ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string formatElapsed(qm::Clock::time_point timeStart) { return Millis(qm::Clock::now() - timeStart); }

std::string formatTimeout(qm::Clock::time_point timeDeadline) {
  // Tested before the comparison with now, which could otherwise report an unset deadline as
  // expired.
  if (timeDeadline == qm::Clock::time_point{}) return "reset";
  // One reading serves both the comparison and the subtraction, so the printed difference is not
  // negative.
  const qm::Clock::time_point now = qm::Clock::now();
  if (timeDeadline < now) return "expired " + Millis(now - timeDeadline) + " ago";
  return Millis(timeDeadline - now);
}

void threadSleep(bool bTiming, std::chrono::nanoseconds duration, qm::SourceLocation where) {
  const std::string ms = Millis(duration);
  if (bTiming) logMsg(LOG_TAG_DRIVER, "TIMING", "Sleeping for " + ms, where);
  if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
  if (bTiming) logMsg(LOG_TAG_DRIVER, "TIMING", "Finished sleeping for " + ms, where);
}

std::int64_t currentTimeMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t currentTimeSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quelmarksql
