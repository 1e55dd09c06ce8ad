/* What an ODBC application is told around a commit whose line is lost,
 * through unixODBC's driver manager against the simulated server, each
 * outcome judged by the table read back from a second connection:
 *   - lost: SQLEndTran(SQL_COMMIT) and the auto-commit switch that commits,
 *     whose commit's line the server drops (before or after it commits, by
 *     its switch; no reconnection): SQL_ERROR with 08007 (the driver cannot
 *     tell whether the commit happened), never 08S01 alone, and the switch
 *     leaves auto-commit off; QUEL and ANSI; and an auto-commit INSERT whose
 *     line is lost the same way: in QUEL mode the first record's SQLSTATE is
 *     40003 (the row may be in), in ANSI mode 08S01 (it is not);
 *   - tx: a reconnect (recoverable network protocol, reconnect_count=3,
 *     reconnect_interval=1) inside a transaction of three INSERTs (1, 100
 *     and 1 rows), the line dropped at the second or the third, then
 *     SQLEndTran(SQL_COMMIT) or (SQL_ROLLBACK): every step and the end told
 *     success, and all 102 rows in after the commit, none after the
 *     rollback; QUEL and ANSI;
 *   - txlost: the same reconnect after the server rolled the transaction
 *     back (its reconnect window 0): an INSERT is told 40001, never success;
 *   - rollback: auto-commit off, a bulk load waits beside an INSERT into
 *     another table, then a request fails and the database rolls the
 *     transaction back (QUEL: any failure, SQLPrepare's too; ANSI: a
 *     deadlock): the failure names the load rolled back with it (595),
 *     SQLEndTran(SQL_COMMIT) commits nothing and tells nothing more, and
 *     neither table holds a row.
 *   - discard: what follows a load discarded by the database's rollback, a
 *     failed execution or the application's rollback (below).
 *   odbcoutcome <driver name> lost|tx|txlost|rollback|discard
 *   odbcoutcome <driver name> sweep lost|cut|timeout [reconnect]   (by hand)
 *   odbcoutcome <driver name> sweep texts                            (by hand)
 *   odbcoutcome <driver name> sweep dbend                            (by hand)
 *   odbcoutcome <driver name> sweep discard                          (by hand)
 *   odbcoutcome <driver name> sweep results                          (by hand)
 * The server's address comes from QM_SERVER_HOST, QM_SERVER_PORT,
 * QM_SERVER_USER and QM_SERVER_PASSWORD. Exit 0: all checks passed. */
#define _DEFAULT_SOURCE
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "odbccheck.h"
#include "odbcload.h"

static char g_conn[1024];

/* A connection with the server's connection string and the keys `extra`. */
static SQLHDBC connectWith(SQLHENV henv, const char *extra) {
  char conn[1400];
  snprintf(conn, sizeof conn, "%s%s", g_conn, extra);
  return connectTo(henv, conn);
}

/* Creates the one-column table `table` from the judge's connection, then
 * opens a connection with the keys `extra` that will write to it. */
static SQLHDBC tableAndConnection(SQLHENV henv, SQLHDBC judge, const char *table, const char *extra) {
  char sql[100];
  snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER)", table);
  runSql(judge, sql);
  return connectWith(henv, extra);
}

/* Creates `table`, opens a connection with the keys `extra`, auto-commit
 * off, and writes the rows 1 and 2 to the table by two executions of a
 * bound INSERT: a bulk load (bLoad) or an ordinary one, waiting in the
 * transaction. */
static SQLHDBC twoRowsWaiting(SQLHENV henv, SQLHDBC judge, const char *table, const char *extra, int bLoad) {
  SQLHDBC hdbc = tableAndConnection(henv, judge, table, extra);
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  char sql[300];
  snprintf(sql, sizeof sql, "%sINSERT INTO %s (a) VALUES (?)", bLoad ? "{fn quelmark_require_rushfill}" : "", table);
  for (SQLINTEGER k = 1; k <= 2; ++k) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
    SQLLEN ind = 0;
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &k, 0, &ind);
    const SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
    const Diag g = diag(SQL_HANDLE_STMT, h);
    CHECK(SQL_SUCCEEDED(rc), "%s execution %d: %d [%s] %.300s", table, (int)k, rc, g.state, g.msg);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
  return hdbc;
}

static long rowsIn(SQLHDBC judge, const char *table) {
  char sql[100];
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", table);
  return queryLong(judge, sql);
}

static const char *const MODES[] = {"ANSI", "QUEL"};

/* The commit of a transaction of one row, by SQLEndTran or by switching
 * auto-commit on; the server meets it as a marked request (QM_AT_END) and
 * drops its line. */
static void lostCommit(SQLHENV henv, SQLHDBC judge) {
  int nCase = 0;
  for (int m = 0; m < 2; ++m) {
    for (int bSwitch = 0; bSwitch <= 1; ++bSwitch) {
      ++nCase;
      const char *what = bSwitch ? "auto-commit switched on" : "SQLEndTran(SQL_COMMIT)";
      char table[32], sql[200], extra[64];
      snprintf(table, sizeof table, "oc%d", nCase);
      snprintf(extra, sizeof extra, ";tmode=%s", MODES[m]);
      SQLHDBC hdbc = tableAndConnection(henv, judge, table, extra);
      /* The server's drop switch fires at the second marked request: the
         commit, after this one. */
      snprintf(sql, sizeof sql, "SELECT 1 /* QM_DROP#oc%d */", nCase);
      runSql(hdbc, sql);
      SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
      snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1) /* QM_AT_END#oc%d */", table, nCase);
      runSql(hdbc, sql);
      SQLRETURN rc = bSwitch ? SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0)
                             : SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
      Diag g = diag(SQL_HANDLE_DBC, hdbc);
      const long nIn = rowsIn(judge, table);
      CHECK(rc == SQL_ERROR && strcmp(g.state, "08007") == 0,
            "%s %s whose answer was lost (the row %s in): %d [%s] %s", MODES[m], what, nIn == 1 ? "is" : "is not", rc,
            g.state, g.msg);
      CHECK(nIn == 0 || nIn == 1, "%s %s: %ld rows", MODES[m], what, nIn);
      if (bSwitch) {
        SQLUINTEGER v = 77;
        SQLGetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, &v, 0, NULL);
        CHECK(v == SQL_AUTOCOMMIT_OFF, "%s: auto-commit stays off after the failed switch", MODES[m]);
      }
      printf("%s %s whose answer was lost: [%s], %ld row in\n", MODES[m], what, g.state, nIn);
      closeConnection(hdbc);
    }
  }
}

/* An auto-commit INSERT of one row whose line the server drops (before or
 * after it runs, no reconnection): in QUEL mode the row is its own
 * transaction and may be in, so the first record's SQLSTATE is the
 * outcome's, 40003, with the link failure after it; in ANSI mode the row
 * went with the session's transaction: 08S01, and it is not in. */
static void lostInsert(SQLHENV henv, SQLHDBC judge) {
  for (int m = 0; m < 2; ++m) {
    char table[32], sql[200], extra[64];
    snprintf(table, sizeof table, "oi%d", m);
    snprintf(extra, sizeof extra, ";tmode=%s", MODES[m]);
    SQLHDBC hdbc = tableAndConnection(henv, judge, table, extra);
    snprintf(sql, sizeof sql, "SELECT 1 /* QM_DROP#oi%d */", m);
    runSql(hdbc, sql);
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
    snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1) /* QM_DROP#oi%d */", table, m);
    const SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
    const Diag d = diag(SQL_HANDLE_STMT, h);
    SQLINTEGER nRecs = 0;
    SQLGetDiagField(SQL_HANDLE_STMT, h, 0, SQL_DIAG_NUMBER, &nRecs, 0, NULL);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    const long nIn = rowsIn(judge, table);
    const char *want = m == 0 ? "08S01" : "40003";
    CHECK(rc == SQL_ERROR && strcmp(d.state, want) == 0 && strstr(d.msg, "08S01") != NULL,
          "%s auto-commit INSERT whose answer was lost (the row %s in): %d [%s] (want %s, the link failure "
          "after it) %s",
          MODES[m], nIn == 1 ? "is" : "is not", rc, d.state, want, d.msg);
    CHECK(m == 1 ? nIn == 0 || nIn == 1 : nIn == 0, "%s auto-commit INSERT whose answer was lost: %ld rows",
          MODES[m], nIn);
    printf("%s auto-commit INSERT whose answer was lost: [%s] in %d record(s), %ld row in\n", MODES[m], d.state,
           (int)nRecs, nIn);
    closeConnection(hdbc);
  }
}

