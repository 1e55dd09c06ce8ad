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
 *     With several loads waiting beside a plain row (loads=2): request_timeout
 *     while the first END LOADING is held (the commit goes on) or before
 *     (nothing commits), and an END LOADING the database refuses (the
 *     others commit).
 *   odbcend <driver name> <scratch folder> sweep [quick] [kind=NAME] [discard|loads=N [refuse=J]]   (by hand)
 *     discard: the transaction also holds a plain row and a load that a
 *     failed execution discarded (its notice: below). loads=N: it holds a
 *     plain row and N loads (1 to 3) waiting, each judged apart
 *     (../loadsjudge.h); refuse=J: the database refuses the END LOADING of
 *     the J-th (the server run with --fault rushfill-refuse-end --fault
 *     rushfill-refuse-end-suffix=_r).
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
#include "../loadsjudge.h"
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
   record names the committed load, or tells the discarded load's notice
   (g_sDiscarded, with the rows its first execution reported). */
typedef struct {
  SQLRETURN rc;
  Diag first;
  int bNote;
  int bNotice;
  char all[16384]; /* the records' texts, one after another */
} Told;

static char g_sDiscarded[48];
static int g_bDiscard;
static int g_nLoads, g_nRefuse;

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
    /* Whole records: a notice follows a failure's long text. */
    static SQLCHAR msg[32000];
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, r, state, &native, msg, sizeof msg, &len))) break;
    const size_t n = strlen(t.all);
    snprintf(t.all + n, sizeof t.all - n, "%s%s", n ? "\n" : "", (const char *)msg);
    if (strstr((const char *)msg, "committed before")) t.bNote = 1;
    if (g_sDiscarded[0] && strstr((const char *)msg, "[Error 595]") && strstr((const char *)msg, g_sDiscarded) &&
        strstr((const char *)msg, "300 row(s)"))
      t.bNotice = 1;
  }
  return t;
}

/* ---- a load discarded before the call ----
   With "discard", the transaction the call commits also holds a plain row
   (table opl_N) and a load of table odis_N that a failed execution
   discarded after its first execution reported 300 rows (a CSV file of
   wide records whose bad record lies past the first segment): its notice
   must be told by the call that commits the transaction (the plain row
   in), once: a success answers SQL_SUCCESS_WITH_INFO with it, a failure
   holds it among its records; else the SQLEndTran(SQL_COMMIT) that follows
   tells it; never after a rollback. A call whose outcome is unknown
   (40003, 08007), or whose connection is gone, may tell it. */

enum { kWideBytes = 12000, kWideRecords = 300, kWideBad = 250 };

static SQLRETURN csvLoad(SQLHDBC hdbc, const char *table, int first, int bWide) {
  char path[700], sql[1400];
  snprintf(path, sizeof path, "%s/%s_%d.csv", g_scratch, table, first);
  FILE *f = fopen(path, "w");
  if (!f) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(1);
  }
  fputs("a,b\n", f);
  for (int k = 1; k <= (bWide ? kWideRecords : kRows); ++k) {
    fprintf(f, "%d,", first + k - 1);
    for (int i = 0; i < (bWide ? kWideBytes : 4); ++i) fputc('w', f);
    fputs(bWide && k == kWideBad ? ",extra\n" : "\n", f);
  }
  fclose(f);
  snprintf(sql, sizeof sql, "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO %s (a, b) VALUES (?, ?)",
           path, table);
  Diag d;
  const SQLRETURN rc = execSql(hdbc, sql, &d);
  remove(path);
  return rc == SQL_ERROR && (d.native != 595 || !strstr(d.msg, "[Error 595]")) ? SQL_INVALID_HANDLE : rc;
}

/* The discarded load and the plain row (tables made before the connection
   opened its transaction); 0 when an execution did not go as meant (under
   request_timeout 1 it may run past it). */
