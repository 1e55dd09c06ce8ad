/* The end of an ODBC connection's session, told as it happened, against the
 * simulated server (QM_SERVER_ARGS "--fault step-faults=MS --fault
 * slice=300 --reconnect-window 2 --events FILE"), through unixODBC's
 * driver manager or with the driver called directly.
 *
 * Disconnect cases, "disc:<n>:<close>:<tx>:<moment>:<end>": a connection
 * of its own with a row inserted into its table tw, n (1 to 3) statements
 * B each holding an open result of 40 rows of 150 characters (one row
 * read: the rest of the answer waits on the server), statement A running
 * SLEEP 1 on a thread; 0.3 s in every B is closed (close: "cursor"
 * SQLCloseCursor, "free" SQLFreeHandle): each answers at once and its
 * close is left to the connection's next turn, on a thread of its own.
 * tx: "ansi" (ANSI mode), "quel" (QUEL mode), with auto-commit off, the
 * row left uncommitted in the open transaction; "ansion", "quelon" the
 * same with auto-commit on, the row committed at once. moment: "run" the
 * disconnect comes while A still runs, "end" as soon as A is done, a
 * number: that many ms after, "held" once the server holds the answer to
 * the first close's cancel (for the step faults' time), "lost" the same
 * with request_timeout=1 (shorter than the hold: that close gives the
 * session up). end: "disc" SQLDisconnect then SQLFreeHandle, "free"
 * SQLFreeHandle of the connected handle (the driver's own: a driver
 * manager refuses it). Judged: the disconnect answers SQL_SUCCESS
 * ("lost": SQL_SUCCESS_WITH_INFO with 01002 and 08S01: the session could
 * not be logged off); the server records the session as logged off,
 * never kept for a reconnection ("lost": kept); a second connection
 * inserts into tw within 2 s (no lock of the session left) and the row is
 * in only when it was committed.
 *
 * Give-up cases, "give:<ender>:<fault>:<tx>": the same connection and row,
 * a statement B with an open result, and statement A's INSERT into tw met
 * by a step fault: "mute" (the line goes silent: the Abort is not
 * answered), "drip" (the answer comes a byte at a time: the ender lands
 * part way through it), "reconnect" (the line is dropped before the
 * INSERT runs and every new line is refused: the ender ends the
 * reconnect, reconnect_count=3, reconnect_interval=1). ender: "cancel"
 * SQLCancel(A) 0.3 s in (0.5 s for "reconnect"), "cancel2" the same and a
 * second SQLCancel as long after, "timeout" request_timeout=1
 * (request_timeout=2 with the cancels: the bound of the Abort's answer).
 * Judged: A's call names its ender (HY008 caused by 530; the time-out's
 * 531 or 317), or its outcome unknown (40003) first; once it said that
 * the session is gone (08S01 among its records), the first record of
 * every later call on the connection is 08S01: SQLFetch of B's open
 * result once its rows in hand are read, SQLExecDirect on A, on B and on
 * a new statement, SQLPrepare on a new statement, SQLEndTran, and the
 * connection's other calls (laterConnectionCalls), SQLExecute of a
 * statement prepared before, SQLEndTran of the environment (SQL_ERROR, the
 * connection's first record 08S01); then the disconnect
 * answers SQL_SUCCESS_WITH_INFO with 08S01 (the session could
 * not be logged off), the handle connects again and works, a second
 * disconnect finds it not connected, and the row is in only when it was committed.
 * Where the session lives on, those calls work.
 *
 *   odbcsessionend <driver name> <driver library> dm|direct [rounds] CASE...
 *
 * One line a case (QM_SESSIONEND_SHOW set: the records of A's call and of
 * the later calls on standard error); with rounds (by hand) every case
 * runs that many times and a table of faults per case is printed. Exit 0:
 * every case passed. */
#include <dlfcn.h>
#include <pthread.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "../events.h"
#include "../verdict.h"
#include "odbccheck.h"

enum { kRows = 40 };

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleepFor(double s) {
  if (s > 0) usleep((useconds_t)(s * 1e6));
}

