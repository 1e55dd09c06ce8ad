/* Whether a request that committed with a discard notice answers as the
 * same request does without the notice, through unixODBC's driver manager
 * against the simulated server (run by hand: answers_sweep.sh, not in
 * CTest). Every text runs twice, on a connection whose transaction holds a
 * discarded load (a failed execution of a CSV load after a first one) and
 * on one whose transaction holds no load, each after plain rows (3 and 4)
 * went into the table o (which holds the row 1, committed), by
 * SQLExecDirect, by SQLPrepare and SQLExecute (then SQLExecute once more),
 * or by SQLNativeSql; texts that change rows, select rows or both, commit
 * first, in the middle or last, fail after their commit, and carry
 * parameters (one set, or three: kept at one). What the statement answers
 * (the header field SQL_DIAG_ROW_COUNT at once, then each result's
 * SQLRowCount, SQL_DIAG_ROW_COUNT, SQL_DIAG_CURSOR_ROW_COUNT and
 * SQL_DIAG_DYNAMIC_FUNCTION_CODE, SQLNumResultCols, the rows,
 * SQLMoreResults and its records; the parameter sets processed and their
 * status; the translation), the auto-commit mode it leaves and the table
 * read from a second connection must be the same both ways, apart from the
 * notice: told once, by the commit that ended the transaction (the call
 * that committed it: SQL_SUCCESS_WITH_INFO where the other answers
 * SQL_SUCCESS, a failure followed by it; else the next SQLEndTran), never
 * after a rollback, which row 4 tells.
 *   odbcanswers <driver name>                      (a few texts)
 *   odbcanswers <driver name> sweep [first [via]]  (every text from `first`,
 *                                                   both modes, every road or
 *                                                   road `via`: 0 direct,
 *                                                   1 prepared, 2 native)
 * The server's address comes from QM_SERVER_HOST, QM_SERVER_PORT,
 * QM_SERVER_USER and QM_SERVER_PASSWORD; the server runs with --amps 4.
 * Exit 0: all checks passed. */
#define _DEFAULT_SOURCE
#include <sql.h>
#include <sqlext.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "odbccheck.h"
#include "odbcload.h"

static char g_conn[1024];
static char g_scratch[64];
static int g_nTrials, g_nBad;
static const char *const MODES[] = {"ANSI", "QUEL"};
enum { kDiscardRows = 300, kSegmentRows = 16383 };

static SQLHDBC connectWith(SQLHENV henv, const char *extra) {
  char conn[1400];
  snprintf(conn, sizeof conn, "%s%s", g_conn, extra);
  return connectTo(henv, conn);
}

/* One execution on h of the CSV load of rows first..first+n-1 into
 * `table`, the record nBad (from 1; 0: none) with a field too many. */
static SQLRETURN csvExecution(SQLHSTMT h, const char *table, int first, int n, int nBad) {
  return csvLoadExecution(h, g_scratch, table, first, n, nBad);
}

/* A text to append to, bounded. */
typedef struct {
  char s[8192];
  size_t n;
} Text;

static void put(Text *t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(t->s + t->n, sizeof t->s - t->n, fmt, ap);
  va_end(ap);
  if (n > 0) t->n = t->n + (size_t)n < sizeof t->s ? t->n + (size_t)n : sizeof t->s - 1;
}

/* The records of a handle: their count (SQL_DIAG_NUMBER) and native
 * errors; whether one is the discard's (595). */
static void putRecords(Text *t, SQLSMALLINT type, SQLHANDLE h, int *pDiscard) {
  SQLINTEGER nRecs = -1;
  SQLGetDiagField(type, h, 0, SQL_DIAG_NUMBER, &nRecs, 0, NULL);
  Text own = {.n = 0};
  int nOwn = 0;
  for (SQLSMALLINT r = 1; r <= nRecs; ++r) {
    SQLCHAR state[6] = "", msg[8192] = "";
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLGetDiagRec(type, h, r, state, &native, msg, sizeof msg, &len);
    /* The notice: a record of its own, not compared, or a failure's
       record followed by it. */
    if (pDiscard && strstr((const char *)msg, "[Error 595]")) {
      *pDiscard = 1;
      if (native == 595) continue;
    }
    put(&own, " [%s %d]", state, (int)native);
    ++nOwn;
  }
  put(t, " records %d%s", nOwn, own.s);
}

