/* What a call answers against what it did, through unixODBC's driver manager
 * against the simulated server, each effect checked from a second
 * connection or by the calls that follow:
 *   - switching auto-commit on commits the open transaction (the row
 *     survives a disconnect or a rollback that follows); a value that is
 *     neither on nor off is refused and changes nothing, its record gone
 *     with the next call (SQLGetInfo of the cursor behaviours included);
 *   - long text read with SQLGetData in pieces (narrow and wide, cuts inside
 *     characters and surrogate pairs) joins back to the value, each 01004
 *     piece filling its buffer (a wide one with whole UTF-16 units, its
 *     terminator right behind them, also in a buffer of an odd length),
 *     each length what remains of the value, nothing written past the
 *     buffer;
 *   - a prepared statement whose SQLExecute was refused stays prepared and
 *     described;
 *   - freeing a statement's implicit descriptor is refused (HY017) and the
 *     statement goes on binding and fetching;
 *   - a request that SQLCancel ended answers HY008, and so does one that
 *     waits for its connection's turn (request_timeout ends that wait too);
 *   - a connection whose line was cut ("drop") or whose session a cancel
 *     ended ("stall") reports itself dead (SQL_ATTR_CONNECTION_DEAD), its
 *     later requests answer 08S01, switching auto-commit on there fails and
 *     leaves it off, and a new connect serves again;
 *   - SQLEndTran that commits a bulk load tells the load committed once END
 *     LOADING answered: past request_timeout it succeeds, and with the
 *     application's line lost it names the commit in its lost connection
 *     ("loadcommit", the table read from a second connection); SQLEndTran
 *     of an environment whose one connection tells a discarded load's
 *     notice commits the other too and answers SQL_SUCCESS_WITH_INFO.
 *   odbceffects <driver name> <driver library> main|drop|stall|loadcommit|turns
 * "turns" (by hand: tests/hosts/odbc/turn_sweep.sh) cancels each of two
 * statements of one connection at every moment (turnSweep).
 * "drop" runs against a server started with --fault drop-before-exec,
 * "stall" with --fault stall-body=6 (a Continue is never answered),
 * "loadcommit" with --fault step-faults (armed from a second connection).
 * Calls the manager answers by its own rules are made on the driver's HwSQL
 * entry points, loaded directly. The server's address comes from
 * QM_SERVER_HOST, QM_SERVER_PORT, QM_SERVER_USER and QM_SERVER_PASSWORD.
 * Exit 0: all checks passed; 1: a check failed. */
#define _DEFAULT_SOURCE
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "../csvrows.h"
#include "odbccheck.h"

static char g_conn[1024];

static SQLHDBC connectNew(SQLHENV henv) { return connectTo(henv, g_conn); }

static SQLUINTEGER connectAttr(SQLHDBC hdbc, SQLINTEGER attr) {
  SQLUINTEGER v = 77;
  SQLRETURN rc = SQLGetConnectAttr(hdbc, attr, &v, 0, NULL);
  return SQL_SUCCEEDED(rc) ? v : 1000 + (SQLUINTEGER)(-rc);
}

/* ---- the driver's own entry points ---- */

typedef struct {
  void *so;
  SQLRETURN (*alloc)(SQLSMALLINT, SQLHANDLE, SQLHANDLE *);
  SQLRETURN (*setEnv)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*connect)(SQLHDBC, SQLHWND, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT, SQLSMALLINT *, SQLUSMALLINT);
  SQLRETURN (*setConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*getConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER *);
  SQLRETURN (*getInfo)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT *);
  SQLRETURN (*getStmtAttr)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER *);
  SQLRETURN (*execDirect)(SQLHSTMT, SQLCHAR *, SQLINTEGER);
  SQLRETURN (*fetch)(SQLHSTMT);
  SQLRETURN (*bindCol)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *);
  SQLRETURN (*getData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *);
  SQLRETURN (*cancel)(SQLHSTMT);
  DiagRecCall diagRec;
  SQLRETURN (*freeHandle)(SQLSMALLINT, SQLHANDLE);
  SQLRETURN (*freeStmt)(SQLHSTMT, SQLUSMALLINT);
  SQLRETURN (*disconnect)(SQLHDBC);
  SQLRETURN (*endTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
  SQLHENV env;
  SQLHDBC dbc;
} Direct;

