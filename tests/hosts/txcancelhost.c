/* A cancel or request_timeout that meets the end of a transaction, through
   the generic C family, against the simulated server that with_server.sh
   started (QM_SERVER_ARGS "--fault step-faults=MS --fault slice=300
   --reconnect-window 1 --events FILE"):

       txcancelhost <case>:<ender>[:<from>-<to>] [...]

   case:
     deadlock   a request that the database fails with 2631 (a deadlock: the
                transaction is rolled back), its answer held by the server
                until the Abort comes: the Abort crosses the failure;
     failure    the same with a failure that rolls back in QUEL mode (3807;
                in ANSI mode it undoes its request alone);
     sleepfail  "SLEEP s; QM_ERROR 2631 ...": the ender comes `from`..`to`
                seconds in, around the moment the sleep ends and the
                deadlock rolls the transaction back;
     commit     the commit directive, its answer held: the Abort crosses the
                answer of a commit that ran;
     rollback   the rollback directive, its answer held;
     ettext     the text ET (COMMIT in ANSI mode), its answer held;
     rollbacktext, aborttext
                the text ROLLBACK, or ABORT with a text, its answer held;
     commitat, rollbackat
                the directive, ended `from`..`to` seconds in;
     autoinsert an INSERT under auto-commit, its answer held (in ANSI mode
                the answer of the driver's COMMIT that follows it);
     autoinsertat
                the same INSERT, ended `from`..`to` seconds in;
     pair       two connections, each with its own fetch whose Continue the
                server holds, both ended at once; the second connection
                runs with auto-commit on and must read its rows again;
     pairat     the rows of a query read to their end on two connections,
                both ended at one moment `from`..`to` seconds in.
   ender: cancel (hwCancelRequest from another thread), timeout
   (request_timeout=1; the held cases and sleepfail) or none.
   Each trial runs with auto-commit off after a row of its own was inserted
   into the table mk (autoinsert: that INSERT is the call), in QUEL mode
   (ANSI mode with QM_XC_MODE=ANSI), and is judged: the call ends within
   2 s of its ender (QM_XC_SLACK); a commit or rollback whose held answer
   the Abort crossed is told as done, and a rollback's 3514 (it ran) never
   comes as a failure; what the call said of the transaction is what a
   second connection sees: a call that says the transaction was rolled back
   (the database's 2631 or 3110, its 3807 in QUEL mode, or the connection
   lost with it) leaves the row out whatever is committed after, and the
   next transaction works; a commit told success leaves it in; a commit of
   unknown outcome (599) either way; else the transaction lives on: the
   next request works and the commit puts the row in. No session is left
   on the server. QM_XC_TRIALS trials of each case (1), after one unjudged.
   The last line is "N passed, N failed". */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_hw.h>

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s: %.2000s\n", what, detail ? detail : "");
  exit(1);
}

#include "hwcheck.h"
#include "timedrequest.h"

static const int kBigRows = 400;
static double g_dSlack = 2.0;
static uint64_t g_uJudge;
static int g_bAnsi; /* QM_XC_MODE=ANSI: the sessions in ANSI mode */

/* A call of one connection on a thread of its own. */
struct Call {
  uint64_t uConn;
  const char* sText;
  int bFetch;
  char* err;
  int nRows;
  double tEnd;
};

static void* runCall(void* p) {
  struct Call* c = p;
  uint64_t r = 0;
  hwCreateRows(0, c->uConn, c->sText, 1, "Z", &c->err, &r);
  while (!c->err && c->bFetch) {
    int32_t n = 0;
    void* v = NULL;
    hwFetchRow(0, r, &c->err, &n, &v);
    if (c->err || !v) break;
    ++c->nRows;
    hwFreePointer(0, v);
  }
  c->tEnd = now();
  if (r) {
    char* e2 = NULL;
    hwCloseRows(0, r, &e2);
    if (e2 && !c->err) c->err = e2;
    else if (e2) hwFreePointer(0, e2);
  }
  return NULL;
}

static void waitEvents(const char* sEvent, int nAtLeast) {
  for (int i = 0; i < 2000 && countEvents(sEvent) < nAtLeast; ++i) usleep(5000);
}