static int discardBefore(SQLHDBC hdbc, int n) {
  char table[32], sql[200];
  snprintf(table, sizeof table, "odis_%d", n);
  if (csvLoad(hdbc, table, 1, 0) != SQL_SUCCESS) return 0;
  if (csvLoad(hdbc, table, kRows + 1, 1) != SQL_ERROR) return 0;
  snprintf(sql, sizeof sql, "INSERT INTO opl_%d VALUES (1, 'p')", n);
  Diag d;
  if (execSql(hdbc, sql, &d) != SQL_SUCCESS) return 0;
  snprintf(g_sDiscarded, sizeof g_sDiscarded, "\"%s\"", table);
  return 1;
}

/* A table made on the judge's connection once the database is free: the
   plain row of a session whose line an earlier trial lost keeps it locked
   until the server drops that session (at most 20 s of tries). */
static void createLater(const char *sql) {
  Diag d;
  SQLRETURN rc = SQL_ERROR;
  for (int i = 0; i < 100 && !SQL_SUCCEEDED(rc = execSql(g_judge, sql, &d)) && strstr(d.msg, "[Error 5628]"); ++i)
    usleep(200000);
  CHECK(SQL_SUCCEEDED(rc), "%s: %d [%s] %.300s", sql, rc, d.state, d.msg);
}

static long discardCount(const char *prefix, int n) {
  char sql[80];
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s_%d", prefix, n);
  return queryLong(g_judge, sql);
}

/* Whether the notice went where it belongs (why: otherwise). nAfter: the
   plain row after the call; nNext after the commit that follows (-1: none
   ran, the connection gone). bGone: SQLDisconnect on the other thread
   followed the call and cleared its records (its answer still tells). */
static void judgeNotice(const Told *t, int n, long nAfter, long nNext, const Told *next, int bAlive, int bGone,
                        char *why, size_t cap) {
  const int bOk = SQL_SUCCEEDED(t->rc);
  const int bUnknown = strcmp(t->first.state, "40003") == 0 || strcmp(t->first.state, "08007") == 0;
  const int bNotice = t->bNotice || (bGone && t->rc == SQL_SUCCESS_WITH_INFO);
  if (discardCount("odis", n) != 0)
    snprintf(why, cap, "the discarded load has rows");
  else if (bOk && nAfter != 1)
    snprintf(why, cap, "told success, the plain row is not in");
  else if (bOk && (t->rc != SQL_SUCCESS_WITH_INFO || !bNotice || (!bGone && t->first.native != 595)))
    snprintf(why, cap, "told success without the discard");
  else if (bGone && !bOk)
    return; /* a failure's records are gone */
  else if (nAfter == 1 && !bNotice)
    snprintf(why, cap, "committed without telling the discard");
  else if (nAfter == 1 && next->bNotice)
    snprintf(why, cap, "the next commit told the discard again");
  else if (nAfter == 0 && nNext == 1 && (next->rc != SQL_SUCCESS_WITH_INFO || !next->bNotice))
    snprintf(why, cap, "the next commit committed without telling the discard (%d)", next->rc);
  else if (nAfter == 0 && t->bNotice && !bUnknown && bAlive)
    snprintf(why, cap, "told the discard, but did not commit its transaction");
  else if (nNext == 0 && next->bNotice)
    snprintf(why, cap, "the next commit told the discard, but did not commit");
}

/* Drops the loads' tables and the plain row's (plain NULL: none). */
static void dropTables(char aLoad[][40], int nLoads, const char *plain) {
  char sql[96];
  for (int j = 0; j <= nLoads; ++j) {
    if (j == nLoads && !plain) break;
    snprintf(sql, sizeof sql, "DROP TABLE %s", j < nLoads ? aLoad[j] : plain);
    Diag d;
    (void)execSql(g_judge, sql, &d);
  }
}

/* The rows of a table, LOAD_HELD when a load holds it (the probe of its
   qualified name answers 2652), -1 for another failure. */
