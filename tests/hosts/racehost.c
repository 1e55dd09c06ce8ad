/* Races around cancel and close as a multi-threaded host meets them, on the
   generic C family and on the ODBC driver, whose entry points are called
   directly (no driver manager in between, which would stop a call on a
   handle that another thread frees before the driver sees it):

       racehost SECONDS [hw|odbc|both] [races|hunt|shared|all|handles|sweep|diag|refusals] [TRIALS]

   against the simulated server that with_server.sh started. Three kinds of
   check (the first two by default, "races"):
   - sweeps: a cancel from another thread at stepped delays while a result is
     read. A result may end early only with an error (generic family: the
     cancel's [Error 530]; ODBC: HY008, or the request's own interruption),
     never as if it were whole;
   - a hunt of SECONDS for each family: 8 threads run a request and read its
     rows to the end, over and over, while a canceller cancels and a closer
     closes connections (generic family) or frees statements (ODBC) at
     random. Every result read to its end without an error is whole and in
     order; any call may fail. With "hunt", only the hunts run;
   - one handle used by two threads (TRIALS trials of each case, 200 by
     default; with "shared" or "all"): a close of the rows or of their
     connection from another thread while a result is read, and two threads
     reading one rows handle, and hwResultMetaData beside a reader (generic
     family); SQLFreeStmt(SQL_CLOSE), SQLExecDirect, SQLDisconnect and
     SQLPrepare from another thread while a statement's result is read with
     SQLFetch and SQLGetData (ODBC). Every call answers (no crash), every
     result that ends without an error is whole, two readers of one rows
     handle both reach its end without an error, each row read once, and the
     metadata of a result answers whole until its rows handle is closed.
   Built against a ThreadSanitizer build of the library, a data race ends the
   program with TSan's report (TSAN_OPTIONS halt_on_error=1).

   With "shared", the ODBC cases of one connection, descriptor or
   environment used by two threads follow (each a share of TRIALS; alone
   with "handles", one group with "descriptors", "connections",
   "environments" or "connects"): record fields of an explicitly allocated
   descriptor set beside SQLCopyDesc and SQLGetDescField, or beside its
   free; SQLDisconnect beside SQLGetInfo, SQLGetDiagRec, SQLAllocHandle and
   SQLEndTran, two threads setting the isolation level; environment
   attributes and SQLEndTran of the environment beside a disconnect; and,
   over TCP and TLS, SQLDriverConnect beside a second connect (08002), the
   free of its handle and the other connection calls. Every answer is what
   the call did, and no connect leaves a session open on the server (its
   events file, QM_EVENTS, counts them). With "sweep", every ODBC call
   against every other call on one environment, connection, descriptor and
   statement, TRIALS trials a pair: no crash, no hang, no race.

   The diagnostics (with "shared", 1 s a handle; alone with "diag", SECONDS
   a handle): every diagnostics call, narrow and wide, every field, on each
   kind of handle while another thread makes calls there that post and
   clear records: a record read is whole, SQL_NO_DATA writes nothing. And
   (with "shared") every statement call beside a request that holds the
   statement past the bound of the wait for its turn; (with "refusals",
   against a server that answers logons late) every connection call beside
   a connect: a refused call reads its own refusal, the holder's call its
   own records.

   Exit status 0 when every check held, 1 on the first failure. */
#include <inttypes.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_hw.h>

#ifndef RACEHOST_NO_ODBC
#include <sql.h>
#include <sqlext.h>
#endif

#define WORKERS 8
#define SWEEP_ROWS 5000
#define HUNT_ROWS 2000

static const char* g_host;
static const char* g_port;
static const char* g_user;
static const char* g_password;
static double g_seconds;
static int g_trials = 200;

static void failf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "FAIL: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  fflush(stdout);
  fflush(stderr);
  _exit(1); /* other threads still run: no exit handlers under them */
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void sleepMicros(long us) {
  if (us <= 0) return;
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, NULL);
}

/* The request of n rows (x, a text of 100 letters) for x = 1..n, in order:
   with answers of at most 64 KiB (max_message_body), reading them takes
   several messages. */
static void rowsQuery(char* out, size_t cap, int n) {
  snprintf(out, cap,
           "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %d) "
           "SELECT x, '%s' AS t FROM n",
           n,
           "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv");
}

/* ---- the generic C family ---- */

static uint64_t be(const unsigned char* p, int n) {
  uint64_t u = 0;
  for (int i = 0; i < n; ++i) u = (u << 8) | p[i];
  return u;
}

/* The first value of a row block as a number; -1 when it is none. */
static int64_t firstValue(const unsigned char* b, int32_t n) {
  if (n < 1) return -1;
  switch (b[0]) {
    case 'I':
      return n >= 5 ? (int32_t)(uint32_t)be(b + 1, 4) : -1;
    case 'L':
      return n >= 9 ? (int64_t)be(b + 1, 8) : -1;
    case 'D': {
      if (n < 9) return -1;
      uint64_t u = be(b + 1, 8);
      double d;
      memcpy(&d, &u, 8);
      return (int64_t)d;
    }
    default: {
      /* a text form: tag, 8-byte length, the digits */
      if (n < 9) return -1;
      uint64_t len = be(b + 1, 8);
      if (len > 20 || (uint64_t)n < 9 + len) return -1;
      char s[24];
      memcpy(s, b + 9, (size_t)len);
      s[len] = '\0';
      return strtoll(s, NULL, 10);
    }
  }
}

/* Frees an error text and forgets it: a call that succeeds leaves the
   pointer as it found it. */
static void freeError(char** perr) {
  if (*perr) hwFreePointer(0, *perr);
  *perr = NULL;
}

static uint64_t hwConnect(char** perr) {
  char params[1024];
  snprintf(params, sizeof params,
           "{\"host\":\"%s\",\"dbs_port\":\"%s\",\"user\":\"%s\",\"password\":\"%s\",\"sslmode\":\"DISABLE\","
           "\"cop\":\"false\",\"max_message_body\":\"65536\"}",
           g_host, g_port, g_user, g_password);
  uint64_t h = 0;
  *perr = NULL;
  hwCreateConnection(0, "", params, perr, &h);
  return h;
}

/* Whether a request failed because its connection is gone: a cancel that
   lands while a fetch reads the body of the server's next message ends the
   session (its answers would be out of step), and the handle's later
   requests fail until the host opens a new connection. */
static int connectionLost(const char* err) { return strstr(err, "the connection is closed") != NULL; }

static uint64_t hwRun(uint64_t conn, const char* text, char** perr) {
  static const unsigned char noRows[] = {'Z'};
  uint64_t r = 0;
  *perr = NULL;
  hwCreateRows(0, conn, text, 1, noRows, perr, &r);
  return r;
}

/* Reads the rows of r to their end: the count read, in order from 1 (else
   *pbOrder is cleared), and the error that ended them (none at their end). */
/* The request on *pConn, or on a new connection when that one's session was
   lost by an earlier trial (*pbLost tells which, when asked). */
static uint64_t hwRunOnLiveSession(uint64_t* pConn, const char* text, char** perr, int* pbLost) {
  uint64_t r = hwRun(*pConn, text, perr);
  if (pbLost) *pbLost = 0;
  if (!*perr || !connectionLost(*perr)) return r;
  if (pbLost) *pbLost = 1;
  freeError(perr);
  hwCloseConnection(0, *pConn, perr);
  freeError(perr);
  *pConn = hwConnect(perr);
  if (*perr) failf("hwCreateConnection: %s", *perr);
  return hwRun(*pConn, text, perr);
}

static int hwReadAll(uint64_t r, char** perr, int* pbOrder) {
  int n = 0;
  *pbOrder = 1;
  for (;;) {
    int32_t nBytes = 0;
    void* row = NULL;
    *perr = NULL;
    hwFetchRow(0, r, perr, &nBytes, &row);
    if (*perr || !row) return n;
    if (firstValue(row, nBytes) != n + 1) *pbOrder = 0;
    hwFreePointer(0, row);
    /* A host works on its rows: the read lasts long enough for a cancel to
       land in it. */
    if (++n % 50 == 0) sleepMicros(100);
  }
}

typedef struct {
  uint64_t conn;
  long delayMicros;
} CancelArg;

static void* cancelAfter(void* p) {
  CancelArg* a = p;
  sleepMicros(a->delayMicros);
  char* err = NULL;
  hwCancelRequest(0, a->conn, &err);
  if (err) failf("hwCancelRequest: %s", err);
  return NULL;
}

/* A cancel 0 to 4 ms after the request returned, while its rows are read:
   the rows end early only with the cancel's error. */
static void hwSweep(void) {
  char* err = NULL;
  uint64_t conn = hwConnect(&err);
  if (err) failf("hwCreateConnection: %s", err);
  char sql[256];
  rowsQuery(sql, sizeof sql, SWEEP_ROWS);
  /* The time one result takes to read: the cancels land over it. */
  uint64_t r = hwRun(conn, sql, &err);
  if (err) failf("the sweep's request: %s", err);
  int bOrder = 0;
  double t0 = now();
  if (hwReadAll(r, &err, &bOrder) != SWEEP_ROWS || err || !bOrder) failf("a result read without a cancel");
  const double readMicros = (now() - t0) * 1e6;
  hwCloseRows(0, r, &err);
  int nCut = 0, nWhole = 0;
  for (int trial = 0; trial < 40; ++trial) {
    r = hwRunOnLiveSession(&conn, sql, &err, NULL);
    if (err) failf("the sweep's request: %s", err);
    CancelArg a = {conn, (long)(readMicros * trial / 40)};
    pthread_t t;
    pthread_create(&t, NULL, cancelAfter, &a);
    const int n = hwReadAll(r, &err, &bOrder);
    pthread_join(t, NULL);
    if (!bOrder) failf("the rows of a request came out of order");
    if (err) {
      if (!strstr(err, "[Error 530] [SQLState HY000]")) failf("rows ended by another error: %s", err);
      ++nCut;
      freeError(&err);
    } else if (n != SWEEP_ROWS) {
      failf("rows cut short without an error: %d of %d rows read", n, SWEEP_ROWS);
    } else {
      ++nWhole;
    }
    hwCloseRows(0, r, &err);
    freeError(&err);
  }
  /* The last trial's cancel may have taken the session down as it read. */
  hwCloseConnection(0, conn, &err);
  if (err && !connectionLost(err)) failf("hwCloseConnection: %s", err);
  freeError(&err);
  printf("hw sweep: %d results cut by the cancel with its error, %d read whole (a read takes %.1f ms)\n", nCut, nWhole,
         readMicros / 1e3);
}

static _Atomic uint64_t g_conns[WORKERS];
static atomic_int g_stop;
static atomic_long g_results;
static atomic_long g_cut;
static atomic_long g_failed;

static void* hwWorker(void* p) {
  const int i = (int)(intptr_t)p;
  char sql[256];
  rowsQuery(sql, sizeof sql, HUNT_ROWS);
  while (!atomic_load(&g_stop)) {
    char* err = NULL;
    uint64_t conn = atomic_load(&g_conns[i]);
    if (conn == 0) {
      conn = hwConnect(&err);
      if (err) failf("hwCreateConnection: %s", err);
      atomic_store(&g_conns[i], conn);
    }
    uint64_t r = hwRun(conn, sql, &err);
    if (err) {
      /* closed or cancelled under the request */
      atomic_fetch_add(&g_failed, 1);
      if (strstr(err, "[Error 299]") || connectionLost(err)) {
        uint64_t expected = conn;
        if (atomic_compare_exchange_strong(&g_conns[i], &expected, 0) && connectionLost(err)) {
          char* errClose = NULL;
          hwCloseConnection(0, conn, &errClose);
          if (errClose) hwFreePointer(0, errClose);
        }
      }
      freeError(&err);
      continue;
    }
    int bOrder = 0;
    const int n = hwReadAll(r, &err, &bOrder);
    if (!bOrder) failf("the rows of a request came out of order (another request's answer?)");
    if (err) {
      atomic_fetch_add(&g_cut, 1);
      freeError(&err);
    } else if (n != HUNT_ROWS) {
      failf("rows cut short without an error: %d of %d rows read", n, HUNT_ROWS);
    } else {
      atomic_fetch_add(&g_results, 1);
      char avail = '?';
      hwNextResult(0, r, &err, &avail);
      freeError(&err);
    }
    hwCloseRows(0, r, &err);
    freeError(&err);
  }
  return NULL;
}

static void* hwCanceller(void* p) {
  unsigned seed = 7;
  while (!atomic_load(&g_stop)) {
    sleepMicros(rand_r(&seed) % 40000);
    const uint64_t conn = atomic_load(&g_conns[rand_r(&seed) % WORKERS]);
    if (conn == 0) continue;
    char* err = NULL;
    hwCancelRequest(0, conn, &err);
    freeError(&err); /* closed meanwhile */
  }
  return NULL;
}

static void* hwCloser(void* p) {
  unsigned seed = 11;
  while (!atomic_load(&g_stop)) {
    sleepMicros(20000 + rand_r(&seed) % 100000);
    const int i = rand_r(&seed) % WORKERS;
    uint64_t conn = atomic_load(&g_conns[i]);
    if (conn == 0) continue;
    char* err = NULL;
    hwCloseConnection(0, conn, &err);
    freeError(&err);
    atomic_compare_exchange_strong(&g_conns[i], &conn, 0);
  }
  return NULL;
}

static void hwHunt(void) {
  atomic_store(&g_stop, 0);
  atomic_store(&g_results, 0);
  atomic_store(&g_cut, 0);
  atomic_store(&g_failed, 0);
  for (int i = 0; i < WORKERS; ++i) atomic_store(&g_conns[i], 0);
  pthread_t workers[WORKERS], canceller, closer;
  for (int i = 0; i < WORKERS; ++i) pthread_create(&workers[i], NULL, hwWorker, (void*)(intptr_t)i);
  pthread_create(&canceller, NULL, hwCanceller, NULL);
  pthread_create(&closer, NULL, hwCloser, NULL);
  sleepMicros((long)(g_seconds * 1e6));
  atomic_store(&g_stop, 1);
  for (int i = 0; i < WORKERS; ++i) pthread_join(workers[i], NULL);
  pthread_join(canceller, NULL);
  pthread_join(closer, NULL);
  for (int i = 0; i < WORKERS; ++i) {
    const uint64_t conn = atomic_load(&g_conns[i]);
    if (conn == 0) continue;
    char* err = NULL;
    hwCloseConnection(0, conn, &err);
    freeError(&err);
  }
  printf("hw hunt: %ld results read whole, %ld ended by an error, %ld requests failed\n", atomic_load(&g_results),
         atomic_load(&g_cut), atomic_load(&g_failed));
}

/* ---- one handle, two threads: the generic family ---- */

#define SHARED_ROWS 300
#define TWO_READER_ROWS 3000

typedef struct {
  uint64_t handle; /* the rows handle, or the connection (bConnection) */
  int bConnection;
  long delayMicros;
} CloseArg;

static void* closeAfter(void* p) {
  CloseArg* a = p;
  sleepMicros(a->delayMicros);
  char* err = NULL;
  if (a->bConnection) hwCloseConnection(0, a->handle, &err);
  else hwCloseRows(0, a->handle, &err);
  if (err) failf("%s from another thread: %s", a->bConnection ? "hwCloseConnection" : "hwCloseRows", err);
  return NULL;
}

/* Rows whose handle (or connection) another thread closes at a random moment
   0 to 0.5 ms into the read: the reader reads them whole, or its fetch fails
   with an error that says the rows were taken away; a null block without an
   error before the last row would pass a short result off as whole. */
static void hwCloseWhileReading(int bConnection) {
  char sql[256];
  rowsQuery(sql, sizeof sql, SHARED_ROWS);
  unsigned seed = bConnection ? 23 : 29;
  char* err = NULL;
  uint64_t conn = hwConnect(&err);
  if (err) failf("hwCreateConnection: %s", err);
  int nWhole = 0, nCut = 0, nLost = 0;
  for (int trial = 0; trial < g_trials; ++trial) {
    /* A close that lands while a fetch waits for the server's next message
       may end the session (see connectionLost). */
    int bLost = 0;
    uint64_t r = hwRunOnLiveSession(&conn, sql, &err, &bLost);
    nLost += bLost;
    if (err) failf("the request: %s", err);
    CloseArg a = {bConnection ? conn : r, bConnection, (long)(rand_r(&seed) % 500)};
    pthread_t t;
    pthread_create(&t, NULL, closeAfter, &a);
    int bOrder = 0;
    const int n = hwReadAll(r, &err, &bOrder);
    pthread_join(t, NULL);
    if (!bOrder) failf("the rows of a request came out of order");
    if (!err) {
      if (n != SHARED_ROWS) failf("rows cut short by a close without an error: %d of %d rows read", n, SHARED_ROWS);
      ++nWhole;
    } else {
      if (!strstr(err, "is not a valid rows handle") && !(bConnection && strstr(err, "[Error 596]")))
        failf("rows taken by a close ended with another error: %s", err);
      ++nCut;
      freeError(&err);
    }
    if (bConnection) {
      conn = hwConnect(&err);
      if (err) failf("hwCreateConnection: %s", err);
    }
  }
  hwCloseConnection(0, conn, &err);
  if (err && !connectionLost(err)) failf("hwCloseConnection: %s", err);
  freeError(&err);
  printf("hw %s from another thread: %d results read whole, %d ended by an error, %d sessions lost\n",
         bConnection ? "hwCloseConnection" : "hwCloseRows", nWhole, nCut, nLost);
}

