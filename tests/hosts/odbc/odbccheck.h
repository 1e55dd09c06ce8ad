/* What the ODBC host programs share: the failure count, CHECK, which counts
 * a failed condition and goes on, the first diagnostic record of a handle
 * as the driver manager or the driver gives it, the connection string of
 * the simulated server, and connections and requests through the driver
 * manager. */
#ifndef QM_TESTS_ODBCCHECK_H
#define QM_TESTS_ODBCCHECK_H

#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond, ...)                                   \
  do {                                                     \
    if (!(cond)) {                                         \
      fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                        \
      fputc('\n', stderr);                                 \
      ++failures;                                          \
    }                                                      \
  } while (0)

typedef struct {
  char state[6];
  SQLINTEGER native;
  char msg[4096];
} Diag;

typedef SQLRETURN (*DiagRecCall)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR *, SQLINTEGER *, SQLCHAR *,
                                  SQLSMALLINT, SQLSMALLINT *);

/* The first record as `rec` gives it (the manager's SQLGetDiagRec or the
 * driver's own entry point): the whole text, its "Caused by" lines and
 * call stack too. */
static inline Diag diagBy(DiagRecCall rec, SQLSMALLINT type, SQLHANDLE h) {
  Diag d;
  SQLSMALLINT len = 0;
  memset(&d, 0, sizeof d);
  d.native = -1;
  rec(type, h, 1, (SQLCHAR *)d.state, &d.native, (SQLCHAR *)d.msg, sizeof d.msg, &len);
  return d;
}

static inline Diag diag(SQLSMALLINT type, SQLHANDLE h) { return diagBy(SQLGetDiagRec, type, h); }

/* The same with the first line of the text alone. */
static inline Diag diagLineBy(DiagRecCall rec, SQLSMALLINT type, SQLHANDLE h) {
  Diag d = diagBy(rec, type, h);
  d.msg[strcspn(d.msg, "\n")] = 0;
  return d;
}

/* The connection string for `driver` (none named when NULL, for a call of
 * the driver itself) and the simulated server named by QM_SERVER_HOST,
 * QM_SERVER_PORT, QM_SERVER_USER and QM_SERVER_PASSWORD. */
static inline void serverConnectionString(char *buf, size_t size, const char *driver) {
  const char *host = getenv("QM_SERVER_HOST"), *port = getenv("QM_SERVER_PORT");
  const char *user = getenv("QM_SERVER_USER"), *password = getenv("QM_SERVER_PASSWORD");
  int n = driver ? snprintf(buf, size, "DRIVER={%s};", driver) : 0;
  if (n < 0 || (size_t)n >= size) n = 0;
  snprintf(buf + n, size - (size_t)n, "host=%s;dbs_port=%s;uid=%s;pwd={%s};sslmode=DISABLE;cop=false",
           host ? host : "127.0.0.1", port ? port : "1025", user ? user : "u", password ? password : "p");
}

/* A connection through the driver manager with the connection string
 * `conn`; a connect that fails ends the program. */
static inline SQLHDBC connectTo(SQLHENV henv, const char *conn) {
  SQLHDBC hdbc = SQL_NULL_HDBC;
  SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc);
  SQLRETURN rc = SQLDriverConnect(hdbc, NULL, (SQLCHAR *)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    Diag d = diag(SQL_HANDLE_DBC, hdbc);
    fprintf(stderr, "connect failed (%d): [%s] %s\n", rc, d.state, d.msg);
    exit(1);
  }
  return hdbc;
}

static inline void closeConnection(SQLHDBC hdbc) {
  SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
}

/* Runs a request on a statement of its own: its return code, its first
 * record in *d. */
static inline SQLRETURN execSql(SQLHDBC hdbc, const char *sql, Diag *d) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
  *d = diag(SQL_HANDLE_STMT, h);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  return rc;
}

/* A request that must succeed. */
static inline void runSql(SQLHDBC hdbc, const char *sql) {
  Diag d;
  SQLRETURN rc = execSql(hdbc, sql, &d);
  CHECK(SQL_SUCCEEDED(rc), "%s: %d [%s] %s", sql, rc, d.state, d.msg);
}

/* The first column of the first row as an integer; -1 when the query fails. */
static inline long queryLong(SQLHDBC hdbc, const char *sql) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLBIGINT v = -1;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  if (!SQL_SUCCEEDED(SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS)) || !SQL_SUCCEEDED(SQLFetch(h)) ||
      !SQL_SUCCEEDED(SQLGetData(h, 1, SQL_C_SBIGINT, &v, 0, NULL)))
    v = -1;
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  return (long)v;
}

#endif
