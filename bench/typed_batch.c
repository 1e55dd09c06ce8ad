/* One batch of typed rows (eight columns: INTEGER, BIGINT, FLOAT, DECIMAL,
   DATE, TIMESTAMP, VARCHAR, VARBYTE) inserted through the Node.js family,
   uncancelled, against the simulated server that with_server.sh started:

       qm_typed_batch <rows> <sync|async> <repeats>

   Each repeat inserts the same rows into a fresh table and prints the
   process's CPU time (user and system, every thread) during the call, in
   milliseconds: the driver's own work, which the simulated server's pace
   does not change (async: the start and the polls, 1 ms apart). Every repeat must succeed
   with all its rows in. bench/run_typedbatch.sh alternates two libraries. */
#define _GNU_SOURCE
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_jshw.h>

#include "hwcheck.h"
#include "measure.h"

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s%s%.2000s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

int main(int argc, char** argv) {
  if (argc < 4) fail("usage: qm_typed_batch <rows> <sync|async> <repeats>", NULL);
  const int nRows = atoi(argv[1]), nRepeats = atoi(argv[3]);
  const int bAsync = strcmp(argv[2], "async") == 0;
  setServerParams("");
  const uint64_t u = connectWith("");
  uint64_t uSize = 0;
  char* block = typedBlock(nRows, &uSize);
  for (int i = 0; i < nRepeats; ++i) {
    char text[300], insert[200];
    snprintf(text, sizeof text,
             "CREATE TABLE tb%d (a INTEGER, b BIGINT, c FLOAT, d DECIMAL(10,2), e DATE, f TIMESTAMP(0), "
             "g VARCHAR(20), h VARBYTE(8))",
             i);
    runOk(u, text);
    snprintf(insert, sizeof insert, "INSERT INTO tb%d (a, b, c, d, e, f, g, h) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", i);
    char* err = NULL;
    uint64_t r = 0;
    const double t0 = cpuSeconds();
    if (bAsync) {
      jshwAsyncCreateRows(0, u, insert, uSize, block, &err, &r);
      while (!err && r == 0) {
        usleep(1000);
        jshwPollRows(0, u, &err, &r);
      }
    } else {
      jshwCreateRows(0, u, insert, uSize, block, &err, &r);
    }
    const double took = cpuSeconds() - t0;
    if (err) fail("the batch", err);
    char* e = NULL;
    hwCloseRows(0, r, &e);
    if (e) fail("hwCloseRows", e);
    snprintf(text, sizeof text, "SELECT COUNT(*) FROM tb%d", i);
    if (queryNumber(u, text) != nRows) fail("the table", "does not hold every row");
    snprintf(text, sizeof text, "DROP TABLE tb%d", i);
    runOk(u, text);
    printf("%.1f\n", took * 1000);
    fflush(stdout);
  }
  free(block);
  closeConnection(u);
  return 0;
}
