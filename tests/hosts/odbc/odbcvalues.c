/* Values through unixODBC's driver manager against the simulated server,
 * each judged by what a second connection reads back:
 *   ci     parameters sent as their SQL types (intervals of every kind with
 *          short fields; texts that are no number or no date refused before
 *          anything is stored; a date sent as a timestamp), wide texts of
 *          half units or lone surrogates, FLOAT texts within the display
 *          size the driver reports, the texts of every column type within
 *          its sizes, each column type against its row of the type
 *          catalogue, empty values read in pieces (a query of the length
 *          alone of one leaves it for the read after), a value read in
 *          pieces of both text forms (first one, then the other; and
 *          alternately), SQL_C_BINARY pieces among text pieces of texts,
 *          byte strings, numbers and dates, queries of the length alone
 *          in another form between pieces, and the column attributes an
 *          ODBC 2 application asks for;
 *   sweep  every C type against every SQL type it may be bound as (ODBC's
 *          conversion table): valid boundary values stored and read back
 *          by a second connection, invalid ones refused with nothing
 *          stored; then every column type read into every C type; counts
 *          on standard output (run by hand: tests/hosts/hw_value_sweep.sh).
 *   pieces random sequences of SQLGetData calls of every C type alone, and
 *          each call against the same call without those that must leave
 *          it alone (the sweep's last parts but one; by hand).
 *   odbcvalues <driver name> <driver library> ci|sweep|pieces
 * The server's address comes from QM_SERVER_HOST, QM_SERVER_PORT,
 * QM_SERVER_USER and QM_SERVER_PASSWORD. Exit 0: all checks passed; 1: a
 * check failed. */
#define _DEFAULT_SOURCE
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <dlfcn.h>
#include <errno.h>
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "odbccheck.h"

static char g_conn[1024];
static SQLHENV g_env;
static SQLHDBC g_app, g_judge;  /* the application's connection and the one that reads back */

/* The calls that read values in pieces (readMixed, readRowsMixed): the
 * driver manager's on g_judge, or the driver's own entry points on a
 * connection of their own (useDriverCalls), which take what the manager
 * refuses itself: SQLGetData into a NULL buffer (HY009 from the manager). */
static struct {
  SQLRETURN (*alloc)(SQLSMALLINT, SQLHANDLE, SQLHANDLE *);
  SQLRETURN (*execDirect)(SQLHSTMT, SQLCHAR *, SQLINTEGER);
  SQLRETURN (*fetch)(SQLHSTMT);
  SQLRETURN (*getData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *);
  DiagRecCall diagRec;
  SQLRETURN (*freeHandle)(SQLSMALLINT, SQLHANDLE);
  SQLHDBC dbc;
} g_reader = {SQLAllocHandle, SQLExecDirect, SQLFetch, SQLGetData, SQLGetDiagRec, SQLFreeHandle, SQL_NULL_HDBC};
static const char *g_driverLibrary;

/* Switches g_reader to the driver's own entry points (g_driverLibrary);
 * 0 when they cannot be had. */
static int useDriverCalls(void) {
  static void *so;
  if (so == NULL) so = dlopen(g_driverLibrary, RTLD_NOW | RTLD_LOCAL);
  CHECK(so != NULL, "dlopen %s: %s", g_driverLibrary, dlerror());
  if (so == NULL) return 0;
  SQLRETURN (*setEnv)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*connect)(SQLHDBC, SQLHWND, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT, SQLSMALLINT *, SQLUSMALLINT);
  *(void **)(&g_reader.alloc) = dlsym(so, "HwSQLAllocHandle");
  *(void **)(&g_reader.execDirect) = dlsym(so, "HwSQLExecDirect");
  *(void **)(&g_reader.fetch) = dlsym(so, "HwSQLFetch");
  *(void **)(&g_reader.getData) = dlsym(so, "HwSQLGetData");
  *(void **)(&g_reader.diagRec) = dlsym(so, "HwSQLGetDiagRec");
  *(void **)(&g_reader.freeHandle) = dlsym(so, "HwSQLFreeHandle");
  *(void **)(&setEnv) = dlsym(so, "HwSQLSetEnvAttr");
  *(void **)(&connect) = dlsym(so, "HwSQLDriverConnect");
  /* The driver's own connection string: no DRIVER key. */
  const char *p = strchr(g_conn, ';');
  SQLHENV env = SQL_NULL_HENV;
  g_reader.alloc(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  setEnv(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  g_reader.alloc(SQL_HANDLE_DBC, env, &g_reader.dbc);
  const SQLRETURN rc = connect(g_reader.dbc, NULL, (SQLCHAR *)(p != NULL ? p + 1 : g_conn), SQL_NTS, NULL, 0, NULL,
                               SQL_DRIVER_NOPROMPT);
  CHECK(SQL_SUCCEEDED(rc), "the driver's own connect: %d", rc);
  return SQL_SUCCEEDED(rc);
}

/* Back to the driver manager's calls (the driver's connection stays). */
static void useManagerCalls(void) {
  g_reader.alloc = SQLAllocHandle;
  g_reader.execDirect = SQLExecDirect;
  g_reader.fetch = SQLFetch;
  g_reader.getData = SQLGetData;
  g_reader.diagRec = SQLGetDiagRec;
  g_reader.freeHandle = SQLFreeHandle;
  g_reader.dbc = SQL_NULL_HDBC;
}

/* The first row of sql through g_reader (none when it fails). */
static SQLHSTMT readerRow(const char *sql) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  g_reader.alloc(SQL_HANDLE_STMT, g_reader.dbc != SQL_NULL_HDBC ? g_reader.dbc : g_judge, &h);
  if (!SQL_SUCCEEDED(g_reader.execDirect(h, (SQLCHAR *)sql, SQL_NTS)) || !SQL_SUCCEEDED(g_reader.fetch(h))) {
    g_reader.freeHandle(SQL_HANDLE_STMT, h);
    return SQL_NULL_HSTMT;
  }
  return h;
}

/* One parameter buffer, large enough for any C type. */
typedef union {
  char c[256];
  SQLWCHAR w[128];
  unsigned char b[256];
  SQL_NUMERIC_STRUCT num;
  SQLINTEGER l;
  SQLUINTEGER ul;
  SQLSMALLINT s;
  SQLUSMALLINT us;
  signed char t;
  unsigned char ut;
  SQLBIGINT sb;
  SQLUBIGINT ub;
  SQLREAL f;
  SQLDOUBLE d;
  SQL_DATE_STRUCT date;
  SQL_TIME_STRUCT time;
  SQL_TIMESTAMP_STRUCT ts;
  SQL_INTERVAL_STRUCT iv;
} Buf;

/* Executes `sql` with one parameter bound as given; the return code, the
 * first record in *d. */
static SQLRETURN execWith(SQLHDBC hdbc, const char *sql, SQLSMALLINT ctype, SQLSMALLINT sqltype, SQLULEN size,
                          SQLSMALLINT digits, Buf *in, SQLLEN buflen, SQLLEN *ind, Diag *d) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  SQLRETURN rc = SQLBindParameter(h, 1, SQL_PARAM_INPUT, ctype, sqltype, size, digits, in, buflen, ind);
  if (SQL_SUCCEEDED(rc)) rc = SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
  *d = diag(SQL_HANDLE_STMT, h);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  return rc;
}

/* A statement of the judge's reading `sql`, on its first row (NULL when
 * the query or the fetch failed). */
static SQLHSTMT judgeRow(const char *sql) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, g_judge, &h);
  if (!SQL_SUCCEEDED(SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS)) || !SQL_SUCCEEDED(SQLFetch(h))) {
    SQLFreeHandle(SQL_HANDLE_STMT, h);
    return SQL_NULL_HSTMT;
  }
  return h;
}

static long rowsWith(const char *table, long k) {
  char sql[256];
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s WHERE k = %ld", table, k);
  return queryLong(g_judge, sql);
}

static void wide(const char *s, SQLWCHAR *w, size_t n) {
  size_t i = 0;
  for (; s[i] && i + 1 < n; ++i) w[i] = (SQLWCHAR)(unsigned char)s[i];
  w[i] = 0;
}

/* ======================================================================
 * ci
 * ====================================================================== */

typedef struct {
  SQLSMALLINT ctype;
  int negative;
  SQLUINTEGER f[5];     /* year or day, month or hour, minute, second, fraction (ns) */
  const char *state;    /* NULL: stored and read back; else the SQLSTATE */
} IntervalCase;

/* Every interval kind, its fields short (one digit where it may), as the
 * interval SQL type of its own kind into a VARCHAR column, read back by the
 * judge in the same C type. */
