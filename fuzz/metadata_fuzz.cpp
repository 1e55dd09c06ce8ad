// Runs the result-metadata readers on arbitrary parcels. The first byte picks
// the settings; the rest is a run of parcels, each handed to the reader of
// its flavor (and to every reader, as any flavor may arrive mislabelled).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/Startup.h"
#include "quelmarksql/wire/ParcelFlavors.h"
#include "quelmarksql/codec/ResultMetadata.h"
#include "quelmarksql/wire/WireProtocol.h"

using namespace quelmarksql;

namespace {

void checkLists(const ColumnLists& cols) {
  if (cols.m_aColumnMetadata.size() != cols.m_asColumnNames.size() ||
      cols.m_aColumnMetadata.size() != cols.m_atColumnScanTypes.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = (qm::EnsureStarted(), true);
  (void)started;
  if (size == 0) return 0;
  MetadataSettings s;
  s.m_bColumnName = (data[0] & 1) != 0;
  s.m_bColumnType = (data[0] & 2) != 0;
  s.m_bQuelmarkValues = (data[0] & 4) != 0;
  s.m_bLocalCatalog = (data[0] & 8) != 0;
  s.M_uVSDSupport = (data[0] & 16) ? 1 : 0;
  const ByteView rest(data + 1, size - 1);
  ColumnLists cols;
  for (ByteView view : getParcelHeadersFromCurrent(rest)) {
    auto h = readParcelHeader(view);
    const std::uint16_t fl = h.ok() ? h->uCookedFlavor : 0;
    (void)parseDataInfoParcel(s, cols, fl == PCLDATAINFOX ? PCLDATAINFOX : PCLDATAINFO, view);
    (void)parsePrepInfoParcel(s, cols, fl == PCLPREPINFOX ? PCLPREPINFOX : PCLPREPINFO, view);
    (void)parseStatementInfoParcel(s, cols, view);
    checkLists(cols);
    for (const ColumnMetadata& md : cols.m_aColumnMetadata) (void)md.DebugString();
    if (cols.m_aColumnMetadata.size() > 100000) cols.clear();
  }
  return 0;
}
