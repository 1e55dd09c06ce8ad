/* What the C host programs of the generic family share: the big-endian
   numbers of bind blocks and row values, the rows (k, "v<k>") as a bind
   block and as a CSV file, the parts of an error text, the server's events
   file (QM_EVENTS), and connections to the simulated server that
   with_server.sh started (QM_SERVER_HOST, QM_SERVER_PORT, QM_SERVER_USER
   and QM_SERVER_PASSWORD).

   The including program defines fail(what, detail), which reports a
   failure and ends the program. */
#ifndef QM_TESTS_HWCHECK_H
#define QM_TESTS_HWCHECK_H

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_hw.h>

#include "csvrows.h"
#include "events.h"

static void fail(const char* what, const char* detail);

static inline int contains(const char* s, const char* part) { return s && strstr(s, part) != NULL; }

/* The SQLSTATE an application reads from an error text: its first group. */
static inline const char* sqlState(const char* err) {
  static char s[6];
  const char* p = err ? strstr(err, "[SQLState ") : NULL;
  memset(s, 0, sizeof s);
  if (p) memcpy(s, p + 10, 5);
  return s;
}

/* ---- bind blocks and row values ---- */

static inline void put32(char** p, uint32_t v) {
  for (int i = 3; i >= 0; --i) *(*p)++ = (char)(v >> (8 * i));
}
static inline void put64(char** p, uint64_t v) {
  for (int i = 7; i >= 0; --i) *(*p)++ = (char)(v >> (8 * i));
}
static inline int32_t get32(const unsigned char* p) {
  return (int32_t)(((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]);
}
static inline uint64_t get64(const unsigned char* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return u;
}

/* One row (k, "v<k>") of a bind block: 'I' and a big-endian int32, 'S', a
   big-endian length and the text, then 'Z'. At most 40 bytes. */
static inline void putRow(char** p, int k) {
  char s[24];
  const int len = snprintf(s, sizeof s, "v%d", k);
  *(*p)++ = 'I';
  put32(p, (uint32_t)k);
  *(*p)++ = 'S';
  put64(p, (uint64_t)len);
  memcpy(*p, s, (size_t)len);
  *p += len;
  *(*p)++ = 'Z';
}

/* Rows (k, "v<k>") for k = first .. first + n - 1 as a bind block (a last
   'Z' ends it); the caller frees it. */
static inline char* bindBlock(int first, int n, uint64_t* puSize) {
  char* b = malloc((size_t)n * 40 + 1);
  char* p = b;
  for (int k = first; k < first + n; ++k) putRow(&p, k);
  *p++ = 'Z';
  *puSize = (uint64_t)(p - b);
  return b;
}

/* Rows of eight typed columns as a bind block: k, k, k + 0.5, "k.25",
   a date, a timestamp, "v<k>" and four bytes; bR: in the R family's form,
   whose 64-bit integers go as their decimal text. */
static inline char* typedBlockOf(int n, uint64_t* puSize, int bR) {
  char* b = malloc((size_t)n * 160 + 1);
  char* p = b;
  for (int k = 1; k <= n; ++k) {
    char s[40];
    *p++ = 'I';
    put32(&p, (uint32_t)k);
    *p++ = 'L';
    if (bR) {
      const int len = snprintf(s, sizeof s, "%d", k);
      put64(&p, (uint64_t)len);
      memcpy(p, s, (size_t)len);
      p += len;
    } else {
      put64(&p, (uint64_t)k);
    }
    double d = k + 0.5;
    uint64_t u;
    memcpy(&u, &d, 8);
    *p++ = 'D';
    put64(&p, u);
    const struct {
      char tag;
      const char* fmt;
    } texts[] = {{'M', "%d.25"}, {'U', "2024-01-%02d"}, {'X', "2024-01-15 10:20:%02d"}, {'S', "v%d"}};
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
      const int x = texts[i].tag == 'U' ? k % 28 + 1 : texts[i].tag == 'X' ? k % 60 : k;
      const int len = snprintf(s, sizeof s, texts[i].fmt, x);
      *p++ = texts[i].tag;
      put64(&p, (uint64_t)len);
      memcpy(p, s, (size_t)len);
      p += len;
    }
    *p++ = 'B';
    put64(&p, 4);
    put32(&p, (uint32_t)k);
    *p++ = 'Z';
  }
  *p++ = 'Z';
  *puSize = (uint64_t)(p - b);
  return b;
}
static inline char* typedBlock(int n, uint64_t* puSize) { return typedBlockOf(n, puSize, 0); }

