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
 *   - a prepared load of a column of every type a load takes, NULL
 *     (SQL_NULL_DATA, the parameter bound with its type) in the first, the
 *     middle or the last of three executions: every row once, each NULL
 *     where it was given, as plain INSERTs of the same values store them;
 *     a text bound where the load binds an integer fails with 515;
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

/* The columns of every type a load takes, each bound with its C and SQL
   types. */
static const struct {
  const char *decl;
  SQLSMALLINT cType, sqlType;
} g_nullColumns[] = {
    {"BYTEINT", SQL_C_STINYINT, SQL_TINYINT},
    {"SMALLINT", SQL_C_SSHORT, SQL_SMALLINT},
    {"INTEGER", SQL_C_SLONG, SQL_INTEGER},
    {"BIGINT", SQL_C_SBIGINT, SQL_BIGINT},
    {"FLOAT", SQL_C_DOUBLE, SQL_DOUBLE},
    {"DECIMAL(10,2)", SQL_C_CHAR, SQL_DECIMAL},
    {"NUMBER(12,3)", SQL_C_CHAR, SQL_NUMERIC},
    {"VARCHAR(10)", SQL_C_CHAR, SQL_VARCHAR},
    {"CHAR(4)", SQL_C_CHAR, SQL_CHAR},
    {"VARBYTE(8)", SQL_C_BINARY, SQL_VARBINARY},
    {"BYTE(2)", SQL_C_BINARY, SQL_BINARY},
    {"DATE", SQL_C_TYPE_DATE, SQL_TYPE_DATE},
    {"TIME", SQL_C_TYPE_TIME, SQL_TYPE_TIME},
    {"TIMESTAMP(6)", SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP},
};
enum { kNullColumns = sizeof g_nullColumns / sizeof g_nullColumns[0] };

/* The buffers of one row (k and every column), bound to a statement. */
typedef struct {
  SQLINTEGER k;
  SQLSCHAR c1;
  SQLSMALLINT c2;
  SQLINTEGER c3;
  SQLBIGINT c4;
  SQLDOUBLE c5;
  char text[4][16];
  unsigned char bytes[2][8];
  SQL_DATE_STRUCT date;
  SQL_TIME_STRUCT time;
  SQL_TIMESTAMP_STRUCT ts;
  SQLLEN ind[kNullColumns + 1];
} NullsRow;

/* Row k's values (nulls in every column but k when bNull). */
static void setNullsRow(NullsRow *r, int k, int bNull) {
  r->k = k;
  r->c1 = (SQLSCHAR)k;
  r->c2 = (SQLSMALLINT)(k * 100);
  r->c3 = k * 100000;
  r->c4 = (SQLBIGINT)k * 1000000000;
  r->c5 = k + 0.5;
  snprintf(r->text[0], sizeof r->text[0], "%d.25", k);
  snprintf(r->text[1], sizeof r->text[1], "%d.125", k);
  snprintf(r->text[2], sizeof r->text[2], "v%d", k);
  snprintf(r->text[3], sizeof r->text[3], "c%d", k);
  snprintf((char *)r->bytes[0], sizeof r->bytes[0], "b%d", k);
  snprintf((char *)r->bytes[1], sizeof r->bytes[1], "y%d", k);
  r->date = (SQL_DATE_STRUCT){2024, 1, (SQLUSMALLINT)k};
  r->time = (SQL_TIME_STRUCT){10, 20, (SQLUSMALLINT)k};
  r->ts = (SQL_TIMESTAMP_STRUCT){2024, 1, 2, 3, 4, (SQLUSMALLINT)k, 123456000};
  r->ind[0] = 0;
  for (int c = 1; c <= kNullColumns; ++c) {
    const SQLSMALLINT t = g_nullColumns[c - 1].cType;
    r->ind[c] = bNull ? SQL_NULL_DATA : t == SQL_C_CHAR ? SQL_NTS : t == SQL_C_BINARY ? 2 : 0;
  }
}

static void bindNullsRow(SQLHSTMT h, NullsRow *r) {
  SQLPOINTER p[kNullColumns] = {&r->c1,      &r->c2,      &r->c3,      &r->c4,   &r->c5,   r->text[0], r->text[1],
                                r->text[2], r->text[3], r->bytes[0], r->bytes[1], &r->date, &r->time, &r->ts};
  SQLRETURN rc = SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &r->k, 0, &r->ind[0]);
  CHECK(SQL_SUCCEEDED(rc), "SQLBindParameter k: %d", rc);
  for (SQLUSMALLINT c = 1; c <= kNullColumns; ++c) {
    const SQLSMALLINT t = g_nullColumns[c - 1].cType, s = g_nullColumns[c - 1].sqlType;
    const SQLLEN n = t == SQL_C_CHAR ? 16 : t == SQL_C_BINARY ? 8 : 0;
    const SQLULEN size = s == SQL_DECIMAL ? 10 : s == SQL_NUMERIC ? 12 : t == SQL_C_CHAR || t == SQL_C_BINARY ? 8 : 0;
    const SQLSMALLINT digits = s == SQL_DECIMAL ? 2 : s == SQL_NUMERIC ? 3 : s == SQL_TYPE_TIMESTAMP ? 6 : 0;
    rc = SQLBindParameter(h, (SQLUSMALLINT)(c + 1), SQL_PARAM_INPUT, t, s, size, digits, p[c - 1], n, &r->ind[c]);
    CHECK(SQL_SUCCEEDED(rc), "SQLBindParameter %s: %d", g_nullColumns[c - 1].decl, rc);
  }
}

/* A prepared statement of "<directive>INSERT INTO <table> (k, c1, ...)
   VALUES (?, ...)" with the row bound. */
