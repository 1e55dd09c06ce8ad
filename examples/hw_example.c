/* The driver's main job, as a C host sees it: connect to a Quelmark
   database, create a table, insert rows with bind values of several types in
   one batch, select them back and print the rows and the column metadata.

   The server comes from the environment (scripts/example.sh starts the
   simulated one): QM_SERVER_HOST, QM_SERVER_PORT, QM_SERVER_USER and
   QM_SERVER_PASSWORD.

   Bind values and rows use the library's tagged binary format (big-endian):
     I + 4-byte integer        L + 8-byte integer       D + 8-byte double
     S/B/M/U/... + 8-byte length + bytes (text, bytes, decimal text, date text)
     N (null)                  Z ends a row; one more Z ends the block. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quelmarksql/quelmarksql_hw.h>

/* ---- a growing byte buffer for bind blocks ---- */

typedef struct {
  unsigned char* p;
  size_t n, cap;
} Buf;

static void put(Buf* b, const void* data, size_t n) {
  if (b->n + n > b->cap) {
    size_t cap = b->cap ? b->cap * 2 : 256;
    while (cap < b->n + n) cap *= 2;
    unsigned char* p = realloc(b->p, cap);
    if (!p) {
      fprintf(stderr, "out of memory\n");
      exit(1);
    }
    b->p = p;
    b->cap = cap;
  }
  memcpy(b->p + b->n, data, n);
  b->n += n;
}
static void putTag(Buf* b, char tag) { put(b, &tag, 1); }
static void putBE(Buf* b, uint64_t u, int width) {
  unsigned char a[8];
  for (int i = 0; i < width; ++i) a[i] = (unsigned char)(u >> (8 * (width - 1 - i)));
  put(b, a, (size_t)width);
}
static void bindInt(Buf* b, int32_t v) { putTag(b, 'I'), putBE(b, (uint32_t)v, 4); }
static void bindBigint(Buf* b, int64_t v) { putTag(b, 'L'), putBE(b, (uint64_t)v, 8); }
static void bindDouble(Buf* b, double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  putTag(b, 'D'), putBE(b, u, 8);
}
/* Texts and their typed kinds: S text, M decimal number, U date. */
static void bindText(Buf* b, char tag, const char* s) {
  putTag(b, tag), putBE(b, strlen(s), 8), put(b, s, strlen(s));
}
static void bindNull(Buf* b) { putTag(b, 'N'); }
static void endRow(Buf* b) { putTag(b, 'Z'); }

/* ---- reading rows and metadata ---- */

static uint64_t getBE(const unsigned char* p, int width) {
  uint64_t u = 0;
  for (int i = 0; i < width; ++i) u = (u << 8) | p[i];
  return u;
}

/* Formats the value at *pos into out and advances; returns 0 at the row's Z. */
static int readValue(const unsigned char* blk, size_t len, size_t* pos, char* out, size_t cap) {
  if (*pos >= len) return 0;
  char tag = (char)blk[(*pos)++];
  switch (tag) {
    case 'Z':
      return 0;
    case 'N':
      snprintf(out, cap, "NULL");
      return 1;
    case 'I':
      snprintf(out, cap, "%" PRId32, (int32_t)(uint32_t)getBE(blk + *pos, 4));
      *pos += 4;
      return 1;
    case 'L':
      snprintf(out, cap, "%" PRId64, (int64_t)getBE(blk + *pos, 8));
      *pos += 8;
      return 1;
    case 'D': {
      uint64_t u = getBE(blk + *pos, 8);
      double d;
      memcpy(&d, &u, 8);
      snprintf(out, cap, "%g", d);
      *pos += 8;
      return 1;
    }
    default: {
      size_t n = (size_t)getBE(blk + *pos, 8);
      *pos += 8;
      if (tag == 'B') {
        size_t k = 0;
        k += (size_t)snprintf(out, cap, "0x");
        for (size_t i = 0; i < n && k + 3 < cap; ++i) k += (size_t)snprintf(out + k, cap - k, "%02x", blk[*pos + i]);
      } else {
        snprintf(out, cap, "%.*s", (int)n, (const char*)blk + *pos);
      }
      *pos += n;
      return 1;
    }
  }
}

static void fail(const char* what, char* err) {
  fprintf(stderr, "%s failed:\n%s\n", what, err ? err : "(no text)");
  hwFreePointer(0, err);
  exit(1);
}

static uint64_t run(uint64_t uLog, uint64_t conn, const char* sql, const Buf* bind) {
  static const unsigned char noRows[] = {'Z'};
  char* err = NULL;
  uint64_t rows = 0;
  hwCreateRows(uLog, conn, sql, bind ? bind->n : 1, bind ? (const void*)bind->p : (const void*)noRows, &err, &rows);
  if (err) fail(sql, err);
  return rows;
}

static void closeRows(uint64_t uLog, uint64_t rows) {
  char* err = NULL;
  hwCloseRows(uLog, rows, &err);
  if (err) fail("closing rows", err);
}

#define MAXCOLS 16

