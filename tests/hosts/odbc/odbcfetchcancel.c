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
 * SQLCancel comes (0). Two more exchanges of A judged as the first three:
 * "export", a bulk export whose first block (a bulk session's answer) is
 * held, and "elicit", a request that sends a file the server asks for,
 * the answer to one of its chunks held (a request whose last chunk's
 * answer, its own, came whole did its work and answers success); and
 * "giveup" (below). QM_ODBCFC_DIRECT names the driver's library: the
 * judged connection calls its own entry points, not the manager's.
 *   odbcfetchcancel <driver name> [fetch|prepare|more|close|export|elicit|giveup ...]   (the first four)
 * Exit 0: every case passed. */
#include <dlfcn.h>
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

/* The calls of the connection the cases judge: unixODBC's driver manager's,
 * or the driver's own entry points (QM_ODBCFC_DIRECT names its library). */
typedef struct {
  SQLRETURN (*alloc)(SQLSMALLINT, SQLHANDLE, SQLHANDLE *);
  SQLRETURN (*setEnv)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*connect)(SQLHDBC, SQLHWND, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT, SQLSMALLINT *, SQLUSMALLINT);
  SQLRETURN (*setConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*execDirect)(SQLHSTMT, SQLCHAR *, SQLINTEGER);
  SQLRETURN (*prepare)(SQLHSTMT, SQLCHAR *, SQLINTEGER);
  SQLRETURN (*execute)(SQLHSTMT);
  SQLRETURN (*fetch)(SQLHSTMT);
  SQLRETURN (*moreResults)(SQLHSTMT);
  SQLRETURN (*cancel)(SQLHSTMT);
  SQLRETURN (*closeCursor)(SQLHSTMT);
  SQLRETURN (*freeStmt)(SQLHSTMT, SQLUSMALLINT);
  SQLRETURN (*freeHandle)(SQLSMALLINT, SQLHANDLE);
  SQLRETURN (*endTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
  SQLRETURN (*disconnect)(SQLHDBC);
  DiagRecCall diagRec;
} Calls;

static Calls g_c = {SQLAllocHandle, SQLSetEnvAttr, SQLDriverConnect, SQLSetConnectAttr, SQLExecDirect,
                    SQLPrepare, SQLExecute, SQLFetch, SQLMoreResults, SQLCancel, SQLCloseCursor,
                    SQLFreeStmt, SQLFreeHandle, SQLEndTran, SQLDisconnect, SQLGetDiagRec};

static void openDriver(const char *lib) {
  void *so = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (so == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", lib, dlerror());
    exit(1);
  }
#define SYM(field, name) *(void **)(&g_c.field) = dlsym(so, "HwSQL" name)
  SYM(alloc, "AllocHandle");
  SYM(setEnv, "SetEnvAttr");
  SYM(connect, "DriverConnect");
  SYM(setConnectAttr, "SetConnectAttr");
  SYM(execDirect, "ExecDirect");
  SYM(prepare, "Prepare");
  SYM(execute, "Execute");
  SYM(fetch, "Fetch");
  SYM(moreResults, "MoreResults");
  SYM(cancel, "Cancel");
  SYM(closeCursor, "CloseCursor");
  SYM(freeStmt, "FreeStmt");
  SYM(freeHandle, "FreeHandle");
  SYM(endTran, "EndTran");
  SYM(disconnect, "Disconnect");
  SYM(diagRec, "GetDiagRec");
#undef SYM
  if (g_c.alloc == NULL || g_c.diagRec == NULL) {
    fprintf(stderr, "%s lacks the driver's entry points\n", lib);
    exit(1);
  }
}

static SQLHDBC connectVia(SQLHENV henv, const char *conn) {
  SQLHDBC hdbc = SQL_NULL_HDBC;
  g_c.alloc(SQL_HANDLE_DBC, henv, &hdbc);
  const SQLRETURN rc = g_c.connect(hdbc, NULL, (SQLCHAR *)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    const Diag d = diagBy(g_c.diagRec, SQL_HANDLE_DBC, hdbc);
    fprintf(stderr, "connect failed (%d): [%s] %s\n", rc, d.state, d.msg);
    exit(1);
  }
  g_c.setConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  return hdbc;
}

static void disconnectVia(SQLHDBC hdbc) {
  g_c.disconnect(hdbc);
  g_c.freeHandle(SQL_HANDLE_DBC, hdbc);
}

/* A request on a statement of its own of the judged connection: its return
 * code, its first record in *d. */
static SQLRETURN execOn(SQLHDBC hdbc, const char *sql, Diag *d) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  g_c.alloc(SQL_HANDLE_STMT, hdbc, &h);
  const SQLRETURN rc = g_c.execDirect(h, (SQLCHAR *)sql, SQL_NTS);
  *d = diagLineBy(g_c.diagRec, SQL_HANDLE_STMT, h);
  g_c.freeHandle(SQL_HANDLE_STMT, h);
  return rc;
}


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
  g_c.cancel(c->h);
  return NULL;
}

