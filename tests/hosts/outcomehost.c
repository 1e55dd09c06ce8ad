/* A C host of the generic family that asks, of requests whose line is lost
   or whose answer never comes, whether what they are told is what they did:
   each case is judged by the table read back from a second connection.

       outcomehost <scratch> lost      the server drops the line of a marked
                                       request (before or after running it,
                                       by its switch), no reconnection: a
                                       batch of three segments and a CSV
                                       import losing their first or second
                                       segment (QUEL and ANSI, with and
                                       without auto-commit), and a commit
                                       whose answer never came (the
                                       directive, and texts with comments)
       outcomehost <scratch> notice    the same, reconnected without
                                       recovery (reconnect_count=3): the
                                       session goes on, the rows of the lost
                                       segment are named as of unknown
                                       outcome in the errors list; an INSERT
                                       in a transaction told of unknown
                                       outcome, which the commit keeps
       outcomehost <scratch> tx        a reconnect (recoverable network
                                       protocol) inside a transaction of
                                       three INSERTs (1, 100 and 1 rows),
                                       the line dropped at the second or the
                                       third, then COMMIT or ROLLBACK, ANSI
                                       and QUEL: every row told inserted is
                                       in after a COMMIT told success, none
                                       after a ROLLBACK
       outcomehost <scratch> txlost [kept]
                                       a reconnect (recoverable network
                                       protocol) after the server rolled
                                       the session's transaction back (or,
                                       with kept, kept it): an INSERT, a
                                       batch and a CSV import losing the
                                       line of a step, ANSI and QUEL, with
                                       and without auto-commit: rows the
                                       database rolled back are never told
                                       in
       outcomehost <scratch> held      a cancel or request_timeout whose
                                       Abort crosses the answer of a request
                                       that ran (the server holds it), ANSI
                                       and QUEL, auto-commit on and off: an
                                       INSERT, a batch's and a CSV import's
                                       first segment, a commit; the work told
                                       done is in, the rest is not, an open
                                       transaction still commits
       outcomehost <scratch> crossing [rounds]
                                       by hand: a cancel that may cross the
                                       answer (held, or at a delay), ANSI and
                                       QUEL, auto-commit on and off, an
                                       INSERT, a batch, a commit; prints a
                                       table of counts
       outcomehost <scratch> sweep lost|cut|cancel|timeout [reconnect] [rounds]
                                       by hand: every request kind with the
                                       fault of the server's configuration
                                       at each of its steps, each outcome
                                       judged; prints the counts

   A told outcome is read from the error text: 528 names rows of a batch that
   are not in, except those 598 names (unknown: either way); 308 the rows
   from one on, 309 every row, 310 the rows from one on, 312 the rows of one
   segment; 599 leaves the transaction's rows either way. Rows no error names
   must be in. A failure that names no row is the whole request's: either
   way when it tells a lost line or an unknown outcome, else none is in.
   Exit status 0 when every check passed, 1 on the first failure. */
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "hwcheck.h"

static uint64_t g_uJudge; /* the second connection that reads the tables */

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s%s%.3000s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

/* The rows of table t that are in, as a map over 1..n (values past n count
   as wrong rows). */
static void tableRows(const char* table, int n, unsigned char* in) {
  char text[200];
  snprintf(text, sizeof text, "SELECT a FROM %s", table);
  char* err = NULL;
  uint64_t r = 0;
  hwCreateRows(0, g_uJudge, text, 1, "Z", &err, &r);
  if (err || !r) fail(text, err);
  memset(in, 0, (size_t)n + 1);
  for (;;) {
    int32_t nBytes = 0;
    void* row = NULL;
    hwFetchRow(0, r, &err, &nBytes, &row);
    if (err) fail("fetch", err);
    if (!row) break;
    const unsigned char* v = row;
    if (v[0] != 'I') fail("an unexpected value type", NULL);
    const int32_t k = get32(v + 1);
    if (k < 1 || k > n || in[k]) fail(table, "a row that no request inserted, or a row twice");
    in[k] = 1;
    hwFreePointer(0, row);
  }
  char* e2 = NULL;
  hwCloseRows(0, r, &e2);
  if (e2) fail("close", e2);
}

/* ---- what an error text tells of rows 1..n ---- */

enum { ROW_IN = 0, ROW_OUT = 1, ROW_EITHER = 2 };

/* The numbers after each "[Error <code>]" of the text: "rows X through Y"
   or "row X" (X, and Y or 0), for each occurrence in turn; calls f. */
static void forEachError(const char* text, int code, void (*f)(int64_t, int64_t, void*), void* arg) {
  char tag[32];
  snprintf(tag, sizeof tag, "[Error %d]", code);
  for (const char* p = text ? strstr(text, tag) : NULL; p; p = strstr(p + 1, tag)) {
    const char* eol = strchr(p, '\n');
    const char* q = strstr(p, " rows ");
    const char* q1 = strstr(p, " row ");
    int64_t x = 0, y = 0;
    if (q && (!eol || q < eol) && sscanf(q, " rows %" SCNd64 " through %" SCNd64, &x, &y) == 2) {
      f(x, y, arg);
    } else if (q1 && (!eol || q1 < eol) && sscanf(q1, " row %" SCNd64, &x) == 1) {
      f(x, 0, arg);
    } else {
      f(0, 0, arg);
    }
  }
}

struct Told {
  unsigned char* cls;
  int n;
};
static void setRange(struct Told* t, int64_t x, int64_t y, int c) {
  for (int64_t r = x < 1 ? 1 : x; r <= y && r <= t->n; ++r) t->cls[r] = (unsigned char)c;
}
static void told528(int64_t x, int64_t y, void* a) { setRange(a, x, y, ROW_OUT); }
static void told598(int64_t x, int64_t y, void* a) { setRange(a, x, y, ROW_EITHER); }
static void told308(int64_t x, int64_t y, void* a) {
  (void)y;
  setRange(a, x, ((struct Told*)a)->n, ROW_OUT);
}
static void toldAll(int64_t x, int64_t y, void* a) {
  (void)x;
  (void)y;
  setRange(a, 1, ((struct Told*)a)->n, ROW_OUT);
}
static void told310(int64_t x, int64_t y, void* a) {
  (void)y;
  setRange(a, x, ((struct Told*)a)->n, ROW_OUT);
}

/* The unknown outcomes and the lost session (the line lost with no
   reconnection, an Abort given up): a request told so may be in. A
   reconnection's notice alone (393, 392) is no such tale: the session lives
   on, and a request that ran keeps its rows in its transaction. */
static int toldEither(const char* err) {
  static const char* const codes[] = {"[Error 598]", "[Error 599]", "[Error 301]", "[Error 503]", "[Error 300]",
                                      "[Error 395]"};
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i)
    if (contains(err, codes[i])) return 1;
  return 0;
}

/* 0 when the rows told in are the table's rows 1..n, else a description in
   `why`. */