/* The calls, either the driver manager's or the driver's own. */
typedef struct {
  SQLRETURN (*AllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE *);
  SQLRETURN (*FreeHandle)(SQLSMALLINT, SQLHANDLE);
  SQLRETURN (*SetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*SetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN (*DriverConnect)(SQLHDBC, SQLHWND, SQLCHAR *, SQLSMALLINT, SQLCHAR *, SQLSMALLINT, SQLSMALLINT *,
                             SQLUSMALLINT);
  SQLRETURN (*Disconnect)(SQLHDBC);
  SQLRETURN (*ExecDirect)(SQLHSTMT, SQLCHAR *, SQLINTEGER);
  SQLRETURN (*Prepare)(SQLHSTMT, SQLCHAR *, SQLINTEGER);
  SQLRETURN (*Execute)(SQLHSTMT);
  SQLRETURN (*Fetch)(SQLHSTMT);
  SQLRETURN (*GetData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN *);
  SQLRETURN (*CloseCursor)(SQLHSTMT);
  SQLRETURN (*Cancel)(SQLHSTMT);
  SQLRETURN (*EndTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
  DiagRecCall GetDiagRec;
  SQLRETURN (*GetInfo)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT *);
  SQLRETURN (*GetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER *);
  SQLRETURN (*GetTypeInfo)(SQLHSTMT, SQLSMALLINT);
  SQLRETURN (*NativeSql)(SQLHDBC, SQLCHAR *, SQLINTEGER, SQLCHAR *, SQLINTEGER, SQLINTEGER *);
} Api;

static Api g_dm = {SQLAllocHandle, SQLFreeHandle,    SQLSetEnvAttr, SQLSetConnectAttr, SQLDriverConnect,
                   SQLDisconnect,  SQLExecDirect,    SQLPrepare,    SQLExecute,        SQLFetch,          SQLGetData,
                   SQLCloseCursor, SQLCancel,        SQLEndTran,    SQLGetDiagRec,     SQLGetInfo,
                   SQLGetConnectAttr, SQLGetTypeInfo, SQLNativeSql};
static Api g_drv;       /* the driver's own entry points */
static const Api *g_api; /* what the cases call */
static int g_bDirect;
static char g_conn[1024];
static SQLHENV g_env;
static SQLHDBC g_judge;

static void loadDriver(const char *path) {
  void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "FAIL: cannot load %s: %s\n", path, dlerror());
    exit(1);
  }
#define SYM(field, name)                                                  \
  do {                                                                    \
    *(void **)&g_drv.field = dlsym(lib, name);                            \
    if (!g_drv.field) {                                                   \
      fprintf(stderr, "FAIL: the driver does not export %s\n", name);     \
      exit(1);                                                            \
    }                                                                     \
  } while (0)
  SYM(AllocHandle, "SQLAllocHandle");
  SYM(FreeHandle, "SQLFreeHandle");
  SYM(SetEnvAttr, "SQLSetEnvAttr");
  SYM(SetConnectAttr, "SQLSetConnectAttr");
  SYM(DriverConnect, "SQLDriverConnect");
  SYM(Disconnect, "SQLDisconnect");
  SYM(ExecDirect, "SQLExecDirect");
  SYM(Prepare, "SQLPrepare");
  SYM(Execute, "SQLExecute");
  SYM(Fetch, "SQLFetch");
  SYM(GetData, "SQLGetData");
  SYM(CloseCursor, "SQLCloseCursor");
  SYM(Cancel, "SQLCancel");
  SYM(EndTran, "SQLEndTran");
  SYM(GetDiagRec, "SQLGetDiagRec");
  SYM(GetInfo, "SQLGetInfo");
  SYM(GetConnectAttr, "SQLGetConnectAttr");
  SYM(GetTypeInfo, "SQLGetTypeInfo");
  SYM(NativeSql, "SQLNativeSql");
#undef SYM
}

/* The driver's own handle behind a handle of g_api (itself when the driver
 * is called directly). */
static SQLHANDLE driverHandle(SQLHDBC hdbc, SQLSMALLINT type, SQLHANDLE h) {
  if (g_bDirect) return h;
  SQLHANDLE hDriver = h;
  SQLGetInfo(hdbc, type == SQL_HANDLE_DBC ? SQL_DRIVER_HDBC : SQL_DRIVER_HSTMT, &hDriver, sizeof hDriver, NULL);
  return hDriver;
}

/* The first record of a driver's handle, with the whole text. */
static Diag driverDiag(SQLSMALLINT type, SQLHANDLE hDriver) { return diagBy(g_drv.GetDiagRec, type, hDriver); }

/* Every record of a handle on standard error, its texts' first lines and
 * the lines that join errors (QM_SESSIONEND_SHOW set). */
static void showRecordsBy(DiagRecCall rec, const char *what, SQLSMALLINT type, SQLHANDLE h) {
  if (!getenv("QM_SESSIONEND_SHOW")) return;
  static char text[32000];
  for (SQLSMALLINT i = 1; i <= 8; ++i) {
    SQLCHAR s[6] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN rc = rec(type, h, i, s, &native, (SQLCHAR *)text, sizeof text, &len);
    if (rc == SQL_NO_DATA || rc == SQL_ERROR || rc == SQL_INVALID_HANDLE) return;
    fprintf(stderr, "  %s record %d [%s] %d:\n", what, (int)i, (const char *)s, (int)native);
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n"))
      if (strncmp(line, " at ", 4) != 0) fprintf(stderr, "    %.300s\n", line);
  }
}

