/* A call ended in the middle of an exchange it waits on, through the
   generic C family, against the simulated server that with_server.sh
   started (QM_SERVER_ARGS "--fault step-faults=MS --fault slice=300
   --reconnect-window 1 --events FILE": answers in slices of 300 bytes, so
   that rows take many Continue messages, step faults armed at run time,
   and the open transaction of a session given up rolled back after 1 s):

       exchangecancelhost <exchange>:<ender>[:<from>-<to>] [...]

   exchange:
     fetch      a fetch whose Continue answer the server holds (step fault
                hold on "CONTINUE"); the ender comes once the server holds it
                (request_timeout=1 runs out during the hold);
     answer     the same with the request's own answer held;
     mute       a fetch whose line goes silent at its Continue (step fault
                mute), request_timeout=1: the Abort is not answered either,
                and the session is given up after its bound (a second);
     fetchat    the rows of the same query read to their end, ended `from`..
                `to` seconds in (0-0.03 by default): whatever exchange or
                step it meets;
     import     {fn quelmark_read_csv(f)} of 40,000 records that each have a
                field too many (no row is sent), ended `from`..`to` seconds
                in (a random moment; near the end of the read by default);
     drip       an INSERT whose answer the server sends a byte at a time
                (step fault drip), ended `from`..`to` seconds in (0.5-1 s
                by default): the answer is cut off part way, and the session
                is given up;
     dripfetch  the rows of the query, a Continue's answer dripped so;
     reconnect  an INSERT whose line the server drops before it runs
                (step fault drop-before), reconnect_count=1 and
                reconnect_interval=1, ended `from`..`to` seconds in (by
                default around the moment the reconnect completes);
   ender: cancel (hwCancelRequest from another thread), cancel2 (the
   same, and a second cancel 0.3 s later, while the Abort is awaited), timeout
   (request_timeout=1: fetch, drip and dripfetch only) or close (hwCloseConnection from another
   thread; it waits for the call it finds running, as for any request, so
   a fetch's bound is then the hold, QM_XC_HOLD seconds, 10).
   Each trial runs with auto-commit off after a row of its own was inserted
   into the table mk, and is judged: the call ends within 2 s of its ender
   (QM_XC_SLACK); a cancel or a time-out names itself (530, 531 or 317)
   unless the call had already done its work; then either the next request
   on the connection works and the commit puts the row of mk in (as a
   second connection sees), or the ended call said that the connection is
   lost (08S01) and what became of the open transaction, and the row is not
   in (nor is it after the database's 3110: an Abort that met the request
   running rolled the transaction back). After the trials every session the server began is ended or its line
   closed (session-end or session-kept its last event). QM_XC_TRIALS trials
   of each case (1); each case runs once unjudged first. One line a trial;
   the last line is "N passed, N failed". */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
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
static const int kImportRecords = 40000;
static double g_dSlack = 2.0;
/* How long the server holds an answer (its step-faults switch, QM_XC_HOLD s). */
static double g_dHold = 10.0;
static uint64_t g_uJudge;
static char g_sCsv[256];

struct Ender {
  uint64_t uConn;
  const char* ender;
  double tAt;     /* when to end; 0: once the server holds (or mutes) an answer */
  const char* sEvent; /* the server's event that tells so: "hold " or "mute " */
  int nHeldBefore;
  double tFired;  /* when it ended the call */
};

static void* endCall(void* p) {
  struct Ender* e = p;
  if (e->tAt == 0) {
    for (int i = 0; i < 2000 && countEvents(e->sEvent) <= e->nHeldBefore; ++i) usleep(5000);
  } else {
    const double d = e->tAt - now();
    if (d > 0) usleep((useconds_t)(d * 1e6));
  }
  e->tFired = now();
  char* err = NULL;
  if (strcmp(e->ender, "close") == 0) hwCloseConnection(0, e->uConn, &err);
  else hwCancelRequest(0, e->uConn, &err);
  if (err) hwFreePointer(0, err);
  if (strcmp(e->ender, "cancel2") == 0) {
    /* A second cancel while the first one's Abort is awaited. */
    usleep(300000);
    err = NULL;
    hwCancelRequest(0, e->uConn, &err);
    if (err) hwFreePointer(0, err);
  }
  return NULL;
}

