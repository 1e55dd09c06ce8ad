/* An ender that comes before the line is lost, through the generic C
   family: the request runs, then its line goes silent (the simulated
   server's step fault "mute": neither its answer nor the Abort's comes) and
   is reset MUTE seconds after the request arrived (step-faults=MS); every
   line opened after it is silent (QM_LINE_FAULT silent), so a reconnect
   would wait for each attempt's whole bound. The ender comes during the
   silence:
     cancel   hwCancelRequest 0.5 s in: the Abort goes unanswered, and once
              the line is reset the request ends at once (530), its
              reconnect ended as a cancel during it ends it;
     cancel-logon  the same with logon_timeout=1 for each reconnect attempt;
     timeout  request_timeout of 4/5 of MUTE (2 s for 2.5): the request's
              time passes during the silence, its Abort is awaited for
              request_timeout again, and the line is reset meanwhile: the
              request ends at once (531, the Abort sent);
     close    hwCloseConnection from another thread 0.5 s in: it stops
              any reconnect at once and waits for the request, which ends
              at the reset (503 or the lost line).
   After it a request on the same connection ends within a second (the
   session is left as a reconnect that its ender ended leaves it).
   With QM_ENDFIRST_TLS set every connection goes over TLS (the server's TLS
   port, sslmode REQUIRE); QM_ENDFIRST_LINES names the mode of the new lines
   (silent by default, or drip: a handshake that drips).
   Usage: endfirsthost MUTE_SECONDS [ENDER...] (all four when none is
   named), under with_server.sh with QM_SERVER_ARGS "--fault
   step-faults=<MUTE_SECONDS * 1000>"; QM_ENDFIRST_TRIALS trials of each (1)
   after a warm-up trial. The last line is "N passed, N failed". */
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

/* How far past its bound a wait may end. */
static const double kSlack = 1.0;

struct Ender {
  const char* name;
  const char* extra; /* connection parameters */
  double dAt;        /* seconds from the request's start (cancel, close) */
  const char* code;  /* in the request's error */
};

static const struct Ender g_enders[] = {
    {"cancel", "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"", 0.5, "[Error 530]"},
    {"cancel-logon", "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\",\"logon_timeout\":\"1\"", 0.5,
     "[Error 530]"},
    {"timeout", "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"", 0, "[Error 531]"},
    {"close", "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"", 0.5, "[SQLState 08S01]"},
};

/* A connection of its own arms and disarms the faults. */
static uint64_t g_uAdmin;

static void trial(const struct Ender* e, double dMute, int k) {
  snprintf(g_sWhat, sizeof g_sWhat, "%s", e->name);
  char extra[256];
  if (strcmp(e->name, "timeout") == 0) {
    /* Its time passes before the reset, the Abort's own wait after it. */
    const int nTimeout = (int)(dMute * 0.8) > 0 ? (int)(dMute * 0.8) : 1;
    snprintf(extra, sizeof extra, "%s,\"request_timeout\":\"%d\"", e->extra, nTimeout);
  } else {
    snprintf(extra, sizeof extra, "%s", e->extra);
  }
  const uint64_t u = connectWith(extra);
  /* The reconnect's new lines are silent, and this request's line mutes. */
  char lines[64];
  snprintf(lines, sizeof lines, "QM_LINE_FAULT %s 1 20",
           getenv("QM_ENDFIRST_LINES") ? getenv("QM_ENDFIRST_LINES") : "silent");
  runOk(g_uAdmin, lines);
  struct Request r;
  memset(&r, 0, sizeof r);
  r.uConn = u;
  snprintf(r.sText, sizeof r.sText, "SELECT %d AS muted_%s", k, e->name);
  char arm[160];
  snprintf(arm, sizeof arm, "QM_STEP_FAULT mute 1 %s", r.sText);
  runOk(g_uAdmin, arm);
  const double t0 = now();
  pthread_t t;
  pthread_create(&t, NULL, runRequest, &r);
  const double dBound = dMute + kSlack; /* each ends at the reset */
  double tCloseReturned = 0;
  if (e->dAt > 0) {
    usleep((useconds_t)(e->dAt * 1e6));
    char* err = NULL;
    if (strcmp(e->name, "close") == 0) {
      hwCloseConnection(0, u, &err);
      tCloseReturned = now() - t0;
      check(tCloseReturned <= dBound, "the close returned later than a second past its bound", NULL);
    } else {
      hwCancelRequest(0, u, &err);
      check(err == NULL, "the cancel answered an error", err);
    }
    if (err) hwFreePointer(0, err);
  }
  const int bEnded = awaitRequest(&r, t0 + dBound);
  check(bEnded, "the request was still waiting a second past its bound", NULL);
  if (!bEnded) {
    /* Nothing more to learn: a close ends what waits. */
    closeConnection(u);
    tCloseReturned = -1;
  }
  pthread_join(t, NULL);
  char codes[128];
  printf("%s%s: request ended after %.2f s (bound %.2f s), told %s\n", g_bJudging ? "" : "warm-up ", e->name,
         r.tEnd - t0, dBound, errorCodes(r.err, codes, sizeof codes));
  check(r.err != NULL, "the request answered success", NULL);
  if (r.err) check(contains(r.err, e->code), "the request's error does not name its end", r.err);
  if (r.err && tCloseReturned == 0)
    check(contains(r.err, "[Error 301]"), "the request's error does not tell of the lost line", r.err);
  if (r.err) hwFreePointer(0, r.err);
  if (tCloseReturned == 0) {
    /* The session is gone as after any reconnect that an ender ended: the
       next request is told so at once. */
    const double t1 = now();
    char* err = runText(u, "SELECT 1", NULL, 0);
    check(now() - t1 <= kSlack, "the next request took longer than a second", NULL);
    if (err) hwFreePointer(0, err);
    closeConnection(u);
  }
  runOk(g_uAdmin, "QM_LINE_FAULT OFF");
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 2) fail("usage", "endfirsthost MUTE_SECONDS [ENDER...]");
  const double dMute = atof(argv[1]);
  char tls[900];
  setServerParams(getenv("QM_ENDFIRST_TLS") && *getenv("QM_ENDFIRST_TLS") ? tlsParams(tls, sizeof tls) : "");
  g_uAdmin = connectWith("");
  const int nTrials = getenv("QM_ENDFIRST_TRIALS") ? atoi(getenv("QM_ENDFIRST_TRIALS")) : 1;
  int nRun = 0, nFailedTrials = 0;
  /* The first error text of each road reads the library's debug information
     for its stack (a second or more on a busy machine): one trial of the
     first ender asked for runs first, not judged. */
  int bWarm = 0;
  for (int k = 0; k < nTrials; ++k) {
    for (size_t i = 0; i < sizeof g_enders / sizeof g_enders[0]; ++i) {
      int bWanted = argc <= 2;
      for (int a = 2; a < argc; ++a) bWanted |= strcmp(argv[a], g_enders[i].name) == 0;
      if (!bWanted) continue;
      if (!bWarm) {
        g_bJudging = 0;
        trial(&g_enders[i], dMute, 1000 + (int)i);
        g_bJudging = 1;
        bWarm = 1;
      }
      const int nBefore = g_nFailed;
      trial(&g_enders[i], dMute, 10 * k + (int)i);
      ++nRun;
      nFailedTrials += g_nFailed > nBefore;
    }
  }
  closeConnection(g_uAdmin);
  printf("%d passed, %d failed\n", nRun - nFailedTrials, nFailedTrials);
  return g_nFailed == 0 ? 0 : 1;
}
