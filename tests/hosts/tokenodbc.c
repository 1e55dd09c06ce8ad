/* An ODBC host under unixODBC's driver manager that runs the steps of
   tokenhost.py (which registers the driver, starts the peers and checks what
   this prints):

       tokenodbc_check STEP...

   "C:<connection string>" connects with SQLDriverConnect (disconnecting the
   one before) and prints "CONNECTED" or "ERR <text>". A request without
   parameters goes two ways: "Z:<request>" with SQLExecDirect, "N:<request>"
   with SQLPrepare and SQLExecute; each then reads the first row's first
   column with SQLFetch and SQLGetData (piecewise, so a long value comes
   whole) and prints "OK <hex>" or "ERR <SQLSTATE> <native> <text>".
   "B:<request>" executes directly with one integer parameter bound.
   "K:<request>" executes directly while another thread calls SQLCancel on
   the statement (repeated until the execution has ended: a cancel before
   the execution began cancels nothing) and prints what it gave.
   "I:" asks SQLGetInfo for texts of the session (database name, user,
   keywords, database product and version), then for every information type
   ("sweep": each answers, or refuses with a diagnostic record), runs
   SQLGetTypeInfo and reads the auto-commit attribute; it prints
   "INFO <name>=OK <value>" or "<name>=ERR <SQLSTATE> <native>" for each,
   separated by "; ", on one line;
   "T:" commits and rolls back (SQLEndTran) and prints "OK " or "ERR ...".
   Texts are printed on one line. Exit status 0 unless a step could not be
   run. */
#include <pthread.h>
#include <sql.h>
#include <sqlext.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static SQLHENV henv = SQL_NULL_HENV;
static SQLHDBC hdbc = SQL_NULL_HDBC;
static int connected = 0;

static void printText(const char *s) {
  for (const char *p = s; *p; ++p) putchar(*p == '\n' || *p == '\r' ? ' ' : *p);
}

static void printDiag(SQLSMALLINT type, SQLHANDLE h, const char *what) {
  SQLCHAR state[6] = "";
  SQLINTEGER native = 0;
  SQLCHAR msg[4096] = "";
  SQLSMALLINT len = 0;
  SQLRETURN rc = SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len);
  printf("ERR ");
  if (SQL_SUCCEEDED(rc)) {
    printf("%s %d ", state, (int)native);
    printText((const char *)msg);
  } else {
    printf("%s without a diagnostic record", what);
  }
}

/* The first row's first column as text, read piecewise. */
static void fetchFirst(SQLHSTMT h) {
  SQLRETURN rc = SQLFetch(h);
  if (rc == SQL_NO_DATA) {
    printf("ERR no row");
    return;
  }
  if (!SQL_SUCCEEDED(rc)) {
    printDiag(SQL_HANDLE_STMT, h, "SQLFetch");
    return;
  }
  size_t cap = 64, used = 0;
  char *buf = malloc(cap);
  for (;;) {
    SQLLEN ind = 0;
    rc = SQLGetData(h, 1, SQL_C_CHAR, buf + used, (SQLLEN)(cap - used), &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) {
      free(buf);
      printDiag(SQL_HANDLE_STMT, h, "SQLGetData");
      return;
    }
    if (ind == SQL_NULL_DATA) {
      free(buf);
      printf("ERR a null value");
      return;
    }
    if (rc == SQL_SUCCESS) {
      used += strlen(buf + used);
      break;
    }
    /* Truncated: the piece filled the room but its terminator. */
    used = cap - 1;
    cap *= 2;
    buf = realloc(buf, cap);
  }
  printf("OK ");
  for (size_t i = 0; i < used; ++i) printf("%02x", (unsigned char)buf[i]);
  free(buf);
}

struct Canceller {
  SQLHSTMT h;
  atomic_int bDone;
};

static void *cancelUntilDone(void *arg) {
  struct Canceller *c = arg;
  const struct timespec pause = {0, 50 * 1000 * 1000};
  while (!atomic_load(&c->bDone)) {
    SQLCancel(c->h);
    nanosleep(&pause, NULL);
  }
  return NULL;
}

static void runRequest(char kind, const char *text) {
  SQLHSTMT h = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h))) {
    printDiag(SQL_HANDLE_DBC, hdbc, "SQLAllocHandle");
    putchar('\n');
    return;
  }
  SQLRETURN rc;
  SQLINTEGER n = 42;
  SQLLEN nInd = 0;
  if (kind == 'N') {
    rc = SQLPrepare(h, (SQLCHAR *)text, SQL_NTS);
    if (SQL_SUCCEEDED(rc)) rc = SQLExecute(h);
  } else if (kind == 'K') {
    struct Canceller c = {h, 0};
    pthread_t t;
    const int started = pthread_create(&t, NULL, cancelUntilDone, &c) == 0;
    rc = SQLExecDirect(h, (SQLCHAR *)text, SQL_NTS);
    atomic_store(&c.bDone, 1);
    if (started) pthread_join(t, NULL);
  } else {
    if (kind == 'B') SQLBindParameter(h, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, &nInd);
    rc = SQLExecDirect(h, (SQLCHAR *)text, SQL_NTS);
  }
  if (SQL_SUCCEEDED(rc)) {
    fetchFirst(h);
  } else {
    printDiag(SQL_HANDLE_STMT, h, kind == 'N' ? "SQLPrepare/SQLExecute" : "SQLExecDirect");
  }
  putchar('\n');
  SQLFreeHandle(SQL_HANDLE_STMT, h);
}

