#include "quelmarksql/base/Version.h"

#include <mutex>

namespace quelmarksql {

namespace {

std::mutex g_versionMutex;
std::string g_sVersionNumber = "20.0.63";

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