typedef struct {
  uint64_t r;
  atomic_int* seen; /* per row, the times it was read */
  int nRead;
  char* err;
} ReaderArg;

static void* readShared(void* p) {
  ReaderArg* a = p;
  for (;;) {
    int32_t nBytes = 0;
    void* row = NULL;
    a->err = NULL;
    hwFetchRow(0, a->r, &a->err, &nBytes, &row);
    if (a->err || !row) return NULL;
    const int64_t v = firstValue(row, nBytes);
    hwFreePointer(0, row);
    if (v < 1 || v > TWO_READER_ROWS) failf("a row that the result does not hold: %" PRId64, v);
    atomic_fetch_add(&a->seen[v - 1], 1);
    ++a->nRead;
  }
}

/* Two threads read one rows handle to its end: every row reaches one of
   them, once, and both see the end as the end (a null block, no error). */
static void hwTwoReaders(void) {
  char sql[256];
  rowsQuery(sql, sizeof sql, TWO_READER_ROWS);
  char* err = NULL;
  uint64_t conn = hwConnect(&err);
  if (err) failf("hwCreateConnection: %s", err);
  static atomic_int seen[TWO_READER_ROWS];
  const int nTrials = g_trials / 10 > 10 ? g_trials / 10 : 10;
  for (int trial = 0; trial < nTrials; ++trial) {
    uint64_t r = hwRun(conn, sql, &err);
    if (err) failf("the request: %s", err);
    for (int i = 0; i < TWO_READER_ROWS; ++i) atomic_store(&seen[i], 0);
    ReaderArg a[2] = {{r, seen, 0, NULL}, {r, seen, 0, NULL}};
    pthread_t t[2];
    for (int i = 0; i < 2; ++i) pthread_create(&t[i], NULL, readShared, &a[i]);
    for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);
    for (int i = 0; i < 2; ++i)
      if (a[i].err) failf("a reader of a shared rows handle did not see its end as the end: %s", a[i].err);
    for (int i = 0; i < TWO_READER_ROWS; ++i)
      if (atomic_load(&seen[i]) != 1) failf("row %d was read %d times", i + 1, atomic_load(&seen[i]));
    hwCloseRows(0, r, &err);
    if (err) failf("hwCloseRows: %s", err);
  }
  hwCloseConnection(0, conn, &err);
  if (err) failf("hwCloseConnection: %s", err);
  printf("hw two readers of one rows handle: %d results, every row read once, both at the end\n", nTrials);
}

typedef struct {
  uint64_t r;
  atomic_int* pbDone; /* the reader reached the end */
  long nCalls;
} MetaArg;

/* The metadata of r, which must name its two columns without an error. */
static void checkMetaData(uint64_t r) {
  char* err = NULL;
  int32_t n = 0;
  void* block = NULL;
  hwResultMetaData(0, r, &err, NULL, NULL, NULL, &n, &block);
  if (err) failf("hwResultMetaData while another thread reads the rows: %s", err);
  /* S, an 8-byte length, the column's name, as the first column's entry */
  const unsigned char* b = block;
  if (!block || n < 10 || b[0] != 'S' || be(b + 1, 8) != 1 || (b[9] != 'x' && b[9] != 'X'))
    failf("hwResultMetaData while another thread reads the rows: a block without the column x");
  hwFreePointer(0, block);
}

static void* metaWhileReading(void* p) {
  MetaArg* a = p;
  while (!atomic_load(a->pbDone)) {
    checkMetaData(a->r);
    ++a->nCalls;
  }
  return NULL;
}

/* One thread reads a result to its end while another reads its metadata
   over and over: the metadata of the current result answers whole, also
   after the reader's last fetch closed the cursor, until the rows handle
   is closed. */
static void hwMetaDataWhileReading(void) {
  char sql[256];
  rowsQuery(sql, sizeof sql, SHARED_ROWS);
  char* err = NULL;
  uint64_t conn = hwConnect(&err);
  if (err) failf("hwCreateConnection: %s", err);
  const int nTrials = g_trials / 10 > 10 ? g_trials / 10 : 10;
  long nCalls = 0;
  for (int trial = 0; trial < nTrials; ++trial) {
    uint64_t r = hwRun(conn, sql, &err);
    if (err) failf("the request: %s", err);
    atomic_int bDone = 0;
    MetaArg a = {r, &bDone, 0};
    pthread_t t;
    pthread_create(&t, NULL, metaWhileReading, &a);
    int bOrder = 0;
    const int n = hwReadAll(r, &err, &bOrder);
    atomic_store(&bDone, 1);
    pthread_join(t, NULL);
    if (err || n != SHARED_ROWS || !bOrder) failf("the reader beside hwResultMetaData: %d rows, %s", n, err ? err : "");
    checkMetaData(r);
    nCalls += a.nCalls + 1;
    hwCloseRows(0, r, &err);
    if (err) failf("hwCloseRows: %s", err);
  }
  hwCloseConnection(0, conn, &err);
  if (err) failf("hwCloseConnection: %s", err);
  printf("hw hwResultMetaData beside a reader: %d results, %ld metadata calls answered whole\n", nTrials, nCalls);
}

static void hwShared(void) {
  hwCloseWhileReading(0);
  hwCloseWhileReading(1);
  hwTwoReaders();
  hwMetaDataWhileReading();
}

/* ---- the ODBC driver ---- */

#ifndef RACEHOST_NO_ODBC

static SQLHENV g_henv;

static void diagState(SQLSMALLINT type, SQLHANDLE h, char* state, char* msg, size_t cap) {
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  state[0] = msg[0] = '\0';
  SQLGetDiagRec(type, h, 1, (SQLCHAR*)state, &native, (SQLCHAR*)msg, (SQLSMALLINT)cap, &len);
}

static void odbcConnectDbc(SQLHDBC hdbc) {
  char conn[1024];
  snprintf(conn, sizeof conn, "host=%s;dbs_port=%s;uid=%s;pwd={%s};sslmode=DISABLE;cop=false;max_message_body=65536",
           g_host, g_port, g_user, g_password);
  if (!SQL_SUCCEEDED(SQLDriverConnect(hdbc, NULL, (SQLCHAR*)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT))) {
    char state[8], msg[1024];
    diagState(SQL_HANDLE_DBC, hdbc, state, msg, sizeof msg);
    failf("SQLDriverConnect: %s %s", state, msg);
  }
}

static SQLHDBC odbcConnect(void) {
  SQLHDBC hdbc = NULL;
  if (SQLAllocHandle(SQL_HANDLE_DBC, g_henv, &hdbc) != SQL_SUCCESS) failf("SQLAllocHandle DBC");
  odbcConnectDbc(hdbc);
  return hdbc;
}

/* Whether the statement's last call failed because its connection is gone
   (see connectionLost). */
static int odbcConnectionLost(SQLHSTMT h) {
  static _Thread_local char msg[16384];
  char state[8];
  diagState(SQL_HANDLE_STMT, h, state, msg, sizeof msg);
  return connectionLost(msg);
}

/* A new session for hdbc (its statements are freed first). */
/* Reads a result's first column to its end with SQLFetch and SQLGetData,
   failing the run on a row out of order; *pn is the number of rows read and
   the answer the call that ended the read. */
static SQLRETURN odbcReadInOrder(SQLHSTMT h, const char* what, long paceMicros, int* pn) {
  SQLRETURN rc;
  int n = 0;
  for (;;) {
    rc = SQLFetch(h);
    if (rc != SQL_SUCCESS) break;
    SQLINTEGER v = 0;
    rc = SQLGetData(h, 1, SQL_C_SLONG, &v, 0, NULL);
    if (rc != SQL_SUCCESS) break;
    if (v != n + 1) failf("%s: row %d holds %d (another request's answer?)", what, n + 1, (int)v);
    if (++n % 50 == 0) sleepMicros(paceMicros);
  }
  *pn = n;
  return rc;
}

static void odbcReconnect(SQLHDBC hdbc, SQLHSTMT* ph) {
  if (*ph) SQLFreeHandle(SQL_HANDLE_STMT, *ph);
  *ph = NULL;
  SQLDisconnect(hdbc);
  odbcConnectDbc(hdbc);
  if (SQLAllocHandle(SQL_HANDLE_STMT, hdbc, ph) != SQL_SUCCESS) failf("SQLAllocHandle STMT");
}

typedef struct {
  SQLHSTMT h;
  long delayMicros;
} OdbcCancelArg;

static void* odbcCancelAfter(void* p) {
  OdbcCancelArg* a = p;
  sleepMicros(a->delayMicros);
  SQLCancel(a->h);
  return NULL;
}

/* SQLCancel at stepped delays over "SLEEP 0.01; SELECT 5": the request fails
   with its interruption, or its second result comes (5), or it is lost with
   HY008; never the end of the results before it. */
static void odbcSweep(void) {
  SQLHDBC hdbc = odbcConnect();
  SQLHSTMT h = NULL;
  if (SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h) != SQL_SUCCESS) failf("SQLAllocHandle STMT");
  int nInterrupted = 0, nLost = 0, nWhole = 0;
  char state[8], msg[1024];
  for (int trial = 0; trial < 60; ++trial) {
    OdbcCancelArg a = {h, (long)(trial % 30) * 600};
    pthread_t t;
    pthread_create(&t, NULL, odbcCancelAfter, &a);
    SQLRETURN rc = SQLExecDirect(h, (SQLCHAR*)"SLEEP 0.01; SELECT 5", SQL_NTS);
    pthread_join(t, NULL);
    if (rc == SQL_ERROR) {
      ++nInterrupted;
      if (odbcConnectionLost(h)) odbcReconnect(hdbc, &h);
      else SQLFreeStmt(h, SQL_CLOSE);
      continue;
    }
    if (!SQL_SUCCEEDED(rc)) failf("SQLExecDirect answered %d", (int)rc);
    rc = SQLFetch(h); /* the SLEEP's result has no rows */
    if (rc == SQL_ERROR) {
      diagState(SQL_HANDLE_STMT, h, state, msg, sizeof msg);
      if (strcmp(state, "HY008") != 0) failf("SQLFetch after a cancel: %s %s", state, msg);
    }
    rc = SQLMoreResults(h);
    if (rc == SQL_NO_DATA) failf("the second result was lost without an error (SQLMoreResults: SQL_NO_DATA)");
    if (rc == SQL_ERROR) {
      diagState(SQL_HANDLE_STMT, h, state, msg, sizeof msg);
      if (strcmp(state, "HY008") != 0) failf("SQLMoreResults after a cancel: %s %s", state, msg);
      ++nLost;
    } else {
      rc = SQLFetch(h);
      if (rc == SQL_ERROR) {
        diagState(SQL_HANDLE_STMT, h, state, msg, sizeof msg);
        if (strcmp(state, "HY008") != 0) failf("SQLFetch of the second result: %s %s", state, msg);
        ++nLost;
      } else {
        SQLINTEGER v = 0;
        if (rc != SQL_SUCCESS || SQLGetData(h, 1, SQL_C_SLONG, &v, 0, NULL) != SQL_SUCCESS || v != 5)
          failf("the second result without its row 5");
        ++nWhole;
      }
    }
    SQLFreeStmt(h, SQL_CLOSE);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  printf("odbc sweep: %d requests interrupted, %d results lost with HY008, %d read whole\n", nInterrupted, nLost,
         nWhole);
}

static _Atomic(SQLHSTMT) g_stmts[WORKERS];

static void* odbcWorker(void* p) {
  const int i = (int)(intptr_t)p;
  SQLHDBC hdbc = odbcConnect();
  char sql[256];
  rowsQuery(sql, sizeof sql, HUNT_ROWS);
  unsigned seed = 100 + (unsigned)i;
  while (!atomic_load(&g_stop)) {
    SQLHSTMT h = atomic_load(&g_stmts[i]);
    if (h == NULL) {
      if (SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h) != SQL_SUCCESS) failf("SQLAllocHandle STMT");
      atomic_store(&g_stmts[i], h);
    }
    const int bTwo = rand_r(&seed) % 4 == 0;
    SQLRETURN rc = SQLExecDirect(h, (SQLCHAR*)(bTwo ? "SLEEP 0.01; SELECT 5" : sql), SQL_NTS);
    if (rc == SQL_INVALID_HANDLE) { /* freed by the closer */
      atomic_compare_exchange_strong(&g_stmts[i], &h, NULL);
      continue;
    }
    if (rc != SQL_SUCCESS) {
      atomic_fetch_add(&g_failed, 1);
      if (odbcConnectionLost(h)) {
        /* The statement goes with the session (unless the closer frees it
           first: then this free answers SQL_INVALID_HANDLE). */
        SQLHSTMT expected = h;
        if (atomic_compare_exchange_strong(&g_stmts[i], &expected, NULL)) {
          odbcReconnect(hdbc, &h);
          atomic_store(&g_stmts[i], h);
        }
      }
      continue;
    }
    if (bTwo) {
      SQLFetch(h);
      rc = SQLMoreResults(h);
      if (rc == SQL_NO_DATA) failf("the second result was lost without an error");
      continue;
    }
    int n = 0;
    rc = odbcReadInOrder(h, "a request beside another thread's call", 100, &n);
    if (rc == SQL_NO_DATA) {
      if (n != HUNT_ROWS) failf("rows cut short without an error (SQL_NO_DATA after %d of %d rows)", n, HUNT_ROWS);
      atomic_fetch_add(&g_results, 1);
      SQLMoreResults(h);
    } else {
      atomic_fetch_add(&g_cut, 1);
    }
    if (rc == SQL_INVALID_HANDLE) atomic_compare_exchange_strong(&g_stmts[i], &h, NULL);
  }
  /* The worker's statement, if the closer left it, goes with the connection. */
  SQLHSTMT h = atomic_exchange(&g_stmts[i], NULL);
  if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
  SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  return NULL;
}

static void* odbcCanceller(void* p) {
  unsigned seed = 13;
  while (!atomic_load(&g_stop)) {
    sleepMicros(rand_r(&seed) % 40000);
    SQLHSTMT h = atomic_load(&g_stmts[rand_r(&seed) % WORKERS]);
    if (h) SQLCancel(h);
  }
  return NULL;
}

static void* odbcCloser(void* p) {
  unsigned seed = 17;
  while (!atomic_load(&g_stop)) {
    sleepMicros(rand_r(&seed) % 30000);
    const int i = rand_r(&seed) % WORKERS;
    SQLHSTMT h = atomic_load(&g_stmts[i]);
    if (h == NULL) continue;
    /* Freed under the worker's feet: its calls on h answer SQL_INVALID_HANDLE. */
    if (SQLFreeHandle(SQL_HANDLE_STMT, h) == SQL_SUCCESS) atomic_compare_exchange_strong(&g_stmts[i], &h, NULL);
  }
  return NULL;
}

static void odbcHunt(void) {
  atomic_store(&g_stop, 0);
  atomic_store(&g_results, 0);
  atomic_store(&g_cut, 0);
  atomic_store(&g_failed, 0);
  for (int i = 0; i < WORKERS; ++i) atomic_store(&g_stmts[i], NULL);
  pthread_t workers[WORKERS], canceller, closer;
  for (int i = 0; i < WORKERS; ++i) pthread_create(&workers[i], NULL, odbcWorker, (void*)(intptr_t)i);
  pthread_create(&canceller, NULL, odbcCanceller, NULL);
  pthread_create(&closer, NULL, odbcCloser, NULL);
  sleepMicros((long)(g_seconds * 1e6));
  atomic_store(&g_stop, 1);
  pthread_join(canceller, NULL);
  pthread_join(closer, NULL);
  for (int i = 0; i < WORKERS; ++i) pthread_join(workers[i], NULL);
  printf("odbc hunt: %ld results read whole, %ld ended by an error, %ld requests failed\n",
         atomic_load(&g_results), atomic_load(&g_cut), atomic_load(&g_failed));
}