/* The first record's whole text (call-stack lines and all). */
static const char *wholeText(SQLSMALLINT type, SQLHANDLE hDriver) {
  static char text[32000];
  SQLCHAR s[6];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  text[0] = 0;
  g_drv.GetDiagRec(type, hDriver, 1, s, &native, (SQLCHAR *)text, sizeof text, &len);
  return text;
}

static void showRecords(const char *what, SQLSMALLINT type, SQLHANDLE hDriver) {
  showRecordsBy(g_drv.GetDiagRec, what, type, hDriver);
}

/* Whether any record of the handle (as `rec` reads them) has the SQLSTATE
 * `state`. */
static int anyRecord(DiagRecCall rec, SQLSMALLINT type, SQLHANDLE h, const char *state) {
  for (SQLSMALLINT i = 1; i <= 8; ++i) {
    SQLCHAR s[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR msg[8];
    SQLSMALLINT len = 0;
    const SQLRETURN rc = rec(type, h, i, s, &native, msg, sizeof msg, &len);
    if (rc == SQL_NO_DATA || rc == SQL_ERROR || rc == SQL_INVALID_HANDLE) return 0;
    if (strcmp((const char *)s, state) == 0) return 1;
  }
  return 0;
}

static SQLHDBC connectWith(const char *extra) {
  char conn[1400];
  snprintf(conn, sizeof conn, "%s%s", g_conn, extra);
  SQLHDBC hdbc = SQL_NULL_HDBC;
  g_api->AllocHandle(SQL_HANDLE_DBC, g_env, &hdbc);
  const SQLRETURN rc = g_api->DriverConnect(hdbc, NULL, (SQLCHAR *)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    const Diag d = diagBy(g_api->GetDiagRec, SQL_HANDLE_DBC, hdbc);
    fprintf(stderr, "FAIL: connect failed (%d): [%s] %.500s\n", rc, d.state, d.msg);
    exit(1);
  }
  return hdbc;
}

static SQLRETURN exec(SQLHDBC hdbc, const char *sql, Diag *d) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  g_api->AllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  const SQLRETURN rc = g_api->ExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
  *d = diagBy(g_api->GetDiagRec, SQL_HANDLE_STMT, h);
  g_api->FreeHandle(SQL_HANDLE_STMT, h);
  return rc;
}

static void run(SQLHDBC hdbc, const char *sql) {
  Diag d;
  const SQLRETURN rc = exec(hdbc, sql, &d);
  CHECK(SQL_SUCCEEDED(rc), "%s: %d [%s] %.300s", sql, rc, d.state, d.msg);
}

static long count(SQLHDBC hdbc, const char *sql) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLBIGINT v = -1;
  g_api->AllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  if (!SQL_SUCCEEDED(g_api->ExecDirect(h, (SQLCHAR *)sql, SQL_NTS)) || !SQL_SUCCEEDED(g_api->Fetch(h)) ||
      !SQL_SUCCEEDED(g_api->GetData(h, 1, SQL_C_SBIGINT, &v, 0, NULL)))
    v = -1;
  g_api->FreeHandle(SQL_HANDLE_STMT, h);
  return (long)v;
}

typedef struct {
  SQLHSTMT h;
  const char *sql;
  SQLRETURN rc;
  double t0, t1;
} Runner;

static void *runA(void *arg) {
  Runner *r = arg;
  r->t0 = now();
  r->rc = g_api->ExecDirect(r->h, (SQLCHAR *)r->sql, SQL_NTS);
  r->t1 = now();
  return NULL;
}

/* Whether the trial runs with auto-commit on: its row is committed at
 * once, and no transaction stays open between its requests. */
static int autoCommit(const char *tx) { return strstr(tx, "on") != NULL; }

static int knownTx(const char *tx) {
  return !strcmp(tx, "ansi") || !strcmp(tx, "quel") || !strcmp(tx, "ansion") || !strcmp(tx, "quelon");
}

/* A connection of the trial, its table tw<trial> made by the judge, and
 * the trial's row inserted: in its open transaction (auto-commit off), or
 * committed. */
static SQLHDBC openTrial(const char *tx, const char *extra, char *table, size_t cap) {
  snprintf(table, cap, "tw%d", g_nTrial);
  char sql[200];
  snprintf(sql, sizeof sql, "CREATE TABLE %s (a INTEGER)", table);
  run(g_judge, sql);
  char keys[300];
  snprintf(keys, sizeof keys, ";tmode=%s%s", strncmp(tx, "ansi", 4) == 0 ? "ANSI" : "QUEL", extra);
  SQLHDBC hdbc = connectWith(keys);
  if (!autoCommit(tx)) g_api->SetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (%d)", table, g_nTrial);
  run(hdbc, sql);
  return hdbc;
}

