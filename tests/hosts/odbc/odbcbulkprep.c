/* Bulk exports with bound parameters and prepared bulk requests, through
 * unixODBC's driver manager against the simulated server (run with
 * --events and blocks of a few rows; QM_EVENTS names the events file):
 *   - an export whose SELECT has parameters of several types (INTEGER,
 *     BIGINT, DOUBLE, VARCHAR, DECIMAL), by SQLExecDirect in both forms of
 *     the directive and by SQLPrepare and SQLExecute, into the result and
 *     into a CSV file, gives exactly the rows the same SELECT gives without
 *     the export, and each execution is one export the server ran;
 *   - SQLPrepare of an export runs nothing (no export begins, no file is
 *     written) and describes it (SQLNumParams, SQLNumResultCols); each
 *     SQLExecute runs it once, again after SQLFreeStmt(SQL_CLOSE) and
 *     with its result still open;
 *   - SQLPrepare of a load (both forms) describes it and loads nothing;
 *     SQLExecute with the bound values, several times with auto-commit
 *     off, then SQLEndTran, loads every row once, in one load;
 *   - SQLPrepare of COMMIT or ROLLBACK, or of a text with the commit
 *     directive, leaves the transaction as it is;
 *   - SQLPrepare of a procedure definition stores nothing; SQLExecute
 *     creates it once.
 *   odbcbulkprep <driver name> <scratch folder>
 * The server's address comes from QM_SERVER_HOST, QM_SERVER_PORT,
 * QM_SERVER_USER and QM_SERVER_PASSWORD. Exit 0: all checks passed. */
#define _DEFAULT_SOURCE
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../events.h"
#include "../exportrows.h"
#include "odbccheck.h"

static char g_conn[1024];
static const char *g_scratch;

/* One input parameter: its C and SQL types and its value as text. */
typedef struct {
  SQLSMALLINT cType, sqlType;
  const char *value;
} Param;

/* Buffers of the bound parameters, kept while the statement executes. */
typedef struct {
  SQLINTEGER i[4];
  SQLBIGINT l[4];
  SQLDOUBLE d[4];
  char s[4][64];
  SQLLEN ind[4];
} Bound;

static void bindParams(SQLHSTMT h, const Param *params, Bound *b) {
  for (SQLUSMALLINT k = 0; k < 4 && params[k].value; ++k) {
    SQLPOINTER p = NULL;
    SQLLEN n = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    switch (params[k].cType) {
      case SQL_C_SLONG: b->i[k] = atoi(params[k].value), p = &b->i[k]; break;
      case SQL_C_SBIGINT: b->l[k] = atoll(params[k].value), p = &b->l[k]; break;
      case SQL_C_DOUBLE: b->d[k] = strtod(params[k].value, NULL), p = &b->d[k]; break;
      default:
        snprintf(b->s[k], sizeof b->s[k], "%s", params[k].value);
        p = b->s[k];
        n = sizeof b->s[k];
        size = params[k].sqlType == SQL_DECIMAL ? 10 : 20;
        digits = params[k].sqlType == SQL_DECIMAL ? 2 : 0;
    }
    b->ind[k] = params[k].cType == SQL_C_CHAR ? SQL_NTS : 0;
    SQLRETURN rc =
        SQLBindParameter(h, (SQLUSMALLINT)(k + 1), SQL_PARAM_INPUT, params[k].cType, params[k].sqlType, size, digits,
                         p, n, &b->ind[k]);
    CHECK(SQL_SUCCEEDED(rc), "SQLBindParameter %d: %d", k + 1, rc);
  }
}

/* Every row of the statement's result as text: values joined by '|', each
 * row ended by '\n' (malloc'ed). */
static char *rowsText(SQLHSTMT h) {
  size_t cap = 4096, len = 0;
  char *out = calloc(1, cap);
  SQLSMALLINT nCols = 0;
  SQLNumResultCols(h, &nCols);
  while (SQL_SUCCEEDED(SQLFetch(h))) {
    for (SQLUSMALLINT c = 1; c <= nCols; ++c) {
      char v[256] = "";
      SQLLEN ind = 0;
      SQLGetData(h, c, SQL_C_CHAR, v, sizeof v, &ind);
      if (len + strlen(v) + 3 >= cap) out = realloc(out, cap *= 2);
      len += (size_t)sprintf(out + len, "%s%s", c > 1 ? "|" : "", ind == SQL_NULL_DATA ? "NULL" : v);
    }
    out[len++] = '\n';
    out[len] = 0;
  }
  return out;
}