/* ---- one statement, two threads ---- */

#define ODBC_SHARED_ROWS 1500

enum { OTHER_CLOSE, OTHER_EXECUTE, OTHER_DISCONNECT };
static const char* const OTHER_NAMES[] = {"SQLFreeStmt(SQL_CLOSE)", "SQLExecDirect", "SQLDisconnect"};

typedef struct {
  int what;
  SQLHDBC hdbc;
  SQLHSTMT h;
  long delayMicros;
  SQLRETURN rc;
} OtherCallArg;

static void* otherCallAfter(void* p) {
  OtherCallArg* a = p;
  sleepMicros(a->delayMicros);
  switch (a->what) {
    case OTHER_CLOSE:
      a->rc = SQLFreeStmt(a->h, SQL_CLOSE);
      break;
    case OTHER_EXECUTE:
      /* A result of one row whose value the reader's result never holds. */
      a->rc = SQLExecDirect(a->h, (SQLCHAR*)"SELECT -1", SQL_NTS);
      break;
    default:
      a->rc = SQLDisconnect(a->hdbc);
      break;
  }
  return NULL;
}

/* A thread runs a SELECT of 1,500 rows and reads it with SQLFetch and
   SQLGetData while another thread, 0 to 3 ms into the read, closes the statement's
   result, runs another request on the statement, or disconnects its
   connection (which frees the statement). The calls are serialized: each
   answers, and the reader's result ends at its last row, or with an error
   (after the disconnect: the statement is no handle any more), or (another
   request having taken the statement's result) with that request's one row
   -1; never with SQL_NO_DATA before. */
static void odbcOtherCallWhileReading(int what) {
  char sql[256];
  rowsQuery(sql, sizeof sql, ODBC_SHARED_ROWS);
  unsigned seed = 31 + (unsigned)what;
  SQLHDBC hdbc = odbcConnect();
  SQLHSTMT h = NULL;
  int nWhole = 0, nErrors = 0, nTaken = 0;
  char state[8], msg[1024];
  for (int trial = 0; trial < g_trials; ++trial) {
    if (h == NULL && SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h) != SQL_SUCCESS) failf("SQLAllocHandle STMT");
    SQLRETURN rc = SQLExecDirect(h, (SQLCHAR*)sql, SQL_NTS);
    if (rc != SQL_SUCCESS) {
      diagState(SQL_HANDLE_STMT, h, state, msg, sizeof msg);
      failf("SQLExecDirect: %s %s", state, msg);
    }
    OtherCallArg a = {what, hdbc, h, (long)(rand_r(&seed) % 3000), 99};
    pthread_t t;
    pthread_create(&t, NULL, otherCallAfter, &a);
    int n = 0, bTaken = 0;
    while (rc == SQL_SUCCESS) {
      rc = SQLFetch(h);
      if (rc != SQL_SUCCESS) break;
      SQLINTEGER v = 0;
      rc = SQLGetData(h, 1, SQL_C_SLONG, &v, 0, NULL);
      if (rc != SQL_SUCCESS) break;
      if (v == -1 && what == OTHER_EXECUTE) {
        bTaken = 1;
      } else if (bTaken || v != n + 1) {
        failf("%s from another thread: row %d holds %d", OTHER_NAMES[what], n + 1, (int)v);
      }
      ++n;
    }
    pthread_join(t, NULL);
    if (!SQL_SUCCEEDED(a.rc)) {
      if (what == OTHER_DISCONNECT) diagState(SQL_HANDLE_DBC, hdbc, state, msg, sizeof msg);
      else diagState(SQL_HANDLE_STMT, h, state, msg, sizeof msg);
      failf("%s from another thread answered %d: %s %s", OTHER_NAMES[what], (int)a.rc, state, msg);
    }
    if (rc == SQL_NO_DATA) {
      if (bTaken) ++nTaken;
      else if (n != ODBC_SHARED_ROWS)
        failf("%s from another thread: SQL_NO_DATA after %d of %d rows", OTHER_NAMES[what], n, ODBC_SHARED_ROWS);
      else ++nWhole;
    } else if (rc == SQL_ERROR || (rc == SQL_INVALID_HANDLE && what == OTHER_DISCONNECT)) {
      /* (SQLDisconnect frees the connection's statements: a call after it
         finds the statement gone.) */
      ++nErrors;
    } else {
      failf("%s from another thread: the reader's call answered %d", OTHER_NAMES[what], (int)rc);
    }
    if (what == OTHER_DISCONNECT) {
      /* The statement went with its connection. */
      h = NULL;
      odbcConnectDbc(hdbc);
    } else {
      SQLFreeStmt(h, SQL_CLOSE);
    }
  }
  if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
  SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  printf("odbc %s from another thread: %d results read whole, %d ended by an error, %d taken by the other request\n",
         OTHER_NAMES[what], nWhole, nErrors, nTaken);
}

typedef struct {
  SQLHSTMT h;
  long delayMicros;
  SQLRETURN rc;
} PrepareArg;

static void* prepareAfter(void* p) {
  PrepareArg* a = p;
  sleepMicros(a->delayMicros);
  a->rc = SQLPrepare(a->h, (SQLCHAR*)"SELECT -1", SQL_NTS);
  return NULL;
}

/* A thread prepares and executes a SELECT of 1,500 rows and reads it with
   SQLFetch and SQLGetData while another thread, at a random moment of the
   read (up to a little past the time one read takes), prepares another text
   on the same statement (which closes the result).
   The reader's result ends at its last row or with an error (HY010: the
   statement is prepared and not executed); never with SQL_NO_DATA before. */
