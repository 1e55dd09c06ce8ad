/* The table of the checks of bulk exports with bound values, as the C host
   programs of every family fill it: bx, rows k = 1 .. 40 of ("row k",
   k * 1.25, k / 4). */
#ifndef QM_TESTS_EXPORTROWS_H
#define QM_TESTS_EXPORTROWS_H

#include <stdio.h>
#include <string.h>

#define EXPORT_ROWS_CREATE "CREATE TABLE bx (k INTEGER, name VARCHAR(20), amount DECIMAL(10,2), score FLOAT)"

/* The INSERT of every row into text (2048 bytes hold it). */
static inline void exportRowsInsert(char* text, size_t cap) {
  snprintf(text, cap, "INSERT INTO bx VALUES ");
  for (int k = 1; k <= 40; ++k)
    snprintf(text + strlen(text), cap - strlen(text), "%s(%d, 'row %d', %d.%02d, %d.%02d)", k > 1 ? ", " : "", k, k,
             k * 125 / 100, k * 125 % 100, k / 4, k % 4 * 25);
}

#endif
