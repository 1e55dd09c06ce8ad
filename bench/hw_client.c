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

static int byValue(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 9) {
    fprintf(stderr,
            "usage: qm_hw_client fetch|wide|small|insert <host> <port> <tls_port|0> <ca_file> <user> <password> "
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
  const double t0 = now(), c0 = cpu();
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
  } else if (strcmp(mode, "insert") == 0) {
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
    hwCreateRows(0, con, "INSERT INTO sink VALUES (?, ?, ?, ?, ?)", b.n, b.p, &err, &rh);
    check("insert", err);
    got = rows;
    free(b.p);
    hwCloseRows(0, rh, &err);
    check("close rows", err);
    snprintf(name, sizeof name, "hw-insert-%s", kind);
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