/* The same rows as a CSV file with the header line "a,b" (csvrows.h), the
   record nBad (from 1; 0: none) with a field too many. */
static inline void writeCsvBad(const char* path, int first, int n, int nBad) {
  if (!writeCsvRows(path, first, n, nBad)) fail("cannot write a scratch file", path);
}
static inline void writeCsv(const char* path, int first, int n) { writeCsvBad(path, first, n, 0); }

/* The number a row's value holds ('I', 'L', or its digits as text, 'M' or
   'S') in *px: 1, or 0 for a value of another type. */
static inline int valueNumber(const unsigned char* v, int64_t* px) {
  if (v[0] == 'I') {
    *px = get32(v + 1);
  } else if (v[0] == 'L') {
    *px = (int64_t)get64(v + 1);
  } else if (v[0] == 'M' || v[0] == 'S') {
    const uint64_t len = get64(v + 1);
    char s[64] = {0};
    memcpy(s, v + 9, len < 63 ? len : 63);
    *px = strtoll(s, NULL, 10);
  } else {
    return 0;
  }
  return 1;
}

/* The first value of the first row of a query on uConn as a number (0 for
   a null: SUM of no rows); -1 when the query fails (a table a load holds
   answers 2652). */
static inline int64_t queryNumber(uint64_t uConn, const char* text) {
  char* err = NULL;
  uint64_t r = 0;
  hwCreateRows(0, uConn, text, 1, "Z", &err, &r);
  if (err) {
    hwFreePointer(0, err);
    if (r) hwCloseRows(0, r, &err);
    return -1;
  }
  int32_t n = 0;
  unsigned char* v = NULL;
  hwFetchRow(0, r, &err, &n, (void**)&v);
  int64_t x = -1;
  if (!err && v) {
    if (v[0] == 'N') x = 0; /* SUM of no rows */
    else if (!valueNumber(v, &x)) x = -1;
  }
  if (err) hwFreePointer(0, err);
  hwFreePointer(0, v);
  err = NULL;
  hwCloseRows(0, r, &err);
  if (err) hwFreePointer(0, err);
  return x;
}

/* ---- the server's events (events.h) ---- */

/* A request on uConn whose answer the server will hold, and the held
   answers it had told of before. */
struct Held {
  uint64_t uConn;
  int nHeldBefore;
};

/* Once the server holds the answer of the request that ran (its event
   "hold"), the request is cancelled: its Abort reaches the server during
   the hold and crosses the answer. Bounded: 60 s of looking. A thread's
   function, given a struct Held. */
static inline void* cancelWhenHeld(void* arg) {
  const struct Held* h = arg;
  for (int i = 0; i < 1200 && countEvents("hold ") <= h->nHeldBefore; ++i) usleep(50000);
  char* err = NULL;
  hwCancelRequest(0, h->uConn, &err);
  if (err) hwFreePointer(0, err);
  return NULL;
}

/* ---- connections and requests ---- */

/* While bOn, the process's standard output (where the library's log lines
   go) is sent to /dev/null, so that a call's per-row logging costs what it
   costs without a terminal or a pipe reading it; quietOutput(0) brings it
   back. */
static inline void quietOutput(int bOn) {
  static int nSavedOut = -1;
  fflush(stdout);
  if (bOn) {
    if (nSavedOut >= 0) return;
    nSavedOut = dup(1);
    const int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    close(fd);
  } else if (nSavedOut >= 0) {
    dup2(nSavedOut, 1);
    close(nSavedOut);
    nSavedOut = -1;
  }
}

static char g_params[1024]; /* the parameters of every connection */

/* The simulated server's parameters with the members `extra` ("" for none)
   into g_params. */