/* The server rolls a lost session's transaction back at once (window 0)
 * and drops the line after a marked INSERT ran; the driver reconnects
 * (recoverable network protocol) and fetches the kept answer. ANSI mode,
 * auto-commit on, and off after an earlier INSERT and followed by
 * SQLEndTran(SQL_COMMIT): the INSERT is never told success for a row the
 * database rolled back (40001), and the commit commits nothing. */
static void lostTransaction(SQLHENV henv, SQLHDBC judge) {
  for (int bOff = 0; bOff <= 1; ++bOff) {
    char table[32], sql[200];
    snprintf(table, sizeof table, "ol%d", bOff);
    SQLHDBC hdbc = tableAndConnection(henv, judge, table, ";tmode=ANSI;reconnect_count=3;reconnect_interval=1");
    if (bOff) {
      SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
      snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (0)", table);
      runSql(hdbc, sql);
    }
    Diag d;
    snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1) /* QM_DROP#ol%d */", table, bOff);
    const SQLRETURN rc = execSql(hdbc, sql, &d);
    const SQLRETURN rcEnd = bOff ? SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT) : SQL_SUCCESS;
    const long nIn = rowsIn(judge, table);
    CHECK(rc == SQL_ERROR && strcmp(d.state, "40001") == 0 && nIn == 0,
          "auto-commit %s: an INSERT whose transaction the server rolled back: %d [%s], then %d, %ld rows in: %s",
          bOff ? "off" : "on", rc, d.state, rcEnd, nIn, d.msg);
    printf("auto-commit %s, the transaction rolled back across the reconnect: [%s], %ld rows in\n",
           bOff ? "off" : "on", d.state, nIn);
    closeConnection(hdbc);
  }
}

/* Auto-commit off: INSERT 1 row (1), INSERT 100 rows (2..101), INSERT 1 row
 * (102), then SQLEndTran; the line dropped at step nDropAt. */
static void reconnectInTransaction(SQLHENV henv, SQLHDBC judge) {
  int nCase = 0;
  for (int m = 0; m < 2; ++m) {
    for (int nDropAt = 2; nDropAt <= 3; ++nDropAt) {
      for (int bCommit = 1; bCommit >= 0; --bCommit) {
        ++nCase;
        char table[32], sql[400], extra[160], tag[40];
        snprintf(table, sizeof table, "ot%d", nCase);
        snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
        runSql(judge, sql);
        snprintf(extra, sizeof extra, ";tmode=%s;reconnect_count=3;reconnect_interval=1", MODES[m]);
        SQLHDBC hdbc = connectWith(henv, extra);
        SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
        snprintf(tag, sizeof tag, "/* QM_DROP#ot%d */", nCase);
        Diag d[4];
        SQLRETURN rc[4];
        snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1, 'v1')", table);
        rc[0] = execSql(hdbc, sql, &d[0]);
        snprintf(sql, sizeof sql,
                 "INSERT INTO %s WITH RECURSIVE r(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM r WHERE i < 101) "
                 "SELECT i, 'v' || i FROM r %s",
                 table, nDropAt == 2 ? tag : "");
        rc[1] = execSql(hdbc, sql, &d[1]);
        snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (102, 'v102') %s", table, nDropAt == 3 ? tag : "");
        rc[2] = execSql(hdbc, sql, &d[2]);
        rc[3] = SQLEndTran(SQL_HANDLE_DBC, hdbc, bCommit ? SQL_COMMIT : SQL_ROLLBACK);
        d[3] = diag(SQL_HANDLE_DBC, hdbc);
        const long nIn = rowsIn(judge, table);
        for (int s = 0; s < 4; ++s)
          CHECK(rc[s] == SQL_SUCCESS, "%s, line dropped at step %d, %s: step %d: %d [%s] %s", MODES[m], nDropAt,
                bCommit ? "COMMIT" : "ROLLBACK", s + 1, rc[s], d[s].state, d[s].msg);
        CHECK(nIn == (bCommit ? 102 : 0), "%s, line dropped at step %d, %s told success: %ld rows in", MODES[m],
              nDropAt, bCommit ? "COMMIT" : "ROLLBACK", nIn);
        printf("%s, line dropped at step %d, %s: %ld rows in\n", MODES[m], nDropAt, bCommit ? "COMMIT" : "ROLLBACK",
               nIn);
        closeConnection(hdbc);
      }
    }
  }
}

/* Whether one of the first records of a handle carries the native code. */
static int hasRecord(SQLSMALLINT type, SQLHANDLE h, SQLINTEGER nNative) {
  char want[32];
  snprintf(want, sizeof want, "[Error %d]", (int)nNative);
  for (SQLSMALLINT r = 1; r <= 4; ++r) {
    SQLCHAR state[6], msg[4096];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, r, state, &native, msg, sizeof msg, &len))) return 0;
    if (native == nNative || strstr((const char *)msg, want)) return 1;
  }
  return 0;
}

/* The database rolls back the transaction a load waits in: the load goes
 * with it, and SQLEndTran(SQL_COMMIT) commits nothing, told success. */
static void rollbackOfTheDatabase(SQLHENV henv, SQLHDBC judge) {
  /* The failing request in each mode: executed, or only prepared (a
   * prepare runs nothing, but its refusal ends the transaction as any
   * refusal does outside ANSI mode). */
  static const struct {
    int m;
    const char *text;
    int bPrepare;
  } FAILING[] = {{0, "QM_ERROR 2631 Transaction ABORTed due to deadlock.", 0},
                 {1, "SELECT * FROM missing", 0},
                 {1, "SELECT * FROM missing", 1}};
  for (size_t i = 0; i < sizeof FAILING / sizeof FAILING[0]; ++i) {
    const int m = FAILING[i].m;
    char table[32], plain[32], sql[300], extra[100];
    snprintf(table, sizeof table, "orl%d", (int)i);
    snprintf(plain, sizeof plain, "orp%d", (int)i);
    snprintf(extra, sizeof extra, ";tmode=%s;sessions=2", MODES[m]);
    snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER)", plain);
    runSql(judge, sql);
    SQLHDBC hdbc = twoRowsWaiting(henv, judge, table, extra, 1);
    snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1)", plain);
    runSql(hdbc, sql);
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
    const SQLRETURN rcFail = FAILING[i].bPrepare ? SQLPrepare(h, (SQLCHAR *)FAILING[i].text, SQL_NTS)
                                                 : SQLExecDirect(h, (SQLCHAR *)FAILING[i].text, SQL_NTS);
    const Diag dFail = diag(SQL_HANDLE_STMT, h);
    CHECK(rcFail == SQL_ERROR && hasRecord(SQL_HANDLE_STMT, h, 595),
          "%s %s%s: told %d [%s], not the load rolled back with it: %.300s", MODES[m],
          FAILING[i].bPrepare ? "SQLPrepare " : "", FAILING[i].text, rcFail, dFail.state, dFail.msg);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    const SQLRETURN rcEnd = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
    const Diag dEnd = diag(SQL_HANDLE_DBC, hdbc);
    CHECK(rcEnd == SQL_SUCCESS, "%s: SQLEndTran(SQL_COMMIT) after the rollback told %d [%s] %.300s", MODES[m], rcEnd,
          dEnd.state, dEnd.msg);
    const long nLoad = rowsIn(judge, table), nPlain = rowsIn(judge, plain);
    CHECK(nLoad == 0 && nPlain == 0, "%s: %ld rows of the load and %ld of the INSERT after the rollback", MODES[m],
          nLoad, nPlain);
    closeConnection(hdbc);
    CHECK(rowsIn(judge, table) == 0, "%s: rows after the disconnect", MODES[m]);
  }
}