/* The fetch of every row, from a call that ran the query: the first error,
   or NULL at the end of the rows. */
static char* fetchAll(uint64_t r) {
  for (;;) {
    char* err = NULL;
    int32_t n = 0;
    void* v = NULL;
    hwFetchRow(0, r, &err, &n, &v);
    if (err) return err;
    if (!v) return NULL;
    hwFreePointer(0, v);
  }
}

/* A request that must succeed, tried again for a few seconds while the
   transaction of a session given up by an earlier trial still holds the
   database (until the server's reconnect window ends it: "database is
   locked", or a request_timeout that ran out waiting for it). */
static void runPatiently(uint64_t u, const char* text) {
  for (int i = 0;; ++i) {
    char* err = runText(u, text, NULL, 0);
    if (!err) return;
    if (i == 50) fail(text, err);
    hwFreePointer(0, err);
    usleep(100000);
  }
}

static int trial(int nTrial, const char* exchange, const char* ender, double from, double to) {
  char what[64], text[512], codes[128] = "";
  snprintf(g_sWhat, sizeof g_sWhat, "%s:%s #%d", exchange, ender, nTrial);
  const int bMute = strcmp(exchange, "mute") == 0;
  const int bHeld = strcmp(exchange, "fetch") == 0 || strcmp(exchange, "answer") == 0 || bMute;
  const int bDrip = strcmp(exchange, "drip") == 0, bDripFetch = strcmp(exchange, "dripfetch") == 0;
  const int bRows = bHeld || bDripFetch || strcmp(exchange, "fetchat") == 0;
  const int bFetch = bRows, bImport = strcmp(exchange, "import") == 0;
  if (!bRows && !bImport && !bDrip && strcmp(exchange, "reconnect") != 0) fail("an unknown exchange", exchange);
  const int bClose = strcmp(ender, "close") == 0, bTimeout = strcmp(ender, "timeout") == 0;
  const int nFailedBefore = g_nFailed;
  char params[128];
  snprintf(params, sizeof params, "%s%s%s", bTimeout || bMute ? "\"request_timeout\":\"1\"" : "",
           bTimeout && !bFetch && !bImport && !bDrip ? "," : "",
           bFetch || bImport || bDrip ? "" : "\"reconnect_count\":\"1\",\"reconnect_interval\":\"1\"");
  const uint64_t u = connectWith(params);
  runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  snprintf(text, sizeof text, "INSERT INTO mk VALUES (%d)", nTrial);
  runPatiently(u, text);

  const char* sEvent = bMute ? "mute " : "hold ";
  struct Ender e = {u, ender, 0, sEvent, countEvents(sEvent), 0};
  if (bRows) {
    snprintf(text, sizeof text, "SELECT a, b FROM big ORDER BY a");
    if (strcmp(exchange, "fetch") == 0) runOk(g_uJudge, "QM_STEP_FAULT hold 1 CONTINUE");
    if (bMute) runOk(g_uJudge, "QM_STEP_FAULT mute 1 CONTINUE");
    if (strcmp(exchange, "answer") == 0) runOk(g_uJudge, "QM_STEP_FAULT hold 1 SELECT a, b FROM big");
    if (bDripFetch) runOk(g_uJudge, "QM_STEP_FAULT drip 1 CONTINUE");
  } else if (bDrip) {
    runOk(g_uJudge, "QM_STEP_FAULT drip 1 INSERT INTO rc");
    snprintf(text, sizeof text, "INSERT INTO rc VALUES (%d)", nTrial);
  } else if (bImport) {
    snprintf(text, sizeof text, "{fn quelmark_read_csv(%s)}INSERT INTO im (a, b) VALUES (?, ?)", g_sCsv);
  } else {
    runOk(g_uJudge, "QM_STEP_FAULT drop-before 1 INSERT INTO rc");
    snprintf(text, sizeof text, "INSERT INTO rc VALUES (%d)", nTrial);
  }
  const double t0 = now();
  if (!bHeld) e.tAt = t0 + from + (to - from) * (double)rand() / RAND_MAX;
  pthread_t th;
  const int bThread = !bTimeout;
  if (bThread && pthread_create(&th, NULL, endCall, &e) != 0) fail("a thread", NULL);
  char* err = NULL;
  uint64_t r = 0;
  hwCreateRows(0, u, text, 1, "Z", &err, &r);
  if (!err && bFetch) err = fetchAll(r);
  const double tEnd = now();
  if (r) {
    char* e2 = NULL;
    hwCloseRows(0, r, &e2);
    if (e2 && !err && !bClose) err = e2;
    else if (e2) hwFreePointer(0, e2);
  }
  if (bThread) pthread_join(th, NULL);
  runOk(g_uJudge, "QM_STEP_FAULT OFF");
  errorCodes(err, codes, sizeof codes);
  const double tEnder = bTimeout ? t0 + 1.0 : e.tFired;
  snprintf(what, sizeof what, "ended %.3f s after its ender", tEnd - tEnder);
  /* A close waits for the call it finds running, as for any request: a
     fetch ends when the held answer comes. */
  check(tEnd - tEnder < g_dSlack + (bHeld && bClose ? g_dHold : 0) + (bMute ? 1 : 0), what, codes);
  if ((bHeld || bDrip) && !bClose) check(err != NULL, "the call ended without an error", NULL);
  /* The session lives on when the next request works; else the ended call
     said that it is lost, and what became of the open transaction. */
  const int bLive = !bClose && queryNumber(u, "SELECT COUNT(*) FROM big") == kBigRows;
  if (bHeld && !bClose && bLive && !bMute)
    check(contains(err, bTimeout ? "[Error 531]" : "[Error 530]"), "the fetch does not name its ender", err);
  int bCommitted = 0;
  if (bLive) {
    char* errCommit = runText(u, "{fn quelmark_commit}", NULL, 0);
    check(errCommit == NULL, "the commit failed", errCommit);
    if (errCommit) hwFreePointer(0, errCommit);
    bCommitted = 1;
  } else if (!bClose) {
    check(contains(err, "08S01"), "the next request failed, and the ended call did not say the connection is lost",
          err);
    check(contains(err, "transaction"), "the connection is lost, and the open transaction is not named", err);
  }
  if (!bClose) closeConnection(u);
  if (!bClose) {
    /* The transaction of a session given up ends with the server's
       reconnect window (--reconnect-window, short here). */
    if (!bCommitted) usleep(1500000);
    snprintf(text, sizeof text, "SELECT COUNT(*) FROM mk WHERE a = %d", nTrial);
    const int64_t n = queryNumber(g_uJudge, text);
    /* An Abort that met the request running rolls its transaction back,
       and the call says so with the database's 3110. */
    const int bRolledBack = contains(err, "[Error 3110]");
    check(n == (bCommitted && !bRolledBack ? 1 : 0),
          bCommitted && !bRolledBack ? "the committed row is not in" : "a row of a lost or rolled back transaction is in",
          NULL);
  }
  printf("%s: %.3f s, %s%s\n", g_sWhat, tEnd - t0, *codes ? codes : "no error",
         g_nFailed == nFailedBefore ? "" : " FAULT");
  if (err && getenv("QM_XC_VERBOSE")) printf("  %.*s\n", atoi(getenv("QM_XC_VERBOSE")) > 1 ? 100000 : 1500, err);
  fflush(stdout);
  if (err) hwFreePointer(0, err);
  return g_nFailed == nFailedBefore;
}

