/* What an ODBC application is told when something ends a call that
 * commits a waiting bulk load, through unixODBC's driver manager against
 * the simulated server (run with --fault step-faults=MS, MS above a second,
 * and --events; QM_EVENTS names the events file). Auto-commit off, 300
 * rows wait in a load from a CSV file; then the call of a kind below, with
 * one ender armed from a second connection at the n-th step of the work
 * (the n-th request on any of its sessions):
 *   kinds: endtran (SQLEndTran(SQL_COMMIT)), attribute (SQLSetConnectAttr
 *     of SQL_ATTR_AUTOCOMMIT on), commitselect ({fn quelmark_commit}SELECT 1
 *     by SQLExecDirect, its row fetched) and switch ({fn quelmark_nativesql}
 *     {fn quelmark_autocommit_on} by SQLExecDirect, its row fetched), each
 *     in QUEL and ANSI mode;
 *   enders: none; cancel (SQLCancel of the statement from another thread
 *     once the server holds the step's answer; the statement kinds);
 *     timeout (request_timeout 1 while the answer is held); close
 *     (SQLDisconnect from another thread then: it waits for the call's
 *     turn; the connection kinds); before, after, app (the step's line, or
 *     the application session's, lost).
 * Judged by the table read from the judge's connection after the
 * disconnect: a call told success holds every row; a failure whose records
 * name the committed load ("committed before") every row; any other
 * failure none (40003 and 08007, whose outcome is unknown, either).
 *   odbcend <driver name> <scratch folder> check
 *     SQLCancel of the switch and of the commit with SELECT 1 while END
 *     LOADING is held; SQLDisconnect from another thread then, against
 *     SQLEndTran and the attribute.
 *   odbcend <driver name> <scratch folder> sweep [quick]     (by hand)
 * The server's address comes from QM_SERVER_HOST, QM_SERVER_PORT,
 * QM_SERVER_USER and QM_SERVER_PASSWORD. Exit 0: every call told what it
 * did. */
#define _DEFAULT_SOURCE
#include <pthread.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../csvrows.h"
#include "../events.h"
#include "odbccheck.h"

static char g_conn[1024];
static const char *g_scratch;
static SQLHENV g_henv;
static SQLHDBC g_judge;
static int g_nTrials, g_nBad;

enum { kRows = 300 };



/* ---- kinds and enders ---- */

enum Kind { ENDTRAN, ATTRIBUTE, COMMITSELECT, SWITCH, KINDS };
static const char *const g_kindNames[KINDS] = {"endtran", "attribute", "commitselect", "switch"};
static const char *const g_kindTexts[KINDS] = {NULL, NULL, "{fn quelmark_commit}SELECT 1",
                                               "{fn quelmark_nativesql}{fn quelmark_autocommit_on}"};

enum Ender { NONE, CANCEL, TIMEOUT, CLOSE, DROP_BEFORE, DROP_AFTER, DROP_APP, ENDERS };
static const char *const g_enderNames[ENDERS] = {"none", "cancel", "timeout", "close", "before", "after", "app"};
static const char *const g_actions[ENDERS] = {NULL, "hold", "hold", "hold", "drop-before", "drop-after", "drop-app"};

/* Whether an ender applies to a kind: SQLCancel ends a statement's call;
   SQLDisconnect from another thread waits for the call's turn, and would
   free a statement that the call's thread still fetches from. */
static int applies(enum Kind k, enum Ender e) {
  const int bStatement = k == COMMITSELECT || k == SWITCH;
  if (e == CANCEL) return bStatement;
  if (e == CLOSE) return !bStatement;
  return 1;
}

/* The other thread's hand: SQLCancel of the statement, or SQLDisconnect of
   the connection, once the server holds a step's answer. */
static struct {
  pthread_mutex_t mu;
  enum Ender ender;
  SQLHSTMT hstmt;
  SQLHDBC hdbc;
  int nHeldBefore, bDone, bActed;
  SQLRETURN rc;
} g_hand = {PTHREAD_MUTEX_INITIALIZER, NONE, SQL_NULL_HSTMT, SQL_NULL_HDBC, 0, 0, 0, 0};

