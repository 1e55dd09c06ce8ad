/* A connection's life and what it owns, through unixODBC's driver manager
 * and on the driver's own HwSQL entry points, against the simulated server:
 *   - "loop N [manager|direct]": N rounds, each of which connects, leaves
 *     the connection's children in every state (a statement unused,
 *     prepared, with its result open, read to its end, half read; a
 *     descriptor the application allocated; all of them at once), then
 *     disconnects and frees the connection. Nothing a connection owned
 *     outlives it: the process's file descriptors after the last round are
 *     those after the first (memory is reported beside them);
 *   - "free": after SQLDisconnect the connection's statements, their
 *     implicit descriptors and its own descriptors answer as unknown handles;
 *     SQLFreeHandle of a connected connection frees them too; SQLFreeHandle
 *     of an environment with a connection allocated answers HY010, and the
 *     connection goes on serving until it is freed, after which the
 *     environment frees;
 *   - "busy": SQLDisconnect while a call on another thread runs on one of
 *     the connection's statements (a request whose answer the server holds,
 *     armed with --fault step-faults=MS) waits for that call and then frees
 *     the statement; past the bound (5 s) it is refused with HY010 and
 *     changes nothing ("busy short" with a hold of a few seconds, "busy
 *     long" with one past the bound).
 *   odbclife <driver name> <driver library> loop N [manager|direct] | free | busy short|long
 * The server's address comes from QM_SERVER_HOST, QM_SERVER_PORT,
 * QM_SERVER_USER and QM_SERVER_PASSWORD. Exit 0: all checks passed; 1: a
 * check failed. */
#define _DEFAULT_SOURCE
#include <sql.h>
#include <sqlext.h>
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "odbccheck.h"

static char g_conn[1024];   /* through the manager */
static char g_direct[1024]; /* the driver's own: no DRIVER key */

/* ---- the calls, through the manager or on the driver's own entry points ---- */

typedef struct {
  SQLRETURN (*alloc)(SQLSMALLINT, SQLHANDLE, SQLHANDLE *);
  SQLRETURN (*setEnv)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*connect)(SQLHDBC, SQLHWND, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT, SQLSMALLINT *, SQLUSMALLINT);
  SQLRETURN (*prepare)(SQLHSTMT, SQLCHAR *, SQLINTEGER);
  SQLRETURN (*execDirect)(SQLHSTMT, SQLCHAR *, SQLINTEGER);
  SQLRETURN (*fetch)(SQLHSTMT);
  SQLRETURN (*getData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *);
  SQLRETURN (*getStmtAttr)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER *);
  SQLRETURN (*cancel)(SQLHSTMT);
  DiagRecCall diagRec;
  SQLRETURN (*freeHandle)(SQLSMALLINT, SQLHANDLE);
  SQLRETURN (*disconnect)(SQLHDBC);
  const char *conn;
} Calls;

static Calls g_manager = {SQLAllocHandle, SQLSetEnvAttr, SQLDriverConnect, SQLPrepare, SQLExecDirect, SQLFetch,
                          SQLGetData, SQLGetStmtAttr, SQLCancel, SQLGetDiagRec, SQLFreeHandle, SQLDisconnect, g_conn};
static Calls g_driver;

static int openDriver(const char *lib) {
  void *so = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  CHECK(so != NULL, "dlopen %s: %s", lib, dlerror());
  if (so == NULL) return 0;
#define SYM(field, name) *(void **)(&g_driver.field) = dlsym(so, name)
  SYM(alloc, "HwSQLAllocHandle");
  SYM(setEnv, "HwSQLSetEnvAttr");
  SYM(connect, "HwSQLDriverConnect");
  SYM(prepare, "HwSQLPrepare");
  SYM(execDirect, "HwSQLExecDirect");
  SYM(fetch, "HwSQLFetch");
  SYM(getData, "HwSQLGetData");
  SYM(getStmtAttr, "HwSQLGetStmtAttr");
  SYM(cancel, "HwSQLCancel");
  SYM(diagRec, "HwSQLGetDiagRec");
  SYM(freeHandle, "HwSQLFreeHandle");
  SYM(disconnect, "HwSQLDisconnect");
#undef SYM
  g_driver.conn = g_direct;
  return 1;
}

