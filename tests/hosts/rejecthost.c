/* A bulk load whose every row is rejected, through the generic C family
   against the simulated server that with_server.sh started: the load
   directive in front of INSERT INTO t (a, b) VALUES (?, ?), rows
   (k, "v<k>") in one bind block, auto-commit:

       rejecthost <rows> <table> [...]

   table: 1, the rows go to the load's first error table (run the server
   with --fault rushfill-reject-every=1); 2, the rows come twice into a
   table whose a is its primary key, so that one of each pair goes to the
   load's second error table.
   Each load is judged: it succeeds, with no row loaded (1) or each once
   (2); the errors list (the
   get-errors directive) holds one text per row in order, error 2679 with
   "Batched row <r> failed" (table 1) or error 519 with "Row <r> has Unique
   Primary Index violation for data:" and a row's values (table 2), each
   with the stack lines of the first one; with QM_REJECT_MAXRSS (MiB) the
   process's peak resident set during the load is at most that much above
   the one at its start (the list is read after; a small load first is
   not judged by it). A line per load: rows,
   table, the load's time, the peak resident set (and its growth), the
   list's time and the verdict. Exit status 0 when every load was right. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "hwcheck.h"
#include "measure.h"

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s%s%.3000s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

/* The errors list of the text as one string (the caller frees it). */
static char* errorsList(uint64_t u, const char* insert, uint64_t* pn) {
  char text[300];
  snprintf(text, sizeof text, "{fn quelmark_nativesql}{fn quelmark_get_errors}%s", insert);
  char* err = NULL;
  uint64_t r = 0;
  hwCreateRows(0, u, text, 1, "Z", &err, &r);
  if (err || !r) fail("the errors list", err);
  int32_t nBytes = 0;
  unsigned char* row = NULL;
  hwFetchRow(0, r, &err, &nBytes, (void**)&row);
  if (err || !row) fail("the errors list's row", err);
  *pn = get64(row + 1);
  char* list = malloc(*pn + 1);
  memcpy(list, row + 9, *pn);
  list[*pn] = 0;
  hwFreePointer(0, row);
  hwCloseRows(0, r, &err);
  if (err) hwFreePointer(0, err);
  return list;
}

/* Each entry of the list (a line that starts "[Version ") names row 1, 2,
   ... in turn, each with the stack lines of the first; 0 and why
   otherwise. */
static int listNamesEachRow(char* list, uint64_t len, int nRows, int nTable, char* why, size_t nWhy) {
  int nEntries = 0;
  const char* stack = NULL;
  size_t nStack = 0;
  char* p = list;
  while (p < list + len) {
    char* next = strstr(p + 1, "\n[Version ");
    char* end = next ? next : list + len;
    *end = 0;
    ++nEntries;
    char want[120];
    if (nTable == 1)
      snprintf(want, sizeof want, "Batched row %d failed to insert because of Quelmark Database error 2679", nEntries);
    else
      snprintf(want, sizeof want, "Row %d has Unique Primary Index violation for data: \na=", nEntries);
    const char* code = nTable == 1 ? "[Error 2679]" : "[Error 519]";
    const char* s = strstr(p, "\n at ");
    if (strncmp(p, "[Version ", 9) != 0 || !strstr(p, code) || !strstr(p, want) || !s) {
      snprintf(why, nWhy, "entry %d: %.300s", nEntries, p);
      return 0;
    }
    if (!stack) {
      stack = s;
      nStack = strlen(s);
    } else if (strlen(s) != nStack || memcmp(s, stack, nStack) != 0) {
      snprintf(why, nWhy, "entry %d has other stack lines", nEntries);
      return 0;
    }
    p = next ? next + 1 : list + len;
  }
  if (nEntries != nRows) {
    snprintf(why, nWhy, "the list has %d entries for %d rows", nEntries, nRows);
    return 0;
  }
  return 1;
}

static int load(int nTrial, int nRows, int nTable, uint64_t uJudge, int bWarmUp) {
  const long maxRss = !bWarmUp && getenv("QM_REJECT_MAXRSS") ? atol(getenv("QM_REJECT_MAXRSS")) : 0;
  char table[32], insert[200], text[400], why[400] = "ok";
  snprintf(table, sizeof table, "rj%d", nTrial);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER%s, b VARCHAR(20))", table,
           nTable == 2 ? " PRIMARY KEY" : "");
  runOk(uJudge, text);
  snprintf(insert, sizeof insert, "INSERT INTO %s (a, b) VALUES (?, ?)", table);
  snprintf(text, sizeof text, "{fn quelmark_require_rushfill}%s", insert);
  uint64_t uSize = 0;
  char* block = bindBlock(1, nRows, &uSize);
  if (nTable == 2) { /* the rows twice: one 'Z' at the end */
    block = realloc(block, 2 * uSize);
    memcpy(block + uSize - 1, block, uSize);
    uSize = 2 * uSize - 1;
  }
  const uint64_t u = connectWith("\"sessions\":\"2\"");
  resetPeakRss();
  const long rssBefore = statusMiB("VmRSS");
  const double t0 = now();
  char* err = runText(u, text, block, uSize);
  const double took = now() - t0;
  const long rss = statusMiB("VmHWM"), rssGrown = rss - rssBefore;
  free(block);
  int ok = 1;
  if (err) {
    snprintf(why, sizeof why, "told %.300s", err);
    ok = 0;
  } else if (maxRss > 0 && rssGrown > maxRss) {
    snprintf(why, sizeof why, "a peak resident set %ld MiB above the one before", rssGrown);
    ok = 0;
  }
  snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s", table);
  const int64_t nIn = queryNumber(uJudge, text);
  if (ok && nIn != (nTable == 2 ? nRows : 0)) {
    snprintf(why, sizeof why, "%" PRId64 " rows were loaded", nIn);
    ok = 0;
  }
  const double t1 = now();
  uint64_t nList = 0;
  char* list = ok ? errorsList(u, insert, &nList) : NULL;
  const double listTook = now() - t1;
  if (ok) ok = listNamesEachRow(list, nList, nRows, nTable, why, sizeof why);
  free(list);
  for (char* c = why; *c; ++c) /* one line per trial */
    if (*c == '\n') *c = ' ';
  printf("%d rows, table %d%s: %.2fs, peak RSS %ld MiB (+%ld), list %.2fs: %s\n", nRows, nTable,
         bWarmUp ? " (warm-up)" : "", took, rss, rssGrown, listTook, why);
  if (err) hwFreePointer(0, err);
  closeConnection(u);
  snprintf(text, sizeof text, "DROP TABLE %s", table);
  runOk(uJudge, text);
  fflush(stdout);
  return ok;
}

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: rejecthost <rows> <1|2> ...", NULL);
  const int nRows = atoi(argv[1]);
  if (nRows < 2) fail("rows: at least 2", argv[1]);
  setServerParams("");
  const uint64_t uJudge = connectWith("");
  /* A small load first: what the first one sets up once (the library's
     tables, the debug information its stack lines are read from) is not
     counted against the judged ones. */
  int nBad = !load(0, 100, atoi(argv[2]), uJudge, 1);
  for (int a = 2; a < argc; ++a) nBad += !load(a - 1, nRows, atoi(argv[a]), uJudge, 0);
  closeConnection(uJudge);
  return nBad == 0 ? 0 : 1;
}
