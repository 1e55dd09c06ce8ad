// libpq's bulk roads against qm_pg_replay_server, the peers of the bulk load
// and bulk export tiers.
//
//   qm_pg_copy <port> in <rows>
//     COPY sinkb FROM STDIN (FORMAT binary) of the bench schema's rows
//     (BenchSchema.h; the rows Rushfill loads, qm_rushfill_bench ... bench):
//     the rows are made before the clock starts, as an application holds
//     them; each is encoded into the binary COPY format inside the measured
//     time (NUMERIC in base 10000, TIMESTAMP and DATE from 2000-01-01) and
//     sent in 64 KiB pieces. The server counts the rows it took.
//   qm_pg_copy <port> out <rows>
//     COPY (SELECT id, big, name FROM export) TO STDOUT (FORMAT binary): every
//     field of every row is folded into the checksum (ValueSum.h) as it comes
//     (INTEGER and BIGINT as their big-endian bytes, the text's bytes), the
//     same checksum that qm_rushdrain_bench prints for the same rows.
// Prints one JSON line (name, rows, bytes, wall_s, cpu_s, rss_kib) and, for
// "out", the checksum on standard error.
#include <arpa/inet.h>
#include <libpq-fe.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSchema.h"
#include "RunStats.h"
#include "ValueSum.h"