/* A statement with an open result of `big`, one row read. */
static SQLHSTMT openResult(SQLHDBC hdbc) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  g_api->AllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  const SQLRETURN rc = g_api->ExecDirect(h, (SQLCHAR *)"SELECT a, b FROM big ORDER BY a", SQL_NTS);
  const SQLRETURN rcF = SQL_SUCCEEDED(rc) ? g_api->Fetch(h) : rc;
  if (!SQL_SUCCEEDED(rcF)) {
    const Diag d = diagBy(g_api->GetDiagRec, SQL_HANDLE_STMT, h);
    FAULT("a statement's open result: %d [%s] %.300s", rcF, d.state, d.msg);
  }
  return h;
}

/* After the trial's connection is gone: a second connection writes to the
 * table within 2 s, and the trial's row is in only when it was committed. */
static void judgeTable(const char *table, int bCommitted) {
  char sql[200];
  Diag d;
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (-1)", table);
  const double t = now();
  const SQLRETURN rc = exec(g_judge, sql, &d);
  const double took = now() - t;
  if (!SQL_SUCCEEDED(rc) || took > 2.0)
    FAULT("a second connection's insert into %s answered %d after %.2f s [%s] %.300s", table, rc, took, d.state, d.msg);
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s WHERE a = %d", table, g_nTrial);
  const long nIn = count(g_judge, sql);
  if (nIn != bCommitted)
    FAULT("the %s row of the session is %s (%ld)", bCommitted ? "committed" : "uncommitted", nIn > 0 ? "in" : "not in",
          nIn);
}

static int parseDisc(const char *spec, int *n, char *close, char *tx, char *moment, char *end) {
  return sscanf(spec, "disc:%d:%15[^:]:%15[^:]:%15[^:]:%15s", n, close, tx, moment, end) == 5 && *n >= 1 && *n <= 3 &&
         (!strcmp(close, "cursor") || !strcmp(close, "free")) &&
         knownTx(tx) &&
         (!strcmp(end, "disc") || !strcmp(end, "free"));
}

static void discCase(const char *spec) {
  int n = 0;
  char close[16], tx[16], moment[16], end[16];
  if (!parseDisc(spec, &n, close, tx, moment, end)) {
    FAULT("unknown case");
    return;
  }
  const int bHeld = !strcmp(moment, "held"), bLost = !strcmp(moment, "lost");
  const int bRun = !strcmp(moment, "run");
  const double after = (bHeld || bLost || bRun || !strcmp(moment, "end")) ? 0 : atof(moment) / 1000.0;
  char table[32];
  SQLHDBC hdbc = openTrial(tx, bLost ? ";request_timeout=1" : "", table, sizeof table);
  const long nSession = newestSession();
  SQLHSTMT b[3] = {SQL_NULL_HSTMT, SQL_NULL_HSTMT, SQL_NULL_HSTMT};
  for (int i = 0; i < n; ++i) b[i] = openResult(hdbc);
  const int nHeldBefore = countEvents("hold ");
  if (bHeld || bLost) run(g_judge, "QM_STEP_FAULT hold 1 CONTINUE CANCEL");
  SQLHSTMT a = SQL_NULL_HSTMT;
  g_api->AllocHandle(SQL_HANDLE_STMT, hdbc, &a);
  Runner r = {a, "{fn quelmark_request_timeout(0)}SLEEP 1", 0, 0, 0};
  pthread_t th;
  pthread_create(&th, NULL, runA, &r);
  sleepFor(0.3);
  for (int i = 0; i < n; ++i) {
    const double t = now();
    const SQLRETURN rc = !strcmp(close, "cursor") ? g_api->CloseCursor(b[i]) : g_api->FreeHandle(SQL_HANDLE_STMT, b[i]);
    if (!SQL_SUCCEEDED(rc) || now() - t > 0.5) FAULT("B%d's close answered %d after %.2f s", i + 1, rc, now() - t);
  }
  if (!bRun) {
    pthread_join(th, NULL);
    sleepFor(after);
  }
  /* The disconnect comes while the first close awaits its held answer. */
  for (int i = 0; (bHeld || bLost) && i < 1000 && countEvents("hold ") <= nHeldBefore; ++i) usleep(2000);
  SQLRETURN rc;
  Diag d1 = {{0}, 0, {0}};
  int b08S01 = 0;
  const SQLHDBC hDriver = driverHandle(hdbc, SQL_HANDLE_DBC, hdbc);
  const double t = now();
  if (!strcmp(end, "disc")) {
    rc = g_api->Disconnect(hdbc);
    /* (A driver manager lets the driver's handle go at the disconnect,
       and keeps its records.) */
    d1 = diagBy(g_api->GetDiagRec, SQL_HANDLE_DBC, hdbc);
    showRecordsBy(g_api->GetDiagRec, "the disconnect", SQL_HANDLE_DBC, hdbc);
    b08S01 = anyRecord(g_api->GetDiagRec, SQL_HANDLE_DBC, hdbc, "08S01");
  } else {
    /* The driver's own free of the connected handle. */
    rc = g_drv.FreeHandle(SQL_HANDLE_DBC, hDriver);
  }
  const double took = now() - t;
  if (bRun) pthread_join(th, NULL);
  if (!SQL_SUCCEEDED(r.rc)) FAULT("A's SLEEP 1 answered %d", r.rc);
  if (bLost && !strcmp(end, "disc")) {
    /* (A driver manager ranks the link failure before the warning.) */
    if (!(rc == SQL_SUCCESS_WITH_INFO && anyRecord(g_api->GetDiagRec, SQL_HANDLE_DBC, hdbc, "01002") && b08S01))
      FAULT("the disconnect of a session given up answered %d [%s] %.300s", rc, d1.state, d1.msg);
  } else if (rc != SQL_SUCCESS) {
    FAULT("the disconnect answered %d [%s] %.300s", rc, d1.state, d1.msg);
  }
  if (took > 5.0) FAULT("the disconnect took %.2f s", took);
  char fate[64] = "";
  awaitSessionFate(nSession, fate, sizeof fate);
  if (strcmp(fate, bLost ? "kept" : "logoff") != 0)
    FAULT("the server records session %ld as %s", nSession, fate[0] ? fate : "still served");
  if (!bLost) judgeTable(table, autoCommit(tx));
  if (!strcmp(end, "disc")) {
    g_api->FreeHandle(SQL_HANDLE_DBC, hdbc);
  } else if (!g_bDirect) {
    /* The manager's handle stands for a connection the driver freed: it is
       left as it is. */
  }
  printf("%s: disconnect %d [%s] in %.2f s, session %s\n", spec, rc, d1.state, took, fate[0] ? fate : "served");
}

