/* Waits on a line that goes silent while a ping runs or after a request was
   answered, ended by the caller's controls, through the generic C family
   against the simulated server that with_server.sh started (QM_SERVER_ARGS
   "--fault step-faults=MS --fault slice=300": every answer in slices of 300
   bytes, so that a result of 50 rows takes several answers; a step fault
   holds an answer, or silences a line and resets it, after MS ms). A
   connection of its own (the judge) arms the faults. Cases:
     ping-cancel  hwPingConnection whose answer the server holds (step
                  fault hold on "--ping"), hwCancelRequest 0.5 s in: the
                  ping ends within a second of the cancel (its Abort
                  releases the answer), and the next request succeeds;
     rows-cancel  rows with more to read, and the line goes silent at the
                  cancel parcel that gives them up (step fault mute on
                  "CONTINUE CANCEL"), request_timeout=1; hwCancelRequest
                  makes the layer close the rows itself, on a thread of its
                  own that holds the session's calls, and hwCloseConnection
                  0.5 s later waits for that close, the session's own work,
                  to its bound (request_timeout): the close returns within
                  a second and tells that the session was given up, never
                  logged off;
     rows-close   the same silence met by hwCloseRows on a thread of its
                  own, hwCloseConnection 0.5 s in: both return within a
                  second;
     abort-close  a request whose line goes silent (step fault mute) is
                  cancelled 0.5 s in: its Abort is not answered either, and
                  hwCloseConnection 0.5 s later ends that wait: the close
                  and the request end within a second;
     elicit-timeout  a request that sends a file the server asks for
                  (QM_ELICIT_FILE), whose line goes silent at the answer to
                  the file's chunk (step fault mute on "ELICIT"), with
                  request_timeout=1: it ends within request_timeout and the
                  Abort's wait of as long (and a second);
     elicit-close the same without request_timeout, cancelled 0.5 s in (the
                  Abort unanswered) and closed 0.5 s later: the close and
                  the request end within a second;
     rows-cap     (named only: it takes 30 s) rows-cancel without the close:
                  the next request, which waits for the layer's close, is
                  told within 30 s (and a second) that the session is gone
                  (08S01), before the line's reset (MS of a minute or more).
   Each case runs once unjudged first (the first error text of each road
   reads the library's debug information for its stack), then
   QM_MUTED_TRIALS times (1). Usage: mutedhost [CASE...] (all but rows-cap
   when none is named). The last line is "N passed, N failed". */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_hw.h>

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s: %s\n", what, detail ? detail : "");
  exit(1);
}

#include "hwcheck.h"
#include "timedrequest.h"

static const double kSlack = 1.0;
/* The bound of an answer owed at once without request_timeout. */
static const double kPromptBound = 30.0;

static uint64_t g_uAdmin;

static void arm(const char* action, const char* prefix) {
  char s[160];
  snprintf(s, sizeof s, "QM_STEP_FAULT %s 1 %s", action, prefix);
  runOk(g_uAdmin, s);
}

struct Ping {
  uint64_t uConn;
  int32_t nStatus;
  double tEnd;
  volatile int bDone;
};

static void* runPing(void* p) {
  struct Ping* x = p;
  hwPingConnection(0, x->uConn, &x->nStatus);
  x->tEnd = now();
  __atomic_store_n(&x->bDone, 1, __ATOMIC_SEQ_CST);
  return NULL;
}

struct CloseRows {
  uint64_t uRows;
  double tEnd;
  volatile int bDone;
};

static void* runCloseRows(void* p) {
  struct CloseRows* c = p;
  char* err = NULL;
  hwCloseRows(0, c->uRows, &err);
  if (err) hwFreePointer(0, err);
  c->tEnd = now();
  __atomic_store_n(&c->bDone, 1, __ATOMIC_SEQ_CST);
  return NULL;
}

static void waitUntil(volatile int* pbDone, double until) {
  while (!__atomic_load_n(pbDone, __ATOMIC_SEQ_CST) && now() < until) usleep(10000);
}

/* hwCancelRequest on u after dAt seconds. */
static void cancelIn(uint64_t u, double dAt) {
  usleep((useconds_t)(dAt * 1e6));
  char* err = NULL;
  hwCancelRequest(0, u, &err);
  check(err == NULL, "the cancel answered an error", err);
  if (err) hwFreePointer(0, err);
}

/* The close from another thread, timed: it must return within a second;
   its error goes to *perr when perr is given (the caller frees it). */
