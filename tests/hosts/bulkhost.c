/* A C host of the generic family that runs bulk loads and exports as a user
   would: the load directive in front of an INSERT, the rows in one bind
   block, against the simulated server that with_server.sh started. Every
   check is judged by what the server's table holds afterwards.

       bulkhost <path is unused> load        100000 rows over 4 load sessions
       bulkhost <path is unused> cancel      a load whose session stalls (the
                                             server runs with a stall fault),
                                             ended by hwCancelRequest
       bulkhost <path is unused> close       hwCloseConnection from another
                                             thread once the rows are in the
                                             table (the server delays its
                                             answer to END LOADING): the load
                                             reports its own success
       bulkhost <path is unused> latecancel  hwCancelRequest at that moment:
                                             the same, its rows read to their
                                             end without an error; then an
                                             ordinary batch INSERT cancelled
                                             after its answer: the same
       bulkhost <path is unused> full        a table that holds rows: the
                                             require form fails and keeps
                                             them, the try form adds its rows
       bulkhost <scratch folder> csvfix      a CSV load that fails near its
                                             end, then the corrected file
       bulkhost <scratch folder> export      an export closed before its last
                                             row; CSV paths with a line feed
                                             or of another user's file
       bulkhost <scratch folder> decimals    DECIMAL(18,2) and DECIMAL(18,4)
                                             values of 15 to 18 digits by an
                                             INSERT with bind values, a load of
                                             a bound batch and a CSV load: read
                                             back and summed exactly; a value
                                             too wide for its column refused
       bulkhost <path is unused> droptables  the load's error tables dropped
                                             once its rows are in the table:
                                             the load keeps its success
       bulkhost <path is unused> endtimeout  request_timeout shorter than the
                                             server's answer to END LOADING:
                                             the outcome is told unknown (593)
       bulkhost <path is unused> concurrent  a second load of a table the
                                             first one holds: the second
                                             fails, the first commits and
                                             reports its own error table
       bulkhost <scratch folder> bareexport  export blocks without their
                                             metadata: every row, to the
                                             application and to a CSV file
       bulkhost <scratch folder> multiexec MODE  one load over executions
                                             (auto-commit off, tmode MODE)
                                             whose second fails: the first's
                                             rows reach the table, or every
                                             answer says they were discarded
       bulkhost <path is unused> dropsession MODE [slowrelease]  a load
                                             session lost (MODE: AUTO
                                             auto-commit, ANSI or DEFAULT: in
                                             a second execution); slowrelease:
                                             the release of the load runs
                                             past request_timeout (with
                                             --fault rushfill-end-delay)
       bulkhost <scratch folder> writelimit  exports to a CSV file, plain and
                                             bulk, past the process's file-size
                                             limit: a catalogue entry with the
                                             system's text, the connection
                                             goes on; then the whole file
       bulkhost <scratch folder> boundexport  exports whose SELECT has bound
                                             values of several types, into the
                                             rows and into CSV files: exactly
                                             the rows it selects; prepares of
                                             exports and loads run nothing
       bulkhost <path is unused> nulls       loads of three executions (single
                                             rows, or blocks of two) with nulls
                                             first, in the middle or last in a
                                             column of every type a load takes:
                                             every row once, the nulls where
                                             they were given; a text where the
                                             load binds an integer: 515
       bulkhost <scratch folder> crossing    hwCancelRequest, or
                                             request_timeout, while the
                                             server holds the answer of a
                                             request that ran (hold-answer):
                                             the Abort crosses the answer;
                                             each request tells what it did

   The modes that look at the server's sessions read its events file, named
   by QM_EVENTS (the server runs with --events on it).

   Exit status 0 when every check passed, 1 on the first failure. */
#include <inttypes.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "exportrows.h"
#include "hwcheck.h"

static uint64_t g_uConn;

static void fail(const char* what, const char* err) {
  fprintf(stderr, "FAIL: %s%s%s (%zu)\n", what, err ? ": " : "", err ? err : "", err ? strlen(err) : 0);
  exit(1);
}

/* Rows (k, "v<k>") for k = 1 .. n, then row 1 again, as a bind block. */
static char* bindBlockRepeatingFirst(int n, uint64_t* puSize) {
  char* b = malloc((size_t)(n + 1) * 40 + 1);
  char* p = b;
  for (int k = 1; k <= n; ++k) putRow(&p, k);
  putRow(&p, 1);
  *p++ = 'Z';
  *puSize = (uint64_t)(p - b);
  return b;
}

static uint64_t runOn(uint64_t uConn, const char* text, const void* block, uint64_t uSize, char** perr) {
  uint64_t r = 0;
  *perr = NULL;
  hwCreateRows(0, uConn, text, uSize, block, perr, &r);
  return r;
}

static uint64_t run(const char* text, const void* block, uint64_t uSize, char** perr) {
  return runOn(g_uConn, text, block, uSize, perr);
}

static void closeRows(uint64_t r) {
  char* err = NULL;
  hwCloseRows(0, r, &err);
  if (err) fail("close rows", err);
}

/* The first row of a query, its rows handle in *pRows: the caller frees the
   row and closes the rows. */
static unsigned char* firstRowOn(uint64_t uConn, const char* text, uint64_t* pRows) {
  char* err = NULL;
  uint64_t r = runOn(uConn, text, "Z", 1, &err);
  if (err || !r) fail(text, err);
  int32_t n = 0;
  void* row = NULL;
  hwFetchRow(0, r, &err, &n, &row);
  if (err || !row) fail("fetch", err);
  *pRows = r;
  return row;
}

/* The first value of the first row of a query, as a number. */
static int64_t scalarOn(uint64_t uConn, const char* text) {
  uint64_t r = 0;
  unsigned char* row = firstRowOn(uConn, text, &r);
  int64_t x = 0;
  if (!valueNumber(row, &x)) fail("an unexpected value type in the count", NULL);
  hwFreePointer(0, row);
  closeRows(r);
  return x;
}

static int64_t scalar(const char* text) { return scalarOn(g_uConn, text); }

/* The first value of the first row of a query, as text (freed by the caller). */
static char* textOn(uint64_t uConn, const char* text) {
  uint64_t r = 0;
  unsigned char* row = firstRowOn(uConn, text, &r);
  const unsigned char* v = row;
  if (v[0] != 'M' && v[0] != 'S') fail("an unexpected value type for a text", NULL);
  const uint64_t len = get64(v + 1);
  char* s = malloc(len + 1);
  memcpy(s, v + 9, len);
  s[len] = 0;
  hwFreePointer(0, row);
  closeRows(r);
  return s;
}

static void* canceller(void* arg) {
  (void)arg;
  sleep(1);
  char* err = NULL;
  hwCancelRequest(0, g_uConn, &err);
  if (err) hwFreePointer(0, err);
  return NULL;
}

static uint64_t g_uWatch;          /* a second connection that looks at the table */
static int g_nWatchFor;            /* the rows it waits for */
enum { LATE_CLOSE, LATE_CANCEL, LATE_DROP };
static int g_nLate;                /* then: close the loading connection, cancel its request, or drop
                                      the load's error tables */

/* Once every row is in the table (the server delays its answer to END
   LOADING after moving them), the loading connection is closed or its
   request cancelled. Bounded: 60 s of looking. */
static void* lateHand(void* arg) {
  (void)arg;
  for (int i = 0; i < 600 && scalarOn(g_uWatch, "SELECT COUNT(*) FROM bulk_t") != g_nWatchFor; ++i) usleep(100000);
  char* err = NULL;
  if (g_nLate == LATE_CLOSE) {
    hwCloseConnection(0, g_uConn, &err);
    if (err) fail("close from the other thread", err);
  } else if (g_nLate == LATE_CANCEL) {
    hwCancelRequest(0, g_uConn, &err);
    if (err) hwFreePointer(0, err);
  } else {
    /* As another load's clean-up would, once this load's END LOADING is done. */
    for (int i = 1; i <= 2; ++i) {
      char text[64];
      snprintf(text, sizeof text, "DROP TABLE \"bulk_t_ERR_%d\"", i);
      uint64_t r = runOn(g_uWatch, text, "Z", 1, &err);
      if (err || !r) fail(text, err);
      closeRows(r);
    }
  }
  return NULL;
}

/* A fetch from rows whose request has its whole answer: the end, without an error. */
static void expectQuietEnd(uint64_t r, const char* what) {
  char* err = NULL;
  int32_t n = 0;
  void* row = NULL;
  hwFetchRow(0, r, &err, &n, &row);
  if (err || row) fail(what, err);
}

