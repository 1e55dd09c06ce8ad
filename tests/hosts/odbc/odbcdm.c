/* The driver through unixODBC's driver manager and installer: the manager
 * loads the library as the driver registered in the odbcinst.ini of
 * $ODBCSYSINI (the test script registers it), and the installer loads it as
 * the driver's setup library to configure data sources.
 *   odbcdm connect <driver name> <data source>
 *       connects by connection string and through the data source, narrow
 *       and wide, and checks handles, descriptors, diagnostics, auto-commit,
 *       end of transaction, native SQL and disconnect through the manager;
 *   odbcdm configdsn <driver name> <data source> <attribute>...
 *       adds (or, with <data source> prefixed by "-", removes) a data source
 *       through SQLConfigDataSource, and its wide form for a data source
 *       prefixed by "w:".
 * The simulated server's address comes from QM_SERVER_HOST, QM_SERVER_PORT,
 * QM_SERVER_USER and QM_SERVER_PASSWORD. Exit 0: all checks passed; 1: a
 * check failed. */
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <odbcinst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "odbccheck.h"

static void diagInto(SQLSMALLINT type, SQLHANDLE h, SQLCHAR *state, SQLINTEGER *native, SQLCHAR *msg, int cap) {
  SQLSMALLINT len = 0;
  state[0] = 0;
  msg[0] = 0;
  *native = -1;
  SQLGetDiagRec(type, h, 1, state, native, msg, (SQLSMALLINT)cap, &len);
}

/* A driver error text whose version field is the ODBC driver's: four
 * two-digit fields ("[Version 20.00.63.00]"). */
static int hasOdbcVersion(const char *msg) {
  const char *p = strstr(msg, "[Version ");
  if (p == NULL) return 0;
  p += 9;
  for (int i = 0; i < 11; ++i) {
    if (i % 3 == 2 ? p[i] != '.' : (p[i] < '0' || p[i] > '9')) return 0;
  }
  return p[11] == ']';
}

static SQLWCHAR *wide(const char *s, SQLWCHAR *buf, size_t cap) {
  size_t i = 0;
  for (; s[i] != 0 && i + 1 < cap; ++i) buf[i] = (SQLWCHAR)(unsigned char)s[i];
  buf[i] = 0;
  return buf;
}