static void odbcPrepareWhileReading(void) {
  char sql[256];
  rowsQuery(sql, sizeof sql, ODBC_SHARED_ROWS);
  unsigned seed = 37;
  SQLHDBC hdbc = odbcConnect();
  SQLHSTMT h = NULL;
  if (SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h) != SQL_SUCCESS) failf("SQLAllocHandle STMT");
  int nWhole = 0, nErrors = 0;
  char state[8], msg[1024];
  long readMicros = 0;
  for (int trial = -1; trial < g_trials; ++trial) {
    SQLRETURN rc = SQLPrepare(h, (SQLCHAR*)sql, SQL_NTS);
    if (rc == SQL_SUCCESS) rc = SQLExecute(h);
    if (rc != SQL_SUCCESS) {
      diagState(SQL_HANDLE_STMT, h, state, msg, sizeof msg);
      failf("SQLPrepare and SQLExecute: %s %s", state, msg);
    }
    if (trial < 0) {
      /* The time one read takes: the prepares land over it. */
      const double t0 = now();
      while (SQLFetch(h) == SQL_SUCCESS) SQLGetData(h, 1, SQL_C_SLONG, &(SQLINTEGER){0}, 0, NULL);
      readMicros = (long)((now() - t0) * 1e6) + 1;
      continue;
    }
    PrepareArg a = {h, (long)(rand_r(&seed) % (readMicros + readMicros / 5)), 99};
    pthread_t t;
    pthread_create(&t, NULL, prepareAfter, &a);
    int n = 0;
    rc = odbcReadInOrder(h, "SQLPrepare from another thread", 0, &n);
    pthread_join(t, NULL);
    if (a.rc != SQL_SUCCESS) {
      diagState(SQL_HANDLE_STMT, h, state, msg, sizeof msg);
      failf("SQLPrepare from another thread answered %d: %s %s", (int)a.rc, state, msg);
    }
    if (rc == SQL_NO_DATA) {
      if (n != ODBC_SHARED_ROWS)
        failf("SQLPrepare from another thread: SQL_NO_DATA after %d of %d rows", n, ODBC_SHARED_ROWS);
      ++nWhole;
    } else if (rc == SQL_ERROR) {
      diagState(SQL_HANDLE_STMT, h, state, msg, sizeof msg);
      if (strcmp(state, "HY010") != 0) failf("SQLPrepare from another thread: the reader got %s %s", state, msg);
      ++nErrors;
    } else {
      failf("SQLPrepare from another thread: the reader's call answered %d", (int)rc);
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  printf("odbc SQLPrepare from another thread: %d results read whole, %d ended by an error (a read takes %.1f ms)\n",
         nWhole, nErrors, readMicros / 1e3);
}

static void odbcShared(void) {
  odbcOtherCallWhileReading(OTHER_CLOSE);
  odbcOtherCallWhileReading(OTHER_EXECUTE);
  odbcOtherCallWhileReading(OTHER_DISCONNECT);
  odbcPrepareWhileReading();
}

/* ---- one connection, descriptor or environment, two threads ---- */

/* The server's sessions (its --events file, QM_EVENTS): those that began
   after a place in the file and have not ended. A session left open with no
   handle to reach it shows here. */
static const char* eventsPath(void) {
  const char* p = getenv("QM_EVENTS");
  if (!p || !*p) failf("QM_EVENTS names no events file (the server's --events): the sessions cannot be counted");
  return p;
}

static long eventsMark(void) {
  FILE* f = fopen(eventsPath(), "r");
  if (!f) return 0; /* nothing written yet */
  fseek(f, 0, SEEK_END);
  const long n = ftell(f);
  fclose(f);
  return n;
}

static int cmpLong(const void* a, const void* b) {
  const long x = *(const long*)a, y = *(const long*)b;
  return x < y ? -1 : x > y;
}

static int sessionsOpenSince(long mark) {
  FILE* f = fopen(eventsPath(), "r");
  if (!f) return 0;
  static long begun[1 << 17];
  int n = 0;
  char line[512];
  fseek(f, mark, SEEK_SET);
  while (fgets(line, sizeof line, f)) {
    long id = 0;
    if (sscanf(line, "session-begin %ld", &id) == 1) {
      if (n == (int)(sizeof begun / sizeof begun[0])) failf("more sessions than the count can hold");
      begun[n++] = id;
    }
  }
  qsort(begun, (size_t)n, sizeof begun[0], cmpLong);
  int nLeft = n;
  fseek(f, mark, SEEK_SET);
  while (fgets(line, sizeof line, f)) {
    long id = 0;
    if (sscanf(line, "session-end %ld", &id) != 1) continue;
    long* p = bsearch(&id, begun, (size_t)n, sizeof begun[0], cmpLong);
    if (p && *p >= 0) {
      *p = -1; /* (ended once) */
      --nLeft;
    }
  }
  fclose(f);
  return nLeft;
}

/* Every session begun since mark has ended (the server writes the end as it
   takes the logoff: looked at for up to 10 s). */
static void expectNoSessionLeft(long mark, const char* what) {
  int n = 0;
  for (int i = 0; i < 100 && (n = sessionsOpenSince(mark)) != 0; ++i) sleepMicros(100000);
  if (n != 0) failf("%s: %d session(s) left open on the server", what, n);
}

/* The connection string over TCP, or over TLS (the server's certificate as
   the trusted one). */
static void odbcConnString(char* out, size_t cap, int bTls) {
  if (bTls) {
    const char* tlsPort = getenv("QM_SERVER_TLS_PORT");
    const char* ca = getenv("QM_SERVER_CA");
    if (!tlsPort || !ca) failf("QM_SERVER_TLS_PORT and QM_SERVER_CA are needed for the TLS connects");
    snprintf(out, cap, "host=%s;dbs_port=%s;https_port=%s;sslmode=REQUIRE;sslca={%s};uid=%s;pwd={%s};cop=false",
             g_host, g_port, tlsPort, ca, g_user, g_password);
  } else {
    snprintf(out, cap, "host=%s;dbs_port=%s;uid=%s;pwd={%s};sslmode=DISABLE;cop=false", g_host, g_port, g_user,
             g_password);
  }
}

/* The calls on one connection handle that meet a connect or each other. */
enum {
  DC_CONNECT,
  DC_FREE,
  DC_DISCONNECT,
  DC_GETINFO,
  DC_DIAG,
  DC_GETATTR,
  DC_SETTXN,
  DC_CANCEL,
  DC_ALLOC,
  DC_ENDTRAN,
  DC_COUNT
};
static const char* const DC_NAMES[] = {"SQLDriverConnect",
                                       "SQLFreeHandle(SQL_HANDLE_DBC)",
                                       "SQLDisconnect",
                                       "SQLGetInfo(SQL_USER_NAME)",
                                       "SQLGetDiagRec(SQL_HANDLE_DBC)",
                                       "SQLGetConnectAttr(SQL_ATTR_AUTOCOMMIT)",
                                       "SQLSetConnectAttr(SQL_ATTR_TXN_ISOLATION)",
                                       "SQLCancelHandle(SQL_HANDLE_DBC)",
                                       "SQLAllocHandle(SQL_HANDLE_STMT)",
                                       "SQLEndTran(SQL_HANDLE_DBC)"};

typedef struct {
  int what;
  SQLHDBC hdbc;
  const char* conn;
  long delayMicros;
  SQLRETURN rc;
  SQLHSTMT hstmt;       /* DC_ALLOC */
  char text[256];       /* DC_GETINFO */
  SQLUINTEGER u;        /* DC_GETATTR */
} DbcCallArg;

static void dbcCall(DbcCallArg* a) {
  switch (a->what) {
    case DC_CONNECT:
      a->rc = SQLDriverConnect(a->hdbc, NULL, (SQLCHAR*)a->conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
      break;
    case DC_FREE:
      a->rc = SQLFreeHandle(SQL_HANDLE_DBC, a->hdbc);
      break;
    case DC_DISCONNECT:
      a->rc = SQLDisconnect(a->hdbc);
      break;
    case DC_GETINFO: {
      SQLSMALLINT n = 0;
      a->text[0] = '\0';
      a->rc = SQLGetInfo(a->hdbc, SQL_USER_NAME, a->text, sizeof a->text, &n);
      break;
    }
    case DC_DIAG: {
      char state[8], msg[512];
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      a->rc = SQLGetDiagRec(SQL_HANDLE_DBC, a->hdbc, 1, (SQLCHAR*)state, &native, (SQLCHAR*)msg, sizeof msg, &len);
      break;
    }
    case DC_GETATTR:
      a->u = 99;
      a->rc = SQLGetConnectAttr(a->hdbc, SQL_ATTR_AUTOCOMMIT, &a->u, 0, NULL);
      break;
    case DC_SETTXN:
      a->rc = SQLSetConnectAttr(a->hdbc, SQL_ATTR_TXN_ISOLATION, (SQLPOINTER)(intptr_t)SQL_TXN_SERIALIZABLE, 0);
      break;
    case DC_CANCEL:
      a->rc = SQLCancelHandle(SQL_HANDLE_DBC, a->hdbc);
      break;
    case DC_ALLOC:
      a->hstmt = NULL;
      a->rc = SQLAllocHandle(SQL_HANDLE_STMT, a->hdbc, &a->hstmt);
      break;
    default:
      a->rc = SQLEndTran(SQL_HANDLE_DBC, a->hdbc, SQL_COMMIT);
      break;
  }
}

static void* dbcCallAfter(void* p) {
  DbcCallArg* a = p;
  sleepMicros(a->delayMicros);
  dbcCall(a);
  return NULL;
}

/* What one call answered beside another on the same connection handle is
   what it did: a success whose output is whole, or an error (the handle
   not connected yet, or no longer). bConnected: whether the handle was
   connected when the call could have run. */
static void checkDbcAnswer(const DbcCallArg* a, const char* other) {
  const char* name = DC_NAMES[a->what];
  switch (a->what) {
    case DC_GETINFO:
      if (a->rc == SQL_SUCCESS && a->text[0] == '\0') failf("%s beside %s: success without a name", name, other);
      if (a->rc != SQL_SUCCESS && a->rc != SQL_ERROR) failf("%s beside %s answered %d", name, other, (int)a->rc);
      break;
    case DC_DIAG:
      if (!SQL_SUCCEEDED(a->rc) && a->rc != SQL_NO_DATA) failf("%s beside %s answered %d", name, other, (int)a->rc);
      break;
    case DC_GETATTR:
      if (a->rc != SQL_SUCCESS || a->u > 1) failf("%s beside %s answered %d, value %u", name, other, (int)a->rc, a->u);
      break;
    case DC_SETTXN:
      if (a->rc != SQL_SUCCESS) failf("%s beside %s answered %d", name, other, (int)a->rc);
      break;
    case DC_CANCEL:
      /* no connection call runs asynchronously: refused, at once */
      if (a->rc != SQL_ERROR) failf("%s beside %s answered %d", name, other, (int)a->rc);
      break;
    case DC_ALLOC:
    case DC_DISCONNECT:
    case DC_ENDTRAN:
      if (a->rc != SQL_SUCCESS && a->rc != SQL_ERROR) failf("%s beside %s answered %d", name, other, (int)a->rc);
      break;
    default:
      break;
  }
}

/* Whether a call's success says it found the session (the others answer
   alike with or without one). */
static int seesSession(int what) {
  return what == DC_DISCONNECT || what == DC_GETINFO || what == DC_ALLOC || what == DC_ENDTRAN;
}

/* A random delay for the second thread's call: up to spreadMicros. */
static long randomDelay(unsigned* seed, long spreadMicros) {
  return spreadMicros > 0 ? (long)(rand_r(seed) % (unsigned)spreadMicros) : 0;
}

/* SQLDriverConnect on a new connection handle while another thread, at a
   random moment of the connect, makes another call on the handle: a second
   connect answers 08002, the free waits for the connect (or the connect
   finds its handle freed), the others answer whole or with an error; and
   after every trial no session is left open on the server. */
static void odbcConnectRaces(int bTls, int nTrials) {
  char conn[1024];
  odbcConnString(conn, sizeof conn, bTls);
  const long mark = eventsMark();
  /* How long a connect takes: the other calls land over it. */
  SQLHDBC hdbc = NULL;
  if (SQLAllocHandle(SQL_HANDLE_DBC, g_henv, &hdbc) != SQL_SUCCESS) failf("SQLAllocHandle DBC");
  const double t0 = now();
  if (!SQL_SUCCEEDED(SQLDriverConnect(hdbc, NULL, (SQLCHAR*)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT))) {
    char state[8], msg[1024];
    diagState(SQL_HANDLE_DBC, hdbc, state, msg, sizeof msg);
    failf("SQLDriverConnect over %s: %s %s", bTls ? "TLS" : "TCP", state, msg);
  }
  const long spread = (long)((now() - t0) * 1.5e6) + 1;
  SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  unsigned seed = bTls ? 41u : 43u;
  for (int what = 0; what < DC_COUNT; ++what) {
    int nBefore = 0, nAfter = 0;
    for (int trial = 0; trial < nTrials; ++trial) {
      if (SQLAllocHandle(SQL_HANDLE_DBC, g_henv, &hdbc) != SQL_SUCCESS) failf("SQLAllocHandle DBC");
      /* The other call lands over the connect, or (every other trial) the
         connect starts a little after it. */
      const long delay = randomDelay(&seed, trial % 2 ? 300 : spread);
      DbcCallArg a = {DC_CONNECT, hdbc, conn, trial % 2 ? delay : 0, 99, NULL, {0}, 0};
      DbcCallArg b = {what, hdbc, conn, trial % 2 ? 0 : delay, 99, NULL, {0}, 0};
      pthread_t t;
      pthread_create(&t, NULL, dbcCallAfter, &b);
      dbcCallAfter(&a);
      pthread_join(t, NULL);
      char state[8], msg[1024];
      int bFreed = 0;
      if (what == DC_CONNECT) {
        /* one connects, the other finds the handle connected */
        const int okA = SQL_SUCCEEDED(a.rc), okB = SQL_SUCCEEDED(b.rc);
        diagState(SQL_HANDLE_DBC, hdbc, state, msg, sizeof msg);
        if (okA == okB || strcmp(state, "08002") != 0)
          failf("two connects over %s answered %d and %d, the refusal %s %s", bTls ? "TLS" : "TCP", (int)a.rc,
                (int)b.rc, state, msg);
      } else if (what == DC_FREE) {
        /* the free waits for the connect, or the connect finds the handle freed */
        if (b.rc != SQL_SUCCESS) failf("SQLFreeHandle beside a connect answered %d", (int)b.rc);
        if (!SQL_SUCCEEDED(a.rc) && a.rc != SQL_INVALID_HANDLE)
          failf("a connect beside SQLFreeHandle answered %d", (int)a.rc);
        bFreed = 1;
        if (a.rc == SQL_INVALID_HANDLE) ++nBefore;
        else ++nAfter;
      } else {
        if (!SQL_SUCCEEDED(a.rc)) {
          diagState(SQL_HANDLE_DBC, hdbc, state, msg, sizeof msg);
          failf("a connect beside %s answered %d: %s %s", DC_NAMES[what], (int)a.rc, state, msg);
        }
        checkDbcAnswer(&b, DC_NAMES[DC_CONNECT]);
        if (b.rc == SQL_ERROR) ++nBefore;
        else ++nAfter;
        if (what == DC_ALLOC && b.rc == SQL_SUCCESS) SQLFreeHandle(SQL_HANDLE_STMT, b.hstmt);
      }
      if (!bFreed) {
        SQLDisconnect(hdbc);
        if (SQLFreeHandle(SQL_HANDLE_DBC, hdbc) != SQL_SUCCESS) failf("SQLFreeHandle DBC after a trial");
      }
    }
    if (what == DC_FREE)
      printf("odbc %s beside SQLDriverConnect over %s: %d trials, %d freed before the connect, %d after it\n",
             DC_NAMES[what], bTls ? "TLS" : "TCP", nTrials, nBefore, nAfter);
    else if (what != DC_CONNECT && seesSession(what))
      printf("odbc %s beside SQLDriverConnect over %s: %d trials, %d before the connect, %d after it\n",
             DC_NAMES[what], bTls ? "TLS" : "TCP", nTrials, nBefore, nAfter);
    else if (what != DC_CONNECT)
      printf("odbc %s beside SQLDriverConnect over %s: %d trials\n", DC_NAMES[what], bTls ? "TLS" : "TCP", nTrials);
    else
      printf("odbc two SQLDriverConnect on one handle over %s: %d trials, one connected, the other 08002\n",
             bTls ? "TLS" : "TCP", nTrials);
  }
  expectNoSessionLeft(mark, bTls ? "the connects over TLS" : "the connects over TCP");
  printf("odbc connects over %s: no session left open on the server\n", bTls ? "TLS" : "TCP");
}

/* Two calls on one connected connection handle from two threads: each
   answers what it did (SQLDisconnect against SQLGetInfo, SQLGetDiagRec,
   SQLAllocHandle and SQLEndTran; two threads setting the isolation level). */
static void odbcConnectionRaces(int nTrials) {
  static const int pairs[][2] = {{DC_DISCONNECT, DC_GETINFO}, {DC_DISCONNECT, DC_DIAG}, {DC_DISCONNECT, DC_ALLOC},
                                 {DC_DISCONNECT, DC_ENDTRAN}, {DC_SETTXN, DC_SETTXN},   {DC_SETTXN, DC_GETATTR}};
  char conn[1024];
  odbcConnString(conn, sizeof conn, 0);
  unsigned seed = 47;
  for (size_t i = 0; i < sizeof pairs / sizeof pairs[0]; ++i) {
    SQLHDBC hdbc = odbcConnect();
    int nBefore = 0;
    for (int trial = 0; trial < nTrials; ++trial) {
      /* Either call may start first. */
      const long delay = randomDelay(&seed, 300);
      DbcCallArg a = {pairs[i][0], hdbc, conn, trial % 2 ? delay : 0, 99, NULL, {0}, 0};
      DbcCallArg b = {pairs[i][1], hdbc, conn, trial % 2 ? 0 : delay, 99, NULL, {0}, 0};
      pthread_t t;
      pthread_create(&t, NULL, dbcCallAfter, &b);
      dbcCallAfter(&a);
      pthread_join(t, NULL);
      if (a.what == DC_DISCONNECT && a.rc != SQL_SUCCESS)
        failf("SQLDisconnect beside %s answered %d", DC_NAMES[b.what], (int)a.rc);
      checkDbcAnswer(&a, DC_NAMES[b.what]);
      checkDbcAnswer(&b, DC_NAMES[a.what]);
      if (b.what == DC_ALLOC && b.rc == SQL_SUCCESS) SQLFreeHandle(SQL_HANDLE_STMT, b.hstmt);
      if (a.what == DC_DISCONNECT) {
        if (b.rc == SQL_SUCCESS) ++nBefore;
        odbcConnectDbc(hdbc);
      }
    }
    SQLDisconnect(hdbc);
    SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    printf("odbc %s beside %s on one connection: %d trials", DC_NAMES[pairs[i][0]], DC_NAMES[pairs[i][1]], nTrials);
    if (pairs[i][0] == DC_DISCONNECT && seesSession(pairs[i][1]))
      printf(", %d answered before the disconnect", nBefore);
    printf("\n");
  }
}

/* A free of a handle from another thread, after a delay. */
typedef struct {
  SQLSMALLINT type;
  SQLHANDLE h;
  long delayMicros;
  SQLRETURN rc;
} FreeArg;

static void* freeAfter(void* p) {
  FreeArg* a = p;
  sleepMicros(a->delayMicros);
  a->rc = SQLFreeHandle(a->type, a->h);
  return NULL;
}

/* An explicitly allocated descriptor used by two threads: one sets fields
   of its records (each refused: it has none) and its status array, the
   other copies it onto a statement's row descriptor and reads its count.
   A refused record changes nothing, so the count stays 0, and the copy
   takes the status array one of the two ways. */
typedef struct {
  SQLHDESC hdesc;
  SQLHDESC hard;
  int nRounds;
  SQLUSMALLINT* status;
} DescArg;

static void* descCopier(void* p) {
  DescArg* a = p;
  for (int i = 0; i < a->nRounds; ++i) {
    SQLRETURN rc = SQLCopyDesc(a->hdesc, a->hard);
    if (rc != SQL_SUCCESS) failf("SQLCopyDesc from an explicit descriptor answered %d", (int)rc);
    SQLSMALLINT n = -1;
    rc = SQLGetDescField(a->hdesc, 0, SQL_DESC_COUNT, &n, 0, NULL);
    if (rc != SQL_SUCCESS || n != 0) failf("SQLGetDescField(SQL_DESC_COUNT) answered %d, count %d", (int)rc, (int)n);
    SQLPOINTER pStatus = (SQLPOINTER)1;
    rc = SQLGetDescField(a->hard, 0, SQL_DESC_ARRAY_STATUS_PTR, &pStatus, 0, NULL);
    if (rc != SQL_SUCCESS || (pStatus != NULL && pStatus != a->status))
      failf("the row descriptor's status array after a copy: %d, %p", (int)rc, pStatus);
  }
  return NULL;
}

static void odbcDescriptorRaces(int nTrials) {
  SQLHDBC hdbc = odbcConnect();
  SQLHSTMT h = NULL;
  if (SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h) != SQL_SUCCESS) failf("SQLAllocHandle STMT");
  SQLHDESC hard = NULL;
  if (SQLGetStmtAttr(h, SQL_ATTR_APP_ROW_DESC, &hard, 0, NULL) != SQL_SUCCESS) failf("SQLGetStmtAttr ARD");
  static SQLUSMALLINT status[1];
  SQLINTEGER buf = 0;
  char state[8], msg[1024];
  int nRefused = 0;
  for (int trial = 0; trial < nTrials; ++trial) {
    SQLHDESC hdesc = NULL;
    if (SQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc) != SQL_SUCCESS) failf("SQLAllocHandle DESC");
    DescArg a = {hdesc, hard, 20, status};
    pthread_t t;
    pthread_create(&t, NULL, descCopier, &a);
    for (int round = 0; round < 20; ++round) {
      for (SQLSMALLINT rec = 1; rec <= 8; ++rec) {
        SQLRETURN rc = SQLSetDescField(hdesc, rec, SQL_DESC_TYPE, (SQLPOINTER)(intptr_t)SQL_C_SLONG, 0);
        if (rc == SQL_SUCCESS) failf("SQLSetDescField on a record an explicit descriptor does not have succeeded");
        /* (the other thread's SQLGetDescField may have cleared the record) */
        diagState(SQL_HANDLE_DESC, hdesc, state, msg, sizeof msg);
        if (rc != SQL_ERROR || (state[0] != '\0' && strcmp(state, "07009") != 0))
          failf("SQLSetDescField(SQL_DESC_TYPE) of record %d answered %d: %s %s", (int)rec, (int)rc, state, msg);
        rc = SQLSetDescField(hdesc, rec, SQL_DESC_DATA_PTR, &buf, 0);
        if (rc != SQL_ERROR) failf("SQLSetDescField(SQL_DESC_DATA_PTR) of record %d answered %d", (int)rec, (int)rc);
        nRefused += 2;
      }
      const SQLRETURN rc =
          SQLSetDescField(hdesc, 0, SQL_DESC_ARRAY_STATUS_PTR, round % 2 ? (SQLPOINTER)status : NULL, 0);
      if (rc != SQL_SUCCESS) failf("SQLSetDescField(SQL_DESC_ARRAY_STATUS_PTR) answered %d", (int)rc);
    }
    pthread_join(t, NULL);
    SQLSMALLINT n = -1;
    if (SQLGetDescField(hdesc, 0, SQL_DESC_COUNT, &n, 0, NULL) != SQL_SUCCESS || n != 0)
      failf("an explicit descriptor whose records were all refused counts %d", (int)n);
    if (SQLFreeHandle(SQL_HANDLE_DESC, hdesc) != SQL_SUCCESS) failf("SQLFreeHandle DESC");
  }
  printf("odbc SQLSetDescField beside SQLCopyDesc and SQLGetDescField on one explicit descriptor: %d trials, %d "
         "record fields refused, the count 0 throughout\n",
         nTrials, nRefused);

  /* A descriptor freed while another thread sets its fields: each call
     answers, and once the free is done, as for an unknown handle. */
  unsigned seed = 53;
  int nAfter = 0;
  for (int trial = 0; trial < nTrials; ++trial) {
    SQLHDESC hdesc = NULL;
    if (SQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc) != SQL_SUCCESS) failf("SQLAllocHandle DESC");
    FreeArg f = {SQL_HANDLE_DESC, hdesc, randomDelay(&seed, 200), 99};
    pthread_t t;
    pthread_create(&t, NULL, freeAfter, &f);
    int bGone = 0;
    for (int i = 0; i < 2000 && !bGone; ++i) {
      SQLRETURN rc = i % 2 ? SQLSetDescField(hdesc, 0, SQL_DESC_ARRAY_STATUS_PTR, NULL, 0) : SQLCopyDesc(hdesc, hard);
      if (rc == SQL_INVALID_HANDLE) bGone = 1;
      else if (rc != SQL_SUCCESS) failf("a call on a descriptor being freed answered %d", (int)rc);
    }
    pthread_join(t, NULL);
    if (f.rc != SQL_SUCCESS) failf("SQLFreeHandle(SQL_HANDLE_DESC) beside its calls answered %d", (int)f.rc);
    if (SQLCopyDesc(hdesc, hard) != SQL_INVALID_HANDLE) failf("SQLCopyDesc from a freed descriptor did not fail");
    nAfter += bGone;
  }
  printf("odbc SQLFreeHandle(SQL_HANDLE_DESC) beside SQLSetDescField and SQLCopyDesc: %d trials, %d seen freed\n",
         nTrials, nAfter);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
}

/* Two calls on one environment from two threads: the ODBC version set and
   read back, connections allocated and freed while it is set or while
   SQLEndTran of the environment runs (which passes over a connection freed
   meanwhile: the environment is no unknown handle), and SQLEndTran of the
   environment while one of its connections disconnects. */
typedef struct {
  SQLHENV henv;
  SQLHDBC hdbc;
  int what; /* 0: SQLSetEnvAttr, 1: SQLAllocHandle(DBC) and its free, 2: SQLDisconnect */
  long delayMicros;
  SQLRETURN rc;
} EnvArg;

static void* envCallAfter(void* p) {
  EnvArg* a = p;
  sleepMicros(a->delayMicros);
  if (a->what == 0) {
    a->rc = SQLSetEnvAttr(a->henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)(intptr_t)SQL_OV_ODBC3_80, 0);
  } else if (a->what == 1) {
    for (int i = 0; i < 20; ++i) {
      SQLHDBC h = NULL;
      a->rc = SQLAllocHandle(SQL_HANDLE_DBC, a->henv, &h);
      if (a->rc != SQL_SUCCESS) break;
      if (SQLFreeHandle(SQL_HANDLE_DBC, h) != SQL_SUCCESS) failf("SQLFreeHandle DBC");
    }
  } else {
    a->rc = SQLDisconnect(a->hdbc);
  }
  return NULL;
}