/* ---- the sweep (by hand) ----
 * odbcoutcome <driver> sweep lost|cut|timeout [reconnect]: SQLEndTran
 * (COMMIT, ROLLBACK) and the auto-commit switch after an INSERT, with the
 * fault of the server's configuration at the INSERT or at the end (lost:
 * drop-before-exec or drop-after-exec; cut: drop-after-exec, the line cut
 * at points of the answer; timeout: hold-answer against request_timeout=1),
 * each outcome judged by the table; prints the counts. */

static int g_nTrials, g_nBad;

static int endToldEither(const Diag *d) {
  return strcmp(d->state, "08007") == 0;
}

static void sweepTrial(SQLHENV henv, SQLHDBC judge, int nTrial, int nEnd, const char *mode, int nStep, int nCut,
                       int bTimeout, int bReconnect) {
  static const char *const ENDS[] = {"SQLEndTran(SQL_COMMIT)", "auto-commit switched on", "SQLEndTran(SQL_ROLLBACK)"};
  char table[32], sql[300], extra[200], marks[120];
  snprintf(table, sizeof table, "ow%d", nTrial);
  snprintf(extra, sizeof extra, ";tmode=%s%s%s", mode, bReconnect ? ";reconnect_count=3;reconnect_interval=1" : "",
           bTimeout ? ";request_timeout=1" : "");
  SQLHDBC hdbc = tableAndConnection(henv, judge, table, extra);
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  char cut[24] = "";
  if (nCut >= 0) snprintf(cut, sizeof cut, " QM_CUT=%d", nCut);
  if (bTimeout)
    snprintf(marks, sizeof marks, "/* %s QM_AT_END#ow%d */", nStep == 1 ? "QM_HOLD" : "", nTrial);
  else if (nStep == 1)
    snprintf(marks, sizeof marks, "/* QM_DROP#ow%d@1%s */", nTrial, cut);
  else
    snprintf(marks, sizeof marks, "/* QM_AT_END#ow%d%s */", nTrial, cut);
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1) %s", table, marks);
  Diag dIns, dEnd;
  SQLRETURN rcIns = execSql(hdbc, sql, &dIns);
  SQLRETURN rcEnd = nEnd == 1 ? SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0)
                              : SQLEndTran(SQL_HANDLE_DBC, hdbc, nEnd == 2 ? SQL_ROLLBACK : SQL_COMMIT);
  dEnd = diag(SQL_HANDLE_DBC, hdbc);
  const long nIn = rowsIn(judge, table);
  const int bInsOk = rcIns == SQL_SUCCESS, bEndOk = rcEnd == SQL_SUCCESS;
  int bad = 0;
  if (nEnd == 2) {
    bad = nIn != 0;
  } else if (endToldEither(&dEnd) ||
             (bEndOk && !bInsOk && (strncmp(dIns.state, "08", 2) == 0 || strcmp(dIns.state, "40003") == 0))) {
    bad = 0; /* the commit's outcome, or the INSERT's, told unknown */
  } else {
    bad = (bInsOk && bEndOk) != (nIn == 1);
  }
  /* A commit whose line was lost is told 08007, never 08S01 alone. */
  if (nEnd != 2 && !bEndOk && strcmp(dEnd.state, "08S01") == 0 && bInsOk) bad = 1;
  ++g_nTrials;
  if (bad) {
    ++g_nBad;
    if (g_nBad <= 20)
      fprintf(stderr, "INCONSISTENT: %s %s, fault at step %d (cut %d, timeout %d, reconnect %d): %ld row in; "
                      "INSERT %d [%s] %.300s; end %d [%s] %.600s\n",
              mode, ENDS[nEnd], nStep, nCut, bTimeout, bReconnect, nIn, rcIns, dIns.state, dIns.msg, rcEnd,
              dEnd.state, dEnd.msg);
  }
  closeConnection(hdbc);
}

/* ---- every way of ending a transaction (by hand) ----
 * odbcoutcome <driver> sweep texts: auto-commit off, two rows by two
 * executions of a bulk load (sessions=2) or of a plain INSERT, then one
 * ending: SQLEndTran(SQL_COMMIT) or (SQL_ROLLBACK), auto-commit switched on,
 * a COMMIT, ET, ROLLBACK or ABORT text by SQLExecDirect (case, comments,
 * semicolons, first or in the middle of the request), the directive that
 * switches auto-commit on, or SQLDisconnect; then SQLEndTran(SQL_COMMIT) and the
 * disconnect. A commit told done holds both rows, a rollback none, and
 * neither the later commit nor the disconnect changes that. */
enum { END_COMMIT = -1, END_ROLLBACK = -2, END_SWITCH = -3, END_DISCONNECT = -4, END_DIRECTIVE_DISCONNECT = -5 };
static const struct {
  int nHow; /* an END_ value, or 0: the text */
  const char *text;
  int bCommit;
  int nModes; /* 1 ANSI, 2 QUEL, 3 both */
} ENDINGS[] = {
    {END_COMMIT, "SQLEndTran(SQL_COMMIT)", 1, 3},
    {END_ROLLBACK, "SQLEndTran(SQL_ROLLBACK)", 0, 3},
    {END_SWITCH, "auto-commit switched on", 1, 3},
    {0, "COMMIT", 1, 3},
    {0, "commit work;", 1, 3},
    {0, "/* app */ Commit -- the end", 1, 3},
    {0, "ET", 1, 2},
    {0, "End Transaction ;", 1, 2},
    {0, "ROLLBACK", 0, 3},
    {0, "rollback work;", 0, 3},
    {0, "ABORT -- the end", 0, 3},
    {0, "COMMIT; SELECT 1", 1, 3},
    {0, "SELECT 1; ET; BT", 1, 2},
    {0, "ROLLBACK; SELECT 1", 0, 1},
    {0, "ABORT; SELECT 1", 0, 2},
    {0, "{fn quelmark_nativesql}{fn quelmark_autocommit_on}", 1, 3},
    {END_DISCONNECT, "SQLDisconnect", 0, 3},
    {END_DIRECTIVE_DISCONNECT, "switch directive, SQLDisconnect", 1, 3},
};

