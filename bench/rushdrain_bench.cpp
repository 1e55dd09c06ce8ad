// Bulk export (Rushdrain) of a table of the simulated server over 1 to 8
// export sessions, beside the same SELECT on the application's session; the
// peer is libpq's binary COPY TO STDOUT of the same rows (qm_pg_copy out).
// The rows come through the request layer's rows object on its best road,
// the raw-record road (NextRecord, each record written into a hw row block by
// the fused writer, as the generic fetch does; export blocks included), or
// with "next" after the mode through Next's typed values. Every value of
// every row is folded into the checksum (ValueSum.h; integers as their
// big-endian bytes): the same checksum as libpq's for the same rows, on
// either road.
//
//   qm_rushdrain_bench <host> <port> <user> <password> <rows> fill
//       (re)creates table export (id INTEGER, big BIGINT, name VARCHAR(64)) with
//       rows i = 1..rows: i, i*1000003, "name-<i>" (the replay server's
//       COPY TO STDOUT rows)
//   qm_rushdrain_bench <host> <port> <user> <password> <rows> <sessions|plain> [next]
//       one export, one JSON line named rushdrain-<n>s or select-plain (with
//       "-next" on Next's road), the checksum on standard error; fails unless
//       every row came
#include <endian.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RunStats.h"
#include "ValueSum.h"
#include "platform/Startup.h"
#include "quelmarksql/request/HostRowFormat.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"

using namespace quelmarksql;

namespace {

// The simulated server cuts an export into blocks of at most this many rows
// and of at most about 1 MB of records (its byte bound, which a block of this
// table reaches first): blocks of the size a server spools, not its small
// default of 1000 rows, which made every export of 1M rows 1000 round trips
// per session. The plain SELECT carries the same comment.
constexpr int kBlockRows = 1000000;

[[noreturn]] void die(const std::string& s) {
  std::fprintf(stderr, "qm_rushdrain_bench: %s\n", s.c_str());
  std::exit(1);
}

void exec(const std::shared_ptr<QuelmarkConnection>& con, const qm::ContextPtr& ctx, const std::string& sText) {
  auto stmt = newQuelmarkStatement(con, ctx, sText);
  if (!stmt) die(stmt.error().Text());
  auto res = (*stmt)->ExecContext(ctx, {});
  if (!res) die(sText + ": " + res.error().Text());
  (*stmt)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) die("usage: qm_rushdrain_bench <host> <port> <user> <password> <rows> fill|plain|<sessions>");
  qm::EnsureStarted();
  const std::string host = argv[1], port = argv[2], user = argv[3], password = argv[4], mode = argv[6];
  const std::uint64_t nRows = std::strtoull(argv[5], nullptr, 10);
  const bool bPlain = mode == "plain" || mode == "fill";
  const bool bNext = argc > 7 && std::string(argv[7]) == "next";
  std::string json = "{\"host\":\"" + host + "\",\"user\":\"" + user + "\",\"password\":\"" + password +
                     "\",\"cop\":\"false\",\"dbs_port\":\"" + port + "\",\"sslmode\":\"DISABLE\"";
  if (!bPlain) json += ",\"sessions\":\"" + mode + "\"";
  json += "}";
  auto params = ParseConParams(json);
  if (!params) die(params.error().Text());
  auto con = newQuelmarkConnection(std::move(*params));
  if (!con) die(con.error().Text());
  const qm::ContextPtr ctx = qm::Context::Background();
  if (mode == "fill") {
    exec(*con, ctx, "DROP TABLE IF EXISTS export");
    exec(*con, ctx, "CREATE TABLE export (id INTEGER, big BIGINT, name VARCHAR(64))");
    exec(*con, ctx,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(nRows) +
             ") INSERT INTO export SELECT i, i * 1000003, 'name-' || i FROM n");
    closeQuelmarkConnection(**con);
    return 0;
  }
  qmbench::RunClock clock;
  auto stmt = newQuelmarkStatement(*con, ctx,
                                   std::string(bPlain ? "" : "{fn quelmark_require_rushdrain}") +
                                       "SELECT id, big, name FROM export /* RUSHDRAIN_BLOCK_ROWS=" +
                                       std::to_string(kBlockRows) + " */ ORDER BY id");
  if (!stmt) die(stmt.error().Text());
  auto rows = (*stmt)->QueryContext(ctx, {});
  if (!rows) die(rows.error().Text());
  auto* pCursor = dynamic_cast<QuelmarkRows*>(rows->get());
  if (pCursor == nullptr) die("the rows are not the driver's own rows object");
  std::uint64_t got = 0, bytes = 0;
  qm::Error err;
  QmValueSum sum{};
  if (bNext) {
    std::vector<qm::dbi::Value> row(3);  // filled in place, one per column
    auto fold = [&](const void* p, std::size_t n) {
      qmSumValue(&sum, p, n);
      bytes += n;
    };
    while (!(err = pCursor->Next(row))) {
      for (const qm::dbi::Value& v : row) {
        // integers as their big-endian bytes, texts as their bytes (as on the wire)
        if (v.IsNull()) {
          qmSumNull(&sum);
        } else if (const auto* n32 = v.Get<std::int32_t>()) {
          const std::uint32_t be = htobe32(std::uint32_t(*n32));
          fold(&be, 4);
        } else if (const auto* n64 = v.Get<std::int64_t>()) {
          const std::uint64_t be = htobe64(std::uint64_t(*n64));
          fold(&be, 8);
        } else if (const auto* t = v.Get<std::string>()) {
          fold(t->data(), t->size());
        } else {
          die("unexpected value kind " + std::to_string(static_cast<int>(v.kind())) + " at row " +
              std::to_string(got));
        }
      }
      ++got;
    }
  } else {
    // the hw row block of each record (big-endian), its values folded as they stand
    std::vector<std::uint8_t> block;
    QuelmarkRows::RawRow raw;
    HwRecordPlan plan;
    while (!(err = pCursor->NextRecord(raw))) {
      if (raw.bFakeRow) die("unexpected fake row");
      const QuelmarkRows::RecordLayout layout = pCursor->recordLayout();
      HwRecordSettings s;
      s.bConsolePartition = layout.bConsolePartition;
      s.bTypedValues = layout.bTypedValues;
      s.con = layout.con;
      s.uColumnsVersion = layout.uColumnsVersion;
      block.clear();
      if ((err = plan.append(block, raw.record, layout.columns, s))) break;
      const std::uint64_t before = sum.bytes;
      if (!qmSumHwRow(&sum, block.data(), block.size())) die("malformed row block at row " + std::to_string(got));
      bytes += sum.bytes - before;
      ++got;
    }
  }
  if (!err.Is(qm::ErrEndOfData())) die(err.Text());
  const std::string name =
      (bPlain ? std::string("select-plain") : "rushdrain-" + mode + "s") + (bNext ? "-next" : "");
  qmbench::printRun(name, got, bytes, clock);
  qmPrintSum(name.c_str(), &sum);
  if (auto e = (*rows)->Close()) die(e.Text());
  (*stmt)->Close();
  closeQuelmarkConnection(**con);
  if (got != nRows) die("rows " + std::to_string(got) + " of " + std::to_string(nRows));
  return 0;
}
