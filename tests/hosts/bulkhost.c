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
                                             the same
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

   Exit status 0 when every check passed, 1 on the first failure. */
#include <inttypes.h>
#include <pthread.h>
#include <sys/stat.h>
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

/* The first value of the first row of a query, as a number. */
static int64_t scalarOn(uint64_t uConn, const char* text) {
  char* err = NULL;
  uint64_t r = runOn(uConn, text, "Z", 1, &err);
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

static int64_t scalar(const char* text) { return scalarOn(g_uConn, text); }

static void* canceller(void* arg) {
  (void)arg;
  sleep(1);
  char* err = NULL;
  hwCancelRequest(0, g_uConn, &err);
  if (err) hwFreePointer(0, err);
  return NULL;
}

static char g_params[1024];
static uint64_t g_uWatch;          /* a second connection that looks at the table */
static int g_nWatchFor;            /* the rows it waits for */
static int g_bClose;               /* it then closes the loading connection, else cancels its request */

static uint64_t connectNew(void) {
  char* err = NULL;
  uint64_t u = 0;
  hwCreateConnection(0, "", g_params, &err, &u);
  if (err) fail("connect", err);
  return u;
}

/* Once every row is in the table (the server delays its answer to END
   LOADING after moving them), the loading connection is closed or its
   request cancelled. Bounded: 60 s of looking. */
static void* lateHand(void* arg) {
  (void)arg;
  for (int i = 0; i < 600 && scalarOn(g_uWatch, "SELECT COUNT(*) FROM bulk_t") != g_nWatchFor; ++i) usleep(100000);
  char* err = NULL;
  if (g_bClose) {
    hwCloseConnection(0, g_uConn, &err);
    if (err) fail("close from the other thread", err);
  } else {
    hwCancelRequest(0, g_uConn, &err);
    if (err) hwFreePointer(0, err);
  }
  return NULL;
}

static int contains(const char* s, const char* part) { return s && strstr(s, part) != NULL; }

static void writeFile(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (!f) fail("cannot write a scratch file", NULL);
  fputs(text, f);
  fclose(f);
}

/* Rows 1..n as CSV (a header line first); record nBad gets a third field. */
static char* csvText(int n, int nBad) {
  char* s = malloc((size_t)n * 40 + 16);
  char* p = s + sprintf(s, "a,b\n");
  for (int k = 1; k <= n; ++k) p += sprintf(p, k == nBad ? "%d,v%d,extra\n" : "%d,v%d\n", k, k);
  return s;
}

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

/* Every row of a query as text: values joined by '|', each row ended by '\n'. */
static char* queryText(const char* text) {
  char* err = NULL;
  uint64_t r = run(text, "Z", 1, &err);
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
        snprintf(value, sizeof value, "%" PRId32, (int32_t)(((uint32_t)v[i] << 24) | ((uint32_t)v[i + 1] << 16) |
                                                            ((uint32_t)v[i + 2] << 8) | v[i + 3]));
        i += 4;
      } else if (tag == 'L') {
        uint64_t x = 0;
        for (int j = 0; j < 8; ++j) x = (x << 8) | v[i + j];
        snprintf(value, sizeof value, "%" PRId64, (int64_t)x);
        i += 8;
      } else if (tag != 'N') {
        uint64_t n = 0;
        for (int j = 0; j < 8; ++j) n = (n << 8) | v[i + j];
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
  uint64_t uCount = 0;
  hwResultMetaData(0, r, &err, &uCount, NULL, NULL, NULL, NULL);
  if (err || uCount != 2) fail("the load's activity count counts the two rows that fit", err);
  closeRows(r);
  free(block);
  expectText("SELECT k, d FROM dec_wl ORDER BY k", "1|1.25\n3|-3.50\n");
  char* errors = queryText("{fn quelmark_nativesql}{fn quelmark_get_errors}INSERT INTO dec_wl (k, d) VALUES (?, ?)");
  if (!contains(errors, "[Error 2616]") || !contains(errors, "Batched row 2 failed"))
    fail("the load reports the row too wide for its column", errors);
  free(errors);
  printf("decimals: exact on the INSERT road, the bound and the CSV load; too wide refused\n");
}

static void expectRows(int64_t n, const char* what) {
  if (scalar("SELECT COUNT(*) FROM bulk_t") != n) fail(what, NULL);
  if (scalar("SELECT COUNT(DISTINCT a) FROM bulk_t") != n) fail(what, NULL);
  if (n && scalar("SELECT SUM(a) FROM bulk_t") != n * (n + 1) / 2) fail(what, NULL);
}

int main(int argc, char** argv) {
  const char* scratch = argc > 1 ? argv[1] : "/tmp";
  const char* mode = argc > 2 ? argv[2] : "load";
  const char* host = getenv("QM_SERVER_HOST");
  const char* port = getenv("QM_SERVER_PORT");
  const char* user = getenv("QM_SERVER_USER");
  const char* password = getenv("QM_SERVER_PASSWORD");
  if (!host || !port || !user || !password) fail("QM_SERVER_* are not set (run under with_server.sh)", NULL);
  if (strcmp(mode, "csvfix") == 0 || strcmp(mode, "export") == 0 || strcmp(mode, "decimals") == 0)
    (void)mkdir(scratch, 0700);
  snprintf(g_params, sizeof g_params,
           "{\"host\":\"%s\",\"dbs_port\":\"%s\",\"user\":\"%s\",\"password\":\"%s\",\"sslmode\":\"DISABLE\","
           "\"cop\":\"false\",\"sessions\":\"4\"}",
           host, port, user, password);
  char* err = NULL;
  g_uConn = connectNew();
  if (strcmp(mode, "decimals") == 0) {
    runDecimals(scratch);
    hwCloseConnection(0, g_uConn, &err);
    if (err) fail("close", err);
    return 0;
  }
  uint64_t r = run("CREATE TABLE bulk_t (a INTEGER, b VARCHAR(20))", "Z", 1, &err);
  if (err || !r) fail("CREATE TABLE", err);
  closeRows(r);

  const int n = strcmp(mode, "cancel") == 0 || strcmp(mode, "full") == 0 ? 1000 : 100000;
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
  } else if (strcmp(mode, "close") == 0 || strcmp(mode, "latecancel") == 0) {
    g_uWatch = connectNew();
    g_nWatchFor = n;
    g_bClose = strcmp(mode, "close") == 0;
    pthread_t t;
    pthread_create(&t, NULL, lateHand, NULL);
    r = run(insert, block, uSize, &err);
    pthread_join(t, NULL);
    if (err || !r) fail("a load whose rows are in the table reported failure", err);
    uint64_t uCount = 0;
    hwResultMetaData(0, r, &err, &uCount, NULL, NULL, NULL, NULL);
    if (err) fail("metadata of the load", err);
    if (uCount != (uint64_t)n) fail("the load's activity count", NULL);
    closeRows(r);
    if (g_bClose) {
      g_uConn = g_uWatch;
    } else {
      /* The connection goes on after a cancel that came too late. */
      if (scalar("SELECT COUNT(*) FROM bulk_t") != n) fail("the connection after the late cancel", NULL);
      hwCloseConnection(0, g_uWatch, &err);
      if (err) fail("close the watching connection", err);
    }
    expectRows(n, "rows in the table after the late close or cancel");
    printf("%s: the load kept its success with %d rows\n", mode, n);
  } else if (strcmp(mode, "full") == 0) {
    /* Five rows by an ordinary INSERT, then a load of rows 6..1005. */
    uint64_t uFew = 0;
    char* few = bindBlock(5, &uFew);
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
    /* Another user's file is not written over. */
    if (geteuid() == 0) {
      snprintf(path, sizeof path, "%s/theirs.csv", scratch);
      writeFile(path, "theirs\n");
      if (chown(path, 4242, 4242) != 0) fail("chown", NULL);
      snprintf(text, sizeof text, "{fn quelmark_write_csv(%s)}SELECT a, b FROM bulk_t", path);
      r = run(text, "Z", 1, &err);
      if (!contains(err, "belongs to another user")) fail("another user's file must be refused", err);
      hwFreePointer(0, err);
      if (r) closeRows(r);
      FILE* f = fopen(path, "r");
      char line[32] = {0};
      if (!f || !fgets(line, sizeof line, f) || strcmp(line, "theirs\n") != 0) fail("their file was changed", NULL);
      fclose(f);
      remove(path);
    }
    printf("export: early closes succeed, bad paths refused\n");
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
