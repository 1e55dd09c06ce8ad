/* A cancel made while a call still reads the caller's values ends the
   request, which then never starts; through the generic C host calling each
   family's request call (a bind block of `rows` rows (k, "v<k>") for
   INSERT INTO t (a, b) VALUES (?, ?), auto-commit):

       prepcancelhost <rows> <family> [...]

   family: hw (hwCreateRows), rhw (rhwCreateRows, the block little-endian),
   jshw (jshwCreateRows), rust (rusthwCreateRows, the rows as JSON), async
   (jshwAsyncCreateRows, then jshwPollRows).
   For hw, rhw, jshw and rust the values' last page cannot be read until a cancel
   has been made from another thread (hwCancelRequest, jshwCancelRequest):
   the library reads that page while it reads the values, before anything
   is sent, and the fault's handler wakes the canceller, waits for its
   cancel and makes the page readable again. For async the cancel
   (jshwCancelRequest) follows the call at once, as the call has returned.
   Each is judged: the request answers 530 (the interruption), no rows
   handle and no batch error (nothing ran); the table holds none of the
   rows; the connection runs the next request. A line per family: how
   long after the cancel the call returned, the rows in the table, the
   verdict. Exit status 0 when every family was right.

   hw-typed, jshw-typed and async-typed: the same with rows of eight typed
   columns (INTEGER, BIGINT, FLOAT, DECIMAL, DATE, TIMESTAMP, VARCHAR,
   VARBYTE), which the general road converts after reading them, with
   per-row debug logging on (log bit 2, the log's lines sent to /dev/null):
   the call also returns within QM_PREPCANCEL_BOUND seconds (default 2) of
   the cancel. For async-typed, QM_PREPCANCEL_AT (seconds, none by default)
   moves the cancel to that long after the call began, made from another
   thread: while the call copies the block, while the worker reads the
   values or converts them, or (late enough) after the request went out
   (then 528 is told, not judged: such a trial is not a fault).
   hw-close and rhw-close: the same with a close of the connection
   (hwCloseConnection) from another thread in place of the cancel: the
   close returns without an error while the call still reads, and the call
   answers that its connection handle is not valid (299), the request never
   started (no rows handle, none of the rows in the table).
   rhw-typed and rust-typed: the same through the R and Rust families, with
   auto-commit off after a row of their own: that transaction still
   commits after the cancel. A family's name may end in "@<ms>" (the
   cancel that long after the reading), "-close" (a close of the
   connection from another thread in place of the cancel: an error, no
   rows handle, the close returning at once) or "-dumpcut" (the R family's
   log lines go to a pipe whose reader cancels once 1 MiB has come: at most
   the dump's piece under way follows).
   timeout-typed (hwCreateRows) and jshw-timeout-typed (jshwCreateRows): no
   cancel; request_timeout=1 ends the request while the
   work after the reading still runs: 528 names every row, none of them
   told of unknown outcome (598), the table holds none, the connection runs
   the next request. Its time past is counted from the call's start plus
   1 s and includes the reading, before the request and its deadline
   begin: told, not judged. load-timeout-typed: the same as a required bulk
   load, whose conversion of the rows its deadline ends before the load
   begins: the deadline's error, no rows handle, none of the rows in.
   QM_PREPCANCEL_ARM: a statement run on the judging connection before each
   call, e.g. "QM_STEP_FAULT hold 2 INSERT INTO pc1" (the simulated server
   started with --fault step-faults=MS) to hold the answer of a batch's
   second segment, so that a late enough cancel ("rust-typed@3000") meets
   it; "@held" in place of "@<ms>" (the server started with --events,
   QM_EVENTS naming its file) cancels once the server tells that it holds
   an answer, so that the Abort crosses it. QM_PREPCANCEL_TELL: the call's
   error is written to standard error for every trial, not only for a
   wrong one. A call's time past ends when it returns, before the host
   unmaps and frees its own values. */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_jshw.h>
#include <quelmarksql/quelmarksql_rhw.h>
#include <quelmarksql/quelmarksql_rusthw.h>

#include "guardpage.h"
#include "hwcheck.h"
#include "measure.h"

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s%s%.3000s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

static uint64_t g_uJudge; /* the connection that reads the tables back */