/* Cancels the connections at once: one thread each, released together. */
struct Canceller {
  uint64_t uConn;
  double tAt;
  double tFired;
};

static void* cancelAt(void* p) {
  struct Canceller* c = p;
  const double d = c->tAt - now();
  if (d > 0) usleep((useconds_t)(d * 1e6));
  c->tFired = now();
  char* err = NULL;
  hwCancelRequest(0, c->uConn, &err);
  if (err) hwFreePointer(0, err);
  return NULL;
}

static int64_t rowIn(int nTrial) {
  char text[128];
  snprintf(text, sizeof text, "SELECT COUNT(*) FROM mk WHERE a = %d", nTrial);
  return queryNumber(g_uJudge, text);
}

/* The call said that the open transaction was rolled back. */
static int toldRolledBack(const char* err) {
  return contains(err, "[Error 2631]") || (!g_bAnsi && contains(err, "[Error 3807]")) || contains(err, "[Error 3110]") ||
         (contains(err, "08S01") && contains(err, "transaction"));
}

static int trial(int nTrial, const char* kase, const char* ender, double from, double to) {
  char text[512], codes[300] = "", what[96];
  snprintf(g_sWhat, sizeof g_sWhat, "%s:%s #%d", kase, ender, nTrial);
  const int nFailedBefore = g_nFailed;
  const int bTimeout = strcmp(ender, "timeout") == 0, bNone = strcmp(ender, "none") == 0;
  const int bDeadlock = strcmp(kase, "deadlock") == 0, bFailure = strcmp(kase, "failure") == 0;
  const int bSleepFail = strcmp(kase, "sleepfail") == 0;
  const int bCommitText = strncmp(kase, "ettext", 6) == 0;
  const int bRollbackText = strncmp(kase, "aborttext", 9) == 0 || strncmp(kase, "rollbacktext", 12) == 0;
  const int bCommit = strncmp(kase, "commit", 6) == 0 || bCommitText;
  const int bRollback = strncmp(kase, "rollback", 8) == 0 || bRollbackText;
  const int bPair = strncmp(kase, "pair", 4) == 0, bAuto = strncmp(kase, "autoinsert", 10) == 0;
  const int bAt = strstr(kase, "at") == kase + strlen(kase) - 2;
  const int bHeld = !bAt && !bSleepFail;
  if (!bDeadlock && !bFailure && !bSleepFail && !bCommit && !bRollback && !bPair && !bAuto)
    fail("an unknown case", kase);
  char params[128];
  snprintf(params, sizeof params, "%s%s%s", bTimeout ? "\"request_timeout\":\"1\"" : "", bTimeout && g_bAnsi ? "," : "",
           g_bAnsi ? "\"tmode\":\"ANSI\"" : "");
  const uint64_t u = connectWith(params);
  snprintf(text, sizeof text, "INSERT INTO mk VALUES (%d)", nTrial);
  if (!bAuto) {
    runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
    runOk(u, text);
  }
  const uint64_t u2 = bPair ? connectWith(bTimeout ? "\"request_timeout\":\"1\"" : "") : 0;

  struct Call c = {u, NULL, bPair, NULL, 0, 0}, c2 = {u2, NULL, 1, NULL, 0, 0};
  if (bDeadlock) c.sText = "QM_ERROR 2631 Transaction ABORTed due to deadlock.";
  else if (bFailure) c.sText = "QM_ERROR 3807 Object 'nothere' does not exist.";
  else if (bSleepFail) c.sText = "SLEEP 1; QM_ERROR 2631 Transaction ABORTed due to deadlock.";
  else if (bCommitText) c.sText = g_bAnsi ? "COMMIT" : "ET";
  else if (bRollbackText) c.sText = kase[0] == 'a' ? "ABORT 'given up'" : "ROLLBACK";
  else if (bAuto) c.sText = text;
  else if (bCommit) c.sText = "{fn quelmark_commit}";
  else if (bRollback) c.sText = "{fn quelmark_rollback}";
  else c.sText = c2.sText = "SELECT a, b FROM big ORDER BY a";

  pthread_t th, th2, tc, tc2;
  struct Canceller k = {u, 0, 0}, k2 = {u2, 0, 0};
  const int nHolds = countEvents("hold ");
  const double tStart = now();
  double t0 = tStart;
  /* Under auto-commit in ANSI mode the held answer is the driver's own
     COMMIT after the INSERT. */
  if (bHeld && !bNone)
    runOk(g_uJudge, bPair ? "QM_STEP_FAULT hold 1 CONTINUE" : bAuto && g_bAnsi ? "QM_STEP_FAULT hold 2 *" : "QM_STEP_FAULT hold 1 *");
  if (pthread_create(&th, NULL, runCall, &c) != 0) fail("a thread", NULL);
  if (bPair) {
    if (bHeld && !bNone) {
      waitEvents("hold ", nHolds + 1);
      runOk(g_uJudge, "QM_STEP_FAULT hold 1 CONTINUE");
    }
    if (pthread_create(&th2, NULL, runCall, &c2) != 0) fail("a thread", NULL);
  }
  if (bHeld && !bNone) {
    waitEvents("hold ", nHolds + (bPair ? 2 : 1));
    t0 = now();
  }
  const double tAt = bHeld ? t0 : t0 + from + (to - from) * (double)rand() / RAND_MAX;
  k.tAt = k2.tAt = tAt;
  const int bCancel = strcmp(ender, "cancel") == 0;
  if (bCancel) {
    if (pthread_create(&tc, NULL, cancelAt, &k) != 0) fail("a thread", NULL);
    if (bPair && pthread_create(&tc2, NULL, cancelAt, &k2) != 0) fail("a thread", NULL);
  }
  pthread_join(th, NULL);
  if (bPair) pthread_join(th2, NULL);
  if (bCancel) {
    pthread_join(tc, NULL);
    if (bPair) pthread_join(tc2, NULL);
  }
  runOk(g_uJudge, "QM_STEP_FAULT OFF");
  /* request_timeout runs from the call's start. */
  const double tEnder = bCancel ? k.tFired : bTimeout ? tStart + 1.0 : t0;
  errorCodes(c.err, codes, sizeof codes);
  snprintf(what, sizeof what, "ended %.3f s after its ender", c.tEnd - tEnder);
  check(c.tEnd - tEnder < g_dSlack, what, codes);
  if (bPair) {
    snprintf(what, sizeof what, "the second ended %.3f s after its ender", c2.tEnd - tEnder);
    check(c2.tEnd - tEnder < g_dSlack, what, c2.err);
  }
  if (bHeld && !bNone && bCancel && !bCommit && !bRollback && !bDeadlock && !bFailure && !bAuto)
    check(contains(c.err, "[Error 530]"), "the call does not name its ender", c.err);
  /* The server held the answer of a commit or rollback that ran: the
     Abort crossed it, and the call keeps what it did. */
  if (bHeld && !bNone && (bCommit || bRollback || bAuto))
    check(c.err == NULL, "a commit or rollback that ran was told failure", c.err);
  /* At any moment: the 3514 is the answer of a rollback that ran. */
  if (bRollback) check(!contains(c.err, "[Error 3514]"), "a rollback that ran was told failure", c.err);
  if (bDeadlock || (bFailure && !g_bAnsi)) check(toldRolledBack(c.err), "the database's rollback is not told", c.err);
  if (bSleepFail && bNone) check(contains(c.err, "[Error 2631]"), "no deadlock without an ender", c.err);

  /* What became of the transaction, as told. */
  const int bRolledBack = toldRolledBack(c.err);
  const int bUnknown = contains(c.err, "[Error 599]");
  int bCommitted = 0, bEnded = bRolledBack;
  if ((bCommit || bAuto) && !c.err) bCommitted = bEnded = 1;
  /* An auto-commit INSERT told failure left nothing open. */
  if (bAuto && c.err) bEnded = 1;
  if (bRollback && (!c.err || contains(c.err, "[Error 3514]"))) bEnded = 1;
  if (!bEnded && !bUnknown) {
    /* The transaction lives on, or the call said that it is gone. */
    const int bLive = queryNumber(u, "SELECT COUNT(*) FROM big") == kBigRows;
    check(bLive, "the next request failed, and the ended call did not say what became of the transaction", c.err);
    if (bLive) {
      char* e = runText(u, "{fn quelmark_commit}", NULL, 0);
      check(e == NULL, "the commit of a live transaction failed", e);
      if (!e) bCommitted = 1;
      if (e) hwFreePointer(0, e);
    }
  } else {
    /* The next transaction works. */
    snprintf(text, sizeof text, "INSERT INTO nx VALUES (%d)", nTrial);
    char* e = runText(u, text, NULL, 0);
    if (!e) e = runText(u, "{fn quelmark_commit}", NULL, 0);
    check(e == NULL || contains(c.err, "08S01"), "the next transaction failed", e);
    if (e) hwFreePointer(0, e);
    snprintf(text, sizeof text, "SELECT COUNT(*) FROM nx WHERE a = %d", nTrial);
    if (!contains(c.err, "08S01")) check(queryNumber(g_uJudge, text) == 1, "the next transaction's row is not in", NULL);
  }
  if (bPair) {
    char c2codes[128] = "";
    errorCodes(c2.err, c2codes, sizeof c2codes);
    if (!bNone) check(c2.err != NULL || c2.nRows == kBigRows, "the second call told success with rows left out", c2codes);
    if (bNone) check(c2.err == NULL && c2.nRows == kBigRows, "the second fetch failed with no ender", c2.err);
    check(queryNumber(u2, "SELECT COUNT(*) FROM big") == kBigRows, "the second connection's next request failed",
          c2.err);
    snprintf(codes + strlen(codes), sizeof codes - strlen(codes), " | %s", *c2codes ? c2codes : "no error");
  }
  closeConnection(u);
  if (u2) closeConnection(u2);
  /* A session given up keeps its transaction for the reconnect window. */
  if (!bCommitted && contains(c.err, "08S01")) usleep(1500000);
  const int64_t n = rowIn(nTrial);
  if (!bUnknown)
    check(n == (bCommitted && !bRolledBack ? 1 : 0),
          bCommitted && !bRolledBack ? "the committed row is not in" : "a row of a rolled back transaction is in", NULL);
  printf("%s: %s%s\n", g_sWhat, *codes ? codes : "no error", g_nFailed == nFailedBefore ? "" : " FAULT");
  if (c.err && getenv("QM_XC_VERBOSE")) printf("  %s\n", c.err);
  if (c2.err && getenv("QM_XC_VERBOSE")) printf("  second: %.1500s\n", c2.err);
  fflush(stdout);
  if (c.err) hwFreePointer(0, c.err);
  if (c2.err) hwFreePointer(0, c2.err);
  return g_nFailed == nFailedBefore;
}

