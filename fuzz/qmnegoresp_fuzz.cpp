// The reader of the server's QMNEGO response tokens (entries, NegState,
// selection, policy) and the negotiation step that consumes them, with
// LDAP and QM2 as the offered mechanisms: never a read past the input,
// every refusal a clean status, no negotiation completed without a selected
// mechanism.
#include <cstddef>
#include <cstdint>

#include "hwquelgss/Gssp2Qmnego.h"
#include "hwquelgss/MajorStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hwquelgss;
  const ByteSpan in(data, size);
  negMechHashTable table;
  negTokenResp resp;
  resp.m_negMechHashTable = &table;
  if (resp.decodeNegTokenResp(in).Major == GSS_S_COMPLETE) {
    if (resp.m_nNegState < 1 || resp.m_nNegState > 4) __builtin_trap();
    for (const auto& e : table.entries()) {
      if (!e->m_bIsMechTypeSet || !e->m_bIsMechStateSet || e->m_nMechState < 1 || e->m_nMechState > 3) {
        __builtin_trap();
      }
      if (e->m_abyMechToken.size() > size || e->m_sMinorText.size() > size) __builtin_trap();
      e->String();
    }
  }

  // The context after its first token. Kerberos is left out: it would ask the
  // system's library for a credential on every input.
  if (size > 4096) return 0;
  auto mechs = makeMechanismInfoMap();
  auto mi = mechs.at(gQmnegoMechOid);
  mi->negotiatedMechs = {mechs.at(gLdapMechOid), mechs.at(gQm2MechOid)};
  qmnegoSecContext ctx(nullptr, mi);
  std::uint32_t flags = 0, time = 0;
  bool trailer = false;
  Bytes out;
  ctx.gsspAcquireCred("QMNEGO", 1, "\"user@@password\"", time);
  if (ctx.gsspInitSecContext("QUELMARK/h", {}, flags, time, trailer, out).Major != GSS_S_CONTINUE_NEEDED) {
    __builtin_trap();
  }
  const QmgssStatus st = ctx.gsspInitSecContext("QUELMARK/h", in, flags, time, trailer, out);
  if (st.Major == GSS_S_COMPLETE && ctx.selectedContext() == nullptr) __builtin_trap();
  if (st.Major > GSS_S_CONTINUE_NEEDED && ctx.gsspIsEstablished()) __builtin_trap();
  return 0;
}