static void textTrial(SQLHENV henv, SQLHDBC judge, int nTrial, int e, const char *mode, int bLoads) {
  char table[32], extra[100];
  snprintf(table, sizeof table, "oe%d", nTrial);
  snprintf(extra, sizeof extra, ";tmode=%s;sessions=2", mode);
  SQLHDBC hdbc = twoRowsWaiting(henv, judge, table, extra, bLoads);
  SQLRETURN rcEnd = SQL_SUCCESS, rcNext = SQL_SUCCESS;
  int bNamed = 0; /* a disconnect's records hold the rollback's (581) */
  Diag dEnd;
  memset(&dEnd, 0, sizeof dEnd);
  switch (ENDINGS[e].nHow) {
    case END_COMMIT:
    case END_ROLLBACK:
      rcEnd = SQLEndTran(SQL_HANDLE_DBC, hdbc, ENDINGS[e].nHow == END_COMMIT ? SQL_COMMIT : SQL_ROLLBACK);
      dEnd = diag(SQL_HANDLE_DBC, hdbc);
      break;
    case END_SWITCH:
      rcEnd = SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
      dEnd = diag(SQL_HANDLE_DBC, hdbc);
      break;
    case END_DISCONNECT: {
      rcEnd = SQLDisconnect(hdbc);
      dEnd = diag(SQL_HANDLE_DBC, hdbc);
      /* The driver manager ranks the records: the rollback's may come
         first. */
      for (SQLSMALLINT r = 1; r <= 2 && !bNamed; ++r) {
        SQLCHAR state[6], msg[1024];
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        bNamed = SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_DBC, hdbc, r, state, &native, msg, sizeof msg, &len)) &&
                 native == 581;
      }
      break;
    }
    case END_DIRECTIVE_DISCONNECT:
      /* The directive commits what waits; the disconnect then has nothing
         to roll back. */
      rcEnd = execSql(hdbc, "{fn quelmark_nativesql}{fn quelmark_autocommit_on}", &dEnd);
      if (SQL_SUCCEEDED(rcEnd)) rcNext = SQLDisconnect(hdbc) == SQL_SUCCESS ? SQL_SUCCESS : SQL_ERROR;
      break;
    default:
      rcEnd = execSql(hdbc, ENDINGS[e].text, &dEnd);
  }
  const long nEnd = rowsIn(judge, table);
  if (ENDINGS[e].nHow != END_DISCONNECT && ENDINGS[e].nHow != END_DIRECTIVE_DISCONNECT) {
    rcNext = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
    SQLDisconnect(hdbc);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  const long nClose = rowsIn(judge, table);
  const int bEndOk = SQL_SUCCEEDED(rcEnd);
  int bad = 0;
  if (ENDINGS[e].bCommit) bad = bEndOk ? nEnd != 2 : nEnd != 0;
  else bad = nEnd != 0;
  if (nClose != nEnd || !SQL_SUCCEEDED(rcNext)) bad = 1;
  if (!ENDINGS[e].bCommit && !bEndOk) bad = 1; /* a rollback told failed */
  /* A disconnect that rolled a waiting load back says so: 01002 and the
     rollback's own record (581), read before the handle is freed. */
  if (ENDINGS[e].nHow == END_DISCONNECT && bLoads && (rcEnd != SQL_SUCCESS_WITH_INFO || !bNamed)) bad = 1;
  ++g_nTrials;
  if (bad) ++g_nBad;
  printf("%s %-5s %-28s told %d [%s], rows %ld then %ld%s\n", mode, bLoads ? "loads" : "rows", ENDINGS[e].text,
         rcEnd, dEnd.state, nEnd, nClose, bad ? "  <-- told otherwise" : "");
  if (bad && !bEndOk) fprintf(stderr, "  %.600s\n", dEnd.msg);
}

static void runTextSweep(SQLHENV henv, SQLHDBC judge) {
  int nTrial = 0;
  for (int m = 0; m < 2; ++m)
    for (int bLoads = 1; bLoads >= 0; --bLoads)
      for (int e = 0; e < (int)(sizeof ENDINGS / sizeof ENDINGS[0]); ++e)
        if (ENDINGS[e].nModes & (1 << m)) textTrial(henv, judge, ++nTrial, e, MODES[m], bLoads);
  printf("odbc sweep texts: %d trials, %d told otherwise\n", g_nTrials, g_nBad);
}

/* odbcoutcome <driver> sweep dbend: auto-commit off, a load waits beside an
 * INSERT into another table; a request fails (or not) and the database
 * rolls the transaction back (or keeps it); then SQLEndTran(SQL_COMMIT) or
 * (SQL_ROLLBACK), auto-commit switched on, or SQLDisconnect. A transaction
 * the database rolled back holds nothing afterwards, and the failure says
 * the load went with it (595), the commit nothing more; one it kept
 * commits both. */
static void dbEndTrial(SQLHENV henv, SQLHDBC judge, int nTrial, int m, const char *failing, int bRolledBack, int nEnd) {
  static const char *const ENDS[] = {"SQLEndTran(SQL_COMMIT)", "SQLEndTran(SQL_ROLLBACK)", "auto-commit switched on",
                                     "SQLDisconnect"};
  char table[32], plain[32], sql[300], extra[100];
  snprintf(table, sizeof table, "ode%d", nTrial);
  snprintf(plain, sizeof plain, "odp%d", nTrial);
  snprintf(extra, sizeof extra, ";tmode=%s;sessions=2", MODES[m]);
  snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER PRIMARY KEY)", plain);
  runSql(judge, sql);
  SQLHDBC hdbc = twoRowsWaiting(henv, judge, table, extra, 1);
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1)", plain);
  runSql(hdbc, sql);
  char text[300];
  snprintf(text, sizeof text, failing, plain);
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  const SQLRETURN rcFail = SQLExecDirect(h, (SQLCHAR *)text, SQL_NTS);
  const int bNamed = rcFail == SQL_ERROR && hasRecord(SQL_HANDLE_STMT, h, 595);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  SQLRETURN rcEnd;
  int bNotice = 0;
  if (nEnd == 3) {
    rcEnd = SQLDisconnect(hdbc);
  } else {
    rcEnd = nEnd == 2 ? SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0)
                      : SQLEndTran(SQL_HANDLE_DBC, hdbc, nEnd == 0 ? SQL_COMMIT : SQL_ROLLBACK);
    bNotice = hasRecord(SQL_HANDLE_DBC, hdbc, 595);
  }
  const long nLoad = rowsIn(judge, table), nPlain = rowsIn(judge, plain);
  if (nEnd != 3) SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  const long nLoadClose = rowsIn(judge, table);
  const int bCommits = nEnd == 0 || nEnd == 2;
  const long nWant = !bRolledBack && bCommits ? 2 : 0;
  const char *why = "";
  if (nLoad != nWant || nPlain != nWant / 2) why = "the tables after the ending";
  else if (bNamed != bRolledBack) why = bNamed ? "the failure names a load the database kept" : "the failure does not name the load";
  else if (bNotice) why = "the ending tells again the load the failure named";
  else if (!SQL_SUCCEEDED(rcEnd)) why = "the ending failed";
  else if (nLoadClose != nLoad) why = "the table after the disconnect";
  ++g_nTrials;
  if (*why) ++g_nBad;
  printf("%s %-52.52s then %-25s told %d, rows %ld/%ld%s%s\n", MODES[m], text, ENDS[nEnd], rcEnd, nLoad, nPlain,
         *why ? "  <-- " : "", why);
}

static void runDbEndSweep(SQLHENV henv, SQLHDBC judge) {
  static const struct {
    const char *text;
    int bRollsBack[2]; /* ANSI, QUEL */
  } FAILING[] = {
      {"SELECT * FROM missing", {0, 1}},
      {"INSERT INTO %s VALUES (1)", {0, 1}},
      {"QM_ERROR 2631 Transaction ABORTed due to deadlock.", {1, 1}},
      {"SELECT 1; QM_ERROR 3110 The transaction was aborted by the user.", {1, 1}},
      {"SELECT 1/0; SELECT 1", {0, 1}},
  };
  int nTrial = 0;
  for (int m = 0; m < 2; ++m)
    for (size_t i = 0; i < sizeof FAILING / sizeof FAILING[0]; ++i)
      for (int nEnd = 0; nEnd < 4; ++nEnd)
        dbEndTrial(henv, judge, ++nTrial, m, FAILING[i].text, FAILING[i].bRollsBack[m], nEnd);
  printf("odbc sweep dbend: %d trials, %d told otherwise\n", g_nTrials, g_nBad);
}

/* ---- what follows a discarded load ----
 * odbcoutcome <driver> discard (a check: each discard once, the work after
 * it and the endings in turn; a failed execution twice), or sweep discard
 * (by hand: every combination). Auto-commit off, a load of 300 rows from a CSV file waits;
 * then the load is discarded: the database rolls the transaction back
 * (QUEL: any failure; ANSI: class 40; alone, or in the middle of a request
 * of several), a second execution fails once some of its rows were sent (a
 * bad record past its first segment of 16383: the transaction goes on),
 * the application rolls back (SQLEndTran(SQL_ROLLBACK)), or a failed
 * execution is followed by the application's rollback or the database's.
 * Then nothing, a plain row, two rows by a load of the same table or of
 * another; then an ending that commits: SQLEndTran(SQL_COMMIT), auto-commit
 * switched on, or COMMIT, ET (QUEL), the commit directive or the switch
 * directive by SQLExecDirect; then SQLEndTran(SQL_COMMIT) again and the
 * disconnect. Judged by the three tables: the ending commits what came
 * after the discard; the one that ends the transaction of a failed
 * execution answers SQL_SUCCESS_WITH_INFO with the discard's record (595,
 * its text saying first that the request committed), every other
 * SQL_SUCCESS with no record, and the next commit tells nothing again.
 * Then a COMMIT and a ROLLBACK that a refusal kept from running
 * (refusedEnds), the switch directive in a prepared text
 * (preparedSwitch) and in SQLNativeSql's (nativeSwitch), and requests that
 * change or select rows and commit (committedResults). */
