// The LDAP steps that read the server's tokens: its keys and QOPs (state 1)
// and its user-property records (state 4), and the record reader itself.
// Never a read past the input; a refused token leaves no output and no
// established context.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hwquelgss/Gssp2Ldap.h"
#include "hwquelgss/MajorStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hwquelgss;
  const ByteSpan in(data, size);
  std::vector<ldapProperty> props;
  ldapIntNormalizeProps(nullptr, in, props);
  std::size_t total = 0;
  for (const ldapProperty& prop : props) {
    if (prop.userName.size() != prop.userNameLength) __builtin_trap();
    total += 6 + prop.userNameLength;
  }
  if (total > size) __builtin_trap();

  // Large groups are left out to keep runs fast.
  if (size > 80 + 1024) return 0;
  for (std::uint8_t state : {LDAP_CTX_FIRST_SENT, LDAP_CTX_KEYS_SENT}) {
    ldapSecContext ctx(nullptr, makeMechanismInfoMap().at(gLdapMechOid));
    std::uint32_t flags = 0, time = 0;
    bool trailer = false;
    Bytes out;
    ctx.gsspAcquireCred("LDAP", 1, "user@@password", time);
    ctx.gsspInitSecContext("", {}, flags, time, trailer, out);
    ctx.completionStatus = state;
    const QmgssStatus st = ctx.gsspInitSecContext("", in, flags, time, trailer, out);
    const bool ok = st.Major == GSS_S_COMPLETE || st.Major == GSS_S_CONTINUE_NEEDED;
    if (!ok && (!out.empty() || ctx.completionStatus != state)) __builtin_trap();
  }
  return 0;
}
