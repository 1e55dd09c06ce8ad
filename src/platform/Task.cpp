/*
 * Numbers threads from 1 as each first asks.
 */
#include "platform/Task.h"

#include <atomic>

namespace qm {

std::uint64_t CurrentTaskNumber() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order suffices: the atomic increment alone keeps the numbers distinct.
  thread_local const std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

std::string CurrentTaskHeader() { return "hwroutine " + std::to_string(CurrentTaskNumber()) + " [running]:"; }

}  // namespace qm