/* What the statement's current result answers, then its next results. */
static void putResults(Text *t, SQLHSTMT h) {
  for (int nResult = 0; nResult < 6; ++nResult) {
    SQLLEN nCount = -9, nDiagCount = -9;
    SQLINTEGER nCursor = -9, nCode = -9;
    const SQLRETURN rcCount = SQLRowCount(h, &nCount);
    const SQLRETURN rcDiag = SQLGetDiagField(SQL_HANDLE_STMT, h, 0, SQL_DIAG_ROW_COUNT, &nDiagCount, 0, NULL);
    const SQLRETURN rcCursor = SQLGetDiagField(SQL_HANDLE_STMT, h, 0, SQL_DIAG_CURSOR_ROW_COUNT, &nCursor, 0, NULL);
    const SQLRETURN rcCode =
        SQLGetDiagField(SQL_HANDLE_STMT, h, 0, SQL_DIAG_DYNAMIC_FUNCTION_CODE, &nCode, 0, NULL);
    SQLSMALLINT nCols = -1;
    const SQLRETURN rcCols = SQLNumResultCols(h, &nCols);
    put(t, "\n  result %d: count %d/%ld diag %d/%ld cursor %d/%d code %d/%d cols %d/%d", nResult, rcCount,
        (long)nCount, rcDiag, (long)nDiagCount, rcCursor, (int)nCursor, rcCode, (int)nCode, rcCols, nCols);
    if (nCols > 0) {
      put(t, " rows");
      SQLRETURN rc;
      int n = 0;
      while ((rc = SQLFetch(h)) == SQL_SUCCESS && n < 20) {
        SQLCHAR v[64] = "";
        SQLLEN ind = 0;
        SQLGetData(h, 1, SQL_C_CHAR, v, sizeof v, &ind);
        put(t, " %s", ind == SQL_NULL_DATA ? "NULL" : (const char *)v);
        ++n;
      }
      put(t, " end %d", rc);
      if (rc != SQL_NO_DATA) putRecords(t, SQL_HANDLE_STMT, h, NULL);
    }
    const SQLRETURN rcMore = SQLMoreResults(h);
    put(t, " more %d", rcMore);
    if (rcMore != SQL_SUCCESS && rcMore != SQL_SUCCESS_WITH_INFO) {
      if (rcMore != SQL_NO_DATA) putRecords(t, SQL_HANDLE_STMT, h, NULL);
      break;
    }
    putRecords(t, SQL_HANDLE_STMT, h, NULL);
  }
}

/* The table o as the judge reads it. */
static void putTable(Text *t, SQLHDBC judge, const char *o) {
  char sql[100];
  snprintf(sql, sizeof sql, "SELECT a, b FROM %s ORDER BY a", o);
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, judge, &h);
  put(t, "\n  table:");
  if (!SQL_SUCCEEDED(SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS))) put(t, " unread");
  while (SQL_SUCCEEDED(SQLFetch(h))) {
    SQLCHAR a[32] = "", b[32] = "";
    SQLLEN ia = 0, ib = 0;
    SQLGetData(h, 1, SQL_C_CHAR, a, sizeof a, &ia);
    SQLGetData(h, 2, SQL_C_CHAR, b, sizeof b, &ib);
    put(t, " (%s,%s)", (const char *)a, ib == SQL_NULL_DATA ? "NULL" : (const char *)b);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);
}

