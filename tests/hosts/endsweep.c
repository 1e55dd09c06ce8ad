/* What a request that commits work or writes a file is told when something
   ends it, through the generic C family against the simulated server (run
   with --fault step-faults=MS, MS above a second, and --events; QM_EVENTS
   names the events file). Each trial runs one request of a kind below after
   the work it commits (auto-commit off, 300 rows by a bulk load waiting in
   the transaction) or on a table to export, with one ender armed from a
   second connection at its n-th step (the n-th request of the work on any
   of its sessions):

     none     nothing ends it
     cancel   hwCancelRequest once the server holds the step's answer
     timeout  request_timeout 1 while the server holds the step's answer
     close    hwCloseConnection from another thread once the server holds
              the step's answer (the close waits for the request)
     before, after, app  the step's line lost before or after it runs, or
              the application session's line lost then

   What the caller is told (the request's error, else its first fetch's,
   else its rows close's) is judged by the table read from the second
   connection once the loading connection is closed, or by the file: a
   request told success holds every row (or wrote its file byte for byte);
   a failure that names the committed load ("committed before") holds every
   row; any other failure none (593 and 599, whose outcome is unknown,
   either) or a file that is not whole.

       endsweep <scratch folder> sweep KIND|all [quick] [ender=NAME] [discard]
           KIND commit, commitselect ({fn quelmark_commit} alone and with
           SELECT 1), committext, commitfirst (COMMIT, COMMIT; SELECT 1 in
           ANSI mode), ettext, etfirst (ET, ET; SELECT 1 in QUEL mode),
           switchns, switchnsansi ({fn quelmark_nativesql}{fn
           quelmark_autocommit_on}: its answer is a row), switch,
           switchtext ({fn quelmark_autocommit_on} alone and with SELECT 1),
           exportfile, exportplain (a CSV export of 5000 rows, bulk or
           plain), switchload, commitload (the switch directive and the
           commit directive in front of 30 more rows of the waiting load's
           text), switchexport, switchjson (the switch directive in front
           of a bulk export and of a JSON import: the driver prepares them
           first), refusedcommit, refusedrollback (INSERT INTO missing ...;
           COMMIT and SELECT * FROM missing; ROLLBACK in ANSI mode: the
           refusal keeps the COMMIT or ROLLBACK from running),
           deadlockcommit, commitrefused (a deadlock before COMMIT, a
           refusal after it, ANSI mode), rollback, rollbacktext,
           rollbackfirst, aborttext ({fn quelmark_rollback}, ROLLBACK and
           ROLLBACK; SELECT 1 in ANSI mode, ABORT: with loads=N judged as
           rollbacks, below). "quick": the
           lost lines at every step, the other enders at the first and
           every other one; "ender=NAME" runs one ender; "discard": the
           transaction also holds a plain row and a load that a failed
           execution discarded (below). By hand (commit_sweep.sh).
       endsweep <scratch folder> sweep KIND|all [quick] [ender=NAME] loads=N [refuse=J]
           The transaction holds a plain row and N loads (1 to 3) of 300
           rows waiting (below); refuse=J: the database refuses the END
           LOADING of the J-th load (the server run with --fault
           rushfill-refuse-end --fault rushfill-refuse-end-suffix=_r), so
           that the request releases that load while it ends the others.
       endsweep <scratch folder> check close|cancel|discard|loads
           close: a close from another thread while END LOADING is held,
           for a commit with rows and the switch, and while an export's
           block or its answer is held, or the END RUSHDRAIN that the fetch
           of its end sends: the 596 names the committed load, the exports
           keep their outcome (and their end); cancel: the same moment for
           the switch, whose interruption names the committed load;
           discard: with a discarded load, COMMIT cancelled while the
           waiting load ends, the refused COMMIT and ROLLBACK (the ROLLBACK
           also cancelled while the release of the waiting load, which
           goes before it, holds its END LOADING: the rows are in until
           the release's DELETE, 593), and the directives in front of a
           load and a JSON import; loads: several loads and a plain row
           committed, or rolled back (ROLLBACK, ABORT, the rollback
           directive) while the first load's release runs and between two
           releases (every released load named, the others still waiting).

   With loads=N each load and the plain row are judged apart, right after
   the request (a load still waiting holds its table: 2652) and after a
   commit directive that follows it while the connection lives: a load
   the answer names as committed ("committed before") holds its rows, one
   it names as discarded (594, 595) none, one whose outcome it names
   unknown (593) either; a success (also one that says first that it
   committed, then tells discards) holds every load it does not name and
   the plain row; a failure leaves every load it does not name waiting and
   the plain row out, for the commit that follows, which tells each load
   the failure discarded in the transaction (595) once. A rollback never
   commits: its success leaves every load released and the plain row out;
   its failure leaves every load it does not name waiting, for the commit
   that follows, and names every load it released (595).

   Exit status 0 when every trial told what it did, 1 otherwise. */
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hwcheck.h"
#include "loadsjudge.h"
#include "tally.h"

static uint64_t g_uWatch;
static const char* g_scratch;

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

/* ---- the kinds of request ---- */

enum { kRows = 300, kExportRows = 5000 };