static int openDirect(Direct *d, const char *lib) {
  memset(d, 0, sizeof *d);
  d->so = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  CHECK(d->so != NULL, "dlopen %s: %s", lib, dlerror());
  if (d->so == NULL) return 0;
#define SYM(field, name) *(void **)(&d->field) = dlsym(d->so, name)
  SYM(alloc, "HwSQLAllocHandle");
  SYM(setEnv, "HwSQLSetEnvAttr");
  SYM(connect, "HwSQLDriverConnect");
  SYM(setConnectAttr, "HwSQLSetConnectAttr");
  SYM(getConnectAttr, "HwSQLGetConnectAttr");
  SYM(getInfo, "HwSQLGetInfo");
  SYM(getStmtAttr, "HwSQLGetStmtAttr");
  SYM(execDirect, "HwSQLExecDirect");
  SYM(fetch, "HwSQLFetch");
  SYM(bindCol, "HwSQLBindCol");
  SYM(getData, "HwSQLGetData");
  SYM(cancel, "HwSQLCancel");
  SYM(diagRec, "HwSQLGetDiagRec");
  SYM(freeHandle, "HwSQLFreeHandle");
  SYM(freeStmt, "HwSQLFreeStmt");
  SYM(disconnect, "HwSQLDisconnect");
  SYM(endTran, "HwSQLEndTran");
#undef SYM
  /* The driver's own connection string: no DRIVER key. */
  char conn[1024];
  const char *p = strchr(g_conn, ';');
  snprintf(conn, sizeof conn, "%s", p != NULL ? p + 1 : g_conn);
  d->alloc(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &d->env);
  d->setEnv(d->env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  d->alloc(SQL_HANDLE_DBC, d->env, &d->dbc);
  SQLRETURN rc = d->connect(d->dbc, NULL, (SQLCHAR *)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  CHECK(SQL_SUCCEEDED(rc), "direct connect: %d", rc);
  return SQL_SUCCEEDED(rc);
}

static void closeDirect(Direct *d) {
  if (d->so == NULL) return;
  d->disconnect(d->dbc);
  d->freeHandle(SQL_HANDLE_DBC, d->dbc);
  d->freeHandle(SQL_HANDLE_ENV, d->env);
  dlclose(d->so);
}

static Diag directDiag(const Direct *d, SQLSMALLINT type, SQLHANDLE h) { return diagLineBy(d->diagRec, type, h); }

/* ---- auto-commit ---- */

static void autoCommit(SQLHENV henv, const Direct *d) {
  SQLHDBC other = connectNew(henv);
  runSql(other, "CREATE TABLE qe_ac (n INTEGER)");
  /* Auto-commit off, an insert, auto-commit on: the insert is committed then,
   * whatever comes next. */
  static const struct {
    const char *then;
    int n;
  } cases[] = {{"disconnect", 1}, {"rollback", 2}, {"nothing", 3}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SQLHDBC hdbc = connectNew(henv);
    char sql[64];
    CHECK(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0) == SQL_SUCCESS,
          "auto-commit off");
    snprintf(sql, sizeof sql, "INSERT INTO qe_ac VALUES (%d)", cases[i].n);
    runSql(hdbc, sql);
    SQLRETURN rc = SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
    Diag g = diag(SQL_HANDLE_DBC, hdbc);
    CHECK(rc == SQL_SUCCESS, "auto-commit on (%s): %d [%s] %s", cases[i].then, rc, g.state, g.msg);
    CHECK(connectAttr(hdbc, SQL_ATTR_AUTOCOMMIT) == SQL_AUTOCOMMIT_ON, "auto-commit reads on (%s)", cases[i].then);
    if (strcmp(cases[i].then, "rollback") == 0)
      CHECK(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK) == SQL_SUCCESS, "rollback after the switch");
    /* Seen from the other connection before this one goes. */
    snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM qe_ac WHERE n = %d", cases[i].n);
    CHECK(queryLong(other, sql) == 1, "the row inserted before the switch (%s): %ld", cases[i].then,
          queryLong(other, sql));
    closeConnection(hdbc);
    CHECK(queryLong(other, sql) == 1, "the row after the disconnect (%s): %ld", cases[i].then, queryLong(other, sql));
  }
  /* Switching on while it is on sends nothing and changes nothing. */
  CHECK(SQLSetConnectAttr(other, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0) == SQL_SUCCESS,
        "auto-commit on while on");
  closeConnection(other);

  /* A value that is neither on nor off (the manager passes it on; called
   * directly here) is refused and leaves the setting as it was. */
  if (d->so == NULL) return;
  static const SQLULEN values[] = {2, 5, 0xFFFFFFFFu};
  for (int on = 0; on <= 1; ++on) {
    d->setConnectAttr(d->dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)(SQLULEN)on, 0);
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
      SQLRETURN rc = d->setConnectAttr(d->dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)values[i], 0);
      Diag g = directDiag(d, SQL_HANDLE_DBC, d->dbc);
      SQLUINTEGER v = 77;
      d->getConnectAttr(d->dbc, SQL_ATTR_AUTOCOMMIT, &v, 0, NULL);
      CHECK(rc == SQL_ERROR && strcmp(g.state, "HY024") == 0 && v == (SQLUINTEGER)on,
            "auto-commit value %llu with auto-commit %d: %d [%s] now %u", (unsigned long long)values[i], on, rc,
            g.state, (unsigned)v);
    }
  }
  /* The refusal's record goes with the next call, as every call clears the
   * records before it: also the cursor behaviours a driver manager asks for
   * after a commit (which keep a commit's notices, and nothing else). */
  static const SQLUSMALLINT behaviours[] = {SQL_CURSOR_COMMIT_BEHAVIOR, SQL_CURSOR_ROLLBACK_BEHAVIOR};
  for (size_t i = 0; i < sizeof behaviours / sizeof behaviours[0]; ++i) {
    d->setConnectAttr(d->dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)(SQLULEN)2, 0);
    SQLUSMALLINT nBehaviour = 77;
    const SQLRETURN rc = d->getInfo(d->dbc, behaviours[i], &nBehaviour, sizeof nBehaviour, NULL);
    SQLCHAR state[6], msg[64];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN rcDiag = d->diagRec(SQL_HANDLE_DBC, d->dbc, 1, state, &native, msg, sizeof msg, &len);
    CHECK(rc == SQL_SUCCESS && rcDiag == SQL_NO_DATA,
          "SQLGetInfo(%u) after a refused call: %d, its record still read: %d", (unsigned)behaviours[i], rc, rcDiag);
  }
  d->setConnectAttr(d->dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
}

/* ---- long text in pieces ---- */

/* UTF-16LE of a UTF-8 text (valid input). */
static size_t toUtf16(const char *s, unsigned char *out) {
  size_t n = 0;
  const unsigned char *p = (const unsigned char *)s;
  while (*p) {
    unsigned cp;
    if (*p < 0x80) cp = *p++;
    else if (*p < 0xE0) cp = (p[0] & 0x1F) << 6 | (p[1] & 0x3F), p += 2;
    else if (*p < 0xF0) cp = (p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F), p += 3;
    else cp = (p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F), p += 4;
    unsigned units[2] = {cp, 0};
    int k = 1;
    if (cp >= 0x10000) units[0] = 0xD800 + ((cp - 0x10000) >> 10), units[1] = 0xDC00 + ((cp - 0x10000) & 0x3FF), k = 2;
    for (int i = 0; i < k; ++i) out[n++] = units[i] & 0xFF, out[n++] = units[i] >> 8;
  }
  return n;
}

