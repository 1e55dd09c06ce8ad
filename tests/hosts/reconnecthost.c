/* A request whose line is lost while the peer keeps its reconnect waiting
   (the simulated server that with_server.sh started, with the faults of
   QM_SERVER_ARGS: drop-before-exec, and a peer that takes each new line and
   then keeps silent or stops half-way), ended by the request's own controls,
   through the generic C family:
     cancel   hwCancelRequest from another thread 1 s in: it answers no error
              and the request ends within a second, its error naming the
              cancel (530);
     timeout  request_timeout=2: the request ends within a second of it (317);
     close    hwCloseConnection from another thread 1 s in: the close returns
              within a second, and the request ends with 503;
     logon    logon_timeout=1 and reconnect_count=3: three attempts of a
              second each, a second apart (503), the server seeing three
              Reassign messages (its events file, QM_EVENTS).
   A trial of each ender runs first and is not judged (see main).
   Usage: reconnecthost TRIALS [ENDER...] (all four when none is named);
   QM_RECONNECT_FIRST_TRIAL numbers the trials on from another run's.
   Each trial prints its times; the last line is "N passed, N failed". */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_hw.h>

/* How far past its bound a wait may end: a second, or QM_RECONNECT_SLACK
   seconds (a build under ThreadSanitizer is slow). */
static double g_dSlack = 1.0;

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s: %s\n", what, detail ? detail : "");
  exit(1);
}

#include "hwcheck.h"
#include "timedrequest.h"

static void sleepUntil(double t) {
  const double d = t - now();
  if (d > 0) usleep((useconds_t)(d * 1e6));
}

struct Ender {
  const char* name;
  const char* extra;  /* connection parameters */
  double dBound;      /* seconds from the request's start */
  const char* code;   /* in the request's error */
};

static const struct Ender g_enders[] = {
    {"cancel", "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"", 1.0, "[Error 530]"},
    {"timeout", "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\",\"request_timeout\":\"2\"", 2.0, "[Error 317]"},
    {"close", "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"", 1.0, "[Error 503]"},
    {"logon", "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\",\"logon_timeout\":\"1\"", 5.0, "[Error 503]"},
};

static void trial(const struct Ender* e, int k) {
  snprintf(g_sWhat, sizeof g_sWhat, "%s, trial %d", e->name, k);
  /* Through a proxy (the sweep) the Reassign messages may never reach the server. */
  const int bEvents = getenv("QM_EVENTS") != NULL && getenv("QM_RECONNECT_HOLD") == NULL;
  const int nReassigns = bEvents ? countEvents("recv Reassign") : 0;
  struct Request r;
  memset(&r, 0, sizeof r);
  r.uConn = connectWith(e->extra);
  snprintf(r.sText, sizeof r.sText, "SELECT 1 /* QM_DROP#%s%d */", e->name, k);
  const double t0 = now();
  pthread_t t;
  pthread_create(&t, NULL, runRequest, &r);
  int bClosed = 0;
  double tCloseReturned = 0;
  if (strcmp(e->name, "cancel") == 0 || strcmp(e->name, "close") == 0) {
    sleepUntil(t0 + e->dBound);
    char* err = NULL;
    if (strcmp(e->name, "cancel") == 0) {
      hwCancelRequest(0, r.uConn, &err);
      check(err == NULL, "the cancel answered an error", err);
    } else {
      hwCloseConnection(0, r.uConn, &err);
      tCloseReturned = now();
      bClosed = 1;
      check(tCloseReturned - t0 <= e->dBound + g_dSlack, "the close returned later than a second past its call", NULL);
    }
    if (err) hwFreePointer(0, err);
  }
  const int bEnded = awaitRequest(&r, t0 + e->dBound + g_dSlack);
  check(bEnded, "the request was still waiting a second past its bound", NULL);
  if (!bEnded) {
    /* Nothing more to learn from this trial; the close ends what waits. */
    if (!bClosed) closeConnection(r.uConn);
    bClosed = 1;
  }
  pthread_join(t, NULL);
  if (tCloseReturned > 0)
    printf("%s trial %d: request ended after %.2f s, the close returned after %.2f s\n", e->name, k, r.tEnd - t0,
           tCloseReturned - t0);
  else
    printf("%s trial %d: request ended after %.2f s\n", e->name, k, r.tEnd - t0);
  check(r.err != NULL, "the request answered success", NULL);
  if (r.err) check(contains(r.err, e->code), "the request's error does not name its end", r.err);
  if (strcmp(e->name, "logon") == 0 && bEvents)
    check(countEvents("recv Reassign") - nReassigns == 3, "the attempts were not three", NULL);
  if (r.err) hwFreePointer(0, r.err);
  if (!bClosed) closeConnection(r.uConn);
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  const int nTrials = argc > 1 ? atoi(argv[1]) : 1;
  /* Each trial's request carries a tag of its own, so that the server drops
     its line once: a run that continues another's numbering starts there. */
  const int nFirst = getenv("QM_RECONNECT_FIRST_TRIAL") ? atoi(getenv("QM_RECONNECT_FIRST_TRIAL")) : 0;
  if (getenv("QM_RECONNECT_SLACK")) g_dSlack = atof(getenv("QM_RECONNECT_SLACK"));
  setServerParams("");
  if (getenv("QM_EVENTS")) clearEvents(); /* (made before the server writes to it) */
  /* The first error text of each road through the library reads the
     library's debug information for its stack (half a second or more on a
     busy machine): one trial of each ender first, not judged, so that the
     trials time their waits alone. */
  /* Through the sweep's proxy, a lost line changes the peer for
     QM_RECONNECT_HOLD seconds: each trial waits that long after it. The
     warm-up runs the enders asked for (through the proxy: each road's own). */
  const double dHold = getenv("QM_RECONNECT_HOLD") ? atof(getenv("QM_RECONNECT_HOLD")) : 0.0;
  g_bJudging = 0;
  for (size_t i = 0; i < sizeof g_enders / sizeof g_enders[0]; ++i) {
    int bWanted = dHold == 0.0 ? strcmp(g_enders[i].name, "logon") != 0 : argc <= 2;
    for (int a = 2; a < argc && dHold > 0.0; ++a) bWanted |= strcmp(argv[a], g_enders[i].name) == 0;
    if (!bWanted) continue;
    trial(&g_enders[i], 1000000 + 10 * nFirst + (int)i);
    if (dHold > 0.0) usleep((useconds_t)(dHold * 1e6));
  }
  g_bJudging = 1;
  int nRun = 0;
  int nFailedTrials = 0;
  for (size_t i = 0; i < sizeof g_enders / sizeof g_enders[0]; ++i) {
    int bWanted = argc <= 2;
    for (int a = 2; a < argc; ++a) bWanted |= strcmp(argv[a], g_enders[i].name) == 0;
    if (!bWanted) continue;
    for (int k = nFirst; k < nFirst + nTrials; ++k) {
      const int nBefore = g_nFailed;
      trial(&g_enders[i], k);
      if (dHold > 0.0) usleep((useconds_t)(dHold * 1e6));
      nRun += 1;
      nFailedTrials += g_nFailed > nBefore;
    }
  }
  printf("%d passed, %d failed\n", nRun - nFailedTrials, nFailedTrials);
  return g_nFailed == 0 ? 0 : 1;
}