static double closeTimed(uint64_t u, double t0, char** perr) {
  const double t1 = now();
  char* err = NULL;
  hwCloseConnection(0, u, &err);
  const double d = now() - t1;
  printf("%s%s: the close returned after %.2f s (at %.2f s)\n", g_bJudging ? "" : "warm-up ", g_sWhat, d, now() - t0);
  check(d <= kSlack, "the close returned later than a second after it was called", NULL);
  if (perr) *perr = err;
  else if (err) hwFreePointer(0, err);
  return d;
}

static void pingCancel(void) {
  const uint64_t u = connectWith("");
  arm("hold", "--ping");
  struct Ping x;
  memset(&x, 0, sizeof x);
  x.uConn = u;
  const double t0 = now();
  pthread_t t;
  pthread_create(&t, NULL, runPing, &x);
  cancelIn(u, 0.5);
  waitUntil(&x.bDone, t0 + 0.5 + kSlack);
  const int bEnded = __atomic_load_n(&x.bDone, __ATOMIC_SEQ_CST);
  check(bEnded, "the ping was still waiting a second after the cancel", NULL);
  if (!bEnded) waitUntil(&x.bDone, t0 + 120);
  pthread_join(t, NULL);
  printf("%s%s: the ping ended after %.2f s (status %d)\n", g_bJudging ? "" : "warm-up ", g_sWhat, x.tEnd - t0,
         (int)x.nStatus);
  const double t1 = now();
  char* err = runText(u, "SELECT 1", NULL, 0);
  check(err == NULL, "the next request failed", err);
  check(now() - t1 <= kSlack, "the next request took longer than a second", NULL);
  if (err) hwFreePointer(0, err);
  closeConnection(u);
}

/* Rows of the 50-row table with more to read (one row read). */
static uint64_t openRows(uint64_t u) { return openRowsFirstRead(u, "SELECT a, b FROM muted_rows ORDER BY a"); }

static void rowsCancel(int bCloseAfter) {
  const uint64_t u = connectWith(bCloseAfter ? "\"request_timeout\":\"1\"" : "");
  const uint64_t r = openRows(u);
  arm("mute", "CONTINUE CANCEL");
  const double t0 = now();
  cancelIn(u, 0);
  usleep(500000);
  if (bCloseAfter) {
    char* err = NULL;
    closeTimed(u, t0, &err);
    check(err != NULL && contains(err, "discarded after a bad-connection error"),
          "the close does not tell that the session was given up", err);
    if (err) hwFreePointer(0, err);
    return;
  }
  /* The next request waits for the layer's close, whose wait ends at its
     bound and gives the session up. */
  char* err = runText(u, "SELECT 1", NULL, 0);
  const double d = now() - t0;
  char codes[128];
  printf("%s%s: the next request ended after %.2f s (bound %.2f s), told %s\n", g_bJudging ? "" : "warm-up ",
         g_sWhat, d, kPromptBound, errorCodes(err, codes, sizeof codes));
  check(d <= kPromptBound + kSlack, "the next request ended later than a second past the bound", NULL);
  check(err != NULL && strcmp(sqlState(err), "08S01") == 0,
        "the next request was not told that the session is gone (08S01)", err);
  if (err) hwFreePointer(0, err);
  err = NULL;
  hwCloseRows(0, r, &err);
  if (err) hwFreePointer(0, err);
  closeConnection(u);
}

static void rowsClose(void) {
  const uint64_t u = connectWith("");
  struct CloseRows c;
  memset(&c, 0, sizeof c);
  c.uRows = openRows(u);
  arm("mute", "CONTINUE CANCEL");
  const double t0 = now();
  pthread_t t;
  pthread_create(&t, NULL, runCloseRows, &c);
  usleep(500000);
  closeTimed(u, t0, NULL);
  waitUntil(&c.bDone, t0 + 0.5 + kSlack);
  const int bEnded = __atomic_load_n(&c.bDone, __ATOMIC_SEQ_CST);
  check(bEnded, "the close of the rows was still waiting a second after the connection's close", NULL);
  if (!bEnded) waitUntil(&c.bDone, t0 + 120);
  pthread_join(t, NULL);
}

static void abortClose(int k) {
  const uint64_t u = connectWith("");
  struct Request r;
  memset(&r, 0, sizeof r);
  r.uConn = u;
  snprintf(r.sText, sizeof r.sText, "SELECT %d AS muted_abort", k);
  arm("mute", r.sText);
  const double t0 = now();
  pthread_t t;
  pthread_create(&t, NULL, runRequest, &r);
  cancelIn(u, 0.5);
  usleep(500000);
  closeTimed(u, t0, NULL);
  check(awaitRequest(&r, t0 + 1.0 + kSlack), "the request was still waiting a second after the close", NULL);
  awaitRequest(&r, t0 + 120);
  pthread_join(t, NULL);
  char codes[128];
  printf("%s%s: the request ended after %.2f s, told %s\n", g_bJudging ? "" : "warm-up ", g_sWhat, r.tEnd - t0,
         errorCodes(r.err, codes, sizeof codes));
  check(r.err != NULL, "the request answered success", NULL);
  if (r.err) hwFreePointer(0, r.err);
}

