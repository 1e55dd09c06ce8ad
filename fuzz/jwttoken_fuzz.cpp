// The readers of the JWT server's tokens (server information with and
// without the CI bypass) and the JWT step that consumes them: never a read
// past the input, every refusal a clean status with no output token.
#include <cstddef>
#include <cstdint>

#include "hwquelgss/Gssp2Jwt.h"
#include "hwquelgss/Gssp2JwtToken.h"
#include "hwquelgss/MajorStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hwquelgss;
  const ByteSpan in(data, size);
  jwtTokenHeader hdr;
  Bytes p, g, y, qops;
  if (jwtDecodeServerInfo(in, hdr, p, g, y, qops).Major == GSS_S_COMPLETE) {
    if (p.size() + g.size() + y.size() + qops.size() > size) __builtin_trap();
  }
  jwtDecodeServerInfoTls(in, hdr);
  // The context after its first token, in both variants; large groups are
  // left out to keep runs fast.
  if (size > 1024) return 0;
  for (bool bypass : {false, true}) {
    auto mi = makeMechanismInfoMap().at(gJwtMechOid);
    if (bypass) mi->desiredServices |= QMGSS_C_CI_BYPASS_FLAG;
    jwtSecContext ctx(nullptr, mi);
    std::uint32_t flags = 0, time = 0;
    bool trailer = false;
    Bytes out;
    ctx.gsspAcquireCred("JWT", 1, "token=a.b.c", time);
    ctx.gsspInitSecContext("", {}, flags, time, trailer, out);
    const QmgssStatus st = ctx.gsspInitSecContext("", in, flags, time, trailer, out);
    if (st.Major != GSS_S_COMPLETE && !out.empty()) __builtin_trap();
    if (st.Major != GSS_S_COMPLETE && ctx.gsspIsEstablished()) __builtin_trap();
  }
  return 0;
}
