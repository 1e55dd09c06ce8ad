/* A C host of the generic family: one bind block of many rows
   (INSERT INTO t (a, b) VALUES (?, ?), rows (k, "v<k>"), auto-commit) ended
   while its segments go out by the caller's own controls:

       batchwaithost <trials> <rows>:<ender>:<moment>[:list] [...]

   ender: cancel (hwCancelRequest from another thread `moment` seconds into
   the request), timeout (request_timeout=`moment`, whole seconds), close
   (hwCloseConnection from another thread `moment` seconds in) or none.
   Each trial is judged:
   - bound: a cancelled or timed-out request returns within the moment plus
     QM_BATCHWAIT_SLACK seconds (3 by default); a close waits for the
     request, which runs to its end, and returns within the slack after it;
   - told: success with every row in the table (read back from a second
     connection), or 528 naming the rows from the first one not in to the
     last, with the interruption (530 a cancel, 531 or 317 request_timeout),
     and the rows before it in the table, none of those it names; or, for a
     request ended while its block was still read, the interruption alone
     and no row in the table;
   - with `list`: the session's errors list (the get-errors directive) names
     each of those rows once and in order as 529 "The statement <r> was not
     executed", each entry a whole driver error text with stack lines, all
     of them the same;
   - with QM_BATCHWAIT_MAXRSS (MiB): the process's peak resident set from
     the request's start to its return is at most that much above the
     resident set at its start (the list is read after).

   A line per trial: rows, ender, moment, the time the request took (and
   the close), its bound, the rows not in, the peak resident set (and how
   far above the one at the start), and the verdict ("ok" or what was told otherwise). Exit status 0 when every trial
   was told right within its bound. */
#include <inttypes.h>
#include <pthread.h>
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

static uint64_t g_uJudge; /* the connection that reads the tables back */

/* The cancel or the close, from a thread of its own at `tAt`; the time its
   call returned in tDone. */
struct Ender {
  uint64_t uConn;
  int bClose;
  double tAt;
  double tDone;
};
static void* endAt(void* arg) {
  struct Ender* e = arg;
  const double d = e->tAt - now();
  if (d > 0) {
    struct timespec ts = {(time_t)d, (long)((d - (double)(time_t)d) * 1e9)};
    nanosleep(&ts, NULL);
  }
  char* err = NULL;
  if (e->bClose) hwCloseConnection(0, e->uConn, &err);
  else hwCancelRequest(0, e->uConn, &err);
  e->tDone = now();
  if (err) hwFreePointer(0, err);
  return NULL;
}

/* "rows X through Y" after the first "[Error 528]" of err: 1 and X, Y, or 0. */
static int rows528(const char* err, int64_t* px, int64_t* py) {
  const char* p = err ? strstr(err, "[Error 528]") : NULL;
  const char* q = p ? strstr(p, " rows ") : NULL;
  return q && sscanf(q, " rows %" SCNd64 " through %" SCNd64, px, py) == 2;
}

/* Whether rows 1..x-1 of `table` are in and x..n are not. */
static int tableHolds(const char* table, int64_t x, int64_t n) {
  char text[200];
  snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s WHERE a < %" PRId64, table, x);
  const int64_t nBefore = queryNumber(g_uJudge, text);
  snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s WHERE a >= %" PRId64 " AND a <= %" PRId64, table, x, n);
  const int64_t nNamed = queryNumber(g_uJudge, text);
  return nBefore == x - 1 && nNamed == 0;
}

/* The session's errors list for the batch's text: each named row x..y once,
   in order, as 529 with stack lines, the same for every entry; 0 and why
   otherwise. */
