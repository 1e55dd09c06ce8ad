// The session-status parcel comes from the database after a reconnect:
// decoding any bytes must stay inside them, and every known request must
// come from a feature 7 entry that fits its feature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/Startup.h"
#include "quelmarksql/session/Reconnect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::EnsureStarted();
  // An exact-size copy, so that a read past the end is caught.
  std::vector<std::uint8_t> body(data, data + size);
  auto r = quelmarksql::processSessionStatusResponseParcel(nullptr, body);
  if (r.ok()) {
    // Each entry takes 5 bytes of a feature of at least 7 + 5 bytes.
    if (r->mapKnownRequests.size() * 5 > size) std::abort();
    if (!r->mapKnownRequests.empty() && size < 12) std::abort();
  } else if (r.error().IsNil()) {
    std::abort();
  }
  return 0;
}