/* Bulk sessions (connect function 1 or 2) the server saw begin and not end. */
static int bulkSessionsLeft(void) {
  const char* path = getenv("QM_EVENTS");
  FILE* f = path ? fopen(path, "r") : NULL;
  if (!f) fail("QM_EVENTS names no readable events file", NULL);
  static long begun[4096];
  int nBegun = 0;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    long id = 0;
    int cf = 0;
    if (sscanf(line, "session-begin %ld %d", &id, &cf) == 2 && cf != 0 && nBegun < 4096) begun[nBegun++] = id;
  }
  rewind(f);
  int nLeft = nBegun;
  while (fgets(line, sizeof line, f)) {
    long id = 0;
    if (sscanf(line, "session-end %ld", &id) != 1) continue;
    for (int i = 0; i < nBegun; ++i)
      if (begun[i] == id) {
        begun[i] = -1;
        --nLeft;
      }
  }
  fclose(f);
  return nLeft;
}

/* The server ends a session whose line was cut once the request it serves
   returns: looked at for up to 20 s. */
static void expectNoBulkSessionLeft(const char* what) {
  for (int i = 0; i < 200 && bulkSessionsLeft() != 0; ++i) usleep(100000);
  if (bulkSessionsLeft() != 0) fail(what, NULL);
}

/* The activity count of rows r (rows inserted, exported) is uWant. */
static void expectActivity(uint64_t r, uint64_t uWant, const char* what) {
  char* err = NULL;
  uint64_t uCount = 0;
  hwResultMetaData(0, r, &err, &uCount, NULL, NULL, NULL, NULL);
  if (err || uCount != uWant) fail(what, err);
}

static const char* g_pcConcurrentInsert;
static char* g_pcConcurrentErr;    /* the second load's error */
static void* secondLoad(void* arg) {
  (void)arg;
  uint64_t u = connectWith("");
  uint64_t uSize = 0;
  char* block = bindBlock(1001, 1000, &uSize);
  uint64_t r = runOn(u, g_pcConcurrentInsert, block, uSize, &g_pcConcurrentErr);
  if (r) closeRows(r);
  free(block);
  char* err = NULL;
  hwCloseConnection(0, u, &err);
  if (err) fail("close the second loading connection", err);
  return NULL;
}

static void writeFile(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (!f) fail("cannot write a scratch file", NULL);
  fputs(text, f);
  fclose(f);
}

/* Rows first..first+n-1 as CSV (a header line first); the nBad-th record
   gets a third field. */
static char* csvTextFrom(int first, int n, int nBad) {
  char* s = malloc((size_t)n * 40 + 16);
  char* p = s + sprintf(s, "a,b\n");
  for (int k = first; k < first + n; ++k)
    p += sprintf(p, k - first + 1 == nBad ? "%d,v%d,extra\n" : "%d,v%d\n", k, k);
  return s;
}
static char* csvText(int n, int nBad) { return csvTextFrom(1, n, nBad); }

/* ---- DECIMAL values kept exactly ---- */

/* Rows (k, d2, d4): 15 to 18 digits, negative ones among them. */
static const char* const g_decimals[][2] = {
    {"99999999999999.99", "99999999999999.9999"},    {"-12345678901234.56", "-12345678901234.5678"},
    {"9999999999999999.99", "-99999999999999.9999"}, {"-1234567890123.45", "1234567890123.4567"},
    {"123456789012345.67", "-98765432109876.5432"}};
enum { kDecimalRows = sizeof g_decimals / sizeof g_decimals[0] };

static void putText(char** p, char tag, const char* s) {
  *(*p)++ = tag;
  put64(p, strlen(s));
  memcpy(*p, s, strlen(s));
  *p += strlen(s);
}

/* A value of a bind block given as text: 'N' a null, 'I' an INTEGER, 'L' a
   BIGINT, 'D' a FLOAT, any other tag a text of that tag. */
static void putValue(char** p, char tag, const char* v) {
  if (tag == 'N') {
    *(*p)++ = 'N';
  } else if (tag == 'I') {
    *(*p)++ = 'I';
    put32(p, (uint32_t)atoi(v));
  } else if (tag == 'L') {
    *(*p)++ = 'L';
    put64(p, (uint64_t)atoll(v));
  } else if (tag == 'D') {
    const double d = strtod(v, NULL);
    uint64_t u = 0;
    memcpy(&u, &d, sizeof u);
    *(*p)++ = 'D';
    put64(p, u);
  } else {
    putText(p, tag, v);
  }
}

/* A bind block of rows (k, then each text as a decimal number), k from 1. */
static char* decimalBlock(const char* const (*rows)[2], int nRows, int nValues, uint64_t* puSize) {
  char* b = malloc((size_t)nRows * 64 + 1);
  char* p = b;
  for (int k = 1; k <= nRows; ++k) {
    *p++ = 'I';
    put32(&p, (uint32_t)k);
    for (int j = 0; j < nValues; ++j) putText(&p, 'M', rows[k - 1][j]);
    *p++ = 'Z';
  }
  *p++ = 'Z';
  *puSize = (uint64_t)(p - b);
  return b;
}

/* Every row of a query (its values in the bind block, "Z" for none) as
   text: values joined by '|', each row ended by '\n'. */
static char* queryTextWith(const char* text, const void* block, uint64_t uSize) {
  char* err = NULL;
  uint64_t r = run(text, block, uSize, &err);
  if (err || !r) fail(text, err);
  size_t cap = 4096, len = 0;
  char* out = calloc(1, cap);
  for (;;) {
    int32_t nBytes = 0;
    void* row = NULL;
    hwFetchRow(0, r, &err, &nBytes, &row);
    if (err) fail(text, err);
    if (!row) break;
    const unsigned char* v = row;
    for (int32_t i = 0; i < nBytes && v[i] != 'Z';) {
      char value[1024] = "NULL";
      const char tag = (char)v[i++];
      if (tag == 'I') {
        snprintf(value, sizeof value, "%" PRId32, get32(v + i));
        i += 4;
      } else if (tag == 'L') {
        snprintf(value, sizeof value, "%" PRId64, (int64_t)get64(v + i));
        i += 8;
      } else if (tag == 'D') {
        const uint64_t u = get64(v + i);
        double d = 0;
        memcpy(&d, &u, sizeof d);
        snprintf(value, sizeof value, "%.17g", d);
        i += 8;
      } else if (tag != 'N') {
        const uint64_t n = get64(v + i);
        i += 8;
        snprintf(value, sizeof value, "%.*s", (int)(n < sizeof value ? n : sizeof value - 1), (const char*)v + i);
        i += (int32_t)n;
      }
      if (len + strlen(value) + 2 >= cap) out = realloc(out, cap *= 2);
      len += (size_t)sprintf(out + len, "%s%s", len && out[len - 1] != '\n' ? "|" : "", value);
    }
    if (len + 2 >= cap) out = realloc(out, cap *= 2);
    out[len++] = '\n';
    out[len] = 0;
    hwFreePointer(0, row);
  }
  closeRows(r);
  return out;
}

static char* queryText(const char* text) { return queryTextWith(text, "Z", 1); }

static void expectText(const char* query, const char* want) {
  char* got = queryText(query);
  if (strcmp(got, want) != 0) {
    fprintf(stderr, "FAIL: %s\n got:\n%s want:\n%s", query, got, want);
    exit(1);
  }
  free(got);
}

/* Table t holds exactly the rows of g_decimals, and their sums. */
static void expectDecimals(const char* table) {
  char want[2048] = "", query[256];
  for (int k = 1; k <= kDecimalRows; ++k)
    snprintf(want + strlen(want), sizeof want - strlen(want), "%d|%s|%s\n", k, g_decimals[k - 1][0],
             g_decimals[k - 1][1]);
  snprintf(query, sizeof query, "SELECT k, d2, d4 FROM %s ORDER BY k", table);
  expectText(query, want);
  snprintf(query, sizeof query, "SELECT SUM(d2), SUM(d4) FROM %s", table);
  expectText(query, "10209876542220987.64|-109876543120987.6543\n");
}