/* The rows of text run by SQLExecDirect with the parameters; NULL when it
 * fails (its record then told). */
static char *queryRows(SQLHDBC hdbc, const char *text, const Param *params) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  Bound b;
  bindParams(h, params, &b);
  SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)text, SQL_NTS);
  char *out = NULL;
  if (SQL_SUCCEEDED(rc)) {
    out = rowsText(h);
  } else {
    Diag g = diag(SQL_HANDLE_STMT, h);
    CHECK(0, "%s: %d [%s] %.400s", text, rc, g.state, g.msg);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  return out;
}

/* The file holds the header line and the rows (as rowsText gives them, in
 * CSV form); it is removed. */
static void expectCsv(const char *path, const char *header, const char *rows, const char *what) {
  size_t n = 0;
  char *got = readFile(path, &n);
  CHECK(got != NULL, "%s: no file %s", what, path);
  if (!got) return;
  got = realloc(got, n + 1);
  got[n] = 0;
  char *want = malloc(strlen(header) + strlen(rows) + 2);
  sprintf(want, "%s\n%s", header, rows);
  for (char *c = want; *c; ++c)
    if (*c == '|') *c = ',';
  CHECK(strcmp(got, want) == 0, "%s: %s holds\n%s instead of\n%s", what, path, got, want);
  free(got);
  free(want);
  remove(path);
}

static const struct {
  const char *select, *header;
  Param params[4];
  int nRows;
} g_cases[] = {
    {"SELECT k, name FROM bx WHERE k > ? ORDER BY k", "k,name", {{SQL_C_SLONG, SQL_INTEGER, "30"}}, 10},
    {"SELECT k, name, amount FROM bx WHERE name <> ? AND amount >= ? AND k <= ? ORDER BY k",
     "k,name,amount",
     {{SQL_C_CHAR, SQL_VARCHAR, "row 12"}, {SQL_C_CHAR, SQL_DECIMAL, "10.00"}, {SQL_C_SBIGINT, SQL_BIGINT, "20"}},
     12},
    {"SELECT k, amount FROM bx WHERE score < ? AND k >= ? ORDER BY k DESC",
     "k,amount",
     {{SQL_C_DOUBLE, SQL_DOUBLE, "3.3"}, {SQL_C_SLONG, SQL_INTEGER, "5"}},
     9},
};

static int lines(const char *s) {
  int n = 0;
  for (; s && *s; ++s) n += *s == '\n';
  return n;
}

/* Exports with bound parameters, the cases taking the two forms in turn:
 * SQLExecDirect into the result and into a CSV file, and SQLPrepare and
 * SQLExecute. */
static void boundExports(SQLHDBC hdbc) {
  const char *const forms[] = {"{fn quelmark_require_rushdrain}", "{fn quelmark_try_rushdrain}"};
  for (size_t i = 0; i < sizeof g_cases / sizeof g_cases[0]; ++i) {
    char *want = queryRows(hdbc, g_cases[i].select, g_cases[i].params);
    CHECK(lines(want) == g_cases[i].nRows, "%s: the plain SELECT gives %d rows", g_cases[i].select, lines(want));
    if (!want) continue;
    {
      const size_t f = i % 2;
      char text[1024], path[600];
      const int nBegun = countEvents("rushdrain begin");
      snprintf(text, sizeof text, "%s%s", forms[f], g_cases[i].select);
      char *got = queryRows(hdbc, text, g_cases[i].params);
      CHECK(got && strcmp(got, want) == 0, "%s gives\n%s instead of\n%s", text, got ? got : "(failed)", want);
      free(got);
      snprintf(path, sizeof path, "%s/bound_%zu.csv", g_scratch, i);
      snprintf(text, sizeof text, "%s{fn quelmark_write_csv(%s)}%s", forms[f], path, g_cases[i].select);
      free(queryRows(hdbc, text, g_cases[i].params));
      expectCsv(path, g_cases[i].header, want, text);
      /* The same, prepared: the prepare runs nothing, the execution one export. */
      SQLHSTMT h = SQL_NULL_HSTMT;
      SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
      snprintf(text, sizeof text, "%s%s", forms[f], g_cases[i].select);
      SQLRETURN rc = SQLPrepare(h, (SQLCHAR *)text, SQL_NTS);
      Diag g = diag(SQL_HANDLE_STMT, h);
      CHECK(rc == SQL_SUCCESS, "SQLPrepare %s: %d [%s] %.300s", text, rc, g.state, g.msg);
      CHECK(countEvents("rushdrain begin") == nBegun + 2, "SQLPrepare %s ran an export", text);
      Bound b;
      bindParams(h, g_cases[i].params, &b);
      rc = SQLExecute(h);
      g = diag(SQL_HANDLE_STMT, h);
      CHECK(rc == SQL_SUCCESS, "SQLExecute %s: %d [%s] %.300s", text, rc, g.state, g.msg);
      got = SQL_SUCCEEDED(rc) ? rowsText(h) : NULL;
      CHECK(got && strcmp(got, want) == 0, "SQLExecute %s gives\n%s instead of\n%s", text, got ? got : "", want);
      free(got);
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      CHECK(countEvents("rushdrain begin") == nBegun + 3, "%s: %d exports run for three", text,
            countEvents("rushdrain begin") - nBegun);
    }
    free(want);
  }
}

