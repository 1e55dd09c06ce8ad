/* A C host of the generic "hw" entry points of libquelmarksql.so.
 *
 *   qm_hw_client <mode> <host> <port> <tls_port|0> <ca_file> <user> <password> <n>
 *   fetch   runs "SELECT * FROM bench /\* REPLAY_ROWS=n *\/" against the
 *           simulated server's bench replay and fetches every row with
 *           hwFetchRow (one row block per call, freed with hwFreePointer).
 *   wide    the same with the wide schema (ten VARCHAR(200) columns):
 *           "SELECT * FROM wide /\* REPLAY_ROWS=n *\/".
 *   small   n requests of one row each ("SELECT * FROM bench /\* REPLAY_ROWS=1 *\/")
 *           on the one connection, each one hwCreateRows, its fetches and
 *           hwCloseRows; adds the median and 95th percentile of the
 *           requests' wall times (median_us, p95_us).
 *   insert  inserts n rows of five columns in one hwCreateRows call with a
 *           bind-value block, against the server's sink mode (the block is
 *           built inside the measured time, as libpq's COPY client builds
 *           its data).
 *   dates   the same rows with a date and a timestamp text (tags U and X)
 *           more, which take the general road and are checked there.
 *   bulk    loads n rows of the bench schema (bench/BenchSchema.h; DECIMAL,
 *           TIMESTAMP and DATE as texts) into table sinkb of the server's
 *           sink mode in batches of 1000 rows, one hwCreateRows call with a
 *           bind-value block each. The rows are made before the clock starts,
 *           as an application holds them; each block is built inside the
 *           measured time. The rows that qm_rushfill_bench ... bench and
 *           qm_pg_copy in load.
 * Every fetched value goes through the shared checksum (ValueSum.h), which
 * also checks each row block's form; the sum is printed on standard error.
 * Prints one JSON line: name, rows, bytes, wall_s, cpu_s, rss_kib.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "ValueSum.h"
#include "hubwire/c/quelmarksql_hw.h"

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}
static double cpu(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
static long rss(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}
static void check(const char* what, char* err) {
  if (err) {
    fprintf(stderr, "qm_hw_client: %s: %s\n", what, err);
    hwFreePointer(0, err);
    exit(1);
  }
}

/* The bind block grows by appending. */
typedef struct {
  unsigned char* p;
  size_t n, cap;
} Block;
static void put(Block* b, const void* src, size_t n) {
  if (b->n + n > b->cap) {
    b->cap = (b->cap + n) * 2;
    b->p = realloc(b->p, b->cap);
    if (!b->p) exit(1);
  }
  memcpy(b->p + b->n, src, n);
  b->n += n;
}
static void putBE(Block* b, uint64_t v, int width) {
  unsigned char t[8];
  for (int i = 0; i < width; ++i) t[i] = (unsigned char)(v >> (8 * (width - 1 - i)));
  put(b, t, (size_t)width);
}
static void putTag(Block* b, char tag) { put(b, &tag, 1); }

/* Runs one request and folds every value of its rows into s; returns the rows. */
static unsigned long long fetchAll(uint64_t con, const char* text, QmValueSum* s, unsigned long long* bytes) {
  static char noRows[] = "Z"; /* a block without rows */
  char* err = NULL;
  uint64_t rh = 0;
  unsigned long long got = 0;
  hwCreateRows(0, con, text, 1, noRows, &err, &rh);
  check("query", err);
  for (;;) {
    int32_t n = 0;
    void* block = NULL;
    hwFetchRow(0, rh, &err, &n, &block);
    check("fetch", err);
    if (!block) break;
    if (n < 1 || !qmSumHwRow(s, block, (size_t)n)) {
      fprintf(stderr, "qm_hw_client: row %llu: malformed row block\n", got);
      exit(1);
    }
    *bytes += (unsigned long long)n;
    ++got;
    hwFreePointer(0, block);
  }
  hwCloseRows(0, rh, &err);
  check("close rows", err);
  return got;
}

/* Row i of the bench schema (bench/BenchSchema.cpp's benchRow), its texts made. */
typedef struct {
  int64_t big, amount;
  int32_t id, maybe, tiny;
  double ratio;
  int maybeNull;
  char amountText[32], stamp[27], code[24], name[112];
} BenchRow;

static void civilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = (unsigned)(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = (int64_t)yoe + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = (int)(doy - (153 * mp + 2) / 5 + 1);
  *m = (int)(mp < 10 ? mp + 3 : mp - 9);
  *y = (int)(yy + (*m <= 2));
}

