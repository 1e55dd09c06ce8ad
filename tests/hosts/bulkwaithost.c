/* Bulk work whose own sessions keep it waiting, ended by the request's own
   controls, through the generic C family against the simulated server that
   with_server.sh started (run with --fault step-faults=MS and --events on
   the file QM_EVENTS names). Each trial arms one fault from a second
   connection (the judge: QM_LINE_FAULT for a line the work opens,
   QM_STEP_FAULT for an answer), runs the work on a connection of its own
   (sessions=2) on a thread, and ends it:

     work   load     a bound load of 5000 rows under auto-commit into a
                     table of its own
            export   a bulk export of 2000 rows in blocks of 4 (short answers
                     for a dripping peer), read to their end
     wait   control  the connect and logon of the work's first session
            session  those of a later one (the first load or export session)
            release  (load) a load session's line lost at its first rows,
                     then the connect and logon of the first session of the
                     release that follows
            reconnect  a session's line lost at its first rows (a load's
                     data, the export's first block), then the connect and
                     logon of the session's reconnect (reconnect_count=3,
                     reconnect_interval=1; silent and dripping peers)
            begin    the answer to BEGIN LOADING or BEGIN RUSHDRAIN
            data     a load session's answer to its rows, an export block
                     that the request receives (the first)
            read     (export) a block received as the rows are read (the
                     ninth): request_timeout counts from the read
            end      the answer to END LOADING or END RUSHDRAIN (when the
                     export's rows are closed)
            closing  (load) the answer to END LOADING of the rollback that
                     the close of the work's connection runs: the load,
                     under auto-commit off, waits for a commit, and the
                     work closes its connection
     peer   silent   takes the line and never answers; for an answer: holds
                     it for the server's step-faults time
            drip     answers a byte at a time, 0.3 s apart
            refuse   resets the line as it is taken (lines only)
            cut      drops the line: at the logon's Connect message, or
                     before the request runs
     ender  cancel   hwCancelRequest from another thread 1 s into the wait:
                     it answers no error
            timeout  request_timeout=3
            logon    logon_timeout=2 (lines only)
            close    hwCloseConnection from another thread 1 s into the wait
            none     nothing but the bounds of its own (closing only)

   Each trial is judged: the work ends within the bound of its wait and its
   ender (a second of slack, or QM_BULKWAIT_SLACK seconds), its error
   names what ended it (530 a cancel, 317 request_timeout, 503 a close that
   ended a logon), the work's rows are all in the table when it was told
   success and none when told failure (593, and the close's 582, outcome
   unknown: either), an
   export told success gave every row, and the server ends every session
   the work began. A wait that outlives its bound ends the program at once
   (its calls cannot be ended).

     bulkwaithost TRIALS WORK WAIT PEER ENDER [WORK WAIT PEER ENDER ...]
     bulkwaithost TRIALS sweep [WORK [WAIT]]   every combination, a line each
     bulkwaithost 0 list                       the combinations, one a line

   With QM_BULKWAIT_TLS set, every connection goes over TLS (the server's
   TLS port, sslmode REQUIRE): a silent line then holds the handshake.

   The last line is "N passed, N failed"; exit status 0 when none failed. */
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s: %s\n", what, detail ? detail : "");
  exit(1);
}

#include "hwcheck.h"

enum { kLoadRows = 5000, kExportRows = 2000, kSessions = 2 };
static const double kEnderDelay = 1.0; /* the cancel and the close, into the wait */
static const int kRequestTimeout = 3, kLogonTimeout = 2;
static double g_dSlack = 1.0;
static double g_dHold = 60.0; /* the server's hold of an answer (step-faults) */
static uint64_t g_uJudge;
static int g_nFailed, g_nPassed; /* trials */
static int g_bTrialFailed;
static char g_sWhat[128];

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleepUntil(double t) {
  const double d = t - now();
  if (d > 0) usleep((useconds_t)(d * 1e6));
}

/* Off for a warm-up trial, whose times and outcome are not judged. */
static int g_bJudging = 1;

static int check(int bOk, const char* what, const char* detail) {
  if (bOk || !g_bJudging) return 1;
  g_bTrialFailed = 1;
  fprintf(stderr, "FAIL %s: %s%s%.600s\n", g_sWhat, what, detail ? ": " : "", detail ? detail : "");
  return 0;
}

/* ---- the work ---- */

