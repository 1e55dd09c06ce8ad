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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSchema.h"
#include "RunStats.h"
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
  auto params = ParseConParams(json);
  if (!params) die(params.error().Text());
  auto con = newQuelmarkConnection(std::move(*params));
  if (!con) die(con.error().Text());
  {
    // The table must exist for the INSERT's prepare; an earlier run made it.
    auto stmt = std::make_shared<quelmarkStatement>(
        *con, bBench ? "CREATE TABLE sinkb (big BIGINT, id INTEGER, ratio FLOAT, amount DECIMAL(18,4), "
                       "stamp TIMESTAMP(6), day DATE, code VARCHAR(16), name VARCHAR(64), tiny BYTEINT, maybe INTEGER)"
                     : "CREATE TABLE sink (id INTEGER, big BIGINT, f FLOAT, s VARCHAR(64), n INTEGER)");
    (void)newQuelmarkResult(stmt, qm::Context::Background(), {});
  }

  // The rows are made before the clock starts, as an application holds them.
  const std::uint64_t nChunk = bBatch ? 1000 : nRows;
  std::vector<HostBatchRows> chunks;
  for (std::uint64_t first = 0; first < nRows; first += nChunk)
    chunks.push_back(bBench ? benchRowsOf(first, std::min(nChunk, nRows - first))
                            : rowsOf(first, std::min(nChunk, nRows - first)));
  const std::string sInsert =
      std::string(bBatch ? "" : "{fn quelmark_require_rushfill}") +
      (bBench ? "INSERT INTO sinkb (big, id, ratio, amount, stamp, day, code, name, tiny, maybe) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
              : "INSERT INTO sink (id, big, f, s, n) VALUES (?, ?, ?, ?, ?)");
  qmbench::RunClock clock;
  std::int64_t nLoaded = 0;
  for (HostBatchRows& c : chunks) nLoaded += exec(*con, sInsert, std::move(c));
  qmbench::printRun(std::string(bBench ? "bench-" : "") + (bBatch ? std::string("batch-1000") : "rushfill-" + mode + "s"),
                    static_cast<std::uint64_t>(nLoaded), 0, clock);
  closeQuelmarkConnection(**con);
  if (nLoaded != static_cast<std::int64_t>(nRows))
    die("loaded " + std::to_string(nLoaded) + " of " + std::to_string(nRows) + " rows");
  return 0;
}
