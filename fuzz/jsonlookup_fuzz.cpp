// Identity-provider answers and token payloads: the JSON member lookups and
// the Base64 decoder take outside text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Startup.h"
#include "quelmarksql/base/ByteSliceUtil.h"
#include "quelmarksql/net/JSONUtil.h"
#include "quelmarksql/errors/Messages.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/base/StringUtil.h"

// libFuzzer calls this once before the first input, so the startup work is not repeated for each
// one.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::EnsureStarted();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One connection serves every input in the process, so any state it gathers carries over to
  // later inputs.
  static quelmarksql::QuelmarkConnection con{quelmarksql::ConParams{}};
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* key : {"exp", "access_token", "token_endpoint"}) {
    const auto s = quelmarksql::getStringFromJSON(&con, key, text, nullptr);
    if (s.error()) std::abort();  // without a descriptor a lookup never fails
    // With a descriptor the lookup may fail, but a value it does return must equal the one found
    // without it.
    const auto withDesc = quelmarksql::getStringFromJSON(&con, key, text, &quelmarksql::E_454);
    if (!withDesc.error() && *withDesc != *s) std::abort();
    const auto n = quelmarksql::getIntFromJSON(&con, key, text, nullptr, -1);
    // The last argument above is -1, so a successful result of -1 passes and -2 aborts.
    if (!n.error() && *n < -1) std::abort();
  }
  (void)quelmarksql::searchForKVP(&con, "k", text.substr(0, 16), text, nullptr);
  const auto decoded = quelmarksql::smartDecodeBase64(text);
  // Base64 packs four characters into three bytes, so 8 input characters give at most 6 bytes and
  // output never outgrows the input.
  if (decoded.ok() && decoded->size() > size) std::abort();
  (void)quelmarksql::limitWidthUTF8(text, size / 2);
  return 0;
}