static int errorsListNames(uint64_t u, const char* insert, int64_t x, int64_t y, char* why, size_t nWhy) {
  char text[300];
  snprintf(text, sizeof text, "{fn quelmark_nativesql}{fn quelmark_get_errors}%s", insert);
  char* err = NULL;
  uint64_t r = 0;
  hwCreateRows(0, u, text, 1, "Z", &err, &r);
  if (err || !r) {
    snprintf(why, nWhy, "the errors list: %.200s", err ? err : "no rows");
    return 0;
  }
  int32_t nBytes = 0;
  void* row = NULL;
  hwFetchRow(0, r, &err, &nBytes, &row);
  if (err || !row) {
    snprintf(why, nWhy, "the errors list's row: %.200s", err ? err : "none");
    return 0;
  }
  const unsigned char* v = row;
  const uint64_t len = get64(v + 1);
  const char* list = (const char*)v + 9;
  int64_t nextRow = x, nEntries = 0;
  int ok = 1;
  const char* stack = NULL; /* the first entry's stack lines */
  size_t nStack = 0;
  for (const char* p = list; p < list + len && ok;) {
    const char* e = memchr(p, '\n', (size_t)(list + len - p));
    const size_t n = e ? (size_t)(e - p) : (size_t)(list + len - p);
    if (n >= 4 && strncmp(p, " at ", 4) == 0) {
      /* a stack line of the entry before */
    } else if (n > 0) {
      if (e) {
        /* The entry's stack lines: up to the next line that is not one. */
        const char* s = e;
        while (s < list + len && strncmp(s, "\n at ", 5) == 0) {
          const char* nl = memchr(s + 1, '\n', (size_t)(list + len - s - 1));
          s = nl ? nl : list + len;
        }
        if (!stack) {
          stack = e;
          nStack = (size_t)(s - e);
        } else if ((size_t)(s - e) != nStack || memcmp(stack, e, nStack) != 0) {
          snprintf(why, nWhy, "entry %" PRId64 " of the errors list has other stack lines", nEntries + 1);
          ok = 0;
        }
      }
      char head[400];
      snprintf(head, sizeof head, "%.*s", (int)(n < 399 ? n : 399), p);
      char want[160];
      snprintf(want, sizeof want, "The statement %" PRId64 " was not executed.", nextRow);
      if (!contains(head, "[Quelmark SQL Driver] [Error 529]") || !contains(head, want)) {
        snprintf(why, nWhy, "entry %" PRId64 " of the errors list: %.200s", nEntries + 1, head);
        ok = 0;
      } else if (e == NULL || strncmp(e + 1, " at ", 4) != 0) {
        snprintf(why, nWhy, "entry %" PRId64 " of the errors list has no stack lines", nEntries + 1);
        ok = 0;
      }
      ++nEntries;
      ++nextRow;
    }
    p += n + (e ? 1 : 0);
  }
  hwFreePointer(0, row);
  hwCloseRows(0, r, &err);
  if (err) hwFreePointer(0, err);
  if (ok && nEntries != y - x + 1) {
    snprintf(why, nWhy, "the errors list has %" PRId64 " entries for rows %" PRId64 " through %" PRId64, nEntries, x,
             y);
    ok = 0;
  }
  return ok;
}

