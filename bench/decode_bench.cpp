// B1: decode only. A pre-encoded answer of QM_BENCH_ROWS rows (default 1M)
// lies in memory; each benchmark walks its record parcels and decodes every
// record into typed values, then on into the hw binary row block, the R
// (little-endian) row block or the Rust JSON row. BM_Memcpy copies the same
// bytes: the floor the others are compared with (scripts/bench.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchSchema.h"
#include "quelmarksql/api/Rows.h"
#include "quelmarksql/request/HostRowFormat.h"
#include "platform/Startup.h"
#include "hubwire/rust/RustJSON.h"
#include "quelmarksql/values/HostValue.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/request/DbiValues.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/wire/WireProtocol.h"
#include "quelmarksql/codec/RecordDecoder.h"
#include "quelmarksql/codec/ResultMetadata.h"
#include "quelmarksql/sql/EscapeDirectives.h"
#include "quelmarksql/sql/NativeSQL.h"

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
    quelmarksql::serializeRow(0, block, host, false);
    benchmark::DoNotOptimize(block.data());
  });
}

void BM_DecodeRRow(benchmark::State& state) {
  std::vector<std::uint8_t> block;
  decodeAndWrite(state, [&](const std::vector<quelmarksql::HostValue>& host) {
    block.clear();
    quelmarksql::serializeRow(0, block, host, true);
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

// Through the row cursor: the whole answer is one response message of a rows
// object (a session without a socket: the answer never needs a Continue),
// read as the hw fetch reads it: the fast path of the rows object's face
// takes each record from the cursor's parcel walk straight into the hw row
// block (the fused fetch; Cursor::NextWith runs the same step under the
// cursor's locks). With QM_BENCH_CHECK set, every row is first compared with
// the general road's (Next, the binding layer's values, serializeRow).
struct CursorOverAnswer {
  std::shared_ptr<quelmarksql::QuelmarkConnection> con;
  std::shared_ptr<quelmarksql::QuelmarkRows> rows;
  std::shared_ptr<quelmarksql::api::DriverRows> face;
  quelmarksql::api::HostRowWriter* writer = nullptr;
  static constexpr std::uint64_t kHandle = 0x5EC0000;
  CursorOverAnswer(const Fixture& f, const std::shared_ptr<quelmarksql::QuelmarkConnection>& c) : con(c) {
    quelmarksql::Bytes message(quelmarksql::MESSAGE_HEADER_SIZE);
    message[quelmarksql::MSG_OFS_CLASS] = quelmarksql::MESSAGE_CLASS_RESPONSE;
    message[quelmarksql::MSG_OFS_KIND] = quelmarksql::MESSAGE_KIND_START;
    message.insert(message.end(), f.answer.bytes.begin(), f.answer.bytes.end());
    quelmarksql::setMessageBodyLength(message, static_cast<std::uint32_t>(f.answer.bytes.size()));
    rows = std::make_shared<quelmarksql::QuelmarkRows>();
    rows->m_con = con.get();
    rows->m_bQuelmarkValues = true;
    auto parcels = rows->setCurrentResponse(std::move(message));
    if (auto err = rows->processResponseBundle({}, std::move(parcels))) std::abort();
    quelmarksql::registerRowsHandle(kHandle, rows);
    face = quelmarksql::api::RowsFromHandle(0, kHandle);
    writer = face->HostRows();
  }
  ~CursorOverAnswer() {
    rows->m_bClosed = true;  // no Close exchange: there is no socket
    quelmarksql::unregisterRowsHandle(kHandle, rows.get());
  }
};

std::shared_ptr<quelmarksql::QuelmarkConnection> benchConnection() {
  auto params = quelmarksql::ParseConParams(R"({"host":"127.0.0.1"})");
  if (!params) std::abort();
  return std::make_shared<quelmarksql::QuelmarkConnection>(std::move(*params));
}

// The general road's rows of the whole answer, one block per row.
bool cursorMatchesGeneralRoad(const Fixture& f) {
  auto con = benchConnection();
  CursorOverAnswer general(f, con);
  std::vector<std::vector<std::uint8_t>> want;
  {
    std::vector<qm::dbi::Value> dest(general.rows->Columns().size());
    std::vector<quelmarksql::HostValue> host;
    while (!general.rows->Next(dest)) {
      host.clear();
      for (const auto& v : dest) host.push_back(quelmarksql::hostValueFromDbi(v));
      want.emplace_back();
      quelmarksql::serializeRow(0, want.back(), host, false);
    }
  }
  general.rows->m_bClosed = true;
  quelmarksql::unregisterRowsHandle(CursorOverAnswer::kHandle, general.rows.get());
  CursorOverAnswer fused(f, con);
  std::size_t i = 0;
  for (;; ++i) {
    std::vector<std::uint8_t> block;
    qm::Error err;
    if (!fused.writer->AppendNextRow(*fused.rows, block, 0, false, err)) return false;
    if (err) return err.Is(qm::ErrEndOfData()) && i == want.size() && i == f.answer.rows;
    if (i >= want.size() || block != want[i]) return false;
  }
}

void BM_CursorHwRow(benchmark::State& state) {
  const Fixture& f = fixture();
  if (std::getenv("QM_BENCH_CHECK") && !cursorMatchesGeneralRoad(f)) {
    state.SkipWithError("the fused fetch wrote other bytes than the general road");
    return;
  }
  auto con = benchConnection();
  std::vector<std::uint8_t> block;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cursor = std::make_unique<CursorOverAnswer>(f, con);
    state.ResumeTiming();
    rows = 0;
    qm::Error err;
    for (;;) {
      block.clear();
      cursor->writer->AppendNextRow(*cursor->rows, block, 0, false, err);
      if (err) break;
      benchmark::DoNotOptimize(block.data());
      ++rows;
    }
    if (!err.Is(qm::ErrEndOfData()) || rows != f.answer.rows) {
      state.SkipWithError(("cursor stopped early: " + err.Text()).c_str());
      return;
    }
    state.PauseTiming();
    cursor.reset();
    state.ResumeTiming();
  }
  report(state, f);
}

// The fused writer alone over the same records (no cursor): hw rows, and R
// rows (little-endian). With QM_BENCH_CHECK set, every row is first
// compared with the general road's.
void fusedRows(benchmark::State& state, bool bLittle) {
  const Fixture& f = fixture();
  quelmarksql::HwRecordSettings s;
  s.bLittleEndian = bLittle;
  std::vector<std::uint8_t> block, want;
  quelmarksql::HwRecordPlan plan;
  if (std::getenv("QM_BENCH_CHECK")) {
    bool bSame = true;
    forEachRecord(f, [&](ByteView rec) {
      block.clear();
      want.clear();
      if (plan.append(block, rec, f.cols.m_aColumnMetadata, s) ||
          quelmarksql::appendHwRecordGeneral(want, rec, f.cols.m_aColumnMetadata, s) || block != want)
        bSame = false;
    });
    if (!bSame) {
      state.SkipWithError("the fused writer wrote other bytes than the general road");
      return;
    }
  }
  for (auto _ : state) {
    forEachRecord(f, [&](ByteView rec) {
      block.clear();
      if (plan.append(block, rec, f.cols.m_aColumnMetadata, s)) std::abort();
      benchmark::DoNotOptimize(block.data());
    });
  }
  report(state, f);
}

void BM_FusedHwRow(benchmark::State& state) { fusedRows(state, false); }
void BM_FusedRRow(benchmark::State& state) { fusedRows(state, true); }

// The request text of a small request on its way to the native SQL: a
// one-row SELECT without escapes, and with the rows handle directive in
// front, each also through the general road (every character through the
// escape lexer, every directive name matched pattern by pattern).
const std::string kSmallRequest = "SELECT c1, c2, c3 FROM bench_rows WHERE c1 = 42 AND c4 = 'x'";

void requestText(benchmark::State& state, bool bLexer, bool bHandle) {
  qm::EnsureStarted();
  quelmarksql::EscapeSessionRecord session;
  // The hw layer puts the rows handle directive in front of the caller's text.
  const std::string sText = bHandle ? "{fn quelmark_rows_handle(7)}" + kSmallRequest : kSmallRequest;
  for (auto _ : state) {
    quelmarksql::RequestSettings rows;
    const qm::Error err = bLexer ? quelmarksql::escape::toNativeSQLByLexer(session, sText, rows)
                                 : quelmarksql::toNativeSQL(session, sText, rows);
    if (err || rows.m_sNativeSQL != kSmallRequest) {
      state.SkipWithError("the request text changed");
      return;
    }
    benchmark::DoNotOptimize(rows.m_sNativeSQL.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_RequestText(benchmark::State& state) { requestText(state, false, false); }
void BM_RequestTextLexer(benchmark::State& state) { requestText(state, true, false); }
void BM_RequestTextHandle(benchmark::State& state) { requestText(state, false, true); }
void BM_RequestTextHandleLexer(benchmark::State& state) { requestText(state, true, true); }

}  // namespace

BENCHMARK(BM_RequestText);
BENCHMARK(BM_RequestTextLexer);
BENCHMARK(BM_RequestTextHandle);
BENCHMARK(BM_RequestTextHandleLexer);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeTyped)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeHwRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeRRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeRustJSON)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CursorHwRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FusedHwRow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FusedRRow)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