/* A prepared export: described, run by each SQLExecute alone. */
static void preparedExport(SQLHDBC hdbc) {
  const char *text = "{fn quelmark_require_rushdrain}SELECT k, name FROM bx WHERE k > ? ORDER BY k";
  const int nBegun = countEvents("rushdrain begin");
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  SQLRETURN rc = SQLPrepare(h, (SQLCHAR *)text, SQL_NTS);
  Diag g = diag(SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_SUCCESS, "SQLPrepare of an export: %d [%s] %.300s", rc, g.state, g.msg);
  CHECK(countEvents("rushdrain begin") == nBegun, "SQLPrepare ran the export");
  SQLSMALLINT nParams = -1, nCols = -1;
  SQLNumParams(h, &nParams);
  SQLNumResultCols(h, &nCols);
  CHECK(nParams == 1 && nCols == 2, "the prepared export is described: %d parameters, %d columns", nParams, nCols);
  SQLINTEGER k = 37;
  SQLLEN ind = 0;
  SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &k, 0, &ind);
  static const struct {
    SQLINTEGER k;
    int bClose;
    const char *want;
  } runs[] = {{37, 0, "38|row 38\n39|row 39\n40|row 40\n"},
              {35, 1, "36|row 36\n37|row 37\n38|row 38\n39|row 39\n40|row 40\n"},
              {38, 0, "39|row 39\n40|row 40\n"}};
  for (int i = 0; i < 3; ++i) {
    k = runs[i].k;
    rc = SQLExecute(h);
    g = diag(SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_SUCCESS, "SQLExecute %d of the prepared export: %d [%s] %.300s", i + 1, rc, g.state, g.msg);
    if (rc != SQL_SUCCESS) continue;
    /* The first execution's result is left open, unread, for the next one to close. */
    char *got = i == 0 ? NULL : rowsText(h);
    CHECK(i == 0 || strcmp(got, runs[i].want) == 0, "SQLExecute %d gives\n%s instead of\n%s", i + 1, got,
          runs[i].want);
    free(got);
    if (runs[i].bClose) SQLFreeStmt(h, SQL_CLOSE);
    CHECK(countEvents("rushdrain begin") == nBegun + i + 1, "after SQLExecute %d: %d exports", i + 1,
          countEvents("rushdrain begin") - nBegun);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  /* A prepared export into a file writes it at its execution alone. */
  char path[600], csvText[900];
  snprintf(path, sizeof path, "%s/prepared.csv", g_scratch);
  snprintf(csvText, sizeof csvText, "{fn quelmark_require_rushdrain}{fn quelmark_write_csv(%s)}%s", path,
           g_cases[0].select);
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  rc = SQLPrepare(h, (SQLCHAR *)csvText, SQL_NTS);
  CHECK(rc == SQL_SUCCESS && access(path, F_OK) != 0, "SQLPrepare of an export to a file: %d, the file %s", rc,
        access(path, F_OK) == 0 ? "written" : "not written");
  k = 36;
  SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &k, 0, &ind);
  rc = SQLExecute(h);
  g = diag(SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_SUCCESS, "SQLExecute of the export to a file: %d [%s] %.300s", rc, g.state, g.msg);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  expectCsv(path, "k,name", "37|row 37\n38|row 38\n39|row 39\n40|row 40\n", "the prepared export to a file");
}