/* One trial; 1 when told right within its bound. */
static int trial(int nTrial, int nRows, const char* ender, double moment, int bList, const char* block,
                 uint64_t uSize) {
  const double slack = getenv("QM_BATCHWAIT_SLACK") ? atof(getenv("QM_BATCHWAIT_SLACK")) : 3.0;
  const long maxRss = getenv("QM_BATCHWAIT_MAXRSS") ? atol(getenv("QM_BATCHWAIT_MAXRSS")) : 0;
  const int bCancel = strcmp(ender, "cancel") == 0, bClose = strcmp(ender, "close") == 0;
  const int bTimeout = strcmp(ender, "timeout") == 0;
  if (!bCancel && !bClose && !bTimeout && strcmp(ender, "none") != 0) fail("an unknown ender", ender);
  char table[32], insert[200], text[300], extra[64] = "";
  snprintf(table, sizeof table, "bw%d", nTrial);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
  runOk(g_uJudge, text);
  snprintf(insert, sizeof insert, "INSERT INTO %s (a, b) VALUES (?, ?)", table);
  if (bTimeout) snprintf(extra, sizeof extra, "\"request_timeout\":\"%d\"", (int)moment);
  const uint64_t u = connectWith(extra);
  resetPeakRss();
  const long rssBefore = statusMiB("VmRSS");
  const double t0 = now();
  struct Ender e = {u, bClose, t0 + moment, 0};
  pthread_t th;
  const int bThread = bCancel || bClose;
  if (bThread && pthread_create(&th, NULL, endAt, &e) != 0) fail("a thread", NULL);
  char* err = runText(u, insert, block, uSize);
  const double took = now() - t0;
  if (bThread) pthread_join(th, NULL);
  const long rss = statusMiB("VmHWM"), rssGrown = rss - rssBefore;
  /* A close waits for the request: it returns once the request has. */
  const double bound = bClose ? took + slack : bCancel || bTimeout ? moment + slack : 0;
  const double closeTook = bClose ? e.tDone - t0 : 0;
  char why[400] = "ok";
  int ok = 1;
  if (bound > 0 && (bClose ? closeTook : took) > bound) {
    snprintf(why, sizeof why, "%s returned after its bound", bClose ? "the close" : "the request");
    ok = 0;
  } else if (maxRss > 0 && rssGrown > maxRss) {
    snprintf(why, sizeof why, "a peak resident set %ld MiB above the one before", rssGrown);
    ok = 0;
  }
  int64_t x = nRows + 1, y = nRows;
  int bRan = 1; /* a request ended before it started tells the interruption alone */
  if (ok && err) {
    const char* ended = bCancel ? "[Error 530]" : bTimeout ? "[Error 531]" : NULL;
    if (ended && !contains(err, "[Error 528]") && contains(err, ended)) {
      bRan = 0;
      x = 1;
    } else if (!rows528(err, &x, &y) || y != nRows || x < 1) {
      snprintf(why, sizeof why, "told %.300s", err);
      ok = 0;
    } else if (ended && !contains(err, ended) && !(bTimeout && contains(err, "[Error 317]"))) {
      snprintf(why, sizeof why, "the interruption is not told: %.300s", err);
      ok = 0;
    }
  }
  if (ok && !tableHolds(table, x, nRows)) {
    snprintf(why, sizeof why, "the table does not hold rows 1 through %" PRId64 " alone", x - 1);
    ok = 0;
  }
  if (ok && err && bRan && bList && !bClose) ok = errorsListNames(u, insert, x, y, why, sizeof why);
  for (char* c = why; *c; ++c) /* one line per trial */
    if (*c == '\n') *c = ' ';
  printf("%d rows, %s at %gs: %.2fs", nRows, ender, moment, took);
  if (bClose) printf(" (the close %.2fs)", closeTook);
  printf(", bound %.1fs, rows not in %" PRId64 "-%d, peak RSS %ld MiB (+%ld): %s\n", bound, x, nRows, rss, rssGrown,
         why);
  if (!ok && err) fprintf(stderr, "told: %.2000s\n", err);
  if (err) hwFreePointer(0, err);
  if (!bClose) closeConnection(u);
  snprintf(text, sizeof text, "DROP TABLE %s", table);
  runOk(g_uJudge, text);
  fflush(stdout);
  return ok;
}

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: batchwaithost <trials> <rows>:<cancel|timeout|close|none>:<moment>[:list] ...", NULL);
  const int nTrials = atoi(argv[1]);
  setServerParams("");
  g_uJudge = connectWith("");
  int nBad = 0, nTrial = 0;
  for (int a = 2; a < argc; ++a) {
    int nRows = 0;
    char ender[16] = "", rest[32] = "";
    double moment = 0;
    if (sscanf(argv[a], "%d:%15[a-z]:%lf%31s", &nRows, ender, &moment, rest) < 3 || nRows < 1)
      fail("a case is <rows>:<ender>:<moment>[:list]", argv[a]);
    const int bList = strcmp(rest, ":list") == 0;
    uint64_t uSize = 0;
    char* block = bindBlock(1, nRows, &uSize);
    for (int i = 1; i <= nTrials; ++i) nBad += !trial(++nTrial, nRows, ender, moment, bList, block, uSize);
    free(block);
  }
  closeConnection(g_uJudge);
  return nBad == 0 ? 0 : 1;
}