int main(int argc, char** argv) {
  if (argc < 2) fail("usage", "txcancelhost <case>:<ender>[:<from>-<to>] ...");
  if (getenv("QM_XC_SLACK")) g_dSlack = atof(getenv("QM_XC_SLACK"));
  const int nTrials = getenv("QM_XC_TRIALS") ? atoi(getenv("QM_XC_TRIALS")) : 1;
  srand((unsigned)getpid());
  g_bAnsi = getenv("QM_XC_MODE") && strcmp(getenv("QM_XC_MODE"), "ANSI") == 0;
  setServerParams("");
  clearEvents();
  g_uJudge = connectWith("");
  runOk(g_uJudge, "CREATE TABLE mk (a INTEGER)");
  runOk(g_uJudge, "CREATE TABLE nx (a INTEGER)");
  createFilledTable(g_uJudge, "big", 1, kBigRows);
  int nPassed = 0, nTrial = 0;
  for (int i = 1; i < argc; ++i) {
    char kase[32] = "", ender[32] = "";
    double from = -1, to = -1;
    if (sscanf(argv[i], "%31[^:]:%31[^:]:%lf-%lf", kase, ender, &from, &to) < 2) fail("a case", argv[i]);
    if (from < 0) {
      const int bSleep = strcmp(kase, "sleepfail") == 0;
      from = bSleep ? 0.95 : 0;
      to = bSleep ? 1.05 : 0.01;
    }
    if (to < from) to = from;
    g_bJudging = 0;
    trial(++nTrial, kase, ender, from, to);
    g_bJudging = 1;
    for (int k = 0; k < nTrials; ++k) nPassed += trial(++nTrial, kase, ender, from, to);
  }
  closeConnection(g_uJudge);
  return finishTrials(nPassed);
}
