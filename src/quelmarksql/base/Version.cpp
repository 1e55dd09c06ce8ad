#include "quelmarksql/base/Version.h"

#include <mutex>

namespace quelmarksql {

namespace {

std::mutex g_versionMutex;
// Never destroyed: every error text reads it, also on a thread still
// running while the host exits.
std::string& g_sVersionNumber = *new std::string("20.0.63");

}  // namespace

std::string GetVersionNumber() {
  std::lock_guard<std::mutex> lock(g_versionMutex);
  return g_sVersionNumber;
}

void SetVersionNumber(std::string version) {
  if (version.empty()) return;
  std::lock_guard<std::mutex> lock(g_versionMutex);
  g_sVersionNumber = std::move(version);
}

}  // namespace quelmarksql
