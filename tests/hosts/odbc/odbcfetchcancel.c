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
 * in. A fourth case ("close"): statement B's request (SLEEP 3) waits for
 * the connection's turn while A's fetch waits for its Continue answer; the
 * ender ends A's fetch, and B's request may take the turn before the close
 * of A's cut result does. A's fetch answers within 2 s of its ender, and
 * SQLCloseCursor and SQLFreeHandle of A at once (neither waits for B);
 * B sleeps its 3 s whole (or, with the time-out, its own wait for the turn
 * may end first: 317), and the commit puts the row in. At the end,
 * SQLDisconnect has waited for every close left to a later turn: every
 * session but the judge's has ended on the server.
 * QM_ODBCFC_HOLD names another step fault for the held answer, e.g.
 * "hold-body::1500": the answer goes out part way, its rest 1.5 s later,
 * past the ender (a second for the time-out) and within the Abort's
 * bound: the rest is read, the Abort goes out, and each case is judged
 * the same. QM_PACED_PORT (paced.sh): the port of a slow line to the
 * server that the connection of statements A and B takes;
 * QM_ODBCFC_ENDER_DELAY_MS: how long after the server holds the answer
 * SQLCancel comes (0).
 *   odbcfetchcancel <driver name> [fetch|prepare|more|close ...]   (all four)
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
  if (getenv("QM_ODBCFC_ENDER_DELAY_MS")) usleep((useconds_t)atoi(getenv("QM_ODBCFC_ENDER_DELAY_MS")) * 1000);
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

typedef struct {
  SQLHSTMT h;
  SQLRETURN rc;
  double seconds;
} Sleeper;

static void *sleepB(void *arg) {
  Sleeper *s = arg;
  const double t0 = now();
  s->rc = SQLExecDirect(s->h, (SQLCHAR *)"{fn quelmark_request_timeout(0)}SLEEP 3", SQL_NTS);
  s->seconds = now() - t0;
  return NULL;
}

typedef struct {
  SQLHSTMT h;
  int n;
  SQLRETURN rc;
  double tEnd;
} Reader;

static void *readAll(void *arg) {
  Reader *r = arg;
  r->n = fetchRest(r->h, &r->rc);
  r->tEnd = now();
  return NULL;
}