typedef struct {
  const char* name;
  const char* tmode;
  int bExport; /* an export of end_x; else a load of 300 rows waits */
  /* for an export, a format with the file's path; with nMore, one with the
     waiting load's table; with bJson, one with a JSON file's path and its
     table's name */
  const char* text;
  int nMore; /* the request loads that many more rows of the waiting load's text (bound) */
  int bJson; /* the request imports a JSON file of two rows into a table of its own */
  int bRollback; /* the request rolls the transaction back */
} Request;

static const Request g_requests[] = {
    {"commit", "QUEL", 0, "{fn quelmark_commit}"},
    {"commitselect", "QUEL", 0, "{fn quelmark_commit}SELECT 1"},
    {"committext", "ANSI", 0, "COMMIT"},
    {"commitfirst", "ANSI", 0, "COMMIT; SELECT 1"},
    {"ettext", "QUEL", 0, "ET"},
    {"etfirst", "QUEL", 0, "ET; SELECT 1"},
    {"switchns", "QUEL", 0, "{fn quelmark_nativesql}{fn quelmark_autocommit_on}"},
    {"switchnsansi", "ANSI", 0, "{fn quelmark_nativesql}{fn quelmark_autocommit_on}"},
    {"switch", "QUEL", 0, "{fn quelmark_autocommit_on}"},
    {"switchtext", "QUEL", 0, "{fn quelmark_autocommit_on}SELECT 1"},
    {"exportfile", "QUEL", 1, "{fn quelmark_require_rushdrain}{fn quelmark_write_csv(%s)}SELECT a, b FROM end_x ORDER BY a"},
    {"exportplain", "QUEL", 1, "{fn quelmark_write_csv(%s)}SELECT a, b FROM end_x ORDER BY a"},
    /* A text whose road runs the driver's requests first, or takes no commit
       after it: it runs in the transaction, then the request commits. */
    {"switchload", "QUEL", 0, "{fn quelmark_autocommit_on}{fn quelmark_require_rushfill}INSERT INTO %s (a, b) VALUES (?, ?)",
     30},
    {"commitload", "ANSI", 0, "{fn quelmark_commit}{fn quelmark_require_rushfill}INSERT INTO %s (a, b) VALUES (?, ?)", 30},
    {"switchexport", "QUEL", 0, "{fn quelmark_autocommit_on}{fn quelmark_require_rushdrain}SELECT a, b FROM end_x"},
    {"switchjson", "QUEL", 0, "{fn quelmark_autocommit_on}{fn quelmark_read_json(%s)}INSERT INTO %s (a, b) VALUES (?, ?)",
     0, 1},
    /* Texts that end before their COMMIT or ROLLBACK runs (a refusal in ANSI
       mode): the transaction goes on. */
    {"refusedcommit", "ANSI", 0, "INSERT INTO missing VALUES (1); COMMIT"},
    {"refusedrollback", "ANSI", 0, "SELECT * FROM missing; ROLLBACK"},
    /* A deadlock before the COMMIT (the database rolls back), a refusal
       after it (the COMMIT ran). */
    {"deadlockcommit", "ANSI", 0, "QM_ERROR 2631 Transaction ABORTed due to deadlock.; COMMIT"},
    {"commitrefused", "ANSI", 0, "COMMIT; SELECT * FROM missing"},
    /* Rollbacks: the waiting loads are released before the text goes out. */
    {"rollback", "QUEL", 0, "{fn quelmark_rollback}", 0, 0, 1},
    {"rollbacktext", "ANSI", 0, "ROLLBACK", 0, 0, 1},
    {"rollbackfirst", "ANSI", 0, "ROLLBACK; SELECT 1", 0, 0, 1},
    {"aborttext", "QUEL", 0, "ABORT", 0, 0, 1},
};
enum { kRequests = sizeof g_requests / sizeof g_requests[0] };

static const Request* requestNamed(const char* name) {
  for (int i = 0; i < kRequests; ++i)
    if (strcmp(g_requests[i].name, name) == 0) return &g_requests[i];
  fail("unknown kind of request", name);
  return NULL;
}

/* ---- who ends the request ---- */

enum Ender { NONE, CANCEL, TIMEOUT, CLOSE, DROP_BEFORE, DROP_AFTER, DROP_APP, ENDERS };
static const char* const g_enderNames[ENDERS] = {"none", "cancel", "timeout", "close", "before", "after", "app"};
static const char* const g_actions[ENDERS] = {NULL, "hold", "hold", "hold", "drop-before", "drop-after", "drop-app"};

/* The ender of a trial that acts from another thread once the server holds
   a step's answer: it cancels the request or closes its connection (the
   close's error kept). */
static struct {
  pthread_mutex_t mu;
  enum Ender ender;
  uint64_t uConn;
  int nHeldBefore;
  int bDone;
  int bActed;
  char* errClose;
} g_hand = {PTHREAD_MUTEX_INITIALIZER, NONE, 0, 0, 0, 0, NULL};

static void* handThread(void* arg) {
  (void)arg;
  if (!awaitHold(&g_hand.mu, &g_hand.bDone, g_hand.nHeldBefore)) return NULL;
  char* err = NULL;
  if (g_hand.ender == CANCEL) {
    hwCancelRequest(0, g_hand.uConn, &err);
    if (err) hwFreePointer(0, err);
    err = NULL;
  } else {
    hwCloseConnection(0, g_hand.uConn, &err);
  }
  pthread_mutex_lock(&g_hand.mu);
  g_hand.bActed = 1;
  g_hand.errClose = err;
  pthread_mutex_unlock(&g_hand.mu);
  return NULL;
}

