// B13: bulk loads (Rushfill) of bound batches into the simulated server's
// sink (rows are counted and checksummed, nothing is stored) over 1, 2, 4
// and 8 load sessions, beside the same rows sent as ordinary batches of 1000
// on the application's session: rows per second and client CPU per row.
//
//   qm_rushfill_bench <host> <port> <user> <password> <rows> <sessions|batch> [bench]
//       one load, one JSON line (RunStats.h) named rushfill-<n>s or batch-1000;
//       fails unless every row went in. "bench": the rows of the bench schema
//       (BenchSchema.h) into table sinkb, as an application holds them
//       (DECIMAL, TIMESTAMP and DATE as their texts), named bench-rushfill-<n>s
//       or bench-batch-1000; the same rows that qm_pg_copy copies.
//
// A load runs in the driver's best mode, as libpq's COPY runs in binary: the
// hw family's hwCreateRows with a bind-value block (the tagged form of the
// front doors), which the application builds from the rows it holds inside
// the measured time, as qm_pg_copy builds its COPY data. The application
// streams its rows as COPY does: with auto-commit off, one execution of the
// load's INSERT per 65536 rows (a block of about 10 MB, written again over
// the last one), and the commit that ends the load, all inside the clock.
// With QM_RUSHFILL_ROAD=host a load binds the rows as the C++ layer's host
// values instead (one batch argument of every row, made before the clock),
// the road of the ordinary batches.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "BenchSchema.h"
#include "RunStats.h"
#include "hubwire/c/quelmarksql_hw.h"
#include "platform/Startup.h"
#include "quelmarksql/request/QuelmarkRequest.h"
#include "quelmarksql/request/QuelmarkResult.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"

using namespace quelmarksql;

namespace {

[[noreturn]] void die(const std::string& s) {
  std::fprintf(stderr, "qm_rushfill_bench: %s\n", s.c_str());
  std::exit(1);
}

// The import tier's row: INTEGER, BIGINT, FLOAT, VARCHAR and an INTEGER that
// is null in every tenth row.
HostBatchRows rowsOf(std::uint64_t first, std::uint64_t n) {
  HostBatchRows rows;
  rows.reserve(n);
  for (std::uint64_t i = first; i < first + n; ++i) {
    std::vector<HostValue> r;
    r.reserve(5);
    r.emplace_back(static_cast<std::int32_t>(i));
    r.emplace_back(static_cast<std::int64_t>(i * 1000003u));
    r.emplace_back(static_cast<double>(i) / 3.0);
    r.emplace_back("row-" + std::to_string(i) + "-of-the-import");
    if (i % 10 == 9) r.emplace_back(HostNull{});
    else r.emplace_back(static_cast<std::int32_t>(i * 7));
    rows.push_back(std::move(r));
  }
  return rows;
}

// Row i of the bench schema, as an application binds it.
HostBatchRows benchRowsOf(std::uint64_t first, std::uint64_t n) {
  HostBatchRows rows;
  rows.reserve(n);
  for (std::uint64_t i = first; i < first + n; ++i) {
    const qmbench::BenchRow b = qmbench::benchRow(i);
    std::vector<HostValue> r;
    r.reserve(qmbench::kColumns);
    r.emplace_back(b.big);
    r.emplace_back(b.id);
    r.emplace_back(b.ratio);
    const std::int64_t a = b.amount < 0 ? -b.amount : b.amount;
    r.emplace_back(std::string(b.amount < 0 ? "-" : "") + std::to_string(a / 10000) + "." +
                   std::to_string(10000 + a % 10000).substr(1));
    r.emplace_back(std::string(b.stamp));
    r.emplace_back(std::string(b.stamp, 10));
    r.emplace_back(b.code);
    r.emplace_back(b.name);
    r.emplace_back(b.tiny);
    if (b.maybeNull) r.emplace_back(HostNull{});
    else r.emplace_back(b.maybe);
    rows.push_back(std::move(r));
  }
  return rows;
}

// What an application holds of a row of either schema before the clock.
struct HeldRow {
  qmbench::BenchRow b;
  std::string amount;  // the DECIMAL's text (bench schema)
};

std::string amountText(std::int64_t amount) {
  const std::int64_t a = amount < 0 ? -amount : amount;
  return std::string(amount < 0 ? "-" : "") + std::to_string(a / 10000) + "." +
         std::to_string(10000 + a % 10000).substr(1);
}

// The bind-value block of the hw family: per value a tag and its bytes
// (big-endian numbers, texts with an 8-byte length), 'Z' after each row and
// once more at the end. Written through a cursor into room made ahead.
class BlockWriter {
 public:
  explicit BlockWriter(std::size_t uReserve) : m_aby(uReserve), m_p(m_aby.data()) {}
  // Room for n more bytes.
  void room(std::size_t n) {
    const std::size_t at = static_cast<std::size_t>(m_p - m_aby.data());
    if (m_aby.size() - at >= n) return;
    m_aby.resize((at + n) * 2);
    m_p = m_aby.data() + at;
  }
  void i32(std::int32_t n) {
    *m_p = 'I';
    be(m_p + 1, static_cast<std::uint32_t>(n), 4);
    m_p += 5;
  }
  void i64(std::int64_t n) {
    *m_p = 'L';
    be(m_p + 1, static_cast<std::uint64_t>(n), 8);
    m_p += 9;
  }
  void f64(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    *m_p = 'D';
    be(m_p + 1, u, 8);
    m_p += 9;
  }
  void text(const char* s, std::size_t n) {
    *m_p = 'S';
    be(m_p + 1, n, 8);
    std::memcpy(m_p + 9, s, n);
    m_p += 9 + n;
  }
  void null() { *m_p++ = 'N'; }
  void end() { *m_p++ = 'Z'; }
  std::span<const std::uint8_t> bytes() const {
    return {m_aby.data(), static_cast<std::size_t>(m_p - m_aby.data())};
  }
  void clear() { m_p = m_aby.data(); }

