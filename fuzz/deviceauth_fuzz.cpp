// An identity provider's device authorization reply: any bytes may come.
// Decoding must never crash, and a decoded reply keeps the default interval
// unless the reply named one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/Startup.h"
#include "quelmarksql/idp/DeviceCodeFlow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::EnsureStarted();
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto r = quelmarksql::parseDeviceAuthorization(reply);
  if (r.ok() && r->nInterval != 5 && reply.find("interval") == std::string_view::npos) std::abort();
  return 0;
}