struct Canceller {
  uint64_t uConn;
  int bJs;
  int nDelayMs; /* after the read, the read let go at once (0: held until the ender; -1: no ender) */
  int bClose;   /* the ender is a close of the connection, not a cancel */
  int nHeldBefore; /* >= 0: the ender waits (after the read) until the server holds one more answer */
};
static double g_tCancelled; /* when the cancel returned (a close: when it began) */
/* When the family's call returned, before the host frees its own values
   (0: at runFamily's return). */
static double g_tReturned;
static double g_tCloseReturned;
static char g_sCloseErr[300]; /* the close's error ("" for none) */
/* Once the library reads the values' last page (and nDelayMs after): the
   cancel, or the close. */
static void* cancelOnRead(void* arg) {
  const struct Canceller* c = arg;
  guardWaitRead();
  if (c->nDelayMs < 0) { /* no ender: the call runs to its end */
    g_tCancelled = now();
    guardCalled();
    return NULL;
  }
  if (c->nHeldBefore >= 0) { /* "@held": once an answer is held, bounded by 60 s */
    guardCalled();
    for (int i = 0; i < 6000 && countEvents("hold ") <= c->nHeldBefore; ++i) usleep(10000);
  } else if (c->nDelayMs > 0) {
    guardCalled();
    usleep((useconds_t)c->nDelayMs * 1000);
  }
  char* err = NULL;
  if (c->bClose) {
    g_tCancelled = now();
    hwCloseConnection(0, c->uConn, &err);
    g_tCloseReturned = now();
  } else {
    if (c->bJs) jshwCancelRequest(0, c->uConn, &err);
    else hwCancelRequest(0, c->uConn, &err);
    g_tCancelled = now();
  }
  snprintf(g_sCloseErr, sizeof g_sCloseErr, "%s", c->bClose && err ? err : "");
  if (err) hwFreePointer(0, err);
  guardCalled();
  return NULL;
}

/* A cancel made from another thread a given time after the call began. */
struct TimedCancel {
  uint64_t uConn;
  double at;
};
static void* cancelAt(void* arg) {
  const struct TimedCancel* c = arg;
  const double wait = c->at - now();
  if (wait > 0) usleep((useconds_t)(wait * 1e6));
  char* err = NULL;
  jshwCancelRequest(0, c->uConn, &err);
  if (err) hwFreePointer(0, err);
  g_tCancelled = now();
  return NULL;
}

/* The call's log lines read from a pipe: once 1 MiB has come, a cancel
   from this thread; then the bytes that still come are counted. */
