// The reader of the Kerberos mechanism's 16-byte token header and the
// context steps that read the server's headers (a later context token,
// a protected message), without the system's library: never a read past
// the input, every refusal a clean status with no output.
#include <cstddef>
#include <cstdint>

#include "hwquelgss/Gssp2Gss.h"
#include "hwquelgss/MajorStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hwquelgss;
  const ByteSpan in(data, size);
  gssV2TokenHeader hdr;
  const QmgssStatus st = gssIntRetrieveHeader(nullptr, in, hdr);
  if ((st.Major == GSS_S_COMPLETE) != (size >= 16 && data[0] == 2)) __builtin_trap();

  // A context whose first step has run: its library handle is empty and it
  // holds no credential, so no step below reaches the library.
  gssSecContext ctx(nullptr, makeMechanismInfoMap().at(gKrb5MechOid));
  ctx.gssCtx = std::make_unique<qmgssCtxId>();
  ctx.completionStatus = GSS_CTX_IN_PROGRESS;
  std::uint32_t flags = 0, time = 0;
  bool trailer = false;
  Bytes out;
  const QmgssStatus step = ctx.gsspInitSecContext("", in, flags, time, trailer, out);
  if (step.Major != GSS_S_COMPLETE && !out.empty()) __builtin_trap();
  if (step.Major == GSS_S_COMPLETE && (size < 16 || data[2] != GSS_BYTEVAR_SERVER_END)) __builtin_trap();
  std::int32_t conf = 0;
  std::uint32_t qop = 0;
  const QmgssStatus unwrapped = ctx.gsspUnwrap(in, conf, qop, out);
  if (unwrapped.Major == GSS_S_COMPLETE || !out.empty()) __builtin_trap();
  return 0;
}