static void benchRow(uint64_t i, BenchRow* r) {
  int y, m, d;
  r->big = (int64_t)i * 1000003;
  r->id = (int32_t)i;
  r->ratio = (double)i / 7.0;
  r->amount = (int64_t)i * 10000 + (int64_t)(i % 10000);
  snprintf(r->amountText, sizeof r->amountText, "%lld.%04lld", (long long)(r->amount / 10000),
           (long long)(r->amount % 10000));
  civilFromDays(18262 + (int64_t)(i % 3650), &y, &m, &d);
  snprintf(r->stamp, sizeof r->stamp, "%04d-%02d-%02d %02d:%02d:%02d.%06d", y, m, d, (int)((i / 3600) % 24),
           (int)((i / 60) % 60), (int)(i % 60), (int)(i % 1000000));
  snprintf(r->code, sizeof r->code, "K%llu", (unsigned long long)(i % 1000000000000000ull));
  const int n = snprintf(r->name, sizeof r->name, "name-%llu-", (unsigned long long)i);
  memset(r->name + n, 'x', i % 40);
  r->name[n + (int)(i % 40)] = 0;
  r->tiny = (int32_t)(i % 256) - 128;
  r->maybeNull = i % 10 == 9;
  r->maybe = r->maybeNull ? 0 : (int32_t)(i * 3);
}

static void putText(Block* b, const char* s, size_t n) {
  putTag(b, 'S');
  putBE(b, (uint64_t)n, 8);
  put(b, s, n);
}

