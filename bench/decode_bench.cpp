// B1: decode only. A pre-encoded answer of QM_BENCH_ROWS rows (default 1M)
// lies in memory; each benchmark walks its record parcels and decodes every
// record into typed values, then on into the hw binary row block, the R
// (little-endian) row block or the Rust JSON row. BM_Memcpy copies the same
// bytes: the floor the others are compared with (scripts/bench.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSchema.h"
#include "DirectRow.h"
#include "hubwire/RowFormat.h"
#include "platform/Startup.h"
#include "hubwire/RustJSON.h"
#include "quelmarksql/HostValue.h"
#include "quelmarksql/ConParams.h"
#include "quelmarksql/QuelmarkConnection.h"
#include "quelmarksql/QuelmarkRows.h"
#include "quelmarksql/WireProtocol.h"
#include "quelmarksql/RecordDecoder.h"
#include "quelmarksql/ResultMetadata.h"

namespace {

using quelmarksql::ByteView;

struct Fixture {
  qmbench::EncodedAnswer answer;
  quelmarksql::ColumnLists cols;
  Fixture() {
    qm::EnsureStarted();
    answer = qmbench::encodeAnswer(qmbench::rowsFromEnv("QM_BENCH_ROWS", 1000000));
    quelmarksql::MetadataSettings ms;
    ms.m_bQuelmarkValues = true;
    const auto di = qmbench::dataInfoParcel();
    if (auto err = quelmarksql::parseDataInfoParcel(ms, cols, 71, ByteView(di))) std::abort();
  }
  std::size_t wireBytes() const { return answer.recordsEnd - answer.recordsBegin; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Calls onRecord(view of the record body) for every record parcel.
template <class F>
void forEachRecord(const Fixture& f, F&& onRecord) {
  const std::uint8_t* p = f.answer.bytes.data() + f.answer.recordsBegin;
  const std::uint8_t* end = f.answer.bytes.data() + f.answer.recordsEnd;
  while (p < end) {
    const std::size_t len = (std::size_t(p[2]) << 8) | p[3];
    onRecord(ByteView(p + 4, len - 4));
    p += len;
  }
}

void report(benchmark::State& state, const Fixture& f) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.answer.rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.wireBytes()));
  state.counters["rows"] = static_cast<double>(f.answer.rows);
}

