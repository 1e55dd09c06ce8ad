// Every test program runs the library's start-up before its tests, as every
// exported entry point does.
#include <gtest/gtest.h>

#include "platform/Startup.h"

namespace {
class StartupEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { qm::EnsureStarted(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new StartupEnvironment);
}  // namespace
