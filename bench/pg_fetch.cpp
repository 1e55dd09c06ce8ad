// B3, the peer: libpq fetches every row of the benchmark schema in binary
// format from qm_pg_replay_server and reads each value into a host value.
//
//   qm_pg_fetch <port> all|single
// "all" gathers the whole result first (libpq's default), "single" uses
// single-row mode (one result object per row, bounded memory).
#include <arpa/inet.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RunStats.h"

namespace {

std::uint64_t be64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return be64toh(v);
}
std::uint32_t be32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

struct Sink {
  std::int64_t sum = 0;
  std::size_t textBytes = 0;
  std::uint64_t nulls = 0;
};

// Reads every value of a row as an application would: integers, doubles and
// numbers into native form, texts as views.
void readRow(const PGresult* r, int row, Sink& s) {
  s.sum += std::int64_t(be64(PQgetvalue(r, row, 0)));
  s.sum += std::int32_t(be32(PQgetvalue(r, row, 1)));
  double d;
  const std::uint64_t u = be64(PQgetvalue(r, row, 2));
  std::memcpy(&d, &u, 8);
  s.sum += std::int64_t(d);
  s.textBytes += PQgetlength(r, row, 3);  // numeric: its base-10000 digits
  s.sum += std::int64_t(be64(PQgetvalue(r, row, 4)));
  s.sum += std::int32_t(be32(PQgetvalue(r, row, 5)));
  s.textBytes += PQgetlength(r, row, 6) + PQgetlength(r, row, 7);
  s.sum += std::int16_t(ntohs(*reinterpret_cast<const std::uint16_t*>(PQgetvalue(r, row, 8))));
  if (PQgetisnull(r, row, 9)) {
    ++s.nulls;
  } else {
    s.sum += std::int32_t(be32(PQgetvalue(r, row, 9)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qm_pg_fetch <port> all|single\n");
    return 2;
  }
  const std::string mode = argv[2];
  const std::string conninfo = std::string("host=127.0.0.1 port=") + argv[1] +
                               " dbname=bench user=bench sslmode=disable gssencmode=disable connect_timeout=10";
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(c));
    return 1;
  }
  qmbench::RunClock clock;
  if (!PQsendQueryParams(c, "SELECT * FROM bench", 0, nullptr, nullptr, nullptr, nullptr, 1)) {
    std::fprintf(stderr, "query: %s", PQerrorMessage(c));
    return 1;
  }
  if (mode == "single" && !PQsetSingleRowMode(c)) {
    std::fprintf(stderr, "single-row mode refused\n");
    return 1;
  }
  Sink s;
  std::uint64_t rows = 0;
  while (PGresult* r = PQgetResult(c)) {
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
      const int n = PQntuples(r);
      if (n && PQnfields(r) != 10) {
        std::fprintf(stderr, "unexpected column count %d\n", PQnfields(r));
        return 1;
      }
      for (int i = 0; i < n; ++i) readRow(r, i, s);
      rows += std::uint64_t(n);
    } else {
      std::fprintf(stderr, "result: %s %s", PQresStatus(st), PQresultErrorMessage(r));
      return 1;
    }
    PQclear(r);
  }
  qmbench::printRun("libpq-" + mode, rows, 0, clock);
  std::fprintf(stderr, "checksum %lld %zu %llu\n", static_cast<long long>(s.sum), s.textBytes,
               static_cast<unsigned long long>(s.nulls));
  PQfinish(c);
  return rows ? 0 : 1;
}
