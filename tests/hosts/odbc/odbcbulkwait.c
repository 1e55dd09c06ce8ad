/* Bulk work through unixODBC's driver manager whose own sessions keep it
 * waiting, ended by SQLCancel from another thread, against the simulated
 * server (run with --fault step-faults=MS and --events on the file that
 * QM_EVENTS names). Each trial arms one fault from a second connection
 * (the judge: QM_LINE_FAULT for a line the work opens, QM_STEP_FAULT for an
 * answer), runs the work on a connection of its own (sessions=2) on a
 * thread, and cancels its statement 1 s into the wait:
 *   work  load    a CSV file of 5000 rows loaded under auto-commit
 *         export  a bulk export of 2000 rows in blocks of 4, fetched to
 *                 their end
 *   wait  control, session, release (load), begin, data, read (export),
 *         end: as tests/hosts/bulkwaithost.c names them
 *   peer  silent, drip, refuse (lines only), cut
 * Each is judged: SQLCancel answers SQL_SUCCESS; the work ends within its
 * bound (1 s after the cancel, with a second of slack, or QM_BULKWAIT_SLACK
 * seconds; a release keeps its own 30 s, END LOADING's answer is awaited
 * through a cancel); a work that fails names an SQLSTATE (HY008 when the
 * cancel ended a silent wait); a load told success put every row in the
 * table and one told failure none (40003, outcome unknown: either); an
 * export told success gave every row; the server ends every session the
 * work began.
 *   odbcbulkwait <driver name> <scratch folder> TRIALS WORK WAIT PEER [...]
 *   odbcbulkwait <driver name> <scratch folder> TRIALS sweep   (by hand)
 *   odbcbulkwait <driver name> <scratch folder> 0 list        the combinations
 * The server's address comes from QM_SERVER_HOST, QM_SERVER_PORT,
 * QM_SERVER_USER and QM_SERVER_PASSWORD. Exit 0: every trial passed. */
#define _DEFAULT_SOURCE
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

enum { kLoadRows = 5000, kExportRows = 2000 };
static double g_dSlack = 1.0;
static double g_dHold = 60.0; /* the server's hold of an answer (step-faults) */
static char g_conn[1024];
static char g_csv[700];
static SQLHDBC g_judge;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}


static int isLine(const char *wait) {
  return strcmp(wait, "control") == 0 || strcmp(wait, "session") == 0 || strcmp(wait, "release") == 0;
}

static const char *const WORKS[] = {"load", "export"};
static const char *const WAITS[] = {"control", "session", "release", "begin", "data", "read", "end"};
static const char *const PEERS[] = {"silent", "drip", "refuse", "cut"};
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static int applies(const char *work, const char *wait, const char *peer) {
  if (strcmp(work, "export") == 0 && strcmp(wait, "release") == 0) return 0;
  if (strcmp(work, "load") == 0 && strcmp(wait, "read") == 0) return 0;
  return isLine(wait) || strcmp(peer, "refuse") != 0;
}

/* As bulkwaithost.c arms them: a load's lines are its control, SQL and two
 * load sessions, then the release's; an export's its control session and
 * two export sessions, which the request asks for blocks 1 to 4. */
static void arm(const char *work, const char *wait, const char *peer) {
  char text[160];
  const int bLoad = strcmp(work, "load") == 0;
  if (strcmp(wait, "release") == 0) {
    runSql(g_judge, "QM_STEP_FAULT drop-before 1 RUSHFILL DATA");
    snprintf(text, sizeof text, "QM_LINE_FAULT %s 5", peer);
  } else if (isLine(wait)) {
    snprintf(text, sizeof text, "QM_LINE_FAULT %s %d", peer, strcmp(wait, "control") == 0 ? 1 : bLoad ? 3 : 2);
  } else {
    const char *action = strcmp(peer, "silent") == 0 ? "hold" : strcmp(peer, "drip") == 0 ? "drip" : "drop-before";
    const char *prefix = strcmp(wait, "begin") == 0 ? (bLoad ? "BEGIN LOADING" : "BEGIN RUSHDRAIN")
                         : strcmp(wait, "end") == 0 ? (bLoad ? "END LOADING" : "END RUSHDRAIN")
                         : bLoad                    ? "RUSHFILL DATA"
                                                    : "RUSHDRAIN BLOCK";
    snprintf(text, sizeof text, "QM_STEP_FAULT %s %d %s", action, strcmp(wait, "read") == 0 ? 9 : 1, prefix);
  }
  runSql(g_judge, text);
}