static void odbcEnvironmentRaces(int nTrials) {
  SQLHENV henv = NULL;
  if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv) != SQL_SUCCESS) failf("SQLAllocHandle ENV");
  SQLHDBC hdbc = NULL;
  if (SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc) != SQL_SUCCESS) failf("SQLAllocHandle DBC");
  odbcConnectDbc(hdbc);
  unsigned seed = 59;
  int nEndFailed = 0;
  for (int trial = 0; trial < nTrials; ++trial) {
    /* the version set against the version read; connections allocated and
       freed beside the version set and beside SQLEndTran */
    for (int what = 0; what < 3; ++what) {
      SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)(intptr_t)SQL_OV_ODBC3, 0);
      EnvArg a = {henv, hdbc, what == 0 ? 0 : 1, randomDelay(&seed, 100), 99};
      pthread_t t;
      pthread_create(&t, NULL, envCallAfter, &a);
      for (int i = 0; i < (what == 2 ? 60 : 20); ++i) {
        SQLINTEGER n = 0;
        SQLRETURN rc;
        if (what == 2) {
          /* an error only for a connection there that is not connected */
          rc = SQLEndTran(SQL_HANDLE_ENV, henv, SQL_COMMIT);
          if (rc != SQL_SUCCESS && rc != SQL_ERROR)
            failf("SQLEndTran(SQL_HANDLE_ENV) beside SQLAllocHandle and SQLFreeHandle of a connection answered %d",
                  (int)rc);
          continue;
        }
        rc = what == 0 ? SQLGetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, &n, 0, NULL)
                       : SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)(intptr_t)SQL_OV_ODBC3, 0);
        if (rc != SQL_SUCCESS || (what == 0 && n != SQL_OV_ODBC3 && n != SQL_OV_ODBC3_80))
          failf("an environment call beside another answered %d (version %d)", (int)rc, (int)n);
      }
      pthread_join(t, NULL);
      if (a.rc != SQL_SUCCESS)
        failf("%s beside another environment call answered %d",
              what == 0 ? "SQLSetEnvAttr" : "SQLAllocHandle(SQL_HANDLE_DBC)", (int)a.rc);
    }
    /* the end of the transactions of every connection, one of them disconnecting */
    EnvArg a = {henv, hdbc, 2, randomDelay(&seed, 300), 99};
    pthread_t t;
    pthread_create(&t, NULL, envCallAfter, &a);
    const SQLRETURN rc = SQLEndTran(SQL_HANDLE_ENV, henv, SQL_COMMIT);
    pthread_join(t, NULL);
    if (a.rc != SQL_SUCCESS) failf("SQLDisconnect beside SQLEndTran of its environment answered %d", (int)a.rc);
    if (rc != SQL_SUCCESS && rc != SQL_ERROR)
      failf("SQLEndTran(SQL_HANDLE_ENV) beside SQLDisconnect answered %d", (int)rc);
    nEndFailed += rc == SQL_ERROR;
    odbcConnectDbc(hdbc);
  }
  SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  printf("odbc environment calls beside each other: %d trials, SQLEndTran after the disconnect %d times\n", nTrials,
         nEndFailed);
}

/* The connection, descriptor, environment and connect cases, after the
   statement cases of odbcShared. */
static int trialsPart(int nDivisor) { return g_trials / nDivisor > 4 ? g_trials / nDivisor : 4; }

static void odbcSharedHandles(const char* only) {
  const int bAll = *only == '\0';
  if (bAll || strcmp(only, "descriptors") == 0) odbcDescriptorRaces(trialsPart(5));
  if (bAll || strcmp(only, "connections") == 0) odbcConnectionRaces(trialsPart(4));
  if (bAll || strcmp(only, "environments") == 0) odbcEnvironmentRaces(trialsPart(5));
  /* a connect takes a logon: fewer trials */
  if (bAll || strcmp(only, "connects") == 0) {
    odbcConnectRaces(0, trialsPart(20));
    odbcConnectRaces(1, trialsPart(20));
  }
}

/* ---- the sweep: every call against every other on one handle ----

   `racehost 0 odbc sweep TRIALS`: for the handles of one environment (the
   environment, a connection, a statement with a result, its row and
   parameter descriptors, an explicitly allocated descriptor), every call of
   a kind against every call of the same kind from two threads, TRIALS
   trials a pair, the second call started after a random delay. Every call
   answers one of the return codes it may answer (SQL_INVALID_HANDLE only
   when the pair frees or disconnects the handle), nothing crashes or hangs,
   and under ThreadSanitizer nothing races. */

typedef struct {
  SQLHENV henv;
  SQLHDBC hdbc;
  SQLHSTMT hstmt;
  SQLHDESC hdesc; /* explicitly allocated */
  SQLHDESC hard, hapd, hird;
  atomic_int bRebuild; /* a call took a handle down (freed, disconnected) */
  char conn[1024];
} SweepFix;

typedef SQLRETURN (*SweepFn)(SweepFix*);
typedef struct {
  const char* name;
  SweepFn fn;
  int bTakesDown; /* a success frees or disconnects a handle of the fixture */
} SweepCall;

#define SWEEP_ROWS_QUERY "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20) SELECT x FROM n"

static SQLRETURN takesDown(SweepFix* f, SQLRETURN rc) {
  if (rc == SQL_SUCCESS) atomic_store(&f->bRebuild, 1);
  return rc;
}

/* environment */
static SQLRETURN swSetEnvAttr(SweepFix* f) {
  return SQLSetEnvAttr(f->henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)(intptr_t)SQL_OV_ODBC3, 0);
}
static SQLRETURN swGetEnvAttr(SweepFix* f) {
  SQLINTEGER n = 0;
  const SQLRETURN rc = SQLGetEnvAttr(f->henv, SQL_ATTR_ODBC_VERSION, &n, 0, NULL);
  if (rc == SQL_SUCCESS && n != SQL_OV_ODBC3) failf("SQLGetEnvAttr: version %d", (int)n);
  return rc;
}
static SQLRETURN swAllocDbc(SweepFix* f) {
  SQLHDBC h = NULL;
  const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, f->henv, &h);
  if (rc == SQL_SUCCESS) SQLFreeHandle(SQL_HANDLE_DBC, h);
  return rc;
}
static SQLRETURN swEndTranEnv(SweepFix* f) { return SQLEndTran(SQL_HANDLE_ENV, f->henv, SQL_COMMIT); }
static SQLRETURN swDiagRec(SQLSMALLINT type, SQLHANDLE h) {
  char state[8], msg[256];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  return SQLGetDiagRec(type, h, 1, (SQLCHAR*)state, &native, (SQLCHAR*)msg, sizeof msg, &len);
}
static SQLRETURN swDiagCount(SQLSMALLINT type, SQLHANDLE h) {
  SQLINTEGER n = 0;
  return SQLGetDiagField(type, h, 0, SQL_DIAG_NUMBER, &n, 0, NULL);
}
static SQLRETURN swDiagRecEnv(SweepFix* f) { return swDiagRec(SQL_HANDLE_ENV, f->henv); }
static SQLRETURN swDiagCountEnv(SweepFix* f) { return swDiagCount(SQL_HANDLE_ENV, f->henv); }
static SQLRETURN swFreeEnv(SweepFix* f) { return takesDown(f, SQLFreeHandle(SQL_HANDLE_ENV, f->henv)); }

/* connection */
static SQLRETURN swConnect(SweepFix* f) {
  return SQLDriverConnect(f->hdbc, NULL, (SQLCHAR*)f->conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
}
static SQLRETURN swDisconnect(SweepFix* f) { return takesDown(f, SQLDisconnect(f->hdbc)); }
static SQLRETURN swFreeDbc(SweepFix* f) { return takesDown(f, SQLFreeHandle(SQL_HANDLE_DBC, f->hdbc)); }
static SQLRETURN swGetInfoUser(SweepFix* f) {
  char s[128];
  SQLSMALLINT n = 0;
  const SQLRETURN rc = SQLGetInfo(f->hdbc, SQL_USER_NAME, s, sizeof s, &n);
  if (rc == SQL_SUCCESS && (n == 0 || s[0] == '\0')) failf("SQLGetInfo(SQL_USER_NAME): success without a name");
  return rc;
}
static SQLRETURN swGetInfoVersion(SweepFix* f) {
  char s[128];
  SQLSMALLINT n = 0;
  return SQLGetInfo(f->hdbc, SQL_DBMS_VER, s, sizeof s, &n);
}
static SQLRETURN swGetAutoCommit(SweepFix* f) {
  SQLUINTEGER u = 99;
  const SQLRETURN rc = SQLGetConnectAttr(f->hdbc, SQL_ATTR_AUTOCOMMIT, &u, 0, NULL);
  if (rc == SQL_SUCCESS && u > 1) failf("SQLGetConnectAttr(SQL_ATTR_AUTOCOMMIT): %u", u);
  return rc;
}
static SQLRETURN swGetTxn(SweepFix* f) {
  SQLUINTEGER u = 0;
  return SQLGetConnectAttr(f->hdbc, SQL_ATTR_TXN_ISOLATION, &u, 0, NULL);
}
static SQLRETURN swSetAutoCommit(SweepFix* f) {
  return SQLSetConnectAttr(f->hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)(intptr_t)SQL_AUTOCOMMIT_ON, 0);
}
static SQLRETURN swSetTxn(SweepFix* f) {
  return SQLSetConnectAttr(f->hdbc, SQL_ATTR_TXN_ISOLATION, (SQLPOINTER)(intptr_t)SQL_TXN_SERIALIZABLE, 0);
}
static SQLRETURN swSetLoginTimeout(SweepFix* f) {
  return SQLSetConnectAttr(f->hdbc, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)(intptr_t)30, 0);
}
static SQLRETURN swEndTranDbc(SweepFix* f) { return SQLEndTran(SQL_HANDLE_DBC, f->hdbc, SQL_ROLLBACK); }
static SQLRETURN swNativeSql(SweepFix* f) {
  char out[256];
  SQLINTEGER n = 0;
  return SQLNativeSql(f->hdbc, (SQLCHAR*)"SELECT {fn UCASE('a')}", SQL_NTS, (SQLCHAR*)out, sizeof out, &n);
}
static SQLRETURN swAllocStmt(SweepFix* f) {
  SQLHSTMT h = NULL;
  const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, f->hdbc, &h);
  if (rc == SQL_SUCCESS) SQLFreeHandle(SQL_HANDLE_STMT, h);
  return rc;
}
static SQLRETURN swAllocDesc(SweepFix* f) {
  SQLHDESC h = NULL;
  const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DESC, f->hdbc, &h);
  if (rc == SQL_SUCCESS) SQLFreeHandle(SQL_HANDLE_DESC, h);
  return rc;
}
static SQLRETURN swGetFunctions(SweepFix* f) {
  SQLUSMALLINT b = 0;
  return SQLGetFunctions(f->hdbc, SQL_API_SQLFETCH, &b);
}
static SQLRETURN swDiagRecDbc(SweepFix* f) { return swDiagRec(SQL_HANDLE_DBC, f->hdbc); }
static SQLRETURN swDiagCountDbc(SweepFix* f) { return swDiagCount(SQL_HANDLE_DBC, f->hdbc); }
static SQLRETURN swCancelDbc(SweepFix* f) { return SQLCancelHandle(SQL_HANDLE_DBC, f->hdbc); }
static SQLRETURN swBrowseConnect(SweepFix* f) {
  char out[64];
  SQLSMALLINT n = 0;
  return SQLBrowseConnect(f->hdbc, (SQLCHAR*)"DSN=x", SQL_NTS, (SQLCHAR*)out, sizeof out, &n);
}

/* descriptors */
static SQLUSMALLINT g_sweepStatus[1];
static SQLINTEGER g_sweepValue;
static SQLLEN g_sweepInd;
static SQLRETURN swDescSetStatus(SweepFix* f) {
  return SQLSetDescField(f->hdesc, 0, SQL_DESC_ARRAY_STATUS_PTR, g_sweepStatus, 0);
}
static SQLRETURN swDescSetType(SweepFix* f) {
  return SQLSetDescField(f->hdesc, 1, SQL_DESC_TYPE, (SQLPOINTER)(intptr_t)SQL_C_SLONG, 0);
}
static SQLRETURN swDescSetCount(SweepFix* f) { return SQLSetDescField(f->hdesc, 0, SQL_DESC_COUNT, 0, 0); }
static SQLRETURN swDescGetCount(SweepFix* f) {
  SQLSMALLINT n = -1;
  const SQLRETURN rc = SQLGetDescField(f->hdesc, 0, SQL_DESC_COUNT, &n, 0, NULL);
  if (rc == SQL_SUCCESS && n != 0) failf("an explicit descriptor whose records are all refused counts %d", (int)n);
  return rc;
}
static SQLRETURN swDescGetType(SweepFix* f) {
  SQLSMALLINT n = 0;
  return SQLGetDescField(f->hdesc, 1, SQL_DESC_TYPE, &n, 0, NULL);
}
static SQLRETURN swDescGetRec(SweepFix* f) {
  char name[64];
  SQLSMALLINT nLen = 0, nType = 0, nSub = 0, nPrec = 0, nScale = 0, nNull = 0;
  SQLLEN nLength = 0;
  return SQLGetDescRec(f->hdesc, 1, (SQLCHAR*)name, sizeof name, &nLen, &nType, &nSub, &nLength, &nPrec, &nScale,
                       &nNull);
}
static SQLRETURN swDescSetRec(SweepFix* f) {
  return SQLSetDescRec(f->hdesc, 1, SQL_C_SLONG, 0, sizeof g_sweepValue, 0, 0, &g_sweepValue, &g_sweepInd,
                       &g_sweepInd);
}
static SQLRETURN swCopyToArd(SweepFix* f) { return SQLCopyDesc(f->hdesc, f->hard); }
static SQLRETURN swCopyFromArd(SweepFix* f) { return SQLCopyDesc(f->hard, f->hdesc); }
static SQLRETURN swDiagRecDesc(SweepFix* f) { return swDiagRec(SQL_HANDLE_DESC, f->hdesc); }
static SQLRETURN swFreeDesc(SweepFix* f) { return takesDown(f, SQLFreeHandle(SQL_HANDLE_DESC, f->hdesc)); }
/* a statement's own descriptors */
static SQLRETURN swArdSetData(SweepFix* f) { return SQLSetDescField(f->hard, 1, SQL_DESC_DATA_PTR, &g_sweepValue, 0); }
static SQLRETURN swArdGetCount(SweepFix* f) {
  SQLSMALLINT n = 0;
  return SQLGetDescField(f->hard, 0, SQL_DESC_COUNT, &n, 0, NULL);
}
static SQLRETURN swArdSetRec(SweepFix* f) {
  return SQLSetDescRec(f->hard, 1, SQL_C_SLONG, 0, sizeof g_sweepValue, 0, 0, &g_sweepValue, &g_sweepInd, &g_sweepInd);
}
static SQLRETURN swArdToApd(SweepFix* f) { return SQLCopyDesc(f->hard, f->hapd); }
static SQLRETURN swIrdGetCount(SweepFix* f) {
  SQLSMALLINT n = 0;
  return SQLGetDescField(f->hird, 0, SQL_DESC_COUNT, &n, 0, NULL);
}
static SQLRETURN swBindCol(SweepFix* f) {
  return SQLBindCol(f->hstmt, 1, SQL_C_SLONG, &g_sweepValue, sizeof g_sweepValue, &g_sweepInd);
}
static SQLRETURN swFetch(SweepFix* f) { return SQLFetch(f->hstmt); }
static SQLRETURN swGetData(SweepFix* f) {
  SQLINTEGER v = 0;
  SQLLEN ind = 0;
  return SQLGetData(f->hstmt, 1, SQL_C_SLONG, &v, 0, &ind);
}
static SQLRETURN swUnbind(SweepFix* f) { return SQLFreeStmt(f->hstmt, SQL_UNBIND); }