static char *repeat(const char *unit, int times) {
  size_t len = strlen(unit);
  char *s = malloc(len * (size_t)times + 1);
  for (int i = 0; i < times; ++i) memcpy(s + len * (size_t)i, unit, len);
  s[len * (size_t)times] = 0;
  return s;
}

static void longText(SQLHDBC hdbc) {
  static const struct {
    const char *unit; /* repeated */
    int times;
    SQLSMALLINT ctype;
    SQLLEN buffer;
  } cases[] = {
      {"\xF0\x9F\x98\x80", 3000, SQL_C_CHAR, 1000},   /* 4-byte characters, cut at 999 */
      {"\xC3\xA9", 5000, SQL_C_CHAR, 1000},           /* 2-byte characters, cut inside one */
      {"a\xE6\x97\xA5", 3000, SQL_C_CHAR, 1000},      /* 1 and 3 bytes */
      {"\xF0\x9F\x98\x80", 5000, SQL_C_WCHAR, 1000},  /* pairs, cut between their units */
      {"a\xF0\x9F\x98\x80", 3000, SQL_C_WCHAR, 4096}, /* pairs at odd unit positions */
      {"\xC3\xA9", 3000, SQL_C_WCHAR, 1001},          /* an odd byte capacity: whole units only */
      /* Short pieces of pairs and odd capacities: 1, 2 or 3 units a piece,
       * a pair's units in two pieces. */
      {"\xF0\x9F\x98\x80" "a\xF0\x9F\x98\x80", 1, SQL_C_WCHAR, 5},
      {"\xF0\x9F\x98\x80" "a\xF0\x9F\x98\x80", 1, SQL_C_WCHAR, 7},
      {"\xF0\x9F\x98\x80" "a\xF0\x9F\x98\x80", 1, SQL_C_WCHAR, 8},
      {"\xE2\x82\xAC" "b\xF0\x9F\x98\x80\xC3\xA9", 2, SQL_C_WCHAR, 9},
  };
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    char *text = repeat(cases[c].unit, cases[c].times);
    SQLLEN ind = SQL_NTS;
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, strlen(text), 0, text, 0, &ind);
    SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)"SELECT ?", SQL_NTS);
    Diag g = diag(SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_SUCCESS && SQLFetch(h) == SQL_SUCCESS, "case %zu: select the text: %d [%s] %s", c, rc, g.state,
          g.msg);
    const int wide = cases[c].ctype == SQL_C_WCHAR;
    const size_t term = wide ? 2 : 1;
    unsigned char *want = malloc(strlen(text) * 2 + 2);
    const size_t wantLen = wide ? toUtf16(text, want) : strlen(text);
    if (!wide) memcpy(want, text, wantLen);
    unsigned char *got = malloc(wantLen + 8192);
    /* Past the buffer: bytes nobody may write. */
    unsigned char *buf = malloc((size_t)cases[c].buffer + 8);
    size_t gotLen = 0;
    int pieces = 0, shortPieces = 0, wrongLengths = 0, pastBuffer = 0;
    for (;;) {
      SQLLEN n = 0;
      memset(buf, 0xEE, (size_t)cases[c].buffer + 8);
      rc = SQLGetData(h, 1, cases[c].ctype, buf, cases[c].buffer, &n);
      for (size_t i = (size_t)cases[c].buffer; i < (size_t)cases[c].buffer + 8; ++i) pastBuffer += buf[i] != 0xEE;
      if (rc == SQL_NO_DATA || pieces > 100) break;
      ++pieces;
      /* The length is what remains of the value, in the target's bytes. */
      if (n != SQL_NO_TOTAL && (size_t)n != wantLen - gotLen) ++wrongLengths;
      if (rc == SQL_SUCCESS_WITH_INFO) {
        /* A piece fills its buffer but for the terminator, as applications
         * read it: whole UTF-16 units of a wide one, the terminator right
         * behind them. */
        const size_t take = ((size_t)cases[c].buffer - term) / (wide ? 2 : 1) * (wide ? 2 : 1);
        CHECK(strcmp(diag(SQL_HANDLE_STMT, h).state, "01004") == 0, "case %zu: 01004", c);
        CHECK(buf[take] == 0 && (!wide || buf[take + 1] == 0), "case %zu: piece %d: no terminator after %zu bytes",
              c, pieces, take);
        if (n != SQL_NO_TOTAL && (size_t)n < take) ++shortPieces;
        if (gotLen + take > wantLen + 4096) break;
        memcpy(got + gotLen, buf, take);
        gotLen += take;
        continue;
      }
      CHECK(rc == SQL_SUCCESS, "case %zu: piece %d: %d [%s]", c, pieces, rc, diag(SQL_HANDLE_STMT, h).state);
      if (rc != SQL_SUCCESS || n < 0 || gotLen + (size_t)n > wantLen + 4096) break;
      memcpy(got + gotLen, buf, (size_t)n);
      gotLen += (size_t)n;
      break;
    }
    CHECK(shortPieces == 0, "case %zu: %d piece(s) say they hold less than their buffer", c, shortPieces);
    CHECK(wrongLengths == 0, "case %zu: %d piece(s) give another length than what remains", c, wrongLengths);
    CHECK(pastBuffer == 0, "case %zu: %d byte(s) written past the buffer", c, pastBuffer);
    CHECK(gotLen == wantLen && memcmp(got, want, wantLen) == 0, "case %zu: %zu bytes joined from %d pieces, %zu wanted",
          c, gotLen, pieces, wantLen);
    SQLFreeStmt(h, SQL_CLOSE);
    SQLFreeStmt(h, SQL_RESET_PARAMS);
    free(buf);
    free(got);
    free(want);
    free(text);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, h);
}

/* ---- a refused SQLExecute ---- */

