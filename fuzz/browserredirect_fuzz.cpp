// The first line of what the browser sends to the browser logon's loopback
// listener: anything may arrive there. Reading it must never crash; a valid
// request's parameters come only from a GET of the callback path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/Startup.h"
#include "quelmarksql/idp/BrowserAuth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::EnsureStarted();
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const quelmarksql::RedirectRequest r = quelmarksql::parseRedirectRequest(line, "/openid-callback?");
  if (!r.bValid && !r.mapParams.empty()) std::abort();
  if (r.bValid && line.rfind("GET /openid-callback?", 0) != 0) std::abort();
  return 0;
}
