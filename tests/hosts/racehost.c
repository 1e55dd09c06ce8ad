/* Races around cancel and close as a multi-threaded host meets them, on the
   generic C family and on the ODBC driver, whose entry points are called
   directly (no driver manager in between, which would stop a call on a
   handle that another thread frees before the driver sees it):

       racehost SECONDS [hw|odbc|both] [races|hunt|shared|all] [TRIALS]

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
   lands while a fetch waits for the server's next message ends the session
   (its answers would be out of step), and the handle's later requests fail
   until the host opens a new connection. */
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
    for (;;) {
      rc = SQLFetch(h);
      if (rc != SQL_SUCCESS) break;
      SQLINTEGER v = 0;
      rc = SQLGetData(h, 1, SQL_C_SLONG, &v, 0, NULL);
      if (rc != SQL_SUCCESS) break;
      if (v != n + 1) failf("the rows of a request came out of order (another request's answer?)");
      if (++n % 50 == 0) sleepMicros(100);
    }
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
   connection. The calls are serialized: each answers, and the reader's
   result ends at its last row, or with an error, or (another request having
   taken the statement's result) with that request's one row -1; never with
   SQL_NO_DATA before. */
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
    } else if (rc == SQL_ERROR) {
      ++nErrors;
    } else {
      failf("%s from another thread: the reader's call answered %d", OTHER_NAMES[what], (int)rc);
    }
    if (what == OTHER_DISCONNECT) {
      /* The statement went with its connection. */
      SQLFreeHandle(SQL_HANDLE_STMT, h);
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
    for (;;) {
      rc = SQLFetch(h);
      if (rc != SQL_SUCCESS) break;
      SQLINTEGER v = 0;
      rc = SQLGetData(h, 1, SQL_C_SLONG, &v, 0, NULL);
      if (rc != SQL_SUCCESS) break;
      if (v != n + 1) failf("SQLPrepare from another thread: row %d holds %d", n + 1, (int)v);
      ++n;
    }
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

#endif /* RACEHOST_NO_ODBC */

int main(int argc, char** argv) {
  g_host = getenv("QM_SERVER_HOST");
  g_port = getenv("QM_SERVER_PORT");
  g_user = getenv("QM_SERVER_USER");
  g_password = getenv("QM_SERVER_PASSWORD");
  if (argc < 2 || !g_host || !g_port || !g_user || !g_password) {
    fprintf(stderr,
            "usage: racehost SECONDS [hw|odbc|both] [races|hunt|shared|all] [TRIALS], with QM_SERVER_* set "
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
    SQLFreeHandle(SQL_HANDLE_ENV, g_henv);
  }
#endif
  printf("racehost: every check held\n");
  return 0;
}