static void closeBehindAnother(SQLHDBC judge, SQLHDBC hdbc, const char *how, int nCase) {
  const int bTimeout = strcmp(how, "request_timeout") == 0;
  char sql[200];
  snprintf(sql, sizeof sql, "INSERT INTO mk VALUES (%d)", nCase);
  Diag d;
  SQLRETURN rc = execSql(hdbc, sql, &d);
  CHECK(SQL_SUCCEEDED(rc), "%s: close: %s: %d [%s] %.300s", how, sql, rc, d.state, d.msg);
  SQLHSTMT a = SQL_NULL_HSTMT, b = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &a);
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &b);
  CHECK(SQL_SUCCEEDED(SQLExecDirect(a, (SQLCHAR *)"SELECT a, b FROM big ORDER BY a", SQL_NTS)),
        "%s: close: A's request", how);
  runSql(judge, "QM_STEP_FAULT hold 1 CONTINUE");
  const int nHeld = countEvents("hold ");
  /* A reads until its fetch waits for the held Continue answer; then B's
     SLEEP waits for the connection's turn. */
  const double t0 = now();
  Reader r = {a, 0, 0, 0};
  Sleeper s = {b, 0, 0};
  pthread_t tr, tb;
  pthread_create(&tr, NULL, readAll, &r);
  for (int i = 0; i < 4000 && countEvents("hold ") <= nHeld; ++i) usleep(5000);
  pthread_create(&tb, NULL, sleepB, &s);
  usleep(300 * 1000);
  double tEnder = t0 + 1.0;
  if (!bTimeout) {
    tEnder = now();
    SQLCancel(a);
  }
  pthread_join(tr, NULL);
  const Diag dA = diagBy(SQLGetDiagRec, SQL_HANDLE_STMT, a);
  /* (The time-out may also come before the Continue goes out: 317.) */
  CHECK(r.rc == SQL_ERROR && (bTimeout ? strcmp(dA.state, "HY000") == 0 && (dA.native == 531 || dA.native == 317)
                                       : strcmp(dA.state, "HY008") == 0 && strstr(dA.msg, "[Error 530]") != NULL),
        "%s: close: A's fetch answered %d after %d rows [%s] %d %.300s", how, r.rc, r.n, dA.state, (int)dA.native,
        dA.msg);
  CHECK(r.tEnd - tEnder < 2.0, "%s: close: A's fetch ended %.3f s after its ender", how, r.tEnd - tEnder);
  /* Neither close of A waits for B's request. */
  double t = now();
  rc = SQLCloseCursor(a);
  CHECK(SQL_SUCCEEDED(rc) && now() - t < 0.5, "%s: close: SQLCloseCursor(A) answered %d after %.3f s", how, rc,
        now() - t);
  t = now();
  rc = SQLFreeHandle(SQL_HANDLE_STMT, a);
  CHECK(SQL_SUCCEEDED(rc) && now() - t < 0.5, "%s: close: SQLFreeHandle(A) answered %d after %.3f s", how, rc,
        now() - t);
  pthread_join(tb, NULL);
  /* With the time-out, B's own wait for the turn is bounded as A's fetch
     is, and may end first: then B did nothing, and says so. */
  const Diag dB = diagLineBy(SQLGetDiagRec, SQL_HANDLE_STMT, b);
  CHECK((s.rc == SQL_SUCCESS && s.seconds > 2.9) ||
            (bTimeout && s.rc == SQL_ERROR && dB.native == 317 && s.seconds < 2.0),
        "%s: close: B's SLEEP 3 answered %d after %.2f s [%s] %.300s", how, s.rc, s.seconds, dB.state, dB.msg);
  SQLFreeHandle(SQL_HANDLE_STMT, b);
  rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  const Diag dC = diagLineBy(SQLGetDiagRec, SQL_HANDLE_DBC, hdbc);
  CHECK(SQL_SUCCEEDED(rc), "%s: close: the commit answered %d [%s] %.300s", how, rc, dC.state, dC.msg);
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM mk WHERE a = %d", nCase);
  const long nIn = queryLong(judge, sql);
  CHECK(nIn == 1, "%s: close: the committed row is %sin (%ld)", how, nIn == 1 ? "" : "not ", nIn);
  printf("%s: close: A ended after %d rows [%s] %d, B slept %.2f s, row in: %ld\n", how, r.n, dA.state,
         (int)dA.native, s.seconds, nIn);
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
  char arm[200];
  snprintf(arm, sizeof arm, "QM_STEP_FAULT %s 1 %s", getenv("QM_ODBCFC_HOLD") ? getenv("QM_ODBCFC_HOLD") : "hold",
           bPrepare ? "SELECT a, b FROM big" : "CONTINUE");
  runSql(judge, arm);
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
  /* A time-out answers as the request's own interruption (HY000, 531: the
     Abort went out), what the call says of itself after it; a cancel
     answers HY008, caused by 530. */
  const Diag dAll = diagBy(SQLGetDiagRec, SQL_HANDLE_STMT, a);
  const double tEnder = bTimeout ? t0 + 1.0 : c.tFired;
  /* The held description goes out before the Abort's answer (the
     database had prepared): a prepare that then answers success has done
     its work, and A executes what it prepared. */
  const int bPrepared = bPrepare && rcA == SQL_SUCCESS;
  CHECK(bPrepared ||
            (rcA == SQL_ERROR && (bTimeout ? strcmp(dA.state, "HY000") == 0 && dA.native == 531 &&
                                                 strstr(dAll.msg, "Followed by ") != NULL
                                           : strcmp(dA.state, "HY008") == 0 && strstr(dAll.msg, "[Error 530]") != NULL)),
        "%s: %s: A's call answered %d [%s] %d %.300s after %d rows", how, exchange, rcA, dA.state, (int)dA.native,
        dA.msg, nA);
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
  char judged[1024], conn[1024];
  serverConnectionString(judged, sizeof judged, argv[1]);
  if (getenv("QM_PACED_PORT")) setenv("QM_SERVER_PORT", getenv("QM_PACED_PORT"), 1);
  serverConnectionString(conn, sizeof conn, argv[1]);
  SQLHENV henv = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLHDBC judge = connectTo(henv, judged), hdbc = connectTo(henv, conn);
  runSql(judge, "CREATE TABLE mk (a INTEGER)");
  runSql(judge, "CREATE TABLE big (a INTEGER, b VARCHAR(200))");
  for (int k = 1; k <= kRows; ++k) {
    char sql[400];
    snprintf(sql, sizeof sql, "INSERT INTO big VALUES (%d, '%0150d')", k, k);
    runSql(judge, sql);
  }
  static const char *const kAll[] = {"fetch", "prepare", "more", "close"};
  const char *const *exchanges = argc > 2 ? (const char *const *)argv + 2 : kAll;
  const int nExchanges = argc > 2 ? argc - 2 : 4;
  int nCase = 0;
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  for (int i = 0; i < nExchanges; ++i) {
    if (strcmp(exchanges[i], "close") == 0) {
      closeBehindAnother(judge, hdbc, "SQLCancel", ++nCase);
      continue;
    }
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
    if (strcmp(exchanges[i], "close") == 0) {
      closeBehindAnother(judge, hdbc, "request_timeout", ++nCase);
      continue;
    }
    oneCase(judge, hdbc, "request_timeout", exchanges[i], ++nCase, 0);
    oneCase(judge, hdbc, "request_timeout", exchanges[i], ++nCase, 1);
  }
  closeConnection(hdbc);
  /* SQLDisconnect waited for every close left to a later turn: only the
     judge's session is left on the server. */
  int nLeft = -1;
  for (int i = 0; i < 200; ++i) {
    nLeft = countEvents("session-begin") - countEvents("session-end");
    if (nLeft == 1) break;
    usleep(10000);
  }
  CHECK(nLeft == 1, "sessions left on the server besides the judge's: %d", nLeft - 1);
  closeConnection(judge);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
