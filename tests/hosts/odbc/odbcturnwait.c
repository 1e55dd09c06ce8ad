/* Calls of statement B that wait for their connection's turn while
 * statement A of the same connection runs a long request (SLEEP), through
 * unixODBC's driver manager against the simulated server. One connection
 * per ender (auto-commit off, a row inserted), with a statement B per case
 * holding an open result (one row, or the 40 rows of `big`); A starts its
 * SLEEP (4 s, 3 s with the time-out), and at 0.3 s every B makes its call
 * at once, each from a thread of its own: SQLFetch (its columns known, or
 * not), SQLFetchScroll, SQLExtendedFetch, SQLMoreResults,
 * SQLNumResultCols, SQLDescribeCol, SQLColAttribute, SQLGetData,
 * SQLCloseCursor or SQLFreeStmt(SQL_CLOSE); or SQLGetTypeInfo of a B with
 * no result (its query waits for the connection too); or, with the
 * time-out alone (SQLCancel ends a statement's call only), the
 * connection's SQLNativeSql and then SQLGetInfo(SQL_DATABASE_NAME), whose
 * queries wait for the connection as well (one after the other: calls of
 * one connection handle take turns). A sleeps 4 s. Once A is done, B's
 * calls that run a request of their own, one after the other:
 * SQLExecDirect and SQLExecute (prepared) of SLEEP 2. The ender:
 * SQLCancel(B) 0.3 s into the call, or the connection's request_timeout=1.
 * Judged:
 *  - B's call answers HY008 naming the cancel (530) within 2.5 s of the
 *    cancel, or HY000 with native error 317 (531 for a request that ran:
 *    the Abort went out; the interruption first, the call's own error
 *    after it) between 0.8 and 2.5 s into the call (A ends 3.7 s in); a close answers at once, and so does a
 *    SQLGetData of the row in hand (neither waits);
 *  - A succeeds after its full sleep;
 *  - the next SQLFetch of B (on the driver's handle): after the time-out
 *    the row it would have read (nothing lost); after the cancel, which
 *    ends the result as it ends a fetch that runs, HY008 again; after a
 *    close an error;
 *  - B then runs SELECT 7, the commit succeeds and a second connection
 *    finds the row.
 *   odbcturnwait <driver name> <driver library> [rounds [cancel moment]]
 * Exit 0: every case passed. With rounds (by hand) every case runs that
 * many times, its SQLCancel the given seconds into B's call (default 0.3),
 * and a table of faults per case is printed. */
#include <dlfcn.h>
#include <pthread.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "odbccheck.h"

enum { kRows = 40 };

static char g_conn[1024];
static SQLHENV g_env;
static SQLHDBC g_hdbc; /* the connection of the cases that run */
static double g_cancelAfter = 0.3; /* how far into B's call its SQLCancel comes */

/* The driver's own fetch and diagnostics: after SQLCancel the driver
 * manager refuses the statement's next fetch itself (HY010) until the
 * cursor is closed, so the driver's answer is asked on its own handle. */
typedef SQLRETURN (*FetchCall)(SQLHSTMT);
typedef SQLRETURN (*GetDataCall)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *);
static FetchCall g_fetch;
static GetDataCall g_getData;
static DiagRecCall g_diagRec;

