/* What the ODBC host programs share: the failure count, CHECK, which counts
 * a failed condition and goes on, and the first diagnostic record of a
 * handle as the driver manager gives it. */
#ifndef QM_TESTS_ODBCCHECK_H
#define QM_TESTS_ODBCCHECK_H

#include <sql.h>
#include <stdio.h>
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

#endif
