/* The end of a session told as it happened, through the host families (the
   generic, R, Node.js and Rust faces), against the simulated server that
   with_server.sh started (QM_SERVER_ARGS "--fault step-faults=MS --fault
   slice=300 --reconnect-window 2 --events FILE", QM_EVENTS the same file).
   Every trial has a connection of its own, in ANSI mode with auto-commit
   off, with a row of its own inserted into its table se<trial> and left in
   its open transaction. A close ("close" below) is "hw" hwCloseConnection,
   "r" rhwCloseConnection, "js" jshwCloseConnection or "jsasync"
   jshwAsyncCloseConnection collected by jshwPollConnection.

   Give-up cases, "give:<ender>[:<close>]": the trial's next INSERT meets a
   line gone silent (step fault mute: its Abort is not answered either);
   ender "cancel" hwCancelRequest 0.3 s in (request_timeout=2, the bound of
   the Abort's answer), "timeout" request_timeout=1. The request names its
   ender (530; 531 or 317) and gives the session up. Every later call on the
   connection tells that the session is gone, its error's first SQLSTATE
   08S01 (never the 530 or 531 of the ender that ended the earlier call, as
   if only that call had ended): hwFetchRow of rows opened before, once the
   rows in hand are read (the cancel's 530 where the cancel ended them too,
   as it ends every request of the context it ends), hwCreateRows,
   rhwCreateRows, jshwCreateRows, jshwAsyncCreateRows (collected by
   jshwPollRows), rusthwCreateRows; hwPingConnection answers 0; the close
   (hw by default) tells that the session could not be logged off (08S01
   first), and a second close answers 299. The server keeps the session
   (its line given up, no Logoff); the row is not committed.

   Disconnect cases, "disc:<how>:<close>": rows B of the trial with more to
   read (one row read), statement A "SLEEP 1" on a thread; how "rows" B is
   closed 0.3 s in by hwCloseRows, which answers at once and leaves its
   close to the connection's next turn on a thread of its own; "cancel"
   hwCancelRequest 0.3 s in ends A and makes the layer close B on a thread
   of its own; then as soon as A is done the connection is closed. The
   close answers success within 5 s, the server records a Logoff (none
   kept), a second connection inserts into the table within 2 s, and the
   trial's uncommitted row is not there. How "timeout": B's next answer is
   held past request_timeout=1, the fetch ends with the time-out, B is
   closed, then the connection, with the same judgement. How "reconnect":
   B's close left to its own thread loses its line at its cancel parcel and
   reconnects on silent lines (timeoutCase, reconnectCase below).

   Bulk cases, "bulk:<how>": a close with bulk work open (bulkCase below).

     sessionendhost [rounds] CASE...
   One line a case; with rounds every case runs that many times and a table
   of faults per case is printed. The last line is "N passed, N failed". */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <quelmarksql/quelmarksql_hw.h>
#include <quelmarksql/quelmarksql_jshw.h>
#include <quelmarksql/quelmarksql_rhw.h>
#include <quelmarksql/quelmarksql_rusthw.h>

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s: %s\n", what, detail ? detail : "");
  exit(1);
}

#include "hwcheck.h"
#include "timedrequest.h"
#include "verdict.h"

static uint64_t g_uJudge;

/* The trial's connection and table, its row inserted in the open
   transaction; *pnSession: the server's number of its session. */
static uint64_t openTrial(const char* extra, char* table, size_t cap, long* pnSession) {
  snprintf(table, cap, "se%d", g_nTrial);
  char sql[200];
  snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER)", table);
  runOk(g_uJudge, sql);
  char params[300];
  snprintf(params, sizeof params, "\"tmode\":\"ANSI\"%s%s", *extra ? "," : "", extra);
  const uint64_t u = connectWith(params);
  *pnSession = newestSession();
  runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (%d)", table, g_nTrial);
  runOk(u, sql);
  return u;
}

/* After the trial's session is gone: a second connection writes to its
   table within 2 s (bLocksGone), and the trial's row is not in. */
static void judgeTable(const char* table, int bLocksGone) {
  char sql[200];
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (-1)", table);
  const double t = now();
  char* err = runText(g_uJudge, sql, NULL, 0);
  const double took = now() - t;
  if (bLocksGone && (err || took > 2.0))
    FAULT("a second connection's insert into %s failed after %.2f s: %.300s", table, took, err ? err : "");
  if (err) hwFreePointer(0, err);
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s WHERE a = %d", table, g_nTrial);
  const int64_t nIn = queryNumber(g_uJudge, sql);
  if (nIn != 0) FAULT("the trial's uncommitted row is %s (%lld)", nIn > 0 ? "in" : "unreadable", (long long)nIn);
}