static SQLHSTMT preparedNullsInsert(SQLHDBC hdbc, const char *directive, const char *table, NullsRow *r) {
  char text[1024];
  int len = snprintf(text, sizeof text, "%sINSERT INTO %s (k", directive, table);
  for (int c = 1; c <= kNullColumns; ++c) len += snprintf(text + len, sizeof text - (size_t)len, ", c%d", c);
  len += snprintf(text + len, sizeof text - (size_t)len, ") VALUES (?");
  for (int c = 1; c <= kNullColumns; ++c) len += snprintf(text + len, sizeof text - (size_t)len, ", ?");
  snprintf(text + len, sizeof text - (size_t)len, ")");
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  SQLRETURN rc = SQLPrepare(h, (SQLCHAR *)text, SQL_NTS);
  Diag g = diag(SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_SUCCESS, "SQLPrepare %s: %d [%s] %.300s", text, rc, g.state, g.msg);
  bindNullsRow(h, r);
  return h;
}

/* Prepared loads of three executions, NULL in every column (each bound
   with its type) in execution nNullAt, auto-commit off: read from a second
   connection, each table holds what a plain prepared INSERT of the same
   values stores, every row once, the NULLs in row nNullAt alone. A text
   bound to the INTEGER column (whose load field is INTEGER, or BIGINT when
   NULLs alone set it) fails with 515 and sends nothing. */
static void preparedLoadNulls(SQLHENV henv, SQLHDBC watch) {
  static const Param none[4] = {{0, 0, NULL}};
  char conn[1200];
  snprintf(conn, sizeof conn, "%s;sessions=2", g_conn);
  for (int nNullAt = 1; nNullAt <= 3; ++nNullAt) {
    char table[32], ref[32], text[1024];
    snprintf(table, sizeof table, "pn_%d", nNullAt);
    snprintf(ref, sizeof ref, "pn_ref_%d", nNullAt);
    for (int i = 0; i < 2; ++i) {
      int len = snprintf(text, sizeof text, "CREATE TABLE %s (k INTEGER", i ? ref : table);
      for (int c = 1; c <= kNullColumns; ++c)
        len += snprintf(text + len, sizeof text - (size_t)len, ", c%d %s", c, g_nullColumns[c - 1].decl);
      snprintf(text + len, sizeof text - (size_t)len, ")");
      runSql(watch, text);
    }
    SQLHDBC hdbc = connectTo(henv, conn);
    SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
    NullsRow r;
    SQLHSTMT hLoad = preparedNullsInsert(hdbc, "{fn quelmark_require_rushfill}", table, &r);
    SQLHSTMT hPlain = preparedNullsInsert(hdbc, "", ref, &r);
    for (int k = 1; k <= 3; ++k) {
      setNullsRow(&r, k, k == nNullAt);
      SQLRETURN rc = SQLExecute(hLoad);
      Diag g = diag(SQL_HANDLE_STMT, hLoad);
      CHECK(rc == SQL_SUCCESS, "%s: SQLExecute %d: %d [%s] %.300s", table, k, rc, g.state, g.msg);
      rc = SQLExecute(hPlain);
      g = diag(SQL_HANDLE_STMT, hPlain);
      CHECK(rc == SQL_SUCCESS, "%s: SQLExecute %d: %d [%s] %.300s", ref, k, rc, g.state, g.msg);
    }
    /* The INTEGER column bound to a text. */
    setNullsRow(&r, 4, 0);
    snprintf(r.text[2], sizeof r.text[2], "4");
    SQLLEN nts = SQL_NTS;
    SQLBindParameter(hLoad, 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 8, 0, r.text[2], 16, &nts);
    SQLRETURN rc = SQLExecute(hLoad);
    Diag g = diag(SQL_HANDLE_STMT, hLoad);
    char want[160];
    snprintf(want, sizeof want, "[Error 515] [SQLState HY000] Bound parameter 4 type VARCHAR (448) differs from "
             "expected type %s", nNullAt == 1 ? "BIGINT (600)" : "INTEGER (496)");
    CHECK(rc == SQL_ERROR && strstr(g.msg, want), "%s: a text for the INTEGER column: %d [%s] %.300s", table, rc,
          g.state, g.msg);
    SQLFreeHandle(SQL_HANDLE_STMT, hLoad);
    SQLFreeHandle(SQL_HANDLE_STMT, hPlain);
    rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
    CHECK(rc == SQL_SUCCESS, "%s: SQLEndTran: %d", table, rc);
    closeConnection(hdbc);
    snprintf(text, sizeof text, "SELECT * FROM %s ORDER BY k", ref);
    char *want_rows = queryRows(watch, text, none);
    snprintf(text, sizeof text, "SELECT * FROM %s ORDER BY k", table);
    char *got = queryRows(watch, text, none);
    CHECK(got && want_rows && lines(got) == 3 && strcmp(got, want_rows) == 0,
          "%s: the load's table holds\n%s instead of\n%s", table, got ? got : "(failed)",
          want_rows ? want_rows : "(failed)");
    free(got);
    free(want_rows);
    for (int c = 1; c <= kNullColumns; ++c) {
      snprintf(text, sizeof text, "SELECT SUM(k) FROM %s WHERE c%d IS NULL", table, c);
      CHECK(queryLong(watch, text) == nNullAt, "%s: the NULL of %s is not in row %d", table,
            g_nullColumns[c - 1].decl, nNullAt);
    }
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
  preparedLoadNulls(henv, hdbc);
  preparedTransactionEnds(henv, hdbc);
  preparedProcedure(hdbc);
  closeConnection(hdbc);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  if (!failures) printf("odbcbulkprep: all checks passed\n");
  return failures ? 1 : 0;
}
