// B2/B3/B4 through the driver core without the hw handles: the request
// layer's statement and row cursor (Query, then the raw-record road
// NextRecord), each record written into a hw row block by the fused writer
// as the generic fetch does. It shows
// the core's share of a hwFetchRow client and runs even where the hw
// entry points are not built. Every value of every row block goes through
// the same checksum as the hw client's (ValueSum.h, printed on standard
// error), so the two do the same work per value.
//
//   qm_cursor_fetch <host> <port> <tls_port|0> <ca_file> <user> <password> <rows> [insert]
// With "insert" it runs B5's batch instead: <rows> rows of five columns
// (INTEGER, BIGINT, FLOAT, VARCHAR, INTEGER NULL in every tenth row) bound
// as one batch argument of an INSERT, against the server's sink mode.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RunStats.h"
#include "ValueSum.h"
#include "quelmarksql/request/HostRowFormat.h"
#include "platform/Startup.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/request/QuelmarkRows.h"
#include "quelmarksql/request/QuelmarkStatement.h"

using namespace quelmarksql;

namespace {

[[noreturn]] void die(const std::string& s) {
  std::fprintf(stderr, "qm_cursor_fetch: %s\n", s.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) die("usage: qm_cursor_fetch <host> <port> <tls_port|0> <ca_file> <user> <password> <rows>");
  qm::EnsureStarted();
  const std::string host = argv[1], port = argv[2], tlsPort = argv[3], user = argv[5], password = argv[6];
  const std::uint64_t nRows = std::strtoull(argv[7], nullptr, 10);
  const bool bTls = tlsPort != "0";
  std::string json = "{\"host\":\"" + host + "\",\"user\":\"" + user + "\",\"password\":\"" + password +
                     "\",\"cop\":\"false\",\"dbs_port\":\"" + port + "\"";
  json += bTls ? ",\"https_port\":\"" + tlsPort + "\",\"sslmode\":\"REQUIRE\"" : std::string(",\"sslmode\":\"DISABLE\"");
  json += "}";
  auto params = ParseConParams(json);
  if (!params) die(params.error().Text());
  auto con = newQuelmarkConnection(std::move(*params));
  if (!con) die(con.error().Text());

  const qm::ContextPtr ctx = qm::Context::Background();
  if (argc > 8 && std::string(argv[8]) == "insert") {
    auto batch = std::make_shared<qm::dbi::Batch>();
    batch->reserve(nRows);
    for (std::uint64_t i = 0; i < nRows; ++i) {
      std::vector<qm::dbi::Value> r;
      r.reserve(5);
      r.emplace_back(static_cast<std::int32_t>(i));
      r.emplace_back(static_cast<std::int64_t>(i * 1000003u));
      r.emplace_back(static_cast<double>(i) / 3.0);
      r.emplace_back(std::string("row-") + std::to_string(i));
      r.push_back(i % 10 == 9 ? qm::dbi::Value() : qm::dbi::Value(static_cast<std::int32_t>(i * 7)));
      batch->push_back(std::move(r));
    }
    qmbench::RunClock clock;
    auto stmt = newQuelmarkStatement(*con, ctx, "INSERT INTO sink VALUES (?, ?, ?, ?, ?)");
    if (!stmt) die(stmt.error().Text());
    std::vector<qm::dbi::NamedValue> args;
    args.emplace_back(1, "", qm::dbi::Value(batch));
    auto res = (*stmt)->ExecContext(ctx, std::move(args));
    if (!res) die(res.error().Text());
    qmbench::printRun(bTls ? "cursor-insert-tls" : "cursor-insert-tcp", nRows, 0, clock);
    (*stmt)->Close();
    closeQuelmarkConnection(**con);
    return 0;
  }
  qmbench::RunClock clock;
  auto stmt = newQuelmarkStatement(*con, ctx, "SELECT * FROM bench /* REPLAY_ROWS=" + std::to_string(nRows) + " */");
  if (!stmt) die(stmt.error().Text());
  auto rows = (*stmt)->QueryContext(ctx, {});
  if (!rows) die(rows.error().Text());
  auto* pCursor = dynamic_cast<QuelmarkRows*>(rows->get());
  if (pCursor == nullptr) die("the rows are not the driver's own rows object");
  QuelmarkRows& cursor = *pCursor;
  std::vector<std::uint8_t> block;
  std::uint64_t got = 0, bytes = 0;
  qm::Error err;
  QuelmarkRows::RawRow raw;
  quelmarksql::HwRecordPlan plan;
  QmValueSum sum{};
  while (!(err = cursor.NextRecord(raw))) {
    if (raw.bFakeRow) die("unexpected fake row");
    const QuelmarkRows::RecordLayout layout = cursor.recordLayout();
    quelmarksql::HwRecordSettings s;
    s.bConsolePartition = layout.bConsolePartition;
    s.bTypedValues = layout.bTypedValues;
    s.con = layout.con;
    s.uColumnsVersion = layout.uColumnsVersion;
    block.clear();
    if ((err = plan.append(block, raw.record, layout.columns, s))) break;
    if (!qmSumHwRow(&sum, block.data(), block.size())) die("malformed row block at row " + std::to_string(got));
    bytes += block.size();
    ++got;
  }
  if (!err.Is(qm::ErrEndOfData())) die(err.Text());
  qmbench::printRun(bTls ? "cursor-fetch-tls" : "cursor-fetch-tcp", got, bytes, clock);
  qmPrintSum(bTls ? "cursor-fetch-tls" : "cursor-fetch-tcp", &sum);
  if (auto e = (*rows)->Close()) die(e.Text());
  (*stmt)->Close();
  closeQuelmarkConnection(**con);
  return got == nRows ? 0 : 1;
}
