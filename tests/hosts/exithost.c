/* A host that exits while a call is still running.
     exithost hw      three connections open, one thread inside a request
                      the server answers after 20 s, and the main thread
                      calls exit(0) half a second in: the generic C family
     exithost odbc    the same through the ODBC entry points: called
                      directly when linked with the library, through the
                      driver manager when linked with it (QM_ODBC_DRIVER
                      names the registered driver)
     exithost late    calls on a thread after its own thread-locals were
                      destroyed: from an exit handler of the thread that
                      calls exit(), and from the destructor of a
                      thread-specific key of a thread that ends (both run
                      after the thread's thread-local destructors). Each
                      thread first used what the library keeps per thread:
                      a request with bind values, a fetch of one row, and a
                      fetch of every row of a large table at once, whose
                      block the host's malloc maps on its own (a fixed mmap
                      threshold), so that a block used after it was freed
                      is an unmapped page. The late calls (requests with
                      bind values, fetches of one row and of every row,
                      closes) must succeed with the right rows
     exithost loop KIND [MS]
                      one thread runs calls of one kind over and over, and
                      the main thread calls exit(0) while they run. KIND:
                        qm2      connect and close (QM2 over TCP)
                        tls      the same over TLS (QM_SERVER_TLS_PORT, QM_SERVER_CA)
                        ldap     the same with the LDAP mechanism
                        jwt      the same with the JWT mechanism (the token in QM_JWT_TOKEN)
                        krb5     the same with Kerberos (the realm, the ticket and the
                                 server's keytab in the environment)
                        qmnego   the same with the negotiating mechanism
                        load     a bulk load over two load sessions, each
                                 into a table of its own
                        export   a bulk export over two sessions, every row read
                        request  a request with bind values, its rows read,
                                 and one that commits
                        held-fetch, held-export, held-logoff
                                 a call that waits in the middle of an
                                 exchange whose answer the server holds
                                 (run with --fault step-faults=MS --fault
                                 slice=300; the fault armed from a second
                                 connection before each call): a fetch's
                                 Continue, a bulk export's first block, the
                                 Logoff of a close (muted)
                      Without MS the moment is certain: exit comes once a
                      call has ended, and a last exit handler, which runs
                      after every other one and after every library's
                      destructors, holds the exit until a whole call that
                      starts then has ended (at most 120 s); that call must
                      succeed, as nothing of the library may be torn down
                      under it. With MS, exit comes MS milliseconds after
                      the calls start and nothing waits (the exit sweep's
                      random moments).
   The process must end cleanly, status 0, neither crashing nor hanging: no
   process-wide table of the library (handles, sessions, caches, compiled
   patterns, the cryptographic library's state) may be torn down under a
   running call. Built against the library made with ThreadSanitizer, a race
   at exit ends the run with TSan's report. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef EXITHOST_NO_ODBC
#include <sql.h>
#include <sqlext.h>
#endif

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "FAIL: %s: %s\n", what, detail ? detail : "");
  exit(1);
}

#ifdef EXITHOST_HW
#include <malloc.h>
#include <stdint.h>

#include <quelmarksql/quelmarksql_jshw.h>

#include "hwcheck.h"

static uint64_t g_auConn[3];

static void* hwRequest(void* p) {
  (void)p;
  char* err = runClosing(g_auConn[0], "SLEEP 20", NULL, 0, NULL);
  fprintf(stderr, "FAIL: the request ended before the exit: %s\n", err ? err : "(success)");
  _exit(1);
  return NULL;
}

static void openHw(void) {
  setServerParams("");
  for (int i = 0; i < 3; ++i) g_auConn[i] = connectWith("");
}

/* ---- exithost loop KIND [MS] ---- */

enum { RUNNING, EXIT_CALLED, EXIT_HANDLERS_DONE }; /* the phases of the certain moment */
static atomic_int g_nPhase = RUNNING;
static atomic_int g_nCalls;      /* calls that ended with success */
static atomic_int g_nLateCalls;  /* of them, calls that started in the exit's last handler */
static atomic_int g_bFailed;
static char g_sFailure[2048];    /* the first call that failed, written before g_bFailed */
static const char* g_sKind = "";
static char g_sConnect[4096];    /* the parameters of the loop's connections */
static uint64_t g_uLoopConn;     /* the connection of the loads, exports and requests */
static uint64_t g_uArmConn;      /* the held kinds: the connection that arms their faults */
static char g_sTable[32];        /* their table (a load's: its name and a number), the process's own */
static int g_nTable;