static void refusedExecute(SQLHDBC hdbc) {
  runSql(hdbc, "CREATE TABLE qe_p (n INTEGER)");
  runSql(hdbc, "INSERT INTO qe_p VALUES (1)");
  runSql(hdbc, "INSERT INTO qe_p VALUES (2)");
  static const struct {
    const char *sql;
    SQLSMALLINT params, columns;
    int dataAtExec; /* else no parameter bound */
  } cases[] = {
      {"INSERT INTO qe_p VALUES (?)", 1, 0, 0},
      {"INSERT INTO qe_p VALUES (?)", 1, 0, 1},
      {"SELECT n, n * 2 FROM qe_p WHERE n > ?", 1, 2, 0},
      {"SELECT n, n * 2 FROM qe_p WHERE n > ?", 1, 2, 1},
  };
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLSMALLINT n = -1;
    SQLINTEGER v = 1;
    SQLLEN ind = SQL_DATA_AT_EXEC;
    SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
    CHECK(SQLPrepare(h, (SQLCHAR *)cases[c].sql, SQL_NTS) == SQL_SUCCESS, "case %zu: prepare", c);
    if (cases[c].dataAtExec) SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v, 0, &ind);
    SQLRETURN rc = SQLExecute(h);
    Diag g = diag(SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_ERROR, "case %zu: the execute is refused: %d [%s]", c, rc, g.state);
    /* Still prepared and described. */
    rc = SQLNumParams(h, &n);
    g = diag(SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_SUCCESS && n == cases[c].params, "case %zu: SQLNumParams after the refusal: %d [%s] %d", c, rc,
          g.state, n);
    n = -1;
    rc = SQLNumResultCols(h, &n);
    g = diag(SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_SUCCESS && n == cases[c].columns, "case %zu: SQLNumResultCols after the refusal: %d [%s] %d", c,
          rc, g.state, n);
    /* And it runs once the parameter is there. */
    ind = 0;
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v, 0, &ind);
    rc = SQLExecute(h);
    g = diag(SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_SUCCESS, "case %zu: the execute with the parameter: %d [%s] %s", c, rc, g.state, g.msg);
    if (cases[c].columns > 0) {
      SQLINTEGER got = 0;
      CHECK(SQLFetch(h) == SQL_SUCCESS && SQLGetData(h, 1, SQL_C_SLONG, &got, 0, NULL) == SQL_SUCCESS && got == 2,
            "case %zu: the row: %d", c, (int)got);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
  CHECK(queryLong(hdbc, "SELECT COUNT(*) FROM qe_p") == 4, "rows after the executes: %ld",
        queryLong(hdbc, "SELECT COUNT(*) FROM qe_p"));
}

/* ---- a statement's implicit descriptor is freed with it alone ---- */

static void implicitDescriptor(const Direct *d) {
  if (d->so == NULL) return;
  SQLHSTMT h = SQL_NULL_HSTMT;
  d->alloc(SQL_HANDLE_STMT, d->dbc, &h);
  static const SQLINTEGER attrs[] = {SQL_ATTR_APP_ROW_DESC, SQL_ATTR_APP_PARAM_DESC, SQL_ATTR_IMP_ROW_DESC,
                                     SQL_ATTR_IMP_PARAM_DESC};
  for (size_t i = 0; i < sizeof attrs / sizeof attrs[0]; ++i) {
    SQLHDESC desc = SQL_NULL_HDESC;
    d->getStmtAttr(h, attrs[i], &desc, SQL_IS_POINTER, NULL);
    SQLRETURN rc = d->freeHandle(SQL_HANDLE_DESC, desc);
    Diag g = directDiag(d, SQL_HANDLE_DESC, desc);
    CHECK(rc == SQL_ERROR && strcmp(g.state, "HY017") == 0, "free of implicit descriptor %d: %d [%s] %s",
          (int)attrs[i], rc, g.state, g.msg);
  }
  SQLINTEGER v = 0;
  SQLLEN ind = 0;
  SQLRETURN rc = d->bindCol(h, 1, SQL_C_SLONG, &v, 0, &ind);
  CHECK(rc == SQL_SUCCESS, "bind after the refused frees: %d", rc);
  rc = d->execDirect(h, (SQLCHAR *)"SELECT 41 + 1", SQL_NTS);
  CHECK(rc == SQL_SUCCESS && d->fetch(h) == SQL_SUCCESS && v == 42, "fetch after the refused frees: %d %d", rc,
        (int)v);
  CHECK(d->freeHandle(SQL_HANDLE_STMT, h) == SQL_SUCCESS, "free the statement");
}

/* ---- cancels ---- */

typedef struct {
  SQLRETURN (*cancel)(SQLHSTMT);
  SQLHSTMT h;
  volatile int done;
} Canceller;

/* Cancels every 200 ms until the call it waits for has returned (at most
 * a minute), so that the cancel lands whenever the call blocks. */
static void *cancelUntilDone(void *arg) {
  Canceller *c = arg;
  for (int i = 0; i < 300 && !c->done; ++i) {
    usleep(200 * 1000);
    if (!c->done) c->cancel(c->h);
  }
  return NULL;
}

static void cancelRequest(SQLHDBC hdbc) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  Canceller c = {SQLCancel, h, 0};
  pthread_t t;
  pthread_create(&t, NULL, cancelUntilDone, &c);
  SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)"SLEEP 60", SQL_NTS);
  c.done = 1;
  pthread_join(t, NULL);
  Diag g = diag(SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_ERROR && strcmp(g.state, "HY008") == 0, "a cancelled request: %d [%s] %s", rc, g.state, g.msg);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  CHECK(queryLong(hdbc, "SELECT 7") == 7, "a request after the cancel");
}

/* ---- a statement that waits for its connection's turn ---- */

static double monotonicSeconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

typedef struct {
  SQLHSTMT h;
  const char *sql;
  SQLRETURN rc;
  double seconds;
  Diag d;
} TimedExec;

