/*
 * Gathers steps from static constructors into one list, then sorts and runs them once on a
 * caller's thread.
 */
#include "platform/Startup.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace qm {
namespace {

struct Step {
  int stage;
  int order;
  const char* name;
  void (*run)();
};

// Built on first use, so registration works whatever order the source files' statics initialise
// in.
std::vector<Step>& Steps() {
  static std::vector<Step>& steps = *new std::vector<Step>;  // never destroyed (read at exit)
  return steps;
}

std::once_flag g_once;

}  // namespace

std::atomic<bool> detail::g_started{false};

StartupStep::StartupStep(StartupStage stage, int order, const char* name, void (*run)()) {
  Steps().push_back({static_cast<int>(stage), order, name, run});
}

void detail::StartOnce() {
  std::call_once(g_once, [] {
    std::vector<Step> steps = Steps();
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
      return a.stage != b.stage ? a.stage < b.stage : a.order < b.order;
    });
    for (const Step& s : steps) s.run();
    // Stored last: a step that throws leaves it false, and the next call reruns every step.
    g_started.store(true, std::memory_order_release);
  });
}

bool IsStarted() { return detail::g_started.load(std::memory_order_acquire); }

}  // namespace qm
