// B8: data files loaded through the read directives into the simulated
// server's sink (an INSERT with data parcels is answered at once, nothing is
// stored): the import rate of each format, in MB of file and rows per second.
//
//   qm_file_import gen <dir> <rows>
//       writes <dir>/import.csv, import.json and import.jsonl: <rows> rows of
//       INTEGER, BIGINT, FLOAT, VARCHAR and an INTEGER that is null in every
//       tenth row (import.parquet, the same rows, is written by DuckDB:
//       scripts/bench.sh)
//   qm_file_import <host> <port> <tls_port|0> <ca_file> <user> <password> <csv|json|jsonl|parquet> <file> <rows>
//       one load, one JSON line (RunStats.h); fails unless every row went in
//   qm_file_import gen-multiline <file> <MB>
//       writes a CSV file of one record whose quoted field runs over <MB>
//       megabytes of 10-byte lines
//   qm_file_import read <file> <name> [csv|json|jsonl|parquet]
//       the format's reader alone (no server, no request; CSV when no format
//       is named): every segment of the file read as a load reads it, every
//       value of every row folded into a checksum; one JSON line named <name>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "RunStats.h"
#include "platform/Startup.h"
#include "quelmarksql/files/FileImporterBase.h"
#include "quelmarksql/session/ConParams.h"
#include "quelmarksql/session/QuelmarkConnection.h"
#include "quelmarksql/session/SessionLifecycle.h"
#include "quelmarksql/request/QuelmarkStatement.h"

using namespace quelmarksql;

namespace {

[[noreturn]] void die(const std::string& s) {
  std::fprintf(stderr, "qm_file_import: %s\n", s.c_str());
  std::exit(1);
}

struct Row {
  std::string id, big, f, s, n;  // n empty: null
};
Row rowOf(std::uint64_t i) {
  char f[32];
  std::snprintf(f, sizeof f, "%.6f", static_cast<double>(i) / 3.0);
  return {std::to_string(i), std::to_string(i * 1000003u), f, "row-" + std::to_string(i) + "-of-the-import",
          i % 10 == 9 ? std::string() : std::to_string(i * 7)};
}

void generate(const std::string& dir, std::uint64_t nRows) {
  std::ofstream csv(dir + "/import.csv", std::ios::binary), json(dir + "/import.json", std::ios::binary),
      jsonl(dir + "/import.jsonl", std::ios::binary);
  csv << "id,big,f,s,n\n";
  json << "[\n";
  for (std::uint64_t i = 0; i < nRows; ++i) {
    const Row r = rowOf(i);
    csv << r.id << ',' << r.big << ',' << r.f << ',' << r.s << ',' << r.n << '\n';
    const std::string obj = "{\"id\": " + r.id + ", \"big\": " + r.big + ", \"f\": " + r.f + ", \"s\": \"" + r.s +
                            "\", \"n\": " + (r.n.empty() ? std::string("null") : r.n) + "}";
    json << (i ? ",\n" : "") << obj;
    jsonl << obj << '\n';
  }
  json << "\n]\n";
  if (!csv || !json || !jsonl) die("cannot write the files in " + dir);
}

// One record: a short field, then a quoted field of many 10-byte lines.
void generateMultiline(const std::string& path, std::uint64_t nMB) {
  std::ofstream out(path, std::ios::binary);
  out << "id,text\n1,\"";
  const std::string line = "abcdefghi\n";
  std::string chunk;
  for (int i = 0; i < 100000; ++i) chunk += line;  // 1 MB
  for (std::uint64_t i = 0; i < nMB; ++i) out << chunk;
  out << "end\"\n";
  if (!out) die("cannot write " + path);
}

// Every value of the rows: a null counts one, a present value its length and
// its bytes eight at a time.
std::uint64_t foldRows(const NamedBatchRows& rows) {
  std::uint64_t sum = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (const QuelmarkValue& v : rows[r]) {
      if (!v.Valid()) {
        sum += 1;
        continue;
      }
      const std::span<const std::uint8_t> b = v.ValueBytes();
      sum += b.size();
      std::size_t i = 0;
      for (; i + 8 <= b.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, b.data() + i, 8);
        sum += w;
      }
      for (; i < b.size(); ++i) sum += b[i];
    }
  }
  return sum;
}

// Reads the file through the format's reader as a load does, without
// rushfilling, and folds every value of every row into a checksum.
void readFile(const std::string& path, const std::string& name, const std::string& format) {
  qm::EnsureStarted();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) die("no file " + path);
  const std::int32_t nType = format == "csv"     ? FILE_TYPE_CSV
                             : format == "json"  ? FILE_TYPE_JSON
                             : format == "jsonl" ? FILE_TYPE_JSONL
                             : format == "parquet" ? FILE_TYPE_PARQUET
                                                   : -1;
  if (nType < 0) die("no format " + format);
  qmbench::RunClock clock;
  auto r = newFileImporter(path, nType, ",", "\"", {}, {"id", "big", "f", "s", "n"});
  if (!r.ok()) die(r.error().Text());
  std::uint64_t nRows = 0, sum = 0;
  for (;;) {
    FileSegment seg = (*r)->getBatchSegment(7340032, false);
    if (seg.err) die(seg.err.Text());
    if (seg.size() == 0) break;
    nRows += seg.size();
    sum += foldRows(*seg.aaBatchRecords);
  }
  (void)(*r)->close();
  if (sum == 0 && nRows > 0) die("nothing read");
  qmbench::printRun(name, nRows, static_cast<std::uint64_t>(st.st_size), clock);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "gen") {
    generate(argv[2], std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "gen-multiline") {
    generateMultiline(argv[2], std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "read") {
    readFile(argv[2], argv[3], argc == 5 ? argv[4] : "csv");
    return 0;
  }
  if (argc < 10)
    die("usage: qm_file_import <host> <port> <tls_port|0> <ca_file> <user> <password> <csv|json|jsonl|parquet> <file> "
        "<rows> | gen <dir> <rows>");
  qm::EnsureStarted();
  const std::string host = argv[1], port = argv[2], tlsPort = argv[3], user = argv[5], password = argv[6];
  const std::string format = argv[7], path = argv[8];
  const std::uint64_t nRows = std::strtoull(argv[9], nullptr, 10);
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) die("no file " + path);

  // The JSON readers learn their columns from a prepare of the INSERT: the
  // table must exist even though the sink stores nothing.
  auto create = newQuelmarkStatement(*con, ctx, "CREATE TABLE sink (id INTEGER, big BIGINT, f FLOAT, s VARCHAR(64), n INTEGER)");
  if (create) (void)(*create)->ExecContext(ctx, {});

  qmbench::RunClock clock;
  auto stmt = newQuelmarkStatement(*con, ctx, "{fn quelmark_read_" + format + "(" + path +
                                                  ")}INSERT INTO sink (id, big, f, s, n) VALUES (?, ?, ?, ?, ?)");
  if (!stmt) die(stmt.error().Text());
  auto res = (*stmt)->ExecContext(ctx, {});
  if (!res) die(res.error().Text());
  const std::int64_t nLoaded = (*res)->RowsAffected().value_or(-1);
  qmbench::printRun("import-" + format + (bTls ? "-tls" : ""), static_cast<std::uint64_t>(nLoaded),
                    static_cast<std::uint64_t>(st.st_size), clock);
  (*stmt)->Close();
  closeQuelmarkConnection(**con);
  if (nLoaded != static_cast<std::int64_t>(nRows)) die("loaded " + std::to_string(nLoaded) + " of " + std::to_string(nRows) + " rows");
  return 0;
}