static void startHand(enum Ender e, uint64_t uConn, pthread_t* pt) {
  g_hand.ender = e;
  g_hand.uConn = uConn;
  g_hand.nHeldBefore = countEvents("hold ");
  g_hand.bDone = 0;
  g_hand.bActed = 0;
  g_hand.errClose = NULL;
  pthread_create(pt, NULL, handThread, NULL);
}

static void stopHand(pthread_t t) {
  pthread_mutex_lock(&g_hand.mu);
  g_hand.bDone = 1;
  pthread_mutex_unlock(&g_hand.mu);
  pthread_join(t, NULL);
}

static void arm(enum Ender e, int n, const char* prefix) {
  char text[256];
  snprintf(text, sizeof text, "QM_STEP_FAULT %s %d %s", g_actions[e], n, prefix);
  runOk(g_uWatch, text);
}

/* ---- one request as an application runs it ---- */

typedef struct {
  char* err;     /* the first error the request gave (freed by the caller) */
  char where;    /* where: 'c' its create, 'f' a fetch, 'r' its rows' close */
  int nRows;     /* the rows it read */
  uint64_t uCount; /* its activity count, when it had rows */
} Told;

/* The request (its bind block, or none when block is NULL), its rows read
   to their end, its rows closed. */
static Told runRequest(uint64_t uConn, const char* text, const char* block, uint64_t uSize) {
  Told t = {NULL, 0, 0, 0};
  uint64_t r = 0;
  hwCreateRows(0, uConn, text, block ? uSize : 1, block ? block : "Z", &t.err, &r);
  if (t.err) t.where = 'c';
  if (!t.err && r) {
    char* e = NULL;
    hwResultMetaData(0, r, &e, &t.uCount, NULL, NULL, NULL, NULL);
    if (e) hwFreePointer(0, e);
  }
  while (!t.err && r) {
    int32_t n = 0;
    void* v = NULL;
    hwFetchRow(0, r, &t.err, &n, &v);
    if (t.err) t.where = 'f';
    if (!v) break;
    ++t.nRows;
    hwFreePointer(0, v);
  }
  if (r) {
    char* e = NULL;
    hwCloseRows(0, r, &e);
    if (e && !t.err) {
      t.err = e;
      t.where = 'r';
    } else if (e) {
      hwFreePointer(0, e);
    }
  }
  return t;
}

/* What a request was told, in short: "ok", or its first catalogue code,
   "+note" when it names a committed load, and where it came. */
static void toldText(const Told* t, char* out, size_t cap) {
  if (!t->err) {
    snprintf(out, cap, "ok");
    return;
  }
  if (strncmp(t->err, "The request succeeded and committed", 35) == 0) {
    snprintf(out, cap, "ok+notice");
    return;
  }
  const char* p = strstr(t->err, "[Error ");
  char code[16];
  snprintf(code, sizeof code, p ? "%d" : "uncoded", p ? atoi(p + 7) : 0);
  snprintf(out, cap, "%s%s/%c", code, contains(t->err, "committed before") ? "+note" : "", t->where);
}

/* ---- a load discarded before the request ----
   With "discard", the transaction the request commits also holds a plain
   row (table pl_N) and a load of table dis_N that a failed execution
   discarded after its first execution reported 300 rows (a CSV file whose
   bad record lies past its first segment): its notice
   (595) belongs to that transaction. It must be told by the answer of the
   request that commits the transaction (the plain row in), once: by the
   request when it did (a success then says first that it committed), else
   by the commit that follows it; and never after a rollback. A request
   whose outcome is unknown (593, 599), or whose connection is gone, may
   tell it. */

static int g_bDiscard;
/* The discarding execution's records: wide enough that its first segment
   (at most max_message_body bytes) ends before its bad record. */
enum { kWideBytes = 12000, kWideRecords = 300, kWideBad = 250 };

static int64_t discardCount(const char* prefix, int n) {
  char sql[80];
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s_%d", prefix, n);
  return queryNumber(g_uWatch, sql);
}

/* An execution of the load of dis_n from a CSV file: rows first ..
   first + count - 1, or with bWide the wide records, one of them bad. */
static char* csvLoad(uint64_t uConn, int n, int first, int count, int bWide) {
  char path[700], text[1400];
  snprintf(path, sizeof path, "%s/dis_%d.csv", g_scratch, first);
  if (bWide) {
    FILE* f = fopen(path, "w");
    if (!f) fail("cannot write a scratch file", path);
    fputs("a,b\n", f);
    for (int k = 1; k <= count; ++k) {
      fprintf(f, "%d,", first + k - 1);
      for (int i = 0; i < kWideBytes; ++i) fputc('w', f);
      fputs(k == kWideBad ? ",extra\n" : "\n", f);
    }
    fclose(f);
  } else {
    writeCsv(path, first, count);
  }
  snprintf(text, sizeof text,
           "{fn quelmark_require_rushfill}{fn quelmark_read_csv(%s)}INSERT INTO dis_%d (a, b) VALUES (?, ?)", path, n);
  char* err = runText(uConn, text, NULL, 1);
  remove(path);
  return err;
}