/* A call that failed, with its error (freed here; NULL for a check of
   what it did), as the loop's failure. */
static void loopFailed(const char* what, char* err) {
  snprintf(g_sFailure, sizeof g_sFailure, "%s %s: %.1800s", g_sKind, what, err ? err : "(no error)");
  if (err) hwFreePointer(0, err);
  atomic_store(&g_bFailed, 1);
}

static void loopParams(const char* kind) {
  const char* host = getenv("QM_SERVER_HOST");
  const char* port = getenv("QM_SERVER_PORT");
  const char* user = getenv("QM_SERVER_USER");
  const char* password = getenv("QM_SERVER_PASSWORD");
  if (!host || !port || !user || !password) fail("QM_SERVER_* are not set (run under with_server.sh)", NULL);
  const char* tlsPort = getenv("QM_SERVER_TLS_PORT");
  const char* ca = getenv("QM_SERVER_CA");
  const char* token = getenv("QM_JWT_TOKEN");
  int n = 0;
  if (strcmp(kind, "tls") == 0) {
    if (!tlsPort || !ca) fail("QM_SERVER_TLS_PORT and QM_SERVER_CA are needed", NULL);
    n = snprintf(g_sConnect, sizeof g_sConnect,
                 "{\"host\":\"%s\",\"https_port\":\"%s\",\"sslmode\":\"REQUIRE\",\"sslca\":\"%s\",\"user\":\"%s\","
                 "\"password\":\"%s\",\"cop\":\"false\"}",
                 host, tlsPort, ca, user, password);
  } else if (strcmp(kind, "jwt") == 0) {
    if (!token) fail("QM_JWT_TOKEN is needed", NULL);
    n = snprintf(g_sConnect, sizeof g_sConnect,
                 "{\"host\":\"%s\",\"dbs_port\":\"%s\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"logmech\":\"JWT\","
                 "\"logdata\":\"token=%s\"}",
                 host, port, token);
  } else if (strcmp(kind, "krb5") == 0) {
    n = snprintf(g_sConnect, sizeof g_sConnect,
                 "{\"host\":\"%s\",\"dbs_port\":\"%s\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"logmech\":\"KRB5\"}",
                 host, port);
  } else {
    const char* mech = strcmp(kind, "ldap") == 0     ? ",\"logmech\":\"LDAP\""
                       : strcmp(kind, "qmnego") == 0 ? ",\"logmech\":\"QMNEGO\""
                                                     : "";
    n = snprintf(g_sConnect, sizeof g_sConnect,
                 "{\"host\":\"%s\",\"dbs_port\":\"%s\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"user\":\"%s\","
                 "\"password\":\"%s\",\"sessions\":\"2\"%s}",
                 host, port, user, password, mech);
  }
  if (n <= 0 || (size_t)n >= sizeof g_sConnect) fail("the connection parameters do not fit", NULL);
}

/* A request on the loop's connection whose every row is read: 0 and the
   number of rows in *pnRows, or -1 after loopFailed. */
static int readAll(const char* text, const void* block, uint64_t uSize, int* pnRows) {
  char* err = NULL;
  uint64_t r = 0;
  hwCreateRows(0, g_uLoopConn, text, block ? uSize : 1, block ? block : "Z", &err, &r);
  if (err || !r) {
    loopFailed(text, err);
    return -1;
  }
  int n = 0;
  for (;;) {
    int32_t nBytes = 0;
    void* row = NULL;
    hwFetchRow(0, r, &err, &nBytes, &row);
    if (err) {
      loopFailed(text, err);
      return -1;
    }
    if (!row) break;
    hwFreePointer(0, row);
    ++n;
  }
  hwCloseRows(0, r, &err);
  if (err) {
    loopFailed(text, err);
    return -1;
  }
  if (pnRows) *pnRows = n;
  return 0;
}

