// Error and failure parcels from the database: the parcel reader behind
// makeChainedDatabaseError must never read outside the bytes it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/Startup.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/errors/ErrorUtil.h"
#include "quelmarksql/wire/StatusParcels.h"
#include "quelmarksql/session/QuelmarkConnection.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::EnsureStarted();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quelmarksql::QuelmarkConnection con{quelmarksql::ConParams{}};
  // An exact-size copy so that any read past the end is caught.
  std::uint8_t* copy = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
  if (size) __builtin_memcpy(copy, data, size);
  const qm::Error cause = (size % 2) ? qm::ErrBadConnection() : qm::Error();
  const qm::Error err = quelmarksql::makeChainedDatabaseError(&con, cause, std::span<const std::uint8_t>(copy, size));
  std::free(copy);
  if (!err) std::abort();
  const std::string& text = err.Text();
  if (text.rfind("[Version ", 0) != 0 && text.rfind("Malformed database error parcel", 0) != 0) std::abort();
  if (cause && !err.Is(qm::ErrBadConnection())) std::abort();
  return 0;
}
