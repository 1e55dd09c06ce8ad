#include "hubwire/common/DriverRows.h"

#include <atomic>
#include <mutex>

namespace hubwire {

namespace {

std::mutex g_mutexFinder;
DriverRowsFinder& g_finder = *new DriverRowsFinder;  // never destroyed (read by calls running at exit)
// Whether a finder is set (changed under g_mutexFinder): without one a
// lookup goes straight to the driver, with no lock and no copy.
std::atomic<bool> g_bFinderSet{false};

}  // namespace

DriverRowsFinder setDriverRowsFinder(DriverRowsFinder finder) {
  std::lock_guard<std::mutex> l(g_mutexFinder);
  std::swap(g_finder, finder);
  g_bFinderSet.store(static_cast<bool>(g_finder), std::memory_order_release);
  return finder;
}

std::shared_ptr<DriverRows> driverRowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle) {
  if (!g_bFinderSet.load(std::memory_order_acquire)) return quelmarksql::api::RowsFromHandle(uLog, uRowsHandle);
  DriverRowsFinder f;
  {
    std::lock_guard<std::mutex> l(g_mutexFinder);
    f = g_finder;
  }
  if (f) return f(uLog, uRowsHandle);
  return quelmarksql::api::RowsFromHandle(uLog, uRowsHandle);
}

}  // namespace hubwire
