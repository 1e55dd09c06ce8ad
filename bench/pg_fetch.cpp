// The peer: libpq against qm_pg_replay_server, binary results, doing the
// same work per value as the driver's clients (ValueSum.h: every value's
// length and bytes folded into one checksum, printed on standard error).
//
//   qm_pg_fetch <port> all|single [bench|wide] [rows]
//     fetches every row of the bench (default) or wide schema: "all"
//     gathers the whole result first (libpq's default), "single" uses
//     single-row mode (one result object per row, bounded memory). rows
//     (default: the server's) goes into the text as REPLAY_ROWS.
//   qm_pg_fetch <port> small|small-simple <requests>
//     that many one-row SELECTs on the one connection: "small" as
//     PQexecParams with binary results (the extended protocol), "small-simple"
//     as PQexec (one simple-query message); adds the median and 95th
//     percentile of the requests' wall times (median_us, p95_us).
//   qm_pg_fetch <port> copy <rows>
//     COPY sink FROM STDIN in binary format of the driver's batch-insert
//     rows (INTEGER, BIGINT, FLOAT, VARCHAR, INTEGER NULL in every tenth
//     row), encoded by the client in 64 KiB pieces inside the measured time.
#include <arpa/inet.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RunStats.h"
#include "ValueSum.h"

namespace {

[[noreturn]] void die(const std::string& s) {
  std::fprintf(stderr, "qm_pg_fetch: %s\n", s.c_str());
  std::exit(1);
}

void sumRows(const PGresult* r, QmValueSum& s) {
  const int n = PQntuples(r), cols = PQnfields(r);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < cols; ++j) {
      if (PQgetisnull(r, i, j)) {
        qmSumNull(&s);
      } else {
        qmSumValue(&s, PQgetvalue(r, i, j), std::size_t(PQgetlength(r, i, j)));
      }
    }
  }
}

// Takes the results of the request sent; returns the rows.
std::uint64_t drain(PGconn* c, int nColumns, QmValueSum& s, std::uint64_t& bytes) {
  std::uint64_t rows = 0;
  while (PGresult* r = PQgetResult(c)) {
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK)
      die(std::string("result: ") + PQresStatus(st) + " " + PQresultErrorMessage(r));
    const int n = PQntuples(r);
    if (n && PQnfields(r) != nColumns) die("unexpected column count " + std::to_string(PQnfields(r)));
    const std::uint64_t before = s.bytes;
    sumRows(r, s);
    bytes += s.bytes - before;
    rows += std::uint64_t(n);
    PQclear(r);
  }
  return rows;
}

void put16(std::vector<char>& b, std::uint16_t v) {
  v = htons(v);
  b.insert(b.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 2);
}
void put32(std::vector<char>& b, std::uint32_t v) {
  v = htonl(v);
  b.insert(b.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 4);
}
void put64(std::vector<char>& b, std::uint64_t v) {
  v = htobe64(v);
  b.insert(b.end(), reinterpret_cast<char*>(&v), reinterpret_cast<char*>(&v) + 8);
}

void putData(PGconn* c, std::vector<char>& b) {
  if (PQputCopyData(c, b.data(), int(b.size())) != 1) die(std::string("copy data: ") + PQerrorMessage(c));
  b.clear();
}