static SQLHENV newEnv(const Calls *c) {
  SQLHENV henv = SQL_NULL_HENV;
  c->alloc(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  c->setEnv(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  return henv;
}

static SQLHDBC connectWith(const Calls *c, SQLHENV henv) {
  SQLHDBC hdbc = SQL_NULL_HDBC;
  c->alloc(SQL_HANDLE_DBC, henv, &hdbc);
  SQLRETURN rc = c->connect(hdbc, NULL, (SQLCHAR *)c->conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    Diag d = diagBy(c->diagRec, SQL_HANDLE_DBC, hdbc);
    fprintf(stderr, "connect failed (%d): [%s] %s\n", rc, d.state, d.msg);
    exit(1);
  }
  return hdbc;
}

static SQLHSTMT newStmt(const Calls *c, SQLHDBC hdbc) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLRETURN rc = c->alloc(SQL_HANDLE_STMT, hdbc, &h);
  CHECK(rc == SQL_SUCCESS, "SQLAllocHandle(SQL_HANDLE_STMT): %d", rc);
  return h;
}

/* ---- what the process holds ---- */

static int openDescriptors(void) {
  DIR *d = opendir("/proc/self/fd");
  int n = 0;
  if (d == NULL) return -1;
  for (struct dirent *e; (e = readdir(d)) != NULL;)
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1; /* the one opendir holds */
}

static long residentKiB(void) {
  long pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == NULL) return -1;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  fclose(f);
  return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/* ---- the children of one connection, in every state ---- */

#define MANY_ROWS "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 3000) SELECT i FROM r"

enum { UNUSED, PREPARED, OPEN, READ_TO_END, HALF_READ, DESCRIPTOR, ALL, STATES };
static const char *const kStateNames[STATES] = {"an unused statement", "a prepared statement",
                                                "a statement with its result open", "a result read to its end",
                                                "a result half read", "an explicit descriptor", "all of them"};

static void readRows(const Calls *c, SQLHSTMT h, int nRows) {
  for (int i = 0; nRows < 0 || i < nRows; ++i) {
    SQLRETURN rc = c->fetch(h);
    if (rc == SQL_NO_DATA) {
      CHECK(nRows < 0, "the result ended after %d rows", i);
      return;
    }
    SQLINTEGER v = 0;
    SQLLEN ind = 0;
    CHECK(SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(c->getData(h, 1, SQL_C_SLONG, &v, 0, &ind)) && v == i + 1,
          "row %d: %d, value %d", i + 1, rc, (int)v);
  }
}

static void leaveChild(const Calls *c, SQLHDBC hdbc, int state) {
  if (state == ALL) {
    for (int s = 0; s < ALL; ++s) leaveChild(c, hdbc, s);
    return;
  }
  if (state == DESCRIPTOR) {
    SQLHDESC hdesc = SQL_NULL_HDESC;
    CHECK(c->alloc(SQL_HANDLE_DESC, hdbc, &hdesc) == SQL_SUCCESS, "SQLAllocHandle(SQL_HANDLE_DESC)");
    return;
  }
  SQLHSTMT h = newStmt(c, hdbc);
  SQLRETURN rc = SQL_SUCCESS;
  if (state == PREPARED) rc = c->prepare(h, (SQLCHAR *)"SELECT 1", SQL_NTS);
  if (state >= OPEN) rc = c->execDirect(h, (SQLCHAR *)(state == READ_TO_END ? "SELECT 1" : MANY_ROWS), SQL_NTS);
  CHECK(SQL_SUCCEEDED(rc), "%s: %d", kStateNames[state], rc);
  if (state == READ_TO_END) readRows(c, h, -1);
  if (state == HALF_READ) readRows(c, h, 10);
}

/* Rounds of connect, children, disconnect and free: the descriptors the
 * process holds after the last round are those after the first. */
static void loop(const Calls *c, int nRounds, const char *how) {
  SQLHENV henv = newEnv(c);
  int nFirst = -1;
  long nKiBFirst = 0;
  for (int round = 0; round < nRounds; ++round) {
    for (int state = 0; state < STATES; ++state) {
      SQLHDBC hdbc = connectWith(c, henv);
      leaveChild(c, hdbc, state);
      SQLRETURN rc = c->disconnect(hdbc);
      CHECK(rc == SQL_SUCCESS, "%s: SQLDisconnect with %s: %d", how, kStateNames[state], rc);
      rc = c->freeHandle(SQL_HANDLE_DBC, hdbc);
      CHECK(rc == SQL_SUCCESS, "%s: SQLFreeHandle(SQL_HANDLE_DBC) with %s: %d", how, kStateNames[state], rc);
    }
    if (round == 0) {
      nFirst = openDescriptors();
      nKiBFirst = residentKiB();
    }
  }
  const int nLast = openDescriptors();
  printf("%s: %d rounds of %d connections: descriptors %d after the first round, %d after the last; "
         "resident %ld KiB, then %ld KiB\n",
         how, nRounds, STATES, nFirst, nLast, nKiBFirst, residentKiB());
  CHECK(nLast == nFirst,
        "%s: %d descriptors after the first round, %d after %d rounds: a disconnect leaves some behind",
        how, nFirst, nLast, nRounds);
  CHECK(c->freeHandle(SQL_HANDLE_ENV, henv) == SQL_SUCCESS, "%s: SQLFreeHandle(SQL_HANDLE_ENV)", how);
}

/* ---- freeing a parent with children, on the driver's own entry points ---- */

/* Whether a handle is still one: the driver answers SQL_INVALID_HANDLE for
 * a handle freed (SQLGetStmtAttr of a statement, SQLGetDiagRec of any). */
static int stillThere(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6], msg[64];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  return g_driver.diagRec(type, h, 1, state, &native, msg, sizeof msg, &len) != SQL_INVALID_HANDLE;
}