static void *timedExec(void *arg) {
  TimedExec *x = arg;
  const double t0 = monotonicSeconds();
  x->rc = SQLExecDirect(x->h, (SQLCHAR *)x->sql, SQL_NTS);
  x->seconds = monotonicSeconds() - t0;
  x->d = diag(SQL_HANDLE_STMT, x->h);
  return NULL;
}

static void *cancelAfter(void *arg) {
  usleep(500 * 1000);
  SQLCancel((SQLHSTMT)arg);
  return NULL;
}

/* Statement A of a connection (request_timeout 2; A's own request has none)
 * runs SLEEP 4; statement B's SELECT 1 comes 0.3 s later and waits for the
 * connection's turn. SQLCancel(B) half a second later ends B's wait at once
 * (HY008); B's next SELECT 1 waits again and ends at request_timeout (the
 * time-out's error, as a request's own: 317). A runs on to its end, told
 * success after its 4 seconds, and B serves once A is done. */
static void cancelWaitingTurn(SQLHENV henv) {
  char conn[1200];
  snprintf(conn, sizeof conn, "%s;request_timeout=2", g_conn);
  SQLHDBC hdbc = connectTo(henv, conn);
  SQLHSTMT a = SQL_NULL_HSTMT, b = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &a);
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &b);
  TimedExec x = {a, "{fn quelmark_request_timeout(0)}SLEEP 4", 0, 0, {{0}, 0, {0}}};
  pthread_t ta, tc;
  pthread_create(&ta, NULL, timedExec, &x);
  usleep(300 * 1000);
  pthread_create(&tc, NULL, cancelAfter, b);
  double t0 = monotonicSeconds();
  SQLRETURN rc = SQLExecDirect(b, (SQLCHAR *)"SELECT 1", SQL_NTS);
  double waited = monotonicSeconds() - t0;
  Diag g = diag(SQL_HANDLE_STMT, b);
  pthread_join(tc, NULL);
  CHECK(rc == SQL_ERROR && strcmp(g.state, "HY008") == 0 && waited < 1.5,
        "SQLCancel of a statement waiting for its turn: %d [%s] after %.2f s (cancelled at 0.5 s) %.300s", rc, g.state,
        waited, g.msg);
  SQLFreeStmt(b, SQL_CLOSE);
  t0 = monotonicSeconds();
  rc = SQLExecDirect(b, (SQLCHAR *)"SELECT 1", SQL_NTS);
  waited = monotonicSeconds() - t0;
  g = diag(SQL_HANDLE_STMT, b);
  CHECK(rc == SQL_ERROR && strstr(g.msg, "[Error 317]") != NULL && waited > 1.5 && waited < 3.0,
        "a statement waiting for its turn past request_timeout 2: %d [%s] after %.2f s %.300s", rc, g.state, waited,
        g.msg);
  SQLFreeStmt(b, SQL_CLOSE);
  pthread_join(ta, NULL);
  CHECK(x.rc == SQL_SUCCESS && x.seconds > 3.5, "the statement that ran meanwhile: %d after %.2f s [%s] %.300s", x.rc,
        x.seconds, x.d.state, x.d.msg);
  SQLFreeStmt(a, SQL_CLOSE);
  SQLINTEGER v = 0;
  rc = SQLExecDirect(b, (SQLCHAR *)"SELECT 1", SQL_NTS);
  CHECK(rc == SQL_SUCCESS && SQLFetch(b) == SQL_SUCCESS && SQLGetData(b, 1, SQL_C_SLONG, &v, 0, NULL) == SQL_SUCCESS &&
            v == 1,
        "the waiting statement afterwards: %d, %d", rc, (int)v);
  SQLFreeHandle(SQL_HANDLE_STMT, a);
  SQLFreeHandle(SQL_HANDLE_STMT, b);
  closeConnection(hdbc);
}

/* The sweep (by hand, "turns"): statement A runs SLEEP 2 from 0 s, B's
 * SELECT 1 (its row fetched) starts at 0.3 s and waits for its turn; one
 * SQLCancel of A or of B at every moment from 0 to 2.6 s in steps of 0.1 s,
 * and, with request_timeout 1 on the connection (A's own request has none),
 * no cancel. Judged: a statement told HY008 ended within 0.5 s of its
 * cancel; one told success had not waited past its cancel by more than
 * 0.3 s; A not cancelled succeeds after its 2 s; B not cancelled fetches
 * its 1 once A is done, or (request_timeout) ends with 317 within 0.5 s of
 * its bound; and the connection serves SELECT 7 afterwards. */
typedef struct {
  SQLHSTMT h;
  const char *sql;
  double at, started, ended;
  SQLRETURN rc;
  SQLINTEGER value;
  Diag d;
} TurnRun;

static double g_turnZero;

static void *turnRun(void *arg) {
  TurnRun *r = arg;
  const double wait = r->at - (monotonicSeconds() - g_turnZero);
  if (wait > 0) usleep((useconds_t)(wait * 1e6));
  r->started = monotonicSeconds() - g_turnZero;
  r->rc = SQLExecDirect(r->h, (SQLCHAR *)r->sql, SQL_NTS);
  if (SQL_SUCCEEDED(r->rc) && strstr(r->sql, "SELECT")) {
    r->rc = SQLFetch(r->h);
    if (SQL_SUCCEEDED(r->rc)) SQLGetData(r->h, 1, SQL_C_SLONG, &r->value, 0, NULL);
  }
  r->ended = monotonicSeconds() - g_turnZero;
  if (!SQL_SUCCEEDED(r->rc)) r->d = diag(SQL_HANDLE_STMT, r->h);
  return NULL;
}

static int g_turnTrials, g_turnFaults;