static int connectChecks(const char *driver, const char *dsn) {
  const char *user = getenv("QM_SERVER_USER"), *password = getenv("QM_SERVER_PASSWORD");
  char conn[1024];
  SQLHENV henv = SQL_NULL_HENV;
  SQLHDBC hdbc = SQL_NULL_HDBC;
  SQLHSTMT hstmt = SQL_NULL_HSTMT;
  SQLHDESC hdesc = SQL_NULL_HDESC, hard = SQL_NULL_HDESC;
  SQLCHAR state[6], msg[2048], out[64];
  SQLWCHAR w1[64], w2[64], w3[128];
  SQLINTEGER native = 0, nLen = 0;
  SQLSMALLINT nOut = 0;
  SQLUINTEGER uAuto = 77;
  SQLRETURN rc;

  serverConnectionString(conn, sizeof conn, driver);

  CHECK(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv) == SQL_SUCCESS, "env");
  CHECK(SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0) == SQL_SUCCESS, "odbc version");
  CHECK(SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc) == SQL_SUCCESS, "dbc");
  /* Set before the driver is loaded: the manager hands them on before it
   * connects, and the driver keeps them for the session (its logon
   * time-out, auto-commit, isolation level). */
  CHECK(SQLSetConnectAttr(hdbc, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)25, 0) == SQL_SUCCESS, "login timeout");
  CHECK(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0) == SQL_SUCCESS,
        "autocommit off before the connect");
  CHECK(SQLSetConnectAttr(hdbc, SQL_ATTR_TXN_ISOLATION, (SQLPOINTER)SQL_TXN_READ_UNCOMMITTED, 0) == SQL_SUCCESS,
        "isolation before the connect");

  /* The manager loads the driver here and calls its connect; the output
   * string is cut at 9 characters with a warning from the driver. */
  rc = SQLDriverConnect(hdbc, NULL, (SQLCHAR *)conn, SQL_NTS, out, 10, &nOut, SQL_DRIVER_NOPROMPT);
  diagInto(SQL_HANDLE_DBC, hdbc, state, &native, msg, sizeof msg);
  if (rc != SQL_SUCCESS_WITH_INFO) {
    fprintf(stderr, "connect failed (%d): [%s] %s\n", rc, state, msg);
    return 1;
  }
  CHECK(strlen((char *)out) == 9 && strncmp((char *)out, conn, 9) == 0, "output string [%s]", out);
  CHECK(nOut == (SQLSMALLINT)strlen(conn), "available length %d", nOut);
  CHECK(strcmp((char *)state, "01004") == 0 && native == 257, "truncation warning [%s] %d %s", state, (int)native, msg);
  CHECK(strstr((char *)msg, "[Quelmark SQL Driver]") != NULL && hasOdbcVersion((char *)msg),
        "the driver's own text with the ODBC driver's version: %s", msg);

  {
    SQLUINTEGER uIsolation = 77;
    CHECK(SQLGetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, &uAuto, 0, NULL) == SQL_SUCCESS && uAuto == SQL_AUTOCOMMIT_OFF,
          "autocommit off through the connect: %u", (unsigned)uAuto);
    CHECK(SQLGetConnectAttr(hdbc, SQL_ATTR_TXN_ISOLATION, &uIsolation, 0, NULL) == SQL_SUCCESS &&
              uIsolation == SQL_TXN_READ_UNCOMMITTED,
          "isolation through the connect: %u", (unsigned)uIsolation);
  }

  /* A statement: the manager asks the driver for its four descriptors. */
  CHECK(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hstmt) == SQL_SUCCESS, "stmt");
  CHECK(SQLGetStmtAttr(hstmt, SQL_ATTR_APP_ROW_DESC, &hard, SQL_IS_POINTER, NULL) == SQL_SUCCESS, "ard");
  CHECK(hard != SQL_NULL_HDESC, "ard handle");
  CHECK(SQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc) == SQL_SUCCESS, "desc");
  CHECK(SQLFreeStmt(hstmt, SQL_CLOSE) == SQL_SUCCESS, "close without result");

  /* The catalog functions are not served: the manager's SQLGetFunctions
   * (from the driver's) says so, and a call fails: the manager itself
   * refuses the narrow form (IM001) after that answer, the wide form reaches
   * the driver's HYC00. */
  {
    SQLUSMALLINT uTables = 7, uFetch = 7, aBits[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE];
    CHECK(SQLGetFunctions(hdbc, SQL_API_SQLTABLES, &uTables) == SQL_SUCCESS && uTables == SQL_FALSE,
          "SQLGetFunctions(SQLTables): %u", (unsigned)uTables);
    CHECK(SQLGetFunctions(hdbc, SQL_API_SQLFETCH, &uFetch) == SQL_SUCCESS && uFetch == SQL_TRUE,
          "SQLGetFunctions(SQLFetch): %u", (unsigned)uFetch);
    CHECK(SQLGetFunctions(hdbc, SQL_API_ODBC3_ALL_FUNCTIONS, aBits) == SQL_SUCCESS &&
              !SQL_FUNC_EXISTS(aBits, SQL_API_SQLCOLUMNS) && SQL_FUNC_EXISTS(aBits, SQL_API_SQLGETTYPEINFO),
          "SQLGetFunctions(SQL_API_ODBC3_ALL_FUNCTIONS)");
    rc = SQLTables(hstmt, NULL, 0, NULL, 0, NULL, 0, NULL, 0);
    diagInto(SQL_HANDLE_STMT, hstmt, state, &native, msg, sizeof msg);
    CHECK(rc == SQL_ERROR && (strcmp((char *)state, "IM001") == 0 || strcmp((char *)state, "HYC00") == 0),
          "SQLTables: %d [%s] %s", rc, state, msg);
    rc = SQLColumnsW(hstmt, NULL, 0, NULL, 0, wide("T", w1, 64), SQL_NTS, NULL, 0);
    diagInto(SQL_HANDLE_STMT, hstmt, state, &native, msg, sizeof msg);
    CHECK(rc == SQL_ERROR && strcmp((char *)state, "HYC00") == 0 &&
              strstr((char *)msg, "SQLColumns statement handle") != NULL &&
              strstr((char *)msg, "Optional feature not implemented") != NULL,
          "SQLColumnsW: %d [%s] %s", rc, state, msg);
  }
  rc = SQLCloseCursor(hstmt);
  diagInto(SQL_HANDLE_STMT, hstmt, state, &native, msg, sizeof msg);
  CHECK(rc == SQL_ERROR && strcmp((char *)state, "24000") == 0, "close cursor: %d [%s]", rc, state);
  CHECK(SQLFreeHandle(SQL_HANDLE_DESC, hdesc) == SQL_SUCCESS, "free desc");
  CHECK(SQLFreeHandle(SQL_HANDLE_STMT, hstmt) == SQL_SUCCESS, "free stmt");

  /* Auto-commit off and on, with the ends of transactions in between. */
  CHECK(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0) == SQL_SUCCESS, "autocommit off");
  CHECK(SQLGetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, &uAuto, 0, NULL) == SQL_SUCCESS && uAuto == SQL_AUTOCOMMIT_OFF,
        "autocommit read back: %u", (unsigned)uAuto);
  CHECK(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT) == SQL_SUCCESS, "commit");
  CHECK(SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK) == SQL_SUCCESS, "rollback");
  CHECK(SQLSetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0) == SQL_SUCCESS, "autocommit on");
  CHECK(SQLGetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, &uAuto, 0, NULL) == SQL_SUCCESS && uAuto == SQL_AUTOCOMMIT_ON,
        "autocommit read back: %u", (unsigned)uAuto);

  /* Connection attributes take effect, keep the value in effect (01S02) or
   * are refused; none is answered with a success that drops it. */
  {
    static const struct {
      SQLINTEGER attr;
      SQLULEN value;
      SQLRETURN rc;
      const char *state;
      long inEffect; /* read back; -1: not read */
    } CASES[] = {
        {SQL_ATTR_TXN_ISOLATION, SQL_TXN_READ_UNCOMMITTED, SQL_SUCCESS, "", SQL_TXN_READ_UNCOMMITTED},
        {SQL_ATTR_TXN_ISOLATION, SQL_TXN_READ_COMMITTED, SQL_SUCCESS_WITH_INFO, "01S02", SQL_TXN_SERIALIZABLE},
        {SQL_ATTR_ACCESS_MODE, SQL_MODE_READ_ONLY, SQL_SUCCESS_WITH_INFO, "01S02", SQL_MODE_READ_WRITE},
        {SQL_ATTR_CONNECTION_TIMEOUT, 30, SQL_SUCCESS_WITH_INFO, "01S02", 0},
        {SQL_ATTR_LOGIN_TIMEOUT, 40, SQL_SUCCESS, "", 40},
        {SQL_ATTR_CURRENT_CATALOG, 0, SQL_ERROR, "HYC00", -1},
        {SQL_ATTR_TRANSLATE_OPTION, 1, SQL_ERROR, "HYC00", 0},
        {SQL_ATTR_CONNECTION_DEAD, SQL_CD_TRUE, SQL_ERROR, "HY092", SQL_CD_FALSE},
    };
    SQLUINTEGER uLogin = 77;
    CHECK(SQLGetConnectAttr(hdbc, SQL_ATTR_LOGIN_TIMEOUT, &uLogin, 0, NULL) == SQL_SUCCESS && uLogin == 25,
          "login timeout kept through the connect: %u", (unsigned)uLogin);

    for (size_t i = 0; i < sizeof CASES / sizeof CASES[0]; ++i) {
      SQLPOINTER v = CASES[i].attr == SQL_ATTR_CURRENT_CATALOG ? (SQLPOINTER) "other" : (SQLPOINTER)CASES[i].value;
      rc = SQLSetConnectAttr(hdbc, CASES[i].attr, v, CASES[i].attr == SQL_ATTR_CURRENT_CATALOG ? SQL_NTS : 0);
      state[0] = 0;
      if (rc != SQL_SUCCESS) diagInto(SQL_HANDLE_DBC, hdbc, state, &native, msg, sizeof msg);
      CHECK(rc == CASES[i].rc && strcmp((char *)state, CASES[i].state) == 0, "SQLSetConnectAttr %d %lu: %d [%s] %s",
            (int)CASES[i].attr, (unsigned long)CASES[i].value, rc, state, msg);
      if (CASES[i].inEffect < 0) continue;
      SQLUINTEGER u = 77;
      CHECK(SQLGetConnectAttr(hdbc, CASES[i].attr, &u, 0, NULL) == SQL_SUCCESS && (long)u == CASES[i].inEffect,
            "attribute %d in effect: %u", (int)CASES[i].attr, (unsigned)u);
    }
    /* Browsing a connect is not served: the manager (from the driver's
     * SQLGetFunctions) or the driver refuses it. */
    SQLUSMALLINT uBrowse = 7;
    CHECK(SQLGetFunctions(hdbc, SQL_API_SQLBROWSECONNECT, &uBrowse) == SQL_SUCCESS && uBrowse == SQL_FALSE,
          "SQLGetFunctions(SQLBrowseConnect): %u", (unsigned)uBrowse);
  }

  /* Native SQL without room: the full length and a warning. */
  rc = SQLNativeSql(hdbc, (SQLCHAR *)"SELECT {fn UCASE('a')}", SQL_NTS, out, 0, &nLen);
  diagInto(SQL_HANDLE_DBC, hdbc, state, &native, msg, sizeof msg);
  CHECK(rc == SQL_SUCCESS_WITH_INFO && nLen > 0 && native == 255, "native SQL: %d %d [%s] %s", rc, (int)nLen, state,
        msg);

  CHECK(SQLDisconnect(hdbc) == SQL_SUCCESS, "disconnect");
  CHECK(SQLDisconnect(hdbc) == SQL_ERROR, "a second disconnect");
  {
    SQLCHAR bout[64] = "keep";
    SQLSMALLINT nb = 77;
    rc = SQLBrowseConnect(hdbc, (SQLCHAR *)conn, SQL_NTS, bout, sizeof bout, &nb);
    diagInto(SQL_HANDLE_DBC, hdbc, state, &native, msg, sizeof msg);
    CHECK(rc == SQL_ERROR && (strcmp((char *)state, "IM001") == 0 || strcmp((char *)state, "HYC00") == 0) &&
              strcmp((char *)bout, "keep") == 0,
          "SQLBrowseConnect: %d [%s] %s", rc, state, msg);
  }

  /* Through the data source, narrow and wide. */
  rc = SQLConnect(hdbc, (SQLCHAR *)dsn, SQL_NTS, (SQLCHAR *)user, SQL_NTS, (SQLCHAR *)password, SQL_NTS);
  diagInto(SQL_HANDLE_DBC, hdbc, state, &native, msg, sizeof msg);
  CHECK(rc == SQL_SUCCESS, "SQLConnect %s: %d [%s] %s", dsn, rc, state, msg);
  CHECK(SQLDisconnect(hdbc) == SQL_SUCCESS, "disconnect");
  rc = SQLConnectW(hdbc, wide(dsn, w1, 64), SQL_NTS, wide(user, w2, 64), SQL_NTS, wide(password, w3, 128), SQL_NTS);
  diagInto(SQL_HANDLE_DBC, hdbc, state, &native, msg, sizeof msg);
  CHECK(rc == SQL_SUCCESS, "SQLConnectW %s: %d [%s] %s", dsn, rc, state, msg);
  CHECK(SQLDisconnect(hdbc) == SQL_SUCCESS, "disconnect");

  CHECK(SQLFreeHandle(SQL_HANDLE_DBC, hdbc) == SQL_SUCCESS, "free dbc");
  CHECK(SQLFreeHandle(SQL_HANDLE_ENV, henv) == SQL_SUCCESS, "free env");
  return failures ? 1 : 0;
}

