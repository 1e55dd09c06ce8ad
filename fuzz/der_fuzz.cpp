// The security package's strict DER reader: never reads past its input,
// and everything it accepts is canonical (re-encoding gives the same bytes).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hwquelgss/GsspQop.h"
#include "hwquelgss/MajorStatus.h"

namespace {

// Rebuilds the value from its class, compound flag, tag and content, then recurses, so a
// non-minimal length accepted at any depth traps: 02 81 01 05 would come back as 02 01 05. A
// primitive value must have no children.
void CheckCanonical(const hwquelgss::asn1Value& v) {
  const hwquelgss::asn1RawValue& raw = v.parent;
  const std::vector<std::uint8_t> again = hwquelgss::makeDERValue(raw.Class, raw.IsCompound, raw.Tag, raw.Bytes);
  if (again != raw.FullBytes) __builtin_trap();
  if (!raw.IsCompound && !v.children.empty()) __builtin_trap();
  for (const hwquelgss::asn1Value& child : v.children) CheckCanonical(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  std::vector<hwquelgss::asn1Value> values;
  const qm::Error err = hwquelgss::readASN1Values(in, values);
  std::size_t total = 0;
  for (const hwquelgss::asn1Value& v : values) {
    CheckCanonical(v);
    total += v.parent.FullBytes.size();
  }
  // Values read before an error are checked too, so their total may fall short of the input but
  // never exceed it; success must consume every byte. Only top-level sizes are summed, since
  // children lie inside their parent's bytes.
  if (total > size || (!err && total != size)) __builtin_trap();

  std::uint64_t u64 = 0;
  // Both integer results are ignored: these calls only exercise the readers on raw input.
  hwquelgss::readASN1Uint64Payload(in, u64);
  std::uint32_t u32 = 0;
  hwquelgss::readASN1Uint32(in, u32);

  std::vector<std::uint64_t> oid;
  if (hwquelgss::readASN1ObjectIdentifier(in, oid).Major == hwquelgss::GSS_S_COMPLETE) {
    std::vector<std::uint8_t> content;
    // The identifier goes through its text form and back, and must equal the whole input, so
    // ignored trailing bytes would trap.
    if (hwquelgss::makeASN1ObjectIdentifier(hwquelgss::oidToString(oid), content).Major != hwquelgss::GSS_S_COMPLETE ||
        content != std::vector<std::uint8_t>(in.begin(), in.end())) {
      __builtin_trap();
    }
  }
  return 0;
}