static void intervals(void) {
  static const IntervalCase CASES[] = {
      {SQL_C_INTERVAL_DAY_TO_SECOND, 0, {3, 4, 5, 6, 0}, NULL},
      {SQL_C_INTERVAL_DAY_TO_SECOND, 0, {0, 0, 0, 0, 0}, NULL},
      {SQL_C_INTERVAL_DAY_TO_SECOND, 1, {3, 4, 5, 6, 0}, NULL},
      {SQL_C_INTERVAL_DAY_TO_SECOND, 0, {99, 23, 59, 59, 999999000}, NULL},
      {SQL_C_INTERVAL_DAY, 0, {5}, NULL},
      {SQL_C_INTERVAL_YEAR, 0, {1}, NULL},
      {SQL_C_INTERVAL_MONTH, 0, {0, 11}, NULL},
      {SQL_C_INTERVAL_HOUR, 0, {0, 7}, NULL},
      {SQL_C_INTERVAL_MINUTE, 1, {0, 0, 59}, NULL},
      {SQL_C_INTERVAL_SECOND, 0, {0, 0, 0, 5, 0}, NULL},
      {SQL_C_INTERVAL_SECOND, 0, {0, 0, 0, 9999, 1000}, NULL},
      {SQL_C_INTERVAL_YEAR_TO_MONTH, 0, {1, 3}, NULL},
      {SQL_C_INTERVAL_YEAR_TO_MONTH, 0, {9999, 11}, NULL},
      {SQL_C_INTERVAL_YEAR_TO_MONTH, 1, {9999, 11}, NULL},
      {SQL_C_INTERVAL_HOUR_TO_MINUTE, 0, {0, 1, 2}, NULL},
      {SQL_C_INTERVAL_HOUR_TO_MINUTE, 0, {0, 23, 59}, NULL},
      {SQL_C_INTERVAL_MINUTE_TO_SECOND, 0, {0, 0, 1, 2}, NULL},
      {SQL_C_INTERVAL_HOUR_TO_SECOND, 0, {0, 1, 2, 3}, NULL},
      {SQL_C_INTERVAL_DAY_TO_MINUTE, 0, {1, 2, 3}, NULL},
      {SQL_C_INTERVAL_DAY_TO_HOUR, 0, {1, 2}, NULL},
      /* A leading field past the four digits the database keeps. */
      {SQL_C_INTERVAL_DAY, 0, {4294967295u}, "22015"},
      {SQL_C_INTERVAL_DAY_TO_SECOND, 0, {10000, 0, 0, 0, 0}, "22015"},
      {SQL_C_INTERVAL_HOUR_TO_MINUTE, 0, {0, 1, 60}, "22015"},
  };
  runSql(g_app, "CREATE TABLE ovi (k INTEGER, v VARCHAR(40))");
  for (size_t i = 0; i < sizeof CASES / sizeof CASES[0]; ++i) {
    const IntervalCase *c = &CASES[i];
    Buf in;
    memset(&in, 0, sizeof in);
    in.iv.interval_type = (SQLINTERVAL)(c->ctype - 100);
    in.iv.interval_sign = c->negative ? SQL_TRUE : SQL_FALSE;
    memcpy(&in.iv.intval, c->f, sizeof c->f);
    SQLLEN ind = sizeof in.iv;
    char sql[128];
    snprintf(sql, sizeof sql, "INSERT INTO ovi VALUES (%zu, ?)", i + 1);
    Diag d;
    SQLRETURN rc = execWith(g_app, sql, c->ctype, c->ctype, 0, 6, &in, 0, &ind, &d);
    if (c->state) {
      CHECK(rc == SQL_ERROR && strcmp(d.state, c->state) == 0, "interval %d case %zu: %d [%s] %s (want %s)", c->ctype,
            i + 1, rc, d.state, d.msg, c->state);
      CHECK(rowsWith("ovi", (long)i + 1) == 0, "interval case %zu: nothing stored", i + 1);
      continue;
    }
    CHECK(rc == SQL_SUCCESS, "interval %d case %zu: %d [%s] %s", c->ctype, i + 1, rc, d.state, d.msg);
    snprintf(sql, sizeof sql, "SELECT v FROM ovi WHERE k = %zu", i + 1);
    SQLHSTMT h = judgeRow(sql);
    CHECK(h != SQL_NULL_HSTMT, "interval case %zu read back", i + 1);
    if (!h) continue;
    SQL_INTERVAL_STRUCT out;
    memset(&out, 0xEE, sizeof out);
    SQLLEN n = 0;
    rc = SQLGetData(h, 1, c->ctype, &out, sizeof out, &n);
    char text[64] = "";
    SQLGetData(h, 1, SQL_C_CHAR, text, sizeof text, &n);
    SQL_INTERVAL_STRUCT want = in.iv;
    want.intval.day_second.fraction /= 1000; /* read back as the digits stored: microseconds */
    int same = rc == SQL_SUCCESS && out.interval_type == want.interval_type &&
               out.interval_sign == (c->negative ? SQL_TRUE : SQL_FALSE);
    const SQLUINTEGER *got = &out.intval.day_second.day, *exp = &want.intval.day_second.day;
    const int ym = c->ctype == SQL_C_INTERVAL_YEAR || c->ctype == SQL_C_INTERVAL_MONTH ||
                   c->ctype == SQL_C_INTERVAL_YEAR_TO_MONTH;
    for (int k = 0; k < (ym ? 2 : 5); ++k) same = same && got[k] == exp[k];
    CHECK(same, "interval %d case %zu came back different (stored as '%s', rc %d)", c->ctype, i + 1, text, rc);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
}

typedef struct {
  const char *column;
  SQLSMALLINT ctype, sqltype;
  const char *text;     /* SQL_C_CHAR text, or NULL for the buffer below */
  const char *state;    /* NULL: stored */
  const char *back;     /* the column read back as SQL_C_CHAR when stored */
} ValueCase;

/* Texts that are no value of their SQL type are refused before anything is
 * stored; values of another type are converted by ODBC's rules. */
static void conversions(void) {
  static const ValueCase CASES[] = {
      {"i", SQL_C_CHAR, SQL_INTEGER, "abc", "22018", NULL},
      {"i", SQL_C_CHAR, SQL_INTEGER, "99999999999", "22003", NULL},
      {"i", SQL_C_CHAR, SQL_INTEGER, "1.5", "22001", NULL},
      {"i", SQL_C_CHAR, SQL_INTEGER, " 42 ", NULL, "42"},
      {"i", SQL_C_CHAR, SQL_INTEGER, "1e3", NULL, "1000"},
      {"g", SQL_C_CHAR, SQL_BIGINT, "9223372036854775808", "22003", NULL},
      {"g", SQL_C_CHAR, SQL_BIGINT, "-9223372036854775808", NULL, "-9223372036854775808"},
      {"d", SQL_C_CHAR, SQL_TYPE_DATE, "1900-02-29", "22008", NULL},
      {"d", SQL_C_CHAR, SQL_TYPE_DATE, "2023-02-29", "22008", NULL},
      {"d", SQL_C_CHAR, SQL_TYPE_DATE, "2024-02-29 10:00:00", "22008", NULL},
      {"d", SQL_C_CHAR, SQL_TYPE_DATE, "29/02/2024", "22018", NULL},
      {"d", SQL_C_CHAR, SQL_TYPE_DATE, "2000-02-29", NULL, "2000-02-29"},
      {"ts", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, "2024-02-30 00:00:00", "22008", NULL},
      {"ts", SQL_C_TYPE_DATE, SQL_TYPE_TIMESTAMP, NULL, NULL, "2024-02-29 00:00:00.000000"},
      {"b", SQL_C_CHAR, SQL_VARBINARY, "0aFF", NULL, "0aff"},
      {"b", SQL_C_CHAR, SQL_VARBINARY, "xyz", "22018", NULL},
      /* Bytes that are no UTF-8 text; ODBC's escape forms of dates and times. */
      {"v", SQL_C_CHAR, SQL_VARCHAR, "a\xff" "b", "22018", NULL},
      {"v", SQL_C_CHAR, SQL_VARCHAR, "\xc3\xa9", NULL, "\xc3\xa9"},
      {"d", SQL_C_CHAR, SQL_TYPE_DATE, "{d '2024-01-01'}", NULL, "2024-01-01"},
      {"t", SQL_C_CHAR, SQL_TYPE_TIME, "{t '12:00:01'}", NULL, "12:00:01.000000"},
      {"ts", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, "{ts '2024-01-01 12:00:00.5'}", NULL, "2024-01-01 12:00:00.500000"},
      {"ts", SQL_C_CHAR, SQL_TYPE_TIMESTAMP, "{t '2024-01-01'}", "22018", NULL},
  };
  runSql(g_app, "CREATE TABLE ovr (k INTEGER, i INTEGER, g BIGINT, d DATE, t TIME(6), ts TIMESTAMP(6), v VARCHAR(20), "
                "b VARBYTE(4))");
  for (size_t i = 0; i < sizeof CASES / sizeof CASES[0]; ++i) {
    const ValueCase *c = &CASES[i];
    Buf in;
    memset(&in, 0, sizeof in);
    SQLLEN ind = SQL_NTS, buflen = 0;
    if (c->text) {
      strcpy(in.c, c->text);
      buflen = sizeof in.c;
    } else {
      in.date.year = 2024, in.date.month = 2, in.date.day = 29;
      ind = sizeof in.date;
    }
    char sql[128];
    snprintf(sql, sizeof sql, "INSERT INTO ovr (k, %s) VALUES (%zu, ?)", c->column, i + 1);
    Diag d;
    SQLRETURN rc = execWith(g_app, sql, c->ctype, c->sqltype, 0, 0, &in, buflen, &ind, &d);
    if (c->state) {
      CHECK(rc == SQL_ERROR && strcmp(d.state, c->state) == 0, "'%s' as %d: %d [%s] %s (want %s)",
            c->text ? c->text : "", c->sqltype, rc, d.state, d.msg, c->state);
      CHECK(rowsWith("ovr", (long)i + 1) == 0, "'%s' as %d: nothing stored", c->text ? c->text : "", c->sqltype);
      continue;
    }
    CHECK(rc == SQL_SUCCESS, "'%s' as %d: %d [%s] %s", c->text ? c->text : "", c->sqltype, rc, d.state, d.msg);
    snprintf(sql, sizeof sql, "SELECT %s FROM ovr WHERE k = %zu", c->column, i + 1);
    SQLHSTMT h = judgeRow(sql);
    char back[128] = "";
    SQLLEN n = 0;
    CHECK(h && SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_CHAR, back, sizeof back, &n)) && strcmp(back, c->back) == 0,
          "'%s' as %d read back as '%s', want '%s'", c->text ? c->text : "", c->sqltype, back, c->back);
    if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
  /* Wide texts: half a UTF-16 unit (HY090) and a lone surrogate (22018). */
  Buf in;
  wide("abcdef", in.w, 128);
  SQLLEN ind = 11;
  Diag d;
  SQLRETURN rc = execWith(g_app, "INSERT INTO ovr (k, v) VALUES (100, ?)", SQL_C_WCHAR, SQL_WVARCHAR, 20, 0, &in,
                          sizeof in.w, &ind, &d);
  CHECK(rc == SQL_ERROR && strcmp(d.state, "HY090") == 0, "wide text of 11 bytes: %d [%s] %s", rc, d.state, d.msg);
  in.w[1] = 0xD800;
  ind = SQL_NTS;
  rc = execWith(g_app, "INSERT INTO ovr (k, v) VALUES (101, ?)", SQL_C_WCHAR, SQL_WVARCHAR, 20, 0, &in, sizeof in.w,
                &ind, &d);
  CHECK(rc == SQL_ERROR && strcmp(d.state, "22018") == 0, "lone surrogate: %d [%s] %s", rc, d.state, d.msg);
  CHECK(rowsWith("ovr", 100) == 0 && rowsWith("ovr", 101) == 0, "no wide text stored");
}

/* FLOAT read into a character buffer of the display size the driver
 * reports (and one for the terminator), as isql sizes it: the text fits,
 * uncut, and reads back as the same double; ordinary values keep their
 * plain text. */