static inline void setServerParams(const char* extra) {
  const char* host = getenv("QM_SERVER_HOST");
  const char* port = getenv("QM_SERVER_PORT");
  const char* user = getenv("QM_SERVER_USER");
  const char* password = getenv("QM_SERVER_PASSWORD");
  if (!host || !port || !user || !password) fail("QM_SERVER_* are not set (run under with_server.sh)", NULL);
  snprintf(g_params, sizeof g_params,
           "{\"host\":\"%s\",\"dbs_port\":\"%s\",\"user\":\"%s\",\"password\":\"%s\",\"sslmode\":\"DISABLE\","
           "\"cop\":\"false\"%s%s}",
           host, port, user, password, *extra ? "," : "", extra);
}

/* The members that take a connection to the simulated server over TLS (its
   TLS port, sslmode REQUIRE, its certificate as the CA) into s. */
static inline const char* tlsParams(char* s, size_t n) {
  const char* port = getenv("QM_SERVER_TLS_PORT");
  const char* ca = getenv("QM_SERVER_CA");
  if (!port || !ca) fail("QM_SERVER_TLS_PORT and QM_SERVER_CA are needed over TLS", NULL);
  snprintf(s, n, "\"https_port\":\"%s\",\"sslmode\":\"REQUIRE\",\"sslca\":\"%s\"", port, ca);
  return s;
}

/* A connection with the parameters of g_params and the members `extra`
   ("" for none). */
static inline uint64_t connectWith(const char* extra) {
  char params[2048];
  snprintf(params, sizeof params, "%.*s%s%s}", (int)strlen(g_params) - 1, g_params, *extra ? "," : "", extra);
  char* err = NULL;
  uint64_t u = 0;
  hwCreateConnection(0, "", params, &err, &u);
  if (err) fail(*extra ? extra : "connect", err);
  return u;
}

static inline void closeConnection(uint64_t u) {
  char* err = NULL;
  hwCloseConnection(0, u, &err);
  if (err) hwFreePointer(0, err); /* a connection whose line was lost may say so */
}

/* Runs a request (its bind block, or none when block is NULL) and closes
   its rows: the request's error, or NULL. The close's error goes to *pclose
   when pclose is given, else it is dropped. The caller frees the errors. */
static inline char* runClosing(uint64_t u, const char* text, const void* block, uint64_t uSize, char** pclose) {
  char* err = NULL;
  uint64_t r = 0;
  hwCreateRows(0, u, text, block ? uSize : 1, block ? block : "Z", &err, &r);
  if (pclose) *pclose = NULL;
  if (r) {
    char* e2 = NULL;
    hwCloseRows(0, r, &e2);
    if (e2 && pclose) *pclose = e2;
    else if (e2) hwFreePointer(0, e2);
  }
  return err;
}

static inline char* runText(uint64_t u, const char* text, const void* block, uint64_t uSize) {
  return runClosing(u, text, block, uSize, NULL);
}

/* A table `name` (a INTEGER, b VARCHAR(20)) that holds the rows (k, "v<k>")
   for k = first .. first + n - 1; a failure ends the program. */
static inline void createFilledTable(uint64_t u, const char* name, int first, int n) {
  char text[256];
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", name);
  char* err = runText(u, text, NULL, 0);
  if (err) fail(text, err);
  uint64_t uSize = 0;
  char* block = bindBlock(first, n, &uSize);
  snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (?, ?)", name);
  err = runText(u, text, block, uSize);
  free(block);
  if (err) fail(text, err);
}

/* The rows of the query `text` on uConn with their first row read (what
   more the answer holds waits on the server); a failure ends the program. */
static inline uint64_t openRowsFirstRead(uint64_t uConn, const char* text) {
  char* err = NULL;
  uint64_t r = 0;
  hwCreateRows(0, uConn, text, 1, "Z", &err, &r);
  if (err || !r) fail("the rows do not open", err);
  int32_t n = 0;
  void* v = NULL;
  hwFetchRow(0, r, &err, &n, &v);
  if (err || !v) fail("the first row does not come", err);
  hwFreePointer(0, v);
  return r;
}

/* A request that must succeed, and the close of its rows too. */
static inline void runOk(uint64_t u, const char* text) {
  char* err = NULL;
  uint64_t r = 0;
  hwCreateRows(0, u, text, 1, "Z", &err, &r);
  if (err || !r) fail(text, err);
  hwCloseRows(0, r, &err);
  if (err) fail(text, err);
}

#endif