/* The texts: %1$s the table, %2$s the mode's commit. */
static const char *const TEXTS[] = {
    "{fn quelmark_autocommit_on}UPDATE %1$s SET b = 'u'",
    "{fn quelmark_autocommit_on}INSERT INTO %1$s VALUES (2, 'p')",
    "INSERT INTO %1$s VALUES (2, 'p'); %2$s",
    "{fn quelmark_autocommit_on}SELECT a FROM %1$s ORDER BY a",
    "{fn quelmark_autocommit_on}UPDATE %1$s SET b = 'u'; SELECT a FROM %1$s ORDER BY a",
    "UPDATE %1$s SET b = 'u' WHERE a = 3; SELECT a FROM %1$s ORDER BY a; %2$s",
    "SELECT a FROM %1$s ORDER BY a; UPDATE %1$s SET b = 'u'; %2$s",
    "%2$s; SELECT a FROM %1$s ORDER BY a",
    "UPDATE %1$s SET b = 'u' WHERE a = 3; %2$s; INSERT INTO %1$s VALUES (2, 'p')",
    "{fn quelmark_autocommit_on}SELECT a FROM %1$s ORDER BY a; SELECT b FROM %1$s ORDER BY a",
    "DELETE FROM %1$s WHERE a = 3; %2$s",
    "{fn quelmark_autocommit_on}INSERT INTO %1$s VALUES (?, ?)",
    "INSERT INTO %1$s VALUES (?, ?); %2$s",
    "{fn quelmark_autocommit_on}SELECT a FROM %1$s WHERE a > ? ORDER BY a",
    "SELECT a FROM %1$s WHERE a > ? ORDER BY a; %2$s",
    "{fn quelmark_autocommit_on}INSERT INTO missing VALUES (1)",
    "UPDATE %1$s SET b = 'u' WHERE a = 3; %2$s; INSERT INTO missing VALUES (1)",
    "UPDATE %1$s SET b = 'u' WHERE a = 3; %2$s; SELECT * FROM missing",
    "{fn quelmark_autocommit_on}UPDATE %1$s SET b = 'u'; INSERT INTO missing VALUES (1)",
    "{fn quelmark_autocommit_on}INSERT INTO %1$s VALUES (1, 'dup')",
};
enum { NTEXTS = sizeof TEXTS / sizeof TEXTS[0] };
enum { VIA_DIRECT, VIA_PREPARED, VIA_NATIVE, VIAS };
static const char *const VIA_NAMES[] = {"direct", "prepared", "native"};

/* One run of text c: bDiscard with the discarded load in the transaction.
 * The transcript of what the statement answered into *t; the call's own
 * answer into *pRc, whether it told the discard into *pTold. */
/* What became of the transaction the row 3 waited in. */
enum { FATE_COMMITTED, FATE_GOES_ON, FATE_ROLLED_BACK };
static const char *const FATES[] = {"committed", "goes on", "rolled back"};

/* How one run went: the call's answer; where the notice was told (by the
 * call, its prepare included, and by the next SQLEndTran); the fate the
 * judge saw. */
typedef struct {
  SQLRETURN rc;
  int bToldCall, bToldNext, nFate;
} Run;

static long rowsWhere(SQLHDBC judge, const char *o, int a) {
  char sql[100];
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s WHERE a = %d", o, a);
  return queryLong(judge, sql);
}