 private:
  static void be(std::uint8_t* p, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  }
  std::vector<std::uint8_t> m_aby;
  std::uint8_t* m_p;
};

// The block of held rows [first, last), written over w's earlier block.
void blockOf(const std::vector<HeldRow>& held, std::size_t first, std::size_t last, bool bBench, BlockWriter& w) {
  w.clear();
  for (std::size_t k = first; k < last; ++k) {
    const qmbench::BenchRow& b = held[k].b;
    w.room(9 * 10 + 1 + held[k].amount.size() + 36 + b.code.size() + b.name.size());
    if (bBench) {
      w.i64(b.big);
      w.i32(b.id);
      w.f64(b.ratio);
      w.text(held[k].amount.data(), held[k].amount.size());
      w.text(b.stamp, 26);
      w.text(b.stamp, 10);
      w.text(b.code.data(), b.code.size());
      w.text(b.name.data(), b.name.size());
      w.i32(b.tiny);
      if (b.maybeNull) w.null();
      else w.i32(b.maybe);
    } else {
      // the import tier's row (rowsOf), from the fields held
      w.i32(b.id);
      w.i64(b.big);
      w.f64(b.ratio);
      w.text(b.name.data(), b.name.size());
      if (b.maybeNull) w.null();
      else w.i32(b.maybe);
    }
    w.end();
  }
  w.room(1);
  w.end();
}

std::vector<HeldRow> heldRowsOf(std::uint64_t n, bool bBench) {
  std::vector<HeldRow> held;
  held.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    HeldRow h;
    if (bBench) {
      h.b = qmbench::benchRow(i);
      h.amount = amountText(h.b.amount);
    } else {
      h.b.id = static_cast<std::int32_t>(i);
      h.b.big = static_cast<std::int64_t>(i * 1000003u);
      h.b.ratio = static_cast<double>(i) / 3.0;
      h.b.name = "row-" + std::to_string(i) + "-of-the-import";
      h.b.maybeNull = i % 10 == 9;
      h.b.maybe = static_cast<std::int32_t>(i * 7);
    }
    held.push_back(std::move(h));
  }
  return held;
}

void hwCheck(const char* what, char* err) {
  if (!err) return;
  const std::string s = std::string(what) + ": " + err;
  hwFreePointer(0, err);
  die(s);
}