static void floatTexts(void) {
  static const struct {
    double d;
    const char *text;  /* NULL: any exact text */
  } VALUES[] = {
      {-1.2345678901234568e-05, NULL}, {1e22, NULL}, {1e-21, NULL}, {5e-324, NULL}, {DBL_MAX, NULL},
      {-DBL_MAX, NULL}, {2.2250738585072014e-308, NULL}, {-1.7976931348623157e+300, NULL},
      {0.1, "0.1"}, {123456789.123, "123456789.123"}, {2.5, "2.5"}, {1.0 / 3.0, "0.3333333333333333"},
      {1e21, "1000000000000000000000"},
  };
  const size_t n = sizeof VALUES / sizeof VALUES[0];
  runSql(g_app, "CREATE TABLE ovf (k INTEGER, f FLOAT)");
  for (size_t i = 0; i < n; ++i) {
    Buf in;
    in.d = VALUES[i].d;
    SQLLEN ind = sizeof in.d;
    char sql[128];
    snprintf(sql, sizeof sql, "INSERT INTO ovf VALUES (%zu, ?)", i);
    Diag d;
    SQLRETURN rc = execWith(g_app, sql, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &in, 0, &ind, &d);
    CHECK(rc == SQL_SUCCESS, "insert %.17g: %d [%s] %s", VALUES[i].d, rc, d.state, d.msg);
  }
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, g_judge, &h);
  CHECK(SQL_SUCCEEDED(SQLExecDirect(h, (SQLCHAR *)"SELECT f FROM ovf ORDER BY k", SQL_NTS)), "select the doubles");
  SQLLEN display = 0;
  CHECK(SQL_SUCCEEDED(SQLColAttribute(h, 1, SQL_DESC_DISPLAY_SIZE, NULL, 0, NULL, &display)) && display == 24,
        "FLOAT display size %ld", (long)display);
  for (size_t i = 0; i < n; ++i) {
    CHECK(SQL_SUCCEEDED(SQLFetch(h)), "fetch %zu", i);
    char text[64];
    SQLLEN len = 0;
    SQLRETURN rc = SQLGetData(h, 1, SQL_C_CHAR, text, display + 1, &len);
    const double back = strtod(text, NULL);
    CHECK(rc == SQL_SUCCESS && (SQLLEN)strlen(text) == len && len <= display &&
              memcmp(&back, &VALUES[i].d, sizeof back) == 0,
          "%.17g read as '%s' (%d, length %ld)", VALUES[i].d, text, rc, (long)len);
    if (VALUES[i].text) CHECK(strcmp(text, VALUES[i].text) == 0, "%.17g read as '%s'", VALUES[i].d, text);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);
}

/* Values at the limits of each column type, read as SQL_C_CHAR into a
 * buffer of the display size the driver reports (and one for the
 * terminator), as isql sizes it (a character column's UTF-8 text: into its
 * octet length), as SQL_C_WCHAR into twice that, and as SQL_C_BINARY into
 * the octet length (a number's or a date's text: the display size): each
 * read whole, its characters within the display size, the column size
 * SQLDescribeCol gives that of SQL_DESC_LENGTH; a floating NUMBER's text
 * reads back as its value. */
static void textSizes(void) {
  static const struct {
    const char *decl, *values[4];
  } COLUMNS[] = {
      {"VARCHAR(10)", {"'\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9'",
                       "'\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
                       "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac'"}},
      {"CHAR(5)", {"'\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9'", "'a'"}},
      /* Characters beyond U+FFFF take two units of the length: five do not
       * fit a VARCHAR(5) (the session's mode cuts them to two). */
      {"VARCHAR(5)", {"'\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80'",
                      "'\xf0\x9f\x98\x80\xf0\x9f\x98\x80" "a'"}},
      {"CHAR(3)", {"'\xf0\x9f\x98\x80" "a'", "'\xf0\x9f\x98\x80\xf0\x9f\x98\x80'"}},
      {"VARBYTE(4)", {"X'01FF0010'"}},
      {"BYTE(4)", {"X'FFFFFFFF'", "X'00'"}},
      /* Bytes beyond a BLOB's length: cut as a VARBYTE's (the session's mode). */
      {"BLOB(4)", {"X'01FF0010'", "X'01FF001020'"}},
      {"NUMBER", {"'-1.234567890123456789012345678901234567891e-130'", "'1e-130'",
                  "'-9.999999999999999999999999999999999999999e125'", "'0.1'"}},
      {"NUMBER(38,38)", {"'-0.99999999999999999999999999999999999999'"}},
      {"NUMBER(10,2)", {"'-99999999.99'"}},
      /* A scale above the precision: zeros after the point ("-.00999"); past
       * the floating NUMBER's 47 characters, a double's text; a precision
       * above the catalogue's 38 too. */
      {"NUMBER(3,5)", {"'-0.00999'", "'0.00001'"}},
      {"NUMBER(3,44)", {"'-9.99e-42'"}},
      {"NUMBER(38,110)", {"'-1.2345678901234567890123456789012345678e-73'"}},
      {"NUMBER(39,2)", {"'-9999999999999999999999999999999999999.99'"}},
      {"DECIMAL(38,38)", {"'-0.99999999999999999999999999999999999999'"}},
      {"DECIMAL(38,0)", {"'-99999999999999999999999999999999999999'"}},
      {"FLOAT", {"-1.7976931348623157e308", "-2.2250738585072014e-308"}},
      {"BIGINT", {"-9223372036854775808"}},
      {"INTEGER", {"-2147483648"}},
      {"SMALLINT", {"-32768"}},
      {"BYTEINT", {"-128"}},
      {"DATE", {"'9999-12-31'"}},
      {"TIME(6)", {"'23:59:59.999999'"}},
      {"TIME(6) WITH TIME ZONE", {"'23:59:59.999999-12:59'"}},
      {"TIMESTAMP(0)", {"'9999-12-31 23:59:59'"}},
      {"TIMESTAMP(6) WITH TIME ZONE", {"'9999-12-31 23:59:59.999999+14:00'"}},
  };
  char sql[256];
  for (size_t t = 0; t < sizeof COLUMNS / sizeof COLUMNS[0]; ++t) {
    const char *decl = COLUMNS[t].decl;
    snprintf(sql, sizeof sql, "CREATE TABLE osz%zu (k INTEGER, v %s)", t, decl);
    runSql(g_app, sql);
    int nValues = 0;
    for (; nValues < 4 && COLUMNS[t].values[nValues]; ++nValues) {
      snprintf(sql, sizeof sql, "INSERT INTO osz%zu VALUES (%d, %s)", t, nValues, COLUMNS[t].values[nValues]);
      Diag d;
      SQLRETURN rc = execSql(g_app, sql, &d);
      CHECK(SQL_SUCCEEDED(rc), "%s: %s: %d [%s] %s", decl, sql, rc, d.state, d.msg);
    }
    snprintf(sql, sizeof sql, "SELECT v FROM osz%zu ORDER BY k", t);
    /* Each C type on a fresh execution (a value is read once). */
    for (int k = 0; k < 3; ++k) {
      const SQLSMALLINT ctype = k == 0 ? SQL_C_CHAR : k == 1 ? SQL_C_WCHAR : SQL_C_BINARY;
      SQLHSTMT h = SQL_NULL_HSTMT;
      SQLAllocHandle(SQL_HANDLE_STMT, g_judge, &h);
      CHECK(SQL_SUCCEEDED(SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS)), "%s: select", decl);
      SQLULEN size = 0;
      SQLSMALLINT type = 0;
      SQLLEN display = 0, octets = 0, length = 0;
      SQLDescribeCol(h, 1, NULL, 0, NULL, &type, &size, NULL, NULL);
      SQLColAttribute(h, 1, SQL_DESC_DISPLAY_SIZE, NULL, 0, NULL, &display);
      SQLColAttribute(h, 1, SQL_DESC_OCTET_LENGTH, NULL, 0, NULL, &octets);
      SQLColAttribute(h, 1, SQL_DESC_LENGTH, NULL, 0, NULL, &length);
      CHECK(display > 0 && display < 200 && octets > 0 && (SQLLEN)size == length,
            "%s: size %lu, length %ld, display %ld", decl, (unsigned long)size, (long)length, (long)display);
      /* The octet length counts a character or binary column's bytes (a
       * number's, a date's, its C struct's). */
      const int text = type == SQL_CHAR || type == SQL_VARCHAR || type == SQL_LONGVARCHAR;
      const int binary = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
      for (int r = 0; r < nValues; ++r) {
        const char *value = COLUMNS[t].values[r];
        CHECK(SQL_SUCCEEDED(SQLFetch(h)), "%s: fetch %d", decl, r);
        union {
          char c[512];
          SQLWCHAR w[512];
        } buf;
        SQLLEN n = 0;
        const SQLLEN room = ctype == SQL_C_CHAR    ? (text ? octets : display) + 1
                            : ctype == SQL_C_WCHAR ? (display + 1) * 2
                            : text || binary       ? octets
                                                   : display;
        SQLRETURN rc = SQLGetData(h, 1, ctype, buf.c, room, &n);
        Diag d = diag(SQL_HANDLE_STMT, h);
        CHECK(rc == SQL_SUCCESS, "%s: %s as C type %d into %ld bytes (display size %ld, octet length %ld): %d [%s] %s",
              decl, value, ctype, (long)room, (long)display, (long)octets, rc, d.state, d.msg);
        if (rc != SQL_SUCCESS) continue;
        if (ctype == SQL_C_CHAR) {
          long chars = 0;
          for (SQLLEN i = 0; i < n; ++i) chars += ((unsigned char)buf.c[i] & 0xC0) != 0x80;
          CHECK(chars <= display && (size_t)n == strlen(buf.c) && (!text || n <= octets),
                "%s: %s is %ld bytes, %ld characters (display size %ld, octet length %ld)", decl, value, (long)n,
                chars, (long)display, (long)octets);
          if (strncmp(decl, "NUMBER", 6) == 0) {
            char want[128];
            snprintf(want, sizeof want, "%.*s", (int)strlen(value) - 2, value + 1);
            CHECK(strtod(buf.c, NULL) == strtod(want, NULL), "%s read as '%s'", want, buf.c);
          }
        }
      }
      SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
  }
}

/* A text column of the type catalogue's row (one of SQLGetTypeInfo's rows
 * for a type; NULL reads as an empty text or -1). */
typedef struct {
  char name[129], prefix[129], suffix[129];
  SQLLEN size, searchable, unsignedness, minScale, maxScale, radix;
} CatalogueRow;

/* Every column type the server describes, at the limits the catalogue
 * gives (and the floating NUMBER, NUMBER(p,s) of scales above their
 * precision, the zones of times and timestamps): SQLGetTypeInfo of the SQL
 * type that SQLDescribeCol reports has a row named as SQL_DESC_TYPE_NAME
 * names the column, whose COLUMN_SIZE holds the column size, whose scales
 * hold its decimal digits, and whose literal prefix and suffix,
 * searchability, sign and radix are the column's attributes. */