/* A table made on the watching connection once the database is free: the
   plain row of a session whose line an earlier trial lost keeps it locked
   until the server drops that session (at most 20 s of tries). */
static void createLater(const char* sql) {
  for (int i = 0;; ++i) {
    char* err = runText(g_uWatch, sql, NULL, 1);
    if (!err) return;
    if (i == 100 || !contains(err, "[Error 5628]")) fail(sql, err);
    hwFreePointer(0, err);
    usleep(200000);
  }
}

/* The discarded load and the plain row; sName gets the load's quoted table.
   0 when bTimeout (request_timeout 1) and the executions ran past it. */
static int discardBefore(uint64_t uConn, int n, int bTimeout, char* sName, size_t cap) {
  char sql[160];
  for (int i = 0; i < 2; ++i) {
    snprintf(sql, sizeof sql, "CREATE TABLE %s_%d (a INTEGER, b VARCHAR(%d))", i ? "pl" : "dis", n, kWideBytes);
    createLater(sql);
  }
  char* err = csvLoad(uConn, n, 1, kRows, 0);
  if (err && bTimeout) {
    hwFreePointer(0, err);
    return 0;
  }
  if (err) fail("the load to discard", err);
  err = csvLoad(uConn, n, kRows + 1, kWideRecords, 1);
  if (bTimeout && (!contains(err, "[Error 595]") || contains(err, "[Error 317]") || contains(err, "[Error 531]"))) {
    hwFreePointer(0, err);
    return 0;
  }
  if (!contains(err, "[Error 595]")) fail("the discarding execution", err ? err : "success");
  hwFreePointer(0, err);
  snprintf(sql, sizeof sql, "INSERT INTO pl_%d VALUES (1, 'p')", n);
  runOk(uConn, sql);
  snprintf(sName, cap, "\"dis_%d\"", n);
  return 1;
}

static void discardDrop(int n) {
  char sql[80];
  for (int i = 0; i < 2; ++i) {
    snprintf(sql, sizeof sql, "DROP TABLE %s_%d", i ? "pl" : "dis", n);
    char* e = runText(g_uWatch, sql, NULL, 1);
    if (e) hwFreePointer(0, e);
  }
}

static int tellsNotice(const char* err, const char* sName) {
  char sRows[32];
  snprintf(sRows, sizeof sRows, "%d row(s)", kRows);
  return contains(err, "[Error 595]") && contains(err, sName) && contains(err, sRows);
}

/* Whether the notice was told where it belongs (why: otherwise). */
static void judgeNotice(const Told* t, const char* sName, int n, int64_t nAfter, int64_t nNext, const char* errNext,
                        int bAlive, char* why, size_t cap) {
  const int bTold = tellsNotice(t->err, sName), bNext = tellsNotice(errNext, sName);
  const int bUnknown = contains(t->err, "[Error 593]") || contains(t->err, "[Error 599]");
  if (discardCount("dis", n) != 0) {
    snprintf(why, cap, "the discarded load has rows");
  } else if (!t->err ? nAfter != 1 : 0) {
    snprintf(why, cap, "told success, the plain row is not in");
  } else if (t->err && !bTold && strncmp(t->err, g_sLoadsCommittedNote, strlen(g_sLoadsCommittedNote)) == 0) {
    snprintf(why, cap, "told the commit without the discard");
  } else if (nAfter == 1 && !bTold) {
    snprintf(why, cap, "committed without telling the discard");
  } else if (nAfter == 1 && bNext) {
    snprintf(why, cap, "the next commit told the discard again");
  } else if (nAfter == 0 && nNext == 1 && !bNext) {
    snprintf(why, cap, "the next commit committed without telling the discard");
  } else if (nAfter == 0 && bTold && !bUnknown && bAlive) {
    snprintf(why, cap, "told the discard, but did not commit its transaction");
  } else if (nAfter == 0 && nNext != 1 && bNext) {
    snprintf(why, cap, "the next commit told the discard, but did not commit");
  } else if (nNext == 1 && errNext && !bNext) {
    snprintf(why, cap, "the next commit failed");
  }
}

/* ---- several loads waiting beside a plain row ----
   With loads=N the transaction the request commits holds a plain row
   (table endp_K) and N loads of 300 rows each (end_Ka, end_Kb, end_Kc; with
   refuse=J the J-th table's name ends with _r, whose END LOADING the
   database refuses). */

static int g_nLoads, g_nRefuse;

/* The rows of a table, LOAD_HELD when a load holds it (the probe the driver
   makes of a qualified name answers 2652), -1 for another failure. */
static int64_t tableState(const char* table) {
  char sql[160];
  snprintf(sql, sizeof sql, "SELECT 1 FROM \"%s\".\"%s\" WHERE 1=2", getenv("QM_SERVER_USER"), table);
  char* err = runText(g_uWatch, sql, NULL, 1);
  const int bHeld = contains(err, "[Error 2652]");
  if (err) hwFreePointer(0, err);
  if (bHeld) return LOAD_HELD;
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", table);
  return queryNumber(g_uWatch, sql);
}

/* A success, or one that says first that it committed (then tells discards). */
static int toldCommitted(const char* err) {
  return !err || strncmp(err, g_sLoadsCommittedNote, strlen(g_sLoadsCommittedNote)) == 0;
}