std::int64_t exec(const std::shared_ptr<QuelmarkConnection>& con, const std::string& sText, HostBatchRows rows) {
  auto stmt = std::make_shared<quelmarkStatement>(con, sText);
  std::vector<NamedValue> args;
  if (!rows.empty()) args.push_back(NamedValue{"", 1, HostValue::Batch(std::move(rows))});
  auto r = newQuelmarkResult(stmt, qm::Context::Background(), std::move(args));
  if (!r.ok()) die(r.error().Text());
  return (*r)->RowsAffected().value_or(-1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) die("usage: qm_rushfill_bench <host> <port> <user> <password> <rows> <sessions|batch> [bench]");
  qm::EnsureStarted();
  const std::string host = argv[1], port = argv[2], user = argv[3], password = argv[4], mode = argv[6];
  const std::uint64_t nRows = std::strtoull(argv[5], nullptr, 10);
  const bool bBatch = mode == "batch";
  const bool bBench = argc > 7 && std::string(argv[7]) == "bench";
  std::string json = "{\"host\":\"" + host + "\",\"user\":\"" + user + "\",\"password\":\"" + password +
                     "\",\"cop\":\"false\",\"dbs_port\":\"" + port + "\",\"sslmode\":\"DISABLE\"";
  if (!bBatch) json += ",\"sessions\":\"" + mode + "\"";
  json += "}";
  const char* sTable =
      bBench ? "CREATE TABLE sinkb (big BIGINT, id INTEGER, ratio FLOAT, amount DECIMAL(18,4), "
               "stamp TIMESTAMP(6), day DATE, code VARCHAR(16), name VARCHAR(64), tiny BYTEINT, maybe INTEGER)"
             : "CREATE TABLE sink (id INTEGER, big BIGINT, f FLOAT, s VARCHAR(64), n INTEGER)";
  const std::string sInsert =
      std::string(bBatch ? "" : "{fn quelmark_require_rushfill}") +
      (bBench ? "INSERT INTO sinkb (big, id, ratio, amount, stamp, day, code, name, tiny, maybe) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
              : "INSERT INTO sink (id, big, f, s, n) VALUES (?, ?, ?, ?, ?)");
  const std::string sName =
      std::string(bBench ? "bench-" : "") + (bBatch ? std::string("batch-1000") : "rushfill-" + mode + "s");
  const char* pRoad = std::getenv("QM_RUSHFILL_ROAD");
  std::int64_t nLoaded = 0;

  if (!bBatch && !(pRoad && std::string(pRoad) == "host")) {
    // The hw family with a bind-value block.
    char* err = nullptr;
    std::uint64_t uCon = 0, uRows = 0;
    hwCreateConnection(0, "20.0.63", json.c_str(), &err, &uCon);
    hwCheck("connect", err);
    // The table must exist for the INSERT's prepare; an earlier run made it.
    static const char kNoRows[] = "Z";
    hwCreateRows(0, uCon, sTable, 1, kNoRows, &err, &uRows);
    if (!err) hwCloseRows(0, uRows, &err);
    if (err) hwFreePointer(0, err);
    err = nullptr;
    const std::vector<HeldRow> held = heldRowsOf(nRows, bBench);
    // The rows go as executions of one load of kChunk rows each, as an
    // application streams them: auto-commit off, the commit ends the load.
    const std::size_t kChunk = 65536;
    hwCreateRows(0, uCon, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}", 1, kNoRows, &err, &uRows);
    hwCheck("autocommit off", err);
    hwCloseRows(0, uRows, &err);
    hwCheck("close rows", err);
    qmbench::RunClock clock;
    std::uint64_t uBytes = 0;
    BlockWriter w(std::min<std::size_t>(nRows, kChunk) * (bBench ? 170 : 60) + 1);
    for (std::size_t first = 0; first < nRows; first += kChunk) {
      blockOf(held, first, std::min<std::size_t>(nRows, first + kChunk), bBench, w);
      const std::span<const std::uint8_t> block = w.bytes();
      uBytes += block.size();
      hwCreateRows(0, uCon, sInsert.c_str(), block.size(), block.data(), &err, &uRows);
      hwCheck("load", err);
      std::uint64_t uCount = 0;
      hwResultMetaData(0, uRows, &err, &uCount, nullptr, nullptr, nullptr, nullptr);
      hwCheck("result", err);
      hwCloseRows(0, uRows, &err);
      hwCheck("close rows", err);
      nLoaded += static_cast<std::int64_t>(uCount);
    }
    hwCreateRows(0, uCon, "{fn quelmark_commit}", 1, kNoRows, &err, &uRows);
    hwCheck("commit", err);
    hwCloseRows(0, uRows, &err);
    hwCheck("close rows", err);
    qmbench::printRun(sName, static_cast<std::uint64_t>(nLoaded), uBytes, clock);
    hwCloseConnection(0, uCon, &err);
    hwCheck("close", err);
  } else {
    auto params = ParseConParams(json);
    if (!params) die(params.error().Text());
    auto con = newQuelmarkConnection(std::move(*params));
    if (!con) die(con.error().Text());
    {
      auto stmt = std::make_shared<quelmarkStatement>(*con, sTable);
      (void)newQuelmarkResult(stmt, qm::Context::Background(), {});
    }
    // The rows are made before the clock starts, as an application holds them.
    const std::uint64_t nChunk = bBatch ? 1000 : nRows;
    std::vector<HostBatchRows> chunks;
    for (std::uint64_t first = 0; first < nRows; first += nChunk)
      chunks.push_back(bBench ? benchRowsOf(first, std::min(nChunk, nRows - first))
                              : rowsOf(first, std::min(nChunk, nRows - first)));
    qmbench::RunClock clock;
    for (HostBatchRows& c : chunks) nLoaded += exec(*con, sInsert, std::move(c));
    qmbench::printRun(sName, static_cast<std::uint64_t>(nLoaded), 0, clock);
    closeQuelmarkConnection(**con);
  }
  if (nLoaded != static_cast<std::int64_t>(nRows))
    die("loaded " + std::to_string(nLoaded) + " of " + std::to_string(nRows) + " rows");
  return 0;
}