static void typeCatalogue(void) {
  static const char *DECLS[] = {
      "BYTEINT", "SMALLINT", "INTEGER", "BIGINT", "FLOAT", "DECIMAL(38,38)", "DECIMAL(38,0)", "DECIMAL(1,0)",
      "NUMBER", "NUMBER(38,0)", "NUMBER(38,38)", "NUMBER(1,0)", "NUMBER(3,5)", "NUMBER(3,44)", "NUMBER(3,168)",
      "NUMBER(38,110)", "NUMBER(39,2)", "VARCHAR(32000)", "VARCHAR(1)", "CHAR(32000)", "CHAR(1)", "CLOB(1000)",
      "VARBYTE(64000)", "BYTE(64000)", "BYTE(1)", "BLOB", "DATE", "TIME(0)", "TIME(6)", "TIME(6) WITH TIME ZONE",
      "TIMESTAMP(0)", "TIMESTAMP(6)", "TIMESTAMP(6) WITH TIME ZONE",
  };
  const size_t n = sizeof DECLS / sizeof DECLS[0];
  char sql[2048];
  size_t at = (size_t)snprintf(sql, sizeof sql, "CREATE TABLE ocat (");
  for (size_t i = 0; i < n; ++i) at += (size_t)snprintf(sql + at, sizeof sql - at, "%sc%zu %s", i ? ", " : "", i, DECLS[i]);
  snprintf(sql + at, sizeof sql - at, ")");
  runSql(g_app, sql);
  SQLHSTMT h = SQL_NULL_HSTMT, ti = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, g_judge, &h);
  SQLAllocHandle(SQL_HANDLE_STMT, g_judge, &ti);
  CHECK(SQL_SUCCEEDED(SQLExecDirect(h, (SQLCHAR *)"SELECT * FROM ocat", SQL_NTS)), "select the catalogue's table");
  for (size_t i = 0; i < n; ++i) {
    const SQLUSMALLINT col = (SQLUSMALLINT)(i + 1);
    SQLSMALLINT type = 0, digits = 0;
    SQLULEN size = 0;
    char name[129] = "", prefix[129] = "", suffix[129] = "";
    SQLLEN searchable = -1, unsignedness = -1, radix = -1;
    SQLDescribeCol(h, col, NULL, 0, NULL, &type, &size, &digits, NULL);
    SQLColAttribute(h, col, SQL_DESC_TYPE_NAME, name, sizeof name, NULL, NULL);
    SQLColAttribute(h, col, SQL_DESC_LITERAL_PREFIX, prefix, sizeof prefix, NULL, NULL);
    SQLColAttribute(h, col, SQL_DESC_LITERAL_SUFFIX, suffix, sizeof suffix, NULL, NULL);
    SQLColAttribute(h, col, SQL_DESC_SEARCHABLE, NULL, 0, NULL, &searchable);
    SQLColAttribute(h, col, SQL_DESC_UNSIGNED, NULL, 0, NULL, &unsignedness);
    SQLColAttribute(h, col, SQL_DESC_NUM_PREC_RADIX, NULL, 0, NULL, &radix);
    SQLFreeStmt(ti, SQL_CLOSE);
    SQLRETURN rc = SQLGetTypeInfo(ti, type);
    CHECK(rc == SQL_SUCCESS, "%s: SQLGetTypeInfo(%d): %d", DECLS[i], type, rc);
    CatalogueRow r, found;
    int rows = 0, named = 0;
    while (SQLFetch(ti) == SQL_SUCCESS) {
      SQLLEN ind;
      memset(&r, 0, sizeof r);
      SQLGetData(ti, 1, SQL_C_CHAR, r.name, sizeof r.name, &ind);
      SQLLEN *nums[] = {&r.size, &r.searchable, &r.unsignedness, &r.minScale, &r.maxScale, &r.radix};
      const SQLUSMALLINT numCols[] = {3, 9, 10, 14, 15, 18};
      for (int k = 0; k < 6; ++k) {
        SQLINTEGER v = 0;
        SQLGetData(ti, numCols[k], SQL_C_SLONG, &v, 0, &ind);
        *nums[k] = ind == SQL_NULL_DATA ? -1 : v;
      }
      SQLGetData(ti, 4, SQL_C_CHAR, r.prefix, sizeof r.prefix, &ind);
      SQLGetData(ti, 5, SQL_C_CHAR, r.suffix, sizeof r.suffix, &ind);
      ++rows;
      if (strcmp(r.name, name) == 0) found = r, ++named;
    }
    CHECK(named == 1, "%s: SQL type %d named %s: %d of %d catalogue row(s) so named", DECLS[i], type, name, named, rows);
    if (named != 1) continue;
    CHECK((SQLLEN)size <= found.size, "%s: column size %lu, the catalogue's %ld", DECLS[i], (unsigned long)size,
          (long)found.size);
    CHECK((found.minScale == -1 || digits >= found.minScale) && (found.maxScale == -1 || digits <= found.maxScale),
          "%s: decimal digits %d, the catalogue's scales %ld to %ld", DECLS[i], digits, (long)found.minScale,
          (long)found.maxScale);
    CHECK(strcmp(prefix, found.prefix) == 0 && strcmp(suffix, found.suffix) == 0,
          "%s: literal '%s' '%s', the catalogue's '%s' '%s'", DECLS[i], prefix, suffix, found.prefix, found.suffix);
    CHECK(searchable == found.searchable && (found.unsignedness == -1 || unsignedness == found.unsignedness) &&
              radix == (found.radix == -1 ? 0 : found.radix),
          "%s: searchable %ld, unsigned %ld, radix %ld; the catalogue's %ld, %ld, %ld", DECLS[i], (long)searchable,
          (long)unsignedness, (long)radix, (long)found.searchable, (long)found.unsignedness, (long)found.radix);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, ti);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
}

/* An empty value read with SQLGetData, as bytes or as text: its length 0
 * at the first call, SQL_NO_DATA at the next. */