/* The file the elicit cases send. */
static char g_sFile[256];

static void elicit(int bTimeout) {
  const uint64_t u = connectWith(bTimeout ? "\"request_timeout\":\"1\"" : "");
  struct Request r;
  memset(&r, 0, sizeof r);
  r.uConn = u;
  snprintf(r.sText, sizeof r.sText, "QM_ELICIT_FILE '%s' INTO muted_files", g_sFile);
  arm("mute", "ELICIT");
  const double t0 = now();
  pthread_t t;
  pthread_create(&t, NULL, runRequest, &r);
  double dBound = 2 * 1;
  if (!bTimeout) {
    cancelIn(u, 0.5);
    usleep(500000);
    closeTimed(u, t0, NULL);
    dBound = 1.0;
  }
  check(awaitRequest(&r, t0 + dBound + kSlack), "the request was still waiting a second past its bound", NULL);
  awaitRequest(&r, t0 + 120);
  pthread_join(t, NULL);
  char codes[128];
  printf("%s%s: the request ended after %.2f s (bound %.2f s), told %s\n", g_bJudging ? "" : "warm-up ", g_sWhat,
         r.tEnd - t0, dBound, errorCodes(r.err, codes, sizeof codes));
  check(r.err != NULL, "the request answered success", NULL);
  if (r.err) check(contains(r.err, bTimeout ? "[Error 531]" : "[Error 530]"), "the request's error does not name its end",
                   r.err);
  if (r.err) hwFreePointer(0, r.err);
  if (bTimeout) closeConnection(u);
}

static const char* const g_cases[] = {"ping-cancel", "rows-cancel",    "rows-close",   "abort-close",
                                      "elicit-timeout", "elicit-close", "rows-cap"};

static void runCase(const char* name, int k) {
  snprintf(g_sWhat, sizeof g_sWhat, "%s", name);
  if (strcmp(name, "ping-cancel") == 0) pingCancel();
  else if (strcmp(name, "rows-cancel") == 0) rowsCancel(1);
  else if (strcmp(name, "rows-close") == 0) rowsClose();
  else if (strcmp(name, "abort-close") == 0) abortClose(k);
  else if (strcmp(name, "elicit-timeout") == 0) elicit(1);
  else if (strcmp(name, "elicit-close") == 0) elicit(0);
  else rowsCancel(0);
  runOk(g_uAdmin, "QM_STEP_FAULT OFF");
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  setServerParams("");
  g_uAdmin = connectWith("");
  createFilledTable(g_uAdmin, "muted_rows", 1, 50);
  runOk(g_uAdmin, "CREATE TABLE muted_files (b BLOB)");
  snprintf(g_sFile, sizeof g_sFile, "%s/qm-muted-%d.txt", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp", (int)getpid());
  FILE* f = fopen(g_sFile, "w");
  if (!f) fail("cannot write the file to send", g_sFile);
  fputs("a file the server asks for\n", f);
  fclose(f);
  const int nTrials = getenv("QM_MUTED_TRIALS") ? atoi(getenv("QM_MUTED_TRIALS")) : 1;
  const size_t nCases = sizeof g_cases / sizeof g_cases[0];
  int nRun = 0, nFailedCases = 0;
  for (int k = -1; k < nTrials; ++k) {
    g_bJudging = k >= 0;
    for (size_t i = 0; i < nCases; ++i) {
      int bWanted = argc <= 1 && strcmp(g_cases[i], "rows-cap") != 0;
      for (int a = 1; a < argc; ++a) bWanted |= strcmp(argv[a], g_cases[i]) == 0;
      if (!bWanted || (k < 0 && strcmp(g_cases[i], "rows-cap") == 0)) continue;
      const int nBefore = g_nFailed;
      runCase(g_cases[i], 10 * (k + 1) + (int)i);
      if (k < 0) continue;
      ++nRun;
      nFailedCases += g_nFailed > nBefore;
    }
  }
  closeConnection(g_uAdmin);
  unlink(g_sFile);
  printf("%d passed, %d failed\n", nRun - nFailedCases, nFailedCases);
  return g_nFailed == 0 ? 0 : 1;
}
