// Start-up: the tables of every layer are built once, in dependency order,
// before any exported entry point does its work. Each layer registers its
// steps with a static StartupStep; every entry point calls EnsureStarted()
// first, which runs the steps on the first call and makes later callers
// wait until they have finished. No step may start a thread or do file or
// network input or output.
#pragma once

#include <atomic>

namespace qm {

enum class StartupStage : int {
  Platform = 50,         // the platform's libraries (the crypto library, before any use)
  SecurityTables = 100,  // security package: status texts, mechanism names, protection levels
  DriverTables = 200,    // driver core: catalogue, patterns, name tables, locale
  DriverRegistration = 300,
  BindingTables = 400,   // binding and ODBC tables
};

class StartupStep {
 public:
  // `order` sorts steps within a stage.
  StartupStep(StartupStage stage, int order, const char* name, void (*run)());
};

namespace detail {
extern std::atomic<bool> g_started;
void StartOnce();
}  // namespace detail

inline void EnsureStarted() {
  // Every entry point asks: once the tables are built, one load answers.
  if (!detail::g_started.load(std::memory_order_acquire)) [[unlikely]]
    detail::StartOnce();
}
bool IsStarted();

}  // namespace qm
