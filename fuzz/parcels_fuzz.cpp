// Walks the parcels of arbitrary bytes and runs every status-parcel reader on
// each of them, and judges the bytes as a whole response message. The walk in
// place that looks for one flavor must agree with the list of parcels.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Startup.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/wire/StatusParcels.h"
#include "quelmarksql/wire/WireProtocol.h"

using namespace quelmarksql;

namespace {

struct FakeSession {
  ConParams m_params;
  std::uint32_t m_uLogonSequenceNumber = 0;
  std::uint8_t m_uSecurityRequired = 0;
  std::uint8_t m_uConfidentialityRequired = 0;
  std::uint32_t m_uSecurityLevel = 0;
  std::string String() const { return "fuzz"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (qm::EnsureStarted(), true);
  (void)started;
  static QuelmarkConnection con{ConParams{}};
  static FakeSession session;

  const ByteView all(data, size);
  // First byte picks "required"; the rest is a message (header and parcels).
  const bool bRequired = size > 0 && (data[0] & 1);
  (void)processMessageSuccessOrError(con, all, bRequired);
  (void)MessageTitle(all);
  (void)readMessageHeader(all);

  const ByteView parcels = size > MESSAGE_HEADER_SIZE ? all.subspan(MESSAGE_HEADER_SIZE) : all;
  const std::vector<ByteView> views = getParcelHeadersFromCurrent(parcels);
  // The flavor search walks in place exactly as the list does.
  for (std::uint16_t f : {PCLENDREQUEST, PCLRECORD, static_cast<std::uint16_t>(size > 1 ? (data[1] & 0x7F) : 0)}) {
    bool bInList = false;
    for (const ByteView view : views)
      bInList = bInList || (view.size() >= 2 && (getUint16BE(view, 0) & 0x7FFF) == f);
    if (hasParcelOfCookedFlavor(parcels, f) != bInList) __builtin_trap();
  }
  for (const ByteView view : views) {
    (void)peekNextCookedParcelFlavor(view);
    (void)readParcelHeader(view);
    (void)parcelBody(view);
    (void)retrieveErrorParcelDetails(view);
    (void)processErrorParcel(con, qm::Error(), view);
    (void)processSuccessParcel(con, view);
    (void)processStatementStatusParcel(con, view);
    (void)processLSNParcel(session, view);
    (void)processSecurityPolicyParcel(session, view);
  }
  return 0;
}