/* ---- the calls after a session was given up ---- */

/* An error of a later call: its first SQLSTATE is 08S01. */
static void judgeLater(const char* what, const char* err) {
  if (!err) FAULT("%s after the session was given up answered success", what);
  else if (strcmp(sqlState(err), "08S01") != 0)
    FAULT("%s after the session was given up answered [SQLState %s]: %.400s", what, sqlState(err), err);
}

/* The same for an error the library handed out (freed here). */
static void laterError(const char* what, char* err) {
  judgeLater(what, err);
  if (err) hwFreePointer(0, err);
}

/* The R family's error pair as a text of our own (the caller frees it). */
static char* rText(int32_t nBytes, uint64_t uPtr) {
  if (nBytes <= 0 || !uPtr) return NULL;
  char* s = calloc((size_t)nBytes + 1, 1);
  void* dest = s;
  uint64_t uLog = 0;
  rhwFreeCharPointer(&uLog, &nBytes, &uPtr, &dest);
  return s;
}

/* A text the library handed out, as a text of our own. */
static char* ownText(char* err) {
  if (!err) return NULL;
  char* s = strdup(err);
  hwFreePointer(0, err);
  return s;
}

/* The close of the connection by one of the families: its error or NULL
   (the caller frees it with free()). */
static char* closeBy(const char* how, uint64_t u) {
  char* err = NULL;
  if (!strcmp(how, "hw")) {
    hwCloseConnection(0, u, &err);
  } else if (!strcmp(how, "r")) {
    uint64_t uLog = 0, uConn = u, uErr = 0;
    int32_t nErr = 0;
    rhwCloseConnection(&uLog, &uConn, &nErr, &uErr);
    return rText(nErr, uErr);
  } else if (!strcmp(how, "js")) {
    jshwCloseConnection(0, u, &err);
  } else {
    jshwAsyncCloseConnection(0, u, &err);
    if (err) return ownText(err);
    int8_t bReady = 0;
    for (int i = 0; i < 2000 && !err && !bReady; ++i) {
      usleep(5000);
      jshwPollConnection(0, u, &err, &bReady);
    }
    if (!err && !bReady) FAULT("the asynchronous close was not ready after 10 s");
  }
  return ownText(err);
}

/* Rows with more to read than one answer holds, one row read. */
static uint64_t openRows(uint64_t u) { return openRowsFirstRead(u, "SELECT a, b FROM se_big ORDER BY a"); }

static void laterCalls(uint64_t u, uint64_t b, int bCancel, const char* close) {
  char* err = NULL;
  uint64_t r = 0;
  /* The open rows: those in hand are read, then the fetch that needs more
     of the answer meets the session's end. */
  void* v = NULL;
  int32_t n = 0;
  int nRows = 1;
  for (;; ++nRows) {
    v = NULL;
    hwFetchRow(0, b, &err, &n, &v);
    if (!v || err) break;
    hwFreePointer(0, v);
  }
  if (!err && nRows < 40) {
    FAULT("the open rows ended after %d of 40 rows without an error", nRows);
  } else if (err && bCancel && contains(err, "[Error 530]")) {
    /* The cancel ended the rows opened under the context it ended. */
    hwFreePointer(0, err);
  } else if (err) {
    laterError("hwFetchRow of the open rows", err);
  }
  err = NULL;
  hwCloseRows(0, b, &err);
  if (err) hwFreePointer(0, err);
  err = NULL;
  hwCreateRows(0, u, "SELECT 1", 1, "Z", &err, &r);
  laterError("hwCreateRows", err);

  uint64_t uLog = 0, uConn = u, uBind = 1, uR = 0, uErr = 0;
  int32_t nErr = 0;
  char* text = "SELECT 1";
  rhwCreateRows(&uLog, &uConn, &text, &uBind, "Z", &nErr, &uErr, &uR);
  char* rErr = rText(nErr, uErr);
  judgeLater("rhwCreateRows", rErr);
  free(rErr);

  err = NULL;
  jshwCreateRows(0, u, "SELECT 1", 1, "Z", &err, &r);
  laterError("jshwCreateRows", err);

  err = NULL;
  r = 0;
  jshwAsyncCreateRows(0, u, "SELECT 1", 1, "Z", &err, &r);
  if (err) {
    FAULT("jshwAsyncCreateRows after the session was given up was refused: %.300s", err);
    jshwFreePointer(0, err);
  } else {
    for (int i = 0; i < 1000 && !err && !r; ++i) {
      usleep(5000);
      jshwPollRows(0, u, &err, &r);
    }
    laterError("jshwAsyncCreateRows (jshwPollRows)", err);
  }

  err = NULL;
  rusthwCreateRows(0, u, "SELECT 1", "[]", &err, &r);
  laterError("rusthwCreateRows", err);

  int32_t nStatus = -1;
  hwPingConnection(0, u, &nStatus);
  if (nStatus != 0) FAULT("hwPingConnection after the session was given up answered status %d", (int)nStatus);

  char* closeErr = closeBy(close, u);
  judgeLater("the close", closeErr);
  free(closeErr);
  err = NULL;
  hwCloseConnection(0, u, &err);
  if (!contains(err, "[Error 299]")) FAULT("a second hwCloseConnection answered %.300s", err ? err : "success");
  if (err) hwFreePointer(0, err);
}

