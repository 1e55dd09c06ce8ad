// What the recovery after a reconnect reads: the database's session-status
// message and the kept message (the last one sent). The input is a two-byte
// big-endian length, that many bytes of kept message, and the status
// message. Both readers stay inside their bytes, and what they report is
// what the bytes say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzConnection.h"
#include "quelmarksql/session/Reconnect.h"
#include "quelmarksql/wire/WireProtocol.h"

using namespace quelmarksql;

using qmfuzz::connection;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t uKept = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 2);
  // Exact-size copies, so that a read past either end is caught.
  const std::vector<std::uint8_t> kept(data + 2, data + 2 + uKept);
  const std::vector<std::uint8_t> status(data + 2 + uKept, data + size);

  const KeptMessage k = readKeptMessage(kept);
  if (k.bKept != (kept.size() >= MESSAGE_HEADER_SIZE)) std::abort();
  if (k.bKept) {
    if (k.byKind != kept[MSG_OFS_KIND] || k.uRequest != getUint32BE(kept, MSG_OFS_REQUEST_NUMBER)) std::abort();
    if (k.bMultiTSRContinuation && k.byKind != MESSAGE_KIND_START) std::abort();
  } else if (k.bMultiTSRContinuation || !k.sTitle.empty()) {
    std::abort();
  }

  const ReconnectStatus rs = readReconnectStatus(connection(), status);
  if (status.size() < MESSAGE_HEADER_SIZE && (rs.status || rs.errDatabase || rs.errStatus || rs.uUnexpectedFlavor))
    std::abort();
  if (rs.errStatus && rs.uUnexpectedFlavor) std::abort();
  if (rs.status && rs.status->mapKnownRequests.size() * 5 > status.size()) std::abort();
  return 0;
}
