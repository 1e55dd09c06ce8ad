// Arbitrary bytes as an OCSP responder's answer for a certificate of a
// known chain: a verdict or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzTestChain.h"
#include "platform/Startup.h"
#include "quelmarksql/tls/CRLCache.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qm::EnsureStarted();
  (void)fuzzchain::chain();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> body(data, data + size);
  const auto& c = fuzzchain::chain();
  (void)quelmarksql::checkOCSPResponse(body, c, 0);
  // The same bytes taken as a certificate of the chain.
  (void)quelmarksql::checkOCSPResponse(body, {body, c[1]}, 0);
  (void)quelmarksql::buildOCSPRequest(body, c[1]);
  return 0;
}