static void runText(SQLHENV henv, SQLHDBC judge, int nTrial, int bDiscard, int m, int c, int via, SQLULEN nSets,
                    Text *t, Run *run) {
  char l[32], o[32], sql[600], extra[64];
  snprintf(l, sizeof l, "oal%d%c", nTrial, bDiscard ? 'd' : 'n');
  snprintf(o, sizeof o, "oao%d%c", nTrial, bDiscard ? 'd' : 'n');
  snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", l);
  runSql(judge, sql);
  snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", o);
  runSql(judge, sql);
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1, 'x')", o);
  runSql(judge, sql);
  snprintf(extra, sizeof extra, ";tmode=%s;sessions=2", MODES[m]);
  SQLHDBC hdbc = connectWith(henv, extra);
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  if (bDiscard) {
    const SQLRETURN rc = csvExecution(h, l, 1, kDiscardRows, 0);
    SQLFreeStmt(h, SQL_CLOSE);
    const SQLRETURN rcDiscard = csvExecution(h, l, kDiscardRows + 1, kSegmentRows + 100, kSegmentRows + 50);
    CHECK(SQL_SUCCEEDED(rc) && rcDiscard == SQL_ERROR, "%s: the load and its discard: %d, %d", l, rc, rcDiscard);
    SQLFreeStmt(h, SQL_CLOSE);
  }
  /* The plain row 3, and the row 4 that no text touches: the judge tells
     by it what became of the transaction. */
  for (int a = 3; a <= 4; ++a) {
    snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (%d, 'q')", o, a);
    CHECK(SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS) == SQL_SUCCESS, "%s: the plain row %d", o, a);
    SQLFreeStmt(h, SQL_CLOSE);
  }

  snprintf(sql, sizeof sql, TEXTS[c], o, m == 0 ? "COMMIT" : "ET");
  /* Parameters: a = 5 (and 6, 7 in further sets), b = 'm'; a SELECT's
     one parameter a > 0. */
  SQLINTEGER a[3] = {5, 6, 7};
  SQLCHAR b[3][4] = {"m", "n", "o"};
  SQLLEN ia[3] = {0, 0, 0}, ib[3] = {SQL_NTS, SQL_NTS, SQL_NTS};
  SQLINTEGER zero = 0;
  SQLULEN nProcessed = 77;
  SQLUSMALLINT status[3] = {77, 77, 77};
  if (strchr(sql, '?')) {
    const int bSelect = strstr(sql, "WHERE a > ?") != NULL;
    if (nSets > 1) {
      const SQLRETURN rcSize = SQLSetStmtAttr(h, SQL_ATTR_PARAMSET_SIZE, (SQLPOINTER)nSets, 0);
      put(t, "paramset %d", rcSize);
      putRecords(t, SQL_HANDLE_STMT, h, NULL);
    }
    SQLSetStmtAttr(h, SQL_ATTR_PARAMS_PROCESSED_PTR, &nProcessed, 0);
    SQLSetStmtAttr(h, SQL_ATTR_PARAM_STATUS_PTR, status, 0);
    if (bSelect) {
      SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &zero, 0, ia);
    } else {
      SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, a, 0, ia);
      SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, b, sizeof b[0], ib);
    }
  }
  SQLRETURN rcCall;
  int bTold = 0, bToldCall = 0;
  if (via == VIA_NATIVE) {
    /* SQLNativeSql: the translation, and whatever its directives did. */
    SQLCHAR out[700] = "";
    SQLINTEGER nOut = -9;
    rcCall = SQLNativeSql(hdbc, (SQLCHAR *)sql, SQL_NTS, out, sizeof out, &nOut);
    /* The translation, the table's name (which differs between the two
       runs) left out. */
    char *p;
    while ((p = strstr((char *)out, o)) != NULL) memmove(p + 1, p + strlen(o), strlen(p + strlen(o)) + 1);
    put(t, "\n  native %s", (const char *)out);
    putRecords(t, SQL_HANDLE_DBC, hdbc, &bTold);
    bToldCall = bTold;
  } else if (via == VIA_DIRECT) {
    rcCall = SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
    put(t, "\n  call");
    putRecords(t, SQL_HANDLE_STMT, h, &bTold);
    bToldCall = bTold;
  } else {
    const SQLRETURN rcPrepare = SQLPrepare(h, (SQLCHAR *)sql, SQL_NTS);
    int bToldPrepare = 0;
    Text tp = {.n = 0};
    putRecords(&tp, SQL_HANDLE_STMT, h, &bToldPrepare);
    rcCall = SQLExecute(h);
    put(t, "\n  prepare %s%s, execute", rcPrepare == SQL_ERROR ? "error" : "ok", tp.s);
    putRecords(t, SQL_HANDLE_STMT, h, &bTold);
    bToldCall = bTold;
    /* The switch commits at the prepare: its notice is told there. */
    if (bToldPrepare) {
      bTold = 1;
      if (rcPrepare == SQL_SUCCESS_WITH_INFO && rcCall == SQL_SUCCESS) rcCall = SQL_SUCCESS_WITH_INFO;
    }
  }
  /* The header fields before any other call clears the records. */
  SQLLEN nDiagCount = -9;
  const SQLRETURN rcDiag = SQLGetDiagField(SQL_HANDLE_STMT, h, 0, SQL_DIAG_ROW_COUNT, &nDiagCount, 0, NULL);
  put(t, " diag count %d/%ld", rcDiag, (long)nDiagCount);
  /* The set whose execution told the notice: SQL_PARAM_SUCCESS_WITH_INFO
     where it is SQL_PARAM_SUCCESS without. */
  if (strchr(sql, '?'))
    put(t, " processed %lu status %s", (unsigned long)nProcessed,
        status[0] == (bToldCall ? SQL_PARAM_SUCCESS_WITH_INFO : SQL_PARAM_SUCCESS) ? "ok" : "other");
  putResults(t, h);
  putTable(t, judge, o);
  const int bCommitted = rowsWhere(judge, o, 4) == 1;
  if (via == VIA_PREPARED) {
    /* The prepared text once more: nothing left to tell. */
    SQLFreeStmt(h, SQL_CLOSE);
    const SQLRETURN rcAgain = SQLExecute(h);
    int bToldAgain = 0;
    put(t, "\n  again %d", rcAgain);
    putRecords(t, SQL_HANDLE_STMT, h, &bToldAgain);
    if (bToldAgain) put(t, " told the notice again");
    putResults(t, h);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  /* The auto-commit mode the request left, and a row written after it. */
  SQLUINTEGER nAuto = 77;
  SQLGetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, &nAuto, 0, NULL);
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (9, 'z')", o);
  Diag d;
  const SQLRETURN rcAfter = execSql(hdbc, sql, &d);
  put(t, "\n  auto-commit %u, a row after %d", (unsigned)nAuto, rcAfter);
  putTable(t, judge, o);
  const SQLRETURN rcNext = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  /* A transaction that went on: its commit tells the notice. */
  run->bToldNext = 0;
  put(t, "\n  next commit %s", rcNext == SQL_SUCCESS || rcNext == SQL_SUCCESS_WITH_INFO ? "ok" : "failed");
  putRecords(t, SQL_HANDLE_DBC, hdbc, &run->bToldNext);
  putTable(t, judge, o);
  closeConnection(hdbc);
  run->rc = rcCall;
  run->bToldCall = bTold;
  run->nFate = bCommitted ? FATE_COMMITTED : rowsWhere(judge, o, 4) == 1 ? FATE_GOES_ON : FATE_ROLLED_BACK;
}