/* Seconds from the start of the wait within which the work ends. */
static double boundOf(const char *wait, const char *peer) {
  if (strcmp(wait, "release") == 0) return 30;
  if (strcmp(wait, "end") == 0) {
    const double dPeer = strcmp(peer, "silent") == 0 ? g_dHold : strcmp(peer, "drip") == 0 ? 150 : 0;
    return dPeer < 60 ? dPeer : 60;
  }
  return 1.0;
}

typedef struct {
  SQLHDBC hdbc;
  SQLHSTMT h;
  int bExport;
  char table[32];
  SQLRETURN rc;
  Diag d;
  long nRows;
  volatile int done;
  double tEnd;
} Work;

static void *runWork(void *arg) {
  Work *w = arg;
  char sql[1000];
  if (!w->bExport) {
    snprintf(sql, sizeof sql,
             "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO %s (a, b) VALUES (?, ?)", g_csv,
             w->table);
    w->rc = SQLExecDirect(w->h, (SQLCHAR *)sql, SQL_NTS);
  } else {
    w->rc = SQLExecDirect(
        w->h, (SQLCHAR *)"{fn quelmark_require_rushdrain}SELECT a, b FROM bwo_src ORDER BY a /* RUSHDRAIN_BLOCK_ROWS=4 */",
        SQL_NTS);
    SQLINTEGER a = 0;
    SQLLEN ind = 0;
    if (SQL_SUCCEEDED(w->rc)) SQLBindCol(w->h, 1, SQL_C_SLONG, &a, 0, &ind);
    while (SQL_SUCCEEDED(w->rc)) {
      w->rc = SQLFetch(w->h);
      if (w->rc == SQL_NO_DATA) {
        /* The end of the export's rows: END RUSHDRAIN goes with their close. */
        w->rc = SQLFreeStmt(w->h, SQL_CLOSE);
        break;
      }
      if (SQL_SUCCEEDED(w->rc) && a == w->nRows + 1) ++w->nRows;
    }
  }
  w->d = diag(SQL_HANDLE_STMT, w->h);
  w->tEnd = now();
  __atomic_store_n(&w->done, 1, __ATOMIC_SEQ_CST);
  return NULL;
}

static int g_nPassed, g_nFailed;
static int g_bJudging = 1; /* off for a warm-up trial */

