// B5 in process: the bind path from the host's bind-value block to request
// parcels, as hwCreateRows takes it: read the block (big-endian), convert the
// batch into typed values with their metadata, cut it into segments and
// compose the data-information and data parcels of every segment. The block
// has QM_BENCH_BIND_ROWS rows (default 100000) of five columns: INTEGER,
// BIGINT, FLOAT, VARCHAR and an INTEGER that is NULL in every tenth row.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchSchema.h"
#include "hubwire/common/BindValueFormat.h"
#include "platform/Startup.h"
#include "quelmarksql/codec/BindParcels.h"
#include "quelmarksql/values/BindValidation.h"
#include "quelmarksql/codec/RequestMessage.h"

namespace {

void putBE(std::vector<std::uint8_t>& b, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> bindBlock(std::uint64_t nRows) {
  std::vector<std::uint8_t> b;
  b.reserve(nRows * 48);
  for (std::uint64_t i = 0; i < nRows; ++i) {
    const std::string s = "row-" + std::to_string(i);
    const double d = static_cast<double>(i) / 3.0;
    std::uint64_t du;
    std::memcpy(&du, &d, 8);
    b.push_back('I');
    putBE(b, static_cast<std::uint32_t>(i), 4);
    b.push_back('L');
    putBE(b, i * 1000003u, 8);
    b.push_back('D');
    putBE(b, du, 8);
    b.push_back('S');
    putBE(b, s.size(), 8);
    b.insert(b.end(), s.begin(), s.end());
    if (i % 10 == 9) {
      b.push_back('N');
    } else {
      b.push_back('I');
      putBE(b, static_cast<std::uint32_t>(i * 7), 4);
    }
    b.push_back('Z');
  }
  b.push_back('Z');
  return b;
}

void BM_EncodeBind(benchmark::State& state) {
  qm::EnsureStarted();
  const std::uint64_t nRows = qmbench::rowsFromEnv("QM_BENCH_BIND_ROWS", 100000);
  const std::vector<std::uint8_t> block = bindBlock(nRows);
  std::uint64_t parcelBytes = 0;
  for (auto _ : state) {
    hubwire::BindRows rows;
    std::string sError;
    if (!hubwire::parseBinaryBindValues(0, block.size(), block.data(), sError, false, rows)) {
      state.SkipWithError(sError.c_str());
      return;
    }
    std::vector<quelmarksql::NamedValue> args(1);
    args[0].Ordinal = 1;
    args[0].Value = quelmarksql::HostValue::Batch(std::move(rows));
    std::vector<quelmarksql::bindMetadata> abmd;
    quelmarksql::BindContext ctx;
    if (auto err = quelmarksql::validateBatchValues(ctx, args, abmd)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    const auto* batch = quelmarksql::batchRowsOf(args);
    if (!batch) {
      state.SkipWithError("no batch after conversion");
      return;
    }
    const auto cuts = quelmarksql::calculateBatchSegmentSizes(*batch, 2097000);
    parcelBytes = 0;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      parcelBytes += quelmarksql::composeDataInfoParcel(abmd, false).size();
      for (std::uint64_t r = cuts[k]; r < cuts[k + 1]; ++r)
        parcelBytes += quelmarksql::composeDataParcel((*batch)[r], false).size();
    }
    benchmark::DoNotOptimize(parcelBytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nRows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
  state.counters["rows"] = static_cast<double>(nRows);
  state.counters["parcel_bytes"] = static_cast<double>(parcelBytes);
}

}  // namespace

BENCHMARK(BM_EncodeBind)->Unit(benchmark::kMillisecond)->UseRealTime();