/* A prepared load (each form), executed several times with auto-commit
 * off, then committed: every row once, in one load. */
static void preparedLoad(SQLHENV henv, SQLHDBC watch) {
  const char *const forms[] = {"{fn quelmark_require_rushfill}", "{fn quelmark_try_rushfill}"};
  const char *const tables[] = {"pl_require", "pl_try"};
  char conn[1200];
  snprintf(conn, sizeof conn, "%s;sessions=2", g_conn);
  for (int f = 0; f < 2; ++f) {
    char text[256];
    snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", tables[f]);
    runSql(watch, text);
    SQLHDBC hdbc = connectTo(henv, conn);
    SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
    const int nLoads = countEvents("rushfill begin");
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
    snprintf(text, sizeof text, "%sINSERT INTO %s (a, b) VALUES (?, ?)", forms[f], tables[f]);
    SQLRETURN rc = SQLPrepare(h, (SQLCHAR *)text, SQL_NTS);
    Diag g = diag(SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_SUCCESS, "SQLPrepare %s: %d [%s] %.300s", text, rc, g.state, g.msg);
    SQLSMALLINT nParams = -1;
    SQLNumParams(h, &nParams);
    CHECK(nParams == 2, "%s: %d parameters described", text, nParams);
    CHECK(countEvents("rushfill begin") == nLoads, "SQLPrepare %s began a load", text);
    SQLINTEGER a = 0;
    char b[16];
    SQLLEN ia = 0, ib = SQL_NTS;
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &a, 0, &ia);
    SQLBindParameter(h, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, b, sizeof b, &ib);
    for (a = 1; a <= 5; ++a) {
      snprintf(b, sizeof b, "v%d", (int)a);
      rc = SQLExecute(h);
      g = diag(SQL_HANDLE_STMT, h);
      CHECK(rc == SQL_SUCCESS, "%s: SQLExecute %d: %d [%s] %.300s", text, (int)a, rc, g.state, g.msg);
      SQLLEN n = -1;
      SQLRowCount(h, &n);
      CHECK(n == 1, "%s: SQLExecute %d counts %ld rows", text, (int)a, (long)n);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
    CHECK(rc == SQL_SUCCESS, "%s: SQLEndTran: %d", text, rc);
    closeConnection(hdbc);
    char q[128];
    snprintf(q, sizeof q, "SELECT a, b FROM %s ORDER BY a", tables[f]);
    static const Param none[4] = {{0, 0, NULL}};
    char *got = queryRows(watch, q, none);
    CHECK(got && strcmp(got, "1|v1\n2|v2\n3|v3\n4|v4\n5|v5\n") == 0, "%s: the table holds\n%s", text,
          got ? got : "(failed)");
    free(got);
    CHECK(countEvents("rushfill begin") == nLoads + 1, "%s: %d loads for one", text,
          countEvents("rushfill begin") - nLoads);
  }
}

/* SQLPrepare of a transaction's end runs nothing: with auto-commit off and
 * a row inserted, prepares of COMMIT, ROLLBACK and a text with the commit
 * directive leave the transaction open, and SQLEndTran's rollback takes the row away; a prepared COMMIT
 * commits when executed. Judged from a second connection. */
