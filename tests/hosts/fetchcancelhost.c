/* Large results ended while their rows are read and turned into a family's
   values, or written into a CSV file, through the families' flat calls.
   Runs against the simulated server answering every single SELECT with
   REPLAY_ROWS=n rows of the benchmarks' ten typed columns (--replay-rows,
   --replay-schema bench) and writing its events (--events, QM_EVENTS).
     fetchcancelhost <rows> <case>...
   A case is <family>:<ender>[@<ms>][/<rows>] (rows: the case's own count):
     family  hw    hwFetchRow, a row a call, until the end or an error
             rhw   one rhwFetchRows of every row (-1)
             jshw  one jshwFetchRow of every row (-1)
             rust  rusthwFetchRow, a row a call
             csv   {fn quelmark_write_csv(file)}: the export runs in the
                   request's call (hwCreateRows)
     ender   cancel  hwCancelRequest (jshwCancelRequest for jshw) from
                     another thread <ms> milliseconds after the call began
             close   hwCloseConnection from another thread at <ms>
             timeout request_timeout=1 on the connection, no other thread
             held    timeout, with the answer of the result's first Continue
                     sent part way by the server: its header and half its
                     body, the rest 0.9 s later (step fault hold-body). The
                     first answer's 2 MiB take the export well over 0.1 s,
                     so the request's deadline, a second after it began,
                     lands in that body; and as the body began before the
                     deadline, its rest comes within 0.9 s of it, inside
                     the Abort's bound (request_timeout again), whatever
                     the machine's load. The session lives on
             dumpcut log bit 2, the library's lines read from a pipe: a
                     cancel from that reader once the fetch's block dump
                     begins (jshw, three quarters of the rows asked for, so
                     the rows go on): the call ends with the cancel and at
                     most a piece of the dump comes after it
             peak    no ender: the fetch's peak memory grows by at most 1.5
                     times its block (the block is made without copies of
                     what was gathered)
             none    the call runs to its end (a check of the case)
   The log bits of the calls come from QM_FETCHCANCEL_LOG (default 0; with
   bit 2 the library's lines go to /dev/null while the call runs).
   Each trial runs with auto-commit off after a row of its own went into a
   table mk. Judged:
   - the call returns within QM_FETCHCANCEL_BOUND seconds (0.5) of its
     ender (a time-out: of the request's start plus its 1 s), with the
     ender's error (530; 531 or 317 for a time-out; 299 or 596 for a close)
     and no rows handed out as if the rows had ended (an ender that comes as
     the call ends, within the bound, may find every row handed out);
   - a fetch ended in R or Node.js is not followed by one that answers the
     end of the rows;
   - an ended CSV export fails and says so; one that ran to its end wrote
     every row;
   - a cancel or time-out leaves the session working: the next request
     runs and the commit puts the trial's row in (read from a second
     connection); a close leaves its own return within the bound;
   - no session of the trial is left on the server once it closed.
   A fetch's time-out ends only a wait for rows that passes request_timeout:
   a fetch of rows that keep coming is not ended by it (told, not judged).
   A close waits for a request that has begun: a CSV export closed meanwhile
   runs whole (its file is judged, the close's return told).
   One line a trial; the exit status is 1 when a trial failed. */
#define _GNU_SOURCE /* memmem */
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_jshw.h>
#include <quelmarksql/quelmarksql_rhw.h>
#include <quelmarksql/quelmarksql_rusthw.h>

#include "hwcheck.h"
#include "measure.h"

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s%s%.3000s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

static uint64_t g_uJudge;
static uint64_t g_uLog;

/* The ender's thread. */
struct Ender {
  uint64_t uConn;
  double at;   /* when to end the call */
  int bClose;  /* a close, not a cancel */
  int bJs;     /* jshwCancelRequest */
  double tEnded, tCloseReturned;
  char sCloseErr[300];
};
static void* endAt(void* arg) {
  struct Ender* e = arg;
  const double wait = e->at - now();
  if (wait > 0) usleep((useconds_t)(wait * 1e6));
  char* err = NULL;
  e->tEnded = now();
  if (e->bClose) {
    hwCloseConnection(0, e->uConn, &err);
    e->tCloseReturned = now();
    snprintf(e->sCloseErr, sizeof e->sCloseErr, "%s", err ? err : "");
  } else if (e->bJs) {
    jshwCancelRequest(0, e->uConn, &err);
  } else {
    hwCancelRequest(0, e->uConn, &err);
  }
  if (err) hwFreePointer(0, err);
  return NULL;
}