typedef struct {
  SQLHSTMT stmt[5];
  SQLHDESC implicitArd, explicitDesc;
} Children;

static Children children(SQLHDBC hdbc) {
  const Calls *c = &g_driver;
  Children k;
  for (int s = UNUSED; s <= HALF_READ; ++s) {
    k.stmt[s] = newStmt(c, hdbc);
    SQLRETURN rc = SQL_SUCCESS;
    if (s == PREPARED) rc = c->prepare(k.stmt[s], (SQLCHAR *)"SELECT 1", SQL_NTS);
    if (s >= OPEN) rc = c->execDirect(k.stmt[s], (SQLCHAR *)(s == READ_TO_END ? "SELECT 1" : MANY_ROWS), SQL_NTS);
    CHECK(SQL_SUCCEEDED(rc), "%s: %d", kStateNames[s], rc);
    if (s == READ_TO_END) readRows(c, k.stmt[s], -1);
    if (s == HALF_READ) readRows(c, k.stmt[s], 10);
  }
  k.implicitArd = SQL_NULL_HDESC;
  c->getStmtAttr(k.stmt[OPEN], SQL_ATTR_APP_ROW_DESC, &k.implicitArd, 0, NULL);
  CHECK(c->alloc(SQL_HANDLE_DESC, hdbc, &k.explicitDesc) == SQL_SUCCESS, "SQLAllocHandle(SQL_HANDLE_DESC)");
  return k;
}

static void expectFreed(const Children *k, const char *after) {
  for (int s = UNUSED; s <= HALF_READ; ++s)
    CHECK(!stillThere(SQL_HANDLE_STMT, k->stmt[s]), "after %s, %s is still allocated", after, kStateNames[s]);
  CHECK(!stillThere(SQL_HANDLE_DESC, k->implicitArd), "after %s, a statement's implicit descriptor is still there",
        after);
  CHECK(!stillThere(SQL_HANDLE_DESC, k->explicitDesc), "after %s, an explicit descriptor is still allocated", after);
  CHECK(g_driver.freeHandle(SQL_HANDLE_STMT, k->stmt[UNUSED]) == SQL_INVALID_HANDLE,
        "after %s, SQLFreeHandle of a statement of the connection answers as for an unknown handle", after);
}

static SQLRETURN execSqlWith(const Calls *c, SQLHDBC hdbc, const char *sql, Diag *d) {
  SQLHSTMT h = newStmt(c, hdbc);
  SQLRETURN rc = c->execDirect(h, (SQLCHAR *)sql, SQL_NTS);
  *d = diagBy(c->diagRec, SQL_HANDLE_STMT, h);
  c->freeHandle(SQL_HANDLE_STMT, h);
  return rc;
}