static int verdictRows(const char* table, int n, const char* err, char* why, size_t nWhy) {
  unsigned char* cls = calloc((size_t)n + 1, 1);
  unsigned char* in = malloc((size_t)n + 1);
  struct Told t = {cls, n};
  if (err) {
    forEachError(err, 528, told528, &t);
    forEachError(err, 309, toldAll, &t);
    forEachError(err, 308, told308, &t);
    forEachError(err, 310, told310, &t);
    forEachError(err, 312, told528, &t);
    forEachError(err, 598, told598, &t);
    if (contains(err, "[Error 599]")) setRange(&t, 1, n, ROW_EITHER);
    /* A failure that names no row: the request as a whole. */
    static const char* const naming[] = {"[Error 528]", "[Error 598]", "[Error 308]", "[Error 309]",
                                         "[Error 310]", "[Error 311]", "[Error 312]"};
    int bNames = 0;
    for (size_t i = 0; i < sizeof naming / sizeof naming[0]; ++i) bNames |= contains(err, naming[i]);
    /* An interruption that says the statements ran: their rows are in. */
    if (!bNames && !contains(err, "the work of its statements stands"))
      setRange(&t, 1, n, toldEither(err) ? ROW_EITHER : ROW_OUT);
  }
  tableRows(table, n, in);
  int bad = 0;
  for (int r = 1; r <= n && !bad; ++r) {
    if (cls[r] == ROW_EITHER || (cls[r] == ROW_IN) == (in[r] != 0)) continue;
    snprintf(why, nWhy, "row %d is %s the table but told %s", r, in[r] ? "in" : "not in",
             cls[r] == ROW_IN ? "inserted" : "not inserted");
    bad = 1;
  }
  free(cls);
  free(in);
  return bad;
}

/* Judges rows 1..n of `table` against the error (NULL: success). */
static void judgeRows(const char* what, const char* table, int n, const char* err) {
  char why[200];
  if (verdictRows(table, n, err, why, sizeof why)) {
    fprintf(stderr, "told: %.6000s\n", err ? err : "success");
    fail(what, why);
  }
}

/* ---- the cases ---- */

static char g_scratch[512];

enum Road { BATCH, FILE_IMPORT, COMMIT_LOST, INSERT_IN_TX, INSERT_AUTO, INSERT_SELECT };

/* Inserts into `table` by a road, `marks` (a comment for the server) after
   the request's text: a batch of 40000 rows (three segments: 16383, 16383
   and 7234 rows), a CSV import of 20000 rows from the scratch file `csv`
   (two segments: 16381 and 3619 records), the row (1, 'v1') and then a
   SELECT of 20000 rows to read, or else the row (1, 'v1'). The
   request's error or NULL; the rows it was to insert in *pn. */
static char* insertRows(uint64_t u, enum Road road, const char* table, const char* marks, const char* csv, int* pn) {
  char text[1024];
  char* err = NULL;
  if (road == BATCH) {
    *pn = 40000;
    uint64_t uSize = 0;
    char* block = bindBlock(1, *pn, &uSize);
    snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (?, ?) %s", table, marks);
    err = runText(u, text, block, uSize);
    free(block);
  } else if (road == FILE_IMPORT) {
    *pn = 20000;
    char path[700];
    snprintf(path, sizeof path, "%s/%s", g_scratch, csv);
    writeCsv(path, 1, *pn);
    snprintf(text, sizeof text, "{fn quelmark_read_csv(%s)}INSERT INTO %s (a, b) VALUES (?, ?) %s", path, table, marks);
    err = runText(u, text, NULL, 0);
    remove(path);
  } else if (road == INSERT_SELECT) {
    *pn = 1;
    snprintf(text, sizeof text,
             "INSERT INTO %s (a, b) VALUES (1, 'v1'); WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
             "FROM n LIMIT 20000) SELECT x, 'a row to read' FROM n %s",
             table, marks);
    err = runText(u, text, NULL, 0);
  } else {
    *pn = 1;
    snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (1, 'v1') %s", table, marks);
    err = runText(u, text, NULL, 0);
  }
  return err;
}

struct Case {
  const char* what;
  enum Road road;
  const char* conn;    /* extra connection parameters */
  int bAutoCommitOff;  /* BT ... or COMMIT by {fn quelmark_commit} */
  int nLoseAt;         /* the marked request that loses its line: 1 the first segment (or the
                          commit), 2 the second */
  const char* want[3]; /* parts the error must hold (none: success) */
  const char* notWant; /* a part it must not hold */
  int bGetErrors;      /* the errors list: one 598 line for each row of the second segment */
};

static void runCase(int nCase, const struct Case* c) {
  char table[32], tag[32], marks[40], csv[32], text[1024];
  snprintf(table, sizeof table, "o%d", nCase);
  snprintf(tag, sizeof tag, "QM_DROP#c%d", nCase);
  snprintf(marks, sizeof marks, "/* %s */", tag);
  snprintf(csv, sizeof csv, "rows%d.csv", nCase);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
  runOk(g_uJudge, text);
  const uint64_t u = connectWith(c->conn);
  /* A marked request counts towards the switch: a first one makes the
     first segment the second marked request. */
  if (c->nLoseAt == 1) {
    snprintf(text, sizeof text, "SELECT 1 /* %s */", tag);
    runOk(u, text);
  }
  if (c->bAutoCommitOff) runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  int n = 0;
  char* err = NULL;
  if (c->road == BATCH || c->road == FILE_IMPORT || c->road == INSERT_AUTO) {
    err = insertRows(u, c->road, table, marks, csv, &n);
  } else if (c->road == INSERT_IN_TX) {
    /* Auto-commit off: one row whose line is lost, then the commit, which
       must succeed on the session that lives on. */
    err = insertRows(u, c->road, table, marks, csv, &n);
    char* errCommit = runText(u, "{fn quelmark_commit}", NULL, 0);
    if (errCommit) fail(c->what, errCommit);
  } else {
    /* Auto-commit off: one row, then the commit, which the server meets as
       a marked request (QM_AT_END). */
    n = 1;
    snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (1, 'v1') /* QM_AT_END#c%d */", table, nCase);
    runOk(u, text);
    err = runText(u, "{fn quelmark_commit}", NULL, 0);
  }
  if ((c->road == BATCH || c->road == FILE_IMPORT) && c->bAutoCommitOff && !err) {
    err = runText(u, "{fn quelmark_commit}", NULL, 0);
  }
  for (int i = 0; i < 3 && c->want[i]; ++i)
    if (!contains(err, c->want[i])) {
      fprintf(stderr, "want %s in: %.6000s\n", c->want[i], err ? err : "success");
      fail(c->what, c->want[i]);
    }
  if (!c->want[0] && err) fail(c->what, err);
  if (c->notWant && contains(err, c->notWant)) fail(c->what, err);
  judgeRows(c->what, table, n, err);
  if (c->bGetErrors) {
    /* The session went on: the errors list names each row of the lost
       segment as of unknown outcome, and each row after it as not sent. */
    snprintf(text, sizeof text,
             "{fn quelmark_nativesql}{fn quelmark_get_errors}INSERT INTO %s (a, b) VALUES (?, ?) /* %s */", table, tag);
    char* e2 = NULL;
    uint64_t r = 0;
    hwCreateRows(0, u, text, 1, "Z", &e2, &r);
    if (e2 || !r) fail("get errors", e2);
    /* One text: the rows' errors, a line (with its stack lines) each. */
    int nUnknown = 0, nNotSent = 0, nOther = 0;
    int32_t nBytes = 0;
    void* row = NULL;
    hwFetchRow(0, r, &e2, &nBytes, &row);
    if (e2 || !row) fail("fetch the errors", e2);
    const char* v = row;
    const uint64_t len = get64((const unsigned char*)v + 1);
    char* list = malloc(len + 1);
    memcpy(list, v + 9, len);
    list[len] = 0;
    hwFreePointer(0, row);
    for (const char* p = strstr(list, "[Error "); p; p = strstr(p + 1, "[Error ")) {
      if (strncmp(p, "[Error 598] [SQLState 40003]", 28) == 0) {
        ++nUnknown;
      } else if (strncmp(p, "[Error 529]", 11) == 0) {
        ++nNotSent;
      } else {
        ++nOther;
      }
    }
    free(list);
    hwCloseRows(0, r, &e2);
    if (nUnknown != 16383 || nNotSent != 7234 || nOther != 0) {
      char d[120];
      snprintf(d, sizeof d, "%d unknown, %d not sent, %d other", nUnknown, nNotSent, nOther);
      fail("the errors list of the batch", d);
    }
  }
  printf("%s: told %s\n", c->what, err ? "its failure as it stands" : "success");
  fflush(stdout);
  if (err) hwFreePointer(0, err);
  closeConnection(u);
}