void BM_Memcpy(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::uint8_t> dst(f.wireBytes());
  for (auto _ : state) {
    std::memcpy(dst.data(), f.answer.bytes.data() + f.answer.recordsBegin, f.wireBytes());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  report(state, f);
}

void BM_DecodeTyped(benchmark::State& state) {
  const Fixture& f = fixture();
  quelmarksql::RecordDecodeSettings s;
  std::vector<quelmarksql::QuelmarkValue> values;
  for (auto _ : state) {
    forEachRecord(f, [&](ByteView rec) {
      values.clear();
      if (quelmarksql::decodeRecord(s, rec, f.cols.m_aColumnMetadata, values)) std::abort();
      benchmark::DoNotOptimize(values.data());
    });
  }
  report(state, f);
}

// Typed values handed to the host writers as the row cursor hands them.
template <class Write>
void decodeAndWrite(benchmark::State& state, Write&& write) {
  const Fixture& f = fixture();
  quelmarksql::RecordDecodeSettings s;
  std::vector<quelmarksql::QuelmarkValue> values;
  std::vector<quelmarksql::HostValue> host;
  for (auto _ : state) {
    forEachRecord(f, [&](ByteView rec) {
      values.clear();
      if (quelmarksql::decodeRecord(s, rec, f.cols.m_aColumnMetadata, values)) std::abort();
      host.clear();
      for (auto& v : values) host.emplace_back(std::move(v));
      write(host);
    });
  }
  report(state, f);
}

void BM_DecodeHwRow(benchmark::State& state) {
  std::vector<std::uint8_t> block;
  decodeAndWrite(state, [&](const std::vector<quelmarksql::HostValue>& host) {
    block.clear();
    hubwire::serializeRow(0, block, host, false);
    benchmark::DoNotOptimize(block.data());
  });
}

void BM_DecodeRRow(benchmark::State& state) {
  std::vector<std::uint8_t> block;
  decodeAndWrite(state, [&](const std::vector<quelmarksql::HostValue>& host) {
    block.clear();
    hubwire::serializeRow(0, block, host, true);
    benchmark::DoNotOptimize(block.data());
  });
}

void BM_DecodeRustJSON(benchmark::State& state) {
  std::string out, err;
  decodeAndWrite(state, [&](const std::vector<quelmarksql::HostValue>& host) {
    out.clear();
    if (!hubwire::encodeRustRow(host, out, err)) std::abort();
    benchmark::DoNotOptimize(out.data());
  });
}

// The fused prototype (DirectRow.h): wire bytes straight into the hw row
// block. With QM_BENCH_CHECK set, every row is compared with the regular
// path's block first.
void BM_DirectHwRow(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::uint8_t> block;
  if (std::getenv("QM_BENCH_CHECK")) {
    quelmarksql::RecordDecodeSettings s;
    std::vector<quelmarksql::QuelmarkValue> values;
    std::vector<quelmarksql::HostValue> host;
    std::vector<std::uint8_t> want;
    std::uint64_t row = 0;
    bool bSame = true;
    forEachRecord(f, [&](ByteView rec) {
      values.clear();
      host.clear();
      want.clear();
      block.clear();
      if (quelmarksql::decodeRecord(s, rec, f.cols.m_aColumnMetadata, values)) std::abort();
      for (auto& v : values) host.emplace_back(std::move(v));
      hubwire::serializeRow(0, want, host, false);
      if (!qmbench::directHwRow(rec, f.cols.m_aColumnMetadata, block) || block != want) bSame = false;
      ++row;
    });
    if (!bSame) {
      state.SkipWithError("the fused path wrote other bytes than the regular one");
      return;
    }
  }
  for (auto _ : state) {
    forEachRecord(f, [&](ByteView rec) {
      block.clear();
      if (!qmbench::directHwRow(rec, f.cols.m_aColumnMetadata, block)) std::abort();
      benchmark::DoNotOptimize(block.data());
    });
  }
  report(state, f);
}

// Through the row cursor: the whole answer is one response message of a rows
// object (a session without a socket: the answer never needs a Continue);
// Next hands the values to the database-interface layer, and each row goes
// on into the hw row block as the generic fetch does.
void BM_CursorHwRow(benchmark::State& state) {
  const Fixture& f = fixture();
  quelmarksql::Bytes message(quelmarksql::MESSAGE_HEADER_SIZE);
  message[quelmarksql::MSG_OFS_CLASS] = quelmarksql::MESSAGE_CLASS_RESPONSE;
  message[quelmarksql::MSG_OFS_KIND] = quelmarksql::MESSAGE_KIND_START;
  message.insert(message.end(), f.answer.bytes.begin(), f.answer.bytes.end());
  quelmarksql::setMessageBodyLength(message, static_cast<std::uint32_t>(f.answer.bytes.size()));
  auto params = quelmarksql::ParseConParams(R"({"host":"127.0.0.1"})");
  if (!params) {
    state.SkipWithError(params.error().Text().c_str());
    return;
  }
  auto con = std::make_shared<quelmarksql::QuelmarkConnection>(std::move(*params));
  std::vector<std::uint8_t> block;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cursor = std::make_shared<quelmarksql::QuelmarkRows>();
    cursor->m_con = con.get();
    cursor->m_bQuelmarkValues = true;
    auto parcels = cursor->setCurrentResponse(message);
    state.ResumeTiming();
    if (auto err = cursor->processResponseBundle({}, std::move(parcels))) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    std::vector<qm::dbi::Value> dest(cursor->Columns().size());
    std::vector<quelmarksql::HostValue> host;
    rows = 0;
    qm::Error err;
    while (!(err = cursor->Next(dest))) {
      host.clear();
      for (const auto& v : dest) host.push_back(quelmarksql::hostValueFromDbi(v));
      block.clear();
      hubwire::serializeRow(0, block, host, false);
      benchmark::DoNotOptimize(block.data());
      ++rows;
    }
    if (!err.Is(qm::ErrEndOfData()) || rows != f.answer.rows) {
      state.SkipWithError(("cursor stopped early: " + err.Text()).c_str());
      return;
    }
    state.PauseTiming();
    cursor->m_bClosed = true;  // no Close exchange: there is no socket
    cursor.reset();
    state.ResumeTiming();
  }
  report(state, f);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeTyped)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeHwRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeRRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeRustJSON)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CursorHwRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectHwRow)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
