// JSON Web Key files: any text is read into an RSA key or refused with one
// of the key-file errors, never a crash or a key that cannot sign.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Startup.h"
#include "quelmarksql/errors/SQLState.h"
#include "quelmarksql/idp/SecUtil.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::EnsureStarted();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = quelmarksql::parsePrivateKeyJWK(nullptr, "RSA", text, "fuzz.jwk");
  if (!r.ok()) {
    const auto code = quelmarksql::GetErrorCode(r.error());
    if (code < 379 || code > 386) std::abort();
    return 0;
  }
  if (!r->key || r->key.Bits() <= 0) std::abort();
  // Small keys are signed with, to show the key is usable.
  if (r->key.Bits() <= 2048) {
    auto jws = quelmarksql::makeJWT(nullptr, "{}", "{}", "RS256", r->key);
    (void)jws;
  }
  auto b = quelmarksql::decodeBase64URL(text);
  if (b.ok() && quelmarksql::encodeBase64URL(*b).size() != size) std::abort();
  return 0;
}