int main(void) {
  const char* host = getenv("QM_SERVER_HOST");
  const char* port = getenv("QM_SERVER_PORT");
  const char* user = getenv("QM_SERVER_USER");
  const char* password = getenv("QM_SERVER_PASSWORD");
  if (!host || !port || !user || !password) {
    fprintf(stderr, "set QM_SERVER_HOST, QM_SERVER_PORT, QM_SERVER_USER and QM_SERVER_PASSWORD "
                    "(scripts/example.sh does)\n");
    return 2;
  }
  char params[1024];
  snprintf(params, sizeof params,
           "{\"host\":\"%s\",\"dbs_port\":\"%s\",\"user\":\"%s\",\"password\":\"%s\",\"sslmode\":\"DISABLE\","
           "\"cop\":\"false\"}",
           host, port, user, password);

  /* The log bits of the parameters ("log"), passed to every later call. */
  char* err = NULL;
  uint64_t uLog = 0;
  hwParseParams(params, &err, &uLog);
  if (err) fail("checking the connection parameters", err);

  uint64_t conn = 0;
  hwCreateConnection(uLog, "", params, &err, &conn);
  if (err) fail("connecting", err);
  printf("Connected to %s:%s (connection handle %" PRIu64 ")\n", host, port, conn);

  closeRows(uLog, run(uLog, conn,
                      "CREATE TABLE fruit (id INTEGER, name VARCHAR(20), price DECIMAL(8,2), stock BIGINT, "
                      "ratio FLOAT, picked DATE)",
                      NULL));

  /* Three rows in one batch: integer, text, decimal, 64-bit integer, double, date. */
  Buf b = {0};
  bindInt(&b, 1), bindText(&b, 'S', "apple"), bindText(&b, 'M', "1.25"), bindBigint(&b, 9000000000LL),
      bindDouble(&b, 0.5), bindText(&b, 'U', "2026-12-01"), endRow(&b);
  bindInt(&b, 2), bindText(&b, 'S', "cherry"), bindText(&b, 'M', "12.90"), bindBigint(&b, -3), bindDouble(&b, 1e-3),
      bindText(&b, 'U', "2026-06-30"), endRow(&b);
  bindInt(&b, 3), bindText(&b, 'S', "quince"), bindNull(&b), bindBigint(&b, 0), bindDouble(&b, 2.75), bindNull(&b),
      endRow(&b);
  endRow(&b); /* the block's final Z */
  uint64_t rows = run(uLog, conn, "INSERT INTO fruit VALUES (?, ?, ?, ?, ?, ?)", &b);
  printf("Inserted 3 rows with bind values in one batch\n\n");
  closeRows(uLog, rows);
  free(b.p);

  rows = run(uLog, conn, "SELECT id, name, price, stock, ratio, picked FROM fruit ORDER BY id", NULL);

  /* Column metadata: per column S name, S type name, S type letter, L length,
     precision and scale (L L or N N), then T/F for nullable. */
  uint64_t count = 0;
  uint16_t activityType = 0;
  char* activityName = NULL;
  int32_t metaLen = 0;
  void* meta = NULL;
  hwResultMetaData(uLog, rows, &err, &count, &activityType, &activityName, &metaLen, &meta);
  if (err) fail("reading the column metadata", err);
  printf("Result of %s (activity %u), %" PRIu64 " rows\n\n", activityName, activityType, count);
  hwFreePointer(uLog, activityName);

  char names[MAXCOLS][64];
  int ncols = 0;
  printf("%-4s %-8s %-10s %-6s %-8s %-10s %-8s\n", "col", "name", "type", "letter", "length", "prec,scale",
         "nullable");
  const unsigned char* m = meta;
  size_t pos = 0;
  while (pos < (size_t)metaLen && m[pos] != 'Z' && ncols < MAXCOLS) {
    char name[64], type[64], letter[8], length[32], prec[32], scale[32];
    readValue(m, (size_t)metaLen, &pos, name, sizeof name);
    readValue(m, (size_t)metaLen, &pos, type, sizeof type);
    readValue(m, (size_t)metaLen, &pos, letter, sizeof letter);
    readValue(m, (size_t)metaLen, &pos, length, sizeof length);
    readValue(m, (size_t)metaLen, &pos, prec, sizeof prec);
    readValue(m, (size_t)metaLen, &pos, scale, sizeof scale);
    char nullable = (char)m[pos++];
    char ps[64];
    snprintf(ps, sizeof ps, "%s,%s", prec, scale);
    printf("%-4d %-8s %-10s %-6s %-8s %-10s %-8s\n", ncols + 1, name, type, letter, length,
           strcmp(prec, "NULL") == 0 ? "-" : ps, nullable == 'T' ? "yes" : "no");
    snprintf(names[ncols++], sizeof names[0], "%s", name);
  }
  hwFreePointer(uLog, meta);

  printf("\n");
  for (int i = 0; i < ncols; ++i) printf("%-12s", names[i]);
  printf("\n");
  for (int i = 0; i < ncols; ++i) printf("%-12s", "-----------");
  printf("\n");
  int nrows = 0;
  for (;;) {
    int32_t n = 0;
    void* row = NULL;
    hwFetchRow(uLog, rows, &err, &n, &row);
    /* An error ends the rows early (a failure, or hwCancelRequest from another
       thread): what was read so far is not the whole result. */
    if (err) fail("fetching a row", err);
    if (!row) break; /* the end of the rows: a null block without an error */
    size_t p = 0;
    char v[128];
    while (readValue(row, (size_t)n, &p, v, sizeof v)) printf("%-12s", v);
    printf("\n");
    hwFreePointer(uLog, row);
    ++nrows;
  }
  printf("\n%d rows fetched\n", nrows);
  /* A request of several statements has one result each: hwNextResult moves
     on to the next ('Y', whose rows hwFetchRow then reads) until there is none
     ('N'). This SELECT has one. */
  char avail = '?';
  hwNextResult(uLog, rows, &err, &avail);
  if (err) fail("moving to the next result", err);
  printf("Further result: %s\n", avail == 'Y' ? "yes" : "no");
  closeRows(uLog, rows);

  closeRows(uLog, run(uLog, conn, "DROP TABLE fruit", NULL));
  hwCloseConnection(uLog, conn, &err);
  if (err) fail("closing the connection", err);
  printf("Connection closed\n");
  return nrows == 3 && avail == 'N' ? 0 : 1;
}