static void preparedTransactionEnds(SQLHENV henv, SQLHDBC watch) {
  static const Param none[4] = {{0, 0, NULL}};
  runSql(watch, "CREATE TABLE pt_ends (a INTEGER)");
  SQLHDBC hdbc = connectTo(henv, g_conn);
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  runSql(hdbc, "INSERT INTO pt_ends VALUES (1)");
  const char *const texts[] = {"COMMIT", "ROLLBACK", "COMMIT WORK", "{fn quelmark_commit}SELECT a FROM pt_ends"};
  for (int i = 0; i < 4; ++i) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
    SQLRETURN rc = SQLPrepare(h, (SQLCHAR *)texts[i], SQL_NTS);
    Diag g = diag(SQL_HANDLE_STMT, h);
    CHECK(SQL_SUCCEEDED(rc), "SQLPrepare %s: %d [%s] %.300s", texts[i], rc, g.state, g.msg);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);
  CHECK(SQL_SUCCEEDED(rc), "SQLEndTran rollback: %d", rc);
  char *got = queryRows(watch, "SELECT COUNT(*) FROM pt_ends", none);
  CHECK(got && strcmp(got, "0\n") == 0, "prepares of COMMIT and ROLLBACK: the table holds %s after the rollback",
        got ? got : "(failed)");
  free(got);
  runSql(hdbc, "INSERT INTO pt_ends VALUES (2)");
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  rc = SQLPrepare(h, (SQLCHAR *)"COMMIT", SQL_NTS);
  CHECK(SQL_SUCCEEDED(rc), "SQLPrepare COMMIT: %d", rc);
  rc = SQLExecute(h);
  Diag g = diag(SQL_HANDLE_STMT, h);
  CHECK(SQL_SUCCEEDED(rc), "SQLExecute of a prepared COMMIT: %d [%s] %.300s", rc, g.state, g.msg);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);
  got = queryRows(watch, "SELECT a FROM pt_ends", none);
  CHECK(got && strcmp(got, "2\n") == 0, "a prepared COMMIT executed: the table holds %s", got ? got : "(failed)");
  free(got);
  closeConnection(hdbc);
}

/* SQLPrepare of a procedure definition stores nothing and describes no
 * parameter and no column; SQLExecute then creates the procedure, once. */
static void preparedProcedure(SQLHDBC hdbc) {
  static const Param none[4] = {{0, 0, NULL}};
  const char *text = "CREATE PROCEDURE pp_made () BEGIN END;";
  runSql(hdbc, "CREATE PROCEDURE pp_first () BEGIN END;");
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  for (int round = 0; round < 2; ++round) {
    SQLRETURN rc = SQLPrepare(h, (SQLCHAR *)text, SQL_NTS);
    Diag g = diag(SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_SUCCESS, "SQLPrepare %s: %d [%s] %.300s", text, rc, g.state, g.msg);
    SQLSMALLINT nParams = -1, nCols = -1;
    SQLNumParams(h, &nParams);
    SQLNumResultCols(h, &nCols);
    CHECK(nParams == 0 && nCols == 0, "SQLPrepare %s: %d parameters, %d columns", text, nParams, nCols);
    char *got = queryRows(hdbc, "SELECT COUNT(*) FROM qm_procedures WHERE name = 'pp_made'", none);
    CHECK(got && strcmp(got, "0\n") == 0, "SQLPrepare %s (round %d) stored the procedure", text, round + 1);
    free(got);
  }
  SQLRETURN rc = SQLExecute(h);
  Diag g = diag(SQL_HANDLE_STMT, h);
  CHECK(SQL_SUCCEEDED(rc), "SQLExecute %s: %d [%s] %.300s", text, rc, g.state, g.msg);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  char *got = queryRows(hdbc, "SELECT kind FROM qm_procedures WHERE name = 'pp_made'", none);
  CHECK(got && strcmp(got, "CREATE\n") == 0, "SQLExecute %s: the procedures hold %s", text, got ? got : "(failed)");
  free(got);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: odbcbulkprep <driver> <scratch folder>\n");
    return 2;
  }
  g_scratch = argv[2];
  (void)mkdir(g_scratch, 0700);
  clearEvents();
  serverConnectionString(g_conn, sizeof g_conn, argv[1]);
  SQLHENV henv = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  /* Two export sessions: blocks of 4 rows go to both. */
  char conn[1200];
  snprintf(conn, sizeof conn, "%s;sessions=2", g_conn);
  SQLHDBC hdbc = connectTo(henv, conn);
  runSql(hdbc, EXPORT_ROWS_CREATE);
  char text[2048];
  exportRowsInsert(text, sizeof text);
  runSql(hdbc, text);
  boundExports(hdbc);
  preparedExport(hdbc);
  preparedLoad(henv, hdbc);
  preparedTransactionEnds(henv, hdbc);
  preparedProcedure(hdbc);
  closeConnection(hdbc);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  if (!failures) printf("odbcbulkprep: all checks passed\n");
  return failures ? 1 : 0;
}