static int isLogonKind(const char* kind) {
  static const char* const kinds[] = {"qm2", "tls", "ldap", "jwt", "krb5", "qmnego"};
  for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i)
    if (strcmp(kind, kinds[i]) == 0) return 1;
  return 0;
}

/* A query of the loop's table read to its end: 0 when it gave its 2000
   rows, or -1 after loopFailed. */
static int readTable(const char* text) {
  int n = 0;
  if (readAll(text, NULL, 0, &n) != 0) return -1;
  if (n != 2000) {
    char what[64];
    snprintf(what, sizeof what, "read %d rows of 2000", n);
    loopFailed(what, NULL);
    return -1;
  }
  return 0;
}

/* A connection with the loop's parameters, or 0 after loopFailed. */
static uint64_t loopConnect(void) {
  char* err = NULL;
  uint64_t u = 0;
  hwCreateConnection(0, "", g_sConnect, &err, &u);
  if (err || !u) {
    loopFailed("connect", err);
    return 0;
  }
  return u;
}

static int isHeldKind(const char* kind) { return strncmp(kind, "held-", 5) == 0; }

/* One call of a held kind: its fault armed, then the call that meets it. */
static int heldCall(void) {
  char text[160];
  if (strcmp(g_sKind, "held-logoff") == 0) {
    char* err = NULL;
    const uint64_t u = loopConnect();
    if (!u) return -1;
    runOk(g_uArmConn, "QM_STEP_FAULT mute 1 LOGOFF");
    hwCloseConnection(0, u, &err);
    if (err) hwFreePointer(0, err); /* the Logoff is never answered */
    return 0;
  }
  if (strcmp(g_sKind, "held-export") == 0) {
    runOk(g_uArmConn, "QM_STEP_FAULT hold 1 RUSHDRAIN BLOCK");
    snprintf(text, sizeof text, "{fn quelmark_require_rushdrain}SELECT a, b FROM %s /* RUSHDRAIN_BLOCK_ROWS=4 */",
             g_sTable);
  } else {
    runOk(g_uArmConn, "QM_STEP_FAULT hold 1 CONTINUE");
    snprintf(text, sizeof text, "SELECT a, b FROM %s", g_sTable);
  }
  return readTable(text);
}

/* One call of the loop's kind: 0 when it did what it was asked. */
static int oneCall(void) {
  if (isHeldKind(g_sKind)) return heldCall();
  if (isLogonKind(g_sKind)) {
    char* err = NULL;
    const uint64_t u = loopConnect();
    if (!u) return -1;
    hwCloseConnection(0, u, &err);
    if (err) {
      loopFailed("close", err);
      return -1;
    }
    return 0;
  }
  char text[160];
  int n = 0;
  if (strcmp(g_sKind, "load") == 0) {
    const int k = ++g_nTable;
    snprintf(text, sizeof text, "CREATE TABLE %s_%d (a INTEGER, b VARCHAR(20))", g_sTable, k);
    if (readAll(text, NULL, 0, NULL) != 0) return -1;
    uint64_t uSize = 0;
    char* block = bindBlock(1, 2000, &uSize);
    snprintf(text, sizeof text, "{fn quelmark_require_rushfill}INSERT INTO %s_%d (a, b) VALUES (?, ?)", g_sTable, k);
    const int rc = readAll(text, block, uSize, NULL);
    free(block);
    return rc;
  }
  if (strcmp(g_sKind, "export") == 0) {
    snprintf(text, sizeof text, "{fn quelmark_require_rushdrain}SELECT a, b FROM %s", g_sTable);
    return readTable(text);
  }
  /* request */
  uint64_t uSize = 0;
  char* block = bindBlock(1, 20, &uSize);
  snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (?, ?)", g_sTable);
  int rc = readAll(text, block, uSize, NULL);
  free(block);
  snprintf(text, sizeof text, "SELECT a, b FROM %s WHERE a <= 5", g_sTable);
  if (rc == 0) rc = readAll(text, NULL, 0, &n);
  snprintf(text, sizeof text, "DELETE FROM %s WHERE a > 10", g_sTable);
  if (rc == 0) rc = readAll(text, NULL, 0, NULL);
  return rc;
}