/* Rows read from h up to its end (SQL_NO_DATA); the return code that ended
 * the reading in *prc. */
static int fetchRest(SQLHSTMT h, SQLRETURN *prc) {
  int n = 0;
  for (;;) {
    const SQLRETURN rc = g_c.fetch(h);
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
  s->rc = g_c.execDirect(s->h, (SQLCHAR *)"{fn quelmark_request_timeout(0)}SLEEP 3", SQL_NTS);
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

/* The case's own row inserted in the connection's open transaction, and
 * its statements A and B allocated. */
static void startCase(SQLHDBC hdbc, const char *how, const char *what, int nCase, SQLHSTMT *a, SQLHSTMT *b) {
  char sql[100];
  snprintf(sql, sizeof sql, "INSERT INTO mk VALUES (%d)", nCase);
  Diag d;
  const SQLRETURN rc = execOn(hdbc, sql, &d);
  CHECK(SQL_SUCCEEDED(rc), "%s: %s: %s: %d [%s] %.300s", how, what, sql, rc, d.state, d.msg);
  *a = *b = SQL_NULL_HSTMT;
  g_c.alloc(SQL_HANDLE_STMT, hdbc, a);
  g_c.alloc(SQL_HANDLE_STMT, hdbc, b);
}

static void closeBehindAnother(SQLHDBC judge, SQLHDBC hdbc, const char *how, int nCase) {
  const int bTimeout = strcmp(how, "request_timeout") == 0;
  char sql[200];
  SQLRETURN rc;
  SQLHSTMT a, b;
  startCase(hdbc, how, "close", nCase, &a, &b);
  CHECK(SQL_SUCCEEDED(g_c.execDirect(a, (SQLCHAR *)"SELECT a, b FROM big ORDER BY a", SQL_NTS)),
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
    g_c.cancel(a);
  }
  pthread_join(tr, NULL);
  const Diag dA = diagBy(g_c.diagRec, SQL_HANDLE_STMT, a);
  /* (The time-out may also come before the Continue goes out: 317.) */
  CHECK(r.rc == SQL_ERROR && (bTimeout ? strcmp(dA.state, "HY000") == 0 && (dA.native == 531 || dA.native == 317)
                                       : strcmp(dA.state, "HY008") == 0 && strstr(dA.msg, "[Error 530]") != NULL),
        "%s: close: A's fetch answered %d after %d rows [%s] %d %.300s", how, r.rc, r.n, dA.state, (int)dA.native,
        dA.msg);
  CHECK(r.tEnd - tEnder < 2.0, "%s: close: A's fetch ended %.3f s after its ender", how, r.tEnd - tEnder);
  /* Neither close of A waits for B's request. */
  double t = now();
  rc = g_c.closeCursor(a);
  CHECK(SQL_SUCCEEDED(rc) && now() - t < 0.5, "%s: close: SQLCloseCursor(A) answered %d after %.3f s", how, rc,
        now() - t);
  t = now();
  rc = g_c.freeHandle(SQL_HANDLE_STMT, a);
  CHECK(SQL_SUCCEEDED(rc) && now() - t < 0.5, "%s: close: SQLFreeHandle(A) answered %d after %.3f s", how, rc,
        now() - t);
  pthread_join(tb, NULL);
  /* With the time-out, B's own wait for the turn is bounded as A's fetch
     is, and may end first: then B did nothing, and says so. */
  const Diag dB = diagLineBy(g_c.diagRec, SQL_HANDLE_STMT, b);
  CHECK((s.rc == SQL_SUCCESS && s.seconds > 2.9) ||
            (bTimeout && s.rc == SQL_ERROR && dB.native == 317 && s.seconds < 2.0),
        "%s: close: B's SLEEP 3 answered %d after %.2f s [%s] %.300s", how, s.rc, s.seconds, dB.state, dB.msg);
  g_c.freeHandle(SQL_HANDLE_STMT, b);
  rc = g_c.endTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  const Diag dC = diagLineBy(g_c.diagRec, SQL_HANDLE_DBC, hdbc);
  CHECK(SQL_SUCCEEDED(rc), "%s: close: the commit answered %d [%s] %.300s", how, rc, dC.state, dC.msg);
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM mk WHERE a = %d", nCase);
  const long nIn = queryLong(judge, sql);
  CHECK(nIn == 1, "%s: close: the committed row is %sin (%ld)", how, nIn == 1 ? "" : "not ", nIn);
  printf("%s: close: A ended after %d rows [%s] %d, B slept %.2f s, row in: %ld\n", how, r.n, dA.state,
         (int)dA.native, s.seconds, nIn);
}

/* bTimed: the time is judged (the first error of each road in a process
 * reads the library's debug information for its call stack: slow). */
static char g_sFile[256];

static void oneCase(SQLHDBC judge, SQLHDBC hdbc, const char *how, const char *exchange, int nCase, int bTimed) {
  const int bTimeout = strcmp(how, "request_timeout") == 0;
  const int bPrepare = strcmp(exchange, "prepare") == 0, bMore = strcmp(exchange, "more") == 0;
  const int bExport = strcmp(exchange, "export") == 0, bElicit = strcmp(exchange, "elicit") == 0;
  char sql[300];
  SQLRETURN rc;
  const char *select = "SELECT a, b FROM big ORDER BY a";
  SQLHSTMT a, b;
  startCase(hdbc, how, exchange, nCase, &a, &b);
  CHECK(SQL_SUCCEEDED(g_c.execDirect(b, (SQLCHAR *)select, SQL_NTS)) && SQL_SUCCEEDED(g_c.fetch(b)),
        "%s: B's first row", how);
  /* The first result is left unread: SQLMoreResults' Continue skips it. */
  const char *two = "SELECT a, b FROM big WHERE a <= 20; SELECT a, b FROM big ORDER BY a";
  if (bMore)
    CHECK(SQL_SUCCEEDED(g_c.execDirect(a, (SQLCHAR *)two, SQL_NTS)), "%s: %s: A's request of two results", how,
          exchange);
  char arm[200];
  snprintf(arm, sizeof arm, "QM_STEP_FAULT %s 1 %s", getenv("QM_ODBCFC_HOLD") ? getenv("QM_ODBCFC_HOLD") : "hold",
           bPrepare ? "SELECT a, b FROM big" : bExport ? "RUSHDRAIN BLOCK" : bElicit ? "ELICIT" : "CONTINUE");
  /* An export's first block (a bulk session's answer), an elicited file's
     chunk. */
  char text[300];
  if (bExport)
    snprintf(text, sizeof text, "{fn quelmark_require_rushdrain}%s /* RUSHDRAIN_BLOCK_ROWS=4 */", select);
  else if (bElicit)
    snprintf(text, sizeof text, "QM_ELICIT_FILE '%s' INTO ef", g_sFile);
  else
    snprintf(text, sizeof text, "%s", select);
  runSql(judge, arm);
  struct Canceller c = {a, countEvents("hold "), 0};
  pthread_t th;
  const double t0 = now();
  if (!bTimeout) pthread_create(&th, NULL, cancelWhenHeld, &c);
  /* The execution reads the first answers itself: the wait for a Continue
     answer is its own or a later fetch's. */
  SQLRETURN rcA = bPrepare ? g_c.prepare(a, (SQLCHAR *)select, SQL_NTS)
                  : bMore  ? g_c.moreResults(a)
                           : g_c.execDirect(a, (SQLCHAR *)text, SQL_NTS);
  const int nA = SQL_SUCCEEDED(rcA) && !bPrepare && !bElicit ? fetchRest(a, &rcA) : 0;
  const double tEnd = now();
  if (!bTimeout) pthread_join(th, NULL);
  const Diag dA = diagLineBy(g_c.diagRec, SQL_HANDLE_STMT, a);
  /* A time-out answers as the request's own interruption (HY000, 531: the
     Abort went out), what the call says of itself after it; a cancel
     answers HY008, caused by 530. */
  const Diag dAll = diagBy(g_c.diagRec, SQL_HANDLE_STMT, a);
  const double tEnder = bTimeout ? t0 + 1.0 : c.tFired;
  /* The held description goes out before the Abort's answer (the
     database had prepared): a prepare that then answers success has done
     its work, and A executes what it prepared. */
  const int bPrepared = bPrepare && rcA == SQL_SUCCESS;
  /* The last chunk's answer is the request's own: whole, it tells the
     work done. A bulk session's answer is never aborted: the session is
     dropped, and a time-out that cut it is told as one that sent no Abort
     (317). */
  const int bDone = bElicit && rcA == SQL_SUCCESS;
  /* An elicit whose chunk the Abort ended may have stored the file: the
     unknown outcome (40003, 598) leads, caused by the ender. */
  const int bUnknown = bElicit && rcA == SQL_ERROR && strcmp(dA.state, "40003") == 0 && dA.native == 598 &&
                       (strstr(dAll.msg, bTimeout ? "[Error 531]" : "[Error 530]") != NULL ||
                        (bTimeout && strstr(dAll.msg, "[Error 317]") != NULL));
  CHECK(bPrepared || bDone || bUnknown ||
            (rcA == SQL_ERROR && (bTimeout ? strcmp(dA.state, "HY000") == 0 &&
                                                 ((dA.native == 531 && strstr(dAll.msg, "Followed by ") != NULL) ||
                                                  (bExport && dA.native == 317))
                                           : strcmp(dA.state, "HY008") == 0 && strstr(dAll.msg, "[Error 530]") != NULL)),
        "%s: %s: A's call answered %d [%s] %d %.300s after %d rows", how, exchange, rcA, dA.state, (int)dA.native,
        dA.msg, nA);
  CHECK(!bTimed || tEnd - tEnder < 2.0, "%s: %s: A's call ended %.3f s after its ender", how, exchange,
        tEnd - tEnder);
  if (!bPrepared) g_c.freeStmt(a, SQL_CLOSE);
  /* B's open result reads on. */
  SQLRETURN rcB = SQL_SUCCESS;
  const int nB = fetchRest(b, &rcB);
  const Diag dB = diagLineBy(g_c.diagRec, SQL_HANDLE_STMT, b);
  CHECK(rcB == SQL_NO_DATA && nB == kRows - 1, "%s: %s: B read %d more rows, then %d [%s] %.300s", how, exchange, nB,
        rcB, dB.state, dB.msg);
  /* A runs again (what it prepared). */
  rc = bPrepared ? g_c.execute(a) : g_c.execDirect(a, (SQLCHAR *)select, SQL_NTS);
  SQLRETURN rcAgain = SQL_SUCCESS;
  const int nAgain = SQL_SUCCEEDED(rc) ? fetchRest(a, &rcAgain) : -1;
  CHECK(nAgain == kRows && rcAgain == SQL_NO_DATA, "%s: %s: A again read %d rows", how, exchange, nAgain);
  g_c.freeHandle(SQL_HANDLE_STMT, a);
  g_c.freeHandle(SQL_HANDLE_STMT, b);
  /* The transaction held the row all along: the commit puts it in. */
  rc = g_c.endTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  const Diag dC = diagLineBy(g_c.diagRec, SQL_HANDLE_DBC, hdbc);
  CHECK(SQL_SUCCEEDED(rc), "%s: %s: the commit answered %d [%s] %.300s", how, exchange, rc, dC.state, dC.msg);
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM mk WHERE a = %d", nCase);
  const long nIn = queryLong(judge, sql);
  CHECK(nIn == 1, "%s: %s: the committed row is %sin (%ld)", how, exchange, nIn == 1 ? "" : "not ", nIn);
  printf("%s: %s: A ended after %d rows in %.3f s [%s/%d], B read %d more, row in: %ld\n", how, exchange, nA,
         tEnd - t0, dA.state, (int)dA.native, nB, nIn);
}

/* The rest of an answer that its ender met part way does not come within
 * the Abort's bound: on the connection with request_timeout=1, A's query,
 * its first answer sent part way and its rest held 4 s, is ended by
 * SQLCancel once the server holds or by the time-out; the rest is awaited
 * a second and the session is given up. Judged: A's call answers
 * SQL_ERROR, its first record naming the ender (HY008 caused by 530;
 * HY000 with 531 or 317), then the lost connection (08S01) and the open
 * transaction that ended with it; B's open result answers 08S01, the next
 * request fails; the row is not in. A new connection takes the lost
 * one's place. */
static SQLHDBC givenUp(SQLHDBC judge, SQLHENV henv, SQLHDBC hdbc, const char *conn, const char *how, int nCase) {
  const int bTimeout = strcmp(how, "request_timeout") == 0;
  char sql[200];
  Diag d;
  SQLRETURN rc;
  SQLHSTMT a, b;
  startCase(hdbc, how, "giveup", nCase, &a, &b);
  CHECK(SQL_SUCCEEDED(g_c.execDirect(b, (SQLCHAR *)"SELECT a, b FROM big ORDER BY a", SQL_NTS)) &&
            SQL_SUCCEEDED(g_c.fetch(b)),
        "%s: giveup: B's first row", how);
  runSql(judge, "QM_STEP_FAULT hold-body::4000 1 SELECT a, b FROM big");
  struct Canceller c = {a, countEvents("hold "), 0};
  pthread_t th;
  const double t0 = now();
  if (!bTimeout) pthread_create(&th, NULL, cancelWhenHeld, &c);
  rc = g_c.execDirect(a, (SQLCHAR *)"SELECT a, b FROM big ORDER BY a", SQL_NTS);
  const double tEnd = now();
  if (!bTimeout) pthread_join(th, NULL);
  /* Every record, in order. */
  Diag recs[8];
  int nRecs = 0, bLost = 0, bTold = 0;
  static char text[32000];
  for (SQLSMALLINT i = 1; i <= 8; ++i) {
    SQLSMALLINT len = 0;
    memset(&recs[nRecs], 0, sizeof recs[nRecs]);
    if (!SQL_SUCCEEDED(g_c.diagRec(SQL_HANDLE_STMT, a, i, (SQLCHAR *)recs[nRecs].state, &recs[nRecs].native,
                                   (SQLCHAR *)text, sizeof text, &len)))
      break;
    /* The text without its call stacks. */
    size_t n = 0;
    for (const char *line = text; *line && n + 1 < sizeof recs[nRecs].msg;) {
      const char *end = strchr(line, '\n');
      const size_t len1 = end ? (size_t)(end - line) + 1 : strlen(line);
      if (strncmp(line, " at ", 4) != 0 && n + len1 < sizeof recs[nRecs].msg) {
        memcpy(recs[nRecs].msg + n, line, len1);
        n += len1;
      }
      line += len1;
    }
    if (strstr(text, "08S01") != NULL) bLost = 1;
    if (strstr(text, "transaction") != NULL) bTold = 1;
    ++nRecs;
  }
  const Diag *first = nRecs > 0 ? &recs[0] : &d;
  if (getenv("QM_ODBCFC_VERBOSE"))
    for (int i = 0; i < nRecs; ++i) printf("  record %d: [%s] %d %.3000s\n", i + 1, recs[i].state, (int)recs[i].native, recs[i].msg);
  const int bNamed = bTimeout ? strcmp(first->state, "HY000") == 0 && (first->native == 531 || first->native == 317)
                              : strcmp(first->state, "HY008") == 0 && strstr(first->msg, "[Error 530]") != NULL;
  CHECK(rc == SQL_ERROR && bNamed, "%s: giveup: A's call answered %d, its first record [%s] %d %.300s", how, rc,
        first->state, (int)first->native, first->msg);
  CHECK(bLost && bTold, "%s: giveup: the records do not tell the lost connection (08S01) and its transaction (%d)",
        how, nRecs);
  CHECK(tEnd - (bTimeout ? t0 + 1.0 : c.tFired) < 3.5, "%s: giveup: A's call ended %.3f s after its ender", how,
        tEnd - (bTimeout ? t0 + 1.0 : c.tFired));
  g_c.freeStmt(a, SQL_CLOSE);
  SQLRETURN rcB = SQL_SUCCESS;
  fetchRest(b, &rcB);
  const Diag dB = diagLineBy(g_c.diagRec, SQL_HANDLE_STMT, b);
  CHECK(rcB == SQL_ERROR && strcmp(dB.state, "08S01") == 0, "%s: giveup: B's fetch answered %d [%s] %.300s", how, rcB,
        dB.state, dB.msg);
  rc = execOn(hdbc, "SELECT 1", &d);
  CHECK(rc == SQL_ERROR, "%s: giveup: the next request answered %d [%s] %.300s", how, rc, d.state, d.msg);
  g_c.freeHandle(SQL_HANDLE_STMT, a);
  g_c.freeHandle(SQL_HANDLE_STMT, b);
  disconnectVia(hdbc);
  /* The server ends the session given up after its reconnect window. */
  usleep(1500000);
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM mk WHERE a = %d", nCase);
  const long nIn = queryLong(judge, sql);
  CHECK(nIn == 0, "%s: giveup: the row of the lost transaction is in (%ld)", how, nIn);
  printf("%s: giveup: A ended in %.3f s [%s/%d] (%d records), B [%s], row in: %ld\n", how, tEnd - t0, first->state,
         (int)first->native, nRecs, dB.state, nIn);
  return connectVia(henv, conn);
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: odbcfetchcancel <driver> [fetch|prepare|more|close|export|elicit|giveup ...]\n");
    return 2;
  }
  const char *direct = getenv("QM_ODBCFC_DIRECT") && *getenv("QM_ODBCFC_DIRECT") ? getenv("QM_ODBCFC_DIRECT") : NULL;
  if (direct) openDriver(direct);
  char judged[1024], conn[1024];
  serverConnectionString(judged, sizeof judged, argv[1]);
  if (getenv("QM_PACED_PORT")) setenv("QM_SERVER_PORT", getenv("QM_PACED_PORT"), 1);
  serverConnectionString(conn, sizeof conn, direct ? NULL : argv[1]);
  SQLHENV henv = SQL_NULL_HENV, henvJudged = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  g_c.alloc(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henvJudged);
  g_c.setEnv(henvJudged, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLHDBC judge = connectTo(henv, judged), hdbc = connectVia(henvJudged, conn);
  runSql(judge, "CREATE TABLE mk (a INTEGER)");
  runSql(judge, "CREATE TABLE big (a INTEGER, b VARCHAR(200))");
  runSql(judge, "CREATE TABLE ef (b BLOB)");
  for (int k = 1; k <= kRows; ++k) {
    char sql[400];
    snprintf(sql, sizeof sql, "INSERT INTO big VALUES (%d, '%0150d')", k, k);
    runSql(judge, sql);
  }
  /* The file an elicit sends: large enough for many chunks. */
  snprintf(g_sFile, sizeof g_sFile, "%s/qm-odbcfc-%d.csv", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp",
           (int)getpid());
  FILE *f = fopen(g_sFile, "w");
  if (f == NULL) {
    fprintf(stderr, "cannot write %s\n", g_sFile);
    return 1;
  }
  for (int k = 1; k <= 40000; ++k) fprintf(f, "%d,v%d,extra\n", k, k);
  fclose(f);
  static const char *const kAll[] = {"fetch", "prepare", "more", "close"};
  const char *const *exchanges = argc > 2 ? (const char *const *)argv + 2 : kAll;
  const int nExchanges = argc > 2 ? argc - 2 : 4;
  int nCase = 0;
  for (int i = 0; i < nExchanges; ++i) {
    if (strcmp(exchanges[i], "close") == 0) {
      closeBehindAnother(judge, hdbc, "SQLCancel", ++nCase);
      continue;
    }
    if (strcmp(exchanges[i], "giveup") == 0) continue;
    oneCase(judge, hdbc, "SQLCancel", exchanges[i], ++nCase, 0);
    oneCase(judge, hdbc, "SQLCancel", exchanges[i], ++nCase, 1);
  }
  disconnectVia(hdbc);
  /* The connection's request_timeout bounds the wait for each answer. */
  char connTimed[1100];
  snprintf(connTimed, sizeof connTimed, "%s;request_timeout=1", conn);
  hdbc = connectVia(henvJudged, connTimed);
  for (int i = 0; i < nExchanges; ++i) {
    if (strcmp(exchanges[i], "close") == 0) {
      closeBehindAnother(judge, hdbc, "request_timeout", ++nCase);
      continue;
    }
    if (strcmp(exchanges[i], "giveup") == 0) {
      hdbc = givenUp(judge, henvJudged, hdbc, connTimed, "SQLCancel", ++nCase);
      hdbc = givenUp(judge, henvJudged, hdbc, connTimed, "request_timeout", ++nCase);
      continue;
    }
    oneCase(judge, hdbc, "request_timeout", exchanges[i], ++nCase, 0);
    oneCase(judge, hdbc, "request_timeout", exchanges[i], ++nCase, 1);
  }
  disconnectVia(hdbc);
  g_c.freeHandle(SQL_HANDLE_ENV, henvJudged);
  unlink(g_sFile);
  /* SQLDisconnect waited for every close left to a later turn: only the
     judge's session is left on the server, and those given up (kept for
     their reconnect window), one for each case of giveup. */
  int nLeft = -1;
  for (int i = 0; i < 200; ++i) {
    nLeft = countEvents("session-begin") - countEvents("session-end") - countEvents("session-kept");
    if (nLeft == 1) break;
    usleep(10000);
  }
  CHECK(nLeft == 1, "sessions left on the server besides the judge's: %d", nLeft - 1);
  int nGiveUps = 0;
  for (int i = 0; i < nExchanges; ++i) nGiveUps += strcmp(exchanges[i], "giveup") == 0 ? 2 : 0;
  CHECK(countEvents("session-kept") == nGiveUps, "sessions kept by the server: %d, given up: %d",
        countEvents("session-kept"), nGiveUps);
  closeConnection(judge);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