static void runDecimals(const char* scratch) {
  char* err = NULL;
  const char* create[] = {"CREATE TABLE dec_i (k INTEGER, d2 DECIMAL(18,2), d4 DECIMAL(18,4))",
                          "CREATE TABLE dec_b (k INTEGER, d2 DECIMAL(18,2), d4 DECIMAL(18,4))",
                          "CREATE TABLE dec_c (k INTEGER, d2 DECIMAL(18,2), d4 DECIMAL(18,4))",
                          "CREATE TABLE dec_w (k INTEGER, d DECIMAL(12,2))",
                          "CREATE TABLE dec_wl (k INTEGER, d DECIMAL(12,2))"};
  for (size_t i = 0; i < sizeof create / sizeof create[0]; ++i) {
    uint64_t r = run(create[i], "Z", 1, &err);
    if (err || !r) fail(create[i], err);
    closeRows(r);
  }
  uint64_t uSize = 0;
  char* block = decimalBlock(g_decimals, kDecimalRows, 2, &uSize);
  /* The INSERT road: one batch of bind values. */
  uint64_t r = run("INSERT INTO dec_i (k, d2, d4) VALUES (?, ?, ?)", block, uSize, &err);
  if (err || !r) fail("INSERT of the decimals", err);
  closeRows(r);
  expectDecimals("dec_i");
  /* The load road: the same batch, then the same rows from a CSV file. */
  r = run("{fn quelmark_require_rushfill}INSERT INTO dec_b (k, d2, d4) VALUES (?, ?, ?)", block, uSize, &err);
  if (err || !r) fail("load of the decimals", err);
  closeRows(r);
  expectDecimals("dec_b");
  char path[600], text[1400], csv[2048] = "k,d2,d4\n";
  for (int k = 1; k <= kDecimalRows; ++k)
    snprintf(csv + strlen(csv), sizeof csv - strlen(csv), "%d,%s,%s\n", k, g_decimals[k - 1][0], g_decimals[k - 1][1]);
  snprintf(path, sizeof path, "%s/decimals.csv", scratch);
  writeFile(path, csv);
  snprintf(text, sizeof text,
           "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}"
           "INSERT INTO dec_c (k, d2, d4) VALUES (?, ?, ?)",
           path);
  r = run(text, "Z", 1, &err);
  if (err || !r) fail("CSV load of the decimals", err);
  closeRows(r);
  remove(path);
  expectDecimals("dec_c");
  free(block);
  /* A value too wide for DECIMAL(12,2): the INSERT fails with the numeric overflow and stores
     nothing; the load puts the row into its error table and loads the others. */
  static const char* const wide[][2] = {{"1.25", NULL}, {"12345678901234.5", NULL}, {"-3.5", NULL}};
  block = decimalBlock(wide + 1, 1, 1, &uSize);
  r = run("INSERT INTO dec_w (k, d) VALUES (?, ?)", block, uSize, &err);
  if (!contains(err, "[Error 2616]")) fail("a value too wide for its column must fail with 2616", err);
  hwFreePointer(0, err);
  err = NULL;
  if (r) closeRows(r);
  free(block);
  expectText("SELECT COUNT(*) FROM dec_w", "0\n");
  block = decimalBlock(wide, 3, 1, &uSize);
  const char* load = "{fn quelmark_require_rushfill}INSERT INTO dec_wl (k, d) VALUES (?, ?)";
  r = run(load, block, uSize, &err);
  if (err || !r) fail("load with a value too wide for its column", err);
  expectActivity(r, 2, "the load's activity count counts the two rows that fit");
  closeRows(r);
  free(block);
  expectText("SELECT k, d FROM dec_wl ORDER BY k", "1|1.25\n3|-3.50\n");
  char* errors = queryText("{fn quelmark_nativesql}{fn quelmark_get_errors}INSERT INTO dec_wl (k, d) VALUES (?, ?)");
  if (!contains(errors, "[Error 2616]") || !contains(errors, "Batched row 2 failed"))
    fail("the load reports the row too wide for its column", errors);
  free(errors);
  printf("decimals: exact on the INSERT road, the bound and the CSV load; too wide refused\n");
}

/* ---- nulls across a load's executions ---- */

/* The columns of every type a load takes, with the tag and the value text
   of row k (k from 1 to 9). */
static const struct {
  const char* decl;
  char tag;
  const char* fmt;
} g_nullColumns[] = {
    {"BYTEINT", 'I', "%d"},        {"SMALLINT", 'I', "%d00"},         {"INTEGER", 'I', "%d00000"},
    {"BIGINT", 'L', "%d000000000"}, {"FLOAT", 'D', "%d.5"},           {"DECIMAL(10,2)", 'M', "%d.25"},
    {"NUMBER(12,3)", 'M', "%d.125"}, {"VARCHAR(10)", 'S', "v%d"},     {"CHAR(4)", 'S', "c%d"},
    {"VARBYTE(8)", 'B', "b%d"},     {"BYTE(2)", 'B', "y%d"},          {"DATE", 'U', "2024-01-0%d"},
    {"TIME", 'V', "10:20:0%d"},     {"TIMESTAMP(6)", 'X', "2024-01-02 03:04:0%d.123456"}};
enum { kNullColumns = sizeof g_nullColumns / sizeof g_nullColumns[0] };

/* Rows k = first .. first + n - 1 of (k, then every column's value, or
   nulls when bNull) as a bind block; nText (from 1; 0: none): the column
   whose value is given as a text. */
static char* nullsBlock(int first, int n, int bNull, int nText, uint64_t* puSize) {
  char* b = malloc((size_t)n * (kNullColumns * 48 + 8) + 1);
  char* p = b;
  for (int k = first; k < first + n; ++k) {
    *p++ = 'I';
    put32(&p, (uint32_t)k);
    for (int c = 0; c < kNullColumns; ++c) {
      char v[48];
      snprintf(v, sizeof v, g_nullColumns[c].fmt, k);
      putValue(&p, bNull ? 'N' : c + 1 == nText ? 'S' : g_nullColumns[c].tag, v);
    }
    *p++ = 'Z';
  }
  *p++ = 'Z';
  *puSize = (uint64_t)(p - b);
  return b;
}

/* "<directive>INSERT INTO <table> (k, c1, ...) VALUES (?, ...)" */
static void insertNulls(const char* directive, const char* table, char* text, size_t size) {
  int len = snprintf(text, size, "%sINSERT INTO %s (k", directive, table);
  for (int c = 0; c < kNullColumns; ++c) len += snprintf(text + len, size - (size_t)len, ", c%d", c + 1);
  len += snprintf(text + len, size - (size_t)len, ") VALUES (?");
  for (int c = 0; c < kNullColumns; ++c) len += snprintf(text + len, size - (size_t)len, ", ?");
  snprintf(text + len, size - (size_t)len, ")");
}

/* One load of three executions of n rows each (1: single rows, 2: blocks
   read in place), every column null in execution nNullAt, auto-commit off.
   Read from a second connection, the table holds what plain INSERTs of the
   same rows store, every row once, each column null in the rows of
   execution nNullAt alone. An execution that binds a text to the INTEGER
   column (c3), whose field is INTEGER (set by values) or BIGINT (set by
   nulls alone), fails with 515 and sends nothing; the load goes on. */
