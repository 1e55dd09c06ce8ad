/* A fetch of statement A ended while it waits for the answer to its
 * Continue, with statement B of the same connection holding an open result
 * and the connection's transaction open (auto-commit off, a row inserted):
 * through unixODBC's driver manager against the simulated server, whose
 * answers come in slices of 300 bytes (fault slice=300) and which holds the
 * answer of the Continue (step fault hold on "CONTINUE", armed from a
 * second connection; the server's events file QM_EVENTS tells the hold).
 * Cases: SQLCancel(A) from another thread once the answer is held, and
 * the connection's request_timeout=1, each for three exchanges of A: its
 * fetch (the Continue's answer held), its SQLPrepare (the answer that
 * describes the statement held) and its SQLMoreResults (a request of two
 * SELECTs whose first result is left unread: the Continue that moves to the
 * second result held). Each is judged: the call of A that waits (its
 * execution reads the first answers, its fetches the later ones) answers
 * SQL_ERROR with HY008 (the cancel) or error 531 (the time-out, the Abort
 * sent) within 2 s of its ender; B's result reads on to its end; A runs
 * again; the commit succeeds and the second connection then finds the row
 * in.
 *   odbcfetchcancel <driver name> [fetch|prepare|more ...]   (all three)
 * Exit 0: every case passed. */
#include <pthread.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "../events.h"
#include "odbccheck.h"

enum { kRows = 40 };

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct Canceller {
  SQLHSTMT h;
  int nHeldBefore;
  double tFired;
};

static void *cancelWhenHeld(void *arg) {
  struct Canceller *c = arg;
  for (int i = 0; i < 4000 && countEvents("hold ") <= c->nHeldBefore; ++i) usleep(5000);
  c->tFired = now();
  SQLCancel(c->h);
  return NULL;
}

/* Rows read from h up to its end (SQL_NO_DATA); the return code that ended
 * the reading in *prc. */
static int fetchRest(SQLHSTMT h, SQLRETURN *prc) {
  int n = 0;
  for (;;) {
    const SQLRETURN rc = SQLFetch(h);
    if (!SQL_SUCCEEDED(rc)) {
      *prc = rc;
      return n;
    }
    ++n;
  }
}

/* bTimed: the time is judged (the first error of each road in a process
 * reads the library's debug information for its call stack: slow). */