/* A trial's tables (`table` (a INTEGER, b VARCHAR(20)) for the request,
   `own` (a INTEGER) for the transaction's own row) and its connection with
   the members `conn`: with bAutoOff, auto-commit off and the row (1) in
   `own`, an open transaction before the request. */
static uint64_t trialConnection(const char* table, const char* own, const char* conn, int bAutoOff) {
  char text[256];
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
  runOk(g_uJudge, text);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER)", own);
  runOk(g_uJudge, text);
  const uint64_t u = connectWith(conn);
  if (bAutoOff) {
    runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
    snprintf(text, sizeof text, "INSERT INTO %s VALUES (1)", own);
    runOk(u, text);
  }
  return u;
}

static const char* const ANSI = "\"tmode\":\"ANSI\"";
static const char* const QUEL = "\"tmode\":\"QUEL\"";

static void runLost(void) {
  const struct Case cases[] = {
      {"batch, QUEL, auto-commit, the second segment's line lost", BATCH, QUEL, 0, 2,
       {"[Error 528]", "rows 16384 through 40000 of a batch",
        "[Error 598] [SQLState 40003] The outcome of rows 16384 through 32766"},
       NULL, 0},
      {"batch, QUEL, auto-commit, the first segment's line lost", BATCH, QUEL, 0, 1,
       {"rows 1 through 40000 of a batch", "[Error 598] [SQLState 40003] The outcome of rows 1 through 16383", NULL},
       NULL, 0},
      {"batch, ANSI, auto-commit, the second segment's line lost", BATCH, ANSI, 0, 2,
       {"rows 1 through 40000 of a batch", NULL, NULL}, "[Error 598]", 0},
      {"batch, QUEL, in a transaction, the second segment's line lost", BATCH, QUEL, 1, 2,
       {"rows 1 through 40000 of a batch", NULL, NULL}, "[Error 598]", 0},
      {"CSV import, QUEL, auto-commit, the first segment's line lost", FILE_IMPORT, QUEL, 0, 1,
       {"[Error 598] [SQLState 40003] The outcome of rows 1 through 16381", "[Error 308]", NULL},
       "none of these rows were inserted", 0},
      {"CSV import, ANSI, auto-commit, the second segment's line lost", FILE_IMPORT, ANSI, 0, 2,
       {"[Error 309]", NULL, NULL}, "[Error 598]", 0},
      {"the commit of a transaction, QUEL", COMMIT_LOST, QUEL, 1, 1, {"[Error 599] [SQLState 08007]", NULL, NULL},
       NULL, 0},
      {"an auto-commit INSERT, QUEL (its own transaction)", INSERT_AUTO, QUEL, 0, 1,
       {"[Error 598] [SQLState 40003] The outcome of rows 1 through 1", "[Error 301] [SQLState 08S01]", NULL}, NULL,
       0},
      {"an auto-commit INSERT, ANSI (in the session's transaction, gone with it)", INSERT_AUTO, ANSI, 0, 1,
       {"[Error 301] [SQLState 08S01]", NULL, NULL}, "[Error 598]", 0},
      {"the commit of a transaction, ANSI", COMMIT_LOST, ANSI, 1, 1, {"[Error 599] [SQLState 08007]", NULL, NULL},
       NULL, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) runCase((int)i + 1, &cases[i]);
  /* A commit the application writes as text, with comments and a
     semicolon, whose line is lost: told that it may have committed (599),
     as the commit directive is; the drop marker rides in a comment. */
  const struct {
    const char* conn;
    const char* text; /* %s: the marker */
  } texts[] = {
      {ANSI, "/* app */ COMMIT /* %s */"},
      {ANSI, "COMMIT -- end %s"},
      {ANSI, "commit work; /* %s */"},
      {QUEL, "ET -- end %s"},
      {QUEL, "/* %s */ END TRANSACTION;"},
      /* the commit first or in the middle of the request */
      {ANSI, "COMMIT; SELECT 1 /* %s */"},
      {ANSI, "SELECT 1; COMMIT WORK; SELECT 2 -- %s"},
      {QUEL, "ET; SELECT 1 /* %s */"},
      {QUEL, "SELECT 1; ET; BT -- %s"},
  };
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    char table[32], marker[32], commit[200], text[300];
    snprintf(table, sizeof table, "ct%zu", i + 1);
    snprintf(marker, sizeof marker, "QM_DROP#ct%zu@1", i + 1);
    snprintf(commit, sizeof commit, texts[i].text, marker);
    snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
    runOk(g_uJudge, text);
    const uint64_t u = connectWith(texts[i].conn);
    runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
    snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (1, 'v1')", table);
    runOk(u, text);
    char* err = runText(u, commit, NULL, 0);
    if (!contains(err, "[Error 599] [SQLState 08007]")) {
      fprintf(stderr, "told: %.3000s\n", err ? err : "success");
      fail(commit, "a commit whose answer was lost is not told that it may have committed (599)");
    }
    judgeRows(commit, table, 1, err);
    printf("%s whose line was lost: told 599\n", commit);
    fflush(stdout);
    hwFreePointer(0, err);
    closeConnection(u);
  }
}