static void *handThread(void *arg) {
  (void)arg;
  if (!awaitHold(&g_hand.mu, &g_hand.bDone, g_hand.nHeldBefore)) return NULL;
  const SQLRETURN rc = g_hand.ender == CANCEL ? SQLCancel(g_hand.hstmt) : SQLDisconnect(g_hand.hdbc);
  pthread_mutex_lock(&g_hand.mu);
  g_hand.bActed = 1;
  g_hand.rc = rc;
  pthread_mutex_unlock(&g_hand.mu);
  return NULL;
}

/* What a call was told: its return code, its first record, and whether a
   record names the committed load. */
typedef struct {
  SQLRETURN rc;
  Diag first;
  int bNote;
} Told;

static Told toldOf(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h) {
  Told t;
  memset(&t, 0, sizeof t);
  t.rc = rc;
  t.first.native = 0;
  strcpy(t.first.state, "00000");
  /* A success has no record to read (a disconnect on the other thread may
     be clearing them). */
  if (rc == SQL_SUCCESS) return t;
  t.first = diag(type, h);
  for (SQLSMALLINT r = 1; r <= 8; ++r) {
    SQLCHAR state[6], msg[4096];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, r, state, &native, msg, sizeof msg, &len))) break;
    if (strstr((const char *)msg, "committed before")) t.bNote = 1;
  }
  return t;
}

/* ---- a trial ---- */

/* One trial; 0 when the fault did not strike (n is past the last step).
   bQuiet: print only a trial told otherwise. */
static int trial(enum Kind k, const char *mode, enum Ender e, int n, const char *prefix, int bQuiet) {
  static int nTable;
  char table[32], sql[1400], path[700], conn[1400];
  snprintf(table, sizeof table, "oend_%d", ++nTable);
  snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
  runSql(g_judge, sql);
  snprintf(path, sizeof path, "%s/%s.csv", g_scratch, table);
  if (!writeCsvRows(path, 1, kRows, 0)) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(1);
  }
  snprintf(conn, sizeof conn, "%s;tmode=%s;sessions=2%s", g_conn, mode, e == TIMEOUT ? ";request_timeout=1" : "");
  SQLHDBC hdbc = connectTo(g_henv, conn);
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  snprintf(sql, sizeof sql, "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO %s (a, b) VALUES (?, ?)",
           path, table);
  Diag d;
  SQLRETURN rc = execSql(hdbc, sql, &d);
  remove(path);
  if (!SQL_SUCCEEDED(rc)) {
    /* Under request_timeout 1 the load itself may run past it on a busy
       machine: nothing to judge then. */
    printf("%s %s %-7s n=%-2d not judged: the load before the call failed [%s] %.200s\n", g_kindNames[k], mode,
           g_enderNames[e], n, d.state, d.msg);
    if (e != TIMEOUT) ++g_nBad;
    closeConnection(hdbc);
    return 1;
  }
  SQLHSTMT h = SQL_NULL_HSTMT;
  if (g_kindTexts[k]) SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  const int nStruck = countEvents("step-fault ");
  if (e != NONE) {
    snprintf(sql, sizeof sql, "QM_STEP_FAULT %s %d %s", g_actions[e], n, prefix);
    runSql(g_judge, sql);
  }
  pthread_t t;
  const int bHand = e == CANCEL || e == CLOSE;
  if (bHand) {
    g_hand.ender = e;
    g_hand.hstmt = h;
    g_hand.hdbc = hdbc;
    g_hand.nHeldBefore = countEvents("hold ");
    g_hand.bDone = g_hand.bActed = 0;
    pthread_create(&t, NULL, handThread, NULL);
  }
  Told told;
  switch (k) {
    case ENDTRAN:
      told = toldOf(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT), SQL_HANDLE_DBC, hdbc);
      break;
    case ATTRIBUTE:
      told = toldOf(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0), SQL_HANDLE_DBC,
                    hdbc);
      break;
    default:
      told = toldOf(SQLExecDirect(h, (SQLCHAR *)g_kindTexts[k], SQL_NTS), SQL_HANDLE_STMT, h);
      while (SQL_SUCCEEDED(told.rc)) {
        rc = SQLFetch(h);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) told = toldOf(rc, SQL_HANDLE_STMT, h);
      }
      break;
  }
  if (bHand) {
    pthread_mutex_lock(&g_hand.mu);
    g_hand.bDone = 1;
    pthread_mutex_unlock(&g_hand.mu);
    pthread_join(t, NULL);
  }
  runSql(g_judge, "QM_STEP_FAULT off");
  const int bStruck = e == NONE || countEvents("step-fault ") > nStruck;
  if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
  if (!(e == CLOSE && g_hand.bActed)) SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", table);
  const long nIn = queryLong(g_judge, sql);
  snprintf(sql, sizeof sql, "DROP TABLE %s", table);
  runSql(g_judge, sql);
  const int bOk = SQL_SUCCEEDED(told.rc);
  const int bUnknown = strcmp(told.first.state, "40003") == 0 || strcmp(told.first.state, "08007") == 0;
  char why[120] = "";
  if (bOk && nIn != kRows)
    snprintf(why, sizeof why, "told success, %ld rows in", nIn);
  else if (!bOk && told.bNote && nIn != kRows)
    snprintf(why, sizeof why, "told the load committed, %ld rows in", nIn);
  else if (!bOk && !told.bNote && !bUnknown && nIn != 0)
    snprintf(why, sizeof why, "told failure without the load, %ld rows in", nIn);
  else if (!bOk && bUnknown && nIn != 0 && nIn != kRows)
    snprintf(why, sizeof why, "%ld rows in", nIn);
  else if (e == CLOSE && g_hand.bActed && g_hand.rc != SQL_SUCCESS)
    snprintf(why, sizeof why, "SQLDisconnect on the other thread answered %d", g_hand.rc);
  if (!bStruck) return 0;
  ++g_nTrials;
  if (*why) ++g_nBad;
  if (!bQuiet || *why) {
    char step[80];
    lastStep(step, sizeof step);
    printf("%s %s %-7s n=%-2d %-36.36s told %d [%s %d]%s rows %ld%s%s\n", g_kindNames[k], mode, g_enderNames[e], n,
           e == NONE ? "-" : step, told.rc, told.first.state, (int)told.first.native, told.bNote ? "+note" : "", nIn,
           *why ? "  <-- " : "", why);
    if (*why) printf("    %.600s\n", told.first.msg);
  }
  return 1;
}