static void* loopCalls(void* p) {
  (void)p;
  for (;;) {
    const int bLate = atomic_load(&g_nPhase) == EXIT_HANDLERS_DONE;
    if (oneCall() != 0) break;
    atomic_fetch_add(&g_nCalls, 1);
    if (bLate) atomic_fetch_add(&g_nLateCalls, 1);
  }
  for (;;) pause();
  return NULL;
}

/* The certain moment. exit(0) runs the exit handlers (the crypto library's
   clean-up and the destructors of statics made during calls among them),
   then the destructors of the program and of every library, the host's own
   (afterExitHandlers) first. That one adds a last exit handler, which runs
   once every library's destructors have: there the exit is held until a
   whole call that starts then has ended. */
static void afterEverything(void) {
  atomic_store(&g_nPhase, EXIT_HANDLERS_DONE);
  for (int i = 0; i < 12000 && !atomic_load(&g_bFailed) && atomic_load(&g_nLateCalls) == 0; ++i) usleep(10000);
  if (atomic_load(&g_bFailed)) {
    fprintf(stderr, "FAIL: a call failed across the exit: %s\n", g_sFailure);
    _exit(1);
  }
  if (atomic_load(&g_nLateCalls) == 0) {
    fprintf(stderr, "FAIL: %s: no call ended within 120 s of the exit's last handler\n", g_sKind);
    _exit(1);
  }
  printf("%s: a whole call ran after every exit handler and destructor\n", g_sKind);
  fflush(stdout);
}

__attribute__((destructor)) static void afterExitHandlers(void) {
  if (atomic_load(&g_nPhase) == EXIT_CALLED) atexit(afterEverything);
}

static void runLoop(const char* kind, const char* ms) {
  g_sKind = kind;
  snprintf(g_sTable, sizeof g_sTable, "exit_%s_%ld", kind, (long)getpid());
  for (char* c = g_sTable; *c; ++c)
    if (*c == '-') *c = '_';
  loopParams(kind);
  const int bHeld = strcmp(kind, "held-fetch") == 0 || strcmp(kind, "held-export") == 0 ||
                    strcmp(kind, "held-logoff") == 0;
  const int bCalls =
      strcmp(kind, "load") == 0 || strcmp(kind, "export") == 0 || strcmp(kind, "request") == 0 || bHeld;
  if (!bCalls && !isLogonKind(kind)) fail("unknown kind of call", kind);
  if (bCalls) {
    char* err = NULL;
    hwCreateConnection(0, "", g_sConnect, &err, &g_uLoopConn);
    if (err) fail("connect", err);
    if (bHeld) {
      hwCreateConnection(0, "", g_sConnect, &err, &g_uArmConn);
      if (err) fail("connect", err);
    }
    if (strcmp(kind, "export") == 0 || strcmp(kind, "request") == 0 || bHeld) {
      const char* table = g_sTable;
      char text[128];
      snprintf(text, sizeof text, "CREATE TABLE %s (a INTEGER, b VARCHAR(20))", table);
      runOk(g_uLoopConn, text);
      uint64_t uSize = 0;
      char* block = bindBlock(1, 2000, &uSize);
      snprintf(text, sizeof text, "INSERT INTO %s (a, b) VALUES (?, ?)", table);
      err = runText(g_uLoopConn, text, block, uSize);
      free(block);
      if (err) fail(text, err);
    }
  }
  pthread_t t;
  pthread_create(&t, NULL, loopCalls, NULL);
  if (ms) {
    usleep((useconds_t)atoi(ms) * 1000);
  } else {
    for (int i = 0; i < 12000 && !atomic_load(&g_bFailed) && atomic_load(&g_nCalls) == 0; ++i) usleep(10000);
    if (atomic_load(&g_nCalls) == 0 && !atomic_load(&g_bFailed)) fail(kind, "no call ended within 120 s");
  }
  if (atomic_load(&g_bFailed)) fail("a call failed before the exit", g_sFailure);
  printf("%s: exiting with calls running\n", kind);
  fflush(stdout);
  if (!ms) atomic_store(&g_nPhase, EXIT_CALLED);
  exit(0);
}

/* ---- exithost late ---- */

static uint64_t g_uLateConn;

