/* SQLCancel from another thread while SQLExecDirect or SQLExecute still
 * reads its parameters ends the execution, which then never starts:
 * through unixODBC's driver manager against the simulated server. The
 * parameter's text (SQL_C_CHAR, a length given) lies in a page that cannot
 * be read until SQLCancel has returned on another thread: the driver reads
 * it while it reads the parameters, before anything is sent, and the
 * fault's handler wakes the canceller, waits for its cancel and makes the
 * page readable again. Each is judged: SQLCancel answers SQL_SUCCESS, the
 * execution SQL_ERROR with HY008, the table holds no row, and the
 * statement runs again afterwards.
 *   odbcprepcancel <driver name>
 * The server's address comes from QM_SERVER_HOST, QM_SERVER_PORT,
 * QM_SERVER_USER and QM_SERVER_PASSWORD. Exit 0: every case passed. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../guardpage.h"
#include "odbccheck.h"

static SQLRETURN g_nCancel;
/* Once the driver reads the parameter's page: SQLCancel. */
static void *cancelOnRead(void *arg) {
  guardWaitRead();
  g_nCancel = SQLCancel((SQLHSTMT)arg);
  guardCalled();
  return NULL;
}

/* One execution with its parameter's text in the guarded page. */
static void oneCase(SQLHDBC judge, SQLHDBC hdbc, const char *how, int nCase) {
  char table[32], sql[160];
  snprintf(table, sizeof table, "opc%d", nCase);
  snprintf(sql, sizeof sql, "CREATE TABLE %s (b VARCHAR(20))", table);
  runSql(judge, sql);
  snprintf(sql, sizeof sql, "INSERT INTO %s (b) VALUES (?)", table);
  SQLHSTMT h = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h);
  const int bPrepared = strcmp(how, "SQLExecute") == 0;
  if (bPrepared) CHECK(SQL_SUCCEEDED(SQLPrepare(h, (SQLCHAR *)sql, SQL_NTS)), "%s: SQLPrepare", how);
  void *base = NULL;
  size_t nMapped = 0;
  const int nFaults = guardFaults();
  char *value = guardedCopy("cancelled", 9, &base, &nMapped); /* the text ends the guarded page */
  if (!value) exit(2);
  SQLLEN nLen = 9;
  SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, value, 9, &nLen);
  pthread_t th;
  pthread_create(&th, NULL, cancelOnRead, h);
  const SQLRETURN rc = bPrepared ? SQLExecute(h) : SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
  const int bRead = guardFaults() != nFaults;
  guardRelease(nFaults);
  pthread_join(th, NULL);
  const Diag d = diagLineBy(SQLGetDiagRec, SQL_HANDLE_STMT, h);
  CHECK(bRead, "%s: the parameter's text was never read", how);
  CHECK(g_nCancel == SQL_SUCCESS, "%s: SQLCancel answered %d", how, g_nCancel);
  CHECK(rc == SQL_ERROR && strcmp(d.state, "HY008") == 0, "%s: answered %d [%s] %.300s", how, rc, d.state, d.msg);
  char count[80];
  snprintf(count, sizeof count, "SELECT COUNT(*) FROM %s", table);
  const long nIn = queryLong(judge, count);
  CHECK(nIn == 0, "%s: %ld rows are in the table", how, nIn);
  /* The statement runs again, its text readable now. */
  memcpy(value, "again", 5);
  nLen = 5;
  const SQLRETURN rc2 = bPrepared ? SQLExecute(h) : SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
  const Diag d2 = diagLineBy(SQLGetDiagRec, SQL_HANDLE_STMT, h);
  CHECK(SQL_SUCCEEDED(rc2), "%s again: %d [%s] %.300s", how, rc2, d2.state, d2.msg);
  CHECK(queryLong(judge, count) == 1, "%s again: the row is not in the table", how);
  printf("%s: answered %d [%s], %ld rows in\n", how, rc, d.state, nIn);
  SQLFreeHandle(SQL_HANDLE_STMT, h);
  guardEnd(base, nMapped);
  snprintf(sql, sizeof sql, "DROP TABLE %s", table);
  runSql(judge, sql);
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: odbcprepcancel <driver>\n");
    return 2;
  }
  guardInstall();
  char conn[1024];
  serverConnectionString(conn, sizeof conn, argv[1]);
  SQLHENV henv = SQL_NULL_HENV;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
  SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLHDBC judge = connectTo(henv, conn), hdbc = connectTo(henv, conn);
  oneCase(judge, hdbc, "SQLExecDirect", 1);
  oneCase(judge, hdbc, "SQLExecute", 2);
  closeConnection(hdbc);
  closeConnection(judge);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