static void giveCase(const char* spec) {
  char ender[16] = "", close[16] = "hw";
  if (sscanf(spec, "%15[^:]:%15s", ender, close) < 1 || (strcmp(ender, "cancel") && strcmp(ender, "timeout")) ||
      (strcmp(close, "hw") && strcmp(close, "r") && strcmp(close, "js") && strcmp(close, "jsasync"))) {
    FAULT("unknown case");
    return;
  }
  const int bTimeout = strcmp(ender, "timeout") == 0;
  char table[32];
  long nSession = -1;
  const uint64_t u = openTrial(bTimeout ? "\"request_timeout\":\"1\"" : "\"request_timeout\":\"2\"", table,
                               sizeof table, &nSession);
  const uint64_t b = openRows(u);
  struct Request q;
  memset(&q, 0, sizeof q);
  q.uConn = u;
  snprintf(q.sText, sizeof q.sText, "INSERT INTO %s VALUES (%d)", table, 1000 + g_nTrial);
  char arm[200];
  snprintf(arm, sizeof arm, "QM_STEP_FAULT mute 1 %s", q.sText);
  runOk(g_uJudge, arm);
  pthread_t t;
  pthread_create(&t, NULL, runRequest, &q);
  if (!bTimeout) {
    usleep(300000);
    char* err = NULL;
    hwCancelRequest(0, u, &err);
    if (err) hwFreePointer(0, err);
  }
  pthread_join(t, NULL);
  runOk(g_uJudge, "QM_STEP_FAULT OFF");
  char codes[128];
  errorCodes(q.err, codes, sizeof codes);
  if (!q.err) FAULT("the INSERT whose line went silent answered success");
  else if (!contains(q.err, bTimeout ? "[Error 531]" : "[Error 530]") && !(bTimeout && contains(q.err, "[Error 317]")))
    FAULT("the INSERT does not name its ender: %.400s", q.err);
  if (q.err) hwFreePointer(0, q.err);
  laterCalls(u, b, !bTimeout, close);
  char fate[64];
  awaitSessionFate(nSession, fate, sizeof fate);
  if (strcmp(fate, "kept") != 0) FAULT("the server records the session given up as %s", fate[0] ? fate : "served");
  judgeTable(table, 0);
  printf("give:%s: the INSERT told %s; session %s\n", spec, codes, fate[0] ? fate : "served");
}

/* ---- disconnects after closes handed to a thread of their own ---- */

struct Sleep {
  uint64_t uConn;
  char* err;
};

static void* runSleep(void* p) {
  struct Sleep* s = p;
  s->err = runText(s->uConn, "{fn quelmark_request_timeout(0)}SLEEP 1", NULL, 0);
  return NULL;
}

/* Rows whose next answer the server holds past request_timeout=1: the
   fetch ends with the time-out; the rows are closed, then the connection
   (close "hw", "r", "js", "jsasync"): the session lives on after the
   time-out and is logged off at the close. */
