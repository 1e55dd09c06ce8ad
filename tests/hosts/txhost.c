/* A C host of the generic family: the transaction as the database ends
   it. Auto-commit off, a bulk load of 1000 rows waits for the commit
   (two executions) beside a plain INSERT into another table; then a
   request fails (or is cancelled while it runs) and the database rolls
   the transaction back, or not; then the application commits. Judged by
   what a second connection reads:
     - a rollback of the database takes the load with it: the failure
       names the load rolled back (595); the transaction ended there, so
       the commit that follows commits nothing and tells nothing, and
       neither table holds a row;
     - the application's own ABORT or ROLLBACK in a form the driver does
       not read before sending (an abort text, a condition) is told as the
       warning it is and takes the load along without a word;
     - a failure whose transaction goes on (ANSI mode, an error parcel)
       leaves the load waiting: the commit puts both tables' rows in;
       unless the request's own ROLLBACK, which the refusal kept from
       running, rolled the load back before it went out: the failure
       names the load, and the commit puts the other rows in.
   QUEL and ANSI mode; failing statements alone, first, in the middle and
   last; a failing prepare (the application's, or the driver's for a
   second load into a missing table); the commit as text, as the directive
   and as the auto-commit switch.
   A batch INSERT and a CSV import in ANSI mode under auto-commit, sent in
   several segments, one of whose rows fails with a deadlock (a trigger of
   the table raises it): the database rolls back the segments sent before
   it too, and the request says that none of its rows is in (528 from the
   first row to the last; 309), sending no further segment. A batch in
   QUEL mode whose one row breaks the key: that row is named (528), in
   whichever response of its segment's answer its error comes.

   A release of the load that fails (the server refuses its END LOADING):
   the failure says that the rows may be in, or the table held. The line
   of the failing request (or of a prepare) lost and the connection
   restored after the server rolled the transaction back: the same as a
   rollback told.

       txhost <path is unused> ends
       txhost <scratch folder> batch
       txhost <path is unused> release   (server: --fault rushfill-refuse-end)
       txhost <path is unused> reconnect (server: --fault rnp --reconnect-window 0
                                          --fault drop-after-exec)

   The cancel cases read the server's events file (QM_EVENTS: the server
   runs with --events) to cancel once the request has reached it.
   Exit status 0 when every case passed, 1 on the first failure. */
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hwcheck.h"

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

enum { kRows = 1000 };


/* A cancel of a connection once the server has received its next Start
   (the request that sleeps): the Abort reaches the request while it runs. */
struct Canceller {
  uint64_t uConn;
  int nStartsBefore;
};

static void* cancelWhenReceived(void* arg) {
  const struct Canceller* c = arg;
  for (int i = 0; i < 1200 && countEvents("recv Start") <= c->nStartsBefore; ++i) usleep(10000);
  char* err = NULL;
  hwCancelRequest(0, c->uConn, &err);
  if (err) hwFreePointer(0, err);
  return NULL;
}

typedef struct {
  const char* tmode;   /* DEFAULT (QUEL mode here) or ANSI */
  const char* failing; /* the request; "SLEEP 30" is cancelled once it runs */
  const char* told;    /* what it is told: "[Error n]" of its failure, or NULL (success) */
  int bRolledBack;     /* the database rolls the transaction back */
  int bAsked;          /* ... because the application's own text asked for it */
  const char* commit;  /* how the application commits afterwards */
  int bLoadOnly;       /* the text's rollback, which never ran, took the load alone */
} Case;