typedef struct {
  SQLHSTMT h;
  double after;
  int nTimes;
  double fired;
} Canceller;

static void *cancelLater(void *arg) {
  Canceller *c = arg;
  for (int i = 0; i < c->nTimes; ++i) {
    sleepFor(c->after);
    if (i == 0) c->fired = now();
    g_api->Cancel(c->h);
  }
  return NULL;
}

/* A later call's first record: 08S01 once the session is gone, else the
 * call works. */
static void laterCall(const char *what, SQLRETURN rc, SQLSMALLINT type, SQLHANDLE hDriver, int bGone) {
  showRecords(what, type, hDriver);
  const Diag d = driverDiag(type, hDriver);
  if (bGone && !(rc == SQL_ERROR && !strcmp(d.state, "08S01")))
    FAULT("%s after the session was given up answered %d [%s] %d %.400s", what, rc, d.state, (int)d.native, d.msg);
  if (!bGone && !SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
    FAULT("%s with the session kept answered %d [%s] %.400s", what, rc, d.state, d.msg);
}

/* The connection's other calls after its session was given up: those that
   ask the server answer 08S01 first (SQLGetInfo of the database name,
   SQLSetConnectAttr switching auto-commit on, which commits, SQLNativeSql,
   SQLGetTypeInfo); those the driver answers itself answer what they
   answered before, and SQLGetConnectAttr(SQL_ATTR_CONNECTION_DEAD) tells
   that the connection is dead. */
static void laterConnectionCalls(SQLHDBC hDbc, SQLHSTMT n2, int bAutoCommit, int bGone) {
  char text[256];
  SQLSMALLINT len = 0;
  SQLRETURN rc = g_drv.GetInfo(hDbc, SQL_DATABASE_NAME, text, sizeof text, &len);
  laterCall("SQLGetInfo(SQL_DATABASE_NAME)", rc, SQL_HANDLE_DBC, hDbc, bGone);
  text[0] = 0;
  rc = g_drv.GetInfo(hDbc, SQL_SERVER_NAME, text, sizeof text, &len);
  if (!SQL_SUCCEEDED(rc) || strcmp(text, getenv("QM_SERVER_HOST") ? getenv("QM_SERVER_HOST") : "") != 0)
    FAULT("SQLGetInfo(SQL_SERVER_NAME) answered %d '%s'", rc, text);
  text[0] = 0;
  rc = g_drv.GetInfo(hDbc, SQL_DBMS_VER, text, sizeof text, &len);
  if (!SQL_SUCCEEDED(rc) || !text[0]) FAULT("SQLGetInfo(SQL_DBMS_VER) answered %d '%s'", rc, text);
  SQLUINTEGER dead = 99;
  rc = g_drv.GetConnectAttr(hDbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, NULL);
  if (!SQL_SUCCEEDED(rc) || dead != (bGone ? SQL_CD_TRUE : SQL_CD_FALSE))
    FAULT("SQLGetConnectAttr(SQL_ATTR_CONNECTION_DEAD) answered %d, %u", rc, (unsigned)dead);
  if (!bAutoCommit) {
    rc = g_drv.SetConnectAttr(hDbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
    laterCall("SQLSetConnectAttr(SQL_AUTOCOMMIT_ON)", rc, SQL_HANDLE_DBC, hDbc, bGone);
    SQLUINTEGER on = 99;
    g_drv.GetConnectAttr(hDbc, SQL_ATTR_AUTOCOMMIT, &on, 0, NULL);
    if (bGone && on != SQL_AUTOCOMMIT_OFF) FAULT("auto-commit reads %u after its switch failed", (unsigned)on);
    if (!bGone) g_drv.SetConnectAttr(hDbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
  }
  SQLINTEGER nOut = 0;
  rc = g_drv.NativeSql(hDbc, (SQLCHAR *)"SELECT {fn UCASE('a')}", SQL_NTS, (SQLCHAR *)text, sizeof text, &nOut);
  laterCall("SQLNativeSql", rc, SQL_HANDLE_DBC, hDbc, bGone);
  g_drv.CloseCursor(n2);
  rc = g_drv.GetTypeInfo(n2, SQL_ALL_TYPES);
  laterCall("SQLGetTypeInfo", rc, SQL_HANDLE_STMT, n2, bGone);
  g_drv.CloseCursor(n2);
}

static void giveCase(const char *spec) {
  char ender[16], fault[16], tx[16];
  if (sscanf(spec, "give:%15[^:]:%15[^:]:%15s", ender, fault, tx) != 3 || !knownTx(tx) ||
      (strcmp(ender, "cancel") && strcmp(ender, "cancel2") && strcmp(ender, "timeout")) ||
      (strcmp(fault, "mute") && strcmp(fault, "drip") && strcmp(fault, "reconnect"))) {
    FAULT("unknown case");
    return;
  }
  const int bTimeout = !strcmp(ender, "timeout"), bReconnect = !strcmp(fault, "reconnect");
  char extra[200];
  snprintf(extra, sizeof extra, ";request_timeout=%d%s", bTimeout ? 1 : 2,
           bReconnect ? ";reconnect_count=3;reconnect_interval=1" : "");
  char table[32];
  SQLHDBC hdbc = openTrial(tx, extra, table, sizeof table);
  SQLHSTMT b = openResult(hdbc), a = SQL_NULL_HSTMT, p = SQL_NULL_HSTMT;
  g_api->AllocHandle(SQL_HANDLE_STMT, hdbc, &a);
  /* A statement prepared before, executed after. */
  g_api->AllocHandle(SQL_HANDLE_STMT, hdbc, &p);
  const SQLRETURN rcP = g_api->Prepare(p, (SQLCHAR *)"SELECT COUNT(*) FROM big", SQL_NTS);
  if (!SQL_SUCCEEDED(rcP)) FAULT("a prepare before the give-up answered %d", rcP);
  char sql[200], arm[200];
  snprintf(sql, sizeof sql, "INSERT INTO %s VALUES (%d)", table, 1000 + g_nTrial);
  snprintf(arm, sizeof arm, "QM_STEP_FAULT %s 1 INSERT INTO %s", bReconnect ? "drop-before" : fault, table);
  run(g_judge, arm);
  if (bReconnect) run(g_judge, "QM_LINE_FAULT refuse 1 100");
  Runner r = {a, sql, 0, 0, 0};
  Canceller c = {a, bReconnect ? 0.5 : 0.3, !strcmp(ender, "cancel2") ? 2 : 1, 0};
  pthread_t tc;
  if (!bTimeout) pthread_create(&tc, NULL, cancelLater, &c);
  runA(&r);
  if (!bTimeout) pthread_join(tc, NULL);
  if (bReconnect) run(g_judge, "QM_LINE_FAULT OFF");
  run(g_judge, "QM_STEP_FAULT OFF");
  const SQLHDBC hDbcDriver = driverHandle(hdbc, SQL_HANDLE_DBC, hdbc);
  const SQLHSTMT aDriver = driverHandle(hdbc, SQL_HANDLE_STMT, a), bDriver = driverHandle(hdbc, SQL_HANDLE_STMT, b);
  const Diag dA = driverDiag(SQL_HANDLE_STMT, aDriver);
  showRecords("A's INSERT", SQL_HANDLE_STMT, aDriver);
  const int bGone = anyRecord(g_drv.GetDiagRec, SQL_HANDLE_STMT, aDriver, "08S01") || strstr(wholeText(SQL_HANDLE_STMT, aDriver), "08S01") != NULL;
  /* The ended call names its ender: SQLCancel's HY008 caused by 530; the
     time-out's interruption (531, 317) first, or after the link failure
     when the session is gone. An outcome left unknown (QUEL mode with
     auto-commit on: 40003) leads, the ender in its causes. The ender
     landing part way through a dripping answer gives the session up with
     the answer cut: 08S01 first (or 40003), the ender not named. */
  const char *all = wholeText(SQL_HANDLE_STMT, aDriver);
  const int bNamed = bTimeout ? strstr(all, "[Error 531]") != NULL || strstr(all, "[Error 317]") != NULL
                              : strstr(all, "[Error 530]") != NULL;
  const char *lead = !strcmp(dA.state, "40003") ? "40003" : bTimeout ? (bGone ? "08S01" : "HY000") : "HY008";
  const int bEnded = r.rc == SQL_ERROR && ((bNamed && !strcmp(dA.state, lead)) ||
                                           (!strcmp(fault, "drip") && bGone &&
                                            (!strcmp(dA.state, "08S01") || !strcmp(dA.state, "40003"))));
  /* The drip may end before the ender: the INSERT then did its work. */
  if (!bEnded && !(r.rc == SQL_SUCCESS && !strcmp(fault, "drip")))
    FAULT("A's INSERT answered %d [%s] %d %.600s", r.rc, dA.state, (int)dA.native, dA.msg);
  if (!strcmp(fault, "mute") && !bGone) FAULT("A's INSERT, its Abort unanswered, does not say the session is gone");
  /* Every later call on the connection. */
  /* B reads the rows it holds; the fetch that needs more of the answer
     meets the session's end. */
  SQLRETURN rc = SQL_SUCCESS;
  for (int i = 1; i < kRows && rc == SQL_SUCCESS; ++i) rc = g_drv.Fetch(bDriver);
  laterCall("SQLFetch of B's open result", rc, SQL_HANDLE_STMT, bDriver, bGone);
  rc = g_drv.ExecDirect(aDriver, (SQLCHAR *)"SELECT 1", SQL_NTS);
  laterCall("SQLExecDirect on A", rc, SQL_HANDLE_STMT, aDriver, bGone);
  g_drv.CloseCursor(bDriver);
  rc = g_drv.ExecDirect(bDriver, (SQLCHAR *)"SELECT 1", SQL_NTS);
  laterCall("SQLExecDirect on B", rc, SQL_HANDLE_STMT, bDriver, bGone);
  SQLHSTMT n1 = SQL_NULL_HSTMT, n2 = SQL_NULL_HSTMT;
  g_api->AllocHandle(SQL_HANDLE_STMT, hdbc, &n1);
  g_api->AllocHandle(SQL_HANDLE_STMT, hdbc, &n2);
  const SQLHSTMT n1Driver = driverHandle(hdbc, SQL_HANDLE_STMT, n1), n2Driver = driverHandle(hdbc, SQL_HANDLE_STMT, n2);
  rc = g_drv.ExecDirect(n1Driver, (SQLCHAR *)"SELECT 1", SQL_NTS);
  laterCall("SQLExecDirect on a new statement", rc, SQL_HANDLE_STMT, n1Driver, bGone);
  rc = g_drv.Prepare(n2Driver, (SQLCHAR *)"SELECT 1", SQL_NTS);
  laterCall("SQLPrepare on a new statement", rc, SQL_HANDLE_STMT, n2Driver, bGone);
  rc = g_drv.EndTran(SQL_HANDLE_DBC, hDbcDriver, SQL_COMMIT);
  laterCall("SQLEndTran", rc, SQL_HANDLE_DBC, hDbcDriver, bGone);
  laterConnectionCalls(hDbcDriver, n2Driver, autoCommit(tx), bGone);
  const SQLHSTMT pDriver = driverHandle(hdbc, SQL_HANDLE_STMT, p);
  rc = g_drv.Execute(pDriver);
  laterCall("SQLExecute of a statement prepared before", rc, SQL_HANDLE_STMT, pDriver, bGone);
  g_drv.CloseCursor(pDriver);
  /* The environment's end of transaction: the connection given up fails
     it, and tells why on its own handle. */
  SQLHENV hEnvDriver = g_env;
  if (!g_bDirect) SQLGetInfo(hdbc, SQL_DRIVER_HENV, &hEnvDriver, sizeof hEnvDriver, NULL);
  rc = g_drv.EndTran(SQL_HANDLE_ENV, hEnvDriver, SQL_ROLLBACK);
  if (bGone) {
    const Diag dEnv = driverDiag(SQL_HANDLE_DBC, hDbcDriver);
    if (rc != SQL_ERROR || strcmp(dEnv.state, "08S01") != 0)
      FAULT("SQLEndTran of the environment after the session was given up answered %d, the connection's [%s] %.300s", rc,
            dEnv.state, dEnv.msg);
  } else if (!SQL_SUCCEEDED(rc)) {
    FAULT("SQLEndTran of the environment with the session kept answered %d", rc);
  }
  g_api->FreeHandle(SQL_HANDLE_STMT, p);
  g_drv.CloseCursor(aDriver);
  g_drv.CloseCursor(bDriver);
  g_drv.CloseCursor(n1Driver);
  g_api->FreeHandle(SQL_HANDLE_STMT, a);
  g_api->FreeHandle(SQL_HANDLE_STMT, b);
  g_api->FreeHandle(SQL_HANDLE_STMT, n1);
  g_api->FreeHandle(SQL_HANDLE_STMT, n2);
  const SQLRETURN rcD = g_api->Disconnect(hdbc);
  const Diag dD = diagBy(g_api->GetDiagRec, SQL_HANDLE_DBC, hdbc);
  /* The session given up could not be logged off: the disconnect says so. */
  if (bGone ? !(rcD == SQL_SUCCESS_WITH_INFO && anyRecord(g_api->GetDiagRec, SQL_HANDLE_DBC, hdbc, "08S01"))
            : rcD != SQL_SUCCESS)
    FAULT("the disconnect answered %d [%s] %.300s", rcD, dD.state, dD.msg);
  /* What an application or a pool does on class 08: the same handle
     connects again and works. A second disconnect finds it not connected. */
  char conn[1400];
  snprintf(conn, sizeof conn, "%s;tmode=%s", g_conn, strncmp(tx, "ansi", 4) == 0 ? "ANSI" : "QUEL");
  SQLRETURN rcC = g_api->DriverConnect(hdbc, NULL, (SQLCHAR *)conn, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
  Diag dC = diagBy(g_api->GetDiagRec, SQL_HANDLE_DBC, hdbc);
  if (!SQL_SUCCEEDED(rcC)) {
    FAULT("the handle does not connect again after its disconnect: %d [%s] %.300s", rcC, dC.state, dC.msg);
  } else {
    Diag dE;
    const SQLRETURN rcE = exec(hdbc, "SELECT 1", &dE);
    if (!SQL_SUCCEEDED(rcE)) FAULT("a request after connecting again answered %d [%s] %.300s", rcE, dE.state, dE.msg);
    g_api->Disconnect(hdbc);
  }
  rcC = g_api->Disconnect(hdbc);
  dC = diagBy(g_api->GetDiagRec, SQL_HANDLE_DBC, hdbc);
  /* (The driver's own answer is its entry 288; a driver manager's 08003.) */
  if (rcC != SQL_ERROR || (strcmp(dC.state, "08003") != 0 && dC.native != 288))
    FAULT("a second disconnect answered %d [%s] %.300s", rcC, dC.state, dC.msg);
  g_api->FreeHandle(SQL_HANDLE_DBC, hdbc);
  char where[200];
  snprintf(where, sizeof where, "SELECT COUNT(*) FROM %s WHERE a = %d", table, g_nTrial);
  const long nIn = count(g_judge, where);
  if (nIn != (bGone && !autoCommit(tx) ? 0 : 1))
    FAULT("the trial's row is %s after a session %s", nIn == 1 ? "in" : "not in", bGone ? "given up" : "kept");
  printf("%s: A %d [%s] %d, session %s, disconnect %d [%s]\n", spec, r.rc, dA.state, (int)dA.native,
         bGone ? "given up" : "kept", rcD, dD.state);
}

static void runCase(const char *spec) {
  if (!strncmp(spec, "disc:", 5)) discCase(spec);
  else if (!strncmp(spec, "give:", 5)) giveCase(spec);
  else FAULT("unknown case");
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 5) {
    fprintf(stderr, "usage: odbcsessionend <driver> <library> dm|direct [rounds] CASE...\n");
    return 2;
  }
  loadDriver(argv[2]);
  g_bDirect = strcmp(argv[3], "direct") == 0;
  g_api = g_bDirect ? &g_drv : &g_dm;
  int first = 4, rounds = 0;
  if (argc > 5 && atoi(argv[4]) > 0) {
    rounds = atoi(argv[4]);
    first = 5;
  }
  serverConnectionString(g_conn, sizeof g_conn, g_bDirect ? NULL : argv[1]);
  g_api->AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &g_env);
  g_api->SetEnvAttr(g_env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  g_judge = connectWith("");
  run(g_judge, "CREATE TABLE big (a INTEGER, b VARCHAR(200))");
  for (int k = 1; k <= kRows; ++k) {
    char sql[400];
    snprintf(sql, sizeof sql, "INSERT INTO big VALUES (%d, '%0150d')", k, k);
    run(g_judge, sql);
  }
  int nRun = 0;
  const int nFaults = runCases(argc, argv, first, rounds, runCase, &nRun);
  g_api->Disconnect(g_judge);
  g_api->FreeHandle(SQL_HANDLE_DBC, g_judge);
  g_api->FreeHandle(SQL_HANDLE_ENV, g_env);
  printf("%d faults\n", nFaults + failures);
  return nFaults + failures == 0 ? 0 : 1;
}