double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: qm_pg_fetch <port> all|single [bench|wide] [rows] | small|small-simple <requests> | "
                 "copy <rows>\n");
    return 2;
  }
  const std::string mode = argv[2];
  const std::string conninfo = std::string("host=127.0.0.1 port=") + argv[1] +
                               " dbname=bench user=bench sslmode=disable gssencmode=disable connect_timeout=10";
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) die(std::string("connect: ") + PQerrorMessage(c));
  QmValueSum s{};
  std::uint64_t rows = 0, bytes = 0, want = 0;
  std::string name;
  std::vector<double> lat;
  qmbench::RunClock clock;
  if (mode == "all" || mode == "single") {
    const bool bWide = argc > 3 && std::string(argv[3]) == "wide";
    std::string text = bWide ? "SELECT * FROM wide" : "SELECT * FROM bench";
    if (argc > 4) {
      text += std::string(" /* REPLAY_ROWS=") + argv[4] + " */";
      want = std::strtoull(argv[4], nullptr, 10);
    }
    if (!PQsendQueryParams(c, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1))
      die(std::string("query: ") + PQerrorMessage(c));
    if (mode == "single" && !PQsetSingleRowMode(c)) die("single-row mode refused");
    rows = drain(c, 10, s, bytes);
    name = (bWide ? "libpq-wide-" : "libpq-") + mode;
  } else if (mode == "small" || mode == "small-simple") {
    want = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000;
    lat.reserve(want);
    const char* text = "SELECT * FROM bench /* REPLAY_ROWS=1 */";
    for (std::uint64_t i = 0; i < want; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const int sent = mode == "small" ? PQsendQueryParams(c, text, 0, nullptr, nullptr, nullptr, nullptr, 1)
                                       : PQsendQuery(c, text);
      if (!sent) die(std::string("query: ") + PQerrorMessage(c));
      if (drain(c, 10, s, bytes) != 1) die("request " + std::to_string(i) + ": not one row");
      lat.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      ++rows;
    }
    name = "libpq-" + mode;
  } else if (mode == "copy") {
    want = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000;
    PGresult* r = PQexec(c, "COPY sink FROM STDIN (FORMAT binary)");
    if (PQresultStatus(r) != PGRES_COPY_IN) die(std::string("copy: ") + PQresultErrorMessage(r));
    PQclear(r);
    std::vector<char> b;
    b.reserve(80 * 1024);
    static const char kSignature[11] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\xFF', '\r', '\n', 0};
    b.insert(b.end(), kSignature, kSignature + 11);
    put32(b, 0);  // flags
    put32(b, 0);  // header extension
    for (std::uint64_t i = 0; i < want; ++i) {
      char t[32];
      const int len = std::snprintf(t, sizeof t, "row-%llu", static_cast<unsigned long long>(i));
      const double d = double(i) / 3.0;
      std::uint64_t du;
      std::memcpy(&du, &d, 8);
      put16(b, 5);
      put32(b, 4);
      put32(b, std::uint32_t(i));
      put32(b, 8);
      put64(b, i * 1000003u);
      put32(b, 8);
      put64(b, du);
      put32(b, std::uint32_t(len));
      b.insert(b.end(), t, t + len);
      if (i % 10 == 9) {
        put32(b, 0xFFFFFFFFu);
      } else {
        put32(b, 4);
        put32(b, std::uint32_t(i * 7));
      }
      if (b.size() >= 64 * 1024) {
        bytes += b.size();
        putData(c, b);
      }
    }
    put16(b, 0xFFFF);  // trailer
    bytes += b.size();
    putData(c, b);
    if (PQputCopyEnd(c, nullptr) != 1) die(std::string("copy end: ") + PQerrorMessage(c));
    r = PQgetResult(c);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(std::string("copy: ") + PQresultErrorMessage(r));
    rows = std::strtoull(PQcmdTuples(r), nullptr, 10);
    PQclear(r);
    while ((r = PQgetResult(c))) PQclear(r);
    name = "libpq-copy";
  } else {
    die("unknown mode " + mode);
  }
  const double wall = clock.wall(), cpu = clock.cpu();
  std::printf("{\"name\":\"%s\",\"rows\":%llu,\"bytes\":%llu,\"wall_s\":%.6f,\"cpu_s\":%.6f,\"rss_kib\":%ld", name.c_str(),
              static_cast<unsigned long long>(rows), static_cast<unsigned long long>(bytes), wall, cpu,
              qmbench::peakRssKiB());
  if (!lat.empty()) {
    const double med = percentile(lat, 0.5), p95 = percentile(lat, 0.95);
    std::printf(",\"median_us\":%.3f,\"p95_us\":%.3f", med * 1e6, p95 * 1e6);
  }
  std::printf("}\n");
  std::fflush(stdout);
  if (s.values) qmPrintSum(name.c_str(), &s);
  PQfinish(c);
  return rows && (!want || rows == want) ? 0 : 1;
}
