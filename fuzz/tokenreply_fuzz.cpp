// Token endpoint replies and the tokens in them are outside text: the reply
// reader fills the context or fails with error 568 (or 447 for an "exp"
// that does not fit), never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Startup.h"
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/idp/OIDCMetadataCache.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::EnsureStarted();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quelmarksql::CacheContext ctx;
  const qm::Error err =
      quelmarksql::parseIdPResponse(nullptr, "access_token", "email", "https://idp/token", text, ctx);
  if (err) {
    const auto code = quelmarksql::GetErrorCode(err);
    if (code != 568 && code != 447) std::abort();
  } else {
    if (ctx.sJWT.empty() || ctx.sUserDesc.rfind("access_token email ", 0) != 0) std::abort();
  }
  // The token alone, as a bare compact JWT.
  auto parts = quelmarksql::getJWTHeaderAndPayload(nullptr, text);
  if (parts.ok() && parts->first.size() + parts->second.size() > size) std::abort();
  return 0;
}