static void trial(SQLHENV henv, SQLHDBC judge, int m, int c, int via, SQLULEN nSets) {
  static int nTrial;
  ++nTrial;
  Text with = {.n = 0}, without = {.n = 0};
  Run w, wo;
  runText(henv, judge, nTrial, 1, m, c, via, nSets, &with, &w);
  runText(henv, judge, nTrial, 0, m, c, via, nSets, &without, &wo);
  /* The notice is told once, by the commit that ends the transaction: the
     call that committed it (a success with the notice, a failure followed
     by it), else the next SQLEndTran; a rollback drops it. */
  const char *why = "";
  const SQLRETURN rcWant = w.nFate == FATE_COMMITTED && wo.rc == SQL_SUCCESS ? SQL_SUCCESS_WITH_INFO : wo.rc;
  if (wo.bToldCall || wo.bToldNext) {
    why = "a notice told without a discard";
  } else if (w.nFate != wo.nFate) {
    why = "the transaction's fate differs";
  } else if (w.bToldCall != (w.nFate == FATE_COMMITTED) || w.bToldNext != (w.nFate == FATE_GOES_ON)) {
    why = "the notice was not told by the commit that ended the transaction, once";
  } else if (w.rc != rcWant) {
    why = "the call's answer";
  } else if (strcmp(with.s, without.s) != 0) {
    why = "the answers differ";
  }
  ++g_nTrials;
  if (*why) ++g_nBad;
  printf("%s %-8s sets %lu %-80.80s told %d/%d, %-11s%s%s\n", MODES[m], VIA_NAMES[via], (unsigned long)nSets, TEXTS[c],
         w.rc, wo.rc, FATES[w.nFate], *why ? "  <-- " : "", why);
  if (*why) {
    fprintf(stderr, "%s %s %s:\n with the notice:%s\n without:%s\n", MODES[m], VIA_NAMES[via], TEXTS[c], with.s,
            without.s);
    CHECK(0, "%s %s sets %lu %s: %s", MODES[m], VIA_NAMES[via], (unsigned long)nSets, TEXTS[c], why);
  }
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: odbcanswers <driver> [sweep]\n");
    return 2;
  }
  serverConnectionString(g_conn, sizeof g_conn, argv[1]);
  snprintf(g_scratch, sizeof g_scratch, "%s/odbcanswers.XXXXXX", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  if (!mkdtemp(g_scratch)) {
    fprintf(stderr, "cannot make a scratch folder\n");
    return 1;
  }
  SQLHENV henv = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLHDBC judge = connectWith(henv, "");
  const int bSweep = argc > 2 && strcmp(argv[2], "sweep") == 0;
  const int nFirst = bSweep && argc > 3 ? atoi(argv[3]) : 0, nVia = bSweep && argc > 4 ? atoi(argv[4]) : -1;
  for (int m = 0; m < 2; ++m)
    for (int c = nFirst; c < NTEXTS; ++c)
      for (int via = 0; via < VIAS; ++via) {
        const int bParams = strchr(TEXTS[c], '?') != NULL;
        for (SQLULEN nSets = 1; nSets <= (bParams ? 3u : 1u); nSets += 2)
          if (bSweep ? nVia < 0 || via == nVia : c % 2 == m && via == (c / 2) % 3)
            trial(henv, judge, m, c, via, nSets);
      }
  closeConnection(judge);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  rmdir(g_scratch);
  printf("odbc answers: %d trials, %d told otherwise\n", g_nTrials, g_nBad);
  return failures == 0 ? 0 : 1;
}
