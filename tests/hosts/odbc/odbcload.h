/* What the ODBC hosts that discard a bulk load share: one execution of a
 * CSV load through a read directive, from a file written in a scratch
 * folder and removed after the execution. */
#ifndef QM_TESTS_ODBCLOAD_H
#define QM_TESTS_ODBCLOAD_H

#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>

#include "../csvrows.h"

/* One execution on statement h of the CSV load of rows first..first+n-1
 * into `table`, the record nBad (from 1; 0: none) with a field too many,
 * the file in the folder `scratch`. */
static inline SQLRETURN csvLoadExecution(SQLHSTMT h, const char *scratch, const char *table, int first, int n,
                                         int nBad) {
  char path[128], sql[400];
  snprintf(path, sizeof path, "%s/load_%d.csv", scratch, first);
  if (!writeCsvRows(path, first, n, nBad)) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(1);
  }
  snprintf(sql, sizeof sql, "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO %s (a, b) VALUES (?, ?)",
           path, table);
  const SQLRETURN rc = SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
  remove(path);
  return rc;
}

#endif
