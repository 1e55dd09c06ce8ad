/* A sweep of faults over every step of bulk work, through the generic C
   family against the simulated server (run with --fault step-faults and
   --events; QM_EVENTS names the events file). Each trial arms one fault from
   a second connection (QM_STEP_FAULT: the n-th request of the work, on any
   of its sessions, has its line dropped before or after it runs, or the
   application session's line dropped then, or its answer held while the
   request is cancelled, or past request_timeout), runs the work on a
   connection of its own, and judges what the work was told by what a second
   connection reads afterwards: a load told success holds every row, one told
   failure none (593, outcome unknown, either); an export told success gave
   every row, or wrote its file byte for byte, and one told failure names a
   catalogue entry. n runs from 1 until the fault no longer strikes.

       bulksweep <scratch folder> load MODE [all] [quick] [only=PREFIX]
           MODE commit: auto-commit off, two executions of a bound load, then
           {fn quelmark_commit}; ansi: the same in ANSI mode; auto: one
           execution under auto-commit; csv, csvauto: the same as commit and
           auto with CSV files. The faults strike the commit (auto: the
           execution); with "all", every request from the first execution on.
           commitselect, commitcomment: the commit directive followed by
           SELECT 1, or by a comment only; committext, ettext: the text
           COMMIT WORK (ANSI) or ET (QUEL), with comments; commitfirst,
           commitmiddle, committwice (ANSI), etfirst, etbt, etnested
           (QUEL, an ET closing a BT the text opened first): the ending
           statement first, in the middle or twice in the text.
       bulksweep <scratch folder> export MODE [quick] [only=PREFIX]
           MODE rows: a bulk export read to its end; file: a bulk export to a
           CSV file; plain: {fn quelmark_write_csv(path)} of an ordinary
           SELECT.
       bulksweep <scratch folder> texts quick|all
           No faults: every way of writing the end of a transaction (the
           directives, COMMIT, ET, ROLLBACK and ABORT texts with case,
           comments and semicolons, the ending statement first, in the
           middle, last or twice in a multi-statement request, BT nested
           in QUEL mode, the auto-commit switches, and none: the close),
           ANSI and QUEL, after two load executions and, with "all", after
           an ordinary batch INSERT; each judged by the table after the
           ending, after a commit directive and after the close. Then each
           directive that switches auto-commit on with a load waiting,
           followed by each way of ending the connection (the close, a
           rollback text or directive, a commit).
   "only=PREFIX" strikes only the requests whose text begins with PREFIX;
   several are swept in turn. "reconnect": every connection reconnects
   after a lost line (reconnect_count=3), for a server with --fault rnp.
   "quick" runs the lost lines of the request at every step and the other
   kinds at every other step (what CI runs); without it, every kind at every
   step. Each trial prints its step, what it was told and what
   the table or file holds (with QM_SWEEP_VERBOSE set, every error's text);
   the counts come last. Exit status 0 when every
   trial told what it did, 1 otherwise. */
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hwcheck.h"
#include "tally.h"

static uint64_t g_uWatch;
static const char* g_scratch;

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

/* Runs a request and closes its rows: its error, else the close's (work
   whose rows close with an error was not told done), or NULL; the caller
   frees it. */
static char* runWork(uint64_t uConn, const char* text, const void* block, uint64_t uSize) {
  char* errClose = NULL;
  char* err = runClosing(uConn, text, block, uSize, &errClose);
  if (!err) return errClose;
  if (errClose) hwFreePointer(0, errClose);
  return err;
}

/* ---- faults ---- */

enum Kind { DROP_BEFORE, DROP_AFTER, DROP_APP, CANCEL, TIMEOUT, KINDS };
static const char* const g_kindNames[KINDS] = {"drop-before", "drop-after", "drop-app", "cancel", "timeout"};
static const char* const g_actions[KINDS] = {"drop-before", "drop-after", "drop-app", "hold", "hold"};

static const char* g_only = "*"; /* the steps the faults strike: those whose text begins so */
/* Each "only=" of the command line, swept in turn. */
static const char* g_onlyList[8] = {"*"};
static int g_nOnly = 1;

static void arm(enum Kind k, int n) {
  char text[256];
  snprintf(text, sizeof text, "QM_STEP_FAULT %s %d %s", g_actions[k], n, g_only);
  runOk(g_uWatch, text);
}

/* A cancel of the trial's connection once the server holds an answer,
   looked for until the trial is done (a fault that does not strike holds
   none). */
static struct {
  pthread_mutex_t mu;
  uint64_t uConn;
  int nHeldBefore;
  int bDone;
} g_canceller = {PTHREAD_MUTEX_INITIALIZER, 0, 0, 0};

static void* trialCanceller(void* arg) {
  (void)arg;
  if (!awaitHold(&g_canceller.mu, &g_canceller.bDone, g_canceller.nHeldBefore)) return NULL;
  char* err = NULL;
  hwCancelRequest(0, g_canceller.uConn, &err);
  if (err) hwFreePointer(0, err);
  return NULL;
}

/* The canceller of a trial's connection, from the holds told so far. */
static void startCanceller(uint64_t uConn, pthread_t* pt) {
  g_canceller.uConn = uConn;
  g_canceller.nHeldBefore = countEvents("hold ");
  g_canceller.bDone = 0;
  pthread_create(pt, NULL, trialCanceller, NULL);
}

static void stopCanceller(pthread_t t) {
  pthread_mutex_lock(&g_canceller.mu);
  g_canceller.bDone = 1;
  pthread_mutex_unlock(&g_canceller.mu);
  pthread_join(t, NULL);
}

/* What a request was told, in short: "ok", or its first catalogue code. */
static void told(const char* err, char* out, size_t cap) {
  if (!err) {
    snprintf(out, cap, "ok");
    return;
  }
  const char* p = strstr(err, "[Error ");
  int code = p ? atoi(p + 7) : 0;
  snprintf(out, cap, code ? "%d" : "uncoded", code);
}

/* ---- loads ---- */

enum { kRows = 2000 };

typedef struct {
  const char* name;
  const char* tmode;
  int bAuto;
  int bCsv;
  const char* commit; /* what commits the load (NULL: the commit directive alone) */
} LoadMode;

static const LoadMode g_loadModes[] = {
    {"commit", "DEFAULT", 0, 0, NULL},
    {"ansi", "ANSI", 0, 0, NULL},
    {"auto", "DEFAULT", 1, 0, NULL},
    {"csv", "DEFAULT", 0, 1, NULL},
    {"csvauto", "DEFAULT", 1, 1, NULL},
    {"commitselect", "DEFAULT", 0, 0, "{fn quelmark_commit}SELECT 1"},
    {"commitcomment", "ANSI", 0, 0, "{fn quelmark_commit}-- the end"},
    {"committext", "ANSI", 0, 0, "/* app */ COMMIT WORK;"},
    {"ettext", "DEFAULT", 0, 0, "ET -- the end"},
    {"commitfirst", "ANSI", 0, 0, "COMMIT; SELECT 1"},
    {"commitmiddle", "ANSI", 0, 0, "SELECT 1; COMMIT WORK; SELECT 2"},
    {"committwice", "ANSI", 0, 0, "COMMIT; SELECT 1; COMMIT"},
    {"etfirst", "DEFAULT", 0, 0, "ET; SELECT 1"},
    {"etbt", "DEFAULT", 0, 0, "SELECT 1; ET; BT"},
    {"etnested", "DEFAULT", 0, 0, "BT; SELECT 1; ET; ET"},
};