/* A failure of a late call: the exit handler may not call exit(). */
static void lateFailed(const char* who, const char* what, char* err) {
  fprintf(stderr, "FAIL: %s: %s: %s\n", who, what, err ? err : "(no error)");
  _exit(1);
}

/* A request with bind values (`n` rows from `first`) whose rows are closed. */
static void lateInsert(const char* who, int first, int n) {
  uint64_t uSize = 0;
  char* block = bindBlock(first, n, &uSize);
  char* err = runText(g_uLateConn, "INSERT INTO late_t (a, b) VALUES (?, ?)", block, uSize);
  free(block);
  if (err) lateFailed(who, "a request with bind values", err);
}

/* The rows of a block of every row (each row's values then 'Z', one more
   'Z' at the end), or -1 when it is not such a block. */
static int64_t blockRows(const unsigned char* p, int64_t nBytes) {
  int64_t nRows = 0, i = 0;
  int bRowStart = 1;
  while (i < nBytes) {
    const unsigned char tag = p[i++];
    if (tag == 'Z') {
      if (bRowStart) return i == nBytes ? nRows : -1;
      ++nRows;
      bRowStart = 1;
      continue;
    }
    bRowStart = 0;
    if (tag == 'I') i += 4;
    else if (tag == 'L') i += 8;
    else if ((tag == 'S' || tag == 'M') && i + 8 <= nBytes) i += 8 + (int64_t)get64(p + i);
    else if (tag != 'N') return -1;
  }
  return -1;
}

/* The rows of `text`, each fetched on its own (hwFetchRow), or all at once
   (jshwFetchRow); the rows closed. */
static int64_t lateRows(const char* who, const char* text, int bAll) {
  char* err = NULL;
  uint64_t r = 0;
  hwCreateRows(0, g_uLateConn, text, 1, "Z", &err, &r);
  if (err || !r) lateFailed(who, text, err);
  int64_t n = 0;
  if (bAll) {
    void* block = NULL;
    int64_t nBytes = 0;
    jshwFetchRow(0, r, &err, &nBytes, &block, -1);
    if (err) lateFailed(who, "a fetch of every row", err);
    if (block) {
      n = blockRows(block, nBytes);
      jshwFreePointer(0, block);
      if (n < 0) lateFailed(who, "a fetch of every row", "not a block of rows");
    }
  } else {
    for (;;) {
      int32_t nBytes = 0;
      void* row = NULL;
      hwFetchRow(0, r, &err, &nBytes, &row);
      if (err) lateFailed(who, "a fetch of one row", err);
      if (!row) break;
      if (nBytes <= 0) lateFailed(who, "a fetch of one row", "an empty row");
      hwFreePointer(0, row);
      ++n;
    }
  }
  hwCloseRows(0, r, &err);
  if (err) lateFailed(who, "the close of rows", err);
  return n;
}

/* What the library keeps per thread, put to use: a request with bind
   values (rows from `first`), a row fetched, every row of the large table
   (1000 to 20999) fetched at once. */
static void lateFirstUse(const char* who, int first) {
  char text[128];
  lateInsert(who, first, 5);
  snprintf(text, sizeof text, "SELECT a, b FROM late_t WHERE a >= %d AND a < %d", first, first + 1000);
  if (lateRows(who, text, 0) != 5) lateFailed(who, text, "not the rows inserted");
  if (lateRows(who, "SELECT a, b FROM late_t WHERE a < 21000", 1) != 20000) lateFailed(who, "the large table", NULL);
}

/* The late calls: rows inserted from `first`, read back each way. */
static void lateCalls(const char* who, int first) {
  char text[128];
  for (int i = 0; i < 3; ++i) {
    lateInsert(who, first + 5 * i, 5);
    if (lateRows(who, "SELECT a, b FROM late_t WHERE a < 1003", i % 2) != 3) lateFailed(who, "3 rows", NULL);
    snprintf(text, sizeof text, "SELECT a, b FROM late_t WHERE a >= %d AND a < %d", first, first + 1000);
    if (lateRows(who, text, (i + 1) % 2) != 5 * (i + 1)) lateFailed(who, text, "not the rows inserted");
  }
  printf("%s: the late calls succeeded\n", who);
  fflush(stdout);
}

