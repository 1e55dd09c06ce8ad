// Parses arbitrary text as connection parameters; on success the delegated
// parameters must parse back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Startup.h"
#include "quelmarksql/session/ConParams.h"

using namespace quelmarksql;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (qm::EnsureStarted(), true);
  (void)started;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qm::Result<ConParams> r = ParseConParams(text);
  if (r.ok()) {
    (void)r->String();
    const nlohmann::json j(r->getDelegatedConParams());
    const qm::Result<ConParams> back = ParseConParams(j.dump());
    // Delegated keys leave out ws_endpoint and token_mode, so a token-mode
    // record may not read back; every other accepted record must.
    if (!back.ok() && !r->M_bTokenMode) std::abort();
  }
  (void)parseConParamURL("http_proxy", text);
  return 0;
}
