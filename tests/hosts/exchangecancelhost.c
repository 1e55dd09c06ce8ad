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
                by default), request_timeout=1: the rest of the answer
                cannot come within the Abort's bound (a second), and the
                session is given up;
     dripfetch  the rows of the query, a Continue's answer dripped so;
     body, head, parcel, answerbody, elicitbody, blockbody, loadbody
                an answer that the server sends part way and finishes
                QM_XC_PART_MS (1500) milliseconds later (step fault
                hold-body): a fetch's Continue answer held in its body
                (half of it), in its header (20 bytes) or between its
                parcels (after the first), the query's own first answer
                held in its body, the answer to an elicited file's chunk
                (as elicit), a bulk export's first block (as export-block)
                or a load session's answer to its first rows (as
                load-data) held in its body (QM_XC_PART_AT: another point,
                as hold-body takes it: bytes, N%, pK); the ender comes
                once the server holds (request_timeout=1 runs out during
                the hold): the rest of the answer arrives within the
                Abort's bound, so the call names its ender (or did its
                work) and the session and its transaction live on (a bulk
                session's answer cut by the ender gives that session up
                alone);
     bigfetch   the rows of a SELECT that the server replays (QM_XC_BIG_ROWS,
                200,000 by default, of the benchmarks' ten columns: run the
                server with --replay-rows and --replay-schema bench, and no
                slice fault), read to their end, ended `from`..`to` seconds
                in (0.2-5 s by default): over a slow line (QM_PACED_PORT)
                most of it is spent in answers' bodies;
     reconnect  an INSERT whose line the server drops before it runs
                (step fault drop-before), reconnect_count=1 and
                reconnect_interval=1, ended `from`..`to` seconds in (by
                default around the moment the reconnect completes);
     wide       a SELECT of a table of 30 columns, whose description is
                longer than a slice: the answer ends inside the statement's
                head, the rest comes with Continues (the first held);
     next       the next-result call of a request of two SELECTs, whose
                first result is left unread: the Continue that moves to
                the second result is held;
     elicit     a request that sends a file the server asks for
                (QM_ELICIT_FILE): the answer to the file's chunk is held;
     load-logon, load-begin, load-data, load-end
                a bulk load of 2,000 rows (sessions=2) under auto-commit:
                the logon of its first load session (a line the server
                takes and never answers), the answer to BEGIN LOADING, to the first rows of a load
                session, or to END LOADING is held (the trial's own row
                is committed first: a load under auto-commit off waits for
                the commit);
     export-logon, export-begin, export-block, export-end
                a bulk export of the 400 rows in blocks of 4 (sessions=2),
                read to their end: the logon of its first export session,
                the answer to BEGIN RUSHDRAIN, to the
                first block, or to END RUSHDRAIN (at the close of the
                rows) is held;
     txload-logon, txload-begin, txload-data
                the same load in the trial's open transaction (auto-commit
                off: the load ends with the commit that follows);
     logoff     the close of the connection, whose Logoff the server
                never answers (step fault mute; the line is reset after
                QM_XC_HOLD seconds): the close ends within request_timeout
                (timeout) or at the reset; a cancel or a close from
                another thread does not end it sooner. The trial's row is
                committed first; the session ends on the server;
   ender: cancel (hwCancelRequest from another thread), cancel2 (the
   same, and a second cancel 0.3 s later, while the Abort is awaited),
   cancelclose (the same, and hwCloseConnection 0.3 s later: the call ends
   within 2 s of the close, whatever it awaited), timeout
   (request_timeout=1) or close (hwCloseConnection from another
   thread; it waits for the call it finds running, as for any request, so
   a fetch's bound is then the hold, QM_XC_HOLD seconds, 10) or none (no
   ender and no fault: the exchange as it runs by itself, which must
   succeed).
   QM_PACED_PORT: the port of a line to the server that the trials'
   connections take (a proxy that paces the server's bytes,
   paceproxy.py; the judge's connection goes straight to the server);
   QM_XC_TLS: the trials' connections go over TLS (the frame of each
   answer before its header: hold-body's 0 cuts the frame);
   QM_XC_TIMEOUT: the request_timeout of the cases that set one (1);
   QM_XC_ENDER_DELAY_MS: how long after the server holds an answer the
   ender comes (0; over a slow line, the time the line takes to bring what
   was sent before the hold); QM_XC_MUST_LIVE: the session must live on
   after every ender but a close (a line that can deliver every answer's
   rest within the Abort's bound).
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
static const int kLoadRows = 2000;
static double g_dSlack = 2.0;
/* How long the server holds an answer (its step-faults switch, QM_XC_HOLD s). */
static double g_dHold = 10.0;
/* How long the server holds the rest of an answer sent part way (QM_XC_PART_MS). */
static int g_nPartMs = 1500;
static uint64_t g_uJudge;
static char g_sCsv[256];

struct Ender {
  uint64_t uConn;
  const char* ender;
  double tAt;     /* when to end; 0: once the server holds (or mutes) an answer */
  const char* sEvent; /* the server's event that tells so: "hold " or "mute " */
  int nHeldBefore;
  double tFired;  /* when it ended the call */
  double tClosed; /* cancelclose: when the close came */
};

static void* endCall(void* p) {
  struct Ender* e = p;
  if (e->tAt == 0) {
    for (int i = 0; i < 2000 && countEvents(e->sEvent) <= e->nHeldBefore; ++i) usleep(5000);
    if (getenv("QM_XC_ENDER_DELAY_MS")) usleep((useconds_t)atoi(getenv("QM_XC_ENDER_DELAY_MS")) * 1000);
  } else {
    const double d = e->tAt - now();
    if (d > 0) usleep((useconds_t)(d * 1e6));
  }
  e->tFired = now();
  char* err = NULL;
  if (strcmp(e->ender, "close") == 0) hwCloseConnection(0, e->uConn, &err);
  else hwCancelRequest(0, e->uConn, &err);
  if (err) hwFreePointer(0, err);
  if (strcmp(e->ender, "cancelclose") == 0) {
    /* A close while the cancel's work goes on (the rest of an answer, the
       Abort's answer). */
    usleep(300000);
    err = NULL;
    e->tClosed = now();
    hwCloseConnection(0, e->uConn, &err);
    if (err) hwFreePointer(0, err);
  }
  if (strcmp(e->ender, "cancel2") == 0) {
    /* A second cancel while the first one's Abort is awaited. */
    usleep(300000);
    err = NULL;
    hwCancelRequest(0, e->uConn, &err);
    if (err) hwFreePointer(0, err);
  }
  return NULL;
}

/* A connection of a trial: over TLS when QM_XC_TLS is set, over the line
   QM_PACED_PORT names when set. */
static uint64_t connectTrial(const char* extraIn) {
  char extra[1024], tls[512];
  snprintf(extra, sizeof extra, "%s%s%s", extraIn, *extraIn && getenv("QM_XC_TLS") ? "," : "",
           getenv("QM_XC_TLS") ? tlsParams(tls, sizeof tls) : "");
  const char* via = getenv("QM_PACED_PORT");
  if (!via) return connectWith(extra);
  char direct[64];
  snprintf(direct, sizeof direct, "%s", getenv("QM_SERVER_PORT"));
  setenv("QM_SERVER_PORT", via, 1);
  setServerParams("");
  const uint64_t u = connectWith(extra);
  setenv("QM_SERVER_PORT", direct, 1);
  setServerParams("");
  return u;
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

/* The bulk exchanges: the prefix the fault names ("LINE n": the n-th line
   the work opens is taken and never answered). */
static const char* bulkPrefix(const char* exchange) {
  static const char* const kPrefixes[][2] = {
      {"load-logon", "LINE 3"},            {"txload-logon", "LINE 3"},      {"export-logon", "LINE 2"},
      {"load-begin", "BEGIN LOADING"},     {"load-data", "RUSHFILL DATA"},  {"load-end", "END LOADING"},
      {"txload-begin", "BEGIN LOADING"},   {"txload-data", "RUSHFILL DATA"},
      {"export-begin", "BEGIN RUSHDRAIN"}, {"export-block", "RUSHDRAIN BLOCK"}, {"export-end", "END RUSHDRAIN"}};
  for (size_t i = 0; i < sizeof kPrefixes / sizeof kPrefixes[0]; ++i)
    if (strcmp(exchange, kPrefixes[i][0]) == 0) return kPrefixes[i][1];
  return NULL;
}

/* The exchanges whose answer the server sends part way: the step fault's
   point (hold-body:<at>) and the text it strikes. */
static const char* partPoint(const char* exchange, const char** psPrefix) {
  static const char* const kParts[][3] = {{"body", "", "CONTINUE"},
                                          {"head", "20", "CONTINUE"},
                                          {"parcel", "p1", "CONTINUE"},
                                          {"answerbody", "", "SELECT a, b FROM big"},
                                          {"elicitbody", "", "ELICIT"},
                                          {"blockbody", "", "RUSHDRAIN BLOCK"},
                                          {"loadbody", "", "RUSHFILL DATA"}};
  for (size_t i = 0; i < sizeof kParts / sizeof kParts[0]; ++i)
    if (strcmp(exchange, kParts[i][0]) == 0) {
      *psPrefix = kParts[i][2];
      return kParts[i][1];
    }
  return NULL;
}

/* Arms a step fault from the judge's connection (none: u is 0). */
static void arm(uint64_t u, const char* text) {
  if (u) runOk(u, text);
}

static int trial(int nTrial, const char* exchange, const char* ender, double from, double to) {
  char what[64], text[512], codes[128] = "";
  snprintf(g_sWhat, sizeof g_sWhat, "%s:%s #%d", exchange, ender, nTrial);
  const int bMute = strcmp(exchange, "mute") == 0;
  const int bNext = strcmp(exchange, "next") == 0, bElicit = strcmp(exchange, "elicit") == 0;
  const int bLogoff = strcmp(exchange, "logoff") == 0, bWide = strcmp(exchange, "wide") == 0;
  const char* sPartPrefix = NULL;
  const char* sPart = partPoint(exchange, &sPartPrefix);
  const int bPart = sPart != NULL;
  const int bPartElicit = bPart && strcmp(exchange, "elicitbody") == 0;
  const char* sBulk = bPart && strncmp(sPartPrefix, "RUSH", 4) == 0 ? sPartPrefix : bulkPrefix(exchange);
  const int bTxLoad = sBulk && strncmp(exchange, "txload", 6) == 0;
  const int bLoad = sBulk && (strncmp(exchange, "load", 4) == 0 || bTxLoad), bExport = sBulk && !bLoad;
  const int bHeld = strcmp(exchange, "fetch") == 0 || strcmp(exchange, "answer") == 0 || bMute || bNext || bElicit ||
                    sBulk || bLogoff || bWide || bPart;
  const int bDrip = strcmp(exchange, "drip") == 0, bDripFetch = strcmp(exchange, "dripfetch") == 0;
  const int bBigFetch = strcmp(exchange, "bigfetch") == 0;
  const int bRows = strcmp(exchange, "fetch") == 0 || strcmp(exchange, "answer") == 0 || bMute || bDripFetch ||
                    bBigFetch ||
                    strcmp(exchange, "fetchat") == 0 || bNext || bExport || bWide || (bPart && !bPartElicit && !bLoad);
  const int bFetch = bRows, bImport = strcmp(exchange, "import") == 0;
  if (!bRows && !bImport && !bDrip && !bElicit && !bPartElicit && !bLoad && !bLogoff &&
      strcmp(exchange, "reconnect") != 0)
    fail("an unknown exchange", exchange);
  const int bCancelClose = strcmp(ender, "cancelclose") == 0;
  const int bClose = strcmp(ender, "close") == 0 || bCancelClose, bTimeout = strcmp(ender, "timeout") == 0;
  const int bNone = strcmp(ender, "none") == 0;
  const int nFailedBefore = g_nFailed;
  char params[160];
  const int bReconnect = !(bFetch || bImport || bDrip || bElicit || bPartElicit || sBulk || bLogoff);
  /* A dripping answer's rest cannot come within a bound of a second. */
  const int bShortBound = bTimeout || bMute || bDrip || bDripFetch;
  char timeout[64];
  snprintf(timeout, sizeof timeout, "\"request_timeout\":\"%s\"",
           getenv("QM_XC_TIMEOUT") ? getenv("QM_XC_TIMEOUT") : "1");
  snprintf(params, sizeof params, "%s%s%s%s", bShortBound ? timeout : "",
           bShortBound && (bReconnect || sBulk) ? "," : "",
           bReconnect ? "\"reconnect_count\":\"1\",\"reconnect_interval\":\"1\"" : "",
           sBulk ? "\"sessions\":\"2\"" : "");
  /* The load's table is emptied before the trial's transaction holds the
     database. */
  if (bLoad) runPatiently(g_uJudge, "DELETE FROM ld");
  const uint64_t u = connectTrial(params);
  runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  snprintf(text, sizeof text, "INSERT INTO mk VALUES (%d)", nTrial);
  runPatiently(u, text);
  /* A load under auto-commit off waits for the commit, and the close
     ends the session's transaction: their trials' rows are committed. */
  if ((bLoad && !bTxLoad) || bLogoff) runOk(u, "{fn quelmark_commit}");
  if (bLoad && !bTxLoad) runOk(u, "{fn quelmark_autocommit_on}");

  /* No ender: no fault either, the exchange as it runs by itself. */
  const uint64_t uArm = bNone ? 0 : g_uJudge;
  const int bLine = sBulk && strncmp(sBulk, "LINE ", 5) == 0;
  const char* sEvent = bMute || bLogoff ? "mute " : bLine ? "line-fault " : "hold ";
  struct Ender e = {u, ender, 0, sEvent, countEvents(sEvent), 0, 0};
  if (bPart) {
    snprintf(text, sizeof text, "QM_STEP_FAULT hold-body:%s:%d 1 %s", getenv("QM_XC_PART_AT") ? getenv("QM_XC_PART_AT") : sPart,
             g_nPartMs, sPartPrefix);
    arm(uArm, text);
    if (bPartElicit) snprintf(text, sizeof text, "QM_ELICIT_FILE '%s' INTO ef", g_sCsv);
    else if (bLoad) snprintf(text, sizeof text, "{fn quelmark_require_rushfill}INSERT INTO ld (a, b) VALUES (?, ?)");
    else if (bExport)
      snprintf(text, sizeof text,
               "{fn quelmark_require_rushdrain}SELECT a, b FROM big ORDER BY a /* RUSHDRAIN_BLOCK_ROWS=4 */");
    else snprintf(text, sizeof text, "SELECT a, b FROM big ORDER BY a");
  } else if (bBigFetch) {
    snprintf(text, sizeof text, "SELECT * FROM t /* REPLAY_ROWS=%d */",
             getenv("QM_XC_BIG_ROWS") ? atoi(getenv("QM_XC_BIG_ROWS")) : 200000);
  } else if (bRows && !bExport) {
    snprintf(text, sizeof text, "SELECT a, b FROM big ORDER BY a");
    if (strcmp(exchange, "fetch") == 0 || bNext || bWide) arm(uArm, "QM_STEP_FAULT hold 1 CONTINUE");
    if (bMute) arm(uArm, "QM_STEP_FAULT mute 1 CONTINUE");
    if (strcmp(exchange, "answer") == 0) arm(uArm, "QM_STEP_FAULT hold 1 SELECT a, b FROM big");
    if (bDripFetch) arm(uArm, "QM_STEP_FAULT drip 1 CONTINUE");
    /* The first result is left unread: the next-result call's Continue
       skips it and moves to the second. */
    if (bNext) snprintf(text, sizeof text, "SELECT a, b FROM big WHERE a <= 60; SELECT a, b FROM big ORDER BY a");
    if (bWide) snprintf(text, sizeof text, "SELECT * FROM wide");
  } else if (bDrip) {
    arm(uArm, "QM_STEP_FAULT drip 1 INSERT INTO rc");
    snprintf(text, sizeof text, "INSERT INTO rc VALUES (%d)", nTrial);
  } else if (bImport) {
    snprintf(text, sizeof text, "{fn quelmark_read_csv(%s)}INSERT INTO im (a, b) VALUES (?, ?)", g_sCsv);
  } else if (bElicit) {
    arm(uArm, "QM_STEP_FAULT hold 1 ELICIT");
    snprintf(text, sizeof text, "QM_ELICIT_FILE '%s' INTO ef", g_sCsv);
  } else if (sBulk) {
    if (bLine) snprintf(text, sizeof text, "QM_LINE_FAULT silent %s", sBulk + 5);
    else snprintf(text, sizeof text, "QM_STEP_FAULT hold 1 %s", sBulk);
    arm(uArm, text);
    if (bLoad) {
      snprintf(text, sizeof text, "{fn quelmark_require_rushfill}INSERT INTO ld (a, b) VALUES (?, ?)");
    } else {
      snprintf(text, sizeof text,
               "{fn quelmark_require_rushdrain}SELECT a, b FROM big ORDER BY a /* RUSHDRAIN_BLOCK_ROWS=4 */");
    }
  } else if (bLogoff) {
    arm(uArm, "QM_STEP_FAULT mute 1 LOGOFF");
  } else {
    arm(uArm, "QM_STEP_FAULT drop-before 1 INSERT INTO rc");
    snprintf(text, sizeof text, "INSERT INTO rc VALUES (%d)", nTrial);
  }
  uint64_t uLoadSize = 1;
  char* loadBlock = bLoad ? bindBlock(1, kLoadRows, &uLoadSize) : NULL;
  const double t0 = now();
  if (!bHeld) e.tAt = t0 + from + (to - from) * (double)rand() / RAND_MAX;
  pthread_t th;
  const int bThread = !bTimeout && !bNone;
  if (bThread && pthread_create(&th, NULL, endCall, &e) != 0) fail("a thread", NULL);
  char* err = NULL;
  uint64_t r = 0;
  if (bLogoff) {
    hwCloseConnection(0, u, &err);
  } else {
    hwCreateRows(0, u, text, bLoad ? uLoadSize : 1, bLoad ? (const void*)loadBlock : "Z", &err, &r);
  }
  free(loadBlock);
  int nRowsRead = 0;
  if (!err && bNext) {
    char avail = 0;
    hwNextResult(0, r, &err, &avail);
    if (!err && avail != 'Y') check(0, "the next result is not there", NULL);
  }
  if (!err && bFetch) {
    for (;;) {
      int32_t n = 0;
      void* v = NULL;
      hwFetchRow(0, r, &err, &n, &v);
      if (err || !v) break;
      ++nRowsRead;
      hwFreePointer(0, v);
    }
  }
  const double tEnd0 = now();
  if (r) {
    char* e2 = NULL;
    hwCloseRows(0, r, &e2);
    if (e2 && !err && !bClose) err = e2;
    else if (e2) hwFreePointer(0, e2);
  }
  /* The export's END RUSHDRAIN goes with the close of its rows. */
  const double tEnd = strcmp(exchange, "export-end") == 0 ? now() : tEnd0;
  if (bThread) pthread_join(th, NULL);
  runOk(g_uJudge, "QM_STEP_FAULT OFF");
  runOk(g_uJudge, "QM_LINE_FAULT OFF");
  errorCodes(err, codes, sizeof codes);
  /* (A big fetch's time-out meets whichever Continue outlasts it: not
     judged by time.) */
  const double dTimeout = getenv("QM_XC_TIMEOUT") ? atof(getenv("QM_XC_TIMEOUT")) : 1.0;
  const double tEnder = bTimeout && bBigFetch ? tEnd : bTimeout ? t0 + dTimeout : bNone ? t0 : e.tFired;
  snprintf(what, sizeof what, "ended %.3f s after its ender", tEnd - tEnder);
  /* A close waits for the call it finds running, as for any request: a
     fetch ends when the held answer comes. The close of the connection
     awaits its Logoff's answer for request_timeout, else until the line
     is reset. */
  /* The end of a bulk load is awaited through a cancel (the load may
     have committed), and END RUSHDRAIN goes with the close of the rows,
     which no cancel of a request reaches: their holds run out. */
  const int bBulkEnd = sBulk && strstr(exchange, "-end") != NULL;
  const int bHoldRuns = (bHeld && (bClose || bNone || (bLogoff && !bTimeout) || (bBulkEnd && !bTimeout))) ||
                        (bBigFetch && bNone);
  if (bCancelClose && e.tClosed > 0 && tEnd > e.tClosed) {
    snprintf(what, sizeof what, "ended %.3f s after the close", tEnd - e.tClosed);
    check(tEnd - e.tClosed < g_dSlack, what, codes);
  }
  /* An answer sent part way comes whole once the server's hold ends. */
  check(bBigFetch && bNone ? 1
                           : tEnd - tEnder < g_dSlack + (bHoldRuns ? g_dHold : 0) + (bMute ? 1 : 0) +
                                                 (bPart ? g_nPartMs / 1000.0 : 0),
        what, codes);
  /* The last chunk's answer is the request's own: whole, it tells the
     work done. */
  if (bHeld && !bHoldRuns && !bLogoff && !bPartElicit) check(err != NULL, "the call ended without an error", NULL);
  if (bHeld && bNone && !bMute) check(err == NULL, "the exchange failed with no ender and no fault", err);
  /* A close from another thread ends the rows (596, the handle gone) or
     lets the call finish: the answer is never misread. */
  if (bClose && err)
    check(!contains(err, "[Error 332]") && !contains(err, "[Error 333]") && !contains(err, "[Error 320]"),
          "a close from another thread turned into a misread answer", err);
  /* An export told success gave every row; so did a big fetch. */
  if (bExport && !err) check(nRowsRead == kBigRows, "an export told success lost rows", NULL);
  if (bBigFetch && !err) {
    snprintf(what, sizeof what, "a fetch told the end of its rows after %d rows", nRowsRead);
    check(nRowsRead == (getenv("QM_XC_BIG_ROWS") ? atoi(getenv("QM_XC_BIG_ROWS")) : 200000), what, NULL);
  }
  /* The session lives on when the next request works; else the ended call
     said that it is lost, and what became of the open transaction. */
  /* (Two statements: a server that replays single SELECTs runs them.) */
  const int bLive = !bClose && !bLogoff && queryNumber(u, "SELECT COUNT(*) FROM big; SELECT 1") == kBigRows;
  if ((bPart && !bHoldRuns) || (getenv("QM_XC_MUST_LIVE") && !bClose && !bNone && !bLogoff))
    check(bLive, "the session was given up although the rest of its answer came within the Abort's bound", err);
  if (bHeld && !bHoldRuns && bLive && !bMute && !sBulk && !(bPartElicit && !err))
    check(contains(err, bTimeout ? "[Error 531]" : "[Error 530]"), "the call does not name its ender", err);
  if (sBulk && !bClose && err)
    check(contains(err, "[Error 530]") || contains(err, "[Error 531]") || contains(err, "[Error 317]"),
          "the bulk work does not name its ender", err);
  int bCommitted = (bLoad && !bTxLoad) || bLogoff;
  if (bLive && (!bLoad || bTxLoad)) {
    char* errCommit = runText(u, "{fn quelmark_commit}", NULL, 0);
    check(errCommit == NULL, "the commit failed", errCommit);
    if (errCommit) hwFreePointer(0, errCommit);
    bCommitted = 1;
  } else if (!bClose && !bLogoff && (!bLoad || bTxLoad)) {
    check(contains(err, "08S01"), "the next request failed, and the ended call did not say the connection is lost",
          err);
    check(contains(err, "transaction"), "the connection is lost, and the open transaction is not named", err);
  } else if (bLoad && !bTxLoad && !bClose) {
    check(bLive, "the next request failed after a bulk load", err);
  }
  if (!bClose && !bLogoff) closeConnection(u);
  if (bLoad) {
    /* A load told success put every row in; one told failure none. */
    const int64_t nIn = queryNumber(g_uJudge, "SELECT COUNT(*) FROM ld; SELECT 1");
    /* A load in an open transaction that was never committed (its
       connection closed) went with it. */
    if (!err && bTxLoad && !bCommitted)
      check(nIn == 0, "a load whose transaction was not committed left rows in", NULL);
    else if (!err) check(nIn == kLoadRows, "a load told success left rows out", NULL);
    else if (!contains(err, "[Error 593]") && !contains(err, "[Error 582]"))
      check(nIn == 0, "a load told failure left rows in", NULL);
  }
  if (!bClose) {
    /* The transaction of a session given up ends with the server's
       reconnect window (--reconnect-window, short here). */
    if (!bCommitted) usleep(1500000);
    snprintf(text, sizeof text, "SELECT COUNT(*) FROM mk WHERE a = %d; SELECT 1", nTrial);
    const int64_t n = queryNumber(g_uJudge, text);
    /* An Abort that met the request running rolls its transaction back,
       and the call says so with the database's 3110. */
    const int bRolledBack = contains(err, "[Error 3110]");
    check(n == (bCommitted && !bRolledBack ? 1 : 0),
          bCommitted && !bRolledBack ? "the committed row is not in" : "a row of a lost or rolled back transaction is in",
          NULL);
  }
  if (bBigFetch && getenv("QM_XC_VERBOSE")) printf("  %d rows read\n", nRowsRead);
  printf("%s: %.3f s, %s%s\n", g_sWhat, tEnd - t0, *codes ? codes : "no error",
         g_nFailed == nFailedBefore ? "" : " FAULT");
  if (err && getenv("QM_XC_VERBOSE")) printf("  %.*s\n", atoi(getenv("QM_XC_VERBOSE")) > 1 ? 100000 : 1500, err);
  fflush(stdout);
  if (err) hwFreePointer(0, err);
  return g_nFailed == nFailedBefore;
}

int main(int argc, char** argv) {
  if (argc < 2) fail("usage", "exchangecancelhost <exchange>:<ender>[:<from>-<to>] ...");
  if (getenv("QM_XC_SLACK")) g_dSlack = atof(getenv("QM_XC_SLACK"));
  if (getenv("QM_XC_HOLD")) g_dHold = atof(getenv("QM_XC_HOLD"));
  if (getenv("QM_XC_PART_MS")) g_nPartMs = atoi(getenv("QM_XC_PART_MS"));
  const int nTrials = getenv("QM_XC_TRIALS") ? atoi(getenv("QM_XC_TRIALS")) : 1;
  srand((unsigned)getpid());
  setServerParams("");
  clearEvents();
  g_uJudge = connectWith("");
  runOk(g_uJudge, "CREATE TABLE mk (a INTEGER)");
  runOk(g_uJudge, "CREATE TABLE rc (a INTEGER)");
  runOk(g_uJudge, "CREATE TABLE im (a INTEGER, b VARCHAR(20))");
  runOk(g_uJudge, "CREATE TABLE ef (b BLOB)");
  {
    char wide[2048] = "CREATE TABLE wide (";
    for (int i = 0; i < 30; ++i)
      snprintf(wide + strlen(wide), sizeof wide - strlen(wide), "%sa_rather_long_column_name_%02d INTEGER",
               i ? ", " : "", i);
    strcat(wide, ")");
    runOk(g_uJudge, wide);
    runOk(g_uJudge, "INSERT INTO wide (a_rather_long_column_name_00) VALUES (1)");
  }
  runOk(g_uJudge, "CREATE TABLE ld (a INTEGER, b VARCHAR(20))");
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
      if (strcmp(exchange, "bigfetch") == 0) from = 0.2, to = 5.0;
    }
    if (to < from) to = from;
    g_bJudging = 0;
    trial(++nTrial, exchange, ender, from, to);
    g_bJudging = 1;
    for (int k = 0; k < nTrials; ++k) nPassed += trial(++nTrial, exchange, ender, from, to);
  }
  closeConnection(g_uJudge);
  unlink(g_sCsv);
  return finishTrials(nPassed);
}
