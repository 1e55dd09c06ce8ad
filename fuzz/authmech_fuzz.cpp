// The authentication-mechanism parcel (flavor 167) as the security front
// reads it: bounded reads, no loop without progress, clean refusals.
#include <cstddef>
#include <cstdint>

#include "hwquelgss/Davudor.h"
#include "hwquelgss/MajorStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hwquelgss;
  auto d = newDavudorSecurity(nullptr);
  for (bool tls : {false, true}) {
    const QmgssStatus st = d->GssAppendCommonMechsList(ByteSpan(data, size), tls);
    if (st.Major != GSS_S_COMPLETE && st.Major != GSS_S_FAILURE) __builtin_trap();
  }
  d->FormatAvailableMechs();
  d->GssSetUserMechInfo("QM2", "");
  std::uint32_t maxTok = 0;
  d->GssInit("host", "\"u\"", "\"p\"", maxTok);
  return 0;
}