/* The library's lines read from a pipe: once the fetch's block dump line
   has come, a cancel of uConn; then the bytes that still come are counted. */
struct DumpReader {
  int fd;
  uint64_t uConn;
  size_t nAfter;
  int bCancelled;
  double tEnded;
};
static void* readDump(void* arg) {
  struct DumpReader* d = arg;
  static char buf[65536 + 64];
  size_t nCarry = 0;
  const char* mark = "jshwFetchRow: uRowsHandle=";
  for (;;) {
    const ssize_t n = read(d->fd, buf + nCarry, 65536);
    if (n <= 0) break;
    if (d->bCancelled) {
      d->nAfter += (size_t)n;
      continue;
    }
    const size_t nHave = nCarry + (size_t)n;
    if (memmem(buf, nHave, mark, strlen(mark)) != NULL) {
      char* err = NULL;
      jshwCancelRequest(0, d->uConn, &err);
      if (err) hwFreePointer(0, err);
      d->tEnded = now();
      d->bCancelled = 1;
      continue;
    }
    nCarry = nHave < 40 ? nHave : 40; /* a mark split over two reads */
    memmove(buf, buf + nHave - nCarry, nCarry);
  }
  return NULL;
}

static void quietLog(int bOn) {
  if (g_uLog == 0 || getenv("QM_FETCHCANCEL_KEEPLOG")) return;
  quietOutput(bOn);
}

/* The result's rows read through the family; the first error (the caller
   frees it with free()), NULL at their end. *pnRows: the rows handed out. */
static int64_t g_nDesired = -1; /* jshw and rhw: the rows asked for */
static int64_t g_nBlockBytes;  /* jshw and rhw: the block handed out */
static char* fetchFamily(const char* family, uint64_t r, int64_t* pnRows) {
  char* err = NULL;
  *pnRows = 0;
  if (strcmp(family, "hw") == 0) {
    for (;;) {
      int32_t n = 0;
      void* v = NULL;
      hwFetchRow(g_uLog, r, &err, &n, &v);
      if (v) hwFreePointer(0, v);
      if (err || !v) break;
      ++*pnRows;
    }
  } else if (strcmp(family, "rust") == 0) {
    for (;;) {
      char* v = NULL;
      rusthwFetchRow(g_uLog, r, &err, &v);
      if (v) hwFreePointer(0, v);
      if (err || !v) break;
      ++*pnRows;
    }
  } else if (strcmp(family, "jshw") == 0) {
    int64_t nBytes = 0;
    void* v = NULL;
    jshwFetchRow(g_uLog, r, &err, &nBytes, &v, g_nDesired);
    if (v) {
      *pnRows = nBytes; /* told as bytes: the block is whole or absent */
      g_nBlockBytes = nBytes;
      hwFreePointer(0, v);
    }
  } else if (strcmp(family, "rhw") == 0) {
    uint64_t uLog = g_uLog, uRows = r, uErr = 0;
    int32_t nErr = 0;
    int64_t nRows = 0, nBytes = 0;
    void* v = NULL;
    unsigned char want[8];
    for (int i = 0; i < 8; ++i) want[i] = (unsigned char)((uint64_t)g_nDesired >> (56 - 8 * i)); /* big-endian */
    rhwFetchRows(&uLog, &uRows, &nErr, &uErr, &nRows, want, &nBytes, &v);
    if (nErr > 0 && uErr) {
      err = malloc((size_t)nErr + 1);
      void* dest = err;
      rhwFreeCharPointer(&uLog, &nErr, &uErr, &dest);
      err[nErr] = 0;
    }
    g_nBlockBytes = v ? nBytes : 0;
    if (v && nBytes > 0) {
      /* copied out as R copies it, and freed */
      void* dest = malloc((size_t)nBytes);
      uint64_t uAddr = (uint64_t)(uintptr_t)v;
      int32_t n = (int32_t)nBytes;
      if (nBytes <= INT32_MAX) rhwFreeRawPointer(&uLog, &n, &uAddr, dest);
      else hwFreePointer(0, v);
      free(dest);
    }
    *pnRows = nRows;
    return err;
  }
  if (err) {
    char* s = strdup(err);
    hwFreePointer(0, err);
    return s;
  }
  return NULL;
}