static void trial(const char *work, const char *wait, const char *peer, int k) {
  static int nTable;
  const int nFailuresBefore = failures;
  Work w;
  memset(&w, 0, sizeof w);
  w.bExport = strcmp(work, "export") == 0;
  char sql[200];
  if (!w.bExport) {
    snprintf(w.table, sizeof w.table, "bwo_%d", ++nTable);
    snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", w.table);
    runSql(g_judge, sql);
  }
  char conn[1400];
  snprintf(conn, sizeof conn, "%s;sessions=2", g_conn);
  SQLHENV henv = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  w.hdbc = connectTo(henv, conn);
  SQLAllocHandle(SQL_HANDLE_STMT, w.hdbc, &w.h);
  const int nLines = countEvents("line-fault "), nSteps = countEvents("step-fault ");
  arm(work, wait, peer);
  const double t0 = now();
  pthread_t t;
  pthread_create(&t, NULL, runWork, &w);
  double tWait = 0;
  while (!__atomic_load_n(&w.done, __ATOMIC_SEQ_CST) && now() - t0 < 30) {
    if (isLine(wait) ? countEvents("line-fault ") > nLines : countEvents("step-fault ") > nSteps) {
      tWait = now();
      break;
    }
    usleep(10000);
  }
  if (tWait == 0) tWait = now();
  while (now() < tWait + 1.0) usleep(10000);
  const SQLRETURN rcCancel = SQLCancel(w.h);
  const double tBound = tWait + boundOf(wait, peer) + g_dSlack + (g_bJudging ? 0 : 30);
  while (!__atomic_load_n(&w.done, __ATOMIC_SEQ_CST) && now() < tBound) usleep(10000);
  if (!__atomic_load_n(&w.done, __ATOMIC_SEQ_CST)) {
    printf("%s %s %s #%d: still waiting %.1f s past its bound\n", work, wait, peer, k, now() - tBound + g_dSlack);
    fprintf(stderr, "FAIL %s %s %s #%d: the work was still waiting past its bound\n", work, wait, peer, k);
    fflush(NULL);
    _exit(1); /* its calls cannot be ended: nothing more can be judged */
  }
  pthread_join(t, NULL);
  runSql(g_judge, "QM_LINE_FAULT OFF");
  runSql(g_judge, "QM_STEP_FAULT OFF");
  CHECK(countEvents("line-fault ") > nLines || countEvents("step-fault ") > nSteps, "%s %s %s: the fault did not strike",
        work, wait, peer);
  CHECK(SQL_SUCCEEDED(rcCancel), "%s %s %s: SQLCancel answered %d", work, wait, peer, rcCancel);
  const int bFailed = !SQL_SUCCEEDED(w.rc);
  if (bFailed) CHECK(w.d.state[0] != 0, "%s %s %s: a failure with no SQLSTATE", work, wait, peer);
  /* A wait that the cancel ends says so (a dripping answer cut off in the
     middle ends as a lost line). */
  if (strcmp(peer, "silent") == 0 && strcmp(wait, "release") != 0 && strcmp(wait, "end") != 0)
    CHECK(bFailed && strcmp(w.d.state, "HY008") == 0, "%s %s %s: not told cancelled: %d [%s]", work, wait, peer,
          w.rc, w.d.state);
  SQLFreeHandle(SQL_HANDLE_STMT, w.h);
  closeConnection(w.hdbc);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  long nIn = w.nRows;
  if (!w.bExport) {
    snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", w.table);
    nIn = queryLong(g_judge, sql);
    if (!bFailed) CHECK(nIn == kLoadRows, "%s %s %s: a load told success holds %ld rows", work, wait, peer, nIn);
    else if (strcmp(w.d.state, "40003") != 0)
      CHECK(nIn == 0, "%s %s %s: a load told failure holds %ld rows (-1: held)", work, wait, peer, nIn);
  } else if (!bFailed) {
    CHECK(w.nRows == kExportRows, "%s %s %s: an export told success gave %ld rows", work, wait, peer, w.nRows);
  }
  int bSettled = 0;
  for (int i = 0; i < 300 && !bSettled; ++i) {
    bSettled = countEvents("session-begin") == countEvents("session-end") + 1;
    if (!bSettled) usleep(50000);
  }
  CHECK(bSettled, "%s %s %s: the server still holds sessions of the work", work, wait, peer);
  w.d.msg[strcspn(w.d.msg, "\n")] = 0;
  if (!w.bExport) {
    snprintf(sql, sizeof sql, "DROP TABLE %s", w.table);
    Diag d;
    execSql(g_judge, sql, &d);
  }
  if (!g_bJudging) {
    failures = nFailuresBefore;
    printf("%s %s %s: warm-up, ended %.2f s into the wait\n", work, wait, peer, w.tEnd - tWait);
    return;
  }
  printf("%s %s %s #%d: ended %.2f s into the wait, SQLCancel %d, told %d [%s] rows %ld%s\n", work, wait, peer, k,
         w.tEnd - tWait, rcCancel, w.rc, w.d.state, nIn, failures > nFailuresBefore ? "  <-- FAIL" : "");
  if ((failures > nFailuresBefore || getenv("QM_SWEEP_VERBOSE")) && bFailed) printf("    %.300s\n", w.d.msg);
  if (failures > nFailuresBefore) ++g_nFailed;
  else ++g_nPassed;
}

/* The first error text of each road through the library reads its debug
   information (seconds on a busy machine): with QM_BULKWAIT_WARMUP set, a
   trial of each combination runs first, unjudged but for a wait that
   outlives its bound by 30 s. */