/* statement */
static SQLRETURN swExecDirect(SweepFix* f) { return SQLExecDirect(f->hstmt, (SQLCHAR*)SWEEP_ROWS_QUERY, SQL_NTS); }
static SQLRETURN swPrepare(SweepFix* f) { return SQLPrepare(f->hstmt, (SQLCHAR*)SWEEP_ROWS_QUERY, SQL_NTS); }
static SQLRETURN swExecute(SweepFix* f) { return SQLExecute(f->hstmt); }
static SQLRETURN swFetchScroll(SweepFix* f) { return SQLFetchScroll(f->hstmt, SQL_FETCH_NEXT, 0); }
static SQLRETURN swClose(SweepFix* f) { return SQLFreeStmt(f->hstmt, SQL_CLOSE); }
static SQLRETURN swResetParams(SweepFix* f) { return SQLFreeStmt(f->hstmt, SQL_RESET_PARAMS); }
static SQLRETURN swCloseCursor(SweepFix* f) { return SQLCloseCursor(f->hstmt); }
static SQLRETURN swNumResultCols(SweepFix* f) {
  SQLSMALLINT n = 0;
  return SQLNumResultCols(f->hstmt, &n);
}
static SQLRETURN swDescribeCol(SweepFix* f) {
  char name[64];
  SQLSMALLINT nLen = 0, nType = 0, nDigits = 0, nNull = 0;
  SQLULEN uSize = 0;
  return SQLDescribeCol(f->hstmt, 1, (SQLCHAR*)name, sizeof name, &nLen, &nType, &uSize, &nDigits, &nNull);
}
static SQLRETURN swColAttribute(SweepFix* f) {
  char name[64];
  SQLSMALLINT nLen = 0;
  SQLLEN n = 0;
  return SQLColAttribute(f->hstmt, 1, SQL_DESC_NAME, name, sizeof name, &nLen, &n);
}
static SQLRETURN swRowCount(SweepFix* f) {
  SQLLEN n = 0;
  return SQLRowCount(f->hstmt, &n);
}
static SQLRETURN swMoreResults(SweepFix* f) { return SQLMoreResults(f->hstmt); }
static SQLRETURN swSetStmtAttr(SweepFix* f) {
  return SQLSetStmtAttr(f->hstmt, SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)(intptr_t)0, 0);
}
static SQLRETURN swGetStmtAttr(SweepFix* f) {
  SQLULEN u = 0;
  return SQLGetStmtAttr(f->hstmt, SQL_ATTR_ROW_ARRAY_SIZE, &u, 0, NULL);
}
static SQLRETURN swSetCursorName(SweepFix* f) { return SQLSetCursorName(f->hstmt, (SQLCHAR*)"sweep", SQL_NTS); }
static SQLRETURN swGetCursorName(SweepFix* f) {
  char s[64];
  SQLSMALLINT n = 0;
  return SQLGetCursorName(f->hstmt, (SQLCHAR*)s, sizeof s, &n);
}
static SQLRETURN swCancel(SweepFix* f) { return SQLCancel(f->hstmt); }
static SQLRETURN swGetTypeInfo(SweepFix* f) { return SQLGetTypeInfo(f->hstmt, SQL_ALL_TYPES); }
static SQLRETURN swNumParams(SweepFix* f) {
  SQLSMALLINT n = 0;
  return SQLNumParams(f->hstmt, &n);
}
static SQLRETURN swBindParameter(SweepFix* f) {
  return SQLBindParameter(f->hstmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &g_sweepValue, 0, &g_sweepInd);
}
static SQLRETURN swDiagRecStmt(SweepFix* f) { return swDiagRec(SQL_HANDLE_STMT, f->hstmt); }
static SQLRETURN swFreeStmt(SweepFix* f) { return takesDown(f, SQLFreeHandle(SQL_HANDLE_STMT, f->hstmt)); }

static const SweepCall SWEEP_ENV[] = {
    {"SQLSetEnvAttr", swSetEnvAttr, 0},     {"SQLGetEnvAttr", swGetEnvAttr, 0},
    {"SQLAllocHandle(DBC)", swAllocDbc, 0}, {"SQLEndTran(ENV)", swEndTranEnv, 0},
    {"SQLGetDiagRec(ENV)", swDiagRecEnv, 0}, {"SQLGetDiagField(ENV)", swDiagCountEnv, 0},
    {"SQLFreeHandle(ENV)", swFreeEnv, 1},
};
static const SweepCall SWEEP_DBC[] = {
    {"SQLDriverConnect", swConnect, 0},
    {"SQLDisconnect", swDisconnect, 1},
    {"SQLFreeHandle(DBC)", swFreeDbc, 1},
    {"SQLGetInfo(SQL_USER_NAME)", swGetInfoUser, 0},
    {"SQLGetInfo(SQL_DBMS_VER)", swGetInfoVersion, 0},
    {"SQLGetConnectAttr(AUTOCOMMIT)", swGetAutoCommit, 0},
    {"SQLGetConnectAttr(TXN_ISOLATION)", swGetTxn, 0},
    {"SQLSetConnectAttr(AUTOCOMMIT)", swSetAutoCommit, 0},
    {"SQLSetConnectAttr(TXN_ISOLATION)", swSetTxn, 0},
    {"SQLSetConnectAttr(LOGIN_TIMEOUT)", swSetLoginTimeout, 0},
    {"SQLEndTran(DBC)", swEndTranDbc, 0},
    {"SQLNativeSql", swNativeSql, 0},
    {"SQLAllocHandle(STMT)", swAllocStmt, 0},
    {"SQLAllocHandle(DESC)", swAllocDesc, 0},
    {"SQLGetFunctions", swGetFunctions, 0},
    {"SQLGetDiagRec(DBC)", swDiagRecDbc, 0},
    {"SQLGetDiagField(DBC)", swDiagCountDbc, 0},
    {"SQLCancelHandle(DBC)", swCancelDbc, 0},
    {"SQLBrowseConnect", swBrowseConnect, 0},
};
static const SweepCall SWEEP_DESC[] = {
    {"SQLSetDescField(STATUS_PTR)", swDescSetStatus, 0},
    {"SQLSetDescField(rec TYPE)", swDescSetType, 0},
    {"SQLSetDescField(COUNT)", swDescSetCount, 0},
    {"SQLGetDescField(COUNT)", swDescGetCount, 0},
    {"SQLGetDescField(rec TYPE)", swDescGetType, 0},
    {"SQLGetDescRec", swDescGetRec, 0},
    {"SQLSetDescRec", swDescSetRec, 0},
    {"SQLCopyDesc(to ARD)", swCopyToArd, 0},
    {"SQLCopyDesc(from ARD)", swCopyFromArd, 0},
    {"SQLGetDiagRec(DESC)", swDiagRecDesc, 0},
    {"SQLFreeHandle(DESC)", swFreeDesc, 1},
    {"SQLSetDescField(ARD rec DATA_PTR)", swArdSetData, 0},
    {"SQLGetDescField(ARD COUNT)", swArdGetCount, 0},
    {"SQLSetDescRec(ARD)", swArdSetRec, 0},
    {"SQLCopyDesc(ARD to APD)", swArdToApd, 0},
    {"SQLGetDescField(IRD COUNT)", swIrdGetCount, 0},
    {"SQLBindCol", swBindCol, 0},
    {"SQLFetch", swFetch, 0},
    {"SQLFreeStmt(SQL_UNBIND)", swUnbind, 0},
};
static const SweepCall SWEEP_STMT[] = {
    {"SQLExecDirect", swExecDirect, 0},
    {"SQLPrepare", swPrepare, 0},
    {"SQLExecute", swExecute, 0},
    {"SQLFetch", swFetch, 0},
    {"SQLFetchScroll", swFetchScroll, 0},
    {"SQLGetData", swGetData, 0},
    {"SQLBindCol", swBindCol, 0},
    {"SQLFreeStmt(SQL_CLOSE)", swClose, 0},
    {"SQLFreeStmt(SQL_UNBIND)", swUnbind, 0},
    {"SQLFreeStmt(SQL_RESET_PARAMS)", swResetParams, 0},
    {"SQLCloseCursor", swCloseCursor, 0},
    {"SQLNumResultCols", swNumResultCols, 0},
    {"SQLDescribeCol", swDescribeCol, 0},
    {"SQLColAttribute", swColAttribute, 0},
    {"SQLRowCount", swRowCount, 0},
    {"SQLMoreResults", swMoreResults, 0},
    {"SQLSetStmtAttr", swSetStmtAttr, 0},
    {"SQLGetStmtAttr", swGetStmtAttr, 0},
    {"SQLSetCursorName", swSetCursorName, 0},
    {"SQLGetCursorName", swGetCursorName, 0},
    {"SQLCancel", swCancel, 0},
    {"SQLGetTypeInfo", swGetTypeInfo, 0},
    {"SQLNumParams", swNumParams, 0},
    {"SQLBindParameter", swBindParameter, 0},
    {"SQLGetDiagRec(STMT)", swDiagRecStmt, 0},
    {"SQLFreeHandle(STMT)", swFreeStmt, 1},
};

/* The fixture: a connected connection of its own environment, a statement
   at the first row of a 20-row result with column 1 bound, and an
   explicitly allocated descriptor. */
static void sweepBuild(SweepFix* f) {
  if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &f->henv) != SQL_SUCCESS) failf("SQLAllocHandle ENV");
  SQLSetEnvAttr(f->henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  if (SQLAllocHandle(SQL_HANDLE_DBC, f->henv, &f->hdbc) != SQL_SUCCESS) failf("SQLAllocHandle DBC");
  if (!SQL_SUCCEEDED(swConnect(f))) failf("SQLDriverConnect for the sweep");
  if (SQLAllocHandle(SQL_HANDLE_STMT, f->hdbc, &f->hstmt) != SQL_SUCCESS) failf("SQLAllocHandle STMT");
  if (SQLAllocHandle(SQL_HANDLE_DESC, f->hdbc, &f->hdesc) != SQL_SUCCESS) failf("SQLAllocHandle DESC");
  SQLGetStmtAttr(f->hstmt, SQL_ATTR_APP_ROW_DESC, &f->hard, 0, NULL);
  SQLGetStmtAttr(f->hstmt, SQL_ATTR_APP_PARAM_DESC, &f->hapd, 0, NULL);
  SQLGetStmtAttr(f->hstmt, SQL_ATTR_IMP_ROW_DESC, &f->hird, 0, NULL);
  atomic_store(&f->bRebuild, 0);
}

/* Back to the fixture's state: the result run again, at its first row (or,
   when a call took a handle down, everything made afresh). */
static void sweepReset(SweepFix* f) {
  if (atomic_load(&f->bRebuild)) {
    /* Whatever is left goes (a handle already freed answers SQL_INVALID_HANDLE). */
    SQLFreeHandle(SQL_HANDLE_DESC, f->hdesc);
    SQLFreeHandle(SQL_HANDLE_STMT, f->hstmt);
    SQLDisconnect(f->hdbc);
    SQLFreeHandle(SQL_HANDLE_DBC, f->hdbc);
    SQLFreeHandle(SQL_HANDLE_ENV, f->henv);
    sweepBuild(f);
  }
  SQLFreeStmt(f->hstmt, SQL_CLOSE);
  SQLFreeStmt(f->hstmt, SQL_RESET_PARAMS);
  SQLRETURN rc = swBindCol(f);
  if (rc == SQL_SUCCESS) rc = swExecDirect(f);
  if (rc == SQL_SUCCESS) rc = swFetch(f);
  if (rc != SQL_SUCCESS) {
    char state[8], msg[1024];
    diagState(SQL_HANDLE_STMT, f->hstmt, state, msg, sizeof msg);
    failf("the sweep's statement could not be set up again (%d): %s %s", (int)rc, state, msg);
  }
}

typedef struct {
  const SweepCall* call;
  SweepFix* f;
  long delayMicros;
  SQLRETURN rc;
} SweepArg;

static void* sweepCallAfter(void* p) {
  SweepArg* a = p;
  sleepMicros(a->delayMicros);
  a->rc = a->call->fn(a->f);
  return NULL;
}

static void sweepCheck(const SweepCall* c, const SweepCall* other, SQLRETURN rc) {
  switch (rc) {
    case SQL_SUCCESS:
    case SQL_SUCCESS_WITH_INFO:
    case SQL_ERROR:
    case SQL_NO_DATA:
      return;
    case SQL_INVALID_HANDLE:
      if (c->bTakesDown || other->bTakesDown) return;
      /* fall through */
    default:
      failf("%s beside %s answered %d", c->name, other->name, (int)rc);
  }
}

static void sweepKind(const char* kind, const SweepCall* calls, size_t nCalls, int nTrials, SweepFix* f) {
  unsigned seed = 61;
  const double t0 = now();
  for (size_t i = 0; i < nCalls; ++i) {
    for (size_t j = i; j < nCalls; ++j) {
      for (int trial = 0; trial < nTrials; ++trial) {
        sweepReset(f);
        const long delay = randomDelay(&seed, 200);
        SweepArg a = {&calls[i], f, trial % 2 ? delay : 0, 99};
        SweepArg b = {&calls[j], f, trial % 2 ? 0 : delay, 99};
        pthread_t t;
        pthread_create(&t, NULL, sweepCallAfter, &b);
        sweepCallAfter(&a);
        pthread_join(t, NULL);
        sweepCheck(&calls[i], &calls[j], a.rc);
        sweepCheck(&calls[j], &calls[i], b.rc);
      }
    }
  }
  printf("odbc sweep of the %s calls: %zu calls, %zu pairs, %d trials a pair (%.1f s)\n", kind, nCalls,
         nCalls * (nCalls + 1) / 2, nTrials, now() - t0);
}

static void odbcCallSweep(int nTrials) {
  SweepFix f;
  memset(&f, 0, sizeof f);
  odbcConnString(f.conn, sizeof f.conn, 0);
  sweepBuild(&f);
  sweepKind("environment", SWEEP_ENV, sizeof SWEEP_ENV / sizeof SWEEP_ENV[0], nTrials, &f);
  sweepKind("connection", SWEEP_DBC, sizeof SWEEP_DBC / sizeof SWEEP_DBC[0], nTrials, &f);
  sweepKind("descriptor", SWEEP_DESC, sizeof SWEEP_DESC / sizeof SWEEP_DESC[0], nTrials, &f);
  sweepKind("statement", SWEEP_STMT, sizeof SWEEP_STMT / sizeof SWEEP_STMT[0], nTrials, &f);
  atomic_store(&f.bRebuild, 0);
  SQLFreeHandle(SQL_HANDLE_DESC, f.hdesc);
  SQLFreeHandle(SQL_HANDLE_STMT, f.hstmt);
  SQLDisconnect(f.hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, f.hdbc);
  SQLFreeHandle(SQL_HANDLE_ENV, f.henv);
}

/* ---- the diagnostics, read beside the calls that write them ----

   One thread makes calls on one handle that fail with two different
   SQLSTATEs, or succeed (each clears the handle's records, a failure then
   posts its own), while another reads the records with every diagnostics
   call, narrow and wide, every field: a record answers whole (the SQLSTATE
   and native error SQLGetDiagRec gives are those its text names, and the
   text is one the calls post) and SQL_NO_DATA leaves every buffer as it
   was. On the environment, a connection, a statement, an explicitly
   allocated descriptor and a statement's row descriptor. */

typedef SQLRETURN (*DiagPostFn)(SQLHANDLE h);

#define DIAG_TEXT 8192 /* room for a record's text with its call stack, in characters */

typedef struct {
  const char* name;
  SQLSMALLINT type;
  SQLHANDLE h;
  DiagPostFn calls[3]; /* two that fail with different SQLSTATEs, then one that succeeds */
  /* or: every call of a sweep table on the fixture f but those that take a
     handle down, in turn (each record is then checked against itself) */
  const SweepCall* table;
  size_t nTable;
  SweepFix* f;
  /* the record each failing call leaves, read before the race */
  char states[2][6];
  SQLINTEGER natives[2];
  char msgs[2][1024]; /* their first lines (a call stack follows) */
  atomic_int stop;
  long nPosts;
  /* the reader's counts: answers with a record, SQL_NO_DATA, and the faults */
  long nRecords, nNoData, nTorn, nWritten, nStrange;
  char firstTorn[DIAG_TEXT], firstWritten[DIAG_TEXT], firstStrange[DIAG_TEXT]; /* the first of each fault */
} DiagRace;

static SQLRETURN dpEnvBadAttr(SQLHANDLE h) { return SQLSetEnvAttr(h, 9999, NULL, 0); }
static SQLRETURN dpEnvBadCompletion(SQLHANDLE h) { return SQLEndTran(SQL_HANDLE_ENV, h, 99); }
static SQLRETURN dpEnvGet(SQLHANDLE h) {
  SQLINTEGER n = 0;
  return SQLGetEnvAttr(h, SQL_ATTR_ODBC_VERSION, &n, 0, NULL);
}
static SQLRETURN dpDbcBadAttr(SQLHANDLE h) { return SQLSetConnectAttr(h, 9999, NULL, 0); }
static SQLRETURN dpDbcInfo(SQLHANDLE h) {
  char s[64];
  SQLSMALLINT n = 0;
  return SQLGetInfo(h, SQL_USER_NAME, s, sizeof s, &n);
}
static SQLRETURN dpDbcGet(SQLHANDLE h) {
  SQLUINTEGER u = 0;
  return SQLGetConnectAttr(h, SQL_ATTR_LOGIN_TIMEOUT, &u, 0, NULL);
}
static SQLRETURN dpStmtBadAttr(SQLHANDLE h) { return SQLSetStmtAttr(h, 9999, NULL, 0); }
static SQLRETURN dpStmtFetch(SQLHANDLE h) { return SQLFetch(h); }
static SQLRETURN dpStmtGet(SQLHANDLE h) {
  SQLULEN u = 0;
  return SQLGetStmtAttr(h, SQL_ATTR_ROW_ARRAY_SIZE, &u, 0, NULL);
}
static SQLRETURN dpDescSetType(SQLHANDLE h) {
  return SQLSetDescField(h, 1, SQL_DESC_TYPE, (SQLPOINTER)(intptr_t)SQL_C_SLONG, 0);
}
static SQLRETURN dpDescRowsProcessed(SQLHANDLE h) {
  static SQLULEN u;
  return SQLSetDescField(h, 0, SQL_DESC_ROWS_PROCESSED_PTR, &u, 0);
}
static SQLRETURN dpDescRecordZero(SQLHANDLE h) {
  SQLSMALLINT n = 0;
  return SQLGetDescField(h, 0, SQL_DESC_TYPE, &n, 0, NULL);
}
static SQLRETURN dpDescAllocType(SQLHANDLE h) {
  SQLSMALLINT n = 0;
  return SQLGetDescField(h, 0, SQL_DESC_ALLOC_TYPE, &n, 0, NULL);
}