static long tableState(const char *table) {
  char sql[160];
  snprintf(sql, sizeof sql, "SELECT 1 FROM \"%s\".\"%s\" WHERE 1=2", getenv("QM_SERVER_USER"), table);
  Diag d;
  if (execSql(g_judge, sql, &d) == SQL_ERROR && d.native == 2652) return LOAD_HELD;
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", table);
  return queryLong(g_judge, sql);
}

/* ---- a trial ---- */

/* One trial; 0 when the fault did not strike (n is past the last step).
   bQuiet: print only a trial told otherwise. */
static int trial(enum Kind k, const char *mode, enum Ender e, int n, const char *prefix, int bQuiet) {
  static int nTable;
  char table[40], sql[1400], path[700], conn[1400];
  /* The loads' tables (the first is `table`, the others with loads=N, in
     the order the driver ends them) and the plain row's. */
  char aLoad[3][40], plain[40];
  const int nLoads = g_nLoads ? g_nLoads : 1;
  ++nTable;
  for (int j = 0; j < nLoads; ++j)
    snprintf(aLoad[j], sizeof aLoad[j], "oend_%d%s%s", nTable, g_nLoads ? (const char *[]){"a", "b", "c"}[j] : "",
             g_nLoads && j + 1 == g_nRefuse ? "_r" : "");
  snprintf(table, sizeof table, "%s", aLoad[0]);
  snprintf(plain, sizeof plain, "oendp_%d", nTable);
  for (int j = 0; j <= nLoads; ++j) {
    if (j == nLoads && !g_nLoads) break;
    snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", j < nLoads ? aLoad[j] : plain);
    if (g_bDiscard || g_nLoads) {
      createLater(sql);
    } else {
      runSql(g_judge, sql);
    }
  }
  g_sDiscarded[0] = 0;
  if (g_bDiscard) {
    for (int i = 0; i < 2; ++i) {
      snprintf(sql, sizeof sql, "CREATE TABLE %s_%d (a INTEGER, b VARCHAR(%d))", i ? "opl" : "odis", nTable, kWideBytes);
      createLater(sql);
    }
  }
  snprintf(conn, sizeof conn, "%s;tmode=%s;sessions=2%s", g_conn, mode, e == TIMEOUT ? ";request_timeout=1" : "");
  SQLHDBC hdbc = connectTo(g_henv, conn);
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  Diag d;
  SQLRETURN rc = SQL_SUCCESS;
  if (g_nLoads) {
    snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1, 'p')", plain);
    rc = execSql(hdbc, sql, &d);
  }
  for (int j = 0; j < nLoads && SQL_SUCCEEDED(rc); ++j) {
    snprintf(path, sizeof path, "%s/%s.csv", g_scratch, aLoad[j]);
    if (!writeCsvRows(path, 1, kRows, 0)) {
      fprintf(stderr, "cannot write %s\n", path);
      exit(1);
    }
    snprintf(sql, sizeof sql,
             "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO %s (a, b) VALUES (?, ?)", path,
             aLoad[j]);
    rc = execSql(hdbc, sql, &d);
    remove(path);
  }
  if (SQL_SUCCEEDED(rc) && g_bDiscard && !discardBefore(hdbc, nTable)) {
    rc = SQL_ERROR;
    snprintf(d.state, sizeof d.state, "-----");
    snprintf(d.msg, sizeof d.msg, "the discarded load did not go as meant");
  }
  if (!SQL_SUCCEEDED(rc)) {
    /* Under request_timeout 1 the load itself may run past it on a busy
       machine: nothing to judge then. */
    printf("%s %s %-7s n=%-2d not judged: the load before the call failed [%s] %.200s\n", g_kindNames[k], mode,
           g_enderNames[e], n, d.state, d.msg);
    if (e != TIMEOUT) ++g_nBad;
    closeConnection(hdbc);
    dropTables(aLoad, nLoads, g_nLoads ? plain : NULL);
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
      /* A result without columns has no row to fetch. */
      SQLSMALLINT nCols = 1;
      if (told.rc == SQL_SUCCESS_WITH_INFO && SQLNumResultCols(h, &nCols) == SQL_SUCCESS && nCols == 0) break;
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
  /* With a discarded load: the plain row after the call, then (the
     connection alive) a commit and the row after it. */
  long nPlainAfter = -1, nPlainNext = -1;
  Told next;
  memset(&next, 0, sizeof next);
  SQLUINTEGER nDead = 1;
  if (!(e == CLOSE && g_hand.bActed)) SQLGetConnectAttr(hdbc, SQL_ATTR_CONNECTION_DEAD, &nDead, 0, NULL);
  /* With loads=N: the loads' tables and the plain row after the call, then
     after the commit. */
  int64_t aAfter[3] = {-1, -1, -1}, aNext[3] = {-1, -1, -1}, nLoadsPlainAfter = -1, nLoadsPlainNext = -1;
  if (g_nLoads) {
    for (int j = 0; j < nLoads; ++j) aAfter[j] = tableState(aLoad[j]);
    nLoadsPlainAfter = tableState(plain);
  }
  if (g_bDiscard) nPlainAfter = discardCount("opl", nTable);
  if ((g_bDiscard || g_nLoads) && nDead == SQL_CD_FALSE) {
    next = toldOf(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT), SQL_HANDLE_DBC, hdbc);
    if (g_bDiscard) nPlainNext = discardCount("opl", nTable);
    if (g_nLoads) {
      for (int j = 0; j < nLoads; ++j) aNext[j] = tableState(aLoad[j]);
      nLoadsPlainNext = tableState(plain);
    }
  }
  if (!(e == CLOSE && g_hand.bActed)) SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", table);
  const long nIn = g_nLoads ? (long)aAfter[0] : queryLong(g_judge, sql);
  snprintf(sql, sizeof sql, "DROP TABLE %s", table);
  /* The plain row of a session whose line was lost keeps the database
     locked until the server drops that session: the drop may be refused. */
  if (g_nLoads) {
    dropTables(aLoad, nLoads, plain);
  } else if (g_bDiscard) {
    Diag dDrop;
    (void)execSql(g_judge, sql, &dDrop);
  } else {
    runSql(g_judge, sql);
  }
  const int bOk = SQL_SUCCEEDED(told.rc);
  const int bUnknown = strcmp(told.first.state, "40003") == 0 || strcmp(told.first.state, "08007") == 0;
  char why[120] = "";
  if (g_bDiscard) {
    judgeNotice(&told, nTable, nPlainAfter, nPlainNext, &next, nDead == SQL_CD_FALSE, e == CLOSE && g_hand.bActed, why,
                sizeof why);
    for (int i = 0; i < 2; ++i) {
      snprintf(sql, sizeof sql, "DROP TABLE %s_%d", i ? "opl" : "odis", nTable);
      Diag dDrop;
      (void)execSql(g_judge, sql, &dDrop);
    }
  }
  if (g_nLoads && !*why) {
    const int64_t aFull[3] = {kRows, kRows, kRows};
    /* SQLDisconnect on the other thread clears the call's records (the
       driver manager may then answer for the connection it closed). */
    const int bGone = e == CLOSE && g_hand.bActed && told.rc != SQL_SUCCESS &&
                      (!told.all[0] || strcmp(told.first.state, "08003") == 0);
    const LoadsAnswer a = {bOk, told.rc == SQL_SUCCESS ? NULL : told.all, bGone},
                      b = {SQL_SUCCEEDED(next.rc), next.rc == SQL_SUCCESS ? NULL : next.all, 0};
    /* A COMMIT or ET whose answer did not come: also under a lost line's 301. */
    const int bCommitUnknown = strcmp(told.first.state, "08007") == 0 || strstr(told.all, "[Error 599]") != NULL;
    judgeLoads(a, b, nDead == SQL_CD_FALSE, bCommitUnknown, e == CLOSE && g_hand.bActed, nLoads, aLoad, aFull, aAfter, aNext,
               nLoadsPlainAfter, nLoadsPlainNext, why, sizeof why);
    if (!*why && e == CLOSE && g_hand.bActed && g_hand.rc != SQL_SUCCESS && g_hand.rc != SQL_SUCCESS_WITH_INFO)
      snprintf(why, sizeof why, "SQLDisconnect on the other thread answered %d", g_hand.rc);
  } else if (*why) {
  } else if (bOk && nIn != kRows)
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
    char sLoads[96] = "";
    if (g_nLoads)
      snprintf(sLoads, sizeof sLoads, " loads %" PRId64 "/%" PRId64 "/%" PRId64 " plain %" PRId64 " next %" PRId64
               "/%" PRId64 "/%" PRId64 " plain %" PRId64, aAfter[0], aAfter[1], aAfter[2], nLoadsPlainAfter, aNext[0],
               aNext[1], aNext[2], nLoadsPlainNext);
    printf("%s %s %-7s n=%-2d %-36.36s told %d [%s %d]%s%s rows %ld%s%s%s\n", g_kindNames[k], mode, g_enderNames[e],
           n, e == NONE ? "-" : step, told.rc, told.first.state, (int)told.first.native, told.bNote ? "+note" : "",
           told.bNotice ? "+notice" : "", nIn, sLoads, *why ? "  <-- " : "", why);
    if (*why) printf("    %.600s\n", g_nLoads ? told.all : told.first.msg);
    if (*why && g_nLoads && next.rc != SQL_SUCCESS) printf("    next commit %d: %.600s\n", next.rc, next.all);
    if (*why && g_bDiscard && next.rc != SQL_SUCCESS) printf("    next commit %d: %.400s\n", next.rc, next.first.msg);
  }
  return 1;
}