enum { DIS_DB, DIS_DB_TEXT, DIS_EXEC, DIS_APP, DIS_EXEC_ROLLBACK, DIS_EXEC_DB, DISCARDS };
static const char *const DISCARD_NAMES[DISCARDS] = {"db rollback",         "db rollback in text", "execution",
                                                    "application",         "execution, rollback",
                                                    "execution, db rollback"};
enum { AFTER_NOTHING, AFTER_PLAIN, AFTER_SAME, AFTER_OTHER, AFTERS };
static const char *const AFTER_NAMES[AFTERS] = {"nothing", "a plain row", "a load of the table", "a load of another"};
enum { END_TRAN, END_ATTR, END_TEXT_COMMIT, END_TEXT_ET, END_TEXT_DIRECTIVE, END_TEXT_SWITCH, DISCARD_ENDS };
static const char *const DISCARD_ENDS_TEXT[DISCARD_ENDS] = {
    "SQLEndTran(SQL_COMMIT)", "auto-commit switched on", "COMMIT", "ET", "{fn quelmark_commit}",
    "{fn quelmark_nativesql}{fn quelmark_autocommit_on}"};
enum { kDiscardRows = 300, kSegmentRows = 16383 };
static char g_scratch[64];

/* One execution on h of the CSV load of rows first..first+n-1 into
 * `table`, the record nBad (from 1; 0: none) with a field too many. */
static SQLRETURN csvExecution(SQLHSTMT h, const char *table, int first, int n, int nBad) {
  return csvLoadExecution(h, g_scratch, table, first, n, nBad);
}

/* Whether the handle's records hold the discard of `table` (595, with the
 * rows: in a failure's record after its own error), or with bCommitted a
 * record of its own (native error 595) whose text says first that the
 * request committed. */
static int toldDiscard(SQLSMALLINT type, SQLHANDLE h, const char *table, int bCommitted) {
  char load[64], rows[32];
  snprintf(load, sizeof load, "\"%s\"", table);
  snprintf(rows, sizeof rows, "%d row(s)", kDiscardRows);
  for (SQLSMALLINT r = 1; r <= 4; ++r) {
    SQLCHAR state[6], msg[8192];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, r, state, &native, msg, sizeof msg, &len))) return 0;
    const char *m = (const char *)msg;
    if (!strstr(m, "[Error 595]") || !strstr(m, load) || !strstr(m, rows)) continue;
    if (!bCommitted || (native == 595 && strstr(m, "The request succeeded and committed its transaction") == m))
      return 1;
  }
  return 0;
}

static int anyRecord(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6], msg[8];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  return SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len));
}

static void discardTrial(SQLHENV henv, SQLHDBC judge, int nTrial, int m, int d, int w, int e) {
  char t[32], t2[32], o[32], sql[300], extra[100];
  snprintf(t, sizeof t, "odl%d", nTrial);
  snprintf(t2, sizeof t2, "odm%d", nTrial);
  snprintf(o, sizeof o, "odq%d", nTrial);
  const char *const tables[] = {t, o, t2};
  for (int i = 0; i < 3; ++i) {
    snprintf(sql, sizeof sql, i == 1 ? "CREATE TABLE %s (a INTEGER PRIMARY KEY)" : "CREATE TABLE %s (a INTEGER, b VARCHAR(20))",
             tables[i]);
    runSql(judge, sql);
  }
  snprintf(extra, sizeof extra, ";tmode=%s;sessions=2", MODES[m]);
  SQLHDBC hdbc = connectWith(henv, extra);
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  Diag dd;
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  SQLRETURN rc = csvExecution(h, t, 1, kDiscardRows, 0);
  dd = diag(SQL_HANDLE_STMT, h);
  CHECK(SQL_SUCCEEDED(rc), "the load before the discard: %d [%s] %.300s", rc, dd.state, dd.msg);
  SQLFreeStmt(h, SQL_CLOSE);
  const int bAnsi = m == 0;
  const char *failing = d == DIS_DB_TEXT ? "SELECT 1; QM_ERROR 3110 The transaction was aborted by the user.; SELECT 2"
                        : bAnsi          ? "QM_ERROR 2631 Transaction ABORTed due to deadlock."
                                         : "SELECT * FROM missing";
  const char *why = "";
  if (d == DIS_APP) {
    if (SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK) != SQL_SUCCESS) why = "the rollback was told otherwise";
  } else {
    if (d == DIS_DB || d == DIS_DB_TEXT) {
      rc = SQLExecDirect(h, (SQLCHAR *)failing, SQL_NTS);
    } else {
      rc = csvExecution(h, t, kDiscardRows + 1, kSegmentRows + 100, kSegmentRows + 50);
    }
    if (rc != SQL_ERROR || !toldDiscard(SQL_HANDLE_STMT, h, t, 0)) why = "the discard was told otherwise";
    if (d == DIS_EXEC_ROLLBACK && !*why && SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK) != SQL_SUCCESS)
      why = "the rollback after the failed execution was told otherwise";
    if (d == DIS_EXEC_DB && !*why) {
      SQLFreeStmt(h, SQL_CLOSE);
      rc = SQLExecDirect(h, (SQLCHAR *)failing, SQL_NTS);
      if (rc != SQL_ERROR || hasRecord(SQL_HANDLE_STMT, h, 595))
        why = "the database's rollback after the failed execution was told otherwise";
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);

  /* The work after the discard, then the ending. */
  rc = SQL_SUCCESS;
  if (w == AFTER_PLAIN) {
    snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1)", o);
    rc = execSql(hdbc, sql, &dd);
  } else if (w == AFTER_SAME || w == AFTER_OTHER) {
    snprintf(sql, sizeof sql, "{fn quelmark_require_rushfill}INSERT INTO %s (a) VALUES (?)", w == AFTER_SAME ? t : t2);
    for (SQLINTEGER k = 1; k <= 2 && SQL_SUCCEEDED(rc); ++k) {
      SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
      SQLLEN ind = 0;
      SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &k, 0, &ind);
      rc = SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
      dd = diag(SQL_HANDLE_STMT, h);
      SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
  }
  SQLRETURN rcEnd;
  int bToldDiscard = 0, bRecords = 0;
  if (e == END_TRAN || e == END_ATTR) {
    rcEnd = e == END_TRAN ? SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT)
                          : SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
    bToldDiscard = toldDiscard(SQL_HANDLE_DBC, hdbc, t, 1);
    bRecords = anyRecord(SQL_HANDLE_DBC, hdbc);
    dd = diag(SQL_HANDLE_DBC, hdbc);
  } else {
    SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
    rcEnd = SQLExecDirect(h, (SQLCHAR *)DISCARD_ENDS_TEXT[e], SQL_NTS);
    bToldDiscard = toldDiscard(SQL_HANDLE_STMT, h, t, 1);
    bRecords = anyRecord(SQL_HANDLE_STMT, h);
    dd = diag(SQL_HANDLE_STMT, h);
    /* A commit that told the discard answers with its own result, as
       without the notice: the switch under quelmark_nativesql its one row
       (the text it ran), the others none; a row count, no further result
       (pyodbc asks for the columns and the row count next). */
    SQLSMALLINT nCols = -1;
    SQLLEN nRows = -2;
    const SQLSMALLINT nWantCols = e == END_TEXT_SWITCH ? 1 : 0;
    if (rcEnd == SQL_SUCCESS_WITH_INFO && !*why &&
        (SQLNumResultCols(h, &nCols) != SQL_SUCCESS || nCols != nWantCols || SQLRowCount(h, &nRows) != SQL_SUCCESS ||
         (nCols == 1 && (SQLFetch(h) != SQL_SUCCESS || SQLFetch(h) != SQL_NO_DATA)) || SQLMoreResults(h) != SQL_NO_DATA))
      why = "the statement of the commit answers otherwise than with its own result";
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
  long nEnd[3], nNext[3], nClose[3];
  for (int i = 0; i < 3; ++i) nEnd[i] = rowsIn(judge, tables[i]);
  const SQLRETURN rcNext = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  for (int i = 0; i < 3; ++i) nNext[i] = rowsIn(judge, tables[i]);
  const SQLRETURN rcClose = SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  for (int i = 0; i < 3; ++i) nClose[i] = rowsIn(judge, tables[i]);
  const long nWant[3] = {w == AFTER_SAME ? 2 : 0, w == AFTER_PLAIN ? 1 : 0, w == AFTER_OTHER ? 2 : 0};
  const int bNotice = d == DIS_EXEC;
  if (*why) {
  } else if (!SQL_SUCCEEDED(rc)) {
    why = "the work after the discard failed";
  } else if (nEnd[0] != nWant[0] || nEnd[1] != nWant[1] || nEnd[2] != nWant[2]) {
    why = "the tables after the ending";
  } else if (bNotice ? rcEnd != SQL_SUCCESS_WITH_INFO || !bToldDiscard : rcEnd != SQL_SUCCESS || bRecords) {
    why = bNotice ? "the ending did not answer success with the discard" : "the ending that committed told more";
  } else if (rcNext != SQL_SUCCESS) {
    why = "the next SQLEndTran(SQL_COMMIT) was told otherwise";
  } else if (rcClose != SQL_SUCCESS) {
    why = "the disconnect was told otherwise";
  } else if (memcmp(nNext, nEnd, sizeof nEnd) != 0 || memcmp(nClose, nEnd, sizeof nEnd) != 0) {
    why = "the tables changed after the ending";
  }
  ++g_nTrials;
  if (*why) ++g_nBad;
  printf("%s %-22s then %-19s then %-26.26s told %d, rows %ld/%ld/%ld%s%s\n", MODES[m], DISCARD_NAMES[d],
         AFTER_NAMES[w], DISCARD_ENDS_TEXT[e], rcEnd, nEnd[0], nEnd[1], nEnd[2], *why ? "  <-- " : "", why);
  if (*why && dd.state[0]) fprintf(stderr, "  %s %d [%s] %.600s\n", DISCARD_ENDS_TEXT[e], rcEnd, dd.state, dd.msg);
}