static void emptyPieces(void) {
  runSql(g_app, "CREATE TABLE ove (k INTEGER, v VARCHAR(10), b VARBYTE(10))");
  Buf in;
  SQLLEN ind = 0;
  Diag d;
  SQLRETURN rc = execWith(g_app, "INSERT INTO ove VALUES (1, '', ?)", SQL_C_BINARY, SQL_VARBINARY, 10, 0, &in, 0, &ind,
                          &d);
  CHECK(rc == SQL_SUCCESS, "insert empty values: %d [%s] %s", rc, d.state, d.msg);
  for (int col = 1; col <= 2; ++col) {
    for (int t = 0; t < 2; ++t) {
      const SQLSMALLINT ctype = t ? SQL_C_CHAR : SQL_C_BINARY;
      SQLHSTMT h = judgeRow("SELECT v, b FROM ove WHERE k = 1");
      CHECK(h != SQL_NULL_HSTMT, "read the empty values");
      if (!h) continue;
      char buf[16];
      SQLLEN n = 77;
      rc = SQLGetData(h, (SQLUSMALLINT)col, ctype, buf, sizeof buf, &n);
      CHECK(rc == SQL_SUCCESS && n == 0, "column %d as %d: first call %d, length %ld", col, ctype, rc, (long)n);
      n = 77;
      rc = SQLGetData(h, (SQLUSMALLINT)col, ctype, buf, sizeof buf, &n);
      CHECK(rc == SQL_NO_DATA && n == 77, "column %d as %d: second call %d, length %ld", col, ctype, rc, (long)n);
      SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
  }
}

/* A query of the length alone of an empty value (a NULL buffer through the
 * driver's own calls, BufferLength 0 through the manager's and the
 * driver's, a wide buffer of 1 byte) answers its length 0, writes nothing
 * and leaves the value: the read after it gets the empty value (its
 * terminator), the next one SQL_NO_DATA. Texts and byte strings, short and
 * long, into each C type that reads them in pieces. */
static void emptyLengthQueries(void) {
  static const char *const COLUMNS[] = {"VARCHAR(10)", "VARBYTE(10)", "CLOB", "BLOB"};
  static const SQLSMALLINT CTYPES[] = {SQL_C_CHAR, SQL_C_WCHAR, SQL_C_BINARY};
  static const SQLLEN QUERIES[] = {-1, 0, 1}; /* -1: a NULL buffer; 1: wide only */
  char sql[160];
  runSql(g_app, "CREATE TABLE ovz (k INTEGER, v VARCHAR(10), b VARBYTE(10), c CLOB, l BLOB)");
  runSql(g_app, "INSERT INTO ovz VALUES (1, '', X'', '', X'')");
  for (int bDriver = 0; bDriver <= 1; ++bDriver) {
    /* The manager refuses a NULL buffer itself (HY009). */
    if (bDriver && !useDriverCalls()) return;
    for (size_t col = 0; col < sizeof COLUMNS / sizeof COLUMNS[0]; ++col)
      for (size_t t = 0; t < sizeof CTYPES / sizeof CTYPES[0]; ++t)
        for (size_t q = 0; q < sizeof QUERIES / sizeof QUERIES[0]; ++q) {
          const SQLSMALLINT ctype = CTYPES[t];
          if ((QUERIES[q] < 0 && !bDriver) || (QUERIES[q] == 1 && ctype != SQL_C_WCHAR)) continue;
          snprintf(sql, sizeof sql, "SELECT %c FROM ovz WHERE k = 1", "vbcl"[col]);
          SQLHSTMT h = readerRow(sql);
          CHECK(h != SQL_NULL_HSTMT, "%s: read", COLUMNS[col]);
          if (!h) continue;
          unsigned char buf[16];
          memset(buf, 0xEE, sizeof buf);
          SQLLEN n = -77;
          SQLRETURN rc = g_reader.getData(h, 1, ctype, QUERIES[q] < 0 ? NULL : buf, QUERIES[q] < 0 ? 0 : QUERIES[q], &n);
          CHECK(rc == SQL_SUCCESS && n == 0 && buf[0] == 0xEE,
                "%s as C %d, a length query into %ld bytes (%s calls): %d, length %ld, byte %02x", COLUMNS[col], ctype,
                (long)QUERIES[q], bDriver ? "the driver's" : "the manager's", rc, (long)n, buf[0]);
          n = -77;
          rc = g_reader.getData(h, 1, ctype, buf, sizeof buf, &n);
          const int bTerminated = ctype == SQL_C_BINARY ? buf[0] == 0xEE : ctype == SQL_C_WCHAR ? buf[0] == 0 && buf[1] == 0 && buf[2] == 0xEE : buf[0] == 0 && buf[1] == 0xEE;
          CHECK(rc == SQL_SUCCESS && n == 0 && bTerminated,
                "%s as C %d after a length query into %ld bytes (%s calls): the read %d, length %ld, bytes %02x %02x",
                COLUMNS[col], ctype, (long)QUERIES[q], bDriver ? "the driver's" : "the manager's", rc, (long)n, buf[0],
                buf[1]);
          n = -77;
          rc = g_reader.getData(h, 1, ctype, buf, sizeof buf, &n);
          CHECK(rc == SQL_NO_DATA && n == -77, "%s as C %d after its read: %d, length %ld", COLUMNS[col], ctype, rc,
                (long)n);
          g_reader.freeHandle(SQL_HANDLE_STMT, h);
        }
  }
  useManagerCalls();
}

/* UTF-16LE of a UTF-8 text (valid input); its byte count. */
static size_t utf16Of(const char *s, unsigned char *out) {
  size_t n = 0;
  const unsigned char *p = (const unsigned char *)s;
  while (*p) {
    unsigned cp, len = *p < 0x80 ? 1 : *p < 0xE0 ? 2 : *p < 0xF0 ? 3 : 4;
    cp = len == 1 ? *p : len == 2 ? *p & 0x1Fu : len == 3 ? *p & 0x0Fu : *p & 0x07u;
    for (unsigned i = 1; i < len; ++i) cp = cp << 6 | (p[i] & 0x3Fu);
    p += len;
    unsigned units[2] = {cp, 0}, k = 1;
    if (cp >= 0x10000) units[0] = 0xD800 + ((cp - 0x10000) >> 10), units[1] = 0xDC00 + ((cp - 0x10000) & 0x3FF), k = 2;
    for (unsigned i = 0; i < k; ++i) out[n++] = (unsigned char)(units[i] & 0xFF), out[n++] = (unsigned char)(units[i] >> 8);
  }
  return n;
}

/* A value read with SQLGetData first in one text form, then in the other:
 * the second piece starts at the character the first one ended in (whole,
 * when the first cut it), with the rest's length in its own form; the
 * third call answers SQL_NO_DATA. */
static void mixedPieces(void) {
  static const struct {
    const char *value;       /* UTF-8 */
    SQLSMALLINT first;       /* C type of the first piece */
    SQLLEN firstLength;      /* its buffer length in bytes */
    const char *rest;        /* what the second piece holds, UTF-8 */
  } CASES[] = {
      /* 8 of 9 UTF-8 bytes: the third character is cut; it comes whole */
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", SQL_C_CHAR, 9, "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80" "a\xf0\x9f\x98\x80", SQL_C_CHAR, 3, "\xf0\x9f\x98\x80" "a\xf0\x9f\x98\x80"},
      {"ab\xc3\xa9" "c", SQL_C_CHAR, 3, "\xc3\xa9" "c"},
      /* a and the first unit of the pair: the pair comes whole */
      {"a\xf0\x9f\x98\x80" "b", SQL_C_WCHAR, 6, "\xf0\x9f\x98\x80" "b"},
      {"abcdef", SQL_C_WCHAR, 10, "ef"},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac" "x", SQL_C_WCHAR, 8, "x"},
  };
  runSql(g_app, "CREATE TABLE ovm (k INTEGER, v VARCHAR(10))");
  char sql[256];
  for (size_t c = 0; c < sizeof CASES / sizeof CASES[0]; ++c) {
    snprintf(sql, sizeof sql, "INSERT INTO ovm VALUES (%zu, '%s')", c, CASES[c].value);
    runSql(g_app, sql);
    const SQLSMALLINT second = CASES[c].first == SQL_C_CHAR ? SQL_C_WCHAR : SQL_C_CHAR;
    snprintf(sql, sizeof sql, "SELECT v FROM ovm WHERE k = %zu", c);
    SQLHSTMT h = judgeRow(sql);
    CHECK(h != SQL_NULL_HSTMT, "case %zu: read", c);
    if (!h) continue;
    union {
      char c[64];
      SQLWCHAR w[32];
    } buf;
    SQLLEN n = 0;
    SQLRETURN rc = SQLGetData(h, 1, CASES[c].first, buf.c, CASES[c].firstLength, &n);
    CHECK(rc == SQL_SUCCESS_WITH_INFO, "case %zu: first piece %d", c, rc);
    memset(&buf, 0x5A, sizeof buf);
    n = 77;
    rc = SQLGetData(h, 1, second, buf.c, sizeof buf, &n);
    /* What the second piece should hold, in its own form. */
    union {
      char c[64];
      SQLWCHAR w[32];
    } want;
    memset(&want, 0, sizeof want);
    SQLLEN wantLength = (SQLLEN)strlen(CASES[c].rest);
    if (second == SQL_C_WCHAR)
      wantLength = (SQLLEN)utf16Of(CASES[c].rest, (unsigned char *)want.c);
    else
      memcpy(want.c, CASES[c].rest, (size_t)wantLength);
    CHECK(rc == SQL_SUCCESS && n == wantLength && memcmp(buf.c, want.c, (size_t)wantLength) == 0,
          "case %zu: second piece as C type %d: %d, length %ld (want %ld), first bytes %02x %02x %02x %02x", c, second,
          rc, (long)n, (long)wantLength, (unsigned char)buf.c[0], (unsigned char)buf.c[1], (unsigned char)buf.c[2],
          (unsigned char)buf.c[3]);
    rc = SQLGetData(h, 1, second, buf.c, sizeof buf, &n);
    CHECK(rc == SQL_NO_DATA, "case %zu: third call %d", c, rc);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
}

/* ---- a value read in pieces of every form, in any order ---- */

/* A value in the forms SQLGetData reads it in: form 0 the UTF-8 bytes of
 * its text form (SQL_C_CHAR; a byte string's text form is its hexadecimal
 * digits, two a byte), form 1 their UTF-16LE (SQL_C_WCHAR), form 2 a byte
 * string's own bytes (SQL_C_BINARY; of a text SQL_C_BINARY reads form 0,
 * sharing its position: binary is 0 for a text, 2 for a byte string). Its
 * atoms are the characters of its text form (at most 32), and at[f][c] is
 * where atom c starts in text form f (at[f][nChars]: the form's length). A
 * byte of a byte string holds two atoms: a SQL_C_BINARY piece delivers
 * both, and a piece that cut a byte's digits has not delivered it whole. */
typedef struct {
  unsigned char bytes[3][136];
  size_t at[2][33];
  size_t nChars;
  int binary;
} TextForms;

static void textForms(const char *s, TextForms *t) {
  memset(t, 0, sizeof *t);
  for (const unsigned char *p = (const unsigned char *)s; *p && t->nChars < 32;) {
    const size_t len = *p < 0x80 ? 1 : *p < 0xE0 ? 2 : *p < 0xF0 ? 3 : 4;
    char one[5] = {0};
    memcpy(one, p, len);
    const size_t c = t->nChars++;
    memcpy(t->bytes[0] + t->at[0][c], p, len);
    t->at[0][c + 1] = t->at[0][c] + len;
    t->at[1][c + 1] = t->at[1][c] + utf16Of(one, t->bytes[1] + t->at[1][c]);
    p += len;
  }
}

static void bytesForms(const unsigned char *b, size_t n, TextForms *t) {
  static const char HEX[] = "0123456789abcdef";
  memset(t, 0, sizeof *t);
  t->binary = 2;
  for (size_t i = 0; i < n && i < 16; ++i) {
    t->bytes[2][i] = b[i];
    for (int k = 0; k < 2; ++k) {
      const size_t c = t->nChars++;
      t->bytes[0][c] = t->bytes[1][2 * c] = (unsigned char)HEX[k ? b[i] & 15 : b[i] >> 4];
      t->at[0][c + 1] = c + 1;
      t->at[1][c + 1] = 2 * (c + 1);
    }
  }
}

/* Where atom c of t starts and ends in form f, and the form's length. */
static size_t atomStart(const TextForms *t, int f, size_t c) { return f == 2 ? c / 2 : t->at[f][c]; }
static size_t atomEnd(const TextForms *t, int f, size_t c) { return f == 2 ? c / 2 + 1 : t->at[f][c + 1]; }
static size_t formLength(const TextForms *t, int f) { return f == 2 ? t->nChars / 2 : t->at[f][t->nChars]; }

/* One SQLGetData call of a sequence: its C type and buffer length (0: a
 * query of the length alone, with a buffer that nobody may write; -1: the
 * same with a NULL buffer). SQL_C_DEFAULT reads a text as SQL_C_CHAR and a
 * byte string as SQL_C_BINARY. */
typedef struct {
  SQLSMALLINT ctype;
  SQLLEN size;
} PieceCall;

static SQLSMALLINT pieceType(const PieceCall *pc, int binary) {
  return pc->ctype != SQL_C_DEFAULT ? pc->ctype : binary ? SQL_C_BINARY : SQL_C_CHAR;
}

/* Column 1 of h's row, the value t, read by SQLGetData with the n calls, in
 * turn and again, until SQL_NO_DATA. A piece starts where the last piece of
 * its form ended or, where another form has since delivered whole atoms
 * beyond that, at the first atom not yet delivered whole (its length tells
 * where it starts); from there it reads what the form reads alone: its
 * buffer's whole units and a terminator (none of SQL_C_BINARY) with 01004,
 * or the rest and SQL_SUCCESS. Checked at each call: the start, the bytes,
 * the terminator, the length, the return code and 8 bytes after the buffer
 * that nobody may write; every atom comes whole from one form, once and in
 * order; the calls that copy something number at most the bytes of the
 * forms together; SQL_NO_DATA comes once a call that wrote something (a
 * piece, or the terminator of an empty rest) delivered the rest. Returns 1
 * (read to SQL_NO_DATA), 2 (no call with room for a unit: 8 calls that answer
 * the length and move nothing) or 0 (a fault, told in why; *back set when
 * a piece started before where the last one of its form ended, the same
 * pieces again). */
static int readMixed(SQLHSTMT h, const TextForms *t, const PieceCall *calls, size_t n, int *back, char *why,
                     size_t whySize) {
  size_t end[3] = {0, 0, 0}, run[3] = {0, 0, 0}, whole = 0, copying = 0;
  int roomy = 0, done = 0;
  for (size_t k = 0; k < n; ++k) {
    const SQLSMALLINT ctype = pieceType(&calls[k], t->binary);
    roomy |= ctype == SQL_C_WCHAR ? calls[k].size >= 4 : ctype == SQL_C_BINARY ? calls[k].size >= 1 : calls[k].size >= 2;
  }
  const size_t bound = formLength(t, 0) + formLength(t, 1) / 2 + formLength(t, 2),
               last = roomy ? n * (bound + 2) + 1 : 8;
  *back = 0;
  for (size_t call = 0; call < last; ++call) {
    const PieceCall *pc = &calls[call % n];
    const SQLSMALLINT ctype = pieceType(pc, t->binary);
    const int f = ctype == SQL_C_WCHAR ? 1 : ctype == SQL_C_BINARY ? t->binary : 0;
    const size_t unit = f == 1 ? 2 : 1, term = ctype == SQL_C_WCHAR ? 2 : ctype == SQL_C_CHAR ? 1 : 0;
    const size_t len = formLength(t, f), size = pc->size < 0 ? 0 : (size_t)pc->size;
    unsigned char buf[80];
    memset(buf, 0xEE, sizeof buf);
    SQLLEN got = -77;
    const SQLRETURN rc = g_reader.getData(h, 1, pc->ctype, pc->size < 0 ? NULL : buf, (SQLLEN)size, &got);
    for (size_t i = size; i < size + 8; ++i)
      if (buf[i] != 0xEE) return snprintf(why, whySize, "call %zu wrote past its buffer", call + 1), 0;
    if (rc == SQL_NO_DATA) {
      if (done && got == -77) return 1;
      return snprintf(why, whySize, "call %zu: SQL_NO_DATA (length %ld) with %zu of %zu atoms delivered", call + 1,
                      (long)got, whole, t->nChars), 0;
    }
    if (done) return snprintf(why, whySize, "call %zu: %d where SQL_NO_DATA was due", call + 1, rc), 0;
    const size_t from = whole < t->nChars ? atomStart(t, f, whole) : len;
    const size_t start = end[f] > from ? end[f] : from;
    if (got < 0 || (size_t)got > len || len - (size_t)got != start) {
      *back = got >= 0 && (size_t)got <= len && len - (size_t)got < end[f];
      return snprintf(why, whySize, "call %zu (C %d into %zu bytes): length %ld, starts at byte %ld of %zu, not %zu",
                      call + 1, pc->ctype, size, (long)got, (long)len - (long)got, len, start), 0;
    }
    const size_t avail = len - start, room = size >= term ? (size - term) / unit * unit : 0;
    const size_t copied = avail + term <= size ? avail : room;
    if (rc != (copied == avail ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO) ||
        (rc == SQL_SUCCESS_WITH_INFO && strcmp(diagBy(g_reader.diagRec, SQL_HANDLE_STMT, h).state, "01004") != 0))
      return snprintf(why, whySize, "call %zu (C %d into %zu bytes, from byte %zu): %d [%s]", call + 1, pc->ctype, size,
                      start, rc, diagBy(g_reader.diagRec, SQL_HANDLE_STMT, h).state), 0;
    if (memcmp(buf, t->bytes[f] + start, copied) != 0)
      return snprintf(why, whySize, "call %zu (C %d into %zu bytes): the piece from byte %zu differs", call + 1,
                      pc->ctype, size, start), 0;
    for (size_t i = copied; i < size; ++i)
      if (buf[i] != (size >= term && i < copied + term ? 0 : 0xEE))
        return snprintf(why, whySize, "call %zu (C %d into %zu bytes): byte %zu after the piece is %02x", call + 1,
                        pc->ctype, size, i, buf[i]), 0;
    /* The atoms this piece ends: whole in this form from the start of its
     * run of pieces, each the next not yet delivered. */
    if (start != end[f]) run[f] = start;
    end[f] = start + copied;
    if (copied > 0 && ++copying > bound)
      return snprintf(why, whySize, "call %zu: %zu calls copied something, more than %zu", call + 1, copying, bound), 0;
    for (size_t c = whole; c < t->nChars && atomEnd(t, f, c) <= end[f]; ++c) {
      if (atomStart(t, f, c) < run[f])
        return snprintf(why, whySize, "call %zu: atom %zu ends without its start", call + 1, c), 0;
      ++whole;
    }
    if (rc == SQL_SUCCESS) {
      if (whole != t->nChars)
        return snprintf(why, whySize, "call %zu: the last piece with %zu of %zu atoms", call + 1, whole, t->nChars), 0;
      /* A call that wrote nothing, not even a terminator (a query of the
         length alone of an empty rest), leaves the rest for the next. */
      if (size > 0 && size >= term) done = 1;
    }
    if (!roomy && call + 1 == last) return 2;
  }
  return snprintf(why, whySize, "no SQL_NO_DATA after %zu calls", last), 0;
}

/* How the pieces of an alternating sequence come (alternating). */
static const char *const MODES[] = {"one piece of each form in turn", "a query of the length alone before each piece",
                                    "a query of the length alone after each piece", "two pieces of each form in turn"};

/* The calls of a sequence of the two pieces in turn into calls (4 at most),
 * their number, as MODES[mode] says. */
static size_t inTurn(const PieceCall piece[2], int mode, PieceCall *calls) {
  size_t n = 0;
  for (int k = 0; k < 2; ++k) {
    const PieceCall query = {piece[k].ctype, 0};
    if (mode == 1) calls[n++] = query;
    calls[n++] = piece[k];
    if (mode == 2) calls[n++] = query;
    if (mode == 3) calls[n++] = piece[k];
  }
  return n;
}

/* A piece of SQL_C_CHAR into charSize bytes and one of SQL_C_WCHAR into
 * wcharSize (wideFirst: that one first) in turn (inTurn). */
static size_t alternating(SQLLEN charSize, SQLLEN wcharSize, int wideFirst, int mode, PieceCall *calls) {
  const PieceCall piece[2] = {{wideFirst ? SQL_C_WCHAR : SQL_C_CHAR, wideFirst ? wcharSize : charSize},
                              {wideFirst ? SQL_C_CHAR : SQL_C_WCHAR, wideFirst ? charSize : wcharSize}};
  return inTurn(piece, mode, calls);
}

/* A text read with SQLGetData alternately as SQL_C_CHAR into 3 bytes and
 * SQL_C_WCHAR into 4, neither of which holds its 4-byte character: each
 * form cuts the character as it does alone and goes on where it cut it;
 * the form that reaches its end first delivers it whole, and the other
 * goes on past it. Then buffer lengths around the character's sizes, both
 * orders, with and without queries of the length alone between: each read
 * ends with SQL_NO_DATA (readMixed); neither form with room for a unit
 * moves nothing. */
static void alternatingPieces(void) {
  static const char TEXT[] = "\xf0\x9f\x98\x80" "a\xf0\x9f\x98\x80";
  static const struct {
    SQLSMALLINT ctype;
    SQLLEN size;
    SQLRETURN rc;
    SQLLEN length;
    unsigned char bytes[4]; /* the piece and its terminator */
  } CALLS[] = {
      {SQL_C_CHAR, 3, SQL_SUCCESS_WITH_INFO, 9, {0xf0, 0x9f, 0}},      /* the first half of the character */
      {SQL_C_WCHAR, 4, SQL_SUCCESS_WITH_INFO, 10, {0x3d, 0xd8, 0, 0}}, /* its first unit */
      {SQL_C_CHAR, 3, SQL_SUCCESS_WITH_INFO, 7, {0x98, 0x80, 0}},      /* its second half: whole in UTF-8 */
      {SQL_C_WCHAR, 4, SQL_SUCCESS_WITH_INFO, 6, {0x61, 0, 0, 0}},     /* past it */
      {SQL_C_CHAR, 3, SQL_SUCCESS_WITH_INFO, 4, {0xf0, 0x9f, 0}},      /* past the a */
      {SQL_C_WCHAR, 4, SQL_SUCCESS_WITH_INFO, 4, {0x3d, 0xd8, 0, 0}},
      {SQL_C_CHAR, 3, SQL_SUCCESS, 2, {0x98, 0x80, 0}},
  };
  char sql[256];
  runSql(g_app, "CREATE TABLE ova (k INTEGER, v VARCHAR(10))");
  snprintf(sql, sizeof sql, "INSERT INTO ova VALUES (1, '%s')", TEXT);
  runSql(g_app, sql);
  SQLHSTMT h = judgeRow("SELECT v FROM ova");
  CHECK(h != SQL_NULL_HSTMT, "read the text");
  for (size_t c = 0; h && c < sizeof CALLS / sizeof CALLS[0]; ++c) {
    unsigned char buf[8];
    memset(buf, 0xEE, sizeof buf);
    SQLLEN n = -77;
    const SQLRETURN rc = SQLGetData(h, 1, CALLS[c].ctype, buf, CALLS[c].size, &n);
    CHECK(rc == CALLS[c].rc && n == CALLS[c].length && memcmp(buf, CALLS[c].bytes, (size_t)CALLS[c].size) == 0 &&
              buf[CALLS[c].size] == 0xEE,
          "call %zu as C %d into %ld bytes: %d, length %ld (want %d, %ld), bytes %02x %02x %02x %02x", c + 1,
          CALLS[c].ctype, (long)CALLS[c].size, rc, (long)n, CALLS[c].rc, (long)CALLS[c].length, buf[0], buf[1], buf[2],
          buf[3]);
    if (rc != CALLS[c].rc || n != CALLS[c].length) break;
  }
  for (int wide = 0; h && wide < 2; ++wide) {
    unsigned char buf[8];
    SQLLEN n = -77;
    const SQLRETURN rc = SQLGetData(h, 1, wide ? SQL_C_WCHAR : SQL_C_CHAR, buf, 4, &n);
    CHECK(rc == SQL_NO_DATA && n == -77, "after the last piece, as %s: %d, length %ld", wide ? "wide" : "narrow", rc,
          (long)n);
  }
  if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);

  static const SQLLEN PAIRS[][2] = {{3, 4}, {4, 4}, {2, 4}, {5, 4}, {3, 6}, {5, 6}, {1, 4}, {3, 2}, {1, 3}};
  TextForms t;
  textForms(TEXT, &t);
  for (size_t p = 0; p < sizeof PAIRS / sizeof PAIRS[0]; ++p) {
    for (int wideFirst = 0; wideFirst < 2; ++wideFirst) {
      for (int mode = 0; mode < 4; ++mode) {
        PieceCall calls[4];
        const size_t n = alternating(PAIRS[p][0], PAIRS[p][1], wideFirst, mode, calls);
        h = judgeRow("SELECT v FROM ova");
        CHECK(h != SQL_NULL_HSTMT, "read the text");
        if (!h) continue;
        char why[200] = "";
        int back = 0;
        const int r = readMixed(h, &t, calls, n, &back, why, sizeof why);
        const int want = PAIRS[p][0] < 2 && PAIRS[p][1] < 4 ? 2 : 1;
        CHECK(r == want, "narrow into %ld bytes, wide into %ld, %s first, %s: %s", (long)PAIRS[p][0],
              (long)PAIRS[p][1], wideFirst ? "wide" : "narrow", MODES[mode],
              r == 0 ? why : r == 1 ? "read to SQL_NO_DATA" : "no room, nothing moved");
        SQLFreeHandle(SQL_HANDLE_STMT, h);
      }
    }
  }
}

/* SQL_C_BINARY pieces among text pieces of one column. Of a text (and of
 * any value that is no byte string) SQL_C_BINARY reads the bytes SQL_C_CHAR
 * reads, and its pieces go on where the other's ended; of a byte string it
 * reads the bytes whose hexadecimal digits SQL_C_CHAR and SQL_C_WCHAR read,
 * and a piece after one of another form goes on past what that form
 * delivered whole (a byte whose digits a text piece cut comes whole). Once
 * a piece of any form delivered the rest, every form answers SQL_NO_DATA; a
 * number's whole part a text piece delivered is not asked of the binary
 * buffer again. Then sequences of both kinds in turn at a few buffer
 * lengths, both orders, with and without queries of the length alone
 * between (readMixed). */
static void binaryPieces(void) {
  typedef struct {
    SQLSMALLINT ctype;
    SQLLEN size;
    SQLRETURN rc;
    SQLLEN length;
    unsigned char bytes[4]; /* the piece and its terminator */
  } Call;
  static const struct {
    const char *column, *value;
    Call calls[5];
  } CASES[] = {
      {"VARCHAR(10)", "'a\xe2\x82\xac" "b'",
       {{SQL_C_CHAR, 3, SQL_SUCCESS_WITH_INFO, 5, {0x61, 0xe2, 0}},      /* a and the euro's first byte */
        {SQL_C_BINARY, 2, SQL_SUCCESS_WITH_INFO, 3, {0x82, 0xac}},       /* its other two */
        {SQL_C_WCHAR, 4, SQL_SUCCESS, 2, {0x62, 0, 0, 0}},              /* past it: b */
        {SQL_C_BINARY, 4, SQL_NO_DATA, -77, {0xee, 0xee, 0xee, 0xee}},
        {SQL_C_CHAR, 4, SQL_NO_DATA, -77, {0xee, 0xee, 0xee, 0xee}}}},
      {"VARBYTE(10)", "X'0102030405'",
       {{SQL_C_BINARY, 2, SQL_SUCCESS_WITH_INFO, 5, {1, 2}},
        {SQL_C_CHAR, 4, SQL_SUCCESS_WITH_INFO, 6, {'0', '3', '0', 0}},   /* the digits of 03 and half of 04 */
        {SQL_C_BINARY, 2, SQL_SUCCESS, 2, {4, 5}},                       /* 04 whole */
        {SQL_C_WCHAR, 4, SQL_NO_DATA, -77, {0xee, 0xee, 0xee, 0xee}},
        {SQL_C_CHAR, 4, SQL_NO_DATA, -77, {0xee, 0xee, 0xee, 0xee}}}},
      {"DECIMAL(8,3)", "12345.678",
       {{SQL_C_CHAR, 8, SQL_SUCCESS_WITH_INFO, 9, {'1', '2', '3', '4'}}, /* 12345.6 */
        {SQL_C_BINARY, 4, SQL_SUCCESS, 2, {'7', '8', 0xee, 0xee}},
        {SQL_C_BINARY, 4, SQL_NO_DATA, -77, {0xee, 0xee, 0xee, 0xee}}}},
      {"DATE", "'2024-02-29'",
       {{SQL_C_CHAR, 11, SQL_SUCCESS, 10, {'2', '0', '2', '4'}},
        {SQL_C_BINARY, 4, SQL_NO_DATA, -77, {0xee, 0xee, 0xee, 0xee}}}},
      {"VARCHAR(10)", "'abc'",
       {{SQL_C_BINARY, 8, SQL_SUCCESS, 3, {'a', 'b', 'c', 0xee}},
        {SQL_C_WCHAR, 8, SQL_NO_DATA, -77, {0xee, 0xee, 0xee, 0xee}}}},
      {"VARBYTE(10)", "X'0a0b'",
       {{SQL_C_CHAR, 8, SQL_SUCCESS, 4, {'0', 'a', '0', 'b'}},
        {SQL_C_BINARY, 8, SQL_NO_DATA, -77, {0xee, 0xee, 0xee, 0xee}}}},
      {"VARCHAR(10)", "''",
       {{SQL_C_CHAR, 4, SQL_SUCCESS, 0, {0, 0xee, 0xee, 0xee}},
        {SQL_C_BINARY, 4, SQL_NO_DATA, -77, {0xee, 0xee, 0xee, 0xee}}}},
      {"VARBYTE(10)", "X''",
       {{SQL_C_BINARY, 4, SQL_SUCCESS, 0, {0xee, 0xee, 0xee, 0xee}},
        {SQL_C_CHAR, 4, SQL_NO_DATA, -77, {0xee, 0xee, 0xee, 0xee}}}},
  };
  char sql[256];
  for (size_t c = 0; c < sizeof CASES / sizeof CASES[0]; ++c) {
    snprintf(sql, sizeof sql, "CREATE TABLE ovb%zu (v %s)", c, CASES[c].column);
    runSql(g_app, sql);
    snprintf(sql, sizeof sql, "INSERT INTO ovb%zu VALUES (%s)", c, CASES[c].value);
    runSql(g_app, sql);
    snprintf(sql, sizeof sql, "SELECT v FROM ovb%zu", c);
    SQLHSTMT h = judgeRow(sql);
    CHECK(h != SQL_NULL_HSTMT, "%s %s: read", CASES[c].column, CASES[c].value);
    for (size_t k = 0; h && k < 5 && CASES[c].calls[k].ctype; ++k) {
      const Call *call = &CASES[c].calls[k];
      unsigned char buf[16];
      memset(buf, 0xEE, sizeof buf);
      SQLLEN n = -77;
      const SQLRETURN rc = SQLGetData(h, 1, call->ctype, buf, call->size, &n);
      const size_t shown = call->size < 4 ? (size_t)call->size : 4;
      CHECK(rc == call->rc && n == call->length && memcmp(buf, call->bytes, shown) == 0 && buf[call->size] == 0xEE,
            "%s %s: call %zu as C %d into %ld bytes: %d, length %ld (want %d, %ld), bytes %02x %02x %02x %02x",
            CASES[c].column, CASES[c].value, k + 1, call->ctype, (long)call->size, rc, (long)n, call->rc,
            (long)call->length, buf[0], buf[1], buf[2], buf[3]);
      if (rc != call->rc || n != call->length) break;
    }
    if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
  }

  static const unsigned char BYTES[] = {0x01, 0xff, 0x00, 0x10, 0xab};
  TextForms forms[2];
  textForms("\xf0\x9f\x98\x80" "a\xe2\x82\xac", &forms[0]);
  bytesForms(BYTES, sizeof BYTES, &forms[1]);
  runSql(g_app, "CREATE TABLE ovbm (v VARCHAR(10), b VARBYTE(10))");
  runSql(g_app, "INSERT INTO ovbm VALUES ('\xf0\x9f\x98\x80" "a\xe2\x82\xac', X'01ff0010ab')");
  static const SQLSMALLINT OTHER[] = {SQL_C_CHAR, SQL_C_WCHAR};
  static const SQLLEN SIZES[][2] = {{3, 2}, {2, 3}, {4, 1}, {5, 4}, {6, 5}};
  for (int v = 0; v < 2; ++v)
    for (size_t o = 0; o < 2; ++o)
      for (size_t p = 0; p < sizeof SIZES / sizeof SIZES[0]; ++p)
        for (int binaryFirst = 0; binaryFirst < 2; ++binaryFirst)
          for (int mode = 0; mode < 4; ++mode) {
            const PieceCall text = {OTHER[o], SIZES[p][0] * (OTHER[o] == SQL_C_WCHAR ? 2 : 1)},
                            binary = {SQL_C_BINARY, SIZES[p][1]};
            const PieceCall pieces[2] = {binaryFirst ? binary : text, binaryFirst ? text : binary};
            PieceCall calls[4];
            const size_t n = inTurn(pieces, mode, calls);
            SQLHSTMT h = judgeRow(v ? "SELECT b FROM ovbm" : "SELECT v FROM ovbm");
            CHECK(h != SQL_NULL_HSTMT, "read the value");
            if (!h) continue;
            char why[200] = "";
            int back = 0;
            const int r = readMixed(h, &forms[v], calls, n, &back, why, sizeof why);
            CHECK(r == 1, "%s: C %d into %ld bytes and SQL_C_BINARY into %ld, %s first, %s: %s", v ? "bytes" : "text",
                  OTHER[o], (long)text.size, (long)binary.size, binaryFirst ? "binary" : "text", MODES[mode],
                  r == 0 ? why : "no room, nothing moved");
            SQLFreeHandle(SQL_HANDLE_STMT, h);
          }
}

/* Calls that deliver nothing among the pieces of one column: a query of
 * the length alone (a NULL buffer, or BufferLength 0) in any C type moves
 * no position, also in a form other than the pieces' around it. The byte
 * strings 01 23 (VARBYTE and BLOB) read as "012" by one text form, then
 * the query, then the other text form: its piece is the rest, "3" (not the
 * digit 2 again); the query answers what remains in its own form. Then a
 * text and a byte string read in two text or binary forms in turn with
 * a query of every form between their pieces (readMixed). */
static void lengthQueries(void) {
  typedef struct {
    SQLSMALLINT ctype;
    SQLLEN size; /* -1: a NULL buffer of BufferLength 0 */
    SQLRETURN rc;
    SQLLEN length;
    unsigned char bytes[4]; /* the piece and its terminator */
  } Call;
  static const struct {
    const char *name;
    Call calls[4];
  } CASES[] = {
      {"wide, binary NULL query, narrow",
       {{SQL_C_WCHAR, 8, SQL_SUCCESS_WITH_INFO, 8, {'0', 0, '1', 0}},
        {SQL_C_BINARY, -1, SQL_SUCCESS_WITH_INFO, 1, {0xee}},
        {SQL_C_CHAR, 8, SQL_SUCCESS, 1, {'3', 0, 0xee, 0xee}},
        {SQL_C_BINARY, 8, SQL_NO_DATA, -77, {0xee, 0xee, 0xee, 0xee}}}},
      {"wide, binary query into 0 bytes, narrow",
       {{SQL_C_WCHAR, 8, SQL_SUCCESS_WITH_INFO, 8, {'0', 0, '1', 0}},
        {SQL_C_BINARY, 0, SQL_SUCCESS_WITH_INFO, 1, {0xee}},
        {SQL_C_CHAR, 8, SQL_SUCCESS, 1, {'3', 0, 0xee, 0xee}}}},
      {"narrow, binary NULL query, wide",
       {{SQL_C_CHAR, 4, SQL_SUCCESS_WITH_INFO, 4, {'0', '1', '2', 0}},
        {SQL_C_BINARY, -1, SQL_SUCCESS_WITH_INFO, 1, {0xee}},
        {SQL_C_WCHAR, 8, SQL_SUCCESS, 2, {'3', 0, 0, 0}}}},
      {"wide, narrow NULL query, binary",
       {{SQL_C_WCHAR, 8, SQL_SUCCESS_WITH_INFO, 8, {'0', 0, '1', 0}},
        {SQL_C_CHAR, -1, SQL_SUCCESS_WITH_INFO, 1, {0xee}},
        {SQL_C_BINARY, 8, SQL_SUCCESS, 1, {0x23, 0xee, 0xee, 0xee}}}},
      {"binary, wide NULL query, narrow",
       {{SQL_C_BINARY, 1, SQL_SUCCESS_WITH_INFO, 2, {0x01}},
        {SQL_C_WCHAR, -1, SQL_SUCCESS_WITH_INFO, 4, {0xee}},
        {SQL_C_CHAR, 2, SQL_SUCCESS_WITH_INFO, 2, {'2', 0, 0xee, 0xee}},
        {SQL_C_WCHAR, 8, SQL_SUCCESS, 2, {'3', 0, 0, 0}}}},
  };
  static const char *const COLUMNS[] = {"VARBYTE(10)", "BLOB"};
  char sql[256];
  /* The driver's own calls: the manager answers a NULL buffer itself. */
  if (!useDriverCalls()) return;

  for (size_t t = 0; t < 2; ++t) {
    snprintf(sql, sizeof sql, "CREATE TABLE ovq%zu (v %s)", t, COLUMNS[t]);
    runSql(g_app, sql);
    snprintf(sql, sizeof sql, "INSERT INTO ovq%zu VALUES (X'0123')", t);
    runSql(g_app, sql);
    snprintf(sql, sizeof sql, "SELECT v FROM ovq%zu", t);
    for (size_t c = 0; c < sizeof CASES / sizeof CASES[0]; ++c) {
      SQLHSTMT h = readerRow(sql);
      CHECK(h != SQL_NULL_HSTMT, "%s: read", COLUMNS[t]);
      for (size_t k = 0; h && k < 4 && CASES[c].calls[k].ctype; ++k) {
        const Call *call = &CASES[c].calls[k];
        unsigned char buf[16];
        memset(buf, 0xEE, sizeof buf);
        SQLLEN n = -77;
        const SQLRETURN rc =
            g_reader.getData(h, 1, call->ctype, call->size < 0 ? NULL : buf, call->size < 0 ? 0 : call->size, &n);
        const size_t shown = call->size < 0 ? 1 : call->size < 4 ? (size_t)call->size : 4;
        CHECK(rc == call->rc && n == call->length && memcmp(buf, call->bytes, shown) == 0,
              "%s %s: call %zu as C %d into %ld bytes: %d [%s], length %ld (want %d, %ld), bytes %02x %02x %02x %02x",
              COLUMNS[t], CASES[c].name, k + 1, call->ctype, (long)call->size, rc,
              rc == SQL_ERROR ? diagBy(g_reader.diagRec, SQL_HANDLE_STMT, h).state : "", (long)n, call->rc, (long)call->length, buf[0],
              buf[1], buf[2], buf[3]);
        if (rc != call->rc || n != call->length) break;
      }
      if (h) g_reader.freeHandle(SQL_HANDLE_STMT, h);
    }
  }

  static const unsigned char BYTES[] = {0x01, 0xff, 0x00, 0x10, 0xab};
  TextForms forms[2];
  textForms("\xf0\x9f\x98\x80" "a\xe2\x82\xac", &forms[0]);
  bytesForms(BYTES, sizeof BYTES, &forms[1]);
  runSql(g_app, "CREATE TABLE ovqm (v VARCHAR(10), b VARBYTE(10))");
  runSql(g_app, "INSERT INTO ovqm VALUES ('\xf0\x9f\x98\x80" "a\xe2\x82\xac', X'01ff0010ab')");
  static const SQLSMALLINT FORMS[] = {SQL_C_CHAR, SQL_C_WCHAR, SQL_C_BINARY};
  static const SQLLEN SIZES[] = {3, 5, 8};
  for (int v = 0; v < 2; ++v)
    for (size_t a = 0; a < 3; ++a)
      for (size_t b = 0; b < 3; ++b)
        for (size_t q = 0; q < 3; ++q)
          for (size_t p = 0; p < sizeof SIZES / sizeof SIZES[0]; ++p) {
            if (a == b) continue;
            /* A piece of form a, a query of form q, a piece of form b, a
               query of form q again. */
            const PieceCall calls[4] = {{FORMS[a], SIZES[p]}, {FORMS[q], 0}, {FORMS[b], SIZES[p] + 1}, {FORMS[q], -1}};
            SQLHSTMT h = readerRow(v ? "SELECT b FROM ovqm" : "SELECT v FROM ovqm");
            CHECK(h != SQL_NULL_HSTMT, "read the value");
            if (!h) continue;
            char why[200] = "";
            int back = 0;
            const int r = readMixed(h, &forms[v], calls, 4, &back, why, sizeof why);
            CHECK(r == 1, "%s: C %d into %ld bytes, C %d into %ld, a query as C %d between: %s", v ? "bytes" : "text",
                  FORMS[a], (long)SIZES[p], FORMS[b], (long)SIZES[p] + 1, FORMS[q],
                  r == 0 ? why : "no room, nothing moved");
            g_reader.freeHandle(SQL_HANDLE_STMT, h);
          }
  useManagerCalls();
}

/* The column attributes an ODBC 2 application asks for through the driver
 * manager (SQLColAttributes: SQL_COLUMN_LENGTH, _PRECISION and _SCALE keep
 * their ODBC 2 meaning), and numeric attributes whatever BufferLength says. */
static void columnAttributes(void) {
  runSql(g_app, "CREATE TABLE ovc (d DECIMAL(10,2), i INTEGER, v VARCHAR(20))");
  SQLHENV env2 = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env2);
  SQLSetEnvAttr(env2, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC2, 0);
  SQLHDBC dbc2 = connectTo(env2, g_conn);
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc2, &h);
  CHECK(SQL_SUCCEEDED(SQLExecDirect(h, (SQLCHAR *)"SELECT d, i, v FROM ovc", SQL_NTS)), "select for ODBC 2");
  static const struct {
    SQLUSMALLINT col, field;
    SQLLEN want;
  } ODBC2[] = {
      {1, SQL_COLUMN_LENGTH, 12}, {1, SQL_COLUMN_PRECISION, 10}, {1, SQL_COLUMN_SCALE, 2},
      {2, SQL_COLUMN_LENGTH, 4},  {2, SQL_COLUMN_PRECISION, 10}, {2, SQL_COLUMN_SCALE, 0},
      {3, SQL_COLUMN_LENGTH, 60}, {3, SQL_COLUMN_PRECISION, 20}, {3, SQL_COLUMN_SCALE, 0},
  };
  for (size_t i = 0; i < sizeof ODBC2 / sizeof ODBC2[0]; ++i) {
    SQLLEN n = -999;
    SQLRETURN rc = SQLColAttributes(h, ODBC2[i].col, ODBC2[i].field, NULL, 0, NULL, &n);
    Diag d = diag(SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_SUCCESS && n == ODBC2[i].want, "SQLColAttributes column %d field %d: %d [%s] %ld (want %ld)",
          ODBC2[i].col, ODBC2[i].field, rc, d.state, (long)n, (long)ODBC2[i].want);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  closeConnection(dbc2);
  SQLFreeHandle(SQL_HANDLE_ENV, env2);

  h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, g_app, &h);
  CHECK(SQL_SUCCEEDED(SQLExecDirect(h, (SQLCHAR *)"SELECT d, i, v FROM ovc", SQL_NTS)), "select");
  for (SQLSMALLINT bl = SQL_IS_INTEGER; bl <= 0; bl = (SQLSMALLINT)(bl + 5)) {  /* -6, -1 */
    SQLLEN n = -999;
    SQLRETURN rc = SQLColAttribute(h, 2, SQL_DESC_DISPLAY_SIZE, NULL, bl, NULL, &n);
    Diag d = diag(SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_SUCCESS && n == 11, "display size with BufferLength %d: %d [%s] %ld", bl, rc, d.state, (long)n);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);
}

#include "odbcsweep.h"

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: odbcvalues <driver name> <driver library> ci|sweep\n");
    return 2;
  }
  serverConnectionString(g_conn, sizeof g_conn, argv[1]);
  g_driverLibrary = argv[2];
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &g_env);
  SQLSetEnvAttr(g_env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  g_app = connectTo(g_env, g_conn);
  g_judge = connectTo(g_env, g_conn);
  if (strcmp(argv[3], "sweep") == 0) {
    failures += sweep();
  } else if (strcmp(argv[3], "pieces") == 0) {
    failures += sweepRandomPieces();
    failures += sweepPiecesAlone();
  } else {
    intervals();
    conversions();
    floatTexts();
    textSizes();
    typeCatalogue();
    emptyPieces();
    emptyLengthQueries();
    mixedPieces();
    alternatingPieces();
    binaryPieces();
    lengthQueries();
    columnAttributes();
  }
  closeConnection(g_judge);
  closeConnection(g_app);
  SQLFreeHandle(SQL_HANDLE_ENV, g_env);
  if (failures) fprintf(stderr, "odbcvalues: %d check(s) failed\n", failures);
  else printf("odbcvalues %s: all checks passed\n", argv[3]);
  return failures ? 1 : 0;
}
