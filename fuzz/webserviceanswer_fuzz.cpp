// The answer of a web service to token mode's web request: any body may
// come. Describing it must never crash; a description stays within its
// bound and is a JSON object (a body that is not JSON becomes a string).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/Startup.h"
#include "quelmarksql/idp/TokenMode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::EnsureStarted();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kMax = 2048;
  auto r = quelmarksql::webServiceResult(nullptr, 200, "OK", body, kMax);
  if (!r.ok()) return 0;
  if (r->size() > kMax) std::abort();
  const auto j = nlohmann::json::parse(*r, nullptr, false);
  if (!j.is_object() || j["code"] != 200 || j["message"] != "OK") std::abort();
  return 0;
}
