// Arbitrary bytes as a downloaded certificate revocation list for a
// certificate of a known chain: a verdict, never a crash.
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
  const std::vector<std::uint8_t> crl(data, data + size);
  const auto& c = fuzzchain::chain();
  (void)quelmarksql::checkCRL(crl, c[0], &c[1]);
  (void)quelmarksql::checkCRL(crl, c[0], nullptr);
  (void)quelmarksql::isSelfSigned(crl);
  return 0;
}
