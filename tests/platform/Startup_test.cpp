/*
 * Checks that static StartupStep objects run once each, sorted by stage and then by order number,
 * whatever order they were registered in. Each step appends its name to a shared list, which the
 * test compares after calling EnsureStarted twice.
 */
#include "platform/Startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

// Built on first use, so the list exists for whichever step pushes first.
std::vector<std::string>& Ran() {
  static std::vector<std::string> ran;
  return ran;
}

// Registered out of order on purpose; the test program's start-up ran them.
const StartupStep g_binding(StartupStage::BindingTables, 0, "binding", [] { Ran().push_back("binding"); });
const StartupStep g_driverLate(StartupStage::DriverTables, 2, "driver-2", [] { Ran().push_back("driver-2"); });
const StartupStep g_security(StartupStage::SecurityTables, 0, "security", [] { Ran().push_back("security"); });
const StartupStep g_driverEarly(StartupStage::DriverTables, 1, "driver-1", [] { Ran().push_back("driver-1"); });
const StartupStep g_registration(StartupStage::DriverRegistration, 0, "registration",
                                 [] { Ran().push_back("registration"); });

TEST(Startup, StepsRunOnceInStageAndOrderSequence) {
  EnsureStarted();
  EnsureStarted();
  EXPECT_TRUE(IsStarted());
  EXPECT_EQ(Ran(), (std::vector<std::string>{"security", "driver-1", "driver-2", "registration", "binding"}));
}

}  // namespace
}  // namespace qm