static void loadWithNulls(int nNullAt, int n) {
  char table[32], ref[32], load[1024], plain[1024], query[256];
  snprintf(table, sizeof table, "nl_%d_%d", nNullAt, n);
  snprintf(ref, sizeof ref, "nr_%d_%d", nNullAt, n);
  for (int i = 0; i < 2; ++i) {
    char text[1024];
    int len = snprintf(text, sizeof text, "CREATE TABLE %s (k INTEGER", i ? ref : table);
    for (int c = 0; c < kNullColumns; ++c)
      len += snprintf(text + len, sizeof text - (size_t)len, ", c%d %s", c + 1, g_nullColumns[c].decl);
    snprintf(text + len, sizeof text - (size_t)len, ")");
    runOk(g_uConn, text);
  }
  insertNulls("{fn quelmark_require_rushfill}", table, load, sizeof load);
  insertNulls("", ref, plain, sizeof plain);
  runOk(g_uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  char* err = NULL;
  uint64_t uSize = 0;
  for (int e = 1; e <= 4; ++e) {
    char* block = nullsBlock((e - 1) * n + 1, n, e == nNullAt, e == 4 ? 3 : 0, &uSize);
    uint64_t r = run(load, block, uSize, &err);
    if (e == 4) {
      char want[160];
      snprintf(want, sizeof want, "[Error 515] [SQLState HY000] Bound parameter 4 type VARCHAR (448) differs from "
               "expected type %s", nNullAt == 1 ? "BIGINT (600)" : "INTEGER (496)");
      if (!contains(err, want)) fail(want, err);
      hwFreePointer(0, err);
      err = NULL;
      if (r) closeRows(r);
      free(block);
      break;
    }
    if (err || !r) fail(load, err);
    expectActivity(r, (uint64_t)n, "an execution of a load with nulls");
    closeRows(r);
    r = run(plain, block, uSize, &err);
    if (err || !r) fail(plain, err);
    closeRows(r);
    free(block);
  }
  runOk(g_uConn, "{fn quelmark_commit}");
  runOk(g_uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_on}");
  const uint64_t uMine = g_uConn;
  g_uConn = connectWith("");
  snprintf(query, sizeof query, "SELECT * FROM %s ORDER BY k", ref);
  char* want = queryText(query);
  snprintf(query, sizeof query, "SELECT * FROM %s ORDER BY k", table);
  char* got = queryText(query);
  if (strcmp(got, want) != 0) {
    fprintf(stderr, "FAIL: nulls in execution %d of %d-row executions: the load's table holds\n%sinstead of\n%s",
            nNullAt, n, got, want);
    exit(1);
  }
  free(got);
  free(want);
  const int64_t nNullSum = (int64_t)n * (nNullAt - 1) * n + (int64_t)n * (n + 1) / 2;
  for (int c = 1; c <= kNullColumns; ++c) {
    snprintf(query, sizeof query, "SELECT SUM(k) FROM %s WHERE c%d IS NULL", table, c);
    if (scalar(query) != nNullSum) fail("the nulls are not where they were given", query);
  }
  hwCloseConnection(0, g_uConn, &err);
  if (err) fail("close the watching connection", err);
  g_uConn = uMine;
}

static void runNulls(void) {
  for (int nNullAt = 1; nNullAt <= 3; ++nNullAt)
    for (int n = 1; n <= 2; ++n) loadWithNulls(nNullAt, n);
  printf("nulls: first, in the middle and last, in %d column types, single rows and blocks\n", kNullColumns);
}

/* ---- exports with bound values, and prepares of bulk requests ---- */

/* A bind block of one row from specs "<tag><value>" (putValue). */
static char* specBlock(const char* const* specs, uint64_t* puSize) {
  char* b = malloc(1024);
  char* p = b;
  for (; *specs; ++specs) {
    putValue(&p, (*specs)[0], *specs + 1);
  }
  *p++ = 'Z';
  *p++ = 'Z';
  *puSize = (uint64_t)(p - b);
  return b;
}

/* The file's content is the CSV form of rows as queryText gives them,
   under the header line. */
static void expectCsv(const char* path, const char* header, const char* rows, const char* what) {
  size_t n = 0;
  char* got = readFile(path, &n);
  if (!got) fail(what, "the export wrote no file");
  char* want = malloc(strlen(header) + strlen(rows) + 2);
  sprintf(want, "%s\n%s", header, rows);
  for (char* c = want; *c; ++c)
    if (*c == '|') *c = ',';
  got = realloc(got, n + 1);
  got[n] = 0;
  if (strcmp(got, want) != 0) {
    fprintf(stderr, "FAIL: %s: %s\n got:\n%s want:\n%s", what, path, got, want);
    exit(1);
  }
  free(got);
  free(want);
  remove(path);
}

/* Exports whose SELECT has bound values of several types give exactly the
   rows the same SELECT gives without the export, into the rows and into a
   CSV file, the cases taking the two forms of the directive in turn (each
   an export the server ran);
   a prepare of an export or of a load runs nothing (no export or load
   begins, no file is written), and the request executed then does. */
static void runBoundExport(const char* scratch) {
  runOk(g_uConn, EXPORT_ROWS_CREATE);
  char text[2048];
  exportRowsInsert(text, sizeof text);
  runOk(g_uConn, text);
  static const struct {
    const char* select;
    const char* header;
    const char* values[4];
    int nRows;
  } cases[] = {
      {"SELECT k, name FROM bx WHERE k > ? ORDER BY k", "k,name", {"I30"}, 10},
      {"SELECT k, name, amount FROM bx WHERE name <> ? AND amount >= ? AND k <= ? ORDER BY k", "k,name,amount",
       {"Srow 12", "M10.00", "L20"}, 12},
      {"SELECT k, amount FROM bx WHERE score < ? AND k >= ? ORDER BY k DESC", "k,amount", {"D3.3", "I5"}, 9},
  };
  const char* const forms[] = {"{fn quelmark_require_rushdrain}", "{fn quelmark_try_rushdrain}"};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    uint64_t uSize = 0;
    char* block = specBlock(cases[i].values, &uSize);
    char* want = queryTextWith(cases[i].select, block, uSize);
    int nLines = 0;
    for (const char* c = want; *c; ++c) nLines += *c == '\n';
    if (nLines != cases[i].nRows) fail(cases[i].select, "the plain SELECT gives another number of rows");
    {
      const size_t f = i % 2; /* the cases take the two forms in turn */
      const int nBegun = countEvents("rushdrain begin");
      snprintf(text, sizeof text, "%s%s", forms[f], cases[i].select);
      char* got = queryTextWith(text, block, uSize);
      if (strcmp(got, want) != 0) {
        fprintf(stderr, "FAIL: %s\n got:\n%s want:\n%s", text, got, want);
        exit(1);
      }
      free(got);
      char path[600];
      snprintf(path, sizeof path, "%s/bound_%zu.csv", scratch, i);
      snprintf(text, sizeof text, "%s{fn quelmark_write_csv(%s)}%s", forms[f], path, cases[i].select);
      char* err = NULL;
      uint64_t r = run(text, block, uSize, &err);
      if (err || !r) fail(text, err);
      expectActivity(r, (uint64_t)cases[i].nRows, "the CSV export's activity count");
      closeRows(r);
      expectCsv(path, cases[i].header, want, text);
      if (countEvents("rushdrain begin") != nBegun + 2) fail(text, "not run as two exports");
    }
    free(want);
    free(block);
  }
  /* Two SELECTs with values of their own, each into a file of its own. */
  static const char* const two[] = {"I4", "L37", NULL};
  uint64_t uSize = 0;
  char* block = specBlock(two, &uSize);
  char path[600];
  snprintf(path, sizeof path, "%s/two.csv", scratch);
  snprintf(text, sizeof text,
           "{fn quelmark_require_rushdrain}{fn quelmark_write_csv(%s)}"
           "SELECT k FROM bx WHERE k < ? ORDER BY k; SELECT name FROM bx WHERE k > ? ORDER BY k",
           path);
  char* err = NULL;
  uint64_t r = run(text, block, uSize, &err);
  if (err || !r) fail(text, err);
  closeRows(r);
  free(block);
  expectCsv(path, "k", "1\n2\n3\n", "the first SELECT's file");
  snprintf(path, sizeof path, "%s/two_1.csv", scratch);
  expectCsv(path, "name", "row 38\nrow 39\nrow 40\n", "the second SELECT's file");

  /* Prepares of bulk requests describe them and run nothing. */
  runOk(g_uConn, "CREATE TABLE bl (a INTEGER, b VARCHAR(20))");
  snprintf(path, sizeof path, "%s/prepared.csv", scratch);
  const int nExports = countEvents("rushdrain begin"), nLoads = countEvents("rushfill begin");
  char csvPrepare[800];
  snprintf(csvPrepare, sizeof csvPrepare,
           "{fn quelmark_prepare}{fn quelmark_require_rushdrain}{fn quelmark_write_csv(%s)}"
           "SELECT k FROM bx WHERE k > ?",
           path);
  const char* const prepares[] = {"{fn quelmark_prepare}{fn quelmark_require_rushdrain}SELECT k FROM bx WHERE k > ?",
                                  "{fn quelmark_prepare}{fn quelmark_try_rushdrain}SELECT k FROM bx WHERE k > ?",
                                  csvPrepare,
                                  "{fn quelmark_prepare}{fn quelmark_require_rushfill}INSERT INTO bl (a, b) VALUES (?, ?)",
                                  "{fn quelmark_prepare}{fn quelmark_try_rushfill}INSERT INTO bl (a, b) VALUES (?, ?)"};
  for (size_t i = 0; i < sizeof prepares / sizeof prepares[0]; ++i) {
    r = run(prepares[i], "Z", 1, &err);
    if (err || !r) fail(prepares[i], err);
    closeRows(r);
  }
  if (countEvents("rushdrain begin") != nExports || countEvents("rushfill begin") != nLoads)
    fail("a prepare ran an export or a load", NULL);
  if (access(path, F_OK) == 0) fail("a prepare wrote the export's file", path);
  if (scalar("SELECT COUNT(*) FROM bl") != 0) fail("a prepare loaded rows", NULL);
  /* Executed, the load and the export run once each. */
  block = bindBlock(1, 3, &uSize);
  r = run("{fn quelmark_require_rushfill}INSERT INTO bl (a, b) VALUES (?, ?)", block, uSize, &err);
  if (err || !r) fail("the load", err);
  expectActivity(r, 3, "the load's activity count");
  closeRows(r);
  free(block);
  expectText("SELECT a, b FROM bl ORDER BY a", "1|v1\n2|v2\n3|v3\n");
  static const char* const above[] = {"I37", NULL};
  block = specBlock(above, &uSize);
  char* got = queryTextWith("{fn quelmark_require_rushdrain}SELECT k FROM bx WHERE k > ?", block, uSize);
  free(block);
  if (strcmp(got, "38\n39\n40\n") != 0) fail("the export executed after its prepare", got);
  free(got);
  if (countEvents("rushdrain begin") != nExports + 1 || countEvents("rushfill begin") != nLoads + 1)
    fail("the executions ran another number of exports or loads", NULL);
  printf("boundexport: bound values exported exactly, prepares run nothing\n");
}