/* One execution of the load of rows first..first+n-1 into table t. */
static char* loadExecution(uint64_t uConn, const LoadMode* m, const char* table, int first, int n) {
  char text[1400];
  if (m->bCsv) {
    char path[700];
    snprintf(path, sizeof path, "%s/rows_%d.csv", g_scratch, first);
    writeCsv(path, first, n);
    snprintf(text, sizeof text,
             "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO %s (a, b) VALUES (?, ?)", path,
             table);
    char* err = runWork(uConn, text, NULL, 1);
    remove(path);
    return err;
  }
  snprintf(text, sizeof text, "{fn quelmark_require_rushfill}INSERT INTO %s (a, b) VALUES (?, ?)", table);
  uint64_t uSize = 0;
  char* block = bindBlock(first, n, &uSize);
  char* err = runWork(uConn, text, block, uSize);
  free(block);
  return err;
}

/* One trial; 0 when the fault did not strike (n is past the last step). */
static int loadTrial(const LoadMode* m, enum Kind k, int n, int bAll) {
  static int nTable;
  char table[32], text[256];
  snprintf(table, sizeof table, "sweep_%d", ++nTable);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
  runOk(g_uWatch, text);
  const uint64_t uConn = connectWith(k == TIMEOUT ? "\"request_timeout\":\"1\"" : "");
  if (!m->bAuto) runOk(uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  const int nStruck = countEvents("step-fault ");
  char* err = NULL;
  pthread_t t;
  if (m->bAuto || bAll) {
    arm(k, n);
    if (k == CANCEL) startCanceller(uConn, &t);
  }
  if (m->bAuto) {
    err = loadExecution(uConn, m, table, 1, kRows);
  } else {
    err = loadExecution(uConn, m, table, 1, kRows / 2);
    if (!err) err = loadExecution(uConn, m, table, kRows / 2 + 1, kRows / 2);
    if (!bAll) {
      /* The faults strike the commit alone. An execution that ran past the
         1-second request_timeout of the time-out kind on a busy machine
         leaves nothing to judge: the trial is told so and not counted. */
      if (err && k == TIMEOUT && (contains(err, "[Error 317]") || contains(err, "[Error 531]"))) {
        printf("%s %-11s n=%-2d not judged: an execution before the commit ran past request_timeout\n", m->name,
               g_kindNames[k], n);
        hwFreePointer(0, err);
        closeConnection(uConn);
        return 1;
      }
      if (err) fail("an execution before the commit failed", err);
      arm(k, n);
      if (k == CANCEL) startCanceller(uConn, &t);
    }
    if (!err) err = runWork(uConn, m->commit ? m->commit : "{fn quelmark_commit}", NULL, 1);
  }
  if (k == CANCEL) stopCanceller(t);
  runOk(g_uWatch, "QM_STEP_FAULT off");
  const int bStruck = countEvents("step-fault ") > nStruck;
  /* A connection that lives on serves its next request; the judge reads the
     table once the loading connection is closed (a load it left in progress
     is rolled back then). */
  int32_t nAlive = 0;
  hwPingConnection(0, uConn, &nAlive);
  closeConnection(uConn);
  snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s", table);
  const int64_t nIn = queryNumber(g_uWatch, text);
  snprintf(text, sizeof text, "SELECT SUM(a) FROM %s", table);
  const int64_t nSum = queryNumber(g_uWatch, text);
  char sTold[16], sStep[80];
  told(err, sTold, sizeof sTold);
  lastStep(sStep, sizeof sStep);
  const int bAll2 = nIn == kRows && nSum == (int64_t)kRows * (kRows + 1) / 2;
  /* A failure after the load committed says so: a lost line of the
     application is told as such, with the load's commit named in its cause;
     any other failure is followed by the same note. */
  const int bLostNote = contains(err, "committed before the connection was lost");
  const int bFailedNote = contains(err, "committed before the request failed");
  if (bLostNote || bFailedNote) snprintf(sTold + strlen(sTold), sizeof sTold - strlen(sTold), "+note");
  int bGood;
  if (!err) bGood = bAll2;
  else if (bLostNote) bGood = bAll2 && !nAlive && strncmp(sqlState(err), "08", 2) == 0;
  else if (bFailedNote) bGood = bAll2;
  else if (contains(err, "[Error 593]")) bGood = bAll2 || nIn <= 0;
  else bGood = nIn <= 0;
  /* A load's rows are never told as a request's rows of unknown outcome
     (its own is 593): 598 names rows that may be in. */
  if (contains(err, "[Error 598]")) bGood = 0;
  /* Every failure names a catalogue entry and an SQLSTATE; a lost line of
     the application is told as one (08...) and the connection is dead. */
  if (err && (!contains(err, "[Error ") || !contains(err, "[SQLState "))) bGood = 0;
  if (err && contains(err, "[Error 594]") && !nAlive) bGood = 0;
  if (bStruck) {
    ++g_nTrials;
    if (!bGood) ++g_nBad;
    char key[16];
    snprintf(key, sizeof key, "%s", sTold);
    tally(key);
    printf("%s %-11s n=%-2d %-50.50s told %-7s rows %-5" PRId64 " alive %d%s\n", m->name, g_kindNames[k], n, sStep,
           sTold, nIn, nAlive, bGood ? "" : "  <-- told otherwise");
    if ((!bGood || getenv("QM_SWEEP_VERBOSE")) && err) printError(err);
  }
  if (err) hwFreePointer(0, err);
  /* The table goes (a load that still holds it answers 2652: left). */
  snprintf(text, sizeof text, "DROP TABLE %s", table);
  char* e = runWork(g_uWatch, text, NULL, 1);
  if (e) hwFreePointer(0, e);
  return bStruck;
}

/* ---- exports ---- */

enum { kExportRows = 20000 };

static char* g_pcWant;   /* the exported file as it must be */
static size_t g_nWant;


/* The close of a finished request's rows: its error in *pclose (the close's
   own outcome, judged apart from the request's). */
static void closeApart(uint64_t r, char** pclose) {
  *pclose = NULL;
  if (r) hwCloseRows(0, r, pclose);
}

/* Rows of an export read to their end: 1 when they are exactly 1..n in order. */
static char* readExport(uint64_t uConn, const char* text, int* pbExact, char** pclose) {
  char* err = NULL;
  uint64_t r = 0;
  hwCreateRows(0, uConn, text, 1, "Z", &err, &r);
  int nRows = 0, bInOrder = 1;
  while (!err && r) {
    int32_t nBytes = 0;
    unsigned char* v = NULL;
    hwFetchRow(0, r, &err, &nBytes, (void**)&v);
    if (err || !v) break;
    const int32_t a = get32(v + 1);
    if (v[0] != 'I' || a != nRows + 1) bInOrder = 0;
    ++nRows;
    hwFreePointer(0, v);
  }
  closeApart(r, pclose);
  *pbExact = bInOrder && nRows == kExportRows;
  if (!bInOrder) *pbExact = -1; /* a wrong row: never right */
  return err;
}

/* An export into a file as an application runs it: the request, its
   activity count (the rows written: *pbCounted), its rows (none); the
   first error they give, or NULL; its close apart. */
static char* runFileExport(uint64_t uConn, const char* text, int* pbCounted, char** pclose) {
  char* err = NULL;
  uint64_t r = 0;
  hwCreateRows(0, uConn, text, 1, "Z", &err, &r);
  *pbCounted = 0;
  if (!err && r) {
    uint64_t uCount = 0;
    hwResultMetaData(0, r, &err, &uCount, NULL, NULL, NULL, NULL);
    *pbCounted = !err && uCount == kExportRows;
  }
  if (!err && r) {
    int32_t nBytes = 0;
    void* v = NULL;
    hwFetchRow(0, r, &err, &nBytes, &v);
    if (v) hwFreePointer(0, v);
  }
  closeApart(r, pclose);
  return err;
}

static int exportTrial(const char* mode, enum Kind k, int n) {
  char path[700], text[1400];
  snprintf(path, sizeof path, "%s/out.csv", g_scratch);
  remove(path);
  const int bRows = strcmp(mode, "rows") == 0;
  if (bRows)
    snprintf(text, sizeof text, "{fn quelmark_require_rushdrain}SELECT a, b FROM sweep_x ORDER BY a");
  else
    snprintf(text, sizeof text, "%s{fn quelmark_write_csv(%s)}SELECT a, b FROM sweep_x ORDER BY a",
             strcmp(mode, "file") == 0 ? "{fn quelmark_require_rushdrain}" : "", path);
  const uint64_t uConn = connectWith(k == TIMEOUT ? "\"request_timeout\":\"1\"" : "");
  const int nStruck = countEvents("step-fault ");
  pthread_t t;
  arm(k, n);
  if (k == CANCEL) startCanceller(uConn, &t);
  int bExact = 0, bCounted = 1;
  char* errClose = NULL;
  char* err = bRows ? readExport(uConn, text, &bExact, &errClose) : runFileExport(uConn, text, &bCounted, &errClose);
  if (k == CANCEL) stopCanceller(t);
  runOk(g_uWatch, "QM_STEP_FAULT off");
  const int bStruck = countEvents("step-fault ") > nStruck;
  int32_t nAlive = 0;
  hwPingConnection(0, uConn, &nAlive);
  closeConnection(uConn);
  if (!bRows) {
    size_t nGot = 0;
    char* got = readFile(path, &nGot);
    bExact = got && nGot == g_nWant && memcmp(got, g_pcWant, nGot) == 0;
    free(got);
    remove(path);
  }
  char sTold[16], sStep[80];
  told(err, sTold, sizeof sTold);
  lastStep(sStep, sizeof sStep);
  /* A request that did its whole work (every row read, or the file written
     byte for byte) is told success. */
  int bGood = err ? bExact == 0 : bExact == 1 && bCounted;
  /* The close of finished work may fail with a lost line, never with the
     interruption of work that was done. */
  if (!err && errClose && (contains(errClose, "[Error 530]") || contains(errClose, "[Error 531]") ||
                           contains(errClose, "[Error 317]")))
    bGood = 0;
  if (errClose) snprintf(sTold + strlen(sTold), sizeof sTold - strlen(sTold), "/c%d",
                         contains(errClose, "[Error ") ? atoi(strstr(errClose, "[Error ") + 7) : 0);
  if (err && (!contains(err, "[Error ") || !contains(err, "[SQLState "))) bGood = 0;
  /* A bulk export's failure names no rows of unknown outcome: its own
     sessions change nothing. */
  if (strcmp(mode, "plain") != 0 && (contains(err, "[Error 598]") || contains(errClose, "[Error 598]"))) bGood = 0;
  if (bStruck) {
    ++g_nTrials;
    if (!bGood) ++g_nBad;
    tally(sTold);
    printf("%s %-11s n=%-2d %-50.50s told %-7s exact %d alive %d%s\n", mode, g_kindNames[k], n, sStep, sTold,
           bExact, nAlive, bGood ? "" : "  <-- told otherwise");
    if ((!bGood || getenv("QM_SWEEP_VERBOSE")) && err) printError(err);
    if ((!bGood || getenv("QM_SWEEP_VERBOSE")) && errClose) printError(errClose);
  }
  if (err) hwFreePointer(0, err);
  if (errClose) hwFreePointer(0, errClose);
  return bStruck;
}

/* ---- every way of writing the end of a transaction ---- */

/* How an application ends its transaction: the text it sends ("": none,
   the connection is closed with the transaction open), whether that
   commits (1) or rolls back (0; -1: neither, the next commit does), the
   modes it is written in (1 ANSI, 2 QUEL, 3 both), and whether "quick" runs
   it. The statement that ends the transaction stands first, in the middle,
   last or more than once; in QUEL mode a BT nests in the driver's own. */
typedef struct {
  const char* text;
  int bCommit;
  int nModes;
  int bQuick;
} Ending;

static const Ending g_endings[] = {
    {"{fn quelmark_commit}", 1, 3, 0},
    {"{fn quelmark_rollback}", 0, 3, 0},
    {"{fn quelmark_commit}SELECT 1", 1, 3, 0},
    {"{fn quelmark_commit}-- the end", 1, 3, 0},
    {"COMMIT", 1, 3, 1},
    {"commit work;", 1, 1, 1},
    {"/* app */ Commit -- the end", 1, 3, 0},
    {"COMMIT /* QM_X */\n  WORK ;", 1, 3, 0},
    {"SELECT 1; COMMIT", 1, 3, 0},
    {"COMMIT; SELECT 1", 1, 3, 1},
    {"SELECT 1; COMMIT; SELECT 2", 1, 3, 0},
    {"SELECT 1; commit work; ROLLBACK", 1, 1, 0},
    {"ET; SELECT 1", 1, 2, 1},
    {"ET; BT", 1, 2, 1},
    {"SELECT 1; ET; SELECT 2", 1, 2, 0},
    {"BT; SELECT 1; ET", -1, 2, 1},
    {"BT; ET; ET", 1, 2, 0},
    {"ET", 1, 2, 1},
    {"end transaction;", 1, 2, 0},
    {"et -- the end", 1, 2, 0},
    {"ROLLBACK", 0, 3, 0},
    {"ROLLBACK WORK", 0, 3, 1},
    {"rollback;", 0, 1, 1},
    {"/* app */ rollback -- the end", 0, 3, 0},
    {"SELECT 1; ROLLBACK", 0, 1, 0},
    {"ROLLBACK; SELECT 1", 0, 1, 1},
    {"ROLLBACK; SELECT 1; COMMIT", 0, 1, 0},
    {"ABORT; SELECT 1", 0, 2, 1},
    {"ABORT", 0, 3, 0},
    {"ABORT;", 0, 2, 1},
    {"abort work -- the end", 0, 3, 0},
    {"", -1, 3, 1},
    /* auto-commit switched on: what waits is committed */
    {"{fn quelmark_nativesql}{fn quelmark_autocommit_on}", 1, 3, 1},
    {"{fn quelmark_autocommit_on}", 1, 3, 0},
    {"{fn quelmark_autocommit_on}SELECT 1", 1, 3, 0},
};

/* The end of a text or switch trial: a trial told otherwise shows its three
   errors; the errors are freed and the trial's table dropped. */
static void endTrial(int bBad, char* e0, char* e1, char* e2, const char* table) {
  char* const errs[] = {e0, e1, e2};
  if (bBad) {
    ++g_nBad;
    for (int i = 0; i < 3; ++i)
      if (errs[i]) printError(errs[i]);
  }
  for (int i = 0; i < 3; ++i) hwFreePointer(0, errs[i]);
  char text[128];
  snprintf(text, sizeof text, "DROP TABLE %s", table);
  char* eDrop = runWork(g_uWatch, text, NULL, 1);
  if (eDrop) hwFreePointer(0, eDrop);
}

/* One trial: auto-commit off, 2000 rows by two load executions (bLoads) or
   by one ordinary batch INSERT, then the ending, then the commit directive
   (what SQLEndTran(SQL_COMMIT) sends), then the close; the table is read
   after each. A commit told done holds every row, a rollback none, and
   neither a later commit nor the close changes that; a connection closed
   with a load waiting tells that it rolled the load back. */
static void textTrial(const Ending* e, const char* tmode, int bLoads) {
  static int nTable;
  char table[32], text[256], count[64];
  snprintf(table, sizeof table, "text_%d", ++nTable);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
  runOk(g_uWatch, text);
  snprintf(count, sizeof count, "SELECT COUNT(*) FROM %s", table);
  char conn[64];
  snprintf(conn, sizeof conn, "\"tmode\":\"%s\"", tmode);
  const uint64_t uConn = connectWith(conn);
  runOk(uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  static const LoadMode plain = {"texts", "DEFAULT", 0, 0, NULL};
  char* err = NULL;
  if (bLoads) {
    err = loadExecution(uConn, &plain, table, 1, kRows / 2);
    if (!err) err = loadExecution(uConn, &plain, table, kRows / 2 + 1, kRows / 2);
  } else {
    snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (?, ?)", table);
    uint64_t uSize = 0;
    char* block = bindBlock(1, kRows, &uSize);
    err = runWork(uConn, text, block, uSize);
    free(block);
  }
  if (err) fail("the rows before the ending", err);
  char* errEnd = *e->text ? runWork(uConn, e->text, NULL, 1) : NULL;
  const int64_t nEnd = queryNumber(g_uWatch, count);
  char* errNext = *e->text ? runWork(uConn, "{fn quelmark_commit}", NULL, 1) : NULL;
  const int64_t nNext = queryNumber(g_uWatch, count);
  char* errClose = NULL;
  hwCloseConnection(0, uConn, &errClose);
  const int64_t nClose = queryNumber(g_uWatch, count);
  char why[200] = "";
  if (e->bCommit == 1 && !errEnd && nEnd != kRows)
    snprintf(why, sizeof why, "the commit told done left %" PRId64 " rows", nEnd);
  else if (e->bCommit == 0 && nEnd != 0)
    snprintf(why, sizeof why, "the rollback left %" PRId64 " rows", nEnd);
  else if (errEnd && e->bCommit == 1 && nEnd != 0)
    snprintf(why, sizeof why, "the commit told failed left %" PRId64 " rows", nEnd);
  else if (errEnd && e->bCommit == 0)
    snprintf(why, sizeof why, "the rollback was told failed");
  else if (e->bCommit == -1 && *e->text && nEnd != 0)
    snprintf(why, sizeof why, "the text that ends nothing left %" PRId64 " rows", nEnd);
  else if (errNext)
    snprintf(why, sizeof why, "the commit after the ending failed");
  else if (e->bCommit == -1 && *e->text && (nNext != kRows || nClose != kRows))
    snprintf(why, sizeof why, "%" PRId64 " rows after the commit that followed, %" PRId64 " after the close", nNext,
             nClose);
  else if (e->bCommit != -1 && *e->text && (nNext != nEnd || nClose != nEnd))
    snprintf(why, sizeof why, "%" PRId64 " rows after the ending, %" PRId64 " after a commit, %" PRId64
             " after the close", nEnd, nNext, nClose);
  else if (!*e->text && nClose != 0)
    snprintf(why, sizeof why, "the close left %" PRId64 " rows of a transaction never committed", nClose);
  else if (!*e->text && bLoads && !contains(errClose, "[Error 581]"))
    snprintf(why, sizeof why, "the close did not tell that it rolled the waiting load back");
  else if (*e->text && errClose)
    snprintf(why, sizeof why, "the close failed");
  ++g_nTrials;
  char sTold[16];
  told(errEnd, sTold, sizeof sTold);
  tally(sTold);
  char shown[40];
  snprintf(shown, sizeof shown, "%s", *e->text ? e->text : "(the close)");
  for (char* p = shown; *p; ++p)
    if (*p == '\n') *p = ' ';
  printf("%s %-5s %-36s told %-7s rows %" PRId64 "/%" PRId64 "/%" PRId64 "%s%s\n", tmode, bLoads ? "loads" : "rows",
         shown, sTold, nEnd, nNext, nClose, *why ? "  <-- " : "", why);
  endTrial(*why != 0, errEnd, errNext, errClose, table);
}

/* Auto-commit switched on by a directive while a load waits, then the
   connection ended (at once, or after a rollback or a commit): the switch
   commits the load, and nothing after it takes the rows back or fails. */
static void switchTrial(const char* sw, const char* after, const char* tmode) {
  static int nTable;
  char table[32], text[256], count[64], conn[64];
  snprintf(table, sizeof table, "switch_%d", ++nTable);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
  runOk(g_uWatch, text);
  snprintf(count, sizeof count, "SELECT COUNT(*) FROM %s", table);
  snprintf(conn, sizeof conn, "\"tmode\":\"%s\"", tmode);
  const uint64_t uConn = connectWith(conn);
  runOk(uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  static const LoadMode plain = {"switch", "DEFAULT", 0, 0, NULL};
  char* err = loadExecution(uConn, &plain, table, 1, kRows / 2);
  if (!err) err = loadExecution(uConn, &plain, table, kRows / 2 + 1, kRows / 2);
  if (err) fail("the load before the switch", err);
  char* errSwitch = runWork(uConn, sw, NULL, 1);
  const int64_t nSwitch = queryNumber(g_uWatch, count);
  char* errAfter = *after ? runWork(uConn, after, NULL, 1) : NULL;
  const int64_t nAfter = queryNumber(g_uWatch, count);
  char* errClose = NULL;
  hwCloseConnection(0, uConn, &errClose);
  const int64_t nClose = queryNumber(g_uWatch, count);
  const int bBad = errSwitch || errAfter || errClose || nSwitch != kRows || nAfter != kRows || nClose != kRows;
  ++g_nTrials;
  char sTold[16];
  told(errSwitch, sTold, sizeof sTold);
  tally(sTold);
  printf("%s switch %-52s then %-24s rows %" PRId64 "/%" PRId64 "/%" PRId64 "%s\n", tmode, sw,
         *after ? after : "(the close)", nSwitch, nAfter, nClose, bBad ? "  <-- told otherwise" : "");
  endTrial(bBad, errSwitch, errAfter, errClose, table);
}

static void runTexts(int bQuick) {
  for (int m = 0; m < 2; ++m)
    for (int bLoads = 1; bLoads >= (bQuick ? 1 : 0); --bLoads)
      for (size_t i = 0; i < sizeof g_endings / sizeof g_endings[0]; ++i)
        if ((g_endings[i].nModes & (1 << m)) && (!bQuick || g_endings[i].bQuick))
          textTrial(&g_endings[i], m == 0 ? "ANSI" : "QUEL", bLoads);
  static const char* const switches[] = {"{fn quelmark_nativesql}{fn quelmark_autocommit_on}",
                                         "{fn quelmark_autocommit_on}", "{fn quelmark_autocommit_on}SELECT 1"};
  static const char* const afters[] = {"", "ROLLBACK", "ABORT", "{fn quelmark_rollback}", "{fn quelmark_commit}"};
  for (int m = 0; m < 2; ++m)
    for (size_t s = 0; s < 3; ++s)
      for (size_t a = 0; a < (bQuick ? 2 : 5); ++a)
        if (!bQuick || s == 0 || a == 0) switchTrial(switches[s], afters[a], m == 0 ? "ANSI" : "QUEL");
}

/* ---- the database ends the transaction ----
   bulksweep <scratch folder> dbend quick|all|lost|prepare
   Auto-commit off, a load of 2000 rows waits (two executions) beside an
   INSERT into another table; then a request that the database fails (or
   not) in any position of a request of several, or a request that runs
   (SLEEP) ended by a cancel, request_timeout or a close from another
   thread; then the application's ending (a commit text, the commit
   directive, the auto-commit switch alone and with text, ROLLBACK, or the
   close). Judged by both tables after the ending and after the close: a
   transaction the database rolled back holds nothing, and the failure says
   that the load went with it (595; the transaction ended there, and the
   commit that follows tells nothing); one it kept commits both, but for a
   load that the request's own
   ROLLBACK, kept from running by the refusal before it, rolled back before
   the request went out (named by the failure). "lost": the failing
   request's line is lost (run the server with --reconnect-window 0 and
   drop-before-exec or drop-after-exec; with "reconnect" the connection
   reconnects, for a server with --fault rnp): nothing of the transaction
   is in after the close.
   "prepare": the request is a prepare, refused or not (the application's
   own, and the driver's for a second load, a bulk export or a JSON import
   of a missing table), then every ending. */

typedef struct {
  const char* text; /* %1$s: the plain table */
  int bRollsBack[2]; /* the database rolls the transaction back: ANSI, QUEL */
  int bAsked;        /* ... as the application's own ROLLBACK or ABORT asked */
  int bFails;        /* the request is told a failure */
  int bTakesLoad[2]; /* its ROLLBACK, which the refusal kept from running, took the load alone: ANSI, QUEL */
} DbFailing;

static const DbFailing g_dbFailing[] = {
    {"SELECT * FROM missing", {0, 1}, 0, 1},
    {"INSERT INTO %1$s VALUES (1)", {0, 1}, 0, 1},
    {"QM_ERROR 2631 Transaction ABORTed due to deadlock.", {1, 1}, 0, 1},
    {"QM_ERROR 3110 The transaction was aborted by the user.", {1, 1}, 0, 1},
    {"SELECT 1/0", {0, 1}, 0, 1},
    {"INSERT INTO %1$s VALUES (2/0)", {0, 1}, 0, 1},
    {"ABORT 'the application gives up'", {1, 1}, 1, 0},
    {"ROLLBACK WORK 'over' WHERE EXISTS (SELECT 1 FROM %1$s)", {1, 1}, 1, 0},
    {"ABORT 'not yet' FROM %1$s WHERE a > 1", {0, 0}, 0, 0},
    {"SELECT * FROM missing; ROLLBACK", {0, 1}, 1, 1, {1, 0}},
    {"SELECT 1/0; ROLLBACK WORK", {0, 1}, 1, 1, {1, 0}},
    {"QM_ERROR 2631 Transaction ABORTed due to deadlock.; ROLLBACK", {1, 1}, 1, 1, {0, 0}},
};
static const char* const g_dbPositions[] = {"%s", "%s; SELECT 1", "SELECT 1; %s; SELECT 2", "SELECT 1; %s"};
static const char* const g_dbEndings[] = {"",     "{fn quelmark_commit}", "COMMIT",   "ET",
                                          "ROLLBACK", "{fn quelmark_nativesql}{fn quelmark_autocommit_on}",
                                          "{fn quelmark_autocommit_on}SELECT 1"};
enum { DB_NOTHING, DB_CANCEL, DB_TIMEOUT, DB_CLOSE, DB_LOST };
static const char* const g_dbEnderNames[] = {"answered", "cancel", "timeout", "close", "lost"};

/* A cancel or a close of the trial's connection from another thread once
   the server has received its next Start (the request that runs). */
static struct {
  uint64_t uConn;
  int nStartsBefore;
  int bClose;
  char* errClose;
} g_dbEnder;

static void* dbEnderThread(void* arg) {
  (void)arg;
  for (int i = 0; i < 3000 && countEvents("recv Start") <= g_dbEnder.nStartsBefore; ++i) usleep(10000);
  char* err = NULL;
  if (g_dbEnder.bClose) hwCloseConnection(0, g_dbEnder.uConn, &g_dbEnder.errClose);
  else hwCancelRequest(0, g_dbEnder.uConn, &err);
  if (err) hwFreePointer(0, err);
  return NULL;
}

/* The ending commits (1), rolls back (0), or leaves the transaction to the
   close (-1). */
static int dbEndingCommits(const char* ending) {
  if (!*ending) return -1;
  return strcmp(ending, "ROLLBACK") != 0;
}

static void dbEndTrial(int bAnsi, const DbFailing* f, const char* position, int nEnder, const char* ending,
                       int bReconnect) {
  static int nTable;
  char t[32], o[32], text[600], failing[400], count[64], extra[160];
  ++nTable;
  snprintf(t, sizeof t, "dbl_%d", nTable);
  snprintf(o, sizeof o, "dbo_%d", nTable);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", t);
  runOk(g_uWatch, text);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER PRIMARY KEY)", o);
  runOk(g_uWatch, text);
  snprintf(extra, sizeof extra, "\"tmode\":\"%s\"%s%s", bAnsi ? "ANSI" : "DEFAULT",
           nEnder == DB_TIMEOUT ? ",\"request_timeout\":\"1\"" : "",
           bReconnect ? ",\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"" : "");
  const uint64_t uConn = connectWith(extra);
  runOk(uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  static const LoadMode plain = {"dbend", "DEFAULT", 0, 0, NULL};
  char* err = loadExecution(uConn, &plain, t, 1, kRows / 2);
  if (!err) err = loadExecution(uConn, &plain, t, kRows / 2 + 1, kRows / 2);
  if (err) fail("the load before the failing request", err);
  snprintf(text, sizeof text, "INSERT INTO %s VALUES (1)", o);
  runOk(uConn, text);

  /* The request the database answers, or that another ender ends. */
  char statement[300];
  if (nEnder == DB_NOTHING || nEnder == DB_LOST) snprintf(statement, sizeof statement, f->text, o, g_scratch);
  else snprintf(statement, sizeof statement, "SLEEP 30");
  if (nEnder == DB_LOST) {
    char marked[360];
    snprintf(marked, sizeof marked, "%s /* QM_DROP#db%d@1 */", statement, nTable);
    snprintf(statement, sizeof statement, "%.299s", marked);
  }
  snprintf(failing, sizeof failing, position, statement);
  pthread_t th;
  const int bThread = nEnder == DB_CANCEL || nEnder == DB_CLOSE;
  if (bThread) {
    g_dbEnder.uConn = uConn;
    g_dbEnder.nStartsBefore = countEvents("recv Start");
    g_dbEnder.bClose = nEnder == DB_CLOSE;
    g_dbEnder.errClose = NULL;
    pthread_create(&th, NULL, dbEnderThread, NULL);
  }
  uint64_t uBlock = 1;
  char* block = strstr(failing, "rushfill") ? bindBlock(1, 10, &uBlock) : NULL;
  char* errFailing = runWork(uConn, failing, block, uBlock);
  free(block);
  if (bThread) pthread_join(th, NULL);
  const int bGone = nEnder == DB_CLOSE;
  int32_t nAlive = 0;
  if (!bGone) hwPingConnection(0, uConn, &nAlive);

  /* What the database did to the transaction (a lost line: the server
     rolls it back at once, --reconnect-window 0). */
  const int bRolledBack = nEnder == DB_NOTHING ? f->bRollsBack[bAnsi ? 0 : 1] : 1;
  const int bAsked = nEnder == DB_NOTHING && f->bAsked;
  const int bTakesLoad = nEnder == DB_NOTHING && f->bTakesLoad[bAnsi ? 0 : 1];
  char* errEnd = NULL;
  int64_t nLoadEnd = -2, nPlainEnd = -2;
  const int bEnding = !bGone && nAlive && *ending;
  if (bEnding) {
    errEnd = runWork(uConn, ending, NULL, 1);
    snprintf(count, sizeof count, "SELECT COUNT(*) FROM %s", t);
    nLoadEnd = queryNumber(g_uWatch, count);
    snprintf(count, sizeof count, "SELECT COUNT(*) FROM %s", o);
    nPlainEnd = queryNumber(g_uWatch, count);
  }
  char* errClose = g_dbEnder.bClose && bGone ? g_dbEnder.errClose : NULL;
  if (!bGone) hwCloseConnection(0, uConn, &errClose);
  snprintf(count, sizeof count, "SELECT COUNT(*) FROM %s", t);
  const int64_t nLoad = queryNumber(g_uWatch, count);
  snprintf(count, sizeof count, "SELECT COUNT(*) FROM %s", o);
  const int64_t nPlain = queryNumber(g_uWatch, count);

  /* What each answer must say, and what the tables must hold. */
  const int bCommits = bEnding ? dbEndingCommits(ending) == 1 : 0;
  const int bKept = !bRolledBack && nAlive && !bGone;
  const int64_t nWantLoad = bKept && bCommits && !bTakesLoad ? kRows : 0, nWantPlain = bKept && bCommits ? 1 : 0;
  char sLoad[64];
  snprintf(sLoad, sizeof sLoad, "\"%s\"", t);
  char why[200] = "";
  /* The load rolled back with the transaction is named (595), or its
     release that failed (its bounded time past: request_timeout) says that
     the rows may be in. */
  const int bNamed = (contains(errFailing, "[Error 595]") || contains(errFailing, "and its rollback failed")) &&
                     contains(errFailing, sLoad);
  if (bEnding && (nLoadEnd != nWantLoad || nPlainEnd != nWantPlain))
    snprintf(why, sizeof why, "after the ending: %" PRId64 " load rows, %" PRId64 " plain", nLoadEnd, nPlainEnd);
  else if (nEnder == DB_NOTHING && (f->bFails ? !errFailing : errFailing != NULL))
    snprintf(why, sizeof why, "the request was told %s", errFailing ? "a failure" : "success");
  else if (errFailing && (!contains(errFailing, "[Error ") || !contains(errFailing, "[SQLState ")))
    snprintf(why, sizeof why, "the failure names no catalogue entry");
  else if (nEnder != DB_CLOSE && nAlive && bNamed != ((bRolledBack && !bAsked) || bTakesLoad))
    snprintf(why, sizeof why, "the failure %s the load rolled back", bNamed ? "names" : "does not name");
  else if (bEnding && errEnd)
    snprintf(why, sizeof why, contains(errEnd, "[Error 595]") ? "the ending tells again the load the failure named"
                                                              : "the ending failed");
  else if (nLoad != (bEnding ? nLoadEnd : nWantLoad) || nPlain != (bEnding ? nPlainEnd : nWantPlain))
    snprintf(why, sizeof why, "after the close: %" PRId64 " load rows, %" PRId64 " plain", nLoad, nPlain);
  else if (!bEnding && bKept && !bTakesLoad && !contains(errClose, "[Error 581]"))
    snprintf(why, sizeof why, "the close did not tell that it rolled the waiting load back");
  ++g_nTrials;
  char sTold[16];
  told(errFailing, sTold, sizeof sTold);
  tally(sTold);
  char shown[48];
  snprintf(shown, sizeof shown, "%.47s", failing);
  printf("%s %-8s %-47s then %-22.22s told %-7s rows %" PRId64 "/%" PRId64 "%s%s\n", bAnsi ? "ANSI" : "QUEL",
         g_dbEnderNames[nEnder], shown, *ending ? ending : "(the close)", sTold, nLoad, nPlain, *why ? "  <-- " : "",
         why);
  if (*why) {
    ++g_nBad;
    if (errFailing) printError(errFailing);
    if (errEnd) printError(errEnd);
    if (errClose) printError(errClose);
  }
  hwFreePointer(0, errFailing);
  hwFreePointer(0, errEnd);
  hwFreePointer(0, errClose);
  for (int k = 0; k < 2; ++k) {
    snprintf(text, sizeof text, "DROP TABLE %s", k ? o : t);
    char* e = runWork(g_uWatch, text, NULL, 1);
    if (e) hwFreePointer(0, e);
  }
}

/* Prepares: a refusal ends the transaction as the mode says. %2$s: the
   scratch folder. */
static const DbFailing g_dbPrepares[] = {
    {"{fn quelmark_prepare}SELECT * FROM missing", {0, 1}, 0, 1},
    {"{fn quelmark_prepare}INSERT INTO %1$s (nope) VALUES (?)", {0, 1}, 0, 1},
    {"{fn quelmark_prepare}INSERT INTO %1$s VALUES (?)", {0, 0}, 0, 0},
    {"{fn quelmark_require_rushfill}INSERT INTO missing (a, b) VALUES (?, ?)", {0, 1}, 0, 1},
    {"{fn quelmark_try_rushfill}INSERT INTO missing (a, b) VALUES (?, ?)", {0, 1}, 0, 1},
    {"{fn quelmark_read_jsonl(%2$s/rows.jsonl)}INSERT INTO missing (a, b) VALUES (?, ?)", {0, 1}, 0, 1},
    {"{fn quelmark_require_rushdrain}{fn quelmark_write_csv(%2$s/missing.csv)}SELECT * FROM missing", {0, 1}, 0, 1},
};

static void runDbEnd(const char* how, int bReconnect) {
  const int bQuick = strcmp(how, "quick") == 0, bLost = strcmp(how, "lost") == 0;
  const size_t nEndings = sizeof g_dbEndings / sizeof g_dbEndings[0];
  if (strcmp(how, "prepare") == 0) {
    char path[700];
    snprintf(path, sizeof path, "%s/rows.jsonl", g_scratch);
    FILE* f = fopen(path, "w");
    if (!f) fail(path, NULL);
    fputs("{\"a\": 1, \"b\": \"x\"}\n", f);
    fclose(f);
    for (int m = 0; m < 2; ++m)
      for (size_t i = 0; i < sizeof g_dbPrepares / sizeof g_dbPrepares[0]; ++i)
        for (size_t e = 0; e < nEndings; ++e)
          if (strcmp(g_dbEndings[e], m == 0 ? "ET" : "COMMIT") != 0)
            dbEndTrial(m == 0, &g_dbPrepares[i], "%s", DB_NOTHING, g_dbEndings[e], 0);
    remove(path);
    return;
  }
  for (int m = 0; m < 2; ++m) {
    if (bLost) {
      /* The line of the failing request is lost: the close ends it all, or
         across a reconnection (whose server rolled the transaction back)
         the application's commit or rollback first. */
      for (size_t i = 0; i < 4; ++i)
        for (size_t p = 0; p < 4; ++p)
          for (size_t e = 0; e < (bReconnect ? 3 : 1); ++e)
            dbEndTrial(m == 0, &g_dbFailing[i], g_dbPositions[p], DB_LOST, e == 0 ? "" : e == 1 ? g_dbEndings[1] : "ROLLBACK",
                       bReconnect);
      continue;
    }
    for (size_t i = 0; i < sizeof g_dbFailing / sizeof g_dbFailing[0]; ++i)
      for (size_t p = 0; p < 4; ++p)
        for (size_t e = 0; e < nEndings; ++e)
          if (!bQuick || (p == 0 ? e != 3 || m == 1 : e == 1))
            if (strcmp(g_dbEndings[e], m == 0 ? "ET" : "COMMIT") != 0)
              dbEndTrial(m == 0, &g_dbFailing[i], g_dbPositions[p], DB_NOTHING, g_dbEndings[e], 0);
    for (int k = DB_CANCEL; k <= DB_CLOSE; ++k)
      for (size_t p = 0; p < 4; ++p)
        for (size_t e = 0; e < (k == DB_CLOSE ? 1 : nEndings); ++e)
          if ((!bQuick || e < 3) && strcmp(g_dbEndings[e], m == 0 ? "ET" : "COMMIT") != 0)
            dbEndTrial(m == 0, &g_dbFailing[0], g_dbPositions[p], k, g_dbEndings[e], 0);
  }
}

/* ---- what follows a discarded load ----
   bulksweep <scratch folder> discard check|quick|all
   Auto-commit off, a load of 300 rows from a CSV file waits (one
   execution); then the
   load is discarded: the database rolls the transaction back (QUEL mode:
   any failure; ANSI mode: class 40; alone, in the middle of a request of
   several, and in QUEL mode inside the application's own BT, closed by an
   ET afterwards), a second execution fails once some of its rows were sent
   (a bad record past its first segment of 16383 records: the database
   keeps the transaction), or the application rolls back (ROLLBACK, ABORT); or a
   failed execution, then a rollback of the application or of the
   database. Then nothing, a plain row, a new load of the same table (30
   rows, bound), or a load of another table; then each way of committing
   (ET, COMMIT, the commit directive, the switch directive alone and with
   text), then the commit directive once more, then the close. Judged by
   the three tables read from a second connection after each: the discard
   is told by the request that discarded the load (595, with the rows); a
   commit commits what came after, and only the commit that ends the
   transaction of a failed execution tells that discard again, once, saying
   first that it committed; a rollback's transaction, and a later one,
   never hears it. */

enum { kDiscardRows = 300, kAfterRows = 30, kSegmentRows = 16383 };
enum { DIS_DB, DIS_DB_TEXT, DIS_DB_BT, DIS_EXEC, DIS_APP, DIS_EXEC_ROLLBACK, DIS_EXEC_DB, DISCARDS };
static const char* const g_discardNames[DISCARDS] = {"db rollback", "db rollback in text", "db rollback in BT",
                                                     "execution", "application", "execution, rollback",
                                                     "execution, db rollback"};
enum { AFTER_NOTHING, AFTER_PLAIN, AFTER_SAME, AFTER_OTHER, AFTERS };
static const char* const g_afterNames[AFTERS] = {"nothing", "a plain row", "a load of the table",
                                                 "a load of another"};
static const char* const g_discardCommits[] = {"ET", "COMMIT", "{fn quelmark_commit}",
                                               "{fn quelmark_nativesql}{fn quelmark_autocommit_on}",
                                               "{fn quelmark_autocommit_on}SELECT 1"};
enum { DISCARD_COMMITS = sizeof g_discardCommits / sizeof g_discardCommits[0] };

/* The text of the note that a request committed, with notices after it. */
static const char g_committedNote[] = "The request succeeded and committed its transaction";

/* The failure with which the database rolls the transaction back. */
static const char* discardFailure(int bAnsi, int d) {
  if (d == DIS_DB_TEXT) return "SELECT 1; QM_ERROR 3110 The transaction was aborted by the user.; SELECT 2";
  return bAnsi ? "QM_ERROR 2631 Transaction ABORTed due to deadlock." : "SELECT * FROM missing";
}

/* One CSV execution of the load into table t: rows first..first+n-1, the
   record nBad (from 1; 0: none) with a field too many. */
static char* csvExecution(uint64_t uConn, const char* t, int first, int n, int nBad) {
  char path[700], text[1400];
  snprintf(path, sizeof path, "%s/discard_%d.csv", g_scratch, first);
  writeCsvBad(path, first, n, nBad);
  snprintf(text, sizeof text, "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO %s (a, b) VALUES (?, ?)",
           path, t);
  char* err = runWork(uConn, text, NULL, 1);
  remove(path);
  return err;
}

static void discardTrial(int bAnsi, int d, int w, const char* commit) {
  static int nTable;
  char t[32], t2[32], o[32], text[600], count[80];
  ++nTable;
  snprintf(t, sizeof t, "dis_%d", nTable);
  snprintf(t2, sizeof t2, "dis2_%d", nTable);
  snprintf(o, sizeof o, "diso_%d", nTable);
  const char* const tables[] = {t, o, t2};
  for (int i = 0; i < 3; ++i) {
    snprintf(text, sizeof text, i == 1 ? "CREATE TABLE %s (a INTEGER PRIMARY KEY)" : "CREATE TABLE %s (a INTEGER, b VARCHAR(20))",
             tables[i]);
    runOk(g_uWatch, text);
  }
  char conn[120];
  snprintf(conn, sizeof conn, "\"tmode\":\"%s\"", bAnsi ? "ANSI" : "DEFAULT");
  const uint64_t uConn = connectWith(conn);
  runOk(uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  if (d == DIS_DB_BT) runOk(uConn, "BT");
  char* err = csvExecution(uConn, t, 1, kDiscardRows, 0);
  if (err) fail("the load before the discard", err);

  /* The discard, and what its requests were told. */
  char sLoad[64], sRows[64], why[240] = "";
  snprintf(sLoad, sizeof sLoad, "\"%s\"", t);
  snprintf(sRows, sizeof sRows, "%d row(s)", kDiscardRows);
  char* errDiscard = NULL;
  char* errMore = NULL;
  if (d == DIS_EXEC || d == DIS_EXEC_ROLLBACK || d == DIS_EXEC_DB) {
    errDiscard = csvExecution(uConn, t, kDiscardRows + 1, kSegmentRows + 100, kSegmentRows + 50);
    if (d == DIS_EXEC_ROLLBACK) errMore = runWork(uConn, bAnsi ? "ROLLBACK" : "ABORT", NULL, 1);
    if (d == DIS_EXEC_DB) errMore = runWork(uConn, discardFailure(bAnsi, DIS_DB), NULL, 1);
  } else if (d == DIS_APP) {
    errDiscard = runWork(uConn, bAnsi ? "ROLLBACK WORK" : "ABORT", NULL, 1);
  } else {
    errDiscard = runWork(uConn, discardFailure(bAnsi, d), NULL, 1);
    /* The application closes the BT it opened (the database's rollback
       closed it already): nothing is committed. */
    if (d == DIS_DB_BT) errMore = runWork(uConn, "ET", NULL, 1);
  }
  const int bNamed = contains(errDiscard, "[Error 595]") && contains(errDiscard, sLoad) && contains(errDiscard, sRows);
  if (d == DIS_APP ? errDiscard != NULL : !bNamed)
    snprintf(why, sizeof why, "the discard was told otherwise");
  else if (d >= DIS_EXEC && d != DIS_APP && !contains(errDiscard, "[Error 543]"))
    snprintf(why, sizeof why, "the failed execution was not told its bad record");
  else if (d == DIS_EXEC_ROLLBACK || d == DIS_DB_BT ? errMore != NULL
           : d == DIS_EXEC_DB && (!errMore || contains(errMore, "[Error 595]")))
    snprintf(why, sizeof why, "the request after the discard was told otherwise");

  /* What comes after, then the commit, the commit once more, the close. */
  char* errAfter = NULL;
  if (w == AFTER_PLAIN) {
    snprintf(text, sizeof text, "INSERT INTO %s VALUES (1)", o);
    errAfter = runWork(uConn, text, NULL, 1);
  } else if (w == AFTER_SAME || w == AFTER_OTHER) {
    snprintf(text, sizeof text, "{fn quelmark_require_rushfill}INSERT INTO %s (a, b) VALUES (?, ?)",
             w == AFTER_SAME ? t : t2);
    uint64_t uSize = 0;
    char* block = bindBlock(1, kAfterRows, &uSize);
    errAfter = runWork(uConn, text, block, uSize);
    free(block);
  }
  char* errCommit = runWork(uConn, commit, NULL, 1);
  int64_t nCommit[3], nNext[3], nClose[3];
  for (int i = 0; i < 3; ++i) {
    snprintf(count, sizeof count, "SELECT COUNT(*) FROM %s", tables[i]);
    nCommit[i] = queryNumber(g_uWatch, count);
  }
  char* errNext = runWork(uConn, "{fn quelmark_commit}", NULL, 1);
  for (int i = 0; i < 3; ++i) {
    snprintf(count, sizeof count, "SELECT COUNT(*) FROM %s", tables[i]);
    nNext[i] = queryNumber(g_uWatch, count);
  }
  char* errClose = NULL;
  hwCloseConnection(0, uConn, &errClose);
  for (int i = 0; i < 3; ++i) {
    snprintf(count, sizeof count, "SELECT COUNT(*) FROM %s", tables[i]);
    nClose[i] = queryNumber(g_uWatch, count);
  }
  const int64_t nWant[3] = {w == AFTER_SAME ? kAfterRows : 0, w == AFTER_PLAIN ? 1 : 0,
                            w == AFTER_OTHER ? kAfterRows : 0};
  /* The commit of the transaction in which an execution failed tells that
     discard once, after saying that it committed. */
  const int bNotice = d == DIS_EXEC;
  const int bToldNotice = errCommit && strncmp(errCommit, g_committedNote, strlen(g_committedNote)) == 0 &&
                          contains(errCommit, "[Error 595]") && contains(errCommit, sLoad) &&
                          contains(errCommit, sRows);
  if (*why) {
  } else if (errAfter) {
    snprintf(why, sizeof why, "the work after the discard failed");
  } else if (nCommit[0] != nWant[0] || nCommit[1] != nWant[1] || nCommit[2] != nWant[2]) {
    snprintf(why, sizeof why, "after the commit: %" PRId64 "/%" PRId64 "/%" PRId64 " rows", nCommit[0], nCommit[1],
             nCommit[2]);
  } else if (bNotice ? !bToldNotice : errCommit != NULL) {
    snprintf(why, sizeof why, bNotice ? "the commit did not say it committed, then the discard"
                                      : errCommit && contains(errCommit, "[Error 595]")
                                          ? "the commit told a discard that is not its transaction's"
                                          : "the commit that committed was told failed");
  } else if (errNext) {
    snprintf(why, sizeof why, "the next commit was told %s", contains(errNext, "[Error 595]") ? "the discard again" : "failed");
  } else if (errClose) {
    snprintf(why, sizeof why, "the close failed");
  } else if (memcmp(nNext, nCommit, sizeof nNext) != 0 || memcmp(nClose, nCommit, sizeof nClose) != 0) {
    snprintf(why, sizeof why, "the tables changed after the commit");
  }
  ++g_nTrials;
  char sTold[24];
  told(errCommit, sTold, sizeof sTold);
  if (bToldNotice) snprintf(sTold, sizeof sTold, "committed+595");
  tally(sTold);
  printf("%s %-22s then %-19s then %-27.27s told %-13s rows %" PRId64 "/%" PRId64 "/%" PRId64 "%s%s\n",
         bAnsi ? "ANSI" : "QUEL", g_discardNames[d], g_afterNames[w], commit, sTold, nCommit[0], nCommit[1],
         nCommit[2], *why ? "  <-- " : "", why);
  char* const errs[] = {errDiscard, errMore, errAfter, errCommit, errNext, errClose};
  if (*why) ++g_nBad;
  for (size_t i = 0; i < sizeof errs / sizeof errs[0]; ++i) {
    if (*why && errs[i]) printError(errs[i]);
    hwFreePointer(0, errs[i]);
  }
  for (int i = 0; i < 3; ++i) {
    snprintf(text, sizeof text, "DROP TABLE %s", tables[i]);
    char* e = runWork(g_uWatch, text, NULL, 1);
    if (e) hwFreePointer(0, e);
  }
}

/* Every discard, every kind of work after it and every commit (ET in QUEL
   mode only): "all"; "quick" takes each discard once per kind of work, the
   commits in turn; "check" each discard once, the kinds of work and the
   commits in turn. */
static void runDiscard(const char* how) {
  const int bAll = strcmp(how, "all") == 0, bCheck = strcmp(how, "check") == 0;
  int nTurn = 0;
  for (int m = 0; m < 2; ++m)
    for (int d = 0; d < DISCARDS; ++d) {
      if (d == DIS_DB_BT && m == 0) continue;
      for (int w = 0; w < AFTERS; ++w) {
        if (bCheck && w != nTurn % AFTERS) continue;
        /* ANSI mode has no ET: its commits are the others. */
        const int nFirst = m == 0 ? 1 : 0, nCommits = (int)DISCARD_COMMITS - nFirst;
        for (int c = nFirst; c < (int)DISCARD_COMMITS; ++c)
          if (bAll || c == nFirst + (nTurn + w) % nCommits) discardTrial(m == 0, d, w, g_discardCommits[c]);
      }
      ++nTurn;
    }
}

/* The steps at which "quick" runs a kind of fault: the lost lines of the
   request at every step, the rest at every other step, in turn. */
static int quickStep(enum Kind k, int n) {
  if (k == DROP_BEFORE || k == DROP_AFTER) return 1;
  return (n + (int)k) % 2 == 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 4)
    fail("usage: bulksweep <scratch folder> load|export MODE [all] [quick] [reconnect] [only=PREFIX]... | texts "
         "quick|all",
         NULL);
  g_scratch = argv[1];
  const char* what = argv[2];
  const char* mode = argv[3];
  int bAll = 0, bQuick = 0, nOnly = 0, bReconnect = 0;
  for (int i = 4; i < argc; ++i) {
    if (strcmp(argv[i], "all") == 0) bAll = 1;
    if (strcmp(argv[i], "reconnect") == 0) bReconnect = 1;
    if (strcmp(argv[i], "quick") == 0) bQuick = 1;
    if (strncmp(argv[i], "only=", 5) == 0 && nOnly < 8) g_onlyList[nOnly++] = argv[i] + 5;
  }
  if (nOnly > 0) g_nOnly = nOnly;
  const LoadMode* lm = NULL;
  for (size_t i = 0; i < sizeof g_loadModes / sizeof g_loadModes[0]; ++i)
    if (strcmp(what, "load") == 0 && strcmp(mode, g_loadModes[i].name) == 0) lm = &g_loadModes[i];
  if (strcmp(what, "load") == 0 && !lm) fail("unknown load mode", mode);
  char extra[160];
  snprintf(extra, sizeof extra, "\"sessions\":\"2\",\"tmode\":\"%s\"%s", lm ? lm->tmode : "DEFAULT",
           bReconnect ? ",\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"" : "");
  setServerParams(extra);
  (void)mkdir(g_scratch, 0700);
  g_uWatch = connectWith("");
  if (strcmp(what, "texts") == 0) {
    runTexts(strcmp(mode, "quick") == 0);
  } else if (strcmp(what, "dbend") == 0) {
    runDbEnd(mode, bReconnect);
  } else if (strcmp(what, "discard") == 0) {
    runDiscard(mode);
  } else if (strcmp(what, "export") == 0) {
    /* The exported table and the file an export of it must write. */
    runOk(g_uWatch, "CREATE TABLE sweep_x (a INTEGER, b VARCHAR(20))");
    uint64_t uSize = 0;
    char* block = bindBlock(1, kExportRows, &uSize);
    char* err = runWork(g_uWatch, "{fn quelmark_require_rushfill}INSERT INTO sweep_x (a, b) VALUES (?, ?)", block, uSize);
    free(block);
    if (err) fail("the exported table", err);
    g_pcWant = malloc((size_t)kExportRows * 24 + 8);
    g_nWant = (size_t)sprintf(g_pcWant, "a,b\n");
    for (int k = 1; k <= kExportRows; ++k) g_nWant += (size_t)sprintf(g_pcWant + g_nWant, "%d,v%d\n", k, k);
  }
  for (int o = 0; o < g_nOnly && strcmp(what, "texts") != 0 && strcmp(what, "dbend") != 0 &&
                  strcmp(what, "discard") != 0;
       ++o) {
    g_only = g_onlyList[o];
    for (int k = 0; k < KINDS; ++k) {
      for (int n = 1; n < 200; ++n) {
        if (bQuick && !quickStep((enum Kind)k, n)) {
          /* Still find the end of the steps with the kinds that run everywhere. */
          continue;
        }
        const int bStruck = lm ? loadTrial(lm, (enum Kind)k, n, bAll) : exportTrial(mode, (enum Kind)k, n);
        if (!bStruck) break;
      }
    }
  }
  printTallies(what, mode);
  free(g_pcWant);
  closeConnection(g_uWatch);
  rmdir(g_scratch);
  return g_nBad ? 1 : 0;
}