static int configChecks(const char *driver, const char *dsn, int nAttributes, char **attributes) {
  char list[2048];
  size_t n = 0;
  const int bRemove = dsn[0] == '-';
  const int bWide = strncmp(dsn + bRemove, "w:", 2) == 0;
  const char *name = dsn + bRemove + (bWide ? 2 : 0);
  n += (size_t)snprintf(list + n, sizeof list - n, "DSN=%s", name) + 1;
  for (int i = 0; i < nAttributes && n < sizeof list - 2; ++i)
    n += (size_t)snprintf(list + n, sizeof list - n, "%s", attributes[i]) + 1;
  list[n] = 0;
  const WORD fRequest = bRemove ? ODBC_REMOVE_DSN : ODBC_ADD_DSN;
  BOOL b;
  if (bWide) {
    SQLWCHAR wdriver[128], wlist[2048];
    wide(driver, wdriver, 128);
    for (size_t i = 0; i <= n; ++i) wlist[i] = (SQLWCHAR)(unsigned char)list[i];
    b = SQLConfigDataSourceW(NULL, fRequest, wdriver, wlist);
  } else {
    b = SQLConfigDataSource(NULL, fRequest, driver, list);
  }
  if (!b) {
    DWORD code = 0;
    char text[512] = "";
    SQLInstallerError(1, &code, text, sizeof text, NULL);
    fprintf(stderr, "SQLConfigDataSource%s %s failed: %u %s\n", bWide ? "W" : "", dsn, (unsigned)code, text);
    return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "connect") == 0) return connectChecks(argv[2], argv[3]);
  if (argc >= 4 && strcmp(argv[1], "configdsn") == 0) return configChecks(argv[2], argv[3], argc - 4, argv + 4);
  fprintf(stderr, "usage: odbcdm connect <driver> <dsn> | configdsn <driver> [-][w:]<dsn> <key=value>...\n");
  return 2;
}