static void runNotice(void) {
  char quel[200], ansi[200];
  snprintf(quel, sizeof quel, "%s,\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"", QUEL);
  snprintf(ansi, sizeof ansi, "%s,\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"", ANSI);
  const struct Case cases[] = {
      {"batch, QUEL, auto-commit, reconnected after the second segment's line was lost", BATCH, quel, 0, 2,
       {"rows 16384 through 40000 of a batch", "[Error 598] [SQLState 40003] The outcome of rows 16384 through 32766",
        "[Error 308] [SQLState HY000] A failure occurred while executing row 32767"},
       NULL, 1},
      {"batch, ANSI, auto-commit, reconnected after the second segment's line was lost", BATCH, ansi, 0, 2,
       {"rows 16384 through 40000 of a batch", "[Error 598] [SQLState 40003] The outcome of rows 16384 through 32766",
        NULL},
       NULL, 1},
      {"CSV import, QUEL, auto-commit, reconnected after the first segment's line was lost", FILE_IMPORT, quel, 0, 1,
       {"[Error 598] [SQLState 40003] The outcome of rows 1 through 16381", "[Error 308]", NULL},
       "none of these rows were inserted", 0},
      {"the commit of a transaction, ANSI, reconnected", COMMIT_LOST, ansi, 1, 1,
       {"[Error 599] [SQLState 08007]", NULL, NULL}, NULL, 0},
      {"an INSERT in a transaction, QUEL, reconnected after it ran and its line was lost", INSERT_IN_TX, quel, 1, 1,
       {"[Error 598] [SQLState 40003] The outcome of rows 1 through 1", "[Error 393]", NULL}, NULL, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) runCase((int)i + 1, &cases[i]);
}

/* ---- a cancel or time-out once the work is done ---- */

/* A cancel, or request_timeout, whose Abort crosses the answer of a request
   that ran to its end (the server holds that answer until the Abort comes,
   then sends it and the Abort's own answer): the Abort ended nothing, and
   the request's answer tells what is in. ANSI and QUEL mode, with
   auto-commit (in ANSI mode the request runs inside the session's
   transaction and the driver commits it after its answer) and without (a
   row of its own inserted first, the commit after the call): an INSERT, a
   batch whose first segment's answer crosses (told: the rows after that
   segment were not sent), a CSV import's first segment, auto-commit off
   the commit itself and, with a small answer size, an INSERT and a SELECT
   whose answer's first slice crosses (told: interrupted, the rest of the
   rows ended by the Abort, the statements' work standing). Told done, it is in; told not in, it is not; the
   connection runs the next request, and the open transaction lives on and
   commits (its own row is in after the commit) unless the call said that
   it ended. */
static void runCancelAfterWork(void) {
  static const char* const kBatchRest = "rows 16384 through 40000 of a batch";
  static const char* const kStands = "the Abort ended the rest of its answer, and the work of its statements stands";
  /* The statuses of the segment's rows were in the rest of its answer. */
  static const char* const kUntold = "[Error 598] [SQLState 40003] The outcome of rows 1 through ";
  const struct {
    const char* what;
    enum Road road; /* INSERT_AUTO: one INSERT; COMMIT_LOST: the commit after one row */
    const char* conn;
    int bAutoCommitOff;
    int bTimeout;
    const char* want; /* a part of the error; none: success */
    int bSmall;       /* a small answer size: a batch's segment answers in slices */
  } cases[] = {
      {"an INSERT whose answer crossed a cancel, ANSI, auto-commit", INSERT_AUTO, ANSI, 0, 0, NULL},
      {"an INSERT whose answer crossed request_timeout, ANSI, auto-commit", INSERT_AUTO, ANSI, 0, 1, NULL},
      {"a batch whose first segment's answer crossed a cancel, ANSI, auto-commit", BATCH, ANSI, 0, 0, kBatchRest},
      {"a batch whose first segment's answer crossed request_timeout, ANSI, auto-commit", BATCH, ANSI, 0, 1,
       kBatchRest},
      {"a CSV import whose first segment's answer crossed a cancel, ANSI, auto-commit", FILE_IMPORT, ANSI, 0, 0,
       "[Error 308] [SQLState HY000] A failure occurred while executing row 16382"},
      {"an INSERT whose answer crossed a cancel, QUEL, auto-commit", INSERT_AUTO, QUEL, 0, 0, NULL},
      {"a batch whose first segment's answer crossed a cancel, QUEL, auto-commit", BATCH, QUEL, 0, 0, kBatchRest},
      {"an INSERT whose answer crossed a cancel, ANSI, in a transaction", INSERT_AUTO, ANSI, 1, 0, NULL},
      {"a batch whose first segment's answer crossed a cancel, ANSI, in a transaction", BATCH, ANSI, 1, 0,
       kBatchRest},
      {"the commit whose answer crossed a cancel, ANSI", COMMIT_LOST, ANSI, 1, 0, NULL},
      {"an INSERT whose answer crossed a cancel, QUEL, in a transaction", INSERT_AUTO, QUEL, 1, 0, NULL},
      {"a batch whose first segment's answer crossed a cancel, QUEL, in a transaction", BATCH, QUEL, 1, 0,
       kBatchRest},
      {"a batch whose first segment's answer crossed request_timeout, QUEL, in a transaction", BATCH, QUEL, 1, 1,
       kBatchRest},
      {"a CSV import whose first segment's answer crossed a cancel, QUEL, in a transaction", FILE_IMPORT, QUEL, 1, 0,
       "[Error 308] [SQLState HY000] A failure occurred while executing row 16382"},
      {"the commit whose answer crossed a cancel, QUEL", COMMIT_LOST, QUEL, 1, 0, NULL},
      {"an INSERT and a SELECT whose first slice crossed a cancel, QUEL, auto-commit", INSERT_SELECT, QUEL, 0, 0,
       kStands},
      {"an INSERT and a SELECT whose first slice crossed a cancel, ANSI, auto-commit", INSERT_SELECT, ANSI, 0, 0,
       kStands},
      {"an INSERT and a SELECT whose first slice crossed a cancel, QUEL, in a transaction", INSERT_SELECT, QUEL, 1, 0,
       kStands},
      {"an INSERT and a SELECT whose first slice crossed a cancel, ANSI, in a transaction", INSERT_SELECT, ANSI, 1, 0,
       kStands},
      {"an INSERT and a SELECT whose first slice crossed request_timeout, QUEL, in a transaction", INSERT_SELECT, QUEL,
       1, 1, kStands},
      {"a batch whose first segment's first slice crossed a cancel, ANSI, in a transaction", BATCH, ANSI, 1, 0,
       kUntold, 1},
      {"a batch whose first segment's first slice crossed a cancel, QUEL, auto-commit", BATCH, QUEL, 0, 0, kUntold, 1},
      {"a CSV import whose first segment's first slice crossed a cancel, ANSI, in a transaction", FILE_IMPORT, ANSI, 1,
       0, kUntold, 1},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char table[32], own[32], text[1024], conn[200];
    snprintf(table, sizeof table, "h%zu", i + 1);
    snprintf(own, sizeof own, "h%zum", i + 1);
    /* A small answer size: the SELECT's rows, or a segment's statuses, come in
       several slices. */
    snprintf(conn, sizeof conn, "%s%s%s", cases[i].conn, cases[i].bTimeout ? ",\"request_timeout\":\"1\"" : "",
             cases[i].road == INSERT_SELECT || cases[i].bSmall ? ",\"max_message_body\":\"65536\"" : "");
    const uint64_t u = trialConnection(table, own, conn, cases[i].bAutoCommitOff);
    struct Held h = {u, countEvents("hold ")};
    pthread_t t;
    if (!cases[i].bTimeout) pthread_create(&t, NULL, cancelWhenHeld, &h);
    int n = 0;
    char* err = NULL;
    if (cases[i].road == COMMIT_LOST) {
      /* The row goes in unheld; the commit after it meets the hold
         (QM_AT_END). */
      n = 1;
      snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (1, 'v1') /* QM_AT_END */", table);
      runOk(u, text);
      err = runText(u, "{fn quelmark_commit}", NULL, 0);
    } else {
      err = insertRows(u, cases[i].road, table, "/* QM_HOLD */", "held.csv", &n);
    }
    if (!cases[i].bTimeout) pthread_join(t, NULL);
    if (cases[i].want ? !contains(err, cases[i].want) : err != NULL) {
      fprintf(stderr, "told: %.4000s\n", err ? err : "success");
      fail(cases[i].what, cases[i].want ? cases[i].want : "success");
    }
    char* e2 = runText(u, "SELECT 1", NULL, 0); /* the connection goes on */
    if (e2) fail("the request after it", e2);
    if (cases[i].bAutoCommitOff) {
      /* The transaction the call ran in lives on, unless the call said it
         ended: its own row and the call's rows commit. */
      const int bEnded = contains(err, "[Error 3110]") || contains(err, "ended with the session");
      e2 = runText(u, "{fn quelmark_commit}", NULL, 0);
      if (e2) fail("the commit after it", e2);
      snprintf(text, sizeof text, "SELECT COUNT(*) FROM %sm", table);
      if (queryNumber(g_uJudge, text) != !bEnded) {
        fprintf(stderr, "told: %.4000s\n", err ? err : "success");
        fail(cases[i].what, bEnded ? "the transaction told ended committed" : "the open transaction was lost");
      }
    }
    judgeRows(cases[i].what, table, n, err);
    printf("%s: told what it did\n", cases[i].what);
    fflush(stdout);
    if (err) hwFreePointer(0, err);
    closeConnection(u);
  }
}

/* ---- a transaction the database rolled back across a reconnection ----

   The server (--fault rnp) drops the line of a marked request, before or
   after it runs, by its switch; the client reconnects (reconnect_count=3)
   and the recoverable network protocol fetches the kept answer or sends the
   request again. With --reconnect-window 0 the server has rolled the
   session's open transaction back by then (as a database may at any time):
   work it rolled back is never told done. Every request kind in ANSI and
   QUEL mode, with auto-commit on, and off after an INSERT into a table of
   its own (the transaction's earlier work), then the commit directive:
   an INSERT, the second of the three segments of a batch and the second of
   the two segments of a CSV import. `kept`: the server keeps the
   transaction (its default window): every step is told success, every row
   in. */
static void runTxLost(int bKept) {
  /* Requests whose statement that ends the transaction is not their last,
     auto-commit off, row 1 in the open transaction before them: told
     success, every row is in; told that the database rolled the
     transaction back (580, or its own 3120), none; told that it rolled back
     the transaction the request opened after its commit (584), the rows
     before that commit; told that the outcome is unknown, either. */
  const struct {
    const char* mode;
    const char* text; /* %1$s the table, %2$s the drop marker */
    int nBeforeEnd;   /* rows 1..n are in once the ending statement ran */
    int nAll;         /* rows 1..n once the whole request ran */
  } ends[] = {
      {"QUEL", "ET; SELECT 1 /* %2$s */ -- %1$s", 1, 1},
      {"QUEL", "INSERT INTO %1$s VALUES (2); ET; INSERT INTO %1$s VALUES (3) /* %2$s */", 2, 3},
      {"ANSI", "COMMIT; SELECT 1 /* %2$s */ -- %1$s", 1, 1},
      {"ANSI", "INSERT INTO %1$s VALUES (2); COMMIT; INSERT INTO %1$s VALUES (3) /* %2$s */", 2, 3},
  };
  for (size_t i = 0; i < sizeof ends / sizeof ends[0]; ++i) {
    char table[32], marker[32], text[400], conn[200], what[400];
    snprintf(table, sizeof table, "le_%zu", i + 1);
    snprintf(marker, sizeof marker, "QM_DROP#le%zu@1", i + 1);
    snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER)", table);
    runOk(g_uJudge, text);
    snprintf(conn, sizeof conn, "\"tmode\":\"%s\",\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"",
             ends[i].mode);
    const uint64_t u = connectWith(conn);
    runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
    snprintf(text, sizeof text, "INSERT INTO %s VALUES (1)", table);
    runOk(u, text);
    snprintf(text, sizeof text, ends[i].text, table, marker);
    snprintf(what, sizeof what, "%s, %s", ends[i].mode, text);
    char* err = runText(u, text, NULL, 0);
    char* errCommit = err ? NULL : runText(u, "{fn quelmark_commit}", NULL, 0);
    const char* told = err ? err : errCommit;
    unsigned char in[4];
    tableRows(table, 3, in);
    int nWant = -1; /* -1: either */
    if (!told) nWant = ends[i].nAll;
    else if (contains(told, "[Error 584]")) nWant = ends[i].nBeforeEnd;
    else if (contains(told, "[SQLState 40001]")) nWant = 0; /* 580, or the database's own (3120) */
    else if (!toldEither(told)) fail(what, told);
    if (bKept && told) fail(what, told);
    for (int r = 1; r <= 3 && nWant >= 0; ++r)
      if (in[r] != (r <= nWant)) {
        fprintf(stderr, "told: %.3000s\n", told ? told : "success");
        fail(what, in[r] ? "a row told not in is in" : "a row told in is not in");
      }
    const char* code = told ? strstr(told, "[Error ") : NULL;
    printf("%s: told %.*s\n", what, code ? 11 : 7, code ? code : "success");
    fflush(stdout);
    if (err) hwFreePointer(0, err);
    if (errCommit) hwFreePointer(0, errCommit);
    closeConnection(u);
  }
  int nCase = 0;
  for (int m = 0; m < 2; ++m) {
    for (int bAutoOff = 0; bAutoOff <= 1; ++bAutoOff) {
      for (int r = 0; r < 3; ++r) {
        const enum Road road = r == 0 ? INSERT_AUTO : r == 1 ? BATCH : FILE_IMPORT;
        const char* mode = m == 0 ? "ANSI" : "QUEL";
        char table[32], earlier[32], text[1024], marks[64], csv[32], what[200], conn[200];
        ++nCase;
        snprintf(table, sizeof table, "l%d", nCase);
        snprintf(earlier, sizeof earlier, "le%d", nCase);
        snprintf(csv, sizeof csv, "lost%d.csv", nCase);
        snprintf(marks, sizeof marks, "/* QM_DROP#l%d@%d */", nCase, road == INSERT_AUTO ? 1 : 2);
        snprintf(what, sizeof what, "%s, auto-commit %s, %s losing its line", mode, bAutoOff ? "off" : "on",
                 road == INSERT_AUTO ? "an INSERT" : road == BATCH ? "a batch's second segment"
                                                                   : "a CSV import's second segment");
        snprintf(conn, sizeof conn, "\"tmode\":\"%s\",\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"", mode);
        const uint64_t u = trialConnection(table, earlier, conn, bAutoOff);
        int n = 0;
        char* err = insertRows(u, road, table, marks, csv, &n);
        char* errCommit = bAutoOff ? runText(u, "{fn quelmark_commit}", NULL, 0) : NULL;
        if (bKept && (err || errCommit)) {
          fprintf(stderr, "told: %.3000s\ncommit: %.3000s\n", err ? err : "success", errCommit ? errCommit : "success");
          fail(what, "a step failed although the server kept the transaction");
        }
        /* The rows are in when the request and the commit that followed it
           were told so; the earlier work too, unless a step told the
           transaction rolled back (SQLSTATE 40001). */
        judgeRows(what, table, n, err ? err : errCommit);
        if (bAutoOff) {
          unsigned char in[2];
          tableRows(earlier, 1, in);
          const int bRolledBack = contains(err, "[SQLState 40001]") || contains(errCommit, "[SQLState 40001]");
          const int bEither = toldEither(errCommit) && !bRolledBack;
          if (!bEither && in[1] != (!bRolledBack && !errCommit)) {
            fprintf(stderr, "told: %.3000s\ncommit: %.3000s\n", err ? err : "success",
                    errCommit ? errCommit : "success");
            fail(what, in[1] ? "the transaction's earlier row is in although it was told rolled back"
                             : "the transaction's earlier row is not in although its commit was told done");
          }
        }
        printf("%s: told %s\n", what, err ? "its failure" : errCommit ? "the commit's failure" : "success");
        fflush(stdout);
        if (err) hwFreePointer(0, err);
        if (errCommit) hwFreePointer(0, errCommit);
        closeConnection(u);
      }
    }
  }
}

/* ---- a reconnect inside a transaction ---- */

struct TxStep {
  char* err;
};

/* Auto-commit off: INSERT 1 row (1), INSERT 100 rows (2..101, a batch),
   INSERT 1 row (102), then COMMIT or ROLLBACK; the line dropped at step
   nDropAt (2 or 3). Judged: after a COMMIT told success every row of a step
   told success is in and none of a step told failure, unless the failure
   says its outcome is unknown; after a ROLLBACK told success none is in. */
static void runTxCase(int nCase, const char* mode, int nDropAt, int bCommit) {
  char table[32], text[512], what[200];
  snprintf(table, sizeof table, "x%d", nCase);
  snprintf(what, sizeof what, "%s transaction, the line dropped at step %d, then %s", mode, nDropAt,
           bCommit ? "COMMIT" : "ROLLBACK");
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
  runOk(g_uJudge, text);
  char conn[300];
  snprintf(conn, sizeof conn, "\"tmode\":\"%s\",\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"", mode);
  const uint64_t u = connectWith(conn);
  runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  char* errs[4] = {NULL, NULL, NULL, NULL};
  const char* mark[4] = {"", "", "", ""};
  char tag[40];
  snprintf(tag, sizeof tag, "/* QM_DROP#t%d */", nCase);
  mark[nDropAt - 1] = tag;
  snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (1, 'v1') %s", table, mark[0]);
  errs[0] = runText(u, text, NULL, 0);
  uint64_t uSize = 0;
  char* block = bindBlock(2, 100, &uSize);
  snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (?, ?) %s", table, mark[1]);
  errs[1] = runText(u, text, block, uSize);
  free(block);
  snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (102, 'v102') %s", table, mark[2]);
  errs[2] = runText(u, text, NULL, 0);
  errs[3] = runText(u, bCommit ? "{fn quelmark_commit}" : "{fn quelmark_rollback}", NULL, 0);
  unsigned char in[103];
  tableRows(table, 102, in);
  const int first[3] = {1, 2, 102}, last[3] = {1, 101, 102};
  for (int s = 0; s < 3; ++s) {
    int nIn = 0;
    for (int r = first[s]; r <= last[s]; ++r) nIn += in[r];
    const int nAll = last[s] - first[s] + 1;
    const int bUnknown = contains(errs[s], "[Error 598]") || contains(errs[s], "[Error 599]");
    char detail[300];
    snprintf(detail, sizeof detail, "step %d told %s, end told %s; %d of its %d rows are in", s + 1,
             errs[s] ? errs[s] : "success", errs[3] ? errs[3] : "success", nIn, nAll);
    if (!errs[3] && bCommit && !bUnknown && nIn != (errs[s] ? 0 : nAll)) fail(what, detail);
    if (!errs[3] && !bCommit && nIn != 0) fail(what, detail);
    if (errs[3] && !contains(errs[3], "[Error 599]") && nIn != 0) fail(what, detail);
  }
  /* The driver and the server together: the line lost before a step that
     the recovery resends keeps every row, and the transaction with it. */
  for (int s = 0; s < 4; ++s)
    if (errs[s]) fail(what, errs[s]);
  int nIn = 0;
  for (int r = 1; r <= 102; ++r) nIn += in[r];
  if (nIn != (bCommit ? 102 : 0)) {
    char d[64];
    snprintf(d, sizeof d, "%d rows in the table", nIn);
    fail(what, d);
  }
  printf("%s: told success, %d rows in\n", what, nIn);
  fflush(stdout);
  closeConnection(u);
}

static void runTx(void) {
  int nCase = 0;
  for (int m = 0; m < 2; ++m)
    for (int nDropAt = 2; nDropAt <= 3; ++nDropAt)
      for (int bCommit = 1; bCommit >= 0; --bCommit) runTxCase(++nCase, m == 0 ? "ANSI" : "QUEL", nDropAt, bCommit);
}

/* ---- the sweep (by hand) ----

   Every request kind, with the fault the server's configuration gives at
   each of its steps, judged by the table: a verdict per trial, counted. */

enum Kind { K_INSERT, K_BATCH, K_FILE, K_COMMIT, K_ROLLBACK, K_COUNT };
static const char* const KIND_NAMES[] = {"auto-commit INSERT", "batch of 40000", "CSV import of 20000",
                                         "INSERT then COMMIT", "INSERT then ROLLBACK"};
enum Fault { F_LOST, F_CUT, F_CANCEL, F_TIMEOUT };
static const char* const FAULT_NAMES[] = {"lost line", "line cut in the answer", "cancel", "request_timeout"};

struct Cancel {
  uint64_t uConn;
  int nDelayMs;
};
static void* cancelAfter(void* arg) {
  const struct Cancel* c = arg;
  struct timespec ts = {c->nDelayMs / 1000, (long)(c->nDelayMs % 1000) * 1000000L};
  nanosleep(&ts, NULL);
  char* err = NULL;
  hwCancelRequest(0, c->uConn, &err);
  if (err) hwFreePointer(0, err);
  return NULL;
}

static int g_nTrials, g_nBad, g_nEitherBare;

/* One trial: kind k in tmode, the fault at step nStep (lost line, cut: the
   server's drop switch; cancel: after nParam ms; time-out: request_timeout
   1 against a held answer of step nStep). */
static void sweepTrial(int nTrial, enum Kind k, const char* tmode, enum Fault f, int nStep, int nParam,
                       const char* reconnect) {
  char table[32], text[1024], marks[160], conn[300];
  snprintf(table, sizeof table, "w%d", nTrial);
  snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
  runOk(g_uJudge, text);
  snprintf(conn, sizeof conn, "\"tmode\":\"%s\"%s%s%s", tmode, *reconnect ? "," : "", reconnect,
           f == F_TIMEOUT ? ",\"request_timeout\":\"1\"" : "");
  const uint64_t u = connectWith(conn);
  const int bTwoSteps = k == K_COMMIT || k == K_ROLLBACK || k == K_INSERT;
  /* The marks of a step's text: the drop (with the step as its count) and
     the cut; a held answer for the time-out's step and every step of a
     cancel; the end of a transaction as step 2 of two. */
  const char* tag = "";
  char dropMarks[120] = "", endMarks[120] = "";
  if (f == F_LOST || f == F_CUT) {
    char cut[24] = "";
    if (f == F_CUT) snprintf(cut, sizeof cut, " QM_CUT=%d", nParam);
    if (bTwoSteps && nStep == 2) {
      snprintf(endMarks, sizeof endMarks, "QM_AT_END#w%d%s", nTrial, cut);
    } else {
      snprintf(dropMarks, sizeof dropMarks, "QM_DROP#w%d@%d%s", nTrial, bTwoSteps ? 1 : nStep, cut);
    }
  } else if (f == F_CANCEL || nStep == 1 || !bTwoSteps) {
    snprintf(dropMarks, sizeof dropMarks, "QM_HOLD");
    if (f == F_CANCEL || nStep == 2) snprintf(endMarks, sizeof endMarks, "QM_AT_END#w%d", nTrial);
  } else {
    snprintf(endMarks, sizeof endMarks, "QM_AT_END#w%d", nTrial);
  }
  (void)tag;
  snprintf(marks, sizeof marks, "/* %s %s */", dropMarks, endMarks);
  if (k == K_COMMIT || k == K_ROLLBACK) runOk(u, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
  pthread_t t;
  struct Cancel c = {u, nParam};
  if (f == F_CANCEL) pthread_create(&t, NULL, cancelAfter, &c);
  char* errEnd = NULL;
  int n = 0;
  char* err = insertRows(u, k == K_BATCH ? BATCH : k == K_FILE ? FILE_IMPORT : INSERT_AUTO, table, marks, "sweep.csv", &n);
  if (k == K_COMMIT || k == K_ROLLBACK)
    errEnd = runText(u, k == K_COMMIT ? "{fn quelmark_commit}" : "{fn quelmark_rollback}", NULL, 0);
  if (f == F_CANCEL) pthread_join(t, NULL);
  /* The connection goes on: an auto-commit request after it commits what
     its transaction still holds (nothing that was told not in). */
  if (k != K_COMMIT && k != K_ROLLBACK) {
    char* e2 = runText(u, "SELECT 1", NULL, 0);
    if (e2) hwFreePointer(0, e2);
  }
  char why[300] = "";
  int bad = 0;
  if (k == K_BATCH || k == K_FILE || k == K_INSERT) {
    bad = verdictRows(table, n, err, why, sizeof why);
    if (!bad && k == K_INSERT && err && toldEither(err) && !contains(err, "[Error 599]") &&
        !contains(err, "[Error 598]")) {
      ++g_nEitherBare;
      fprintf(stderr, "LOST LINE ONLY: %s %s, %s at step %d: %.300s\n", tmode, KIND_NAMES[k], FAULT_NAMES[f], nStep,
              err);
    }
  } else {
    unsigned char in[2];
    tableRows(table, 1, in);
    if (k == K_ROLLBACK) {
      if (in[1]) snprintf(why, sizeof why, "the row is in after a ROLLBACK"), bad = 1;
    } else {
      /* After COMMIT: success after a step told done means in; a commit
         told of unknown outcome, or an INSERT whose line was lost before a
         commit that succeeded, either way; any other failure means out. */
      const int bEither = contains(errEnd, "[Error 599]") || (!errEnd && err && toldEither(err));
      const int bIn = !err && !errEnd;
      if (!bEither && bIn != (in[1] != 0)) {
        snprintf(why, sizeof why, "the row is %s the table but the INSERT and the COMMIT were told %s and %s",
                 in[1] ? "in" : "not in", err ? "a failure" : "success", errEnd ? "a failure" : "success");
        bad = 1;
      }
    }
  }
  ++g_nTrials;
  if (bad) {
    ++g_nBad;
    if (g_nBad <= 20)
      fprintf(stderr, "INCONSISTENT: %s %s, %s at step %d (%d), %s: %s\n  told: %.1500s\n  end: %.1500s\n",
              tmode, KIND_NAMES[k], FAULT_NAMES[f], nStep, nParam, *reconnect ? "reconnect" : "no reconnect", why,
              err ? err : "success", errEnd ? errEnd : "-");
  }
  if (err) hwFreePointer(0, err);
  if (errEnd) hwFreePointer(0, errEnd);
  closeConnection(u);
}

/* ---- the crossing sweep (by hand) ----

   A cancel at a moment of a request that may cross its answer: with the
   answer held until the Abort comes (QM_HOLD, the server's hold-answer
   switch), or at a delay from the call's start with nothing held. ANSI
   and QUEL, auto-commit on and off (a row of the transaction's own first,
   the commit after the call), an INSERT, a batch of 40000 rows and (auto-
   commit off) the commit itself. Judged by the tables after the commit:
   rows told in are in, rows told not in are not, and the transaction's own
   row is in unless the call said the transaction ended. */

enum { X_INSERT, X_BATCH, X_COMMIT, X_KINDS };
static const char* const X_NAMES[] = {"INSERT", "batch", "commit"};
static int g_xTrials[2][2][X_KINDS][2], g_xBad[2][2][X_KINDS][2];

static int toldTransactionEnded(const char* err) {
  return contains(err, "[Error 3110]") || contains(err, "ended with the session") || contains(err, "[Error 570]");
}

static void crossingTrial(int nTrial, int m, int bOff, int k, int bHold, int nDelayMs) {
  char table[32], own[32], text[1024], conn[100];
  const char* tmode = m == 0 ? "ANSI" : "QUEL";
  snprintf(table, sizeof table, "x%d", nTrial);
  snprintf(own, sizeof own, "x%dm", nTrial);
  snprintf(conn, sizeof conn, "\"tmode\":\"%s\"", tmode);
  const uint64_t u = trialConnection(table, own, conn, bOff);
  int n = 0;
  char* err = NULL;
  char* errCommit = NULL;
  pthread_t t;
  struct Held h = {u, countEvents("hold ")};
  struct Cancel c = {u, nDelayMs};
  if (k == X_COMMIT) {
    n = 1;
    snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (1, 'v1') %s", table, bHold ? "/* QM_AT_END */" : "");
    runOk(u, text);
  }
  pthread_create(&t, NULL, bHold ? cancelWhenHeld : cancelAfter, bHold ? (void*)&h : (void*)&c);
  if (k == X_COMMIT) err = runText(u, "{fn quelmark_commit}", NULL, 0);
  else err = insertRows(u, k == X_BATCH ? BATCH : INSERT_AUTO, table, bHold ? "/* QM_HOLD */" : "", "x.csv", &n);
  pthread_join(t, NULL);
  const int bEnded = toldTransactionEnded(err);
  char why[300] = "";
  int bad = 0;
  if (bOff && k != X_COMMIT) {
    errCommit = runText(u, "{fn quelmark_commit}", NULL, 0);
    if (errCommit && !bEnded) snprintf(why, sizeof why, "the commit after it failed"), bad = 1;
  } else {
    char* e2 = runText(u, "SELECT 1", NULL, 0);
    if (e2 && !bEnded && !toldEither(err)) snprintf(why, sizeof why, "the request after it failed"), bad = 1;
    if (e2) hwFreePointer(0, e2);
  }
  if (!bad) {
    if (k == X_COMMIT) {
      unsigned char in[2];
      tableRows(table, 1, in);
      const int bEither = contains(err, "[Error 599]");
      if (!bEither && (err == NULL) != (in[1] != 0))
        snprintf(why, sizeof why, "the row is %s the table, the commit told %s", in[1] ? "in" : "not in",
                 err ? "a failure" : "success"),
            bad = 1;
    } else {
      bad = verdictRows(table, n, err, why, sizeof why);
    }
  }
  if (!bad && bOff && !toldEither(err)) {
    /* The transaction's own row: in unless the call said it ended (a
       commit told done took it in; told failed, the database rolled back). */
    snprintf(text, sizeof text, "SELECT COUNT(*) FROM %sm", table);
    const int64_t nMark = queryNumber(g_uJudge, text);
    const int bWant = k == X_COMMIT ? err == NULL : !bEnded;
    if (nMark != bWant)
      snprintf(why, sizeof why, "the transaction's own row is %s", nMark ? "in" : "not in"), bad = 1;
  }
  ++g_xTrials[m][bOff][k][bHold];
  if (bad) {
    ++g_xBad[m][bOff][k][bHold];
    if (++g_nBad <= 20)
      fprintf(stderr, "INCONSISTENT: %s, auto-commit %s, %s, %s: %s\n  told: %.1500s\n  commit: %.600s\n", tmode,
              bOff ? "off" : "on", X_NAMES[k], bHold ? "held" : "no hold", why, err ? err : "success",
              errCommit ? errCommit : "-");
  }
  ++g_nTrials;
  if (err) hwFreePointer(0, err);
  if (errCommit) hwFreePointer(0, errCommit);
  closeConnection(u);
}

/* outcomehost <scratch> crossing [rounds]: the server started with
   --fault hold-answer=MS and --events (QM_EVENTS). No hold: cancels at
   0..300 ms, moved each round. */
static void runCrossing(int argc, char** argv) {
  const int nRounds = argc > 3 ? atoi(argv[3]) : 1;
  static const int delays[] = {0, 3, 8, 15, 30, 60, 120, 300};
  const int nDelays = (int)(sizeof delays / sizeof delays[0]);
  int nTrial = 0;
  for (int round = 0; round < nRounds; ++round)
    for (int m = 0; m < 2; ++m)
      for (int bOff = 0; bOff < 2; ++bOff)
        for (int k = 0; k < X_KINDS; ++k) {
          if (k == X_COMMIT && !bOff) continue;
          crossingTrial(++nTrial, m, bOff, k, 1, 0);
          for (int d = 0; d < nDelays; ++d) {
            const int nDelay = delays[d] + (round * 7) % (delays[d] / 2 + 1);
            crossingTrial(++nTrial, m, bOff, k, 0, nDelay);
          }
        }
  printf("| mode | auto-commit | request | moment | trials | inconsistent |\n|---|---|---|---|---|---|\n");
  for (int m = 0; m < 2; ++m)
    for (int bOff = 0; bOff < 2; ++bOff)
      for (int k = 0; k < X_KINDS; ++k)
        for (int bHold = 1; bHold >= 0; --bHold)
          if (g_xTrials[m][bOff][k][bHold])
            printf("| %s | %s | %s | %s | %d | %d |\n", m == 0 ? "ANSI" : "QUEL", bOff ? "off" : "on", X_NAMES[k],
                   bHold ? "held" : "0-300 ms", g_xTrials[m][bOff][k][bHold], g_xBad[m][bOff][k][bHold]);
  printf("crossing: %d trials, %d inconsistent\n", g_nTrials, g_nBad);
}

/* outcomehost <scratch> sweep lost|cut|cancel|timeout [reconnect] [rounds]: the
   faults of the server's configuration (drop-before-exec or drop-after-exec
   for lost; drop-after-exec for cut; hold-answer for cancel and timeout). */
static void runSweep(int argc, char** argv) {
  const char* what = argc > 3 ? argv[3] : "lost";
  const int bReconnect = argc > 4 && strcmp(argv[4], "reconnect") == 0;
  const int nRounds = argc > 5 ? atoi(argv[5]) : 1;
  const char* reconnect = bReconnect ? "\"reconnect_count\":\"3\",\"reconnect_interval\":\"1\"" : "";
  const enum Fault f = strcmp(what, "cut") == 0      ? F_CUT
                       : strcmp(what, "cancel") == 0  ? F_CANCEL
                       : strcmp(what, "timeout") == 0 ? F_TIMEOUT
                                                      : F_LOST;
  static const int steps[K_COUNT] = {2, 3, 2, 2, 2};
  static const int cuts[] = {0, 8, 30, 51, 52, 53, 60, 70, 90};
  int nTrial = 0;
  for (int round = 0; round < nRounds; ++round) {
    for (int m = 0; m < 2; ++m) {
      const char* tmode = m == 0 ? "ANSI" : "QUEL";
      for (int k = 0; k < K_COUNT; ++k) {
        const int nParams = f == F_CUT ? (int)(sizeof cuts / sizeof cuts[0]) : f == F_CANCEL ? 8 : 1;
        for (int nStep = 1; nStep <= steps[k]; ++nStep) {
          if (f == F_CANCEL && nStep > 1) break; /* the delay picks the step */
          for (int p = 0; p < nParams; ++p) {
            const int nParam = f == F_CUT ? cuts[p] : f == F_CANCEL ? (p * 173 + round * 61) % 1300 : 0;
            sweepTrial(++nTrial, (enum Kind)k, tmode, f, nStep, nParam, reconnect);
          }
        }
      }
    }
  }
  printf("sweep %s%s: %d trials, %d inconsistent, %d auto-commit INSERTs told only a lost line\n", what,
         bReconnect ? " reconnect" : "", g_nTrials, g_nBad, g_nEitherBare);
}

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: outcomehost <scratch folder> lost|notice|tx", NULL);
  setServerParams("");
  snprintf(g_scratch, sizeof g_scratch, "%s", argv[1]);
  (void)mkdir(g_scratch, 0700);
  clearEvents();
  g_uJudge = connectWith("");
  const char* mode = argv[2];
  if (strcmp(mode, "lost") == 0) {
    runLost();
  } else if (strcmp(mode, "notice") == 0) {
    runNotice();
  } else if (strcmp(mode, "tx") == 0) {
    runTx();
  } else if (strcmp(mode, "txlost") == 0) {
    runTxLost(argc > 3 && strcmp(argv[3], "kept") == 0);
  } else if (strcmp(mode, "held") == 0) {
    runCancelAfterWork();
  } else if (strcmp(mode, "sweep") == 0) {
    runSweep(argc, argv);
  } else if (strcmp(mode, "crossing") == 0) {
    runCrossing(argc, argv);
  } else {
    fail("unknown mode", mode);
  }
  closeConnection(g_uJudge);
  rmdir(g_scratch);
  return 0;
}
