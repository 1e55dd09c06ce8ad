// Elapsed-time and deadline texts, a logged sleep and the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/Context.h"
#include "platform/SourceLocation.h"

namespace quelmarksql {

// "%d ms": whole milliseconds elapsed since timeStart.
std::string formatElapsed(qm::Clock::time_point timeStart);
// "reset" for the unset time (qm::Clock::time_point{}), "expired <n> ms ago"
// for a passed deadline, else "<n> ms" remaining.
std::string formatTimeout(qm::Clock::time_point timeDeadline);
// Sleeps (zero or negative: returns at once); with bTiming writes the TIMING
// lines "Sleeping for <n> ms" and "Finished sleeping for <n> ms".
void threadSleep(bool bTiming, std::chrono::nanoseconds duration,
                 qm::SourceLocation where = qm::SourceLocation::Current());
std::int64_t currentTimeMillis();
std::int64_t currentTimeSeconds();

}  // namespace quelmarksql
