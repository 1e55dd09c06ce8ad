/* Rows (k, "v<k>") as a CSV file with the header line "a,b", as the C host
   programs of every family write them for the read directives; one record
   may carry a field too many, which the CSV reader refuses. */
#ifndef QM_TESTS_CSVROWS_H
#define QM_TESTS_CSVROWS_H

#include <stdio.h>

/* Rows k = first .. first + n - 1 into the file `path`, record nBad
   (counted from 1; 0: none) with a third field. 0 when the file cannot be
   written. */
static inline int writeCsvRows(const char* path, int first, int n, int nBad) {
  FILE* f = fopen(path, "w");
  if (!f) return 0;
  fputs("a,b\n", f);
  for (int k = first; k < first + n; ++k) fprintf(f, k - first + 1 == nBad ? "%d,v%d,extra\n" : "%d,v%d\n", k, k);
  return fclose(f) == 0;
}

#endif