/* A connection (its extra parameters) with auto-commit off, in whose
 * transaction a failed execution discarded a load of `table` after its first
 * execution reported 300 rows, and a plain row waits in `plain` (a table
 * of one INTEGER column). */
static SQLHDBC discardedIn(SQLHENV henv, const char *extra, const char *table, const char *plain) {
  char sql[200];
  SQLHDBC hdbc = connectWith(henv, extra);
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  const SQLRETURN rc = csvExecution(h, table, 1, kDiscardRows, 0);
  SQLFreeStmt(h, SQL_CLOSE);
  const SQLRETURN rcDiscard = csvExecution(h, table, kDiscardRows + 1, kSegmentRows + 100, kSegmentRows + 50);
  CHECK(SQL_SUCCEEDED(rc) && rcDiscard == SQL_ERROR && toldDiscard(SQL_HANDLE_STMT, h, table, 0),
        "%s: the load and its discard: %d, %d", table, rc, rcDiscard);
  SQLFreeStmt(h, SQL_CLOSE);
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1)", plain);
  CHECK(SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS) == SQL_SUCCESS, "%s: the plain row", plain);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  return hdbc;
}

/* A COMMIT or ROLLBACK that a refusal kept from running (ANSI mode: the
 * transaction goes on) after a failed execution discarded a load: its
 * SQL_ERROR tells nothing of the discard, which the SQLEndTran(SQL_COMMIT)
 * that ends the transaction tells (SQL_SUCCESS_WITH_INFO, with the plain
 * row committed), once. */
static void refusedEnds(SQLHENV henv, SQLHDBC judge) {
  static const char *const texts[] = {"INSERT INTO missing VALUES (1); COMMIT", "SELECT * FROM missing; ROLLBACK"};
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    char t[32], o[32], sql[200];
    snprintf(t, sizeof t, "odr%zu", i);
    snprintf(o, sizeof o, "ods%zu", i);
    snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", t);
    runSql(judge, sql);
    snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER)", o);
    runSql(judge, sql);
    SQLHDBC hdbc = discardedIn(henv, ";tmode=ANSI;sessions=2", t, o);
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
    SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)texts[i], SQL_NTS);
    CHECK(rc == SQL_ERROR && !hasRecord(SQL_HANDLE_STMT, h, 595), "%s: %d, or it told the discard", texts[i], rc);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    const long nBefore = rowsIn(judge, o);
    rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
    const int bTold = toldDiscard(SQL_HANDLE_DBC, hdbc, t, 1);
    const long nAfter = rowsIn(judge, o);
    CHECK(nBefore == 0 && nAfter == 1 && rc == SQL_SUCCESS_WITH_INFO && bTold,
          "%s, then SQLEndTran(SQL_COMMIT): %d, the discard told %d, the plain row %ld then %ld", texts[i], rc, bTold,
          nBefore, nAfter);
    CHECK(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT) == SQL_SUCCESS, "%s: the next SQLEndTran", texts[i]);
    closeConnection(hdbc);
    ++g_nTrials;
  }
}

/* The switch directive in a text that SQLPrepare describes, after a failed
 * execution discarded a load: the switch commits the transaction then, so
 * SQLPrepare answers SQL_SUCCESS_WITH_INFO with the discard's record (the
 * plain row in), the statement described; SQLExecute then runs it. */
static void preparedSwitch(SQLHENV henv, SQLHDBC judge) {
  runSql(judge, "CREATE TABLE odp (a INTEGER, b VARCHAR(20))");
  runSql(judge, "CREATE TABLE odq (a INTEGER)");
  SQLHDBC hdbc = discardedIn(henv, ";sessions=2", "odp", "odq");
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  SQLRETURN rc = SQLPrepare(h, (SQLCHAR *)"{fn quelmark_autocommit_on}SELECT 1", SQL_NTS);
  const int bTold = toldDiscard(SQL_HANDLE_STMT, h, "odp", 1);
  SQLSMALLINT nCols = 0;
  const SQLRETURN rcCols = SQLNumResultCols(h, &nCols);
  CHECK(rc == SQL_SUCCESS_WITH_INFO && bTold && rcCols == SQL_SUCCESS && nCols == 1 && rowsIn(judge, "odq") == 1,
        "SQLPrepare of the switch: %d, the discard told %d, %d column(s) (%d), the plain row %ld", rc, bTold, nCols,
        rcCols, rowsIn(judge, "odq"));
  rc = SQLExecute(h);
  CHECK(rc == SQL_SUCCESS && SQLFetch(h) == SQL_SUCCESS && SQLFetch(h) == SQL_NO_DATA, "its SQLExecute: %d", rc);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  CHECK(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT) == SQL_SUCCESS, "prepared switch: the next SQLEndTran");
  closeConnection(hdbc);
  ++g_nTrials;
}

/* SQLNativeSql of a text behind the switch directive, after a failed
 * execution discarded a load: the switch commits the transaction (the
 * plain row in, auto-commit on), so the call answers SQL_SUCCESS_WITH_INFO
 * with the discard's record on the connection and the translation, and the
 * next SQLEndTran(SQL_COMMIT) tells nothing. */