/* ---- a cancel whose Abort crosses the request's answer ---- */

/* Auto-commit requests whose answer the server holds (QM_HOLD in their
   text) until their Abort comes, sent for a cancel or past request_timeout:
   an answer that ends the request keeps its outcome, one with rows still to
   fetch gives the interruption. Judged by the tables afterwards, on the
   same connection (no answer left behind). */
static void runCrossing(const char* scratch) {
  char* err = NULL;
  runOk(g_uConn, "CREATE TABLE cross_t (a INTEGER, b VARCHAR(20))");
  runOk(g_uConn, "CREATE TABLE cross_b (a INTEGER, b VARCHAR(20))");
  runOk(g_uConn, "CREATE TABLE cross_f (a INTEGER, b VARCHAR(20))");
  char path[600], fileInsert[800];
  snprintf(path, sizeof path, "%s/rows.csv", scratch);
  char* csv = csvText(20000, 0);
  writeFile(path, csv);
  free(csv);
  snprintf(fileInsert, sizeof fileInsert, "{fn quelmark_read_csv(%s)}INSERT INTO cross_f (a, b) VALUES (?, ?) /* QM_HOLD */",
           path);
  enum { CANCEL, SMALL_ANSWERS, TIMEOUT };
  /* Answers of at most 64 KB: the rows of cross_b take several. The
     deadline of request_timeout comes during the hold. */
  const uint64_t auConn[] = {g_uConn, connectWith("\"max_message_body\":\"65536\""),
                             connectWith("\"max_message_body\":\"65536\",\"request_timeout\":\"5\"")};
  const struct {
    const char* what;
    const char* text;
    int nRows;              /* bound rows (1, 2, ...); 0: none */
    int nConn;              /* CANCEL: cancelled once held; SMALL_ANSWERS: the same, answers of at most
                               64 KB; TIMEOUT: those answers, not cancelled */
    const char* wantErr[2]; /* parts of the error; none: success */
    const char* notErr;     /* what the error must not be */
    int64_t nActivity;      /* the activity count of a success */
    const char* check;      /* a count afterwards */
    int64_t nCheck;
  } cases[] = {
      {"an INSERT", "INSERT INTO cross_t (a, b) VALUES (1, 'v1') /* QM_HOLD */", 0, CANCEL, {NULL, NULL}, NULL, 1,
       "SELECT COUNT(*) FROM cross_t", 1},
      {"an INSERT past request_timeout", "INSERT INTO cross_t (a, b) VALUES (2, 'v2') /* QM_HOLD */", 0, TIMEOUT,
       {NULL, NULL}, NULL, 1, "SELECT SUM(a) FROM cross_t", 3},
      {"an INSERT that fails by itself", "INSERT INTO cross_none (a, b) VALUES (1, 'v1') /* QM_HOLD */", 0, CANCEL,
       {"[Error 3807]", NULL}, "[Error 530]", 0, "SELECT COUNT(*) FROM cross_t", 2},
      {"a batch INSERT whose first segment ran", "INSERT INTO cross_b (a, b) VALUES (?, ?) /* QM_HOLD */", 20000,
       CANCEL, {"[Error 528]", "rows 16384 through 20000 of"}, NULL, 0, "SELECT SUM(a) FROM cross_b",
       16383 * 16384 / 2},
      {"a file INSERT whose first segment ran", fileInsert, 0, CANCEL, {"[Error 308]", "row 16382 of"}, NULL, 0,
       "SELECT SUM(a) FROM cross_f", 16381 * 16382 / 2},
      {"a SELECT with rows still to fetch", "SELECT a, b FROM cross_b /* QM_HOLD */", 0, SMALL_ANSWERS,
       {"[Error 530] [SQLState HY000]", NULL}, NULL, 0, "SELECT COUNT(*) FROM cross_b", 16383},
      {"a SELECT with rows still to fetch past request_timeout", "SELECT a, b FROM cross_b /* QM_HOLD */", 0,
       TIMEOUT, {"[Error 531] [SQLState HY000]", NULL}, NULL, 0, "SELECT COUNT(*) FROM cross_b", 16383},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    uint64_t uSize = 1;
    char* block = cases[i].nRows ? bindBlock(1, cases[i].nRows, &uSize) : NULL;
    struct Held h = {auConn[cases[i].nConn], countEvents("hold ")};
    const int nAborts = countEvents("recv Abort");
    pthread_t t;
    if (cases[i].nConn != TIMEOUT) pthread_create(&t, NULL, cancelWhenHeld, &h);
    uint64_t r = runOn(h.uConn, cases[i].text, block ? block : "Z", uSize, &err);
    if (cases[i].nConn != TIMEOUT) pthread_join(t, NULL);
    free(block);
    if (countEvents("recv Abort") != nAborts + 1) fail(cases[i].what, (char*)"no Abort crossed its answer");
    if (cases[i].wantErr[0]) {
      for (int j = 0; j < 2; ++j)
        if (cases[i].wantErr[j] && !contains(err, cases[i].wantErr[j])) fail(cases[i].what, err);
      if (cases[i].notErr && contains(err, cases[i].notErr)) fail(cases[i].what, err);
      hwFreePointer(0, err);
      err = NULL;
      if (r) closeRows(r);
    } else {
      if (err || !r) fail(cases[i].what, err);
      expectActivity(r, (uint64_t)cases[i].nActivity, cases[i].what);
      expectQuietEnd(r, cases[i].what);
      closeRows(r);
    }
    /* The connection serves its next request with its own answer. */
    if (scalarOn(h.uConn, cases[i].check) != cases[i].nCheck) fail(cases[i].what, (char*)cases[i].check);
    printf("crossing: %s told what it did\n", cases[i].what);
  }
  /* A load committed by the commit directive in front of text whose answer
     is held, then cancelled (a single row, and rows still to fetch): the
     cancel's failure says that the load committed, its rows being in. */
  const char* const committing[] = {"{fn quelmark_commit}SELECT 1 /* QM_HOLD */",
                                    "{fn quelmark_commit}SELECT a, b FROM cross_b /* QM_HOLD */"};
  for (int i = 0; i < 2; ++i) {
    char table[32], text[200];
    snprintf(table, sizeof table, "cross_l%d", i);
    snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
    runOk(g_uConn, text);
    const uint64_t uLoad = auConn[SMALL_ANSWERS];
    runOk(uLoad, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
    uint64_t uSize = 0;
    char* block = bindBlock(1, 1000, &uSize);
    snprintf(text, sizeof text, "{fn quelmark_require_rushfill}INSERT INTO %s (a, b) VALUES (?, ?)", table);
    uint64_t r = runOn(uLoad, text, block, uSize, &err);
    free(block);
    if (err) fail("the load before the held commit", err);
    closeRows(r);
    struct Held h = {uLoad, countEvents("hold ")};
    pthread_t t;
    pthread_create(&t, NULL, cancelWhenHeld, &h);
    r = runOn(uLoad, committing[i], "Z", 1, &err);
    pthread_join(t, NULL);
    /* An answer that came whole before the cancel ends: its rows are read. */
    for (void* row = (void*)1; !err && r && row;) {
      int32_t n = 0;
      row = NULL;
      hwFetchRow(0, r, &err, &n, &row);
      if (row) hwFreePointer(0, row);
    }
    if (r) {
      char* errClose = NULL;
      hwCloseRows(0, r, &errClose);
      if (!err) err = errClose;
      else hwFreePointer(0, errClose);
    }
    if (err && !contains(err, "committed before the request failed") &&
        !contains(err, "committed before the connection"))
      fail(committing[i], err);
    const int bFailed = err != NULL;
    hwFreePointer(0, err);
    err = NULL;
    runOk(uLoad, "{fn quelmark_nativesql}{fn quelmark_autocommit_on}");
    snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s", table);
    if (scalarOn(g_uConn, text) != 1000) fail(committing[i], (char*)"the committed load's rows are not all in");
    printf("crossing: a load committed in front of held text (%d) told so (%s)\n", i + 1,
           bFailed ? "a failure with the note" : "success");
  }
  for (int i = 1; i <= TIMEOUT; ++i) {
    hwCloseConnection(0, auConn[i], &err);
    if (err) fail("close", err);
  }
  remove(path);
}

/* ---- exports to a file that cannot be written whole ---- */

/* An export into the file at path past a file-size limit of 64 KiB (the
   signal of that limit ignored, so that the write fails with EFBIG as a
   full disk fails with ENOSPC), then without it. */
static void runWriteLimit(const char* scratch) {
  const int n = 20000;
  runOk(g_uConn, "CREATE TABLE lim_t (a INTEGER, b VARCHAR(20))");
  uint64_t uSize = 0;
  char* block = bindBlock(1, n, &uSize);
  char* err = NULL;
  uint64_t r = run("{fn quelmark_require_rushfill}INSERT INTO lim_t (a, b) VALUES (?, ?)", block, uSize, &err);
  free(block);
  if (err || !r) fail("load the exported table", err);
  closeRows(r);
  char path[600], text[1400];
  snprintf(path, sizeof path, "%s/limited.csv", scratch);
  const char* const forms[] = {"", "{fn quelmark_require_rushdrain}"};
  struct rlimit lim;
  if (getrlimit(RLIMIT_FSIZE, &lim) != 0) fail("getrlimit", NULL);
  const rlim_t soft = lim.rlim_cur;
  signal(SIGXFSZ, SIG_IGN);
  for (int f = 0; f < 2; ++f) {
    snprintf(text, sizeof text, "%s{fn quelmark_write_csv(%s)}SELECT a, b FROM lim_t ORDER BY a", forms[f], path);
    lim.rlim_cur = 64 * 1024;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) fail("setrlimit", NULL);
    r = run(text, "Z", 1, &err);
    lim.rlim_cur = soft;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) fail("setrlimit back", NULL);
    if (!contains(err, "[Error 597] [SQLState HY000]") || !contains(err, "File too large") ||
        !contains(err, "limited.csv"))
      fail(f ? "a bulk export past the file-size limit" : "an export past the file-size limit", err);
    hwFreePointer(0, err);
    err = NULL;
    if (r) closeRows(r);
    /* The connection goes on, and the same export without the limit writes
       the whole file. */
    r = run(text, "Z", 1, &err);
    if (err || !r) fail("the export without the limit", err);
    expectActivity(r, (uint64_t)n, "the export's activity count");
    expectQuietEnd(r, "the rows of an export to a file");
    closeRows(r);
    FILE* fp = fopen(path, "r");
    int nLines = 0;
    long nSum = 0;
    char line[64];
    while (fp && fgets(line, sizeof line, fp)) {
      if (nLines++ > 0) nSum += atol(line);
    }
    if (fp) fclose(fp);
    remove(path);
    if (nLines != n + 1 || nSum != (long)n * (n + 1) / 2) fail("the whole file after the limit", NULL);
  }
  signal(SIGXFSZ, SIG_DFL);
  printf("writelimit: the failed write told with 597, then the whole file, plain and bulk\n");
}