static void timeoutCase(const char* close) {
  char table[32];
  long nSession = -1;
  const uint64_t u = openTrial("\"request_timeout\":\"1\"", table, sizeof table, &nSession);
  const uint64_t b = openRows(u);
  runOk(g_uJudge, "QM_STEP_FAULT hold 1 CONTINUE");
  char* err = NULL;
  int nRows = 1;
  for (;; ++nRows) {
    void* v = NULL;
    int32_t n = 0;
    hwFetchRow(0, b, &err, &n, &v);
    if (!v || err) break;
    hwFreePointer(0, v);
  }
  runOk(g_uJudge, "QM_STEP_FAULT OFF");
  char codes[128];
  errorCodes(err, codes, sizeof codes);
  if (!contains(err, "[Error 531]") && !contains(err, "[Error 317]"))
    FAULT("the fetch whose answer was held past request_timeout answered %.300s", err ? err : "the end of the rows");
  const int bGone = contains(err, "[SQLState 08S01]");
  if (err) hwFreePointer(0, err);
  err = NULL;
  hwCloseRows(0, b, &err);
  if (err) hwFreePointer(0, err);
  const double t1 = now();
  err = closeBy(close, u);
  const double took = now() - t1;
  if (bGone ? !contains(err, "[SQLState 08S01]") : err != NULL) FAULT("the close answered %.400s", err ? err : "success");
  if (took > 5.0) FAULT("the close took %.2f s", took);
  free(err);
  char fate[64];
  awaitSessionFate(nSession, fate, sizeof fate);
  if (strcmp(fate, bGone ? "kept" : "logoff") != 0)
    FAULT("the server records the session %s as %s", bGone ? "given up" : "that lived on", fate[0] ? fate : "served");
  judgeTable(table, !bGone);
  printf("timeout:%s: the fetch told %s after %d rows; the close took %.2f s; session %s\n", close, codes, nRows, took,
         fate[0] ? fate : "served");
}

/* The line of a close left to a thread of its own is reset at its cancel
   parcel (step fault drop-before on "CONTINUE CANCEL"), and every new line
   is silent (reconnect_count=3, reconnect_interval=1, logon_timeout=20,
   request_timeout=2): the connection's close waits for that close, whose
   reconnect may yet bring the session back to be logged off, within its
   bound (request_timeout), and then says that the session could not be
   logged off. */
static void reconnectCase(const char* close) {
  char table[32];
  long nSession = -1;
  const uint64_t u = openTrial(
      "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\",\"logon_timeout\":\"20\",\"request_timeout\":\"2\"", table,
      sizeof table, &nSession);
  const uint64_t b = openRows(u);
  struct Sleep s = {u, NULL};
  pthread_t t;
  pthread_create(&t, NULL, runSleep, &s);
  usleep(300000);
  runOk(g_uJudge, "QM_STEP_FAULT drop-before 1 CONTINUE CANCEL");
  runOk(g_uJudge, "QM_LINE_FAULT silent 1 100");
  char* err = NULL;
  hwCloseRows(0, b, &err);
  if (err) hwFreePointer(0, err);
  pthread_join(t, NULL);
  if (s.err) hwFreePointer(0, s.err);
  const double t1 = now();
  err = closeBy(close, u);
  const double took = now() - t1;
  runOk(g_uJudge, "QM_LINE_FAULT OFF");
  runOk(g_uJudge, "QM_STEP_FAULT OFF");
  if (took > 2.0 + 1.5) FAULT("the close waited %.2f s for the reconnect of the close left to its own thread", took);
  if (!contains(err, "[SQLState 08S01]")) FAULT("the close of a session it could not log off answered %.400s", err ? err : "success");
  free(err);
  char fate[64];
  awaitSessionFate(nSession, fate, sizeof fate);
  if (strcmp(fate, "kept") != 0) FAULT("the server records the session as %s", fate[0] ? fate : "served");
  printf("reconnect:%s: the close took %.2f s; session %s\n", close, took, fate[0] ? fate : "served");
}