static void oneCase(SQLHDBC judge, SQLHDBC hdbc, const char *how, const char *exchange, int nCase, int bTimed) {
  const int bTimeout = strcmp(how, "request_timeout") == 0;
  const int bPrepare = strcmp(exchange, "prepare") == 0, bMore = strcmp(exchange, "more") == 0;
  char sql[200];
  snprintf(sql, sizeof sql, "INSERT INTO mk VALUES (%d)", nCase);
  Diag d;
  SQLRETURN rc = execSql(hdbc, sql, &d);
  CHECK(SQL_SUCCEEDED(rc), "%s: %s: %d [%s] %.300s", how, sql, rc, d.state, d.msg);
  const char *select = "SELECT a, b FROM big ORDER BY a";
  SQLHSTMT b = SQL_NULL_HSTMT, a = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &b);
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &a);
  CHECK(SQL_SUCCEEDED(SQLExecDirect(b, (SQLCHAR *)select, SQL_NTS)) && SQL_SUCCEEDED(SQLFetch(b)),
        "%s: B's first row", how);
  /* The first result is left unread: SQLMoreResults' Continue skips it. */
  const char *two = "SELECT a, b FROM big WHERE a <= 20; SELECT a, b FROM big ORDER BY a";
  if (bMore)
    CHECK(SQL_SUCCEEDED(SQLExecDirect(a, (SQLCHAR *)two, SQL_NTS)), "%s: %s: A's request of two results", how,
          exchange);
  runSql(judge, bPrepare ? "QM_STEP_FAULT hold 1 SELECT a, b FROM big" : "QM_STEP_FAULT hold 1 CONTINUE");
  struct Canceller c = {a, countEvents("hold "), 0};
  pthread_t th;
  const double t0 = now();
  if (!bTimeout) pthread_create(&th, NULL, cancelWhenHeld, &c);
  /* The execution reads the first answers itself: the wait for a Continue
     answer is its own or a later fetch's. */
  SQLRETURN rcA = bPrepare ? SQLPrepare(a, (SQLCHAR *)select, SQL_NTS)
                  : bMore  ? SQLMoreResults(a)
                           : SQLExecDirect(a, (SQLCHAR *)select, SQL_NTS);
  const int nA = SQL_SUCCEEDED(rcA) && !bPrepare ? fetchRest(a, &rcA) : 0;
  const double tEnd = now();
  if (!bTimeout) pthread_join(th, NULL);
  const Diag dA = diagLineBy(SQLGetDiagRec, SQL_HANDLE_STMT, a);
  /* A time-out names itself in the record's text or its cause (a result
     that the time-out closed answers HY008, caused by 531). */
  const Diag dAll = diagBy(SQLGetDiagRec, SQL_HANDLE_STMT, a);
  const double tEnder = bTimeout ? t0 + 1.0 : c.tFired;
  /* The held description goes out before the Abort's answer (the
     database had prepared): a prepare that then answers success has done
     its work, and A executes what it prepared. */
  const int bPrepared = bPrepare && rcA == SQL_SUCCESS;
  CHECK(bPrepared ||
            (rcA == SQL_ERROR && (bTimeout ? strstr(dAll.msg, "[Error 531]") != NULL : strcmp(dA.state, "HY008") == 0)),
        "%s: %s: A's call answered %d [%s] %.300s after %d rows", how, exchange, rcA, dA.state, dA.msg, nA);
  CHECK(!bTimed || tEnd - tEnder < 2.0, "%s: %s: A's call ended %.3f s after its ender", how, exchange,
        tEnd - tEnder);
  if (!bPrepared) SQLFreeStmt(a, SQL_CLOSE);
  /* B's open result reads on. */
  SQLRETURN rcB = SQL_SUCCESS;
  const int nB = fetchRest(b, &rcB);
  const Diag dB = diagLineBy(SQLGetDiagRec, SQL_HANDLE_STMT, b);
  CHECK(rcB == SQL_NO_DATA && nB == kRows - 1, "%s: %s: B read %d more rows, then %d [%s] %.300s", how, exchange, nB,
        rcB, dB.state, dB.msg);
  /* A runs again (what it prepared). */
  rc = bPrepared ? SQLExecute(a) : SQLExecDirect(a, (SQLCHAR *)select, SQL_NTS);
  SQLRETURN rcAgain = SQL_SUCCESS;
  const int nAgain = SQL_SUCCEEDED(rc) ? fetchRest(a, &rcAgain) : -1;
  CHECK(nAgain == kRows && rcAgain == SQL_NO_DATA, "%s: %s: A again read %d rows", how, exchange, nAgain);
  SQLFreeHandle(SQL_HANDLE_STMT, a);
  SQLFreeHandle(SQL_HANDLE_STMT, b);
  /* The transaction held the row all along: the commit puts it in. */
  rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  const Diag dC = diagLineBy(SQLGetDiagRec, SQL_HANDLE_DBC, hdbc);
  CHECK(SQL_SUCCEEDED(rc), "%s: %s: the commit answered %d [%s] %.300s", how, exchange, rc, dC.state, dC.msg);
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM mk WHERE a = %d", nCase);
  const long nIn = queryLong(judge, sql);
  CHECK(nIn == 1, "%s: %s: the committed row is %sin (%ld)", how, exchange, nIn == 1 ? "" : "not ", nIn);
  printf("%s: %s: A ended after %d rows in %.3f s [%s], B read %d more, row in: %ld\n", how, exchange, nA, tEnd - t0,
         dA.state, nB, nIn);
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: odbcfetchcancel <driver> [fetch|prepare|more ...]\n");
    return 2;
  }
  char conn[1024];
  serverConnectionString(conn, sizeof conn, argv[1]);
  SQLHENV henv = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLHDBC judge = connectTo(henv, conn), hdbc = connectTo(henv, conn);
  runSql(judge, "CREATE TABLE mk (a INTEGER)");
  runSql(judge, "CREATE TABLE big (a INTEGER, b VARCHAR(200))");
  for (int k = 1; k <= kRows; ++k) {
    char sql[400];
    snprintf(sql, sizeof sql, "INSERT INTO big VALUES (%d, '%0150d')", k, k);
    runSql(judge, sql);
  }
  static const char *const kAll[] = {"fetch", "prepare", "more"};
  const char *const *exchanges = argc > 2 ? (const char *const *)argv + 2 : kAll;
  const int nExchanges = argc > 2 ? argc - 2 : 3;
  int nCase = 0;
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  for (int i = 0; i < nExchanges; ++i) {
    oneCase(judge, hdbc, "SQLCancel", exchanges[i], ++nCase, 0);
    oneCase(judge, hdbc, "SQLCancel", exchanges[i], ++nCase, 1);
  }
  closeConnection(hdbc);
  /* The connection's request_timeout bounds the wait for each answer. */
  char connTimed[1100];
  snprintf(connTimed, sizeof connTimed, "%s;request_timeout=1", conn);
  hdbc = connectTo(henv, connTimed);
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  for (int i = 0; i < nExchanges; ++i) {
    oneCase(judge, hdbc, "request_timeout", exchanges[i], ++nCase, 0);
    oneCase(judge, hdbc, "request_timeout", exchanges[i], ++nCase, 1);
  }
  closeConnection(hdbc);
  closeConnection(judge);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