static int byValue(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 9) {
    fprintf(stderr,
            "usage: qm_hw_client fetch|wide|small|insert|dates|bulk <host> <port> <tls_port|0> <ca_file> <user> "
            "<password> "
            "<n>\n");
    return 2;
  }
  const char* mode = argv[1];
  const int tls = strcmp(argv[4], "0") != 0;
  const unsigned long long rows = strtoull(argv[8], NULL, 10);
  const char* kind = tls ? "tls" : "tcp";
  char params[4096];
  if (tls)
    snprintf(params, sizeof params,
             "{\"host\":\"%s\",\"user\":\"%s\",\"password\":\"%s\",\"cop\":\"false\",\"dbs_port\":\"%s\","
             "\"https_port\":\"%s\",\"sslmode\":\"REQUIRE\",\"sslca\":\"%s\"}",
             argv[2], argv[6], argv[7], argv[3], argv[4], argv[5]);
  else
    snprintf(params, sizeof params,
             "{\"host\":\"%s\",\"user\":\"%s\",\"password\":\"%s\",\"cop\":\"false\",\"dbs_port\":\"%s\","
             "\"sslmode\":\"DISABLE\"}",
             argv[2], argv[6], argv[7], argv[3]);
  char* err = NULL;
  uint64_t con = 0, rh = 0;
  hwCreateConnection(0, "20.0.63", params, &err, &con);
  check("connect", err);

  unsigned long long got = 0, bytes = 0;
  QmValueSum sum = {0, 0, 0, 0};
  double* lat = NULL;
  double t0 = now(), c0 = cpu();
  char name[64];
  if (strcmp(mode, "fetch") == 0 || strcmp(mode, "wide") == 0) {
    const int wide = mode[0] == 'w';
    char text[128];
    snprintf(text, sizeof text, "SELECT * FROM %s /* REPLAY_ROWS=%llu */", wide ? "wide" : "bench", rows);
    got = fetchAll(con, text, &sum, &bytes);
    snprintf(name, sizeof name, "hw-%s-%s", wide ? "wide" : "fetch", kind);
  } else if (strcmp(mode, "small") == 0) {
    lat = malloc((rows ? rows : 1) * sizeof *lat);
    if (!lat) return 1;
    for (unsigned long long i = 0; i < rows; ++i) {
      const double r0 = now();
      if (fetchAll(con, "SELECT * FROM bench /* REPLAY_ROWS=1 */", &sum, &bytes) != 1) {
        fprintf(stderr, "qm_hw_client: request %llu: not one row\n", i);
        return 1;
      }
      lat[i] = now() - r0;
      ++got;
    }
    snprintf(name, sizeof name, "hw-small-%s", kind);
  } else if (strcmp(mode, "insert") == 0 || strcmp(mode, "dates") == 0) {
    const int dates = strcmp(mode, "dates") == 0;
    Block b = {0};
    for (unsigned long long i = 0; i < rows; ++i) {
      char s[32];
      const int len = snprintf(s, sizeof s, "row-%llu", i);
      double d = (double)i / 3.0;
      uint64_t du;
      memcpy(&du, &d, 8);
      putTag(&b, 'I');
      putBE(&b, (uint32_t)i, 4);
      putTag(&b, 'L');
      putBE(&b, (uint64_t)i * 1000003u, 8);
      putTag(&b, 'D');
      putBE(&b, du, 8);
      putTag(&b, 'S');
      putBE(&b, (uint64_t)len, 8);
      put(&b, s, (size_t)len);
      if (dates) { /* a date and a timestamp text, each checked on the general road */
        char t[32];
        snprintf(t, sizeof t, "2024-%02llu-%02llu", i % 12 + 1, i % 28 + 1);
        putTag(&b, 'U');
        putBE(&b, 10, 8);
        put(&b, t, 10);
        snprintf(t, sizeof t, "2024-01-%02llu 10:%02llu:%02llu.123456", i % 28 + 1, i % 60, (i / 60) % 60);
        putTag(&b, 'X');
        putBE(&b, 26, 8);
        put(&b, t, 26);
      }
      if (i % 10 == 9) {
        putTag(&b, 'N');
      } else {
        putTag(&b, 'I');
        putBE(&b, (uint32_t)(i * 7), 4);
      }
      putTag(&b, 'Z');
    }
    putTag(&b, 'Z');
    bytes = b.n;
    hwCreateRows(0, con,
                 dates ? "INSERT INTO sink VALUES (?, ?, ?, ?, ?, ?, ?)" : "INSERT INTO sink VALUES (?, ?, ?, ?, ?)", b.n,
                 b.p, &err, &rh);
    check("insert", err);
    got = rows;
    free(b.p);
    hwCloseRows(0, rh, &err);
    check("close rows", err);
    snprintf(name, sizeof name, "hw-%s-%s", mode, kind);
  } else if (strcmp(mode, "bulk") == 0) {
    Block b = {0};
    BenchRow* held = malloc(sizeof(BenchRow) * (rows ? rows : 1));
    if (!held) return 1;
    for (unsigned long long i = 0; i < rows; ++i) benchRow(i, &held[i]);
    {
      /* The table must exist for the INSERT's prepare; an earlier run may have made it. */
      static char noRows[] = "Z";
      hwCreateRows(0, con,
                   "CREATE TABLE sinkb (big BIGINT, id INTEGER, ratio FLOAT, amount DECIMAL(18,4), "
                   "stamp TIMESTAMP(6), day DATE, code VARCHAR(16), name VARCHAR(64), tiny BYTEINT, maybe INTEGER)",
                   1, noRows, &err, &rh);
      if (!err) hwCloseRows(0, rh, &err);
      if (err) hwFreePointer(0, err);
      err = NULL;
    }
    t0 = now();
    c0 = cpu();
    for (unsigned long long first = 0; first < rows; first += 1000) {
      const unsigned long long last = first + 1000 < rows ? first + 1000 : rows;
      b.n = 0;
      for (unsigned long long i = first; i < last; ++i) {
        const BenchRow* r = &held[i];
        uint64_t du;
        memcpy(&du, &r->ratio, 8);
        putTag(&b, 'L');
        putBE(&b, (uint64_t)r->big, 8);
        putTag(&b, 'I');
        putBE(&b, (uint32_t)r->id, 4);
        putTag(&b, 'D');
        putBE(&b, du, 8);
        putText(&b, r->amountText, strlen(r->amountText));
        putText(&b, r->stamp, 26);
        putText(&b, r->stamp, 10);
        putText(&b, r->code, strlen(r->code));
        putText(&b, r->name, strlen(r->name));
        putTag(&b, 'I');
        putBE(&b, (uint32_t)r->tiny, 4);
        if (r->maybeNull) {
          putTag(&b, 'N');
        } else {
          putTag(&b, 'I');
          putBE(&b, (uint32_t)r->maybe, 4);
        }
        putTag(&b, 'Z');
      }
      putTag(&b, 'Z');
      bytes += b.n;
      hwCreateRows(0, con,
                   "INSERT INTO sinkb (big, id, ratio, amount, stamp, day, code, name, tiny, maybe) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   b.n, b.p, &err, &rh);
      check("insert", err);
      hwCloseRows(0, rh, &err);
      check("close rows", err);
      got += last - first;
    }
    free(b.p);
    free(held);
    snprintf(name, sizeof name, "hw-bulk-1000-%s", kind);
  } else {
    fprintf(stderr, "qm_hw_client: unknown mode %s\n", mode);
    return 2;
  }
  const double wall = now() - t0, used = cpu() - c0;
  hwCloseConnection(0, con, &err);
  check("close", err);
  printf("{\"name\":\"%s\",\"rows\":%llu,\"bytes\":%llu,\"wall_s\":%.6f,\"cpu_s\":%.6f,\"rss_kib\":%ld", name, got,
         bytes, wall, used, rss());
  if (lat && got) {
    qsort(lat, got, sizeof *lat, byValue);
    printf(",\"median_us\":%.3f,\"p95_us\":%.3f", lat[(size_t)(0.5 * (double)(got - 1) + 0.5)] * 1e6,
           lat[(size_t)(0.95 * (double)(got - 1) + 0.5)] * 1e6);
  }
  printf("}\n");
  free(lat);
  if (sum.values) qmPrintSum(name, &sum);
  return got == rows ? 0 : 1;
}