/* What a record's text names: its first "[SQLState " group ("HY000"
   without one) and its first "[Error " group (0 without one). */
static void namedGroups(const char* msg, char* state, long* native) {
  strcpy(state, "HY000");
  *native = 0;
  const char* p = strstr(msg, "[SQLState ");
  if (p) {
    p += strlen("[SQLState ");
    size_t n = strcspn(p, "]");
    if (n < 6) {
      memcpy(state, p, n);
      state[n] = '\0';
    }
  }
  p = strstr(msg, "[Error ");
  if (p) *native = strtol(p + strlen("[Error "), NULL, 10);
}

/* A wide text as narrow (its code units below 128; others as '?'). */
static void narrowOf(const SQLWCHAR* w, char* out, size_t cap) {
  size_t i = 0;
  for (; i + 1 < cap && w[i] != 0; ++i) out[i] = w[i] < 128 ? (char)w[i] : '?';
  out[i] = '\0';
}

static void diagFault(DiagRace* r, long* pCount, const char* fmt, ...) {
  char* first = pCount == &r->nTorn ? r->firstTorn : pCount == &r->nWritten ? r->firstWritten : r->firstStrange;
  if ((*pCount)++ != 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(first, sizeof r->firstTorn, fmt, ap);
  va_end(ap);
}

/* Whether a text is one the calls post: its first line is one of theirs. */
static int knownMessage(const DiagRace* r, const char* msg) {
  if (r->table) return 1;
  const size_t n = strcspn(msg, "\n");
  for (int i = 0; i < 2; ++i)
    if (strlen(r->msgs[i]) == n && strncmp(msg, r->msgs[i], n) == 0) return 1;
  return 0;
}

#define DIAG_UNTOUCHED 0x5a

static int untouched(const void* p, size_t n) {
  const unsigned char* b = p;
  for (size_t i = 0; i < n; ++i)
    if (b[i] != DIAG_UNTOUCHED) return 0;
  return 1;
}

/* SQLGetDiagRec or SQLGetDiagRecW of record rec. */
static void diagReadRec(DiagRace* r, SQLSMALLINT rec, int bWide) {
  SQLCHAR state[8];
  SQLWCHAR wstate[8];
  SQLINTEGER native;
  SQLCHAR msg[DIAG_TEXT];
  SQLWCHAR wmsg[DIAG_TEXT];
  SQLSMALLINT len;
  memset(state, DIAG_UNTOUCHED, sizeof state);
  memset(wstate, DIAG_UNTOUCHED, sizeof wstate);
  memset(&native, DIAG_UNTOUCHED, sizeof native);
  memset(msg, DIAG_UNTOUCHED, sizeof msg);
  memset(wmsg, DIAG_UNTOUCHED, sizeof wmsg);
  memset(&len, DIAG_UNTOUCHED, sizeof len);
  const SQLRETURN rc =
      bWide ? SQLGetDiagRecW(r->type, r->h, rec, wstate, &native, wmsg, (SQLSMALLINT)DIAG_TEXT, &len)
            : SQLGetDiagRec(r->type, r->h, rec, state, &native, msg, (SQLSMALLINT)DIAG_TEXT, &len);
  const char* name = bWide ? "SQLGetDiagRecW" : "SQLGetDiagRec";
  if (rc == SQL_NO_DATA) {
    ++r->nNoData;
    if (!(bWide ? untouched(wstate, sizeof wstate) && untouched(wmsg, sizeof wmsg)
                : untouched(state, sizeof state) && untouched(msg, sizeof msg)) ||
        !untouched(&native, sizeof native) || !untouched(&len, sizeof len))
      diagFault(r, &r->nWritten, "%s of record %d answered SQL_NO_DATA with its buffers written", name, (int)rec);
    return;
  }
  if (rc != SQL_SUCCESS) {
    diagFault(r, &r->nStrange, "%s of record %d answered %d", name, (int)rec, (int)rc);
    return;
  }
  ++r->nRecords;
  char s[8], m[DIAG_TEXT];
  if (bWide) {
    narrowOf(wstate, s, sizeof s);
    narrowOf(wmsg, m, sizeof m);
  } else {
    snprintf(s, sizeof s, "%s", (const char*)state);
    snprintf(m, sizeof m, "%s", (const char*)msg);
  }
  char named[6];
  long nNamed = 0;
  namedGroups(m, named, &nNamed);
  if (strcmp(s, named) != 0 || native != nNamed || !knownMessage(r, m) || len != (SQLSMALLINT)strlen(m))
    diagFault(r, &r->nTorn, "%s of record %d gave SQLSTATE %s, native error %d and length %d with the text \"%s\"",
              name, (int)rec, s, (int)native, (int)len, m);
}

/* The fields of SQLGetDiagField: the identifier, whether it is a header
   field (record 0), and its answer's form. */
enum { DF_INT, DF_LEN, DF_RETURN, DF_TEXT };
typedef struct {
  SQLSMALLINT id;
  const char* name;
  int bHeader;
  int form;
} DiagFieldCase;
static const DiagFieldCase DIAG_FIELDS[] = {
    {SQL_DIAG_CURSOR_ROW_COUNT, "SQL_DIAG_CURSOR_ROW_COUNT", 1, DF_LEN},
    {SQL_DIAG_RETURNCODE, "SQL_DIAG_RETURNCODE", 1, DF_RETURN},
    {SQL_DIAG_NUMBER, "SQL_DIAG_NUMBER", 1, DF_INT},
    {SQL_DIAG_ROW_COUNT, "SQL_DIAG_ROW_COUNT", 1, DF_LEN},
    {SQL_DIAG_DYNAMIC_FUNCTION, "SQL_DIAG_DYNAMIC_FUNCTION", 1, DF_TEXT},
    {SQL_DIAG_DYNAMIC_FUNCTION_CODE, "SQL_DIAG_DYNAMIC_FUNCTION_CODE", 1, DF_INT},
    {SQL_DIAG_ROW_NUMBER, "SQL_DIAG_ROW_NUMBER", 0, DF_LEN},
    {SQL_DIAG_COLUMN_NUMBER, "SQL_DIAG_COLUMN_NUMBER", 0, DF_INT},
    {SQL_DIAG_SQLSTATE, "SQL_DIAG_SQLSTATE", 0, DF_TEXT},
    {SQL_DIAG_NATIVE, "SQL_DIAG_NATIVE", 0, DF_INT},
    {SQL_DIAG_MESSAGE_TEXT, "SQL_DIAG_MESSAGE_TEXT", 0, DF_TEXT},
    {SQL_DIAG_CLASS_ORIGIN, "SQL_DIAG_CLASS_ORIGIN", 0, DF_TEXT},
    {SQL_DIAG_SUBCLASS_ORIGIN, "SQL_DIAG_SUBCLASS_ORIGIN", 0, DF_TEXT},
    {SQL_DIAG_CONNECTION_NAME, "SQL_DIAG_CONNECTION_NAME", 0, DF_TEXT},
    {SQL_DIAG_SERVER_NAME, "SQL_DIAG_SERVER_NAME", 0, DF_TEXT},
};

/* SQLGetDiagField or SQLGetDiagFieldW of one field of record rec (0 for a
   header field). */
static void diagReadField(DiagRace* r, const DiagFieldCase* c, SQLSMALLINT rec, int bWide) {
  union {
    SQLCHAR text[DIAG_TEXT];
    SQLWCHAR wtext[DIAG_TEXT / 2];
    SQLINTEGER n;
    SQLLEN len;
    SQLRETURN ret;
  } buf;
  SQLSMALLINT nLen;
  memset(&buf, DIAG_UNTOUCHED, sizeof buf);
  memset(&nLen, DIAG_UNTOUCHED, sizeof nLen);
  const SQLSMALLINT cap = c->form == DF_TEXT ? (SQLSMALLINT)(sizeof buf) : 0;
  const SQLRETURN rc = bWide ? SQLGetDiagFieldW(r->type, r->h, rec, c->id, &buf, cap, &nLen)
                             : SQLGetDiagField(r->type, r->h, rec, c->id, &buf, cap, &nLen);
  const char* name = bWide ? "SQLGetDiagFieldW" : "SQLGetDiagField";
  if (rc == SQL_NO_DATA) {
    ++r->nNoData;
    if (!untouched(&buf, sizeof buf) || !untouched(&nLen, sizeof nLen))
      diagFault(r, &r->nWritten, "%s(%s) of record %d answered SQL_NO_DATA with its buffers written", name, c->name,
                (int)rec);
    return;
  }
  if (rc != SQL_SUCCESS) {
    diagFault(r, &r->nStrange, "%s(%s) of record %d answered %d", name, c->name, (int)rec, (int)rc);
    return;
  }
  ++r->nRecords;
  if (c->form != DF_TEXT) {
    if (c->id == SQL_DIAG_NUMBER && (buf.n < 0 || buf.n > (r->table ? 16 : 2)))
      diagFault(r, &r->nTorn, "%s(SQL_DIAG_NUMBER) counts %d records", name, (int)buf.n);
    if (c->id == SQL_DIAG_NATIVE && !r->table && buf.n != r->natives[0] && buf.n != r->natives[1])
      diagFault(r, &r->nTorn, "%s(SQL_DIAG_NATIVE) of record %d gave %d", name, (int)rec, (int)buf.n);
    return;
  }
  char s[DIAG_TEXT];
  if (bWide) narrowOf(buf.wtext, s, sizeof s);
  else snprintf(s, sizeof s, "%s", (const char*)buf.text);
  const int nUnits = (int)strlen(s) * (bWide ? 2 : 1);
  int bOk = nLen == nUnits;
  switch (c->id) {
    case SQL_DIAG_SQLSTATE:
      bOk = bOk && (r->table ? strlen(s) == 5 : strcmp(s, r->states[0]) == 0 || strcmp(s, r->states[1]) == 0);
      break;
    case SQL_DIAG_MESSAGE_TEXT:
      bOk = bOk && knownMessage(r, s);
      break;
    case SQL_DIAG_CLASS_ORIGIN:
    case SQL_DIAG_SUBCLASS_ORIGIN:
      bOk = bOk && (strcmp(s, "ISO 9075") == 0 || strcmp(s, "ODBC 3.0") == 0);
      break;
    default:
      break;
  }
  if (!bOk)
    diagFault(r, &r->nTorn, "%s(%s) of record %d gave \"%s\" (length %d)", name, c->name, (int)rec, s, (int)nLen);
}

/* The two failing calls in turn, the succeeding one every eighth call; or
   the table's calls in turn. */
static void* diagPoster(void* p) {
  DiagRace* r = p;
  for (unsigned i = 0; !atomic_load(&r->stop); ++i) {
    if (!r->table) {
      r->calls[i % 8 == 7 ? 2 : i % 2](r->h);
    } else {
      const SweepCall* c = &r->table[i % r->nTable];
      if (c->bTakesDown) continue;
      c->fn(r->f);
    }
    ++r->nPosts;
  }
  return NULL;
}

/* One handle's race for `seconds`: the reader's counts in *r. */
static void diagRace(DiagRace* r, double seconds) {
  /* The record each failing call leaves. */
  for (int i = 0; i < 2 && !r->table; ++i) {
    const SQLRETURN rc = r->calls[i](r->h);
    SQLSMALLINT len = 0;
    char msg[DIAG_TEXT];
    const SQLRETURN rcDiag = SQLGetDiagRec(r->type, r->h, 1, (SQLCHAR*)r->states[i], &r->natives[i],
                                           (SQLCHAR*)msg, sizeof msg, &len);
    if (rc != SQL_ERROR || rcDiag != SQL_SUCCESS)
      failf("the diagnostics race of the %s: its call %d answered %d, its record %d: %s", r->name, i, (int)rc,
            (int)rcDiag, msg);
    snprintf(r->msgs[i], sizeof r->msgs[i], "%.*s", (int)strcspn(msg, "\n"), msg);
  }
  if (!r->table && strcmp(r->states[0], r->states[1]) == 0)
    failf("the diagnostics race of the %s: both calls leave %s", r->name, r->states[0]);
  if (!r->table && r->calls[2](r->h) != SQL_SUCCESS)
    failf("the diagnostics race of the %s: its succeeding call failed", r->name);
  atomic_store(&r->stop, 0);
  pthread_t t;
  pthread_create(&t, NULL, diagPoster, r);
  const double tEnd = now() + seconds;
  while (now() < tEnd) {
    for (int bWide = 0; bWide < 2; ++bWide) {
      /* SQLGetDiagRec the most: its three fields come from one record */
      for (int k = 0; k < 8; ++k) diagReadRec(r, 1, bWide);
      diagReadRec(r, 2, bWide);
      for (size_t i = 0; i < sizeof DIAG_FIELDS / sizeof DIAG_FIELDS[0]; ++i) {
        if (DIAG_FIELDS[i].bHeader) {
          diagReadField(r, &DIAG_FIELDS[i], 0, bWide);
        } else {
          diagReadField(r, &DIAG_FIELDS[i], 1, bWide);
          diagReadField(r, &DIAG_FIELDS[i], 2, bWide);
        }
      }
    }
  }
  atomic_store(&r->stop, 1);
  pthread_join(t, NULL);
}

/* The counts of one race, and its first fault of each kind; the faults. */
static long diagReport(const DiagRace* r) {
  if (r->table)
    printf("odbc diagnostics of the %s beside every call of its kind: %ld calls made, %ld reads answered a record, "
           "%ld SQL_NO_DATA; %ld torn, %ld wrote buffers for SQL_NO_DATA, %ld answered otherwise\n",
           r->name, r->nPosts, r->nRecords, r->nNoData, r->nTorn, r->nWritten, r->nStrange);
  else
    printf("odbc diagnostics of the %s beside calls that post and clear them (%s, %s): %ld calls made, %ld reads "
           "answered a record, %ld SQL_NO_DATA; %ld torn, %ld wrote buffers for SQL_NO_DATA, %ld answered otherwise\n",
           r->name, r->states[0], r->states[1], r->nPosts, r->nRecords, r->nNoData, r->nTorn, r->nWritten,
           r->nStrange);
  const char* const firsts[] = {r->firstTorn, r->firstWritten, r->firstStrange};
  for (int k = 0; k < 3; ++k)
    if (firsts[k][0] != '\0') printf("  first: %.*s\n", (int)strcspn(firsts[k], "\n"), firsts[k]);
  fflush(stdout);
  return r->nTorn + r->nWritten + r->nStrange;
}

/* Every kind of handle, `seconds` each; fails after the counts are written
   when a read was torn, wrote buffers for SQL_NO_DATA or answered what no
   diagnostics call may. */
static void odbcDiagnosticsRaces(double seconds) {
  char conn[1024];
  odbcConnString(conn, sizeof conn, 0);
  SQLHENV henv = NULL;
  SQLHDBC hdbc = NULL, hdbcIdle = NULL;
  SQLHSTMT hstmt = NULL;
  SQLHDESC hdesc = NULL, hird = NULL;
  if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv) != SQL_SUCCESS) failf("SQLAllocHandle ENV");
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  if (SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc) != SQL_SUCCESS ||
      SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbcIdle) != SQL_SUCCESS)
    failf("SQLAllocHandle DBC");
  if (!SQL_SUCCEEDED(SQLDriverConnect(hdbc, NULL, (SQLCHAR*)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT)))
    failf("SQLDriverConnect for the diagnostics races");
  if (SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hstmt) != SQL_SUCCESS) failf("SQLAllocHandle STMT");
  if (SQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc) != SQL_SUCCESS) failf("SQLAllocHandle DESC");
  SQLGetStmtAttr(hstmt, SQL_ATTR_IMP_ROW_DESC, &hird, 0, NULL);
  DiagRace races[] = {
      {"environment", SQL_HANDLE_ENV, NULL, {dpEnvBadAttr, dpEnvBadCompletion, dpEnvGet}},
      {"connection", SQL_HANDLE_DBC, NULL, {dpDbcBadAttr, dpDbcInfo, dpDbcGet}},
      {"statement", SQL_HANDLE_STMT, NULL, {dpStmtBadAttr, dpStmtFetch, dpStmtGet}},
      {"explicit descriptor", SQL_HANDLE_DESC, NULL, {dpDescSetType, dpDescRowsProcessed, dpDescAllocType}},
      {"implementation row descriptor", SQL_HANDLE_DESC, NULL, {dpDescSetType, dpDescRecordZero, dpDescAllocType}},
  };
  races[0].h = henv;
  races[1].h = hdbcIdle; /* SQLGetInfo fails while it is not connected */
  races[2].h = hstmt;    /* SQLFetch fails while it has no result */
  races[3].h = hdesc;
  races[4].h = hird;
  long nFaults = 0;
  for (size_t i = 0; i < sizeof races / sizeof races[0]; ++i) {
    diagRace(&races[i], seconds);
    nFaults += diagReport(&races[i]);
  }
  SQLFreeHandle(SQL_HANDLE_DESC, hdesc);
  SQLFreeHandle(SQL_HANDLE_STMT, hstmt);
  SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbcIdle);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  if (nFaults != 0) failf("%ld diagnostics reads answered what the records were not", nFaults);
}