/* Drops the loads' tables and the plain row's (plain NULL: none). */
static void dropTables(char aLoad[][40], int nLoads, const char* plain) {
  char sql[96];
  for (int j = 0; j <= nLoads; ++j) {
    if (j == nLoads && !plain) break;
    snprintf(sql, sizeof sql, "DROP TABLE %s", j < nLoads ? aLoad[j] : plain);
    char* e = runText(g_uWatch, sql, NULL, 1);
    if (e) hwFreePointer(0, e);
  }
}

/* ---- a trial ---- */

static char* g_pcWant; /* the exported file as it must be */
static size_t g_nWant;

/* One trial: the request of kind q ended by e at its n-th step (among the
   steps whose text begins with prefix); 0 when the fault did not strike (n
   is past the last step). bQuiet: print only a trial told otherwise. */
static int trial(const Request* q, enum Ender e, int n, const char* prefix, int bQuiet) {
  static int nTable;
  char table[40], text[1400], path[700], sql[256], conn[160];
  /* The loads' tables (the first is `table`); with loads=N the plain row's. */
  char aLoad[3][40], plain[40];
  const int nLoads = g_nLoads && !q->bExport ? g_nLoads : 1;
  ++nTable;
  /* (The driver ends waiting loads in the order of their texts: the
     loads' names keep that order.) */
  for (int j = 0; j < nLoads; ++j)
    snprintf(aLoad[j], sizeof aLoad[j], "end_%d%s%s", nTable, g_nLoads ? (const char*[]){"a", "b", "c"}[j] : "",
             g_nLoads && j + 1 == g_nRefuse ? "_r" : "");
  snprintf(table, sizeof table, "%s", aLoad[0]);
  snprintf(plain, sizeof plain, "endp_%d", nTable);
  snprintf(path, sizeof path, "%s/out.csv", g_scratch);
  remove(path);
  snprintf(conn, sizeof conn, "\"tmode\":\"%s\",\"sessions\":\"2\"%s", q->tmode,
           e == TIMEOUT ? ",\"request_timeout\":\"1\"" : "");
  const uint64_t uConn = connectWith(conn);
  const int bDiscard = g_bDiscard && !q->bExport;
  char sDiscarded[48] = "";
  if (q->bExport) {
    snprintf(text, sizeof text, q->text, path);
  } else {
    for (int j = 0; j < nLoads; ++j) {
      snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", aLoad[j]);
      createLater(sql);
    }
    if (g_nLoads) {
      snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", plain);
      createLater(sql);
    }
    if (q->bJson) {
      snprintf(sql, sizeof sql, "CREATE TABLE json_%d (a INTEGER, b VARCHAR(20))", nTable);
      createLater(sql);
    }
    runOk(uConn, "{fn quelmark_nativesql}{fn quelmark_autocommit_off}");
    if (bDiscard && !discardBefore(uConn, nTable, e == TIMEOUT, sDiscarded, sizeof sDiscarded)) {
      printf("%s %-7s n=%-2d not judged: the discarded load ran past request_timeout\n", q->name, g_enderNames[e], n);
      closeConnection(uConn);
      discardDrop(nTable);
      snprintf(sql, sizeof sql, "DROP TABLE %s", table);
      char* eDrop = runText(g_uWatch, sql, NULL, 1);
      if (eDrop) hwFreePointer(0, eDrop);
      return 1;
    }
    if (g_nLoads) {
      snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (1, 'p')", plain);
      runOk(uConn, sql);
    }
    char* err = NULL;
    for (int j = 0; j < nLoads && !err; ++j) {
      snprintf(sql, sizeof sql, "{fn quelmark_require_rushfill}INSERT INTO %s (a, b) VALUES (?, ?)", aLoad[j]);
      uint64_t uSize = 0;
      char* block = bindBlock(1, kRows, &uSize);
      err = runText(uConn, sql, block, uSize);
      free(block);
    }
    if (err && e == TIMEOUT && (contains(err, "[Error 317]") || contains(err, "[Error 531]"))) {
      /* The load before the request ran past request_timeout on a busy
         machine: nothing to judge. */
      printf("%s %-7s n=%-2d not judged: the load before the request ran past request_timeout\n", q->name,
             g_enderNames[e], n);
      hwFreePointer(0, err);
      closeConnection(uConn);
      dropTables(aLoad, nLoads, g_nLoads ? plain : NULL);
      return 1;
    }
    if (err) fail("the load before the request", err);
    if (q->bJson) {
      FILE* f = fopen(path, "w");
      if (!f) fail("cannot write a scratch file", path);
      fputs("[{\"a\": 1, \"b\": \"v1\"}, {\"a\": 2, \"b\": \"v2\"}]", f);
      fclose(f);
      snprintf(sql, sizeof sql, "json_%d", nTable);
      snprintf(text, sizeof text, q->text, path, sql);
    } else if (q->nMore) {
      snprintf(text, sizeof text, q->text, table);
    } else {
      snprintf(text, sizeof text, "%s", q->text);
    }
  }
  char* more = NULL;
  uint64_t uMore = 0;
  if (q->nMore) more = bindBlock(kRows + 1, q->nMore, &uMore);
  const int nStruck = countEvents("step-fault ");
  pthread_t t;
  if (e != NONE) arm(e, n, prefix);
  if (e == CANCEL || e == CLOSE) startHand(e, uConn, &t);
  Told told = runRequest(uConn, text, more, uMore);
  free(more);
  if (e == CANCEL || e == CLOSE) stopHand(t);
  runOk(g_uWatch, "QM_STEP_FAULT off");
  const int bStruck = e == NONE || countEvents("step-fault ") > nStruck;
  const int bClosedByHand = e == CLOSE && g_hand.bActed;
  /* The rows handles of a connection closed on the other thread are
     unknown afterwards: the close of the rows says so (297), which tells
     nothing of the request. */
  if (bClosedByHand && told.where == 'r' && contains(told.err, "[Error 297]")) {
    hwFreePointer(0, told.err);
    told.err = NULL;
  }
  int32_t nAlive = 0;
  /* With a discarded load: the plain row after the request, then (the
     connection alive) the commit directive and the row after it. */
  int64_t nPlainAfter = -1, nPlainNext = -1;
  char* errNext = NULL;
  /* With loads=N: the loads' tables and the plain row after the request,
     then (the connection alive) after the commit directive. */
  const int bLoads = g_nLoads && !q->bExport;
  int64_t aAfter[3] = {-1, -1, -1}, aNext[3] = {-1, -1, -1}, nLoadsPlainAfter = -1, nLoadsPlainNext = -1;
  if (bLoads) {
    for (int j = 0; j < nLoads; ++j) aAfter[j] = tableState(aLoad[j]);
    nLoadsPlainAfter = tableState(plain);
  }
  if (!bClosedByHand) {
    hwPingConnection(0, uConn, &nAlive);
    if (bDiscard) nPlainAfter = discardCount("pl", nTable);
    if ((bDiscard || bLoads) && nAlive) {
      errNext = runText(uConn, "{fn quelmark_commit}", NULL, 1);
      if (bDiscard) nPlainNext = discardCount("pl", nTable);
      if (bLoads) {
        for (int j = 0; j < nLoads; ++j) aNext[j] = tableState(aLoad[j]);
        nLoadsPlainNext = tableState(plain);
      }
    }
    closeConnection(uConn);
  }
  char sTold[32], sStep[80];
  toldText(&told, sTold, sizeof sTold);
  lastStep(sStep, sizeof sStep);
  if (e == NONE) snprintf(sStep, sizeof sStep, "-");
  const int bNote = contains(told.err, "committed before");
  const int bUnknown = contains(told.err, "[Error 593]") || contains(told.err, "[Error 599]");
  char why[160] = "";
  int64_t nIn = -1;
  int bExact = 0;
  if (q->bExport) {
    size_t nGot = 0;
    char* got = readFile(path, &nGot);
    bExact = got && nGot == g_nWant && memcmp(got, g_pcWant, nGot) == 0;
    free(got);
    remove(path);
    if (!told.err && !bExact)
      snprintf(why, sizeof why, "told success, the file is not whole");
    else if (!told.err && (told.nRows != 0 || told.uCount != kExportRows))
      snprintf(why, sizeof why, "told success with %d rows and a count of %" PRIu64, told.nRows, told.uCount);
    else if (told.err && bExact)
      snprintf(why, sizeof why, "told failure, the file is whole");
    else if (told.err && (!contains(told.err, "[Error ") || !contains(told.err, "[SQLState ")))
      snprintf(why, sizeof why, "told an uncoded failure");
  } else if (bLoads) {
    const int64_t aFull[3] = {kRows + q->nMore, kRows, kRows};
    const LoadsAnswer a = {toldCommitted(told.err), told.err, 0}, b = {toldCommitted(errNext), errNext, 0};
    if (q->bRollback)
      judgeRolledBackLoads(a, b, nAlive && !bClosedByHand,
                           contains(told.err, "[Error 599]") || contains(told.err, "[SQLState 08007]") ||
                               contains(told.err, "[Error 593]"),
                           told.where == 'f' || told.where == 'r' ||
                               contains(told.err, "rolled back its transaction before it failed"),
                           bClosedByHand, nLoads, aLoad, aFull, aAfter, aNext, nLoadsPlainAfter, nLoadsPlainNext, why,
                           sizeof why);
    else
      judgeLoads(a, b, nAlive && !bClosedByHand, contains(told.err, "[Error 599]") || contains(told.err, "[SQLState 08007]"),
                 bClosedByHand, nLoads, aLoad, aFull, aAfter, aNext, nLoadsPlainAfter, nLoadsPlainNext, why, sizeof why);
    nIn = aAfter[0];
    if (q->bJson) remove(path);
    dropTables(aLoad, nLoads, plain);
    if (q->bJson) {
      snprintf(sql, sizeof sql, "DROP TABLE json_%d", nTable);
      char* eDrop = runText(g_uWatch, sql, NULL, 1);
      if (eDrop) hwFreePointer(0, eDrop);
    }
  } else {
    snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", table);
    nIn = queryNumber(g_uWatch, sql);
    /* A success that tells the discard of another load says so first. */
    const int bFailed = told.err && !(bDiscard && strncmp(told.err, g_sLoadsCommittedNote, strlen(g_sLoadsCommittedNote)) == 0);
    /* A request that loads more rows of the waiting load's text joins its
       load: all of them are in, or none. */
    const int64_t nAll = kRows + q->nMore;
    int64_t nJson = 0;
    if (q->bJson) {
      snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM json_%d", nTable);
      nJson = queryNumber(g_uWatch, sql);
      remove(path);
    }
    if (!bFailed && (nIn != nAll || (q->bJson && nJson != 2)))
      snprintf(why, sizeof why, "told success, %" PRId64 " rows in%s", nIn,
               q->bJson && nJson != 2 ? ", not the file's" : "");
    else if (bFailed && bNote && nIn != kRows && nIn != nAll)
      snprintf(why, sizeof why, "told the load committed, %" PRId64 " rows in", nIn);
    else if (bFailed && !bNote && !bUnknown && nIn != 0)
      snprintf(why, sizeof why, "told failure without the load, %" PRId64 " rows in", nIn);
    else if (bFailed && bUnknown && nIn != 0 && nIn != kRows && nIn != nAll)
      snprintf(why, sizeof why, "%" PRId64 " rows in", nIn);
    snprintf(sql, sizeof sql, "DROP TABLE %s", table);
    char* eDrop = runText(g_uWatch, sql, NULL, 1);
    if (eDrop) hwFreePointer(0, eDrop);
    if (q->bJson) {
      snprintf(sql, sizeof sql, "DROP TABLE json_%d", nTable);
      eDrop = runText(g_uWatch, sql, NULL, 1);
      if (eDrop) hwFreePointer(0, eDrop);
    }
  }
  if (bDiscard && !*why)
    judgeNotice(&told, sDiscarded, nTable, nPlainAfter, nPlainNext, errNext, nAlive, why, sizeof why);
  if (bDiscard) discardDrop(nTable);
  if (bStruck) {
    ++g_nTrials;
    if (*why) ++g_nBad;
    tally(sTold);
    if (!bQuiet || *why) {
      char sLoads[96] = "";
      if (bLoads)
        snprintf(sLoads, sizeof sLoads, " loads %" PRId64 "/%" PRId64 "/%" PRId64 " plain %" PRId64 " next %" PRId64
                 "/%" PRId64 "/%" PRId64 " plain %" PRId64, aAfter[0], aAfter[1], aAfter[2], nLoadsPlainAfter, aNext[0],
                 aNext[1], aNext[2], nLoadsPlainNext);
      printf("%s %-6s n=%-2d %-40.40s told %-14s %s %" PRId64 " alive %d%s%s%s\n", q->name, g_enderNames[e], n, sStep,
             sTold, q->bExport ? "exact" : "rows", q->bExport ? (int64_t)bExact : nIn, nAlive, sLoads,
             *why ? "  <-- " : "", why);
      if ((*why || getenv("QM_SWEEP_VERBOSE")) && told.err) printError(told.err);
      if ((*why || getenv("QM_SWEEP_VERBOSE")) && g_hand.errClose && bClosedByHand) printError(g_hand.errClose);
      if ((*why || getenv("QM_SWEEP_VERBOSE")) && errNext) printError(errNext);
    }
  }
  if (errNext) hwFreePointer(0, errNext);
  if (told.err) hwFreePointer(0, told.err);
  if (bClosedByHand && g_hand.errClose) hwFreePointer(0, g_hand.errClose);
  g_hand.errClose = NULL;
  return bStruck;
}

