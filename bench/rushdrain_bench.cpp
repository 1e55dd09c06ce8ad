// B14: memory of a bulk export (Rushdrain) to the application. The rows of a
// table the simulated server holds are read through the row cursor over 4
// export sessions; only the blocks in flight are held, so the peak RSS of an
// export of 4N rows stays that of N rows.
//
//   qm_rushdrain_bench <host> <port> <user> <password> <rows> <sessions>
//       (re)fills the table rd<rows> when it does not hold <rows> rows, then
//       one export, one JSON line (RunStats.h) named rushdrain-<rows>;
//       fails unless every row came back, in order
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RunStats.h"
#include "platform/Format.h"
#include "platform/Startup.h"
#include "quelmarksql/request/QuelmarkRequest.h"
#include "quelmarksql/request/QuelmarkResult.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"

using namespace quelmarksql;

namespace {

[[noreturn]] void die(const std::string& s) {
  std::fprintf(stderr, "qm_rushdrain_bench: %s\n", s.c_str());
  std::exit(1);
}

qm::Result<std::shared_ptr<QuelmarkRows>> query(const std::shared_ptr<QuelmarkConnection>& con,
                                                 const std::string& sText) {
  auto stmt = std::make_shared<quelmarkStatement>(con, sText);
  return newQuelmarkRows(stmt, qm::Context::Background(), {}, true);
}

void exec(const std::shared_ptr<QuelmarkConnection>& con, const std::string& sText) {
  auto stmt = std::make_shared<quelmarkStatement>(con, sText);
  auto r = newQuelmarkResult(stmt, qm::Context::Background(), {});
  if (!r.ok()) die(sText + ": " + r.error().Text());
}

std::uint64_t count(const std::shared_ptr<QuelmarkConnection>& con, const std::string& sTable) {
  auto r = query(con, "SELECT COUNT(*) FROM " + sTable);
  if (!r.ok()) {
    if (r.has_value() && *r) (*r)->Close();
    return 0;
  }
  std::vector<qm::dbi::Value> row(1);
  std::uint64_t n = 0;
  if ((*r)->Next(row).IsNil()) n = std::strtoull(qm::Sprintf("%v", row[0]).c_str(), nullptr, 10);
  (*r)->Close();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) die("usage: qm_rushdrain_bench <host> <port> <user> <password> <rows> <sessions>");
  qm::EnsureStarted();
  const std::string host = argv[1], port = argv[2], user = argv[3], password = argv[4], sessions = argv[6];
  const std::uint64_t nRows = std::strtoull(argv[5], nullptr, 10);
  const std::string json = "{\"host\":\"" + host + "\",\"user\":\"" + user + "\",\"password\":\"" + password +
                           "\",\"cop\":\"false\",\"dbs_port\":\"" + port +
                           "\",\"sslmode\":\"DISABLE\",\"sessions\":\"" + sessions + "\"}";
  auto params = ParseConParams(json);
  if (!params) die(params.error().Text());
  auto made = newQuelmarkConnection(std::move(*params));
  if (!made) die(made.error().Text());
  std::shared_ptr<QuelmarkConnection> con = *made;
  const std::string sTable = qm::Sprintf("rd%v", nRows);
  if (count(con, sTable) != nRows) {
    (void)query(con, "DROP TABLE " + sTable);
    exec(con, "CREATE TABLE " + sTable + " (id INTEGER, big BIGINT, f FLOAT, s VARCHAR(64))");
    exec(con, qm::Sprintf("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %v) "
                          "INSERT INTO %v SELECT i, i * 1000003, i / 3.0, 'row-' || i || '-of-the-export' FROM n",
                          nRows, sTable));
  }

  qmbench::RunClock clock;
  auto r = query(con, "{fn quelmark_require_rushdrain}SELECT id, big, f, s FROM " + sTable + " ORDER BY id");
  if (!r.ok()) die(r.error().Text());
  std::shared_ptr<QuelmarkRows> rows = *r;
  std::vector<qm::dbi::Value> row(4);
  std::uint64_t n = 0;
  qm::Error err;
  while ((err = rows->Next(row)).IsNil()) {
    ++n;
    const std::int32_t* id = row[0].Get<std::int32_t>();
    if (!id || static_cast<std::uint64_t>(*id) != n) die(qm::Sprintf("row %v came as %v", n, row[0]));
  }
  if (!err.Is(qm::ErrEndOfData())) die(err.Text());
  if (qm::Error e = rows->Close()) die(e.Text());
  qmbench::printRun(qm::Sprintf("rushdrain-%v", nRows), n, 0, clock);
  closeQuelmarkConnection(*con);
  if (n != nRows) die(qm::Sprintf("exported %v of %v rows", n, nRows));
  return 0;
}