static void warmUp(const char *work, const char *wait, const char *peer) {
  if (!getenv("QM_BULKWAIT_WARMUP")) return;
  g_bJudging = 0;
  trial(work, wait, peer, -1);
  g_bJudging = 1;
}

static int named(const char *const *list, size_t n, const char *s) {
  for (size_t i = 0; i < n; ++i)
    if (strcmp(list[i], s) == 0) return 1;
  return 0;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc >= 5 && strcmp(argv[4], "list") == 0) {
    for (size_t a = 0; a < COUNT(WORKS); ++a)
      for (size_t b = 0; b < COUNT(WAITS); ++b)
        for (size_t c = 0; c < COUNT(PEERS); ++c)
          if (applies(WORKS[a], WAITS[b], PEERS[c])) printf("%s %s %s\n", WORKS[a], WAITS[b], PEERS[c]);
    return 0;
  }
  if (argc < 5 || !getenv("QM_EVENTS")) {
    fprintf(stderr, "usage: odbcbulkwait <driver> <scratch folder> TRIALS WORK WAIT PEER ... | TRIALS sweep "
                    "(QM_EVENTS set)\n");
    return 2;
  }
  if (getenv("QM_BULKWAIT_SLACK")) g_dSlack = atof(getenv("QM_BULKWAIT_SLACK"));
  if (getenv("QM_BULKWAIT_HOLD")) g_dHold = atof(getenv("QM_BULKWAIT_HOLD"));
  serverConnectionString(g_conn, sizeof g_conn, argv[1]);
  snprintf(g_csv, sizeof g_csv, "%s/bulkwait.csv", argv[2]);
  FILE *f = fopen(g_csv, "w");
  if (!f) return 2;
  fputs("a,b\n", f);
  for (int k = 1; k <= kLoadRows; ++k) fprintf(f, "%d,v%d\n", k, k);
  fclose(f);
  const int nTrials = atoi(argv[3]);
  FILE *e = fopen(getenv("QM_EVENTS"), "w"); /* (made before the server writes to it) */
  if (e) fclose(e);
  SQLHENV henv = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  g_judge = connectTo(henv, g_conn);
  runSql(g_judge, "CREATE TABLE bwo_src (a INTEGER, b VARCHAR(20))");
  runSql(g_judge,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
         "INSERT INTO bwo_src SELECT i, 'v' || i FROM n");
  /* The first error text of each road reads the library's debug
     information for its stack: one failure first, unjudged. */
  Diag d;
  execSql(g_judge, "SELECT FROM WHERE", &d);
  if (strcmp(argv[4], "sweep") == 0) {
    for (size_t a = 0; a < COUNT(WORKS); ++a)
      for (size_t b = 0; b < COUNT(WAITS); ++b)
        for (size_t c = 0; c < COUNT(PEERS); ++c) {
          if (!applies(WORKS[a], WAITS[b], PEERS[c])) continue;
          warmUp(WORKS[a], WAITS[b], PEERS[c]);
          for (int k = 0; k < nTrials; ++k) trial(WORKS[a], WAITS[b], PEERS[c], k);
        }
  } else {
    for (int i = 4; i + 2 < argc; i += 3) {
      if (!named(WORKS, COUNT(WORKS), argv[i]) || !named(WAITS, COUNT(WAITS), argv[i + 1]) ||
          !named(PEERS, COUNT(PEERS), argv[i + 2]) || !applies(argv[i], argv[i + 1], argv[i + 2])) {
        fprintf(stderr, "no such case: %s %s %s\n", argv[i], argv[i + 1], argv[i + 2]);
        return 2;
      }
      warmUp(argv[i], argv[i + 1], argv[i + 2]);
      for (int k = 0; k < nTrials; ++k) trial(argv[i], argv[i + 1], argv[i + 2], k);
    }
  }
  closeConnection(g_judge);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  remove(g_csv);
  printf("%d passed, %d failed\n", g_nPassed, g_nFailed);
  return g_nFailed == 0 && failures == 0 ? 0 : 1;
}