static void expectRows(int64_t n, const char* what) {
  if (scalar("SELECT COUNT(*) FROM bulk_t") != n) fail(what, NULL);
  if (scalar("SELECT COUNT(DISTINCT a) FROM bulk_t") != n) fail(what, NULL);
  if (n && scalar("SELECT SUM(a) FROM bulk_t") != n * (n + 1) / 2) fail(what, NULL);
}

int main(int argc, char** argv) {
  const char* scratch = argc > 1 ? argv[1] : "/tmp";
  const char* mode = argc > 2 ? argv[2] : "load";
  clearEvents();
  const char* tmode = argc > 3 ? argv[3] : "DEFAULT";
  const int bAutoCommit = strcmp(tmode, "AUTO") == 0;
  if (bAutoCommit) tmode = "DEFAULT";
  if (strcmp(mode, "csvfix") == 0 || strcmp(mode, "export") == 0 || strcmp(mode, "bareexport") == 0 ||
      strcmp(mode, "multiexec") == 0 || strcmp(mode, "decimals") == 0 || strcmp(mode, "crossing") == 0 ||
      strcmp(mode, "writelimit") == 0 || strcmp(mode, "boundexport") == 0)
    (void)mkdir(scratch, 0700);
  char extra[128];
  const int bSlowRelease = argc > 4 && strcmp(argv[4], "slowrelease") == 0;
  snprintf(extra, sizeof extra, "\"sessions\":\"4\",\"tmode\":\"%s\"%s", tmode,
           strcmp(mode, "endtimeout") == 0 || bSlowRelease ? ",\"request_timeout\":\"2\"" : "");
  setServerParams(extra);
  char* err = NULL;
  g_uConn = connectWith("");
  if (strcmp(mode, "crossing") == 0) {
    runCrossing(scratch);
    hwCloseConnection(0, g_uConn, &err);
    if (err) fail("close", err);
    return 0;
  }
  if (strcmp(mode, "writelimit") == 0) {
    runWriteLimit(scratch);
    hwCloseConnection(0, g_uConn, &err);
    if (err) fail("close", err);
    return 0;
  }
  if (strcmp(mode, "boundexport") == 0) {
    runBoundExport(scratch);
    hwCloseConnection(0, g_uConn, &err);
    if (err) fail("close", err);
    return 0;
  }
  if (strcmp(mode, "nulls") == 0) {
    runNulls();
    hwCloseConnection(0, g_uConn, &err);
    if (err) fail("close", err);
    return 0;
  }
  if (strcmp(mode, "decimals") == 0) {
    runDecimals(scratch);
    hwCloseConnection(0, g_uConn, &err);
    if (err) fail("close", err);
    return 0;
  }
  uint64_t r = run(strcmp(mode, "concurrent") == 0 ? "CREATE TABLE bulk_t (a INTEGER UNIQUE, b VARCHAR(20))"
                                                   : "CREATE TABLE bulk_t (a INTEGER, b VARCHAR(20))",
                   "Z", 1, &err);
  if (err || !r) fail("CREATE TABLE", err);
  closeRows(r);

  const int n = strcmp(mode, "cancel") == 0 || strcmp(mode, "full") == 0 || strcmp(mode, "concurrent") == 0 ? 1000
                : strcmp(mode, "load") == 0 || strcmp(mode, "close") == 0 || strcmp(mode, "latecancel") == 0 ||
                          strcmp(mode, "csvfix") == 0 || strcmp(mode, "export") == 0
                      ? 100000
                      : strcmp(mode, "bareexport") == 0 ? 20000 : 2000;
  uint64_t uSize = 0;
  char* block = bindBlock(1, n, &uSize);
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
  } else if (strcmp(mode, "close") == 0 || strcmp(mode, "latecancel") == 0 || strcmp(mode, "droptables") == 0) {
    g_uWatch = connectWith("");
    g_nWatchFor = n;
    g_nLate = strcmp(mode, "close") == 0 ? LATE_CLOSE : strcmp(mode, "latecancel") == 0 ? LATE_CANCEL : LATE_DROP;
    pthread_t t;
    pthread_create(&t, NULL, lateHand, NULL);
    r = run(insert, block, uSize, &err);
    pthread_join(t, NULL);
    if (err || !r) fail("a load whose rows are in the table reported failure", err);
    expectActivity(r, (uint64_t)n, "the load's activity count");
    if (g_nLate != LATE_CLOSE) expectQuietEnd(r, "the rows of the load read after the late cancel or drop");
    closeRows(r);
    if (g_nLate == LATE_CLOSE) {
      g_uConn = g_uWatch;
    } else {
      /* The connection goes on after a cancel that came too late. */
      if (scalar("SELECT COUNT(*) FROM bulk_t") != n) fail("the connection after the late cancel", NULL);
      hwCloseConnection(0, g_uWatch, &err);
      if (err) fail("close the watching connection", err);
    }
    expectRows(n, "rows in the table after the late close or cancel");
    if (g_nLate == LATE_CANCEL) {
      /* An ordinary batch INSERT whose answer is complete: a cancel that
         comes after it ends nothing and reports nothing. */
      runOk(g_uConn, "CREATE TABLE bulk_u (a INTEGER, b VARCHAR(20))");
      uint64_t uFew = 0;
      char* few = bindBlock(1, 1000, &uFew);
      r = run("INSERT INTO bulk_u (a, b) VALUES (?, ?)", few, uFew, &err);
      free(few);
      if (err || !r) fail("ordinary batch INSERT", err);
      hwCancelRequest(0, g_uConn, &err);
      if (err) fail("cancel", err);
      expectQuietEnd(r, "the rows of an INSERT read after a cancel that came after its answer");
      expectActivity(r, 1000, "the INSERT's activity count after the cancel");
      closeRows(r);
      if (scalar("SELECT COUNT(*) FROM bulk_u") != 1000) fail("the INSERT's rows", NULL);
    }
    printf("%s: the load kept its success with %d rows\n", mode, n);
  } else if (strcmp(mode, "endtimeout") == 0) {
    /* The server answers END LOADING after request_timeout: the rows may be
       in the table, and the caller is told so, never an ordinary failure. */
    r = run(insert, block, uSize, &err);
    if (!contains(err, "[Error 593]") || strcmp(sqlState(err), "40003") != 0)
      fail("END LOADING without its answer must tell the outcome unknown (593, 40003)", err);
    hwFreePointer(0, err);
    err = NULL;
    if (r) closeRows(r);
    expectRows(n, "the rows END LOADING committed");
    expectNoBulkSessionLeft("a bulk session was left behind after END LOADING timed out");
    printf("endtimeout: outcome told unknown, %d rows in the table, no session left\n", n);
  } else if (strcmp(mode, "concurrent") == 0) {
    /* The first load holds the table (auto-commit off) while the second
       begins; the first commits while the server weighs the second's BEGIN
       LOADING (--fault rushfill-begin-delay), then answers its END LOADING
       late (rushfill-end-delay): each load gets its own outcome. The first
       load's last row repeats its first, which the table's unique column
       sends to error table 2: the first load reports it from there, so its
       error tables must still be its own when it reads them. */
    runOk(g_uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
    uint64_t uFirst = 0;
    char* first = bindBlockRepeatingFirst(n, &uFirst);
    r = run(insert, first, uFirst, &err);
    free(first);
    if (err || !r) fail("the first load's execution", err);
    closeRows(r);
    g_pcConcurrentInsert = insert;
    pthread_t t;
    pthread_create(&t, NULL, secondLoad, NULL);
    for (int i = 0; i < 600 && countEvents("rushfill begin") < 2; ++i) usleep(50000);
    if (countEvents("rushfill begin") < 2) fail("the second load never sent BEGIN LOADING", NULL);
    r = run("{fn quelmark_commit}", "Z", 1, &err);
    if (err || !r) fail("the first load's commit while a second load begins", err);
    closeRows(r);
    pthread_join(t, NULL);
    if (!g_pcConcurrentErr) fail("a load of a table another load holds must fail", NULL);
    printf("second load: %.200s\n", g_pcConcurrentErr);
    hwFreePointer(0, g_pcConcurrentErr);
    char* errors = textOn(g_uConn, "{fn quelmark_nativesql}{fn quelmark_get_errors}INSERT INTO bulk_t (a, b) VALUES (?, ?)");
    if (!contains(errors, "[Error 519]")) fail("the first load's row in error table 2 was not reported", errors);
    free(errors);
    runOk(g_uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_on}");
    expectRows(n, "the first load's rows, and none of the second's");
    expectNoBulkSessionLeft("a bulk session was left behind by the two loads");
    printf("concurrent: the first load committed %d rows, the second failed\n", n);
  } else if (strcmp(mode, "bareexport") == 0) {
    r = run(insert, block, uSize, &err);
    if (err || !r) fail("bulk load", err);
    closeRows(r);
    r = run("{fn quelmark_require_rushdrain}SELECT a, b FROM bulk_t", "Z", 1, &err);
    if (err || !r) fail("export", err);
    int64_t nRows = 0, nSum = 0;
    for (;;) {
      int32_t nBytes = 0;
      void* row = NULL;
      hwFetchRow(0, r, &err, &nBytes, &row);
      if (err) fail("export row", err);
      if (!row) break;
      const unsigned char* v = row;
      if (v[0] != 'I') fail("an exported key is not an INTEGER", NULL);
      nSum += get32(v + 1);
      ++nRows;
      hwFreePointer(0, row);
    }
    closeRows(r);
    if (nRows != n || nSum != (int64_t)n * (n + 1) / 2) fail("the export to the application lost rows", NULL);
    char path[700], text[1400];
    snprintf(path, sizeof path, "%s/bare.csv", scratch);
    snprintf(text, sizeof text, "{fn quelmark_require_rushdrain}{fn quelmark_write_csv(%s)}SELECT a, b FROM bulk_t", path);
    r = run(text, "Z", 1, &err);
    if (err || !r) fail("export to a CSV file", err);
    expectActivity(r, (uint64_t)n, "the CSV export's activity count");
    closeRows(r);
    FILE* f = fopen(path, "r");
    if (!f) fail("the CSV export wrote no file", NULL);
    int nLines = 0;
    char line[128];
    while (fgets(line, sizeof line, f)) ++nLines;
    fclose(f);
    remove(path);
    if (nLines != n + 1) fail("the CSV file does not hold a line per exported row", NULL);
    printf("bareexport: %d rows to the application and to the file\n", n);
  } else if (strcmp(mode, "multiexec") == 0) {
    /* One load over two executions of the same INSERT, auto-commit off. The
       second fails: on its first segment (nothing of it was sent, the load
       goes on and the first execution's rows reach the table at the
       commit), or after some of its rows were sent (the load cannot go on:
       the failure and the commit say the first execution's rows were
       discarded). The table is judged through a second connection. */
    const int nFirst = 3000, nSecond = 20000;
    char good[600], badEarly[600], badLate[600], text[1400];
    snprintf(good, sizeof good, "%s/first.csv", scratch);
    snprintf(badEarly, sizeof badEarly, "%s/bad-early.csv", scratch);
    snprintf(badLate, sizeof badLate, "%s/bad-late.csv", scratch);
    char* s1 = csvTextFrom(1, nFirst, 0);
    writeFile(good, s1);
    free(s1);
    s1 = csvTextFrom(nFirst + 1, nSecond, 10);
    writeFile(badEarly, s1);
    free(s1);
    s1 = csvTextFrom(nFirst + 1, nSecond, 19001);
    writeFile(badLate, s1);
    free(s1);
    g_uWatch = connectWith("");
    runOk(g_uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
    const char* load = "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO bulk_t (a, b) VALUES (?, ?)";
    for (int nCase = 0; nCase < 2; ++nCase) {
      snprintf(text, sizeof text, load, good);
      r = run(text, "Z", 1, &err);
      if (err || !r) fail("the first execution", err);
      expectActivity(r, (uint64_t)nFirst, "the first execution's activity count");
      closeRows(r);
      snprintf(text, sizeof text, load, nCase == 0 ? badEarly : badLate);
      r = run(text, "Z", 1, &err);
      if (!contains(err, "[Error 543]")) fail("the bad record must fail the second execution with 543", err);
      if (nCase == 1 && (!contains(err, "[Error 595]") || !contains(err, "3000 row")))
        fail("the failed execution must say the first execution's rows were discarded", err);
      hwFreePointer(0, err);
      err = NULL;
      if (r) closeRows(r);
      r = run("{fn quelmark_commit}", "Z", 1, &err);
      if (nCase == 0 && (err || !r)) fail("the commit of the load that went on", err);
      /* It committed (nothing, here): it says so first, then the discard. */
      if (nCase == 1 && (!err || strncmp(err, "The request succeeded and committed", 35) != 0 ||
                         !contains(err, "[Error 595]") || !contains(err, "3000 row")))
        fail("the commit after a discarded load must say that it committed, then the discard", err);
      if (err) hwFreePointer(0, err);
      err = NULL;
      if (r) closeRows(r);
      const int64_t nIn = scalarOn(g_uWatch, "SELECT COUNT(*) FROM bulk_t");
      if (nIn != (nCase == 0 ? nFirst : 0)) fail(nCase == 0 ? "the first execution's rows" : "a discarded load's rows", NULL);
      if (nCase == 0) runOk(g_uWatch, "DELETE FROM bulk_t");
    }
    /* The connection loads again after the discarded load. */
    snprintf(text, sizeof text, load, good);
    runOk(g_uConn, text);
    runOk(g_uConn, "{fn quelmark_commit}");
    if (scalarOn(g_uWatch, "SELECT COUNT(*) FROM bulk_t") != nFirst) fail("a load after the discarded one", NULL);
    remove(good);
    remove(badEarly);
    remove(badLate);
    hwCloseConnection(0, g_uWatch, &err);
    if (err) fail("close the watching connection", err);
    printf("multiexec %s: the first execution's rows kept, or their discard told\n", tmode);
  } else if (strcmp(mode, "dropsession") == 0) {
    /* The server drops a load session (--fault rushfill-drop-session): in
       the only execution under auto-commit, or in the second of a load with
       auto-commit off. The application's connection is not lost, and its
       failure never says so (08S01); a discard of rows an earlier execution
       reported is told by the failure and by the commit. With slowrelease
       the release's own END LOADING puts the rows in and answers past
       request_timeout, before its DELETE empties the table again: the
       failure tells the outcome unknown (593), or the discard only when no
       row is in. */
    g_uWatch = connectWith("");
    if (!bAutoCommit) {
      runOk(g_uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
      r = run(insert, block, uSize, &err);
      if (err || !r) fail("the first execution", err);
      closeRows(r);
    }
    uint64_t uSecond = 0;
    char* second = bindBlock(n + 1, n, &uSecond);
    r = run(insert, second, uSecond, &err);
    free(second);
    if (!contains(err, "Lost connection")) fail("a lost load session must fail the execution", err);
    if (strncmp(sqlState(err), "08", 2) == 0) fail("a lost load session is not a lost connection", err);
    const int bUnknown = bSlowRelease && contains(err, "[Error 593]");
    if (bUnknown && strcmp(sqlState(err), "40003") != 0) fail("an unknown outcome is told as 40003", err);
    if (!bUnknown && !contains(err, bAutoCommit ? "[Error 594]" : "[Error 595]"))
      fail("the failure must say the load was discarded", err);
    hwFreePointer(0, err);
    err = NULL;
    if (r) closeRows(r);
    if (!bAutoCommit) {
      r = run("{fn quelmark_commit}", "Z", 1, &err);
      if (bUnknown ? contains(err, "[Error 595]") : !contains(err, "[Error 595]"))
        fail(bUnknown ? "the commit after an unknown outcome must not say the rows are not in"
                      : "the commit after a discarded load must say so",
             err);
      hwFreePointer(0, err);
      err = NULL;
      if (r) closeRows(r);
    }
    if (!bUnknown && scalarOn(g_uWatch, "SELECT COUNT(*) FROM bulk_t") != 0) fail("a discarded load's rows", NULL);
    if (!bUnknown && scalar("SELECT COUNT(*) FROM bulk_t") != 0) fail("the connection after the lost load session", NULL);
    expectNoBulkSessionLeft("a bulk session was left behind by the failed load");
    hwCloseConnection(0, g_uWatch, &err);
    if (err) fail("close the watching connection", err);
    printf("dropsession %s%s: the load's failure and %s told\n", argc > 3 ? argv[3] : "", bSlowRelease ? " slowrelease" : "",
           bUnknown ? "its unknown outcome" : "its discard");
  } else if (strcmp(mode, "full") == 0) {
    /* Five rows by an ordinary INSERT, then a load of rows 6..1005. */
    uint64_t uFew = 0;
    char* few = bindBlock(1, 5, &uFew);
    r = run("INSERT INTO bulk_t (a, b) VALUES (?, ?)", few, uFew, &err);
    if (err || !r) fail("ordinary INSERT", err);
    closeRows(r);
    free(few);
    char* rest = malloc((size_t)n * 40 + 1);
    char* p = rest;
    for (int k = 6; k < 6 + n; ++k) {
      char v[24];
      int len = snprintf(v, sizeof v, "v%d", k);
      *p++ = 'I';
      put32(&p, (uint32_t)k);
      *p++ = 'S';
      put64(&p, (uint64_t)len);
      memcpy(p, v, (size_t)len);
      p += len;
      *p++ = 'Z';
    }
    *p++ = 'Z';
    r = run(insert, rest, (uint64_t)(p - rest), &err);
    if (!contains(err, "[Error 590]")) fail("a load into a table that holds rows must fail with 590", err);
    hwFreePointer(0, err);
    if (r) closeRows(r);
    expectRows(5, "the table's rows after the refused load");
    r = run("{fn quelmark_try_rushfill}INSERT INTO bulk_t (a, b) VALUES (?, ?)", rest, (uint64_t)(p - rest), &err);
    if (err || !r) fail("the try form runs the ordinary INSERT", err);
    closeRows(r);
    free(rest);
    expectRows(5 + n, "the table's rows after the try form");
    printf("full: 5 rows kept, the try form added %d\n", n);
  } else if (strcmp(mode, "csvfix") == 0) {
    const int nRows = 20000;
    char bad[600], good[600], text[1400];
    snprintf(bad, sizeof bad, "%s/bad.csv", scratch);
    snprintf(good, sizeof good, "%s/good.csv", scratch);
    char* s1 = csvText(nRows, 19001);
    writeFile(bad, s1);
    free(s1);
    char* s2 = csvText(nRows, 0);
    writeFile(good, s2);
    free(s2);
    snprintf(text, sizeof text, "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO bulk_t (a, b) VALUES (?, ?)", bad);
    r = run(text, "Z", 1, &err);
    if (!contains(err, "[Error 543]")) fail("the bad record must fail the load with 543", err);
    hwFreePointer(0, err);
    if (r) closeRows(r);
    expectRows(0, "nothing of the failed file load stays");
    snprintf(text, sizeof text, "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO bulk_t (a, b) VALUES (?, ?)", good);
    r = run(text, "Z", 1, &err);
    if (err || !r) fail("the corrected file", err);
    closeRows(r);
    expectRows(nRows, "every row of the corrected file exactly once");
    remove(bad);
    remove(good);
    printf("csvfix: %d rows exactly once\n", nRows);
  } else if (strcmp(mode, "export") == 0) {
    r = run(insert, block, uSize, &err);
    if (err || !r) fail("bulk load", err);
    closeRows(r);
    /* Closed before the last row, at several places. */
    for (int k = 0; k < 10; k += 3) {
      r = run("{fn quelmark_require_rushdrain}SELECT a, b FROM bulk_t ORDER BY a", "Z", 1, &err);
      if (err || !r) fail("export", err);
      for (int i = 0; i < 10 + k * 3000; ++i) {
        int32_t nBytes = 0;
        void* row = NULL;
        hwFetchRow(0, r, &err, &nBytes, &row);
        if (err || !row) fail("export row", err);
        hwFreePointer(0, row);
      }
      hwCloseRows(0, r, &err);
      if (err) fail("closing an export before its last row", err);
    }
    /* A cancel while the export is read ends it with the cancel error. */
    r = run("{fn quelmark_require_rushdrain}SELECT a, b FROM bulk_t ORDER BY a", "Z", 1, &err);
    if (err || !r) fail("export", err);
    for (int i = 0; i < 10; ++i) {
      int32_t nBytes = 0;
      void* row = NULL;
      hwFetchRow(0, r, &err, &nBytes, &row);
      if (err || !row) fail("export row", err);
      hwFreePointer(0, row);
    }
    hwCancelRequest(0, g_uConn, &err);
    if (err) fail("cancel", err);
    for (int i = 0; i < 200000; ++i) {
      int32_t nBytes = 0;
      void* row = NULL;
      hwFetchRow(0, r, &err, &nBytes, &row);
      if (err || !row) break;
      hwFreePointer(0, row);
    }
    /* Never the bare text of the context. (A fetch that finds the rows
       closed already by the cancel's own thread reports a closed cursor, or
       their end: that road is the fetch's.) */
    if (contains(err, "context canceled") && !contains(err, "[Error 530] [SQLState HY000]"))
      fail("a cancelled export gives the cancel error", err);
    if (err) hwFreePointer(0, err);
    err = NULL;
    hwCloseRows(0, r, &err);
    if (err) hwFreePointer(0, err);
    /* A CSV path with a line feed is refused; nothing is written. */
    char path[700], text[1400];
    snprintf(path, sizeof path, "%s/nl\nx.csv", scratch);
    snprintf(text, sizeof text, "{fn quelmark_write_csv(%s)}SELECT a, b FROM bulk_t", path);
    r = run(text, "Z", 1, &err);
    if (!contains(err, "[Error 575]")) fail("a CSV path with a line feed must be refused", err);
    hwFreePointer(0, err);
    if (r) closeRows(r);
    char path2[700];
    snprintf(path2, sizeof path2, "%s/nl\rx.csv", scratch);
    if (access(path, F_OK) == 0 || access(path2, F_OK) == 0) fail("a file was written for the refused path", NULL);
    /* Another user's file is the system's to allow: root writes it. */
    if (geteuid() == 0) {
      snprintf(path, sizeof path, "%s/theirs.csv", scratch);
      writeFile(path, "theirs\n");
      if (chown(path, 4242, 4242) != 0) fail("chown", NULL);
      snprintf(text, sizeof text, "{fn quelmark_write_csv(%s)}SELECT a, b FROM bulk_t", path);
      r = run(text, "Z", 1, &err);
      if (err) fail("an export to a file the system lets the user write", err);
      if (r) closeRows(r);
      FILE* f = fopen(path, "r");
      char line[32] = {0};
      if (!f || !fgets(line, sizeof line, f) || strcmp(line, "a,b\n") != 0) fail("the export was not written", NULL);
      fclose(f);
      remove(path);
    }
    printf("export: early closes succeed, bad paths refused\n");
  } else {
    r = run(insert, block, uSize, &err);
    if (err || !r) fail("bulk load", err);
    expectActivity(r, (uint64_t)n, "the load's activity count");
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