/* One trial: target 0 (A), 1 (B) or -1 (none), cancelled at `at` s. */
static void turnTrial(SQLHENV henv, int target, double at, int bTimeout) {
  char conn[1200];
  snprintf(conn, sizeof conn, "%s%s", g_conn, bTimeout ? ";request_timeout=1" : "");
  SQLHDBC hdbc = connectTo(henv, conn);
  TurnRun runs[2];
  memset(runs, 0, sizeof runs);
  runs[0].sql = "{fn quelmark_request_timeout(0)}SLEEP 2";
  runs[1].sql = "SELECT 1";
  runs[1].at = 0.3;
  for (int i = 0; i < 2; ++i) SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &runs[i].h);
  pthread_t t[2];
  g_turnZero = monotonicSeconds();
  for (int i = 0; i < 2; ++i) pthread_create(&t[i], NULL, turnRun, &runs[i]);
  if (target >= 0) {
    usleep((useconds_t)(at * 1e6));
    SQLCancel(runs[target].h);
  }
  for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);
  const long n7 = queryLong(hdbc, "SELECT 7");
  for (int i = 0; i < 2; ++i) SQLFreeHandle(SQL_HANDLE_STMT, runs[i].h);
  closeConnection(hdbc);
  char why[200] = "";
  for (int i = 0; i < 2 && !*why; ++i) {
    const TurnRun *r = &runs[i];
    const int bCancelled = strcmp(r->d.state, "HY008") == 0;
    if (i == target && bCancelled) {
      if (r->ended > at + 0.5) snprintf(why, sizeof why, "%c told HY008 %.2f s after its cancel", 'A' + i, r->ended - at);
    } else if (i == target && SQL_SUCCEEDED(r->rc) && r->ended > at + 0.3 && r->started < at) {
      snprintf(why, sizeof why, "%c waited %.2f s past its cancel, told success", 'A' + i, r->ended - at);
    } else if (i == 0 && i != target && (r->rc != SQL_SUCCESS || r->ended < 1.9)) {
      snprintf(why, sizeof why, "A, not cancelled: %d after %.2f s [%s]", r->rc, r->ended, r->d.state);
    } else if (i == 1 && i != target && bTimeout) {
      if (r->rc != SQL_ERROR || !strstr(r->d.msg, "[Error 317]") || r->ended - r->started > 1.5)
        snprintf(why, sizeof why, "B past request_timeout: %d after %.2f s [%s]", r->rc, r->ended - r->started,
                 r->d.state);
    } else if (i == 1 && i != target && (r->rc != SQL_SUCCESS || r->value != 1)) {
      snprintf(why, sizeof why, "B, not cancelled: %d, value %d [%s]", r->rc, (int)r->value, r->d.state);
    } else if (i == target && !bCancelled && !SQL_SUCCEEDED(r->rc)) {
      snprintf(why, sizeof why, "%c cancelled: %d [%s] %.100s", 'A' + i, r->rc, r->d.state, r->d.msg);
    }
  }
  if (!*why && n7 != 7) snprintf(why, sizeof why, "the connection afterwards answered %ld", n7);
  ++g_turnTrials;
  if (*why) ++g_turnFaults;
  printf("%s cancel %c at %.1f s: A %d [%s] at %.2f s, B %d [%s] at %.2f s%s%s\n", bTimeout ? "timeout" : "plain",
         target < 0 ? '-' : 'A' + target, at, runs[0].rc, runs[0].d.state, runs[0].ended, runs[1].rc,
         runs[1].d.state, runs[1].ended, *why ? "  <-- " : "", why);
}

static void turnSweep(SQLHENV henv) {
  for (int target = 0; target < 2; ++target)
    for (int k = 0; k <= 26; ++k) turnTrial(henv, target, k / 10.0, 0);
  for (int k = 0; k < 3; ++k) turnTrial(henv, -1, 0, 1);
  printf("odbc turns: %d trials, %d told otherwise\n", g_turnTrials, g_turnFaults);
  failures += g_turnFaults;
}

/* ---- a dead connection ---- */

/* What a connection whose session is gone answers: dead, 08S01 for a
 * request, auto-commit left off when switching it on cannot commit. */
static void deadConnection(SQLHDBC hdbc, const char *why) {
  CHECK(connectAttr(hdbc, SQL_ATTR_CONNECTION_DEAD) == SQL_CD_TRUE, "%s: SQL_ATTR_CONNECTION_DEAD %u", why,
        (unsigned)connectAttr(hdbc, SQL_ATTR_CONNECTION_DEAD));
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  for (int i = 0; i < 2; ++i) {
    SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)"SELECT 1", SQL_NTS);
    Diag g = diag(SQL_HANDLE_STMT, h);
    CHECK(rc == SQL_ERROR && strcmp(g.state, "08S01") == 0, "%s: a request on the dead connection: %d [%s] %d %s",
          why, rc, g.state, (int)g.native, g.msg);
  }
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  Diag g = diag(SQL_HANDLE_DBC, hdbc);
  CHECK(rc == SQL_ERROR && strcmp(g.state, "08S01") == 0, "%s: a commit on the dead connection: %d [%s] %s", why, rc,
        g.state, g.msg);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  rc = SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
  g = diag(SQL_HANDLE_DBC, hdbc);
  CHECK(rc == SQL_ERROR && strcmp(g.state, "08S01") == 0, "%s: auto-commit on without its commit: %d [%s] %s", why, rc,
        g.state, g.msg);
  CHECK(connectAttr(hdbc, SQL_ATTR_AUTOCOMMIT) == SQL_AUTOCOMMIT_OFF, "%s: auto-commit stays off", why);
  /* The handle disconnects and connects again. */
  rc = SQLDisconnect(hdbc);
  CHECK(SQL_SUCCEEDED(rc), "%s: disconnect: %d", why, rc);
  rc = SQLDriverConnect(hdbc, NULL, (SQLCHAR *)g_conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  CHECK(SQL_SUCCEEDED(rc), "%s: connect again: %d", why, rc);
  CHECK(connectAttr(hdbc, SQL_ATTR_CONNECTION_DEAD) == SQL_CD_FALSE, "%s: the new session is alive", why);
  CHECK(queryLong(hdbc, "SELECT 5") == 5, "%s: a request on the new session", why);
}