static void sweep(const Request* q, int bQuick, int nOnlyEnder) {
  for (int e = 0; e < ENDERS; ++e) {
    if (nOnlyEnder >= 0 && e != nOnlyEnder) continue;
    if (e == NONE) {
      trial(q, NONE, 0, "*", 0);
      continue;
    }
    for (int n = 1; n < 200; ++n) {
      /* quick: the lost lines at every step, the rest at the first and
         every other one */
      if (bQuick && e != DROP_BEFORE && e != DROP_AFTER && n > 1 && (n + e) % 2 != 0) continue;
      if (!trial(q, (enum Ender)e, n, "*", 0)) break;
    }
  }
}

/* The cases CTest runs: one moment each, made certain by the server's hold
   of one step's answer. */
static void check(const char* what) {
  static const struct {
    const char* kind;
    enum Ender ender;
    const char* step;
  } cases[] = {
      {"commitselect", CLOSE, "END LOADING"}, {"switchns", CLOSE, "END LOADING"},
      {"switchnsansi", CLOSE, "END LOADING"}, {"exportfile", CLOSE, "RUSHDRAIN BLOCK"},
      {"exportfile", CLOSE, "END RUSHDRAIN"}, {"exportplain", CLOSE, "SELECT a, b"},
      {"switchns", CANCEL, "END LOADING"},
      {"switchnsansi", CANCEL, "END LOADING"},
  };
  if (strcmp(what, "discard") == 0) {
    /* With a discarded load: the commit that ends its transaction tells
       it; a commit that never ran leaves it to the next one. */
    static const struct {
      const char* kind;
      enum Ender ender;
      const char* step;
    } discard[] = {
        {"committext", CANCEL, "CHECKPOINT LOADING END"},
        {"refusedcommit", NONE, "*"},  {"refusedrollback", NONE, "*"},
        {"refusedrollback", CANCEL, "END LOADING"},
        {"switchload", NONE, "*"},     {"commitload", NONE, "*"},
        {"switchjson", NONE, "*"},
    };
    g_bDiscard = 1;
    for (size_t i = 0; i < sizeof discard / sizeof discard[0]; ++i)
      trial(requestNamed(discard[i].kind), discard[i].ender, 1, discard[i].step, 0);
    return;
  }
  if (strcmp(what, "loads") == 0) {
    /* Several loads and a plain row waiting (the server refuses the END
       LOADING of a table named *_r): an ender while the first END LOADING
       is held (the commit goes on; the switch under quelmark_nativesql,
       whose row's fetch meets the cancel, says that the transaction
       committed), or before it (nothing commits, also under the switch,
       whose release of the interrupted load commits nothing), a refused
       END LOADING (the commit goes on and tells the discard), a release
       whose own END LOADING is refused (its failure told), and the
       application's line lost at a release (the loads committed before
       are named, the rest left to the close). Rolled back: an ender
       while the first load's release runs, or between two releases (the
       releases go on under a bounded time of their own, the failure
       names every load released for the transaction that goes on with
       the plain row), or before the first (the loads wait on). */
    static const struct {
      const char* kind;
      enum Ender ender;
      const char* step;
      int nLoads, nRefuse;
    } loads[] = {
        {"commit", CANCEL, "END LOADING", 2, 0},
        {"switch", TIMEOUT, "END LOADING", 3, 0},
        {"switchns", CANCEL, "END LOADING", 2, 0},
        {"committext", CANCEL, "CHECKPOINT LOADING END", 2, 0},
        {"switch", CANCEL, "CHECKPOINT LOADING END", 1, 0},
        {"commit", NONE, "*", 2, 2},
        {"ettext", DROP_BEFORE, "CHECKPOINT LOADING END", 2, 1},
        {"commit", DROP_BEFORE, "HELP SESSION", 3, 2},
        {"rollbacktext", CANCEL, "HELP SESSION", 2, 0},
        {"aborttext", CANCEL, "DROP TABLE", 2, 0},
        {"rollback", CLOSE, "BEGIN LOADING", 2, 0},
        {"rollback", CANCEL, "select cast", 2, 0},
    };
    for (size_t i = 0; i < sizeof loads / sizeof loads[0]; ++i) {
      g_nLoads = loads[i].nLoads;
      g_nRefuse = loads[i].nRefuse;
      trial(requestNamed(loads[i].kind), loads[i].ender, 1, loads[i].step, 0);
    }
    return;
  }
  const enum Ender want = strcmp(what, "close") == 0 ? CLOSE : CANCEL;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    if (cases[i].ender == want) trial(requestNamed(cases[i].kind), want, 1, cases[i].step, 0);
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 4)
    fail("usage: endsweep <scratch folder> sweep KIND|all [quick] [ender=NAME] [discard|loads=N [refuse=J]] | check "
         "close|cancel|discard|loads",
         NULL);
  g_scratch = argv[1];
  const char* what = argv[2];
  const char* arg = argv[3];
  int bQuick = 0, nOnlyEnder = -1;
  for (int i = 4; i < argc; ++i) {
    if (strcmp(argv[i], "quick") == 0) bQuick = 1;
    if (strcmp(argv[i], "discard") == 0) g_bDiscard = 1;
    if (strncmp(argv[i], "loads=", 6) == 0) g_nLoads = atoi(argv[i] + 6);
    if (g_nLoads < 0 || g_nLoads > 3) fail("loads=N takes 1 to 3", argv[i]);
    if (strncmp(argv[i], "refuse=", 7) == 0) g_nRefuse = atoi(argv[i] + 7);
    if (strncmp(argv[i], "ender=", 6) == 0)
      for (int e = 0; e < ENDERS; ++e)
        if (strcmp(argv[i] + 6, g_enderNames[e]) == 0) nOnlyEnder = e;
  }
  setServerParams("");
  (void)mkdir(g_scratch, 0700);
  clearEvents();
  g_uWatch = connectWith("");
  /* The exported table and the file an export of it must write. */
  runOk(g_uWatch, "CREATE TABLE end_x (a INTEGER, b VARCHAR(20))");
  uint64_t uSize = 0;
  char* block = bindBlock(1, kExportRows, &uSize);
  char* err = runText(g_uWatch, "INSERT INTO end_x (a, b) VALUES (?, ?)", block, uSize);
  free(block);
  if (err) fail("the exported table", err);
  g_pcWant = malloc((size_t)kExportRows * 24 + 8);
  g_nWant = (size_t)sprintf(g_pcWant, "a,b\n");
  for (int k = 1; k <= kExportRows; ++k) g_nWant += (size_t)sprintf(g_pcWant + g_nWant, "%d,v%d\n", k, k);
  if (strcmp(what, "check") == 0) {
    check(arg);
  } else if (strcmp(what, "sweep") == 0) {
    for (int i = 0; i < kRequests; ++i)
      if (strcmp(arg, "all") == 0 || strcmp(arg, g_requests[i].name) == 0) sweep(&g_requests[i], bQuick, nOnlyEnder);
  } else {
    fail("unknown mode", what);
  }
  printTallies(what, arg);
  free(g_pcWant);
  closeConnection(g_uWatch);
  rmdir(g_scratch);
  return g_nBad ? 1 : 0;
}