static const Case g_cases[] = {
    {"DEFAULT", "SELECT * FROM missing", "[Error 3807]", 1, 0, "ET"},
    {"DEFAULT", "INSERT INTO %s VALUES (1)", "[Error 2801]", 1, 0, "COMMIT"},
    {"DEFAULT", "SELECT 1; QM_ERROR 2631 Transaction ABORTed due to deadlock.; SELECT 2", "[Error 2631]", 1, 0,
     "{fn quelmark_commit}"},
    {"DEFAULT", "QM_ERROR 3110 The transaction was aborted by the user.; SELECT 1", "[Error 3110]", 1, 0,
     "{fn quelmark_nativesql}{fn quelmark_autocommit_on}"},
    {"DEFAULT", "SELECT 1; SELECT 1/0", "[Error 2618]", 1, 0, "ET"},
    {"DEFAULT", "ABORT 'the application gives up'", NULL, 1, 1, "ET"},
    {"DEFAULT", "SLEEP 30", "[Error 530]", 1, 0, "{fn quelmark_commit}"},
    {"ANSI", "QM_ERROR 2631 Transaction ABORTed due to deadlock.", "[Error 2631]", 1, 0, "COMMIT"},
    {"ANSI", "SELECT 1; QM_ERROR 3110 The transaction was aborted by the user.", "[Error 3110]", 1, 0,
     "{fn quelmark_commit}"},
    {"ANSI", "ROLLBACK WORK 'over' WHERE 1 = 1", NULL, 1, 1, "COMMIT"},
    {"ANSI", "SLEEP 30", "[Error 530]", 1, 0, "COMMIT"},
    {"ANSI", "SELECT * FROM missing", "[Error 3807]", 0, 0, "COMMIT"},
    {"ANSI", "SELECT 1; SELECT 1/0", "[Error 2618]", 0, 0, "{fn quelmark_nativesql}{fn quelmark_autocommit_on}"},
    /* A prepare runs nothing, but its refusal ends the transaction as any
       refusal does (QUEL mode), or leaves it open (ANSI mode). */
    {"DEFAULT", "{fn quelmark_prepare}SELECT * FROM missing", "[Error 3807]", 1, 0, "ET"},
    {"DEFAULT", "{fn quelmark_prepare}INSERT INTO %s (nope) VALUES (?)", "[Error 5628]", 1, 0,
     "{fn quelmark_nativesql}{fn quelmark_autocommit_on}"},
    {"ANSI", "{fn quelmark_prepare}SELECT * FROM missing", "[Error 3807]", 0, 0, "COMMIT"},
    /* A second load, into a table that is missing: the driver's prepare of
       its INSERT is refused. */
    {"DEFAULT", "{fn quelmark_require_rushfill}INSERT INTO missing (a, b) VALUES (?, ?)", "[Error 3807]", 1, 0,
     "COMMIT"},
    /* A rollback text refused before its ROLLBACK ran, the transaction
       kept: the load, rolled back before the request went out, is named;
       the rest of the transaction goes on and commits. */
    {"ANSI", "SELECT * FROM missing; ROLLBACK", "[Error 3807]", 0, 0, "COMMIT", 1},
    {"ANSI", "SELECT 1; SELECT 1/0; ROLLBACK WORK", "[Error 2618]", 0, 0, "{fn quelmark_commit}", 1},
};

/* The line of the failing request is lost once it ran, and the connection
   reconnects to a server that rolled the transaction back meanwhile (run
   with --fault rnp --reconnect-window 0 --fault drop-after-exec). */
static const Case g_reconnectCases[] = {
    {"DEFAULT", "INSERT INTO %s VALUES (2) /* QM_DROP#r1@1 */", "[Error 580]", 1, 0, "ET"},
    {"ANSI", "SELECT * FROM missing /* QM_DROP#r2@1 */", "[Error 580]", 1, 0, "{fn quelmark_commit}"},
    {"ANSI", "SELECT 1; INSERT INTO %s VALUES (2) /* QM_DROP#r3@1 */", "[Error 580]", 1, 0, "COMMIT"},
    {"DEFAULT", "{fn quelmark_prepare}SELECT 1 /* QM_DROP#r4@1 */", "[Error 580]", 1, 0, "ET"},
};
static int g_bReconnect;

