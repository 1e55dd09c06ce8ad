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
#include <semaphore.h>
#include <signal.h>
#include <stdatomic.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "odbccheck.h"

static char *g_guarded; /* the page kept unreadable */
static size_t g_nPage;
static sem_t g_semRead;
static atomic_int g_bCancelled, g_nFaults;

static void onFault(int sig, siginfo_t *si, void *uc) {
  (void)uc;
  char *a = si->si_addr;
  if (!g_guarded || a < g_guarded || a >= g_guarded + g_nPage) {
    signal(sig, SIG_DFL); /* a real fault: the default action on return */
    return;
  }
  atomic_fetch_add(&g_nFaults, 1);
  sem_post(&g_semRead);
  while (!atomic_load(&g_bCancelled)) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
  }
  mprotect(g_guarded, g_nPage, PROT_READ | PROT_WRITE);
}

static SQLRETURN g_nCancel;
static void *cancelOnRead(void *arg) {
  while (sem_wait(&g_semRead) != 0) {
  }
  g_nCancel = SQLCancel((SQLHSTMT)arg);
  atomic_store(&g_bCancelled, 1);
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
  char *base = mmap(NULL, 2 * g_nPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) exit(2);
  char *value = base + g_nPage; /* the text at the start of the guarded page */
  memcpy(value, "cancelled", 9);
  SQLLEN nLen = 9;
  SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, value, 9, &nLen);
  g_guarded = value;
  mprotect(g_guarded, g_nPage, PROT_NONE);
  atomic_store(&g_bCancelled, 0);
  const int nFaults = atomic_load(&g_nFaults);
  pthread_t th;
  pthread_create(&th, NULL, cancelOnRead, h);
  const SQLRETURN rc = bPrepared ? SQLExecute(h) : SQLExecDirect(h, (SQLCHAR *)sql, SQL_NTS);
  if (atomic_load(&g_nFaults) == nFaults) sem_post(&g_semRead); /* never read: the thread ends */
  pthread_join(th, NULL);
  g_guarded = NULL;
  const Diag d = diagLineBy(SQLGetDiagRec, SQL_HANDLE_STMT, h);
  CHECK(atomic_load(&g_nFaults) > nFaults, "%s: the parameter's text was never read", how);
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
  munmap(base, 2 * g_nPage);
  snprintf(sql, sizeof sql, "DROP TABLE %s", table);
  runSql(judge, sql);
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: odbcprepcancel <driver>\n");
    return 2;
  }
  g_nPage = (size_t)sysconf(_SC_PAGESIZE);
  sem_init(&g_semRead, 0, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = onFault;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, NULL);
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