/* After a failed fetch: whether the next fetch fails too (rows whose
   block was dropped never read as ended). */
static int laterFetchFails(const char* family, uint64_t r) {
  int64_t n = 0;
  const int64_t nDesired = g_nDesired, nBlock = g_nBlockBytes;
  const uint64_t uLog = g_uLog;
  g_nDesired = 1;
  g_uLog = 0;
  char* err = fetchFamily(family, r, &n);
  g_nDesired = nDesired;
  g_nBlockBytes = nBlock;
  g_uLog = uLog;
  free(err);
  return err != NULL;
}

static int trial(int nTrial, const char* c, int nRows) {
  char family[16] = "", ender[16] = "", text[512], why[400] = "ok", csv[256] = "";
  int ms = 0;
  {
    const char* p = strchr(c, ':');
    if (!p) fail("a case is <family>:<ender>[@<ms>]", c);
    snprintf(family, sizeof family, "%.*s", (int)(p - c), c);
    const char* at = strchr(p + 1, '@');
    const char* slash = strchr(p + 1, '/');
    const char* end = at ? at : slash ? slash : p + strlen(p);
    snprintf(ender, sizeof ender, "%.*s", (int)(end - (p + 1)), p + 1);
    if (at) ms = atoi(at + 1);
    if (slash) nRows = atoi(slash + 1);
  }
  const int bCsv = strcmp(family, "csv") == 0, bClose = strcmp(ender, "close") == 0;
  const int bHeld = strcmp(ender, "held") == 0, bTimeout = bHeld || strcmp(ender, "timeout") == 0;
  const int bDumpCut = strcmp(ender, "dumpcut") == 0, bPeak = strcmp(ender, "peak") == 0;
  const int bThread = !bTimeout && !bDumpCut && !bPeak && strcmp(ender, "none") != 0;
  const int bNone = !bTimeout && !bThread && !bDumpCut;
  const int nSessionsBefore = sessionsLeft();
  const uint64_t u = connectWith(bTimeout ? "\"request_timeout\":\"1\"" : "");
  runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  snprintf(text, sizeof text, "INSERT INTO mk VALUES (%d)", nTrial);
  runOk(u, text);
  if (bCsv) {
    snprintf(csv, sizeof csv, "%s/fetchcancel-%d-%d.csv", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp",
             (int)getpid(), nTrial);
    snprintf(text, sizeof text, "{fn quelmark_write_csv(%s)}SELECT * FROM t /* REPLAY_ROWS=%d */", csv, nRows);
  } else {
    snprintf(text, sizeof text, "SELECT * FROM t /* REPLAY_ROWS=%d */", nRows);
  }
  struct Ender e = {u, 0, bClose, strcmp(family, "jshw") == 0, 0, 0, ""};
  struct DumpReader d = {-1, u, 0, 0, 0};
  pthread_t th;
  char* err = NULL;
  uint64_t r = 0;
  int64_t nOut = 0;
  const uint64_t uLogBefore = g_uLog;
  int fdOut = -1;
  g_nDesired = bDumpCut ? nRows / 4 * 3 : -1;
  g_nBlockBytes = 0;
  if (bHeld) runOk(g_uJudge, "QM_STEP_FAULT hold-body::900 1 CONTINUE");
  if (bDumpCut) {
    /* the library's lines into a pipe, read by the thread that cancels */
    int fds[2];
    if (pipe(fds) != 0) fail("pipe", NULL);
    fflush(stdout);
    fdOut = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    d.fd = fds[0];
    g_uLog = 2;
    pthread_create(&th, NULL, readDump, &d);
  } else {
    quietLog(1);
  }
  /* Large blocks each of their own mapping, given back when freed (no
     threshold that grows with the frees): the peak is what the fetch held. */
  if (bPeak) mallopt(M_MMAP_THRESHOLD, 1 << 20);
  resetPeakRss();
  const long rssBefore = statusMiB("VmRSS");
  const double t0 = now();
  if (bThread) {
    e.at = t0 + ms / 1000.0;
    pthread_create(&th, NULL, endAt, &e);
  }
  char* errReq = NULL;
  hwCreateRows(g_uLog, u, text, 1, "Z", &errReq, &r);
  const double tRequest = now();
  if (errReq) {
    err = strdup(errReq);
    hwFreePointer(0, errReq);
  } else if (!bCsv) {
    err = fetchFamily(family, r, &nOut);
  }
  const double tEnd = now();
  const long rssGrown = statusMiB("VmHWM") - rssBefore;
  if (bDumpCut) {
    fflush(stdout);
    dup2(fdOut, 1); /* the pipe's last writer gone: the reader ends */
    close(fdOut);
    pthread_join(th, NULL);
    close(d.fd);
    g_uLog = uLogBefore;
    e.tEnded = d.bCancelled ? d.tEnded : tEnd + 1;
  } else {
    quietLog(0);
  }
  if (bThread) pthread_join(th, NULL);
  if (r) {
    char* e2 = NULL;
    hwCloseRows(0, r, &e2);
    if (e2) hwFreePointer(0, e2);
  }
  const double tEnder = bTimeout ? t0 + 1.0 : e.tEnded;
  const double past = tEnd - tEnder;
  const char* sBound = getenv("QM_FETCHCANCEL_BOUND");
  const double bound = sBound ? atof(sBound) : 0.5;
  int ok = 1;
  /* Did the ender come before the call ended? Otherwise the call ran whole. */
  const int bEnded = !bNone && tEnder < tEnd;
  if (bDumpCut && (!err || !contains(err, "[Error 530]") || d.nAfter > (8u << 20))) {
    snprintf(why, sizeof why, "told %.120s, %zu bytes of log lines after the cancel", err ? err : "success", d.nAfter);
    ok = 0;
  } else if (bPeak && (err || rssGrown > (long)(g_nBlockBytes / 1048576 * 3 / 2 + 16))) {
    snprintf(why, sizeof why, "told %.100s, peak memory grew by %ld MiB for a block of %" PRId64 " MiB",
             err ? err : "success", rssGrown, g_nBlockBytes / 1048576);
    ok = 0;
  } else if (bDumpCut) {
  } else if (!bEnded) {
    if (err) {
      snprintf(why, sizeof why, "ended before its ender, told %.200s", err);
      ok = 0;
    }
  } else if (err && r && (strcmp(family, "jshw") == 0 || strcmp(family, "rhw") == 0) && !laterFetchFails(family, r)) {
    snprintf(why, sizeof why, "a later fetch answered the end of the rows after %.100s", err);
    ok = 0;
  } else if (bTimeout && !bCsv) {
    /* told only: a fetch whose rows keep coming runs on */
  } else if (bClose && bCsv && !err) {
    /* a close waits for a request that has begun: the export ran whole
       (its file is judged below) */
  } else if (!err && !bCsv && past <= bound &&
             (strcmp(family, "jshw") == 0 ? g_nBlockBytes > 0 && g_nDesired == -1 : nOut == nRows)) {
    /* the ender came as the call ended, its rows whole */
  } else if (!err) {
    snprintf(why, sizeof why, "ended %.2fs after its %s with success (%" PRId64 " handed out)", past, ender, nOut);
    ok = 0;
  } else if (bClose ? !(contains(err, "[Error 299]") || contains(err, "[Error 596]") || contains(err, "[Error 284]") ||
                        contains(err, "not a valid"))
                    : bTimeout ? !(contains(err, "[Error 531]") || contains(err, "[Error 317]"))
                               : !contains(err, "[Error 530]")) {
    snprintf(why, sizeof why, "told %.200s", err);
    ok = 0;
  } else if (past > bound) {
    snprintf(why, sizeof why, "returned %.2fs after its %s, over %.2fs", past, ender, bound);
    ok = 0;
  }
  if (ok && bClose && bEnded && !bCsv && e.tCloseReturned - e.tEnded > bound) {
    snprintf(why, sizeof why, "the close returned %.2fs after it began", e.tCloseReturned - e.tEnded);
    ok = 0;
  }
  if (ok && bClose && e.sCloseErr[0]) {
    snprintf(why, sizeof why, "the close told %.200s", e.sCloseErr);
    ok = 0;
  }
  if (ok && bCsv && !err) {
    struct stat st;
    if (stat(csv, &st) != 0 || st.st_size < (off_t)nRows * 40) {
      snprintf(why, sizeof why, "the export succeeded, its file holds %lld bytes", (long long)st.st_size);
      ok = 0;
    }
  }
  if (!bClose) {
    /* Two statements: not a replayed SELECT. */
    char* e2 = runText(u, "INSERT INTO mk VALUES (-1); DELETE FROM mk WHERE a = -1", NULL, 0);
    if (ok && e2) {
      snprintf(why, sizeof why, "the next request: %.200s", e2);
      ok = 0;
    }
    if (e2) hwFreePointer(0, e2);
    e2 = runText(u, "{fn quelmark_commit}", NULL, 0);
    if (ok && e2) {
      snprintf(why, sizeof why, "the commit: %.200s", e2);
      ok = 0;
    }
    if (e2) hwFreePointer(0, e2);
    snprintf(text, sizeof text, "SELECT COUNT(*) FROM mk WHERE a = %d; SELECT 1", nTrial);
    const int64_t nIn = queryNumber(g_uJudge, text);
    if (ok && nIn != 1) {
      snprintf(why, sizeof why, "the transaction's row is %s after the commit", nIn == 0 ? "not in" : "unknown");
      ok = 0;
    }
    closeConnection(u);
  }
  int nLeft = 0;
  for (int i = 0; i < 100 && (nLeft = sessionsLeft() - nSessionsBefore) > 0; ++i) usleep(50000);
  if (ok && nLeft > 0) {
    snprintf(why, sizeof why, "%d session(s) left on the server", nLeft);
    ok = 0;
  }
  if (csv[0]) unlink(csv);
  for (char* p = why; *p; ++p)
    if (*p == '\n') *p = ' ';
  char code[64] = "success";
  if (err) {
    const char* p = strstr(err, "[Error ");
    snprintf(code, sizeof code, "%.11s", p ? p : err);
  }
  printf("%s log %" PRIu64 ": past %.2fs (request %.2fs, call %.2fs, %" PRId64 " out, peak +%ld MiB) %s: %s\n", c,
         bDumpCut ? 2 : g_uLog, bEnded ? past : 0.0, tRequest - t0, tEnd - t0, nOut, rssGrown, code, why);
  if (getenv("QM_FETCHCANCEL_CLOCK")) printf("ender at %.6f, return at %.6f\n", tEnder, tEnd);
  if (!ok && err) fprintf(stderr, "told: %.3000s\n", err);
  free(err);
  fflush(stdout);
  return ok;
}

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: fetchcancelhost <rows> <family>:<ender>[@<ms>]...", NULL);
  const char* sLog = getenv("QM_FETCHCANCEL_LOG");
  g_uLog = sLog ? strtoull(sLog, NULL, 0) : 0;
  const int nRows = atoi(argv[1]);
  setServerParams("");
  clearEvents();
  g_uJudge = connectWith("");
  runOk(g_uJudge, "CREATE TABLE mk (a INTEGER)");
  int nBad = 0;
  for (int a = 2; a < argc; ++a) nBad += !trial(a - 1, argv[a], nRows);
  closeConnection(g_uJudge);
  return nBad == 0 ? 0 : 1;
}