static void runCase(int nCase, const Case* c) {
  char t[32], o[32], text[512], what[600];
  snprintf(t, sizeof t, "txl%d", nCase);
  snprintf(o, sizeof o, "txo%d", nCase);
  snprintf(what, sizeof what, "%s %s, then %s", c->tmode, c->failing, c->commit);
  const uint64_t uJudge = connectWith("");
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", t);
  runOk(uJudge, text);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER PRIMARY KEY)", o);
  runOk(uJudge, text);
  char extra[160];
  snprintf(extra, sizeof extra, "\"tmode\":\"%s\"%s", c->tmode,
           g_bReconnect ? ",\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"" : "");
  const uint64_t uConn = connectWith(extra);
  runOk(uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  snprintf(text, sizeof text, "{fn quelmark_require_rushfill}INSERT INTO %s (a, b) VALUES (?, ?)", t);
  for (int k = 0; k < 2; ++k) {
    uint64_t uSize = 0;
    char* block = bindBlock(1 + k * kRows / 2, kRows / 2, &uSize);
    char* err = runText(uConn, text, block, uSize);
    free(block);
    if (err) fail(what, err);
  }
  snprintf(text, sizeof text, "INSERT INTO %s VALUES (1)", o);
  runOk(uConn, text);

  /* The request the database answers. */
  snprintf(text, sizeof text, c->failing, o);
  pthread_t th;
  struct Canceller cancel = {uConn, 0};
  const int bCancel = strncmp(c->failing, "SLEEP", 5) == 0;
  if (bCancel) {
    cancel.nStartsBefore = countEvents("recv Start");
    pthread_create(&th, NULL, cancelWhenReceived, &cancel);
  }
  uint64_t uSize = 1;
  char* block = strstr(text, "rushfill") ? bindBlock(1, 10, &uSize) : NULL;
  char* errFailing = runText(uConn, text, block, uSize);
  free(block);
  if (bCancel) pthread_join(th, NULL);
  if (c->told ? !contains(errFailing, c->told) : errFailing != NULL) fail(what, errFailing ? errFailing : "success");
  /* The failure names the load the database took with it, and nothing else does. */
  char sTable[64];
  snprintf(sTable, sizeof sTable, "\"%s\"", t);
  const int bNamed = contains(errFailing, "[Error 595]") && contains(errFailing, sTable);
  if (bNamed != ((c->bRolledBack && !c->bAsked) || c->bLoadOnly))
    fail("the failure and the load it rolled back", errFailing);
  hwFreePointer(0, errFailing);

  /* The commit: after a rollback of the database it commits nothing (the
     failure told the load's end); otherwise both tables' rows go in. */
  char* errCommit = runText(uConn, c->commit, NULL, 1);
  if (errCommit != NULL) fail("the commit", errCommit);
  hwFreePointer(0, errCommit);
  snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s", t);
  const int64_t nLoad = queryNumber(uJudge, text);
  snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s", o);
  const int64_t nPlain = queryNumber(uJudge, text);
  char got[200];
  snprintf(got, sizeof got, "%s: the load's table holds %" PRId64 " rows, the other %" PRId64, what, nLoad, nPlain);
  if (nLoad != (c->bRolledBack || c->bLoadOnly ? 0 : kRows) || nPlain != (c->bRolledBack ? 0 : 1))
    fail("after the commit", got);
  char* errClose = NULL;
  hwCloseConnection(0, uConn, &errClose);
  if (errClose) fail("the close", errClose);
  snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s", t);
  if (queryNumber(uJudge, text) != nLoad) fail("after the close", got);
  printf("ok   %s\n", got);
  closeConnection(uJudge);
}

/* Rows (k, "v<k>") sent in segments, by a bound batch of 600 (segments of
   about 100 rows) or from a CSV file of 20000 (segments of at most 16383),
   into a table that refuses one of them: a trigger fails the row with a
   deadlock (ANSI mode: the transaction of every segment rolled back), or
   the row breaks the primary key (QUEL mode under auto-commit: each
   segment its own transaction, the row's failure its own, whichever
   response of its segment's answer tells it). */
typedef struct {
  const char* tmode;
  int bCsv;
  int bDeadlock;
  int nRow;         /* the row refused */
  int64_t nIn;      /* rows in the table afterwards (a key there before included) */
  const char* told; /* besides the failure's own code */
} BatchCase;

static const BatchCase g_batchCases[] = {
    {"ANSI", 0, 1, 300, 0, "rows 1 through 600 of a batch request"},
    {"ANSI", 1, 1, 17000, 0, "[Error 309]"},
    {"DEFAULT", 0, 0, 450, 600, "rows 450 through 450 of a batch request"},
};

static void batchSegments(const char* scratch) {
  enum { kBatch = 600, kFile = 20000 };
  const uint64_t uJudge = connectWith("");
  char path[600], text[800];
  snprintf(path, sizeof path, "%s/rows.csv", scratch);
  writeCsv(path, 1, kFile);
  for (size_t i = 0; i < sizeof g_batchCases / sizeof g_batchCases[0]; ++i) {
    const BatchCase* c = &g_batchCases[i];
    char t[32], extra[100];
    snprintf(t, sizeof t, "txb%zu", i);
    snprintf(extra, sizeof extra, "\"tmode\":\"%s\",\"max_message_body\":\"4000\"", c->tmode);
    const uint64_t uConn = connectWith(extra);
    snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER PRIMARY KEY, b VARCHAR(20))", t);
    runOk(uJudge, text);
    if (c->bDeadlock) {
      snprintf(text, sizeof text,
               "CREATE TRIGGER %s_dead BEFORE INSERT ON %s WHEN NEW.a = %d BEGIN "
               "SELECT RAISE(ABORT, 'QM_ERROR 2631 Transaction ABORTed due to deadlock.'); END",
               t, t, c->nRow);
    } else {
      snprintf(text, sizeof text, "INSERT INTO %s VALUES (%d, 'there before')", t, c->nRow);
    }
    runOk(uJudge, text);
    char* err;
    if (c->bCsv) {
      snprintf(text, sizeof text, "{fn quelmark_read_csv(%s)}INSERT INTO %s (a, b) VALUES (?, ?)", path, t);
      err = runText(uConn, text, NULL, 1);
    } else {
      snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (?, ?)", t);
      uint64_t uSize = 0;
      char* block = bindBlock(1, kBatch, &uSize);
      err = runText(uConn, text, block, uSize);
      free(block);
    }
    snprintf(text, sizeof text, "SELECT COUNT(*) FROM %s", t);
    const int64_t nIn = queryNumber(uJudge, text);
    char got[200];
    snprintf(got, sizeof got, "%s %s: %" PRId64 " rows in the table", c->tmode, c->bCsv ? "CSV import" : "batch",
             nIn);
    if (nIn != c->nIn) fail(got, err);
    if (!contains(err, c->bDeadlock ? "[Error 2631]" : "[Error 528]") || !contains(err, c->told))
      fail(got, err ? err : "success");
    hwFreePointer(0, err);
    printf("ok   %s, told so\n", got);
    closeConnection(uConn);
  }
  remove(path);
  closeConnection(uJudge);
}