static void discCase(const char* spec) {
  char how[16], close[16];
  if (sscanf(spec, "disc:%15[^:]:%15s", how, close) == 2 && !strcmp(how, "reconnect")) {
    reconnectCase(close);
    return;
  }
  if (sscanf(spec, "disc:%15[^:]:%15s", how, close) == 2 && !strcmp(how, "timeout")) {
    timeoutCase(close);
    return;
  }
  if (sscanf(spec, "disc:%15[^:]:%15s", how, close) != 2 || (strcmp(how, "rows") && strcmp(how, "cancel")) ||
      (strcmp(close, "hw") && strcmp(close, "r") && strcmp(close, "js") && strcmp(close, "jsasync"))) {
    FAULT("unknown case");
    return;
  }
  char table[32];
  long nSession = -1;
  const uint64_t u = openTrial("", table, sizeof table, &nSession);
  char* err = NULL;
  const uint64_t b = openRows(u);
  struct Sleep s = {u, NULL};
  pthread_t t;
  pthread_create(&t, NULL, runSleep, &s);
  usleep(300000);
  const double t0 = now();
  if (!strcmp(how, "rows")) {
    hwCloseRows(0, b, &err);
    if (err) FAULT("hwCloseRows answered %.300s", err);
    if (now() - t0 > 0.5) FAULT("hwCloseRows waited %.2f s for the other request", now() - t0);
  } else {
    hwCancelRequest(0, u, &err);
  }
  if (err) hwFreePointer(0, err);
  err = NULL;
  pthread_join(t, NULL);
  if (!strcmp(how, "rows") && s.err) FAULT("the SLEEP answered %.300s", s.err);
  if (s.err) hwFreePointer(0, s.err);
  const double t1 = now();
  err = closeBy(close, u);
  const double took = now() - t1;
  if (err) FAULT("the close answered %.400s", err);
  if (took > 5.0) FAULT("the close took %.2f s", took);
  free(err);
  if (!strcmp(how, "cancel")) {
    err = NULL;
    hwCloseRows(0, b, &err);
    if (err) hwFreePointer(0, err);
  }
  char fate[64];
  awaitSessionFate(nSession, fate, sizeof fate);
  if (strcmp(fate, "logoff") != 0) FAULT("the server records the session as %s", fate[0] ? fate : "still served");
  judgeTable(table, 1);
  printf("%s: the close took %.2f s; session %s\n", spec, took, fate[0] ? fate : "served");
}

/* ---- disconnects with bulk work open ---- */

/* Every session the server began after session nAfter (the trial's own:
   the connection's and its bulk work's control and utility sessions) ended
   with a Logoff; *pnSessions: how many there were. */
/* The connect function session n logged on with (0 an application's
   session, 1 and 2 a bulk load's or export's control and utility sessions);
   -1 when it is not found. */
static int sessionFunction(long n) {
  FILE* f = openEvents();
  char line[512];
  long id;
  int fn, found = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "session-begin %ld %d", &id, &fn) == 2 && id == n) found = fn;
  fclose(f);
  return found;
}

static void allLoggedOff(long nAfter, int* pnSessions, int bLinesCut) {
  const long nNewest = newestSession();
  *pnSessions = 0;
  for (long n = nAfter + 1; n <= nNewest; ++n) {
    char fate[64];
    awaitSessionFate(n, fate, sizeof fate);
    ++*pnSessions;
    if (strcmp(fate, "logoff") != 0 && !(bLinesCut && strcmp(fate, "line") == 0 && sessionFunction(n) > 0))
      FAULT("the server records session %ld as %s", n, fate[0] ? fate : "still served");
  }
}

struct Load {
  uint64_t uConn;
  char sText[200];
  char* err;
};

static void* runLoad(void* p) {
  struct Load* l = p;
  uint64_t uSize = 0, r = 0;
  char* block = bindBlock(1, 2000, &uSize);
  hwCreateRows(0, l->uConn, l->sText, uSize, block, &l->err, &r);
  free(block);
  if (r) {
    char* e = NULL;
    hwCloseRows(0, r, &e);
    if (e) hwFreePointer(0, e);
  }
  return NULL;
}

/* A connection of its own (auto-commit off) with bulk work open: how "export"
   a bulk export of which one row was read; "exportcancel" the same, then
   hwCancelRequest, which makes the layer close its rows (and end the export)
   on a thread of its own; "load" a bulk load of 2000 rows into the trial's
   table, left uncommitted; "loadcancel" the same load ended by
   hwCancelRequest while the server holds the answer to its data (its
   sessions may be cut: a bulk session is never aborted). Then
   hwCloseConnection at once: it returns
   within 10 s, every session of the trial (the utility sessions too) is
   logged off (after a cancel a bulk session may have its line cut instead:
   the cancel's ended context does not wait for an export's block asked
   ahead, and the server ends a bulk session whose line is closed, keeping
   nothing), and a second connection writes to the table at once; the
   uncommitted load's rows are not in it, and the close tells so (581). */