/* "ERR <SQLSTATE> <native>" of the handle's first diagnostic record. */
static void printCode(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = "";
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, NULL, 0, &len)))
    printf("ERR %s %d", state, (int)native);
  else
    printf("ERR without a diagnostic record");
}

static void info(void) {
  static const struct {
    SQLUSMALLINT code;
    const char *name;
  } items[] = {{SQL_DATABASE_NAME, "database"}, {SQL_USER_NAME, "user"}, {SQL_KEYWORDS, "keywords"},
               {SQL_DBMS_NAME, "dbms"},         {SQL_DBMS_VER, "version"}};
  printf("INFO ");
  for (size_t i = 0; i < sizeof items / sizeof items[0]; ++i) {
    char value[4096] = "";
    SQLSMALLINT len = 0;
    printf("%s=", items[i].name);
    if (SQL_SUCCEEDED(SQLGetInfo(hdbc, items[i].code, value, sizeof value, &len))) {
      printf("OK ");
      printText(value);
    } else {
      printCode(SQL_HANDLE_DBC, hdbc);
    }
    printf("; ");
  }
  /* Every information type (but those that pass a handle in the buffer)
     answers or refuses with a diagnostic record. */
  int nAnswered = 0, nRefused = 0, nSilent = 0;
  for (int code = 0; code < 10100; code = code == 300 ? 10000 : code + 1) {
    if ((code >= SQL_DRIVER_HDBC && code <= SQL_DRIVER_HLIB) || code == SQL_DRIVER_HDESC) continue;
    char value[8192];
    SQLSMALLINT len = 0;
    SQLCHAR state[6] = "";
    if (SQL_SUCCEEDED(SQLGetInfo(hdbc, (SQLUSMALLINT)code, value, sizeof value, &len)))
      ++nAnswered;
    else if (SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_DBC, hdbc, 1, state, NULL, NULL, 0, &len)))
      ++nRefused;
    else
      ++nSilent;
  }
  printf("sweep=%s %d answered %d refused; ", nSilent ? "ERR" : "OK", nAnswered, nRefused);
  SQLHSTMT h = SQL_NULL_HSTMT;
  printf("typeinfo=");
  if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, hdbc, &h))) {
    if (SQL_SUCCEEDED(SQLGetTypeInfo(h, SQL_ALL_TYPES)))
      printf("OK");
    else
      printCode(SQL_HANDLE_STMT, h);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  } else {
    printCode(SQL_HANDLE_DBC, hdbc);
  }
  printf("; ");
  SQLUINTEGER uAuto = 0;
  printf("autocommit=");
  if (SQL_SUCCEEDED(SQLGetConnectAttr(hdbc, SQL_ATTR_AUTOCOMMIT, &uAuto, 0, NULL)))
    printf("OK %u", (unsigned)uAuto);
  else
    printCode(SQL_HANDLE_DBC, hdbc);
  printf("\n");
}

static void endTransactions(void) {
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_COMMIT);
  if (SQL_SUCCEEDED(rc)) rc = SQLEndTran(SQL_HANDLE_DBC, hdbc, SQL_ROLLBACK);
  if (SQL_SUCCEEDED(rc))
    printf("OK ");
  else
    printDiag(SQL_HANDLE_DBC, hdbc, "SQLEndTran");
  printf("\n");
}

int main(int argc, char **argv) {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv)) ||
      !SQL_SUCCEEDED(SQLSetEnvAttr(henv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0)) ||
      !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, henv, &hdbc))) {
    fprintf(stderr, "no ODBC environment\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const char *step = argv[i];
    if (strlen(step) < 2 || step[1] != ':') {
      fprintf(stderr, "unknown step %s\n", step);
      return 2;
    }
    switch (step[0]) {
      case 'C':
        if (connected) SQLDisconnect(hdbc);
        connected = 0;
        if (SQL_SUCCEEDED(SQLDriverConnect(hdbc, NULL, (SQLCHAR *)step + 2, SQL_NTS, NULL, 0, NULL,
                                           SQL_DRIVER_NOPROMPT))) {
          connected = 1;
          printf("CONNECTED");
        } else {
          printDiag(SQL_HANDLE_DBC, hdbc, "SQLDriverConnect");
        }
        putchar('\n');
        break;
      case 'Z':
      case 'N':
      case 'B':
      case 'K':
        runRequest(step[0], step + 2);
        break;
      case 'I':
        info();
        break;
      case 'T':
        endTransactions();
        break;
      default:
        fprintf(stderr, "unknown step %s\n", step);
        return 2;
    }
    fflush(stdout);
  }
  if (connected) SQLDisconnect(hdbc);
  SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
  SQLFreeHandle(SQL_HANDLE_ENV, henv);
  return 0;
}