static void sweep(int bQuick) {
  static const char *const modes[] = {"QUEL", "ANSI"};
  for (int k = 0; k < KINDS; ++k)
    for (int m = 0; m < 2; ++m)
      for (int e = 0; e < ENDERS; ++e) {
        if (!applies((enum Kind)k, (enum Ender)e)) continue;
        if (e == NONE) {
          trial((enum Kind)k, modes[m], NONE, 0, "*", 0);
          continue;
        }
        for (int n = 1; n < 200; ++n) {
          /* quick: the lost lines at every step, the rest at the first
             and every other one */
          if (bQuick && e != DROP_BEFORE && e != DROP_AFTER && n > 1 && (n + e) % 2 != 0) continue;
          if (!trial((enum Kind)k, modes[m], (enum Ender)e, n, "*", 0)) break;
        }
      }
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 4) {
    fprintf(stderr, "usage: odbcend <driver> <scratch folder> check|sweep [quick]\n");
    return 2;
  }
  serverConnectionString(g_conn, sizeof g_conn, argv[1]);
  g_scratch = argv[2];
  (void)mkdir(g_scratch, 0700);
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &g_henv);
  SQLSetEnvAttr(g_henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  g_judge = connectTo(g_henv, g_conn);
  if (strcmp(argv[3], "check") == 0) {
    /* The moment: END LOADING's answer held (the load is in its table). */
    static const char *const modes[] = {"QUEL", "ANSI"};
    for (int m = 0; m < 2; ++m) {
      trial(SWITCH, modes[m], CANCEL, 1, "END LOADING", 0);
      trial(COMMITSELECT, modes[m], CANCEL, 1, "END LOADING", 0);
      trial(ENDTRAN, modes[m], CLOSE, 1, "END LOADING", 0);
      trial(ATTRIBUTE, modes[m], CLOSE, 1, "END LOADING", 0);
    }
  } else if (strcmp(argv[3], "sweep") == 0) {
    sweep(argc > 4 && strcmp(argv[4], "quick") == 0);
  } else {
    fprintf(stderr, "unknown mode %s\n", argv[3]);
    return 2;
  }
  printf("odbc %s: %d trials, %d told otherwise\n", argv[3], g_nTrials, g_nBad);
  closeConnection(g_judge);
  SQLFreeHandle(SQL_HANDLE_ENV, g_henv);
  rmdir(g_scratch);
  return failures || g_nBad ? 1 : 0;
}
