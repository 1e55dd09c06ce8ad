// One connection object for fuzz targets whose readers need a session (for
// its log bits and its name in error texts); it never connects.
#pragma once

#include <cstdlib>

#include "platform/Startup.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"

namespace qmfuzz {

inline quelmarksql::QuelmarkConnection& connection() {
  static quelmarksql::QuelmarkConnection* con = [] {
    auto p = quelmarksql::ParseConParams("{\"host\":\"fuzz.invalid\"}");
    if (!p.ok()) std::abort();
    return new quelmarksql::QuelmarkConnection(std::move(*p));
  }();
  return *con;
}

}  // namespace qmfuzz

// Starts the platform and makes the connection before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::EnsureStarted();
  (void)qmfuzz::connection();
  return 0;
}