namespace {

[[noreturn]] void die(const std::string& s) {
  std::fprintf(stderr, "qm_pg_copy: %s\n", s.c_str());
  std::exit(1);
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
void putText(std::vector<char>& b, const std::string& s) {
  put32(b, std::uint32_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + std::int64_t(doe) - 719468;
}
constexpr std::int64_t kPgEpochDays = 10957;  // 2000-01-01

// NUMERIC binary of an unscaled value of scale 4.
void putNumeric(std::vector<char>& b, std::int64_t unscaled) {
  const bool neg = unscaled < 0;
  std::uint64_t u = neg ? std::uint64_t(-unscaled) : std::uint64_t(unscaled);
  std::uint16_t g[8];
  int n = 0;
  const std::uint16_t frac = std::uint16_t(u % 10000);
  for (std::uint64_t ip = u / 10000; ip; ip /= 10000) g[n++] = std::uint16_t(ip % 10000);
  const int weight = n - 1;
  // digits most significant first: the integer groups reversed, then the fraction
  std::uint16_t d[9];
  int nd = 0;
  for (int k = n - 1; k >= 0; --k) d[nd++] = g[k];
  d[nd++] = frac;
  int first = 0;
  while (nd > 0 && d[nd - 1] == 0) --nd;
  while (first < nd && d[first] == 0) ++first;
  put32(b, std::uint32_t(8 + 2 * (nd - first)));
  put16(b, std::uint16_t(nd - first));
  put16(b, std::uint16_t(std::int16_t(nd == first ? 0 : weight - first)));
  put16(b, neg ? 0x4000 : 0);
  put16(b, 4);
  for (int k = first; k < nd; ++k) put16(b, d[k]);
}

void putData(PGconn* c, std::vector<char>& b) {
  if (PQputCopyData(c, b.data(), int(b.size())) != 1) die(std::string("copy data: ") + PQerrorMessage(c));
  b.clear();
}

std::uint32_t be32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage: qm_pg_copy <port> in|out <rows>");
  const std::string mode = argv[2];
  const std::uint64_t want = std::strtoull(argv[3], nullptr, 10);
  const std::string conninfo = std::string("host=127.0.0.1 port=") + argv[1] +
                               " dbname=bench user=bench sslmode=disable gssencmode=disable connect_timeout=10";
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) die(std::string("connect: ") + PQerrorMessage(c));
  std::uint64_t rows = 0, bytes = 0;
  QmValueSum sum{};
  std::string name;
  if (mode == "in") {
    std::vector<qmbench::BenchRow> held;
    held.reserve(want);
    for (std::uint64_t i = 0; i < want; ++i) held.push_back(qmbench::benchRow(i));
    qmbench::RunClock clock;
    PGresult* r = PQexec(c, "COPY sinkb FROM STDIN (FORMAT binary)");
    if (PQresultStatus(r) != PGRES_COPY_IN) die(std::string("copy: ") + PQresultErrorMessage(r));
    PQclear(r);
    std::vector<char> b;
    b.reserve(80 * 1024);
    static const char kSignature[11] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\xFF', '\r', '\n', 0};
    b.insert(b.end(), kSignature, kSignature + 11);
    put32(b, 0);
    put32(b, 0);
    for (const qmbench::BenchRow& w : held) {
      put16(b, qmbench::kColumns);
      put32(b, 8);
      put64(b, std::uint64_t(w.big));
      put32(b, 4);
      put32(b, std::uint32_t(w.id));
      std::uint64_t f;
      std::memcpy(&f, &w.ratio, 8);
      put32(b, 8);
      put64(b, f);
      putNumeric(b, w.amount);
      const std::int64_t days = daysFromCivil(w.year, w.month, w.day) - kPgEpochDays;
      const std::int64_t secs =
          std::atoi(w.stamp + 11) * 3600 + std::atoi(w.stamp + 14) * 60 + std::atoi(w.stamp + 17);
      put32(b, 8);
      put64(b, std::uint64_t(days * 86400000000LL + secs * 1000000LL + std::atoi(w.stamp + 20)));
      put32(b, 4);
      put32(b, std::uint32_t(std::int32_t(days)));
      putText(b, w.code);
      putText(b, w.name);
      put32(b, 2);
      put16(b, std::uint16_t(std::int16_t(w.tiny)));
      if (w.maybeNull) {
        put32(b, 0xFFFFFFFFu);
      } else {
        put32(b, 4);
        put32(b, std::uint32_t(w.maybe));
      }
      if (b.size() >= 64 * 1024) {
        bytes += b.size();
        putData(c, b);
      }
    }
    put16(b, 0xFFFF);
    bytes += b.size();
    putData(c, b);
    if (PQputCopyEnd(c, nullptr) != 1) die(std::string("copy end: ") + PQerrorMessage(c));
    r = PQgetResult(c);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(std::string("copy: ") + PQresultErrorMessage(r));
    rows = std::strtoull(PQcmdTuples(r), nullptr, 10);
    PQclear(r);
    while ((r = PQgetResult(c))) PQclear(r);
    qmbench::printRun("libpq-copy-in", rows, bytes, clock);
  } else if (mode == "out") {
    qmbench::RunClock clock;
    const std::string text =
        "COPY (SELECT id, big, name FROM export ORDER BY id /* REPLAY_ROWS=" + std::to_string(want) +
        " */) TO STDOUT (FORMAT binary)";
    PGresult* r = PQexec(c, text.c_str());
    if (PQresultStatus(r) != PGRES_COPY_OUT) die(std::string("copy: ") + PQresultErrorMessage(r));
    PQclear(r);
    // The stream in pieces: a field may span two; the unread tail is kept.
    std::string pend;
    bool bHeader = false, bDone = false;
    char* piece = nullptr;
    int n;
    while ((n = PQgetCopyData(c, &piece, 0)) > 0) {
      bytes += std::uint64_t(n);
      pend.append(piece, std::size_t(n));
      PQfreemem(piece);
      std::size_t at = 0;
      if (!bHeader) {
        if (pend.size() < 19) continue;
        at = 19 + be32(pend.data() + 15);
        bHeader = true;
      }
      for (;;) {
        if (pend.size() - at < 2) break;
        const std::int16_t fields = std::int16_t(std::uint16_t(std::uint8_t(pend[at]) << 8 | std::uint8_t(pend[at + 1])));
        if (fields == -1) {
          bDone = true;
          at += 2;
          break;
        }
        std::size_t off = at + 2;
        bool bWhole = true;
        for (int k = 0; k < fields; ++k) {
          if (pend.size() - off < 4) {
            bWhole = false;
            break;
          }
          const std::uint32_t len = be32(pend.data() + off);
          off += 4;
          if (len == 0xFFFFFFFFu) continue;
          if (pend.size() - off < len) {
            bWhole = false;
            break;
          }
          off += len;
        }
        if (!bWhole) break;
        // whole row: fold its fields
        std::size_t p = at + 2;
        for (int k = 0; k < fields; ++k) {
          const std::uint32_t len = be32(pend.data() + p);
          p += 4;
          if (len == 0xFFFFFFFFu) {
            qmSumNull(&sum);
            continue;
          }
          qmSumValue(&sum, pend.data() + p, len);
          p += len;
        }
        at = off;
        ++rows;
      }
      pend.erase(0, at);
    }
    if (n == -2) die(std::string("copy out: ") + PQerrorMessage(c));
    if (!bDone) die("the copy stream ended without its trailer");
    r = PQgetResult(c);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(std::string("copy: ") + PQresultErrorMessage(r));
    PQclear(r);
    while ((r = PQgetResult(c))) PQclear(r);
    name = "libpq-copy-out";
    qmbench::printRun(name, rows, bytes, clock);
    qmPrintSum(name.c_str(), &sum);
  } else {
    die("unknown mode " + mode);
  }
  PQfinish(c);
  if (rows != want) die("rows " + std::to_string(rows) + " of " + std::to_string(want));
  return 0;
}