/* The server drops the line of a request that names QM_DROP. */
static void lineCut(SQLHENV henv) {
  SQLHDBC hdbc = connectNew(henv);
  CHECK(connectAttr(hdbc, SQL_ATTR_CONNECTION_DEAD) == SQL_CD_FALSE, "a new connection is alive");
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)"SELECT 1 /* QM_DROP */", SQL_NTS);
  Diag g = diag(SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_ERROR && strcmp(g.state, "08S01") == 0, "the request whose line was cut: %d [%s] %s", rc, g.state,
        g.msg);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  deadConnection(hdbc, "line cut");
  closeConnection(hdbc);
}

/* A Continue is never answered: the fetch that waits for the next rows is
 * cancelled, which ends the session (its answer could still come). */
static void cancelEndsSession(SQLHENV henv, const Direct *d) {
  SQLHDBC hdbc = connectNew(henv);
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  static const char *big =
      "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 40000) "
      "SELECT i, printf('%0200d', i) FROM r";
  SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)big, SQL_NTS);
  CHECK(rc == SQL_SUCCESS, "the large select: %d [%s]", rc, diag(SQL_HANDLE_STMT, h).state);
  Canceller c = {SQLCancel, h, 0};
  pthread_t t;
  pthread_create(&t, NULL, cancelUntilDone, &c);
  long rows = 0;
  while ((rc = SQLFetch(h)) == SQL_SUCCESS) ++rows;
  c.done = 1;
  pthread_join(t, NULL);
  Diag g = diag(SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_ERROR && strcmp(g.state, "HY008") == 0, "the cancelled fetch after %ld rows: %d [%s] %s", rows, rc,
        g.state, g.msg);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  deadConnection(hdbc, "cancel");
  closeConnection(hdbc);

  /* The same on the driver's own entry points, with SQLGetData after the
   * cancelled fetch (the manager refuses that itself). */
  if (d->so == NULL) return;
  d->alloc(SQL_HANDLE_STMT, d->dbc, &h);
  rc = d->execDirect(h, (SQLCHAR *)big, SQL_NTS);
  CHECK(rc == SQL_SUCCESS, "the large select (direct): %d", rc);
  Canceller c2 = {d->cancel, h, 0};
  pthread_create(&t, NULL, cancelUntilDone, &c2);
  while ((rc = d->fetch(h)) == SQL_SUCCESS) {
  }
  c2.done = 1;
  pthread_join(t, NULL);
  g = directDiag(d, SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_ERROR && strcmp(g.state, "HY008") == 0, "the cancelled fetch (direct): %d [%s]", rc, g.state);
  SQLINTEGER v = 77;
  rc = d->getData(h, 1, SQL_C_SLONG, &v, 0, NULL);
  g = directDiag(d, SQL_HANDLE_STMT, h);
  CHECK(rc == SQL_ERROR && strcmp(g.state, "HY008") == 0 && v == 77, "SQLGetData after the cancel: %d [%s] %s", rc,
        g.state, g.msg);
  SQLUINTEGER dead = 77;
  d->getConnectAttr(d->dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, NULL);
  CHECK(dead == SQL_CD_TRUE, "SQL_ATTR_CONNECTION_DEAD (direct): %u", (unsigned)dead);
  d->freeHandle(SQL_HANDLE_STMT, h);
}

/* ---- a bulk load committed by SQLEndTran ---- */

/* A load over two executions with auto-commit off, then SQLEndTran; the
 * server (--fault step-faults) is told by a second connection what to do
 * meanwhile: `fault` is armed once the executions ran. extra: connection
 * string keys of the loading connection. Answers SQLEndTran's return and
 * its diagnostic's SQLSTATE and text (the whole of it); the table, read from
 * the second connection, must hold both rows. */
static SQLRETURN commitLoad(SQLHENV henv, const char *table, const char *extra, const char *fault, char *state,
                            char *msg, size_t cap, int *pbDead) {
  char conn[1200], text[256];
  snprintf(conn, sizeof conn, "%s;sessions=2%s", g_conn, extra);
  SQLHDBC watch = connectNew(henv);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER)", table);
  runSql(watch, text);
  SQLHDBC hdbc = SQL_NULL_HDBC;
  SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc);
  SQLRETURN rc = SQLDriverConnect(hdbc, NULL, (SQLCHAR *)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  CHECK(SQL_SUCCEEDED(rc), "%s: connect: %d", table, rc);
  SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  snprintf(text, sizeof text, "{fn quelmark_require_rushfill}INSERT INTO %s (a) VALUES (?)", table);
  for (SQLINTEGER k = 1; k <= 2; ++k) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
    SQLLEN ind = 0;
    SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &k, 0, &ind);
    rc = SQLExecDirect(h, (SQLCHAR *)text, SQL_NTS);
    Diag g = diag(SQL_HANDLE_STMT, h);
    CHECK(SQL_SUCCEEDED(rc), "%s: load execution %d: %d [%s] %.300s", table, (int)k, rc, g.state, g.msg);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
  runSql(watch, fault);
  rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  SQLSMALLINT len = 0;
  SQLINTEGER native = 0;
  state[0] = msg[0] = 0;
  if (rc != SQL_SUCCESS)
    SQLGetDiagRec(SQL_HANDLE_DBC, hdbc, 1, (SQLCHAR *)state, &native, (SQLCHAR *)msg, (SQLSMALLINT)cap, &len);
  runSql(watch, "QM_STEP_FAULT off");
  *pbDead = connectAttr(hdbc, SQL_ATTR_CONNECTION_DEAD) == SQL_CD_TRUE;
  closeConnection(hdbc);
  snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s", table);
  CHECK(queryLong(watch, text) == 2, "%s: the load's rows are in the table", table);
  closeConnection(watch);
  return rc;
}

/* Once END LOADING committed the load, SQLEndTran tells so: past the
 * request's time-out it succeeds (the time-out only adds a warning of the
 * load); with the application's line lost it reports the lost connection,
 * whose text says the load committed, and the connection is dead. */