/* The release of a load rolled back with the transaction fails: its END
   LOADING is refused. */
static void releaseFails(void) {
  const uint64_t uJudge = connectWith("");
  runOk(uJudge, "CREATE TABLE txr (a INTEGER, b VARCHAR(20))");
  const uint64_t uConn = connectWith("");
  runOk(uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  uint64_t uSize = 0;
  char* block = bindBlock(1, kRows, &uSize);
  char* err = runText(uConn, "{fn quelmark_require_rushfill}INSERT INTO txr (a, b) VALUES (?, ?)", block, uSize);
  free(block);
  if (err) fail("the load", err);
  err = runText(uConn, "SELECT * FROM missing", NULL, 1);
  char note[200];
  snprintf(note, sizeof note, "The Rushfill of \"%s\".\"txr\" waited in a transaction that the Quelmark Database "
           "rolled back, and its rollback failed: the %d row(s)", getenv("QM_SERVER_USER"), kRows);
  if (!contains(err, "[Error 3807]") || !contains(err, note)) fail("the failure whose load's release failed", err);
  hwFreePointer(0, err);
  printf("ok   a release that failed says that the rows may be in\n");
  closeConnection(uConn);
  closeConnection(uJudge);
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  const int bEnds = argc >= 3 && strcmp(argv[2], "ends") == 0, bBatch = argc >= 3 && strcmp(argv[2], "batch") == 0;
  const int bRelease = argc >= 3 && strcmp(argv[2], "release") == 0;
  g_bReconnect = argc >= 3 && strcmp(argv[2], "reconnect") == 0;
  if (!bEnds && !bBatch && !bRelease && !g_bReconnect) fail("usage: txhost <path> ends|batch|release|reconnect", NULL);
  setServerParams("\"sessions\":\"2\"");
  if (g_bReconnect) {
    for (size_t i = 0; i < sizeof g_reconnectCases / sizeof g_reconnectCases[0]; ++i)
      runCase((int)i + 1, &g_reconnectCases[i]);
    printf("%zu cases passed\n", sizeof g_reconnectCases / sizeof g_reconnectCases[0]);
    return 0;
  }
  if (bRelease) {
    releaseFails();
    return 0;
  }
  if (bBatch) {
    (void)mkdir(argv[1], 0700);
    batchSegments(argv[1]);
    rmdir(argv[1]);
    return 0;
  }
  for (size_t i = 0; i < sizeof g_cases / sizeof g_cases[0]; ++i) runCase((int)i + 1, &g_cases[i]);
  printf("%zu cases passed\n", sizeof g_cases / sizeof g_cases[0]);
  return 0;
}