static void lateExitHandler(void) { lateCalls("the exit handler", 200000); }

static void lateKeyEnds(void* p) { lateCalls("a thread-specific key's destructor", (int)(intptr_t)p); }

static void* lateThread(void* p) {
  static pthread_key_t key;
  if (pthread_key_create(&key, lateKeyEnds) != 0) lateFailed("a thread", "pthread_key_create", NULL);
  lateFirstUse("a thread", 100000);
  pthread_setspecific(key, p);
  return NULL;
}

static void runLate(void) {
  /* A fixed threshold (the dynamic one rises after a mapped block is freed):
     the large fetch's block is a mapping of its own. */
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  setServerParams("");
  g_uLateConn = connectWith("");
  createFilledTable(g_uLateConn, "late_t", 1000, 20000);
  pthread_t t;
  if (pthread_create(&t, NULL, lateThread, (void*)(intptr_t)300000) != 0) fail("pthread_create", NULL);
  pthread_join(t, NULL);
  lateFirstUse("the main thread", 400000);
  atexit(lateExitHandler);
  exit(0);
}
#endif

#ifndef EXITHOST_NO_ODBC
static SQLHENV g_henv;
static SQLHDBC g_ahdbc[3];

static void* odbcRequest(void* p) {
  (void)p;
  SQLHSTMT st = NULL;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, g_ahdbc[0], &st))) fail("SQLAllocHandle STMT", NULL);
  SQLExecDirect(st, (SQLCHAR*)"SLEEP 20", SQL_NTS);
  fprintf(stderr, "FAIL: the request ended before the exit\n");
  _exit(1);
  return NULL;
}

static void openOdbc(void) {
  const char* host = getenv("QM_SERVER_HOST");
  const char* port = getenv("QM_SERVER_PORT");
  const char* user = getenv("QM_SERVER_USER");
  const char* password = getenv("QM_SERVER_PASSWORD");
  const char* driver = getenv("QM_ODBC_DRIVER");
  if (!host || !port || !user || !password) fail("QM_SERVER_* are not set (run under with_server.sh)", NULL);
  char conn[1024];
  snprintf(conn, sizeof conn, "%s%s%shost=%s;dbs_port=%s;uid=%s;pwd={%s};sslmode=DISABLE;cop=false",
           driver ? "DRIVER={" : "", driver ? driver : "", driver ? "};" : "", host, port, user, password);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &g_henv))) fail("SQLAllocHandle ENV", NULL);
  SQLSetEnvAttr(g_henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  for (int i = 0; i < 3; ++i) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, g_henv, &g_ahdbc[i]))) fail("SQLAllocHandle DBC", NULL);
    if (!SQL_SUCCEEDED(SQLDriverConnect(g_ahdbc[i], NULL, (SQLCHAR*)conn, SQL_NTS, NULL, 0, NULL,
                                        SQL_DRIVER_NOPROMPT))) {
      SQLCHAR state[8] = {0}, msg[512] = {0};
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      SQLGetDiagRec(SQL_HANDLE_DBC, g_ahdbc[i], 1, state, &native, msg, sizeof msg, &len);
      fail((const char*)state, (const char*)msg);
    }
  }
}
#endif

int main(int argc, char** argv) {
  const char* family = argc > 1 ? argv[1] : "";
  void* (*request)(void*) = NULL;
#ifdef EXITHOST_HW
  if (strcmp(family, "loop") == 0) runLoop(argc > 2 ? argv[2] : "", argc > 3 ? argv[3] : NULL);
  if (strcmp(family, "late") == 0) runLate();
  if (strcmp(family, "hw") == 0) {
    openHw();
    request = hwRequest;
  }
#endif
#ifndef EXITHOST_NO_ODBC
  if (strcmp(family, "odbc") == 0) {
    openOdbc();
    request = odbcRequest;
  }
#endif
  if (!request) fail("usage: exithost hw|odbc|late|loop KIND [MS] (as built)", family);
  pthread_t t;
  pthread_create(&t, NULL, request, NULL);
  usleep(500000);
  printf("exiting with a request running\n");
  fflush(stdout);
  exit(0);
}
