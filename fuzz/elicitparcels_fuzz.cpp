// Elicit parcels come from the server: reading their bodies (the token, the
// file request with its announced name length) must never read past the
// parcel, and a file name read is always exactly the announced bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/Startup.h"
#include "quelmarksql/request/ElicitData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::EnsureStarted();
  using namespace quelmarksql;
  const ByteView in(data, size);
  auto tok = parseElicitDataParcel(in);
  if (tok.ok()) {
    auto body = parcelBody(in);
    if (!body.ok() || body->size() < 4) std::abort();
  }
  auto file = parseElicitFileParcel(in);
  if (file.ok()) {
    auto body = parcelBody(in);
    if (!body.ok() || body->size() < 6) std::abort();
    if (file->sFileName.size() != getUint16BE(*body, 4)) std::abort();
  }
  // The parcels of a message built around the input are walked the same way.
  for (ByteView p : responseParcels(in)) {
    if (p.data() < data || p.data() + p.size() > data + size) std::abort();
  }
  return 0;
}
