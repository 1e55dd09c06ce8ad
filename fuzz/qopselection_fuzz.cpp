// The server's QOP definitions: any input gives either a list of complete
// records or a failure with no records.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hwquelgss/GsspQop.h"
#include "hwquelgss/MajorStatus.h"
#include "hwquelgss/MinorStatusConst.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<hwquelgss::algQOPEx> qops;
  const hwquelgss::QmgssStatus st = hwquelgss::gsspGetSelectedQops(std::span<const std::uint8_t>(data, size), qops);
  if (st.Major == hwquelgss::GSS_S_COMPLETE) {
    if (st.Minor != hwquelgss::QMGSS_S_COMPLETE) __builtin_trap();
    for (const hwquelgss::algQOPEx& q : qops) {
      // A decoded record describes an algorithm but owns nothing yet, so it must have no cipher or
      // digest context. The size must fit 16 bits and the mode 8.
      if (q.legacyQOP.version != 1 || q.mechQOP > 3 || q.legacyQOP.cipherCtx || q.legacyQOP.digestCtx ||
          q.legacyQOP.keySize > 0xFFFF || q.legacyQOP.mode > 0xFF) {
        __builtin_trap();
      }
    }
  } else {
    // On failure the list must be empty and the status must carry an error value, with one of the
    // two minor codes tested below.
    if (!qops.empty() || !st.Err) __builtin_trap();
    if (st.Minor != hwquelgss::QMGSS_ERR_ERROR_DECODING_QOP_PARCEL && st.Minor != hwquelgss::QMGSS_ERR_INVALID_ARGUMENT) {
      __builtin_trap();
    }
  }
  return 0;
}
