// The readers of the server's first logon token, and the QM2 step that
// consumes it: never a read past the input, every refusal a clean status.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hwquelgss/Gssp2Qm2.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/QmrkUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hwquelgss;
  const ByteSpan in(data, size);
  qmrkV1TokenHeader hdr;
  qmrkInitMessage init;
  if (qmrkIntRetrieveHeadersV1(in, hdr, init).Major == GSS_S_COMPLETE) {
    ByteSpan p, g, y, q;
    if (qmrkIntRetrievePGAndPublicKeys(init, in, p, g, y).Major == GSS_S_COMPLETE) {
      if (p.data() + p.size() > data + size || y.data() + y.size() > data + size) __builtin_trap();
    }
    if (qmrkIntRetrieveQOPs(init, in, q).Major == GSS_S_COMPLETE && q.data() + q.size() > data + size) {
      __builtin_trap();
    }
  }
  // The QM2 context in state 1 (first token sent) and, for the reduced
  // exchange, in its TLS state 1; large groups are cut short to keep runs fast.
  if (size > 80 + 1024) return 0;
  for (bool bypass : {false, true}) {
    auto mi = makeMechanismInfoMap().at(gQm2MechOid);
    if (bypass) mi->desiredServices |= QMGSS_C_CI_BYPASS_FLAG;
    qm2SecContext ctx(nullptr, mi);
    std::uint32_t flags = 0, time = 0;
    bool trailer = false;
    Bytes out;
    ctx.gsspInitSecContext("", {}, flags, time, trailer, out);
    const QmgssStatus st = ctx.gsspInitSecContext("", in, flags, time, trailer, out);
    if (st.Major != GSS_S_COMPLETE && st.Major != GSS_S_CONTINUE_NEEDED && !out.empty()) __builtin_trap();
  }
  return 0;
}
