// B2/B3/B4 through the driver core without the hw handles: the request
// layer's statement and row cursor (Query, Next), each row read as host
// values and written into a hw row block as the generic fetch does. It shows
// the core's share of a hwFetchRow client and runs even where the hw
// entry points are not built.
//
//   qm_cursor_fetch <host> <port> <tls_port|0> <ca_file> <user> <password> <rows>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RunStats.h"
#include "hubwire/RowFormat.h"
#include "platform/Startup.h"
#include "quelmarksql/ConParams.h"
#include "quelmarksql/QuelmarkConnection.h"
#include "quelmarksql/QuelmarkDriver.h"
#include "quelmarksql/QuelmarkRows.h"
#include "quelmarksql/QuelmarkStatement.h"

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

  qmbench::RunClock clock;
  const qm::ContextPtr ctx = qm::Context::Background();
  auto stmt = newQuelmarkStatement(*con, ctx, "SELECT * FROM bench /* REPLAY_ROWS=" + std::to_string(nRows) + " */");
  if (!stmt) die(stmt.error().Text());
  auto rows = (*stmt)->QueryContext(ctx, {});
  if (!rows) die(rows.error().Text());
  std::vector<qm::dbi::Value> dest((*rows)->Columns().size());
  std::vector<HostValue> values;
  std::vector<std::uint8_t> block;
  std::uint64_t got = 0, bytes = 0;
  qm::Error err;
  while (!(err = (*rows)->Next(dest))) {
    values.clear();
    for (const auto& v : dest) values.push_back(hostValueFromDbi(v));
    block.clear();
    hubwire::serializeRow(0, block, values, false);
    bytes += block.size();
    ++got;
  }
  if (!err.Is(qm::ErrEndOfData())) die(err.Text());
  qmbench::printRun(bTls ? "cursor-fetch-tls" : "cursor-fetch-tcp", got, bytes, clock);
  if (auto e = (*rows)->Close()) die(e.Text());
  (*stmt)->Close();
  closeQuelmarkConnection(**con);
  return got == nRows ? 0 : 1;
}