struct Work {
  uint64_t uConn;
  int bExport;
  char sTable[32];
  int bClosing; /* the load waits for a commit, then the work closes its connection */
  char* err;
  int nRows; /* export: rows read, in order */
  volatile int bDone;
  double tEnd;
};

static void* runWork(void* p) {
  struct Work* w = p;
  char text[256];
  if (!w->bExport) {
    if (w->bClosing) runOk(w->uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
    snprintf(text, sizeof text, "{fn quelmark_require_rushfill}INSERT INTO %s (a, b) VALUES (?, ?)", w->sTable);
    uint64_t uSize = 0;
    char* block = bindBlock(1, kLoadRows, &uSize);
    w->err = runClosing(w->uConn, text, block, uSize, NULL);
    free(block);
    if (w->bClosing) {
      if (w->err) fail("the load that waits for the close", w->err);
      hwCloseConnection(0, w->uConn, &w->err);
    }
  } else {
    uint64_t r = 0;
    hwCreateRows(0, w->uConn,
                 "{fn quelmark_require_rushdrain}SELECT a, b FROM bw_src ORDER BY a /* RUSHDRAIN_BLOCK_ROWS=4 */", 1,
                 "Z", &w->err, &r);
    while (!w->err && r) {
      int32_t n = 0;
      unsigned char* v = NULL;
      hwFetchRow(0, r, &w->err, &n, (void**)&v);
      if (w->err || !v) break;
      if (v[0] == 'I' && get32(v + 1) == w->nRows + 1) ++w->nRows;
      hwFreePointer(0, v);
    }
    if (r) {
      char* e = NULL;
      hwCloseRows(0, r, &e);
      if (e && !w->err) w->err = e;
      else if (e) hwFreePointer(0, e);
    }
  }
  w->tEnd = now();
  __atomic_store_n(&w->bDone, 1, __ATOMIC_SEQ_CST);
  return NULL;
}

static int done(struct Work* w) { return __atomic_load_n(&w->bDone, __ATOMIC_SEQ_CST); }

/* The cancel or the close, from a thread of its own at `tAt`. */
struct Ender {
  uint64_t uConn;
  int bClose;
  double tAt;
  char* err;
  volatile int bReturned;
  double tReturned;
};

static void* runEnder(void* p) {
  struct Ender* e = p;
  sleepUntil(e->tAt);
  if (e->bClose) hwCloseConnection(0, e->uConn, &e->err);
  else hwCancelRequest(0, e->uConn, &e->err);
  e->tReturned = now();
  __atomic_store_n(&e->bReturned, 1, __ATOMIC_SEQ_CST);
  return NULL;
}

/* ---- the table of cases ---- */

static const char* const g_works[] = {"load", "export"};
static const char* const g_waits[] = {"control", "session", "release", "reconnect", "begin",
                                      "data",    "read",    "end",     "closing"};
static const char* const g_peers[] = {"silent", "drip", "refuse", "cut"};
static const char* const g_enders[] = {"cancel", "timeout", "logon", "close", "none"};

static int isLine(const char* wait) {
  return strcmp(wait, "control") == 0 || strcmp(wait, "session") == 0 || strcmp(wait, "release") == 0 ||
         strcmp(wait, "reconnect") == 0;
}

/* Whether the combination is one: refuse and logon_timeout concern lines. */
static int applies(const char* work, const char* wait, const char* peer, const char* ender) {
  if (strcmp(work, "export") == 0 && strcmp(wait, "release") == 0) return 0;
  if (strcmp(work, "load") == 0 && strcmp(wait, "read") == 0) return 0;
  if (!isLine(wait) && (strcmp(peer, "refuse") == 0 || strcmp(ender, "logon") == 0)) return 0;
  /* The close of a connection whose load waits: a cancel or a close from
     another thread has no request of it to end. */
  if (strcmp(wait, "closing") == 0)
    return strcmp(work, "load") == 0 && (strcmp(ender, "timeout") == 0 || strcmp(ender, "none") == 0);
  if (strcmp(ender, "none") == 0) return 0;
  /* A reconnect that meets a refused or cut line makes its next attempt,
     which the server takes: no wait. logon_timeout bounds each attempt. */
  if (strcmp(wait, "reconnect") == 0 &&
      (strcmp(peer, "refuse") == 0 || strcmp(peer, "cut") == 0 || strcmp(ender, "logon") == 0))
    return 0;
  return 1;
}

static void arm(const char* work, const char* wait, const char* peer) {
  char text[160];
  const int bLoad = strcmp(work, "load") == 0;
  if (strcmp(wait, "release") == 0) {
    /* The load's sessions (control, SQL, two load sessions) are the first
       four lines; the release opens the fifth. */
    runOk(g_uJudge, "QM_STEP_FAULT drop-before 1 RUSHFILL DATA");
    snprintf(text, sizeof text, "QM_LINE_FAULT %s %d", peer, 3 + kSessions);
  } else if (strcmp(wait, "reconnect") == 0) {
    /* The work's sessions are the first lines (a load's four, an export's
       control and two export sessions); the reconnect opens the next. */
    runOk(g_uJudge, bLoad ? "QM_STEP_FAULT drop-before 1 RUSHFILL DATA" : "QM_STEP_FAULT drop-before 1 RUSHDRAIN BLOCK");
    snprintf(text, sizeof text, "QM_LINE_FAULT %s %d", peer, (bLoad ? 3 : 2) + kSessions);
  } else if (isLine(wait)) {
    snprintf(text, sizeof text, "QM_LINE_FAULT %s %d", peer,
             strcmp(wait, "control") == 0 ? 1 : bLoad ? 3 : 2);
  } else {
    const char* action = strcmp(peer, "silent") == 0 ? "hold" : strcmp(peer, "drip") == 0 ? "drip" : "drop-before";
    /* (closing: a waiting load sends no END LOADING before its rollback's) */
    const char* prefix = strcmp(wait, "begin") == 0 ? (bLoad ? "BEGIN LOADING" : "BEGIN RUSHDRAIN")
                         : strcmp(wait, "data") == 0 || strcmp(wait, "read") == 0 ? (bLoad ? "RUSHFILL DATA" : "RUSHDRAIN BLOCK")
                                                     : (bLoad ? "END LOADING" : "END RUSHDRAIN");
    /* Two export sessions: the request itself receives blocks 1 and 2 and
       asks for 3 and 4; the ninth is asked for as the rows are read. */
    snprintf(text, sizeof text, "QM_STEP_FAULT %s %d %s", action, strcmp(wait, "read") == 0 ? 9 : 1, prefix);
  }
  runOk(g_uJudge, text);
}

static void disarm(void) {
  runOk(g_uJudge, "QM_LINE_FAULT OFF");
  runOk(g_uJudge, "QM_STEP_FAULT OFF");
}

/* Seconds from the moment the wait began (or for request_timeout from the
   work's start) within which the work ends. A release waits for its own
   bounded time, which a cancel of the failing request does not shorten; an
   answer that neither a cancel nor a close reaches (END LOADING, the
   commit, is awaited through a cancel; a close waits for the running
   request's answer) comes when the peer gives it. The close's rollback of
   a waiting load gets request_timeout, else 60 s. */
static double boundOf(const char* work, const char* wait, const char* peer, const char* ender, int* pbFromStart) {
  *pbFromStart = 0;
  const int bLine = isLine(wait);
  const int bRelease = strcmp(wait, "release") == 0;
  /* What the peer itself takes: the silent peer's hold, the drip of a short answer. */
  const double dPeer = strcmp(peer, "silent") == 0 ? (bLine ? 1e9 : g_dHold) : strcmp(peer, "drip") == 0 ? 150 : 0;
  if (strcmp(ender, "timeout") == 0) {
    /* A release, the END LOADING and END RUSHDRAIN answers and each read
       of an export's rows get request_timeout of their own. */
    const int bOwn = bRelease || strcmp(wait, "end") == 0 || strcmp(wait, "read") == 0 || strcmp(wait, "closing") == 0;
    *pbFromStart = !bOwn;
    /* A load whose reconnect its request_timeout ended is released after
       it, within request_timeout of its own. */
    if (strcmp(wait, "reconnect") == 0 && strcmp(work, "load") == 0) return 2 * kRequestTimeout;
    return kRequestTimeout;
  }
  if (strcmp(ender, "logon") == 0) return kLogonTimeout;
  if (strcmp(ender, "none") == 0) return dPeer < 60 ? dPeer : 60;
  if (strcmp(ender, "cancel") == 0) {
    if (bRelease) return 30; /* each attempt's bound without logon_timeout or request_timeout */
    /* END LOADING's answer is awaited through a cancel for 60 s; END
       RUSHDRAIN goes with the export's rows, closed apart from the request. */
    if (strcmp(wait, "end") == 0) return dPeer < 60 ? dPeer : 60;
    return kEnderDelay;
  }
  /* close */
  if (bLine) return kEnderDelay;
  return dPeer;
}

static int sessionsSettled(int nLive) {
  /* The server ends a session when its line closes, on a thread of its own. */
  for (int i = 0; i < 300; ++i) {
    if (countEvents("session-begin") == countEvents("session-end") + nLive) return 1;
    usleep(50000);
  }
  return 0;
}

static void trial(const char* work, const char* wait, const char* peer, const char* ender, int k) {
  static int nTable;
  snprintf(g_sWhat, sizeof g_sWhat, "%s %s %s %s #%d", work, wait, peer, ender, k);
  g_bTrialFailed = 0;
  struct Work w;
  memset(&w, 0, sizeof w);
  w.bExport = strcmp(work, "export") == 0;
  w.bClosing = strcmp(wait, "closing") == 0;
  char text[256];
  if (!w.bExport) {
    snprintf(w.sTable, sizeof w.sTable, "bw_%d", ++nTable);
    snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", w.sTable);
    runOk(g_uJudge, text);
  }
  char extra[200];
  snprintf(extra, sizeof extra, "\"sessions\":\"%d\"%s%s", kSessions,
           strcmp(ender, "timeout") == 0   ? ",\"request_timeout\":\"3\""
           : strcmp(ender, "logon") == 0 ? ",\"logon_timeout\":\"2\""
                                         : "",
           strcmp(wait, "reconnect") == 0 ? ",\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"" : "");
  w.uConn = connectWith(extra);
  const int nStruckLines = countEvents("line-fault ");
  const int nStruckSteps = countEvents("step-fault ");
  arm(work, wait, peer);
  const double t0 = now();
  pthread_t t;
  pthread_create(&t, NULL, runWork, &w);
  /* The wait begins when its fault strikes (a release: its line). */
  double tWait = 0;
  while (!done(&w) && now() - t0 < 30) {
    if (isLine(wait) ? countEvents("line-fault ") > nStruckLines : countEvents("step-fault ") > nStruckSteps) {
      tWait = now();
      break;
    }
    usleep(10000);
  }
  if (tWait == 0) tWait = now();
  struct Ender e = {w.uConn, strcmp(ender, "close") == 0, tWait + kEnderDelay, NULL, 0, 0};
  const int bEnder = strcmp(ender, "cancel") == 0 || e.bClose;
  pthread_t te;
  if (bEnder) pthread_create(&te, NULL, runEnder, &e);
  int bFromStart = 0;
  const double dBound = boundOf(work, wait, peer, ender, &bFromStart);
  const double dSlack = g_bJudging ? g_dSlack : g_dSlack + 30;
  const double tBound = (bFromStart ? t0 : tWait) + dBound + dSlack;
  /* The cancel or the close returns within the slack of its call, or of
     the work's end when it waited for that. */
  while (!done(&w) && now() < tBound) usleep(10000);
  const double tEnderBound = (done(&w) && w.tEnd > e.tAt ? w.tEnd : e.tAt) + dSlack;
  while (done(&w) && bEnder && !__atomic_load_n(&e.bReturned, __ATOMIC_SEQ_CST) && now() < tEnderBound)
    usleep(10000);
  if (!done(&w) || (bEnder && !__atomic_load_n(&e.bReturned, __ATOMIC_SEQ_CST))) {
    const char* who = !done(&w) ? "the work was" : e.bClose ? "the close was" : "the cancel was";
    printf("%-40s %s still waiting %.1f s past its bound\n", g_sWhat, who, now() - tBound + dSlack);
    fprintf(stderr, "FAIL %s: %s still waiting past its bound (%.1f s)\n", g_sWhat, who, dBound);
    fflush(NULL);
    _exit(1); /* its calls cannot be ended: nothing more can be judged */
  }
  pthread_join(t, NULL);
  const int bClosed = e.bClose || w.bClosing;
  if (bEnder) {
    pthread_join(te, NULL);
    if (!e.bClose) check(e.err == NULL, "the cancel answered an error", e.err);
    if (e.err) hwFreePointer(0, e.err);
  }
  disarm();
  const int bStruck = countEvents("line-fault ") > nStruckLines || countEvents("step-fault ") > nStruckSteps;
  check(bStruck, "the fault did not strike", w.err);
  /* What ended it is named. */
  if (w.err) {
    const int bLineEnd = isLine(wait) && strcmp(wait, "release") != 0;
    if (strcmp(ender, "cancel") == 0 && bLineEnd && strcmp(peer, "silent") == 0)
      check(contains(w.err, "[Error 530]"), "the work's error does not name the cancel", w.err);
    if (strcmp(ender, "timeout") == 0 && bLineEnd && strcmp(peer, "silent") == 0)
      check(contains(w.err, "[Error 317]"), "the work's error does not name request_timeout", w.err);
    if (strcmp(ender, "close") == 0 && bLineEnd && strcmp(peer, "silent") == 0)
      check(contains(w.err, "[Error 503]"), "the work's error does not name the close", w.err);
    /* The rows a close from another thread took away answer the next
       fetch as a handle no longer there. */
    const int bHandleGone = strcmp(ender, "close") == 0 && contains(w.err, "is not a valid rows handle");
    check(bHandleGone || (contains(w.err, "[Error ") && contains(w.err, "[SQLState ")),
          "the work's error names no catalogue entry", w.err);
  }
  if (!bClosed) closeConnection(w.uConn);
  /* The table, from the judge, once the work's connection is closed. */
  int64_t nIn = -2;
  if (!w.bExport) {
    int32_t n = 0;
    char* e = NULL;
    uint64_t r = 0;
    snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s", w.sTable);
    hwCreateRows(0, g_uJudge, text, 1, "Z", &e, &r);
    unsigned char* v = NULL;
    if (!e && r) hwFetchRow(0, r, &e, &n, (void**)&v);
    if (!e && v) valueNumber(v, &nIn);
    if (v) hwFreePointer(0, v);
    if (e) {
      nIn = -1; /* a load holds the table */
      hwFreePointer(0, e);
    }
    if (r) {
      e = NULL;
      hwCloseRows(0, r, &e);
      if (e) hwFreePointer(0, e);
    }
    if (!w.err) check(nIn == kLoadRows, "a load told success left rows out", NULL);
    else if (!contains(w.err, "[Error 593]") && !contains(w.err, "[Error 582]"))
      check(nIn == 0, "a load told failure left rows or its hold behind", NULL);
  } else if (!w.err) {
    check(w.nRows == kExportRows, "an export told success lost rows", NULL);
  }
  check(sessionsSettled(1), "the server still holds sessions of the work", NULL);
  if (!w.bExport) {
    snprintf(text, sizeof text, "DROP TABLE %s", w.sTable);
    char* e = runText(g_uJudge, text, NULL, 1);
    if (e) hwFreePointer(0, e);
  }
  char sTold[24] = "ok";
  if (w.err) {
    const char* p = strstr(w.err, "[Error ");
    snprintf(sTold, sizeof sTold, "%d", p ? atoi(p + 7) : 0);
  }
  if (!g_bJudging) {
    printf("%-40s warm-up, ended %5.2f s into the wait\n", g_sWhat, w.tEnd - tWait);
    if (w.err) hwFreePointer(0, w.err);
    return;
  }
  printf("%-40s ended %5.2f s into the wait (bound %4.1f), told %-4s rows %" PRId64 "%s\n", g_sWhat, w.tEnd - tWait,
         dBound, sTold, w.bExport ? (int64_t)w.nRows : nIn, g_bTrialFailed ? "  <-- FAIL" : "");
  if (w.err && (g_bTrialFailed || getenv("QM_SWEEP_VERBOSE"))) {
    /* The error's lines without the stack's. */
    for (const char* p = w.err; *p;) {
      const char* q = strchr(p, '\n');
      const size_t n = q ? (size_t)(q - p) : strlen(p);
      if (strncmp(p, " at ", 4) != 0 && strncmp(p, "\t", 1) != 0) printf("    %.*s\n", (int)(n < 240 ? n : 240), p);
      p += n + (q ? 1 : 0);
    }
  }
  if (g_bTrialFailed) ++g_nFailed;
  else ++g_nPassed;
  if (w.err) hwFreePointer(0, w.err);
}

/* The first error text of each road through the library reads the
   library's debug information for its stack (seconds on a busy machine):
   with QM_BULKWAIT_WARMUP set, a trial of each combination runs first,
   unjudged but for a wait that outlives its bound by 30 s. */
static void warmUp(const char* work, const char* wait, const char* peer, const char* ender) {
  if (!getenv("QM_BULKWAIT_WARMUP")) return;
  g_bJudging = 0;
  trial(work, wait, peer, ender, -1);
  g_bJudging = 1;
}

static int pick(const char* const* list, size_t n, const char* s) {
  for (size_t i = 0; i < n; ++i)
    if (strcmp(list[i], s) == 0) return 1;
  return 0;
}

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 3) fail("usage", "bulkwaithost TRIALS WORK WAIT PEER ENDER ... | TRIALS sweep [WORK [WAIT]]");
  const int nTrials = atoi(argv[1]);
  if (strcmp(argv[2], "list") == 0) {
    for (size_t a = 0; a < COUNT(g_works); ++a)
      for (size_t b = 0; b < COUNT(g_waits); ++b)
        for (size_t c = 0; c < COUNT(g_peers); ++c)
          for (size_t d = 0; d < COUNT(g_enders); ++d)
            if (applies(g_works[a], g_waits[b], g_peers[c], g_enders[d]))
              printf("%s %s %s %s\n", g_works[a], g_waits[b], g_peers[c], g_enders[d]);
    return 0;
  }
  if (getenv("QM_BULKWAIT_SLACK")) g_dSlack = atof(getenv("QM_BULKWAIT_SLACK"));
  if (getenv("QM_BULKWAIT_HOLD")) g_dHold = atof(getenv("QM_BULKWAIT_HOLD"));
  char tls[900];
  setServerParams(getenv("QM_BULKWAIT_TLS") ? tlsParams(tls, sizeof tls) : "");
  if (!getenv("QM_EVENTS")) fail("QM_EVENTS names no events file", NULL);
  clearEvents(); /* (made before the server writes to it) */
  g_uJudge = connectWith("");
  /* The table the exports read. */
  runOk(g_uJudge, "CREATE TABLE bw_src (a INTEGER, b VARCHAR(20))");
  {
    uint64_t uSize = 0;
    char* block = bindBlock(1, kExportRows, &uSize);
    char* err = runText(g_uJudge, "INSERT INTO bw_src (a, b) VALUES (?, ?)", block, uSize);
    free(block);
    if (err) fail("the exported table", err);
  }
  /* The first error text of each road reads the library's debug
     information for its stack: one plain failure first, unjudged, so that
     the trials time their waits alone. */
  {
    char* err = runText(g_uJudge, "SELECT FROM WHERE", NULL, 1);
    if (err) hwFreePointer(0, err);
  }
  if (strcmp(argv[2], "sweep") == 0) {
    for (size_t a = 0; a < COUNT(g_works); ++a) {
      if (argc > 3 && strcmp(argv[3], g_works[a]) != 0) continue;
      for (size_t b = 0; b < COUNT(g_waits); ++b)
        for (size_t c = 0; c < COUNT(g_peers); ++c) {
          if (argc > 4 && strcmp(argv[4], g_waits[b]) != 0) continue;
          for (size_t d = 0; d < COUNT(g_enders); ++d) {
            if (!applies(g_works[a], g_waits[b], g_peers[c], g_enders[d])) continue;
            warmUp(g_works[a], g_waits[b], g_peers[c], g_enders[d]);
            for (int k = 0; k < nTrials; ++k) trial(g_works[a], g_waits[b], g_peers[c], g_enders[d], k);
          }
        }
    }
  } else {
    for (int i = 2; i + 3 < argc; i += 4) {
      if (!pick(g_works, COUNT(g_works), argv[i]) || !pick(g_waits, COUNT(g_waits), argv[i + 1]) ||
          !pick(g_peers, COUNT(g_peers), argv[i + 2]) || !pick(g_enders, COUNT(g_enders), argv[i + 3]) ||
          !applies(argv[i], argv[i + 1], argv[i + 2], argv[i + 3]))
        fail("no such case", argv[i]);
      warmUp(argv[i], argv[i + 1], argv[i + 2], argv[i + 3]);
      for (int k = 0; k < nTrials; ++k) trial(argv[i], argv[i + 1], argv[i + 2], argv[i + 3], k);
    }
  }
  closeConnection(g_uJudge);
  printf("%d passed, %d failed\n", g_nPassed, g_nFailed);
  return g_nFailed == 0 ? 0 : 1;
}
