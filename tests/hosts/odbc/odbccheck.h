/* What the ODBC host programs share: the failure count, CHECK, which counts
 * a failed condition and goes on, the first diagnostic record of a handle
 * as the driver manager gives it, and the connection string of the
 * simulated server. */
#ifndef QM_TESTS_ODBCCHECK_H
#define QM_TESTS_ODBCCHECK_H

#include <sql.h>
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

/* The whole text of the record, its "Caused by" lines and call stack too. */
static inline Diag diag(SQLSMALLINT type, SQLHANDLE h) {
  Diag d;
  SQLSMALLINT len = 0;
  memset(&d, 0, sizeof d);
  d.native = -1;
  SQLGetDiagRec(type, h, 1, (SQLCHAR *)d.state, &d.native, (SQLCHAR *)d.msg, sizeof d.msg, &len);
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

#endif