static void nativeSwitch(SQLHENV henv, SQLHDBC judge) {
  runSql(judge, "CREATE TABLE odnl (a INTEGER, b VARCHAR(20))");
  runSql(judge, "CREATE TABLE odnq (a INTEGER)");
  SQLHDBC hdbc = discardedIn(henv, ";sessions=2", "odnl", "odnq");
  SQLCHAR out[64] = "";
  SQLINTEGER nOut = -1;
  const SQLRETURN rc =
      SQLNativeSql(hdbc, (SQLCHAR *)"{fn quelmark_autocommit_on}SELECT a FROM odnq", SQL_NTS, out, sizeof out, &nOut);
  const int bTold = toldDiscard(SQL_HANDLE_DBC, hdbc, "odnl", 1);
  const Diag d = diag(SQL_HANDLE_DBC, hdbc);
  SQLUINTEGER nAuto = 77;
  SQLGetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, &nAuto, 0, NULL);
  const long nIn = rowsIn(judge, "odnq");
  CHECK(rc == SQL_SUCCESS_WITH_INFO && bTold && strcmp((const char *)out, "SELECT a FROM odnq") == 0 &&
            nOut == (SQLINTEGER)strlen("SELECT a FROM odnq") && nAuto == SQL_AUTOCOMMIT_ON && nIn == 1,
        "SQLNativeSql of the switch: %d, the discard told %d, the translation '%s' (%d), auto-commit %u, the plain "
        "row %ld: [%s] %.300s",
        rc, bTold, (const char *)out, (int)nOut, (unsigned)nAuto, nIn, d.state, d.msg);
  CHECK(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT) == SQL_SUCCESS && !anyRecord(SQL_HANDLE_DBC, hdbc),
        "SQLNativeSql of the switch: the next SQLEndTran");
  closeConnection(hdbc);
  ++g_nTrials;
}

/* A request that did its work and committed a transaction whose failed
 * execution discarded a load: SQL_SUCCESS_WITH_INFO with the discard's
 * record, and its own result as without the notice: SQLRowCount the rows it
 * changed, SQLNumResultCols and SQLFetch its rows (then those of its next
 * result). The table o holds the row 1 (committed) and the row 3 (written
 * in the transaction) before it; the judge reads the table afterwards, and
 * the next SQLEndTran(SQL_COMMIT) tells nothing. By SQLExecDirect, or
 * SQLPrepare and SQLExecute: a text whose switch directive commits at its
 * prepare answers the notice there, and its execution then runs it under
 * auto-commit. */
static const struct {
  const char *text; /* %1$s: the table; ";%2$s" the commit of the mode */
  long rowCount;    /* -1: not asked (a result set) */
  long firstRows;   /* rows of the first result set (-1: none) */
  long nextRows;    /* rows of the next result set (-1: none) */
  const char *judge;
  long judged;
} COMMITTED_RESULTS[] = {
    {"{fn quelmark_autocommit_on}UPDATE %1$s SET b = 'u'", 2, -1, -1, "SELECT COUNT(*) FROM %s WHERE b = 'u'", 2},
    {"{fn quelmark_autocommit_on}INSERT INTO %1$s VALUES (2, 'p')", 1, -1, -1, "SELECT COUNT(*) FROM %s", 3},
    {"INSERT INTO %1$s VALUES (2, 'p'); %2$s", 1, -1, -1, "SELECT COUNT(*) FROM %s", 3},
    {"{fn quelmark_autocommit_on}SELECT a FROM %1$s ORDER BY a", -1, 2, -1, "SELECT COUNT(*) FROM %s", 2},
    {"{fn quelmark_autocommit_on}UPDATE %1$s SET b = 'u'; SELECT a FROM %1$s ORDER BY a", 2, -1, 2,
     "SELECT COUNT(*) FROM %s WHERE b = 'u'", 2},
    {"UPDATE %1$s SET b = 'u' WHERE a = 3; SELECT a FROM %1$s ORDER BY a; %2$s", 1, -1, 2,
     "SELECT COUNT(*) FROM %s WHERE b = 'u'", 1},
};
enum { VIA_DIRECT, VIA_PREPARED, VIAS };

/* The rows of h's current result (-1: it has no columns; -2: a fetch
 * failed), each checked to be one of 1 and 3 in order. */
static long fetchedRows(SQLHSTMT h) {
  SQLSMALLINT nCols = -1;
  if (SQLNumResultCols(h, &nCols) != SQL_SUCCESS) return -2;
  if (nCols == 0) return -1;
  long n = 0;
  SQLRETURN rc;
  while ((rc = SQLFetch(h)) == SQL_SUCCESS) {
    SQLINTEGER a = 0;
    SQLGetData(h, 1, SQL_C_SLONG, &a, 0, NULL);
    if (a != (n == 0 ? 1 : 3)) return -2;
    ++n;
  }
  return rc == SQL_NO_DATA ? n : -2;
}

static void committedResultTrial(SQLHENV henv, SQLHDBC judge, int nTrial, int m, size_t c, int via) {
  char t[32], o[32], sql[400];
  snprintf(t, sizeof t, "ocl%d", nTrial);
  snprintf(o, sizeof o, "oco%d", nTrial);
  const char *const tables[] = {t, o};
  for (int i = 0; i < 2; ++i) {
    snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", tables[i]);
    runSql(judge, sql);
  }
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1, 'x')", o);
  runSql(judge, sql);
  char extra[64];
  snprintf(extra, sizeof extra, ";tmode=%s;sessions=2", MODES[m]);
  SQLHDBC hdbc = connectWith(henv, extra);
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  SQLRETURN rc = csvExecution(h, t, 1, kDiscardRows, 0);
  SQLFreeStmt(h, SQL_CLOSE);
  const SQLRETURN rcDiscard = csvExecution(h, t, kDiscardRows + 1, kSegmentRows + 100, kSegmentRows + 50);
  const int bDiscarded = SQL_SUCCEEDED(rc) && rcDiscard == SQL_ERROR && toldDiscard(SQL_HANDLE_STMT, h, t, 0);
  SQLFreeStmt(h, SQL_CLOSE);
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (3, 'q')", o);
  const int bPlain = SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS) == SQL_SUCCESS;
  SQLFreeStmt(h, SQL_CLOSE);

  snprintf(sql, sizeof sql, COMMITTED_RESULTS[c].text, o, m == 0 ? "COMMIT" : "ET");
  const int bSwitch = strstr(sql, "autocommit_on") != NULL;
  const char *why = "";
  SQLRETURN rcCall;
  int bTold;
  if (via == VIA_DIRECT) {
    rcCall = SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
    bTold = toldDiscard(SQL_HANDLE_STMT, h, t, 1);
  } else {
    const SQLRETURN rcPrepare = SQLPrepare(h, (SQLCHAR *)sql, SQL_NTS);
    const int bToldPrepare = toldDiscard(SQL_HANDLE_STMT, h, t, 1);
    rcCall = SQLExecute(h);
    bTold = toldDiscard(SQL_HANDLE_STMT, h, t, 1);
    if (bSwitch ? rcPrepare != SQL_SUCCESS_WITH_INFO || !bToldPrepare || rcCall != SQL_SUCCESS
                : rcPrepare != SQL_SUCCESS)
      why = "the prepare was told otherwise";
    if (bSwitch) rcCall = rcPrepare, bTold = bToldPrepare;
  }
  SQLLEN nRowCount = -9;
  const SQLRETURN rcCount = SQLRowCount(h, &nRowCount);
  const long nFirst = fetchedRows(h);
  long nNext = -1;
  if (COMMITTED_RESULTS[c].nextRows >= 0) nNext = SQLMoreResults(h) == SQL_SUCCESS ? fetchedRows(h) : -3;
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  snprintf(sql, sizeof sql, COMMITTED_RESULTS[c].judge, o);
  const long nJudged = queryLong(judge, sql);
  const SQLRETURN rcNext = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  const int bNextRecords = anyRecord(SQL_HANDLE_DBC, hdbc);
  closeConnection(hdbc);
  if (*why) {
  } else if (!bDiscarded || !bPlain) {
    why = "the discard or the row before did not go as meant";
  } else if (rcCall != SQL_SUCCESS_WITH_INFO || !bTold) {
    why = "not told success with the discard";
  } else if (COMMITTED_RESULTS[c].rowCount >= 0 && (rcCount != SQL_SUCCESS || nRowCount != COMMITTED_RESULTS[c].rowCount)) {
    why = "SQLRowCount";
  } else if (nFirst != COMMITTED_RESULTS[c].firstRows) {
    why = "the result set";
  } else if (nNext != COMMITTED_RESULTS[c].nextRows) {
    why = "the next result set";
  } else if (nJudged != COMMITTED_RESULTS[c].judged) {
    why = "the table read from the second connection";
  } else if (rcNext != SQL_SUCCESS || bNextRecords) {
    why = "the next SQLEndTran(SQL_COMMIT) was told otherwise";
  }
  ++g_nTrials;
  if (*why) ++g_nBad;
  printf("%s %-9s %-76.76s told %d, row count %ld, rows %ld/%ld, judged %ld%s%s\n", MODES[m],
         via == VIA_DIRECT ? "direct" : "prepared", COMMITTED_RESULTS[c].text, rcCall, (long)nRowCount, nFirst, nNext,
         nJudged, *why ? "  <-- " : "", why);
}