static void bulkCase(const char* how) {
  const int bExport = !strncmp(how, "export", 6), bLoadCancel = !strcmp(how, "loadcancel");
  const int bCancel = !strcmp(how, "exportcancel") || bLoadCancel;
  if (!bExport && strcmp(how, "load") && !bLoadCancel) {
    FAULT("unknown case");
    return;
  }
  char table[32], sql[300];
  snprintf(table, sizeof table, "se%d", g_nTrial);
  snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
  runOk(g_uJudge, sql);
  const long nBefore = newestSession();
  const uint64_t u = connectWith("\"tmode\":\"ANSI\"");
  runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  char* err = NULL;
  uint64_t r = 0;
  if (bExport) {
    r = openRowsFirstRead(u, "{fn quelmark_require_rushdrain}SELECT a, b FROM se_big ORDER BY a");
    if (bCancel) hwCancelRequest(0, u, &err);
  } else if (bLoadCancel) {
    /* The answer to the load's data is held; the cancel comes meanwhile. */
    struct Load l = {u, "", NULL};
    snprintf(l.sText, sizeof l.sText, "{fn quelmark_require_rushfill}INSERT INTO %s (a, b) VALUES (?, ?)", table);
    const int nHeldBefore = countEvents("hold ");
    runOk(g_uJudge, "QM_STEP_FAULT hold 1 RUSHFILL DATA");
    pthread_t t;
    pthread_create(&t, NULL, runLoad, &l);
    for (int i = 0; i < 1000 && countEvents("hold ") <= nHeldBefore; ++i) usleep(5000);
    hwCancelRequest(0, u, &err);
    pthread_join(t, NULL);
    runOk(g_uJudge, "QM_STEP_FAULT OFF");
    if (!l.err) FAULT("the load the cancel ended answered success");
    if (l.err) hwFreePointer(0, l.err);
  } else {
    uint64_t uSize = 0;
    char* block = bindBlock(1, 2000, &uSize);
    snprintf(sql, sizeof sql, "{fn quelmark_require_rushfill}INSERT INTO %s (a, b) VALUES (?, ?)", table);
    hwCreateRows(0, u, sql, uSize, block, &err, &r);
    free(block);
    if (err || !r) fail("the load fails", err);
    hwCloseRows(0, r, &err);
    r = 0;
  }
  if (err) hwFreePointer(0, err);
  err = NULL;
  const double t1 = now();
  hwCloseConnection(0, u, &err);
  const double took = now() - t1;
  if (took > 10.0) FAULT("the close took %.2f s", took);
  if (bExport && err) FAULT("the close answered %.400s", err);
  if (!bExport && !bLoadCancel && !contains(err, "[Error 581]"))
    FAULT("the close of an uncommitted load answered %.400s", err ? err : "success");
  if (err) hwFreePointer(0, err);
  if (r) {
    err = NULL;
    hwCloseRows(0, r, &err);
    if (err) hwFreePointer(0, err);
  }
  int nSessions = 0;
  allLoggedOff(nBefore, &nSessions, bCancel);
  if (!bExport && nSessions < 3) FAULT("the load began %d sessions", nSessions);
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (-1, 'judge')", table);
  const double t = now();
  err = runText(g_uJudge, sql, NULL, 0);
  if (err || now() - t > 2.0) FAULT("a second connection's insert into %s failed after %.2f s: %.300s", table, now() - t, err ? err : "");
  if (err) hwFreePointer(0, err);
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s WHERE a > 0", table);
  const int64_t nIn = queryNumber(g_uJudge, sql);
  if (nIn != 0) FAULT("%lld rows of the uncommitted load are in the table", (long long)nIn);
  printf("bulk:%s: the close took %.2f s; %d session(s) of the trial\n", how, took, nSessions);
}

static void runCase(const char* spec) {
  if (!strncmp(spec, "give:", 5)) giveCase(spec + 5);
  else if (!strncmp(spec, "disc:", 5)) discCase(spec);
  else if (!strncmp(spec, "bulk:", 5)) bulkCase(spec + 5);
  else FAULT("unknown case");
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  setServerParams("");
  clearEvents();
  int first = 1, rounds = 0;
  if (argc > 2 && atoi(argv[1]) > 0) {
    rounds = atoi(argv[1]);
    first = 2;
  }
  g_uJudge = connectWith("");
  runOk(g_uJudge, "CREATE TABLE se_big (a INTEGER, b VARCHAR(200))");
  for (int k = 1; k <= 40; ++k) {
    char sql[400];
    snprintf(sql, sizeof sql, "INSERT INTO se_big VALUES (%d, '%0150d')", k, k);
    runOk(g_uJudge, sql);
  }
  int nRun = 0;
  const int nFaults = runCases(argc, argv, first, rounds, runCase, &nRun);
  closeConnection(g_uJudge);
  printf("%d passed, %d failed\n", nRun - nFaults, nFaults);
  return nFaults == 0 ? 0 : 1;
}