/* Sessions the server began that are neither ended nor given up by their
   line: their last event is session-begin or session-resumed. */
static int sessionsLeft(void) {
  enum { kMax = 100000 };
  static char state[kMax];
  memset(state, 0, sizeof state);
  FILE* f = fopen(getenv("QM_EVENTS"), "r");
  if (!f) fail("QM_EVENTS", NULL);
  char line[512];
  long id;
  while (fgets(line, sizeof line, f)) {
    if ((sscanf(line, "session-begin %ld", &id) == 1 || sscanf(line, "session-resumed %ld", &id) == 1) && id >= 0 &&
        id < kMax)
      state[id] = 1;
    else if ((sscanf(line, "session-end %ld", &id) == 1 || sscanf(line, "session-kept %ld", &id) == 1) && id >= 0 &&
             id < kMax)
      state[id] = 0;
  }
  fclose(f);
  int n = 0;
  for (long i = 0; i < kMax; ++i) n += state[i];
  return n;
}

int main(int argc, char** argv) {
  if (argc < 2) fail("usage", "exchangecancelhost <exchange>:<ender>[:<from>-<to>] ...");
  if (getenv("QM_XC_SLACK")) g_dSlack = atof(getenv("QM_XC_SLACK"));
  if (getenv("QM_XC_HOLD")) g_dHold = atof(getenv("QM_XC_HOLD"));
  const int nTrials = getenv("QM_XC_TRIALS") ? atoi(getenv("QM_XC_TRIALS")) : 1;
  srand((unsigned)getpid());
  setServerParams("");
  clearEvents();
  g_uJudge = connectWith("");
  runOk(g_uJudge, "CREATE TABLE mk (a INTEGER)");
  runOk(g_uJudge, "CREATE TABLE rc (a INTEGER)");
  runOk(g_uJudge, "CREATE TABLE im (a INTEGER, b VARCHAR(20))");
  createFilledTable(g_uJudge, "big", 1, kBigRows);
  snprintf(g_sCsv, sizeof g_sCsv, "%s/qm-xc-%d.csv", getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp", (int)getpid());
  writeCsv(g_sCsv, 1, 0);
  {
    FILE* f = fopen(g_sCsv, "a");
    if (!f) fail("the file", g_sCsv);
    for (int k = 1; k <= kImportRecords; ++k) fprintf(f, "%d,v%d,extra\n", k, k);
    fclose(f);
  }
  int nPassed = 0, nTrial = 0;
  for (int i = 1; i < argc; ++i) {
    char exchange[32] = "", ender[32] = "";
    double from = -1, to = -1;
    if (sscanf(argv[i], "%31[^:]:%31[^:]:%lf-%lf", exchange, ender, &from, &to) < 2) fail("a case", argv[i]);
    if (from < 0) {
      const int bDripped = strncmp(exchange, "drip", 4) == 0;
      from = strcmp(exchange, "import") == 0 ? 0.003 : strcmp(exchange, "fetchat") == 0 ? 0 : bDripped ? 0.5 : 0.015;
      to = strcmp(exchange, "import") == 0 ? 0.030 : strcmp(exchange, "fetchat") == 0 ? 0.03 : bDripped ? 1.0 : 0.033;
    }
    if (to < from) to = from;
    g_bJudging = 0;
    trial(++nTrial, exchange, ender, from, to);
    g_bJudging = 1;
    for (int k = 0; k < nTrials; ++k) nPassed += trial(++nTrial, exchange, ender, from, to);
  }
  closeConnection(g_uJudge);
  unlink(g_sCsv);
  usleep(500000);
  const int nLeft = sessionsLeft();
  if (nLeft != 0) {
    fprintf(stderr, "FAIL: %d session(s) left on the server\n", nLeft);
    ++g_nFailed;
  }
  printf("%d passed, %d failed, %d session(s) left\n", nPassed, g_nFailed, nLeft);
  return g_nFailed == 0 ? 0 : 1;
}