static SQLHSTMT driverHandle(SQLHSTMT h) {
  SQLHANDLE hDriver = h;
  SQLGetInfo(g_hdbc, SQL_DRIVER_HSTMT, &hDriver, sizeof hDriver, NULL);
  return hDriver;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

enum Call {
  FETCH_KNOWN,
  FETCH_FIRST,
  FETCH_SCROLL,
  EXTENDED_FETCH,
  MORE_RESULTS,
  NUM_RESULT_COLS,
  DESCRIBE_COL,
  COL_ATTRIBUTE,
  GET_DATA,
  CLOSE_CURSOR,
  FREE_STMT_CLOSE,
  GET_TYPE_INFO,
  NATIVE_SQL,
  GET_INFO,
  EXEC_DIRECT,
  EXECUTE,
  CALL_COUNT
};

static const char *const g_callNames[CALL_COUNT] = {
    "SQLFetch (columns known)", "SQLFetch (first call)", "SQLFetchScroll",  "SQLExtendedFetch",
    "SQLMoreResults",           "SQLNumResultCols",      "SQLDescribeCol",  "SQLColAttribute",
    "SQLGetData",               "SQLCloseCursor",        "SQLFreeStmt(SQL_CLOSE)", "SQLGetTypeInfo",
    "SQLNativeSql",             "SQLGetInfo(SQL_DATABASE_NAME)", "SQLExecDirect(SLEEP 2)", "SQLExecute(SLEEP 2)"};

/* Calls of the connection: SQLCancel does not reach them. */
static int connectionCall(enum Call call) { return call == NATIVE_SQL || call == GET_INFO; }
/* Calls that run a request of their own once A is done. */
static int runningCall(enum Call call) { return call == EXEC_DIRECT || call == EXECUTE; }
/* Calls made on a B with no result, which make none either. */
static int resultlessCall(enum Call call) {
  return call == GET_TYPE_INFO || connectionCall(call) || runningCall(call);
}

/* The first record's whole text, call-stack lines and all (longer than a
 * Diag holds). */
static char *wholeText(SQLSMALLINT type, SQLHANDLE h) {
  static __thread char text[32000];
  SQLCHAR state[6];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  text[0] = 0;
  SQLGetDiagRec(type, h, 1, state, &native, (SQLCHAR *)text, sizeof text, &len);
  return text;
}

typedef struct {
  enum Call call;
  int bWhole;    /* B's result is one row (SELECT 1), else 40 rows */
  int bTimeout;  /* the ender is request_timeout, else SQLCancel */
  int bSkipped;  /* a connection's call: with the time-out, once */
  SQLHSTMT b;
  int nNext;     /* the key of B's next row */
  SQLRETURN rc;
  SQLINTEGER value;
  Diag d;
  int bFollowed; /* the first record goes on with the call's own error */
  int bRolledBack; /* it tells that the transaction was rolled back (3110) */
  double t0, t1, fired;
  char why[600]; /* empty: passed */
} Case;

typedef struct {
  SQLHSTMT h;
  int nSeconds;
  SQLRETURN rc;
  double seconds;
} Sleeper;

static void *sleepA(void *arg) {
  Sleeper *s = arg;
  char sql[80];
  snprintf(sql, sizeof sql, "{fn quelmark_request_timeout(0)}SLEEP %d", s->nSeconds);
  const double t0 = now();
  s->rc = SQLExecDirect(s->h, (SQLCHAR *)sql, SQL_NTS);
  s->seconds = now() - t0;
  return NULL;
}

/* B's call, started at its moment; a canceller of its own fires
 * g_cancelAfter s into it. */
static void *cancelOf(void *arg) {
  Case *c = arg;
  usleep((useconds_t)(g_cancelAfter * 1e6));
  c->fired = now();
  SQLCancel(c->b);
  return NULL;
}

static SQLRETURN callB(SQLHSTMT b, enum Call call, SQLINTEGER *pValue) {
  SQLCHAR name[64];
  SQLSMALLINT n = 0, type = 0, digits = 0, nullable = 0;
  SQLULEN size = 0;
  SQLLEN num = 0;
  SQLULEN rows = 0;
  SQLUSMALLINT status[1];
  SQLCHAR text[256];
  SQLINTEGER nText = 0;
  SQLSMALLINT nInfo = 0;
  switch (call) {
    case FETCH_KNOWN:
    case FETCH_FIRST: return SQLFetch(b);
    case FETCH_SCROLL: return SQLFetchScroll(b, SQL_FETCH_NEXT, 0);
    case EXTENDED_FETCH: return SQLExtendedFetch(b, SQL_FETCH_NEXT, 0, &rows, status);
    case MORE_RESULTS: return SQLMoreResults(b);
    case NUM_RESULT_COLS: return SQLNumResultCols(b, &n);
    case DESCRIBE_COL: return SQLDescribeCol(b, 1, name, sizeof name, &n, &type, &size, &digits, &nullable);
    case COL_ATTRIBUTE: return SQLColAttribute(b, 1, SQL_DESC_TYPE, NULL, 0, NULL, &num);
    case GET_DATA: return SQLGetData(b, 1, SQL_C_SLONG, pValue, 0, NULL);
    case CLOSE_CURSOR: return SQLCloseCursor(b);
    case FREE_STMT_CLOSE: return SQLFreeStmt(b, SQL_CLOSE);
    case GET_TYPE_INFO: return SQLGetTypeInfo(b, SQL_INTEGER);
    case NATIVE_SQL: return SQLNativeSql(g_hdbc, (SQLCHAR *)"SELECT {fn UCASE('a')}", SQL_NTS, text, sizeof text, &nText);
    case GET_INFO: return SQLGetInfo(g_hdbc, SQL_DATABASE_NAME, text, sizeof text, &nInfo);
    case EXEC_DIRECT: return SQLExecDirect(b, (SQLCHAR *)"SLEEP 2", SQL_NTS);
    case EXECUTE: return SQLExecute(b);
    default: return SQL_ERROR;
  }
}

static void *callCase(void *arg) {
  Case *c = arg;
  pthread_t tc;
  if (!c->bTimeout) pthread_create(&tc, NULL, cancelOf, c);
  c->t0 = now();
  c->rc = callB(c->b, c->call, &c->value);
  c->t1 = now();
  c->d = connectionCall(c->call) ? diag(SQL_HANDLE_DBC, g_hdbc) : diag(SQL_HANDLE_STMT, c->b);
  const char *text = connectionCall(c->call) ? wholeText(SQL_HANDLE_DBC, g_hdbc) : wholeText(SQL_HANDLE_STMT, c->b);
  c->bFollowed = strstr(text, "Followed by ") != NULL;
  c->bRolledBack = strstr(text, "[Error 3110]") != NULL;
  if (!c->bTimeout) pthread_join(tc, NULL);
  /* The connection's calls, one after the other. */
  if (c->call == NATIVE_SQL) callCase(c + 2);
  return NULL;
}

/* Judges what B's call answered, and what its next fetch reads once A is
 * done. */
static void judgeCase(Case *c) {
  const int bCloses = c->call == CLOSE_CURSOR || c->call == FREE_STMT_CLOSE;
  char *why = c->why;
  const size_t nWhy = sizeof c->why;
  const double t = c->t1 - c->t0;
  if (bCloses || c->call == GET_DATA) {
    if (!SQL_SUCCEEDED(c->rc) || t > 0.5 || (c->call == GET_DATA && c->value != 1))
      snprintf(why, nWhy, "answered %d after %.2f s (value %d) [%s] %.200s", c->rc, t, (int)c->value, c->d.state,
               c->d.msg);
  } else if (c->bTimeout) {
    /* The interruption leads, then what the call says of itself. */
    if (c->rc != SQL_ERROR || strcmp(c->d.state, "HY000") != 0 || c->d.native != (runningCall(c->call) ? 531 : 317) ||
        !c->bFollowed || t < 0.8 || t > 2.5)
      snprintf(why, nWhy, "past request_timeout 1: %d after %.2f s [%s] %d %.200s", c->rc, t, c->d.state,
               (int)c->d.native, c->d.msg);
  } else if (c->rc != SQL_ERROR || strcmp(c->d.state, "HY008") != 0 || !strstr(c->d.msg, "[Error 530]") ||
             c->t1 - c->fired > 2.5) {
    snprintf(why, nWhy, "cancelled: %d %.2f s after its cancel [%s] %.200s", c->rc, c->t1 - c->fired, c->d.state,
             c->d.msg);
  }
  /* A cancel ends the result (as it ends a fetch that runs): its rows are
     lost, and the next fetch says so again. */
  const int bLost = !c->bTimeout && !bCloses && c->call != GET_DATA && !resultlessCall(c->call);
  SQLINTEGER value = 0;
  const SQLHSTMT hDriver = driverHandle(c->b);
  const SQLRETURN rc = g_fetch(hDriver);
  if (SQL_SUCCEEDED(rc)) g_getData(hDriver, 1, SQL_C_SLONG, &value, 0, NULL);
  const Diag g = diagBy(g_diagRec, SQL_HANDLE_STMT, hDriver);
  if (*why) {
  } else if (bCloses || resultlessCall(c->call)) {
    /* (SQLGetTypeInfo's B had no result, and its call made none; nor
       did the connection's calls) */
    if (rc != SQL_ERROR) snprintf(why, nWhy, "a fetch after the close answered %d", rc);
  } else if (bLost) {
    if (rc != SQL_ERROR || strcmp(g.state, "HY008") != 0)
      snprintf(why, nWhy, "the next fetch of the cut result: %d [%s] %.200s", rc, g.state, g.msg);
  } else if (c->bWhole && c->nNext > 1) {
    if (rc != SQL_NO_DATA) snprintf(why, nWhy, "the next fetch after the only row: %d [%s]", rc, g.state);
  } else if (rc != SQL_SUCCESS || value != c->nNext) {
    snprintf(why, nWhy, "the next fetch: %d, value %d (want %d) [%s] %.200s", rc, (int)value, c->nNext, g.state,
             g.msg);
  }
  /* The statement runs on. */
  SQLFreeStmt(c->b, SQL_CLOSE);
  value = 0;
  if (!SQL_SUCCEEDED(SQLExecDirect(c->b, (SQLCHAR *)"SELECT 7", SQL_NTS)) || !SQL_SUCCEEDED(SQLFetch(c->b)) ||
      !SQL_SUCCEEDED(SQLGetData(c->b, 1, SQL_C_SLONG, &value, 0, NULL)) || value != 7) {
    if (!*why) snprintf(why, nWhy, "SELECT 7 on the statement afterwards read %d", (int)value);
  }
  SQLFreeStmt(c->b, SQL_CLOSE);
}

enum { kCases = CALL_COUNT * 2 };

/* One connection of the ender (request_timeout or SQLCancel): a statement
 * per call and kind of result, all waiting behind A at once. The faults
 * are counted in aFaults (per case); the row of nRow is committed. */
static void runEnder(SQLHDBC judge, int bTimeout, int nRow, Case *cases, int *aFaults, int bShow) {
  char conn[1200], sql[200];
  snprintf(conn, sizeof conn, "%s%s", g_conn, bTimeout ? ";request_timeout=1" : "");
  SQLHDBC hdbc = connectTo(g_env, conn);
  g_hdbc = hdbc;
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  snprintf(sql, sizeof sql, "INSERT INTO tw VALUES (%d)", nRow);
  Diag d;
  SQLRETURN rc = execSql(hdbc, sql, &d);
  CHECK(SQL_SUCCEEDED(rc), "the insert: %d [%s] %.200s", rc, d.state, d.msg);
  for (int i = 0; i < kCases; ++i) {
    Case *c = &cases[i];
    memset(c, 0, sizeof *c);
    c->call = (enum Call)(i / 2);
    c->bWhole = i % 2;
    c->bTimeout = bTimeout;
    c->nNext = 1;
    c->bSkipped = (connectionCall(c->call) && (!bTimeout || c->bWhole)) || (runningCall(c->call) && c->bWhole);
    SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &c->b);
    if (c->call == EXECUTE) CHECK(SQL_SUCCEEDED(SQLPrepare(c->b, (SQLCHAR *)"SLEEP 2", SQL_NTS)), "B's SQLPrepare");
    if (resultlessCall(c->call)) continue;
    rc = SQLExecDirect(c->b, (SQLCHAR *)(c->bWhole ? "SELECT 1" : "SELECT a FROM big ORDER BY a"), SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "B's request: %d", rc);
    SQLSMALLINT nCols = 0;
    if (c->call == FETCH_KNOWN || c->call == GET_DATA) SQLNumResultCols(c->b, &nCols);
    if (c->call == GET_DATA) {
      SQLFetch(c->b);
      c->nNext = 2;
    }
  }
  SQLHSTMT a = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &a);
  /* Long enough that a call that waits for A's end misses its bound: the
     first error of each kind in a process is slow to make (its call stack
     is read from the library's debug information), more so on a busy
     machine, and the bounds leave room for it. */
  Sleeper s = {a, 4, 0, 0};
  pthread_t ta, t[kCases];
  pthread_create(&ta, NULL, sleepA, &s);
  usleep(300 * 1000);
  for (int i = 0; i < kCases; ++i)
    if (!cases[i].bSkipped && cases[i].call != GET_INFO && !runningCall(cases[i].call))
      pthread_create(&t[i], NULL, callCase, &cases[i]);
  for (int i = 0; i < kCases; ++i)
    if (!cases[i].bSkipped && cases[i].call != GET_INFO && !runningCall(cases[i].call)) pthread_join(t[i], NULL);
  pthread_join(ta, NULL);
  const int bSlept = s.rc == SQL_SUCCESS && s.seconds > s.nSeconds - 0.1;
  CHECK(bSlept, "%s: A's SLEEP %d answered %d after %.2f s", bTimeout ? "request_timeout" : "SQLCancel", s.nSeconds,
        s.rc, s.seconds);
  for (int i = 0; i < kCases; ++i)
    if (!cases[i].bSkipped && !runningCall(cases[i].call)) judgeCase(&cases[i]);
  SQLFreeHandle(SQL_HANDLE_STMT, a);
  rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  Diag gc = diag(SQL_HANDLE_DBC, hdbc);
  CHECK(SQL_SUCCEEDED(rc), "the commit: %d [%s] %.200s", rc, gc.state, gc.msg);
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM tw WHERE a = %d", nRow);
  long nIn = queryLong(judge, sql);
  CHECK(nIn == 1, "%s: the committed row is %sin (%ld)", bTimeout ? "request_timeout" : "SQLCancel",
        nIn == 1 ? "" : "not ", nIn);
  /* B's requests, each in a transaction with a row of its own: the Abort
     of a request rolls its transaction back (3110, which the answer
     tells), and the commit after it finds nothing. */
  for (int i = 0; i < kCases; ++i) {
    Case *c = &cases[i];
    if (c->bSkipped || !runningCall(c->call)) continue;
    snprintf(sql, sizeof sql, "INSERT INTO tw VALUES (%d)", 1000 + nRow * 10 + i);
    rc = execSql(hdbc, sql, &d);
    CHECK(SQL_SUCCEEDED(rc), "the insert: %d [%s] %.200s", rc, d.state, d.msg);
    callCase(c);
    if (!c->bRolledBack && !c->why[0]) snprintf(c->why, sizeof c->why, "the answer does not tell the rollback");
    judgeCase(c);
    rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
    gc = diag(SQL_HANDLE_DBC, hdbc);
    CHECK(SQL_SUCCEEDED(rc), "the commit after %s: %d [%s] %.200s", g_callNames[c->call], rc, gc.state, gc.msg);
    snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM tw WHERE a = %d", 1000 + nRow * 10 + i);
    if (queryLong(judge, sql) != 0 && !c->why[0])
      snprintf(c->why, sizeof c->why, "the row of the rolled-back transaction is in");
  }
  for (int i = 0; i < kCases; ++i) SQLFreeHandle(SQL_HANDLE_STMT, cases[i].b);
  closeConnection(hdbc);
  for (int i = 0; i < kCases; ++i) {
    const Case *c = &cases[i];
    if (c->bSkipped) continue;
    const int bFault = c->why[0] || !bSlept || nIn != 1;
    if (bFault) ++aFaults[i];
    if (!bShow) {
      if (c->why[0])
        printf("fault: %s, %s result, %s: the cancel came %.3f s into the call: %s\n", g_callNames[c->call],
               c->bWhole ? "one row" : "40 rows", bTimeout ? "request_timeout" : "SQLCancel", c->fired - c->t0, c->why);
      continue;
    }
    CHECK(!c->why[0], "%s, %s result, %s: %s", g_callNames[c->call], c->bWhole ? "one row" : "40 rows",
          bTimeout ? "request_timeout" : "SQLCancel", c->why);
    printf("%s, %s result, %s: B's call %.2f s%s\n", g_callNames[c->call], c->bWhole ? "one row" : "40 rows",
           bTimeout ? "request_timeout" : "SQLCancel", c->t1 - c->t0, c->why[0] ? "  <-- fault" : "");
  }
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 3) {
    fprintf(stderr, "usage: odbcturnwait <driver> <driver library> [rounds]\n");
    return 2;
  }
  const int nRounds = argc > 3 ? atoi(argv[3]) : 1;
  if (argc > 4) g_cancelAfter = atof(argv[4]);
  void *lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  g_fetch = lib ? (FetchCall)dlsym(lib, "SQLFetch") : NULL;
  g_getData = lib ? (GetDataCall)dlsym(lib, "SQLGetData") : NULL;
  g_diagRec = lib ? (DiagRecCall)dlsym(lib, "SQLGetDiagRec") : NULL;
  if (!g_fetch || !g_getData || !g_diagRec) {
    fprintf(stderr, "cannot load the driver's calls from %s\n", argv[2]);
    return 2;
  }
  serverConnectionString(g_conn, sizeof g_conn, argv[1]);
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &g_env);
  SQLSetEnvAttr(g_env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLHDBC judge = connectTo(g_env, g_conn);
  runSql(judge, "CREATE TABLE tw (a INTEGER)");
  runSql(judge, "CREATE TABLE big (a INTEGER, b VARCHAR(200))");
  for (int k = 1; k <= kRows; ++k) {
    char sql[400];
    snprintf(sql, sizeof sql, "INSERT INTO big VALUES (%d, '%0150d')", k, k);
    runSql(judge, sql);
  }
  static Case cases[2][kCases];
  static int faults[2][kCases];
  int nRow = 0;
  for (int r = 0; r < nRounds; ++r)
    for (int bTimeout = 0; bTimeout < 2; ++bTimeout)
      runEnder(judge, bTimeout, ++nRow, cases[bTimeout], faults[bTimeout], nRounds == 1);
  if (nRounds > 1) {
    for (int e = 0; e < 2; ++e)
      for (int i = 0; i < kCases; ++i) {
        if (cases[e][i].bSkipped) continue;
        char ender[40];
        snprintf(ender, sizeof ender, e ? "request_timeout" : "SQLCancel at %.3f s", g_cancelAfter);
        printf("| %s | %s | %s | %d | %d |\n", g_callNames[cases[e][i].call], cases[e][i].bWhole ? "one row" : "40 rows",
               ender, nRounds, faults[e][i]);
        failures += faults[e][i];
      }
  }
  closeConnection(judge);
  SQLFreeHandle(SQL_HANDLE_ENV, g_env);
  return failures ? 1 : 0;
}