/* SQLEndTran of an environment, called on the driver itself (unixODBC's
 * commits each connection on its own and keeps no record of a success with
 * information): one connection holds the notice of a load that a failed
 * execution discarded, the other a plain row. Both are committed; the
 * answer is SQL_SUCCESS_WITH_INFO, the notice the first connection's
 * record, and the next commit tells nothing. */
static void environmentCommit(SQLHENV henv, const Direct *d) {
  if (d->so == NULL) return;
  SQLHDBC judge = connectNew(henv);
  runSql(judge, "CREATE TABLE ec_load (a INTEGER, b VARCHAR(20))");
  runSql(judge, "CREATE TABLE ec_row (a INTEGER)");
  char conn[1100];
  const char *p = strchr(g_conn, ';');
  snprintf(conn, sizeof conn, "%s;sessions=2", p != NULL ? p + 1 : g_conn);
  SQLHDBC dbc = SQL_NULL_HDBC;
  d->alloc(SQL_HANDLE_DBC, d->env, &dbc);
  CHECK(SQL_SUCCEEDED(d->connect(dbc, NULL, (SQLCHAR *)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT)),
        "environment commit: the connect");
  SQLHDBC dbcs[2] = {d->dbc, dbc};
  for (int i = 0; i < 2; ++i) d->setConnectAttr(dbcs[i], SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  /* The discard: 300 rows, then a file whose bad record lies past its
   * first segment of 16383 records. */
  SQLRETURN rcs[2];
  for (int i = 0; i < 2; ++i) {
    char path[64], sql[256];
    snprintf(path, sizeof path, "/tmp/qm_ec_%d_%d.csv", (int)getpid(), i);
    if (!writeCsvRows(path, i ? 301 : 1, i ? 16483 : 300, i ? 16433 : 0)) CHECK(0, "cannot write %s", path);
    snprintf(sql, sizeof sql,
             "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO ec_load (a, b) VALUES (?, ?)", path);
    SQLHSTMT h = SQL_NULL_HSTMT;
    d->alloc(SQL_HANDLE_STMT, d->dbc, &h);
    rcs[i] = d->execDirect(h, (SQLCHAR *)sql, SQL_NTS);
    d->freeHandle(SQL_HANDLE_STMT, h);
    remove(path);
  }
  CHECK(rcs[0] == SQL_SUCCESS && rcs[1] == SQL_ERROR, "environment commit: the load and its discard: %d, %d", rcs[0],
        rcs[1]);
  SQLHSTMT h = SQL_NULL_HSTMT;
  d->alloc(SQL_HANDLE_STMT, dbc, &h);
  CHECK(d->execDirect(h, (SQLCHAR *)"INSERT INTO ec_row VALUES (1)", SQL_NTS) == SQL_SUCCESS,
        "environment commit: the plain row");
  d->freeHandle(SQL_HANDLE_STMT, h);
  const SQLRETURN rc = d->endTran(SQL_HANDLE_ENV, d->env, SQL_COMMIT);
  Diag g = directDiag(d, SQL_HANDLE_DBC, d->dbc);
  const long nRow = queryLong(judge, "SELECT COUNT(*) FROM ec_row");
  CHECK(rc == SQL_SUCCESS_WITH_INFO && g.native == 595 && strstr(g.msg, "The request succeeded and committed") == g.msg &&
            nRow == 1,
        "SQLEndTran of the environment: %d, the first connection's record [%s] %d %.200s, the row %ld", rc, g.state,
        (int)g.native, g.msg, nRow);
  CHECK(d->endTran(SQL_HANDLE_ENV, d->env, SQL_COMMIT) == SQL_SUCCESS, "the next SQLEndTran of the environment");
  d->disconnect(dbc);
  d->freeHandle(SQL_HANDLE_DBC, dbc);
  closeConnection(judge);
}

static void loadCommit(SQLHENV henv) {
  char state[6], msg[16384];
  int bDead = 0;
  SQLRETURN rc = commitLoad(henv, "lc_late", ";request_timeout=4", "QM_STEP_FAULT hold 1 DROP TABLE", state, msg,
                            sizeof msg, &bDead);
  CHECK(rc == SQL_SUCCESS && !bDead, "SQLEndTran past request_timeout after END LOADING: %d [%s] %.300s", rc, state,
        msg);
  rc = commitLoad(henv, "lc_lost", "", "QM_STEP_FAULT drop-app 1 END LOADING", state, msg, sizeof msg, &bDead);
  CHECK(rc == SQL_ERROR && strncmp(state, "08", 2) == 0 && strstr(msg, "committed before the connection was lost") &&
            bDead,
        "SQLEndTran whose line was lost after END LOADING: %d [%s] %.600s", rc, state, msg);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: odbceffects <driver> <driver library> main|drop|stall|loadcommit|turns\n");
    return 2;
  }
  serverConnectionString(g_conn, sizeof g_conn, argv[1]);
  SQLHENV henv = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  Direct d;
  openDirect(&d, argv[2]);
  if (strcmp(argv[3], "main") == 0) {
    SQLHDBC hdbc = connectNew(henv);
    autoCommit(henv, &d);
    longText(hdbc);
    refusedExecute(hdbc);
    implicitDescriptor(&d);
    cancelRequest(hdbc);
    closeConnection(hdbc);
    cancelWaitingTurn(henv);
  } else if (strcmp(argv[3], "turns") == 0) {
    turnSweep(henv);
  } else if (strcmp(argv[3], "drop") == 0) {
    lineCut(henv);
  } else if (strcmp(argv[3], "stall") == 0) {
    cancelEndsSession(henv, &d);
  } else if (strcmp(argv[3], "loadcommit") == 0) {
    loadCommit(henv);
    environmentCommit(henv, &d);
  } else {
    fprintf(stderr, "unknown part %s\n", argv[3]);
    return 2;
  }
  closeDirect(&d);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  return failures ? 1 : 0;
}