/* nOnlyKind: the one kind swept, or -1 for all. */
static void sweep(int bQuick, int nOnlyKind) {
  static const char *const modes[] = {"QUEL", "ANSI"};
  for (int k = 0; k < KINDS; ++k)
    for (int m = 0; m < 2 && (nOnlyKind < 0 || k == nOnlyKind); ++m)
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
    fprintf(stderr, "usage: odbcend <driver> <scratch folder> check|sweep [quick] [kind=NAME] [discard|loads=N [refuse=J]]\n");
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
    /* Two loads beside a plain row (a table named *_r: its END LOADING refused). */
    g_nLoads = 2;
    trial(ENDTRAN, "QUEL", TIMEOUT, 1, "END LOADING", 0);
    trial(ATTRIBUTE, "ANSI", TIMEOUT, 1, "CHECKPOINT LOADING END", 0);
    g_nRefuse = 2;
    trial(ENDTRAN, "ANSI", NONE, 0, "*", 0);
    trial(ATTRIBUTE, "QUEL", NONE, 0, "*", 0);
  } else if (strcmp(argv[3], "sweep") == 0) {
    int bQuick = 0, nOnlyKind = -1;
    for (int i = 4; i < argc; ++i) {
      for (int k = 0; k < KINDS; ++k)
        if (strncmp(argv[i], "kind=", 5) == 0 && strcmp(argv[i] + 5, g_kindNames[k]) == 0) nOnlyKind = k;
      if (strcmp(argv[i], "quick") == 0) bQuick = 1;
      if (strcmp(argv[i], "discard") == 0) g_bDiscard = 1;
      if (strncmp(argv[i], "loads=", 6) == 0) g_nLoads = atoi(argv[i] + 6);
      if (strncmp(argv[i], "refuse=", 7) == 0) g_nRefuse = atoi(argv[i] + 7);
    }
    sweep(bQuick, nOnlyKind);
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
