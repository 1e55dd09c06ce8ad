/* A C host of the generic family that runs a bulk load as a user would: the
   load directive in front of an INSERT, the rows in one bind block, against
   the simulated server that with_server.sh started.

       bulkhost <path is unused> load     100000 rows over 4 load sessions
       bulkhost <path is unused> cancel   a load whose session stalls (the
                                          server runs with a stall fault),
                                          ended by hwCancelRequest

   Exit status 0 when every check passed, 1 on the first failure. */
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_hw.h>

static uint64_t g_uConn;

static void fail(const char* what, char* err) {
  fprintf(stderr, "FAIL: %s%s%s (%zu)\n", what, err ? ": " : "", err ? err : "", err ? strlen(err) : 0);
  exit(1);
}

static void put32(char** p, uint32_t v) {
  for (int i = 3; i >= 0; --i) *(*p)++ = (char)(v >> (8 * i));
}
static void put64(char** p, uint64_t v) {
  for (int i = 7; i >= 0; --i) *(*p)++ = (char)(v >> (8 * i));
}

/* Rows (k, "v<k>") for k = 1..n: per row 'I' and a big-endian int32, 'S', a
   big-endian length and the text, then 'Z'; a last 'Z' ends the block. */
static char* bindBlock(int n, uint64_t* puSize) {
  char* b = malloc((size_t)n * 40 + 1);
  char* p = b;
  for (int k = 1; k <= n; ++k) {
    char s[24];
    int len = snprintf(s, sizeof s, "v%d", k);
    *p++ = 'I';
    put32(&p, (uint32_t)k);
    *p++ = 'S';
    put64(&p, (uint64_t)len);
    memcpy(p, s, (size_t)len);
    p += len;
    *p++ = 'Z';
  }
  *p++ = 'Z';
  *puSize = (uint64_t)(p - b);
  return b;
}

static uint64_t run(const char* text, const void* block, uint64_t uSize, char** perr) {
  uint64_t r = 0;
  *perr = NULL;
  hwCreateRows(0, g_uConn, text, uSize, block, perr, &r);
  return r;
}

static void closeRows(uint64_t r) {
  char* err = NULL;
  hwCloseRows(0, r, &err);
  if (err) fail("close rows", err);
}

/* The first value of the first row of a query, as a number. */
static int64_t scalar(const char* text) {
  char* err = NULL;
  uint64_t r = run(text, "Z", 1, &err);
  if (err || !r) fail(text, err);
  int32_t n = 0;
  void* row = NULL;
  hwFetchRow(0, r, &err, &n, &row);
  if (err || !row) fail("fetch", err);
  const unsigned char* v = row;
  int64_t x = 0;
  if (v[0] == 'I') {
    x = (int32_t)(((uint32_t)v[1] << 24) | ((uint32_t)v[2] << 16) | ((uint32_t)v[3] << 8) | v[4]);
  } else if (v[0] == 'L') {
    for (int i = 1; i <= 8; ++i) x = (x << 8) | v[i];
  } else if (v[0] == 'M' || v[0] == 'S') {
    uint64_t len = 0;
    for (int i = 1; i <= 8; ++i) len = (len << 8) | v[i];
    char s[64] = {0};
    memcpy(s, v + 9, len < 63 ? len : 63);
    x = strtoll(s, NULL, 10);
  } else {
    fail("an unexpected value type in the count", NULL);
  }
  hwFreePointer(0, row);
  closeRows(r);
  return x;
}

static void* canceller(void* arg) {
  (void)arg;
  sleep(1);
  char* err = NULL;
  hwCancelRequest(0, g_uConn, &err);
  if (err) hwFreePointer(0, err);
  return NULL;
}

int main(int argc, char** argv) {
  const char* mode = argc > 2 ? argv[2] : "load";
  const char* host = getenv("QM_SERVER_HOST");
  const char* port = getenv("QM_SERVER_PORT");
  const char* user = getenv("QM_SERVER_USER");
  const char* password = getenv("QM_SERVER_PASSWORD");
  if (!host || !port || !user || !password) fail("QM_SERVER_* are not set (run under with_server.sh)", NULL);
  char params[1024];
  snprintf(params, sizeof params,
           "{\"host\":\"%s\",\"dbs_port\":\"%s\",\"user\":\"%s\",\"password\":\"%s\",\"sslmode\":\"DISABLE\","
           "\"cop\":\"false\",\"sessions\":\"4\"}",
           host, port, user, password);
  char* err = NULL;
  hwCreateConnection(0, "", params, &err, &g_uConn);
  if (err) fail("connect", err);
  uint64_t r = run("CREATE TABLE bulk_t (a INTEGER, b VARCHAR(20))", "Z", 1, &err);
  if (err || !r) fail("CREATE TABLE", err);
  closeRows(r);

  const int n = strcmp(mode, "cancel") == 0 ? 1000 : 100000;
  uint64_t uSize = 0;
  char* block = bindBlock(n, &uSize);
  const char* insert = "{fn quelmark_require_rushfill}INSERT INTO bulk_t (a, b) VALUES (?, ?)";
  if (strcmp(mode, "cancel") == 0) {
    pthread_t t;
    pthread_create(&t, NULL, canceller, NULL);
    const time_t t0 = time(NULL);
    r = run(insert, block, uSize, &err);
    pthread_join(t, NULL);
    if (!err) fail("a cancelled load must fail", NULL);
    printf("cancelled after %ld s: %.200s\n", (long)(time(NULL) - t0), err);
    if (time(NULL) - t0 > 30) fail("the cancel did not end the load in time", NULL);
    hwFreePointer(0, err);
    err = NULL;
    if (r) closeRows(r);
    if (scalar("SELECT COUNT(*) FROM bulk_t") != 0) fail("the cancelled load left rows behind", NULL);
  } else {
    r = run(insert, block, uSize, &err);
    if (err || !r) fail("bulk load", err);
    uint64_t uCount = 0;
    hwResultMetaData(0, r, &err, &uCount, NULL, NULL, NULL, NULL);
    if (err) fail("metadata of the load", err);
    if (uCount != (uint64_t)n) fail("the load's activity count", NULL);
    closeRows(r);
    if (scalar("SELECT COUNT(*) FROM bulk_t") != n) fail("rows in the table", NULL);
    if (scalar("SELECT SUM(a) FROM bulk_t") != (int64_t)n * (n + 1) / 2) fail("sum of the loaded keys", NULL);
    printf("loaded %d rows\n", n);
  }
  free(block);
  err = NULL;
  hwCloseConnection(0, g_uConn, &err);
  if (err) fail("close", err);
  return 0;
}
