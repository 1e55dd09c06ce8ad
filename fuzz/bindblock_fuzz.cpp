// Reads arbitrary bytes as a bind-value block in both byte orders. A block
// the direct road plans must also read and convert on the general road, with
// the same metadata, the same segment cuts and the same data parcels, and
// read into host values it holds what the block reader gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hubwire/common/BindValueFormat.h"
#include "platform/Startup.h"
#include "quelmarksql/api/Values.h"
#include "quelmarksql/codec/BindParcels.h"
#include "quelmarksql/codec/RequestMessage.h"
#include "quelmarksql/values/BindBlock.h"
#include "quelmarksql/wire/ParcelFlavors.h"

namespace {

using namespace quelmarksql;

void check(const std::uint8_t* data, std::size_t size, bool bLittle, std::uint32_t uMaxBody) {
  BindBlockPlan plan;
  const BindBlockView view{std::span<const std::uint8_t>(data, size), bLittle};
  if (!planBindBlock(BindContext{}, view, plan)) return;

  hubwire::BindRows rows;
  std::string sError;
  if (!hubwire::parseBinaryBindValues(0, size, data, sError, bLittle, rows)) std::abort();
  // The block read into host values (for requests the direct road leaves)
  // holds what the reader gives.
  const HostBatchRows inPlace = bindBlockRows(view, plan);
  if (inPlace.size() != rows.size()) std::abort();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Bytes a, b;
    api::SerializeRow(0, a, inPlace[r], bLittle);
    api::SerializeRow(0, b, rows[r], bLittle);
    if (a != b) std::abort();
  }
  std::vector<NamedValue> args(1);
  args[0].Ordinal = 1;
  args[0].Value = HostValue::Batch(std::move(rows));
  std::vector<bindMetadata> abmd;
  if (validateBatchValues(BindContext{}, args, abmd)) std::abort();
  if (abmd != plan.m_abmd) std::abort();
  const NamedBatchRows* batch = batchRowsOf(args);
  if (!batch) std::abort();
  const std::vector<std::uint64_t> cuts = calculateBatchSegmentSizes(*batch, uMaxBody);
  if (cuts != bindBlockSegments(plan, uMaxBody)) std::abort();
  const bool bUseLOB = (size & 1) != 0;
  Bytes direct;
  appendDataParcels(view, plan, 0, batch->size(), bUseLOB, direct);
  Bytes general;
  for (std::size_t r = 0; r < batch->size(); ++r) {
    const Bytes p = composeDataParcel((*batch)[r], bUseLOB);
    general.insert(general.end(), p.begin(), p.end());
    if (bUseLOB) {
      const Bytes e = makeParcelEx(false, PCLENDMULTIPARTINDICDATA, std::span<const ByteView>());
      general.insert(general.end(), e.begin(), e.end());
    }
  }
  if (direct != general) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::EnsureStarted();
  check(data, size, false, 64);
  check(data, size, true, 1000000);
  return 0;
}
