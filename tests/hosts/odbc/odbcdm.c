/* The driver through unixODBC's driver manager: the manager loads the
 * library as the driver registered in the odbcinst.ini of $ODBCSYSINI (the
 * test script writes it), allocates and frees every handle type through it
 * and reads its diagnostics.
 *   odbcdm <driver name>
 * The simulated server's address comes from QM_SERVER_HOST, QM_SERVER_PORT,
 * QM_SERVER_USER and QM_SERVER_PASSWORD. Exit 0: all checks passed; 1: a
 * check failed; 77: the driver cannot connect yet (the checks before the
 * connection passed). */
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond, ...)                      \
  do {                                        \
    if (!(cond)) {                            \
      fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);           \
      fputc('\n', stderr);                    \
      ++failures;                             \
    }                                         \
  } while (0)

static void diag(SQLSMALLINT type, SQLHANDLE h, SQLCHAR *state, SQLINTEGER *native, SQLCHAR *msg, int cap) {
  SQLSMALLINT len = 0;
  state[0] = 0;
  msg[0] = 0;
  *native = -1;
  SQLGetDiagRec(type, h, 1, state, native, msg, (SQLSMALLINT)cap, &len);
}

int main(int argc, char **argv) {
  const char *driver = argc > 1 ? argv[1] : "QuelmarkTest";
  const char *host = getenv("QM_SERVER_HOST"), *port = getenv("QM_SERVER_PORT");
  const char *user = getenv("QM_SERVER_USER"), *password = getenv("QM_SERVER_PASSWORD");
  char conn[1024];
  SQLHENV henv = SQL_NULL_HENV;
  SQLHDBC hdbc = SQL_NULL_HDBC;
  SQLHSTMT hstmt = SQL_NULL_HSTMT;
  SQLHDESC hdesc = SQL_NULL_HDESC, hard = SQL_NULL_HDESC;
  SQLCHAR state[6], msg[2048];
  SQLINTEGER native = 0;
  SQLRETURN rc;

  snprintf(conn, sizeof conn, "DRIVER={%s};host=%s;dbs_port=%s;uid=%s;pwd={%s}", driver, host ? host : "127.0.0.1",
           port ? port : "1025", user ? user : "u", password ? password : "p");

  CHECK(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv) == SQL_SUCCESS, "env");
  CHECK(SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0) == SQL_SUCCESS, "odbc version");
  CHECK(SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc) == SQL_SUCCESS, "dbc");

  /* The manager loads the driver and allocates its environment and
   * connection here, then calls its connect. */
  rc = SQLDriverConnect(hdbc, NULL, (SQLCHAR *)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    diag(SQL_HANDLE_DBC, hdbc, state, &native, msg, sizeof msg);
    /* The record is the driver's own: its text and SQLSTATE came through. */
    CHECK(strstr((char *)msg, "[Quelmark SQL Driver]") != NULL, "driver diagnostic expected, got [%s] %s", state, msg);
    CHECK(SQLFreeHandle(SQL_HANDLE_DBC, hdbc) == SQL_SUCCESS, "free dbc");
    CHECK(SQLFreeHandle(SQL_HANDLE_ENV, henv) == SQL_SUCCESS, "free env");
    if (failures) return 1;
    if (strcmp((char *)state, "HYC00") == 0) {
      printf("the driver does not connect yet ([%s] %.80s...): statement and descriptor checks skipped\n", state, msg);
      return 77;
    }
    fprintf(stderr, "connect failed: [%s] %s\n", state, msg);
    return 1;
  }

  /* A statement: the manager asks the driver for its four descriptors. */
  CHECK(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &hstmt) == SQL_SUCCESS, "stmt");
  CHECK(SQLGetStmtAttr(hstmt, SQL_ATTR_APP_ROW_DESC, &hard, SQL_IS_POINTER, NULL) == SQL_SUCCESS, "ard");
  CHECK(hard != SQL_NULL_HDESC, "ard handle");
  CHECK(SQLAllocHandle(SQL_HANDLE_DESC, hdbc, &hdesc) == SQL_SUCCESS, "desc");
  CHECK(SQLFreeStmt(hstmt, SQL_CLOSE) == SQL_SUCCESS, "close without result");
  rc = SQLCloseCursor(hstmt);
  diag(SQL_HANDLE_STMT, hstmt, state, &native, msg, sizeof msg);
  CHECK(rc == SQL_ERROR && strcmp((char *)state, "24000") == 0, "close cursor: %d [%s]", rc, state);
  CHECK(SQLFreeHandle(SQL_HANDLE_DESC, hdesc) == SQL_SUCCESS, "free desc");
  CHECK(SQLFreeHandle(SQL_HANDLE_STMT, hstmt) == SQL_SUCCESS, "free stmt");
  CHECK(SQLDisconnect(hdbc) == SQL_SUCCESS, "disconnect");
  CHECK(SQLFreeHandle(SQL_HANDLE_DBC, hdbc) == SQL_SUCCESS, "free dbc");
  CHECK(SQLFreeHandle(SQL_HANDLE_ENV, henv) == SQL_SUCCESS, "free env");
  return failures ? 1 : 0;
}