/* The same beside every call of the sweep's tables on one fixture (by
   hand, with "diag"): the environment, the connection, the explicitly
   allocated descriptor, the statement's row descriptor and the statement,
   `seconds` each. */
static void odbcDiagnosticsSweep(double seconds) {
  SweepFix f;
  memset(&f, 0, sizeof f);
  odbcConnString(f.conn, sizeof f.conn, 0);
  sweepBuild(&f);
  sweepReset(&f);
  DiagRace races[] = {
      {"environment", SQL_HANDLE_ENV, f.henv, {NULL}, SWEEP_ENV, sizeof SWEEP_ENV / sizeof SWEEP_ENV[0], &f},
      {"connection", SQL_HANDLE_DBC, f.hdbc, {NULL}, SWEEP_DBC, sizeof SWEEP_DBC / sizeof SWEEP_DBC[0], &f},
      {"explicit descriptor", SQL_HANDLE_DESC, f.hdesc, {NULL}, SWEEP_DESC, sizeof SWEEP_DESC / sizeof SWEEP_DESC[0],
       &f},
      {"row descriptor", SQL_HANDLE_DESC, f.hard, {NULL}, SWEEP_DESC, sizeof SWEEP_DESC / sizeof SWEEP_DESC[0], &f},
      {"statement", SQL_HANDLE_STMT, f.hstmt, {NULL}, SWEEP_STMT, sizeof SWEEP_STMT / sizeof SWEEP_STMT[0], &f},
  };
  long nFaults = 0;
  for (size_t i = 0; i < sizeof races / sizeof races[0]; ++i) {
    diagRace(&races[i], seconds);
    nFaults += diagReport(&races[i]);
  }
  SQLFreeHandle(SQL_HANDLE_DESC, f.hdesc);
  SQLFreeHandle(SQL_HANDLE_STMT, f.hstmt);
  SQLDisconnect(f.hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, f.hdbc);
  SQLFreeHandle(SQL_HANDLE_ENV, f.henv);
  if (nFaults != 0) failf("%ld diagnostics reads beside every call answered what the records were not", nFaults);
}

/* ---- a call refused beside another thread's call: whose records ----

   One thread's call holds a handle past the bound the other calls wait
   for its turn (a statement's request that sleeps, a connect the server
   answers late) while every other call of the handle's kind starts on a
   thread of its own. Each reads its records right after it returns: a
   call refused for the turn (HY010, "in use by a call on another thread")
   reads its own refusal, naming its own function, and the holder's call
   reads its own records, never a refusal. */

typedef struct {
  const SweepCall* call;
  SweepFix* f;
  SQLSMALLINT type;
  SQLHANDLE h;
  SQLRETURN rc;
  char state[8];
  char msg[1024];
  SQLINTEGER nRecords;
} RefusalArg;

#define IN_USE "is in use by a call on another thread"

/* The call's function: its sweep name up to "(". */
static void functionOf(const char* name, char* out, size_t cap) {
  snprintf(out, cap, "%.*s", (int)strcspn(name, "("), name);
}

/* Right after a call, on its thread: the count of its handle's records and
   record 1 (state and text empty when there is none). */
static void readOwnRecords(RefusalArg* a) {
  a->state[0] = a->msg[0] = '\0';
  a->nRecords = -1;
  SQLGetDiagField(a->type, a->h, 0, SQL_DIAG_NUMBER, &a->nRecords, 0, NULL);
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLGetDiagRec(a->type, a->h, 1, (SQLCHAR*)a->state, &native, (SQLCHAR*)a->msg, sizeof a->msg, &len);
}

static void* refusalCall(void* p) {
  RefusalArg* a = p;
  a->rc = a->call->fn(a->f);
  readOwnRecords(a);
  return NULL;
}

#define REFUSAL_CALLS 64

static int inTable(const SweepCall* c, const SweepCall* table, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (c == &table[i]) return 1;
  return 0;
}

/* The handle whose records a call of the sweep's tables writes (its type in
   *pType): a descriptor call's is the descriptor it names (a copy's, its
   target), or the statement for the statement calls among them. */
static SQLHANDLE recordsOn(const SweepCall* c, SweepFix* f, SQLSMALLINT* pType) {
  *pType = SQL_HANDLE_DESC;
  if (inTable(c, SWEEP_ENV, sizeof SWEEP_ENV / sizeof SWEEP_ENV[0])) return *pType = SQL_HANDLE_ENV, f->henv;
  if (inTable(c, SWEEP_DBC, sizeof SWEEP_DBC / sizeof SWEEP_DBC[0])) return *pType = SQL_HANDLE_DBC, f->hdbc;
  if (inTable(c, SWEEP_STMT, sizeof SWEEP_STMT / sizeof SWEEP_STMT[0]) || strncmp(c->name, "SQLBindCol", 10) == 0 ||
      strncmp(c->name, "SQLFetch", 8) == 0 || strncmp(c->name, "SQLFreeStmt", 11) == 0)
    return *pType = SQL_HANDLE_STMT, f->hstmt;
  if (strstr(c->name, "IRD")) return f->hird;
  if (strstr(c->name, "to APD")) return f->hapd;
  if (strstr(c->name, "to ARD") || strstr(c->name, "(ARD")) return f->hard;
  return f->hdesc;
}

/* The calls of a table but those `skip` names, appended to calls[*pn]. */
static void collectCalls(const SweepCall* table, size_t n, const char* const* skip, const SweepCall** calls,
                         size_t* pn) {
  for (size_t i = 0; i < n; ++i) {
    int bSkip = 0;
    for (const char* const* s = skip; *s; ++s) bSkip |= strcmp(table[i].name, *s) == 0;
    if (bSkip) continue;
    if (*pn == REFUSAL_CALLS) failf("more than %d calls beside a holder", REFUSAL_CALLS);
    calls[(*pn)++] = &table[i];
  }
}

/* The holder's call runs on a thread of its own (its records on h); each of
   the calls starts 0.3 s into it on a thread of its own. *pnRefused: the
   calls refused. */
static void refusalsBeside(const char* holderName, SQLRETURN (*holder)(SweepFix*), SweepFix* f, SQLSMALLINT type,
                           SQLHANDLE h, const SweepCall* const* calls, size_t nCalls, int* pnRefused,
                           RefusalArg* holderOut) {
  static RefusalArg args[REFUSAL_CALLS];
  pthread_t threads[REFUSAL_CALLS];
  for (size_t i = 0; i < nCalls; ++i) {
    RefusalArg* a = &args[i];
    memset(a, 0, sizeof *a);
    a->call = calls[i];
    a->f = f;
    a->h = recordsOn(calls[i], f, &a->type);
  }
  RefusalArg* mine = holderOut;
  memset(mine, 0, sizeof *mine);
  mine->type = type;
  mine->h = h;
  SweepCall holderCall = {holderName, holder, 0};
  mine->call = &holderCall;
  mine->f = f;
  pthread_t tHolder;
  pthread_create(&tHolder, NULL, refusalCall, mine);
  sleepMicros(300000);
  for (size_t i = 0; i < nCalls; ++i) pthread_create(&threads[i], NULL, refusalCall, &args[i]);
  for (size_t i = 0; i < nCalls; ++i) pthread_join(threads[i], NULL);
  pthread_join(tHolder, NULL);
  *pnRefused = 0;
  for (size_t i = 0; i < nCalls; ++i) {
    const RefusalArg* a = &args[i];
    if (!strstr(a->msg, IN_USE)) continue;
    char fn[64], pattern[80];
    functionOf(a->call->name, fn, sizeof fn);
    snprintf(pattern, sizeof pattern, "] %s ", fn);
    if (a->rc != SQL_ERROR || !strstr(a->msg, pattern))
      failf("%s beside %s answered %d and read another call's refusal: %s %.*s", a->call->name, holderName,
            (int)a->rc, a->state, (int)strcspn(a->msg, "\n"), a->msg);
    ++*pnRefused;
  }
  if (strstr(mine->msg, IN_USE))
    failf("%s answered %d and its record 1 is another call's refusal (%d records): %s %.*s", holderName,
          (int)mine->rc, (int)mine->nRecords, mine->state, (int)strcspn(mine->msg, "\n"), mine->msg);
}

/* A statement's request sleeping 7 s: the other statement calls, and those
   on its descriptors, wait 5 s for its turn (SQLCancel would end it; the
   free of the explicit descriptor would take away the copies' target). */
static SQLRETURN holdStatement(SweepFix* f) { return SQLExecDirect(f->hstmt, (SQLCHAR*)"SLEEP 7", SQL_NTS); }

static void odbcRefusalsBesideARequest(void) {
  SweepFix f;
  memset(&f, 0, sizeof f);
  odbcConnString(f.conn, sizeof f.conn, 0);
  sweepBuild(&f);
  static const char* const skip[] = {"SQLCancel", "SQLFreeHandle(DESC)", NULL};
  const SweepCall* calls[REFUSAL_CALLS];
  size_t nCalls = 0;
  collectCalls(SWEEP_STMT, sizeof SWEEP_STMT / sizeof SWEEP_STMT[0], skip, calls, &nCalls);
  collectCalls(SWEEP_DESC, sizeof SWEEP_DESC / sizeof SWEEP_DESC[0], skip, calls, &nCalls);
  RefusalArg holder;
  int nRefused = 0;
  const double t0 = now();
  refusalsBeside("SQLExecDirect(SLEEP 7)", holdStatement, &f, SQL_HANDLE_STMT, f.hstmt, calls, nCalls, &nRefused,
                 &holder);
  if (holder.rc != SQL_SUCCESS || holder.nRecords != 0)
    failf("a request beside refused calls answered %d with %d records: %s %.*s", (int)holder.rc,
          (int)holder.nRecords, holder.state, (int)strcspn(holder.msg, "\n"), holder.msg);
  if (nRefused == 0) failf("no call beside a 7 s request was refused (%.1f s)", now() - t0);
  printf("odbc %zu statement and descriptor calls beside a 7 s request: %d refused, each reading its own refusal; "
         "the request's records its own (%.1f s)\n",
         nCalls, nRefused, now() - t0);
  SQLFreeHandle(SQL_HANDLE_DESC, f.hdesc);
  SQLFreeHandle(SQL_HANDLE_STMT, f.hstmt);
  SQLDisconnect(f.hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, f.hdbc);
  SQLFreeHandle(SQL_HANDLE_ENV, f.henv);
}

/* A connect whose logon the server answers late (its --fault
   delay-handshake, past the 5 s bound), with no room for the completed
   connection string: its own warning, 01004, is its record 1. */
static SQLRETURN holdConnect(SweepFix* f) {
  return SQLDriverConnect(f->hdbc, NULL, (SQLCHAR*)f->conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
}

static void odbcRefusalsBesideAConnect(void) {
  SweepFix f;
  memset(&f, 0, sizeof f);
  odbcConnString(f.conn, sizeof f.conn, 0);
  if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &f.henv) != SQL_SUCCESS) failf("SQLAllocHandle ENV");
  SQLSetEnvAttr(f.henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  if (SQLAllocHandle(SQL_HANDLE_DBC, f.henv, &f.hdbc) != SQL_SUCCESS) failf("SQLAllocHandle DBC");
  static const char* const skip[] = {NULL};
  const SweepCall* calls[REFUSAL_CALLS];
  size_t nCalls = 0;
  collectCalls(SWEEP_DBC, sizeof SWEEP_DBC / sizeof SWEEP_DBC[0], skip, calls, &nCalls);
  RefusalArg holder;
  int nRefused = 0;
  const double t0 = now();
  refusalsBeside("SQLDriverConnect", holdConnect, &f, SQL_HANDLE_DBC, f.hdbc, calls, nCalls, &nRefused, &holder);
  const double seconds = now() - t0;
  if (holder.rc != SQL_SUCCESS_WITH_INFO || holder.nRecords != 1 || strcmp(holder.state, "01004") != 0)
    failf("a connect beside refused calls answered %d with %d records, record 1 %s %.*s", (int)holder.rc,
          (int)holder.nRecords, holder.state, (int)strcspn(holder.msg, "\n"), holder.msg);
  if (seconds < 5.0) failf("the connect took %.1f s: the server answers the logon late with --fault delay-handshake",
                           seconds);
  if (nRefused == 0) failf("no connection call beside a slow connect was refused");
  printf("odbc every connection call beside a %.1f s connect: %d refused, each reading its own refusal; the "
         "connect's record its own 01004\n",
         seconds, nRefused);
  SQLDisconnect(f.hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, f.hdbc);
  SQLFreeHandle(SQL_HANDLE_ENV, f.henv);
}

#endif /* RACEHOST_NO_ODBC */

int main(int argc, char** argv) {
  g_host = getenv("QM_SERVER_HOST");
  g_port = getenv("QM_SERVER_PORT");
  g_user = getenv("QM_SERVER_USER");
  g_password = getenv("QM_SERVER_PASSWORD");
  if (argc < 2 || !g_host || !g_port || !g_user || !g_password) {
    fprintf(stderr,
            "usage: racehost SECONDS [hw|odbc|both] [races|hunt|shared|all|handles|sweep|diag|refusals] [TRIALS], "
            "with QM_SERVER_* set "
            "(with_server.sh)\n");
    return 2;
  }
  g_seconds = atof(argv[1]);
  const char* which = argc > 2 ? argv[2] : "both";
  const char* kinds = argc > 3 ? argv[3] : "races";
  if (argc > 4) g_trials = atoi(argv[4]);
  const int bAll = strcmp(kinds, "all") == 0;
  const int bSweeps = bAll || strcmp(kinds, "races") == 0;
  const int bHunts = bSweeps || strcmp(kinds, "hunt") == 0;
  const int bShared = bAll || strcmp(kinds, "shared") == 0;
  if (strcmp(which, "odbc") != 0) {
    if (bSweeps) hwSweep();
    if (bHunts) hwHunt();
    if (bShared) hwShared();
  }
#ifndef RACEHOST_NO_ODBC
  if (strcmp(which, "hw") != 0) {
    if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &g_henv) != SQL_SUCCESS) failf("SQLAllocHandle ENV");
    SQLSetEnvAttr(g_henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    if (bSweeps) odbcSweep();
    if (bHunts) odbcHunt();
    if (bShared) odbcShared();
    /* "handles": the connection, descriptor, environment and connect cases
       alone; "descriptors", "connections", "environments", "connects": one
       of them */
    odbcSharedHandles(bShared || strcmp(kinds, "handles") == 0 ? "" : kinds);
    if (bShared) {
      odbcRefusalsBesideARequest();
      odbcDiagnosticsRaces(1.0);
    }
    if (strcmp(kinds, "sweep") == 0) odbcCallSweep(g_trials);
    /* "diag": the diagnostics races alone, SECONDS each; "refusals": the
       calls beside a slow connect (the server answers logons late) */
    if (strcmp(kinds, "diag") == 0) {
      odbcDiagnosticsRaces(g_seconds > 0 ? g_seconds : 1.0);
      odbcDiagnosticsSweep(g_seconds > 0 ? g_seconds : 1.0);
    }
    if (strcmp(kinds, "refusals") == 0) odbcRefusalsBesideAConnect();
    SQLFreeHandle(SQL_HANDLE_ENV, g_henv);
  }
#endif
  printf("racehost: every check held\n");
  return 0;
}
