/* A host that exits while a call is still running: three connections open,
   one thread inside a request the server answers after 20 s, and the main
   thread calls exit(0) half a second in. The process must end at once and
   cleanly: no process-wide table of the library (handles, sessions, caches)
   may be torn down under the running call. Built against the library made
   with ThreadSanitizer, a race at exit ends the run with TSan's report.
     exithost hw      the generic C family
     exithost odbc    the ODBC entry points: called directly when linked with
                      the library, through the driver manager when linked
                      with it (QM_ODBC_DRIVER names the registered driver) */
#include <pthread.h>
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
  if (!request) fail("usage: exithost hw|odbc (as built)", family);
  pthread_t t;
  pthread_create(&t, NULL, request, NULL);
  usleep(500000);
  printf("exiting with a request running\n");
  fflush(stdout);
  exit(0);
}