/* Every text both ways in both modes (bAll), else each text once by
 * SQLExecDirect, the mode in turn, and the commit text and the switch in
 * front of a SELECT by SQLPrepare and SQLExecute in the other mode. */
static void committedResults(SQLHENV henv, SQLHDBC judge, int bAll) {
  static int nTrial;
  const size_t nCases = sizeof COMMITTED_RESULTS / sizeof COMMITTED_RESULTS[0];
  for (size_t c = 0; c < nCases; ++c)
    for (int m = 0; m < 2; ++m)
      for (int via = 0; via < VIAS; ++via)
        if (bAll || (via == VIA_DIRECT && m == (int)(c % 2)) || (via == VIA_PREPARED && m != (int)(c % 2) && (c == 2 || c == 3)))
          committedResultTrial(henv, judge, ++nTrial, m, c, via);
}

/* bAll: every discard, work after it and ending (ET in QUEL mode only);
 * else each discard once, the work and the endings in turn. */
static void runDiscardSweep(SQLHENV henv, SQLHDBC judge, int bAll) {
  snprintf(g_scratch, sizeof g_scratch, "%s/odbcdiscard.XXXXXX", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  if (!mkdtemp(g_scratch)) {
    fprintf(stderr, "cannot make a scratch folder\n");
    exit(1);
  }
  int nTrial = 0, nTurn = 0;
  for (int m = 0; m < 2; ++m)
    for (int d = 0; d < DISCARDS; ++d, ++nTurn)
      for (int w = 0; w < AFTERS; ++w)
        for (int e = 0; e < DISCARD_ENDS; ++e) {
          if (e == END_TEXT_ET && m == 0) continue;
          /* The check: the failed execution's commit is SQLEndTran and
             COMMIT by SQLExecDirect in ANSI mode, the attribute and the
             switch directive in QUEL mode; ANSI mode takes SQLEndTran in
             ET's turn. */
          const int nEnd = (d + 4 + m) % DISCARD_ENDS;
          const int eTurn = nEnd == END_TEXT_ET && m == 0 ? END_TRAN : nEnd;
          const int eAlso = d != DIS_EXEC ? -1 : m == 0 ? END_TEXT_COMMIT : END_TEXT_SWITCH;
          if (!bAll && (w != nTurn % AFTERS || (e != eTurn && e != eAlso))) continue;
          discardTrial(henv, judge, ++nTrial, m, d, w, e);
        }
  refusedEnds(henv, judge);
  preparedSwitch(henv, judge);
  nativeSwitch(henv, judge);
  committedResults(henv, judge, bAll);
  rmdir(g_scratch);
  printf("odbc discard: %d trials, %d told otherwise\n", g_nTrials, g_nBad);
}

/* odbcoutcome <driver> sweep results (by hand): every call that answers
 * for a request which commits the transaction of a failed execution's
 * discard: each text of committedResults by SQLExecDirect and by SQLPrepare
 * and SQLExecute, and every ending after a plain row (SQLEndTran,
 * SQL_ATTR_AUTOCOMMIT, the commit and switch texts), both modes. */
static void runResultsSweep(SQLHENV henv, SQLHDBC judge) {
  snprintf(g_scratch, sizeof g_scratch, "%s/odbcresults.XXXXXX", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  if (!mkdtemp(g_scratch)) {
    fprintf(stderr, "cannot make a scratch folder\n");
    exit(1);
  }
  int nTrial = 1000;
  for (int m = 0; m < 2; ++m)
    for (int e = 0; e < DISCARD_ENDS; ++e)
      if (e != END_TEXT_ET || m == 1) discardTrial(henv, judge, ++nTrial, m, DIS_EXEC, AFTER_PLAIN, e);
  committedResults(henv, judge, 1);
  rmdir(g_scratch);
  printf("odbc results: %d trials, %d told otherwise\n", g_nTrials, g_nBad);
}

static void runSweep(SQLHENV henv, SQLHDBC judge, int argc, char **argv) {
  const char *what = argc > 3 ? argv[3] : "lost";
  if (strcmp(what, "texts") == 0) {
    runTextSweep(henv, judge);
    return;
  }
  if (strcmp(what, "dbend") == 0) {
    runDbEndSweep(henv, judge);
    return;
  }
  if (strcmp(what, "discard") == 0) {
    runDiscardSweep(henv, judge, 1);
    return;
  }
  if (strcmp(what, "results") == 0) {
    runResultsSweep(henv, judge);
    return;
  }
  const int bReconnect = argc > 4 && strcmp(argv[4], "reconnect") == 0;
  static const int cuts[] = {0, 8, 30, 51, 52, 53, 60, 70, 90};
  const int bCut = strcmp(what, "cut") == 0, bTimeout = strcmp(what, "timeout") == 0;
  int nTrial = 0;
  for (int m = 0; m < 2; ++m)
    for (int nEnd = 0; nEnd < 3; ++nEnd)
      for (int nStep = 1; nStep <= 2; ++nStep)
        for (int c = 0; c < (bCut ? (int)(sizeof cuts / sizeof cuts[0]) : 1); ++c)
          sweepTrial(henv, judge, ++nTrial, nEnd, MODES[m], nStep, bCut ? cuts[c] : -1, bTimeout, bReconnect);
  printf("odbc sweep %s%s: %d trials, %d inconsistent\n", what, bReconnect ? " reconnect" : "", g_nTrials, g_nBad);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: odbcoutcome <driver> lost|tx|sweep\n");
    return 2;
  }
  serverConnectionString(g_conn, sizeof g_conn, argv[1]);
  SQLHENV henv = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLHDBC judge = connectWith(henv, "");
  if (strcmp(argv[2], "lost") == 0) {
    lostCommit(henv, judge);
    lostInsert(henv, judge);
  } else if (strcmp(argv[2], "tx") == 0) {
    reconnectInTransaction(henv, judge);
  } else if (strcmp(argv[2], "txlost") == 0) {
    lostTransaction(henv, judge);
  } else if (strcmp(argv[2], "rollback") == 0) {
    rollbackOfTheDatabase(henv, judge);
  } else if (strcmp(argv[2], "discard") == 0) {
    runDiscardSweep(henv, judge, 0);
  } else if (strcmp(argv[2], "sweep") == 0) {
    runSweep(henv, judge, argc, argv);
  } else {
    fprintf(stderr, "unknown part %s\n", argv[2]);
    return 2;
  }
  closeConnection(judge);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  return failures || g_nBad ? 1 : 0;
}