static long queryOne(SQLHDBC hdbc) {
  const Calls *c = &g_driver;
  SQLHSTMT h = newStmt(c, hdbc);
  SQLINTEGER v = -1;
  SQLLEN ind = 0;
  if (!SQL_SUCCEEDED(c->execDirect(h, (SQLCHAR *)"SELECT 7", SQL_NTS)) || !SQL_SUCCEEDED(c->fetch(h)) ||
      !SQL_SUCCEEDED(c->getData(h, 1, SQL_C_SLONG, &v, 0, &ind)))
    v = -1;
  c->freeHandle(SQL_HANDLE_STMT, h);
  return v;
}

static void freeWithChildren(void) {
  const Calls *c = &g_driver;
  SQLHENV henv = newEnv(c);

  SQLHDBC hdbc = connectWith(c, henv);
  Children k = children(hdbc);
  CHECK(c->disconnect(hdbc) == SQL_SUCCESS, "SQLDisconnect with children");
  expectFreed(&k, "SQLDisconnect");
  /* The connection itself stays, and connects again. */
  SQLRETURN rc = c->connect(hdbc, NULL, (SQLCHAR *)c->conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  Diag d = diagBy(c->diagRec, SQL_HANDLE_DBC, hdbc);
  CHECK(SQL_SUCCEEDED(rc), "connect again after SQLDisconnect: %d [%s] %.300s", rc, d.state, d.msg);
  CHECK(queryOne(hdbc) == 7, "a request after connecting again");

  /* Freed while connected: the session ends and the children go with it. */
  k = children(hdbc);
  CHECK(c->freeHandle(SQL_HANDLE_DBC, hdbc) == SQL_SUCCESS, "SQLFreeHandle of a connected connection");
  expectFreed(&k, "SQLFreeHandle(SQL_HANDLE_DBC)");

  /* An environment with a connection allocated on it is not freed, and the
   * connection goes on serving. */
  hdbc = connectWith(c, henv);
  rc = c->freeHandle(SQL_HANDLE_ENV, henv);
  d = diagBy(c->diagRec, SQL_HANDLE_ENV, henv);
  CHECK(rc == SQL_ERROR && strcmp(d.state, "HY010") == 0,
        "SQLFreeHandle of an environment with a connection: %d [%s] %.300s", rc, d.state, d.msg);
  CHECK(queryOne(hdbc) == 7, "the connection of an environment whose free was refused serves");
  SQLHDBC hdbcIdle = SQL_NULL_HDBC;
  CHECK(c->alloc(SQL_HANDLE_DBC, henv, &hdbcIdle) == SQL_SUCCESS, "a connection allocated after the refusal");
  CHECK(c->disconnect(hdbc) == SQL_SUCCESS && c->freeHandle(SQL_HANDLE_DBC, hdbc) == SQL_SUCCESS,
        "disconnect and free the connection");
  rc = c->freeHandle(SQL_HANDLE_ENV, henv);
  CHECK(rc == SQL_ERROR, "SQLFreeHandle of an environment with an unconnected connection: %d", rc);
  CHECK(c->freeHandle(SQL_HANDLE_DBC, hdbcIdle) == SQL_SUCCESS, "free the unconnected connection");
  CHECK(c->freeHandle(SQL_HANDLE_ENV, henv) == SQL_SUCCESS, "SQLFreeHandle of the environment once empty");
  CHECK(!stillThere(SQL_HANDLE_ENV, henv), "the environment is freed");
}

/* ---- SQLDisconnect while a call on another thread runs on a statement ---- */

typedef struct {
  SQLHSTMT h;
  SQLRETURN rc;
} Exec;

static void *execHeld(void *arg) {
  Exec *e = arg;
  e->rc = g_driver.execDirect(e->h, (SQLCHAR *)"SELECT 4242", SQL_NTS);
  return NULL;
}

static double secondsSince(const struct timespec *t0) {
  struct timespec t1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  return (double)(t1.tv_sec - t0->tv_sec) + (double)(t1.tv_nsec - t0->tv_nsec) / 1e9;
}

/* A request whose answer the server holds (for its step-faults time) runs
 * on another thread while SQLDisconnect is called: "short" holds it within
 * the disconnect's bound, "long" past it. */
static void busyDisconnect(SQLHENV henv, SQLHDBC watch, int bPastBound) {
  const Calls *c = &g_driver;
  SQLHDBC hdbc = connectWith(c, henv);
  Exec e = {newStmt(c, hdbc), 99};
  SQLHSTMT hsIdle = newStmt(c, hdbc);
  Diag dw;
  CHECK(SQL_SUCCEEDED(execSqlWith(c, watch, "QM_STEP_FAULT hold 1 SELECT 4242", &dw)), "arm: [%s] %s", dw.state,
        dw.msg);
  pthread_t t;
  pthread_create(&t, NULL, execHeld, &e);
  usleep(300000); /* the request is sent and waits for its answer */
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  SQLRETURN rc = c->disconnect(hdbc);
  const double s = secondsSince(&t0);
  Diag d = diagBy(c->diagRec, SQL_HANDLE_DBC, hdbc);
  if (bPastBound) {
    /* Refused after the bound; nothing freed: the statement is cancelled and
     * the connection serves, then disconnects. */
    CHECK(rc == SQL_ERROR && strcmp(d.state, "HY010") == 0, "SQLDisconnect past the bound: %d [%s] %.300s (%.1f s)",
          rc, d.state, d.msg, s);
    CHECK(stillThere(SQL_HANDLE_STMT, e.h) && stillThere(SQL_HANDLE_STMT, hsIdle),
          "a refused disconnect freed nothing");
    c->cancel(e.h);
    pthread_join(t, NULL);
    /* (The held request ran: its answer may come as the cancel's Abort.) */
    CHECK(e.rc == SQL_ERROR || e.rc == SQL_SUCCESS, "the cancelled request: %d", e.rc);
    CHECK(queryOne(hdbc) == 7, "the connection serves after the refused disconnect");
    CHECK(c->disconnect(hdbc) == SQL_SUCCESS, "SQLDisconnect once the call ended");
  } else {
    /* The request's answer comes within the bound: the disconnect waits for
     * it, then frees the statement. */
    pthread_join(t, NULL);
    CHECK(rc == SQL_SUCCESS, "SQLDisconnect waiting for a call on another thread: %d [%s] %.300s", rc, d.state, d.msg);
    CHECK(e.rc == SQL_SUCCESS, "the request the disconnect waited for: %d", e.rc);
  }
  CHECK(!stillThere(SQL_HANDLE_STMT, e.h) && !stillThere(SQL_HANDLE_STMT, hsIdle),
        "the statements are freed with the disconnect");
  printf("busy (%s): SQLDisconnect answered %d after %.1f s\n", bPastBound ? "past the bound" : "within the bound",
         rc, s);
  c->freeHandle(SQL_HANDLE_DBC, hdbc);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: odbclife <driver> <driver library> loop N [manager|direct] | free | busy short|long\n");
    return 2;
  }
  serverConnectionString(g_conn, sizeof g_conn, argv[1]);
  serverConnectionString(g_direct, sizeof g_direct, NULL);
  if (!openDriver(argv[2])) return 1;
  if (strcmp(argv[3], "loop") == 0 && argc >= 5) {
    const int n = atoi(argv[4]);
    const char *how = argc >= 6 ? argv[5] : "both";
    if (strcmp(how, "direct") != 0) loop(&g_manager, n, "through the driver manager");
    if (strcmp(how, "manager") != 0) loop(&g_driver, n, "on the driver's own entry points");
  } else if (strcmp(argv[3], "free") == 0) {
    freeWithChildren();
  } else if (strcmp(argv[3], "busy") == 0 && argc >= 5) {
    SQLHENV henv = newEnv(&g_driver);
    SQLHDBC watch = connectWith(&g_driver, henv);
    busyDisconnect(henv, watch, strcmp(argv[4], "long") == 0);
    g_driver.disconnect(watch);
    g_driver.freeHandle(SQL_HANDLE_DBC, watch);
    g_driver.freeHandle(SQL_HANDLE_ENV, henv);
  } else {
    fprintf(stderr, "unknown part %s\n", argv[3]);
    return 2;
  }
  return failures ? 1 : 0;
}
