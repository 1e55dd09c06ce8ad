#include "hubwire/common/DriverRows.h"

#include <mutex>

namespace hubwire {

namespace {

std::mutex g_mutexFinder;
DriverRowsFinder g_finder;

}  // namespace

DriverRowsFinder setDriverRowsFinder(DriverRowsFinder finder) {
  std::lock_guard<std::mutex> l(g_mutexFinder);
  std::swap(g_finder, finder);
  return finder;
}

std::shared_ptr<DriverRows> driverRowsFromHandle(std::uint64_t uLog, std::uint64_t uRowsHandle) {
  DriverRowsFinder f;
  {
    std::lock_guard<std::mutex> l(g_mutexFinder);
    f = g_finder;
  }
  if (f) return f(uLog, uRowsHandle);
  return quelmarksql::api::RowsFromHandle(uLog, uRowsHandle);
}

}  // namespace hubwire