struct DumpReader {
  int fd;
  uint64_t uConn;
  size_t nRead, nAfter;
  int bCancelled;
};
static void* readDump(void* arg) {
  struct DumpReader* d = arg;
  static char buf[65536];
  for (;;) {
    const ssize_t n = read(d->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    d->nRead += (size_t)n;
    if (d->bCancelled) d->nAfter += (size_t)n;
    if (!d->bCancelled && d->nRead >= (1u << 20)) {
      char* err = NULL;
      hwCancelRequest(0, d->uConn, &err);
      if (err) hwFreePointer(0, err);
      g_tCancelled = now();
      d->bCancelled = 1;
    }
  }
  return NULL;
}
static size_t g_nDumpAfterCancel; /* -dumpcut: the log's bytes after the cancel */

/* ---- the families ---- */

/* The log bits of the typed families' calls (per-row debug logging), whose
   lines the library writes to standard output: sent to /dev/null while the
   call runs. */
static uint64_t g_uLog;
static void quietLog(int bOn) {
  if (g_uLog == 0) return;
  quietOutput(bOn);
}

/* The rows as the Rust family's JSON: [[k,"v<k>"],...]. */
static char* jsonRows(int n, size_t* pn) {
  char* s = malloc((size_t)n * 32 + 3);
  char* p = s;
  *p++ = '[';
  for (int k = 1; k <= n; ++k) p += sprintf(p, "%s[%d,\"v%d\"]", k > 1 ? "," : "", k, k);
  *p++ = ']';
  *p = 0;
  *pn = (size_t)(p - s) + 1;
  return s;
}

/* Rows of eight typed columns as the Rust family's JSON, the values of
   typedBlock: numbers, and texts for the decimal, the date, the timestamp,
   the text and the bytes (as hexadecimal digits). */
static char* typedJsonRows(int n, size_t* pn) {
  char* s = malloc((size_t)n * 120 + 3);
  char* p = s;
  *p++ = '[';
  for (int k = 1; k <= n; ++k)
    p += sprintf(p, "%s[%d,%d,%d.5,\"%d.25\",\"2024-01-%02d\",\"2024-01-15 10:20:%02d\",\"v%d\",\"%08x\"]",
                 k > 1 ? "," : "", k, k, k, k, k % 28 + 1, k % 60, k, (unsigned)k);
  *p++ = ']';
  *p = 0;
  *pn = (size_t)(p - s) + 1;
  return s;
}

/* The bind block's numbers little-endian, as the R family sends them: a
   number follows 'I' (4 bytes) or 'D' (8); a length of 8 bytes and its
   bytes follow 'S', 'L' (the R family's decimal text), 'M', 'U', 'X' and
   'B'; 'Z' ends a row and the block. */
static void toLittleEndian(char* b, size_t n) {
  for (size_t i = 0; i < n;) {
    const char tag = b[i];
    const int bText = tag != 0 && strchr("SLMUXB", tag) != NULL;
    if (tag != 'I' && tag != 'D' && !bText) {
      ++i; /* 'Z' */
      continue;
    }
    const size_t nNumber = tag == 'I' ? 4 : 8;
    const size_t nText = bText ? (size_t)get64((const unsigned char*)b + i + 1) : 0;
    for (size_t x = i + 1, y = i + nNumber; x < y; ++x, --y) {
      const char t = b[x];
      b[x] = b[y];
      b[y] = t;
    }
    i += 1 + nNumber + nText;
  }
}

/* The R family's call: its error pair as a text the caller frees. */
static char* rhwRun(uint64_t uLogBits, uint64_t u, const char* insert, const char* values, size_t n, uint64_t* pr) {
  uint64_t uLog = uLogBits, uSize = n, uErr = 0;
  int32_t nErr = 0;
  char* text = (char*)insert;
  rhwCreateRows(&uLog, &u, &text, &uSize, values, &nErr, &uErr, pr);
  if (nErr == 0) return NULL;
  char* err = malloc((size_t)nErr + 1);
  void* dest = err;
  rhwFreeCharPointer(&uLog, &nErr, &uErr, &dest);
  err[nErr] = 0;
  return err;
}

/* Runs the INSERT by the family with its cancel: the request's error (NULL
   for none) and its rows handle. */
static char* runFamily(const char* family, uint64_t u, const char* insert, int nRows, uint64_t* pr) {
  char* err = NULL;
  *pr = 0;
  const int bTyped = strstr(family, "-typed") != NULL;
  if (strncmp(family, "async", 5) == 0) {
    uint64_t uSize = 0;
    char* block = bTyped ? typedBlock(nRows, &uSize) : bindBlock(1, nRows, &uSize);
    const char* sAt = getenv("QM_PREPCANCEL_AT");
    struct TimedCancel tc = {u, 0};
    pthread_t th;
    quietLog(bTyped);
    if (sAt) {
      tc.at = now() + atof(sAt);
      if (pthread_create(&th, NULL, cancelAt, &tc) != 0) fail("a thread", NULL);
    }
    jshwAsyncCreateRows(bTyped ? g_uLog : 0, u, insert, uSize, block, &err, pr);
    free(block);
    if (err) {
      if (sAt) pthread_join(th, NULL);
      quietLog(0);
      return err;
    }
    if (!sAt) {
      jshwCancelRequest(0, u, &err);
      if (err) fail("jshwCancelRequest", err);
      g_tCancelled = now();
    }
    for (int i = 0; i < 6000; ++i) { /* 60 s at most */
      jshwPollRows(0, u, &err, pr);
      if (err || *pr) {
        if (sAt) pthread_join(th, NULL);
        quietLog(0);
        return err;
      }
      usleep(10000);
    }
    fail("the asynchronous request did not end within 60 s", NULL);
  }
  const int bRust = strncmp(family, "rust", 4) == 0, bR = strncmp(family, "rhw", 3) == 0;
  const int bJs = strcmp(family, "jshw") == 0 || strcmp(family, "jshw-typed") == 0;
  const int bTimeout = strstr(family, "timeout-typed") != NULL;
  if (bTimeout && !bRust && !bR) {
    uint64_t uSize = 0;
    char* block = typedBlock(nRows, &uSize);
    g_tCancelled = now() + 1; /* request_timeout=1 from about the call's start */
    quietLog(1);
    if (strcmp(family, "jshw-timeout-typed") == 0) jshwCreateRows(g_uLog, u, insert, uSize, block, &err, pr);
    else hwCreateRows(g_uLog, u, insert, uSize, block, &err, pr);
    g_tReturned = now();
    quietLog(0);
    free(block);
    return err;
  }
  if (!bRust && !bJs && !bR && strncmp(family, "hw", 2) != 0)
    fail("an unknown family", family);
  size_t n = 0;
  char* bytes = NULL;
  if (bRust) {
    bytes = bTyped ? typedJsonRows(nRows, &n) : jsonRows(nRows, &n);
  } else {
    uint64_t uSize = 0;
    bytes = bTyped ? typedBlockOf(nRows, &uSize, bR) : bindBlock(1, nRows, &uSize);
    n = (size_t)uSize;
    if (bR) toLittleEndian(bytes, n);
  }
  const uint64_t uLog = bTyped ? g_uLog : 0;
  if (bTimeout) {
    /* R and Rust under request_timeout=1: no other thread. */
    g_tCancelled = now() + 1;
    quietLog(1);
    if (bRust) rusthwCreateRows(uLog, u, insert, bytes, &err, pr);
    else err = rhwRun(uLog, u, insert, bytes, n, pr);
    g_tReturned = now();
    quietLog(0);
    free(bytes);
    return err;
  }
  if (strstr(family, "-dumpcut") != NULL) {
    /* The call's log lines (the block's dump first) go to a pipe, whose
       reader cancels once 1 MiB has come. */
    int fds[2];
    if (pipe(fds) != 0) fail("pipe", NULL);
    fflush(stdout);
    const int saved = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    struct DumpReader d = {fds[0], u, 0, 0, 0};
    pthread_t th;
    if (pthread_create(&th, NULL, readDump, &d) != 0) fail("a thread", NULL);
    err = rhwRun(uLog, u, insert, bytes, n, pr);
    fflush(stdout);
    dup2(saved, 1); /* the pipe's last writer goes: its reader ends */
    close(saved);
    pthread_join(th, NULL);
    close(fds[0]);
    free(bytes);
    if (!d.bCancelled) fail(family, "the call wrote less than 1 MiB of log lines");
    g_nDumpAfterCancel = d.nAfter;
    return err;
  }
  void* base = NULL;
  size_t nMapped = 0;
  const int nFaultsBefore = guardFaults();
  const char* values = guardedCopy(bytes, n, &base, &nMapped);
  free(bytes);
  if (!values) fail("mmap", NULL);
  const char* at = strchr(family, '@');
  const int bHeld = at && strncmp(at, "@held", 5) == 0;
  struct Canceller c = {u, bJs, at && !bHeld ? atoi(at + 1) : 0, strstr(family, "-close") != NULL,
                        bHeld ? countEvents("hold ") : -1};
  g_tCloseReturned = 0;
  pthread_t th;
  if (pthread_create(&th, NULL, cancelOnRead, &c) != 0) fail("a thread", NULL);
  quietLog(bTyped);
  if (bRust) rusthwCreateRows(uLog, u, insert, values, &err, pr);
  else if (bR) err = rhwRun(uLog, u, insert, values, n, pr);
  else if (bJs) jshwCreateRows(uLog, u, insert, n, values, &err, pr);
  else hwCreateRows(uLog, u, insert, n, values, &err, pr);
  g_tReturned = now();
  quietLog(0);
  const int bRead = guardFaults() != nFaultsBefore;
  guardRelease(nFaultsBefore);
  pthread_join(th, NULL);
  guardEnd(base, nMapped);
  if (!bRead) fail(family, "the call returned without reading its values' last page");
  return err;
}

static int trial(int nTrial, const char* family, int nRows) {
  char table[32], insert[200], text[300], why[300] = "ok";
  const int bTyped = strstr(family, "-typed") != NULL, bLoad = strcmp(family, "load-timeout-typed") == 0;
  const int bTimeout = bLoad || strstr(family, "timeout-typed") != NULL;
  /* The R and Rust typed cases run with auto-commit off, a row of their
     own inserted first: after the ended call that transaction is still
     open and commits (read from another connection). A close ends the
     connection: the call's error is all it is judged by, with the table. */
  const int bTx = bTyped && (strncmp(family, "rust", 4) == 0 || strncmp(family, "rhw", 3) == 0);
  const int bClose = strstr(family, "-close") != NULL;
  snprintf(table, sizeof table, "pc%d", nTrial);
  if (bTyped) {
    snprintf(text, sizeof text,
             "CREATE TABLE %s (a INTEGER, b BIGINT, c FLOAT, d DECIMAL(10,2), e DATE, f TIMESTAMP(0), "
             "g VARCHAR(20), h VARBYTE(8))",
             table);
    snprintf(insert, sizeof insert, "%sINSERT INTO %s (a, b, c, d, e, f, g, h) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             bLoad ? "{fn quelmark_require_rushfill}" : "", table);
  } else {
    snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
    snprintf(insert, sizeof insert, "INSERT INTO %s (a, b) VALUES (?, ?)", table);
  }
  runOk(g_uJudge, text);
  const uint64_t u = connectWith(bTimeout ? "\"request_timeout\":\"1\"" : "");
  if (bTx) {
    snprintf(text, sizeof text, "CREATE TABLE %s_m (a INTEGER)", table);
    runOk(g_uJudge, text);
    runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
    snprintf(text, sizeof text, "INSERT INTO %s_m (a) VALUES (1)", table);
    runOk(u, text);
  }
  /* A step fault of the simulated server armed for the call (its
     --fault step-faults switch): e.g. a segment's answer held. */
  const char* sArm = getenv("QM_PREPCANCEL_ARM");
  if (sArm) runOk(g_uJudge, sArm);
  uint64_t r = 0;
  resetPeakRss();
  const long rssBefore = statusMiB("VmRSS");
  const double tCall = now();
  g_tReturned = 0;
  char* err = runFamily(family, u, insert, nRows, &r);
  const double tCallEnd = g_tReturned > 0 ? g_tReturned : now();
  const double past = tCallEnd - g_tCancelled;
  const long rss = statusMiB("VmHWM"), rssGrown = rss - rssBefore;
  int ok = 1;
  if (bLoad) {
    /* A bulk load whose deadline ends it during the work after the
       reading: the deadline's error, no rows handle, none of the rows in;
       its time past told as for timeout-typed. */
    if (!err || !contains(err, "deadline") || r != 0) {
      snprintf(why, sizeof why, "told %.200s (rows handle %" PRIu64 ")", err ? err : "success", r);
      ok = 0;
    }
  } else if (bTimeout) {
    /* Ended by its deadline before anything went out: every row named
       not in, the deadline's error before sending, no Abort, no row whose
       outcome is unknown. */
    if (!err || !contains(err, "[Error 528]") || contains(err, "[Error 598]") || r != 0) {
      snprintf(why, sizeof why, "told %.200s (rows handle %" PRIu64 ")", err ? err : "success", r);
      ok = 0;
    }
  } else if (bClose) {
    /* Closed from another thread: the close answers without an error.
       Closed while its values were read (no delay given): the request,
       whose connection is gone, never starts (299); a later close ends the
       call with an error and no rows handle. */
    if (g_sCloseErr[0]) {
      snprintf(why, sizeof why, "the close told %.200s", g_sCloseErr);
      ok = 0;
    } else if (!err || r != 0 ||
               (strchr(family, '@') == NULL &&
                (!contains(err, "[Error 299]") || !contains(err, "is not a valid connection pool handle")))) {
      snprintf(why, sizeof why, "told %.200s (rows handle %" PRIu64 ")", err ? err : "success", r);
      ok = 0;
    }
  } else if (!err || !contains(err, "[Error 530]") ||
             (contains(err, "[Error 528]") && !bTx && !getenv("QM_PREPCANCEL_AT")) || contains(err, "[Error 598]") ||
             r != 0) {
    /* A cancel made at a chosen moment may find the request converting its
       rows (the R and Rust cases too, after their values were handed
       over): nothing went out, 528 names every row, the cancel its cause. */
    snprintf(why, sizeof why, "told %.200s (rows handle %" PRIu64 ")", err ? err : "success", r);
    ok = 0;
  }
  const char* sBound = getenv("QM_PREPCANCEL_BOUND");
  const double bound = sBound ? atof(sBound) : 2.0;
  if (ok && bTyped && !bTimeout && past > bound) {
    snprintf(why, sizeof why, "returned %.2fs after its %s, over %.1fs", past,
             bTimeout ? "deadline" : bClose ? "close" : "cancel", bound);
    ok = 0;
  }
  /* The log's lines stop with the call: at most the dump's piece under
     way (1 MiB of the block, 4.6 MB of lines) comes after the cancel. */
  if (ok && strstr(family, "-dumpcut") != NULL && g_nDumpAfterCancel > (10u << 20)) {
    snprintf(why, sizeof why, "%zu bytes of log lines came after the cancel", g_nDumpAfterCancel);
    ok = 0;
  }
  if (ok && bClose && g_tCloseReturned - g_tCancelled > bound) {
    snprintf(why, sizeof why, "the close returned %.2fs after it began, over %.1fs", g_tCloseReturned - g_tCancelled,
             bound);
    ok = 0;
  }
  /* Where the cancel came once the batch had begun to go out, the rows
     before the first one 528 names are in the open transaction, unless the
     database rolled it back and the call says so (3110): the table is read
     after the commit. */
  int64_t nSent = 0;
  const int bRolledBack = contains(err, "[Error 3110]");
  if (bTx && contains(err, "[Error 528]")) {
    const char* p = strstr(err, " rows ");
    if (p && sscanf(p, " rows %" SCNd64 " through", &nSent) == 1) nSent -= 1;
    if (bRolledBack) nSent = 0;
  }
  snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s", table);
  int64_t nIn = bTx && !bClose ? 0 : queryNumber(g_uJudge, text);
  if (ok && nIn != 0) {
    snprintf(why, sizeof why, "%" PRId64 " rows are in the table", nIn);
    ok = 0;
  }
  if (r) {
    char* e = NULL;
    hwCloseRows(0, r, &e);
    if (e) hwFreePointer(0, e);
  }
  if (ok && !bClose) {
    char* e = runText(u, text, NULL, 0);
    if (e) {
      snprintf(why, sizeof why, "the next request: %.200s", e);
      hwFreePointer(0, e);
      ok = 0;
    }
  }
  if (bTx && !bClose) {
    char* e = runText(u, "{fn quelmark_commit}", NULL, 0);
    if (ok && e) {
      snprintf(why, sizeof why, "the commit: %.200s", e);
      ok = 0;
    }
    if (e) hwFreePointer(0, e);
    snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s_m", table);
    const int64_t nMark = queryNumber(g_uJudge, text);
    if (ok && nMark != !bRolledBack) {
      snprintf(why, sizeof why, "the transaction's row is %s after the commit%s", nMark ? "in" : "not in",
               bRolledBack ? " (told rolled back)" : "");
      ok = 0;
    }
    snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s", table);
    nIn = queryNumber(g_uJudge, text);
    if (ok && nIn != nSent) {
      snprintf(why, sizeof why, "%" PRId64 " rows are in the table after the commit, not %" PRId64, nIn, nSent);
      ok = 0;
    }
  }
  for (char* c = why; *c; ++c) /* one line per trial */
    if (*c == '\n') *c = ' ';
  if (getenv("QM_PREPCANCEL_CLOCK")) printf("ender at %.6f\n", g_tCancelled);
  printf("%s, %d rows: past %.2fs (call %.2fs), %" PRId64 " rows in, peak RSS %ld MiB (+%ld): %s\n", family, nRows,
         past, tCallEnd - tCall, nIn, rss, rssGrown, why);
  if ((!ok || getenv("QM_PREPCANCEL_TELL")) && err) fprintf(stderr, "told: %.6000s\n", err);
  if (err && strncmp(family, "rhw", 3) == 0) free(err);
  else if (err) hwFreePointer(0, err);
  if (!bClose) closeConnection(u);
  snprintf(text, sizeof text, "DROP TABLE %s", table);
  runOk(g_uJudge, text);
  if (bTx) {
    snprintf(text, sizeof text, "DROP TABLE %s_m", table);
    runOk(g_uJudge, text);
  }
  fflush(stdout);
  return ok;
}

int main(int argc, char** argv) {
  if (argc < 3)
    fail("usage: prepcancelhost <rows> <hw|rhw|jshw|rust|async|hw-typed|jshw-typed|async-typed|timeout-typed|"
         "jshw-timeout-typed|hw-close|rhw-close|rhw-typed|rust-typed...> ...",
         NULL);
  const char* sLog = getenv("QM_PREPCANCEL_LOG");
  g_uLog = sLog ? strtoull(sLog, NULL, 0) : 2;
  const int nRows = atoi(argv[1]);
  if (nRows < 2) fail("rows: at least 2 (a batch)", argv[1]);
  guardInstall();
  setServerParams("");
  g_uJudge = connectWith("");
  int nBad = 0;
  for (int a = 2; a < argc; ++a) nBad += !trial(a - 1, argv[a], nRows);
  closeConnection(g_uJudge);
  return nBad == 0 ? 0 : 1;
}
